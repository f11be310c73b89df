#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// The parts of one <response> of a WebDAV multistatus answer that the CalDAV client reads. Every
// property comes from a propstat whose status is 2xx; properties the server reported missing or
// forbidden stay empty.
struct TDAVResponse {
    // The href exactly as the server wrote it.
    std::string Href;
    // The response's own status (sync-collection's 404 for a removed member, or a PROPFIND's 404
    // for an address that does not exist): its number, 0 when absent, and its line.
    int Status = 0;
    std::string StatusLine;
    bool IsCollection = false;
    bool IsCalendar = false;
    bool IsPrincipal = false;
    std::string DisplayName;
    std::string ETag;
    std::string CalendarData;
    std::string SyncToken;
    std::string CTag;
    // supported-calendar-component-set: whether it was given, and whether it names VTODO.
    bool HasComponentSet = false;
    bool SupportsVTODO = false;
    // The first href inside current-user-principal and calendar-home-set.
    std::string PrincipalHref;
    std::string HomeHref;
};

struct TMultiStatus {
    std::vector<TDAVResponse> Responses;
    // The sync-token of a sync-collection answer (outside every response).
    std::string SyncToken;
};

// Reads a 207 answer. The parser reaches no network, loads no DTD and expands no entity, and an
// answer that declares a DTD at all is refused: WebDAV servers never send one. Throws
// std::runtime_error with a plain-language reason for HTML, broken XML or XML that is no multistatus.
TMultiStatus ParseMultiStatus(std::string_view Body, std::string_view ContentType);

// Request bodies. Hrefs and tokens are written as XML text, escaped by libxml2.
// PROPFIND for discovery and the list of collections, with the collections' sync-token and
// CalendarServer getctag as asked: servers such as Radicale compute each over every resource of a
// collection, so a Sync asks only for the one it uses.
std::string PropfindBody(bool SyncToken, bool CTag);
std::string CalendarQueryBody(bool WithData);
std::string SyncCollectionBody(std::string_view SyncToken);
std::string CalendarMultigetBody(const std::vector<std::string>& Hrefs);

} // namespace kelvora
