/*
 * Implements the CalDAV back-end. Sync discovers the calendar home once and keeps it in FHomeURL.
 * It then lists the collections that can hold tasks and reads each one by the cheapest means still
 * valid: an unchanged token or CTag, a sync-collection report, an ETag comparison, or a full read.
 * Next it gives lists and tasks lasting IDs through FIDs and rebuilds FLists from FCollections.
 * NewTask, Save and Delete each open their own session, write single resources under If-Match or
 * If-None-Match conditions, and keep the cached resources in step. Success reports the status
 * lines of the Wunderlist-style service; failures this client finds itself carry Code 900.
 */
#include "caldav/CalDAV.h"

#include "caldav/DAVSession.h"
#include "caldav/DAVXML.h"
#include "caldav/ICalTask.h"
#include "platform/Codepage.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>

namespace kelvora {

namespace {

// The results of success are those of the Wunderlist-style service, which the callers know.
constexpr const char* SyncDone = "HTTP/1.1 200 OK";
constexpr const char* TaskCreated = "HTTP/1.1 201 Created";
constexpr const char* TaskSaved = "HTTP/1.1 200 OK";
constexpr const char* TaskDeleted = "HTTP/1.1 204 No Content";

// Requests of a calendar-multiget; the servers take far more, but an answer stays small.
constexpr std::size_t MultigetBatch = 500;

// Sent with every PUT of iCalendar data.
constexpr const char* ICalType = "Content-Type: text/calendar; charset=utf-8";

// Failures of an HTTP request: the answer supplies both the code and the text.
void SetFailure(TWLResult& Result, std::string Process, const THTTPAnswer& Answer) {
    Result.Process = std::move(Process);
    Result.Code = Answer.ResultCode();
    Result.Text = FailureText(Answer);
}

// Failures found by the client itself, such as session setup, parsing or saving IDs, carry Code
// 900 instead of a server status.
void SetOwnFailure(TWLResult& Result, std::string Process, std::string Text) {
    Result.Process = std::move(Process);
    Result.Code = 900;
    Result.Text = std::move(Text);
}

void SetSuccess(TWLResult& Result, std::string Process, std::int32_t Code, const char* Text) {
    Result.Process = std::move(Process);
    Result.Code = Code;
    Result.Text = Text;
}

// A PROPFIND or REPORT that must answer 207 with a multistatus. False, with the result set, when the
// request or the reading fails.
// A multistatus whose only answer for the address itself is an error status (Xandikos answers
// 207 with a 404 inside for an address that does not exist).
bool RefusedInside(const TDAVResponse& Response, const std::string& Process, TWLResult& Result) {
    // Any status below 300 passes. A 200 inside the 207 is accepted; a 404 inside it becomes the
    // result.
    if (Response.Status < 300)
        return false;
    Result.Process = Process;
    Result.Code = Response.Status;
    Result.Text = Response.StatusLine;
    return true;
}

// Process names a failed request and ParseProcess a body that cannot be read, so the result tells
// which step went wrong. Into is assigned only on success.
bool MultiStatus(const THTTPAnswer& Answer, const std::string& Process, const std::string& ParseProcess,
                 TMultiStatus& Into, TWLResult& Result) {
    if (!Answer.Succeeded()) {
        SetFailure(Result, Process, Answer);
        return false;
    }
    try {
        // Only the parser's std::runtime_error becomes a result; any other exception goes up to
        // the caller.
        Into = ParseMultiStatus(Answer.Body, Answer.Header("Content-Type"));
    } catch (const std::runtime_error& error) {
        SetOwnFailure(Result, ParseProcess, error.what());
        return false;
    }
    return true;
}

// Gives paths a trailing slash, so "/cal" and "/cal/" compare equal. An empty path becomes "/".
std::string WithSlash(std::string Path) {
    if (Path.empty() || Path.back() != '/')
        Path += '/';
    return Path;
}

// The last segment of a path, without a trailing "/".
std::string LastSegment(std::string Path) {
    while (!Path.empty() && Path.back() == '/')
        Path.pop_back();
    return Path.substr(Path.rfind('/') + 1);
}

// The ETag is used as it stands, quotes included, e.g. If-Match: "abc".
std::string ETagLine(const char* Name, const std::string& ETag) {
    return std::string(Name) + ": " + ETag;
}

} // namespace

// FIDs reads the file name from FConfig, because Config has already been moved from.
TCalDAV::TCalDAV(TCalDAVConfig Config) : FConfig(std::move(Config)), FIDs(FConfig.IDFile) {}

TCalDAV::~TCalDAV() = default;

// Each operation opens its own session. A setup failure is filed under InitProcess and yields
// null, which every caller checks.
std::unique_ptr<TDAVSession> TCalDAV::Connect(const char* InitProcess, TWLResult& Result) const {
    try {
        return std::make_unique<TDAVSession>(FConfig.URL, FConfig.User, FConfig.Password, FConfig.CAFile);
    } catch (const std::runtime_error& error) {
        SetOwnFailure(Result, InitProcess, error.what());
        return nullptr;
    }
}

// Keys are the decoded, UTF-8-sanitised path of the href resolved against the collection, so a
// relative and an absolute href for one resource share a key.
std::string TCalDAV::ResourceKey(const TCollection& Collection, const std::string& Href) const {
    return SanitizeUtf8(TDAVSession::DecodedPath(TDAVSession::Resolve(Collection.URL, Href)));
}

void TCalDAV::Sync(TWLResult& Result) {
    SetSyncMarker(Result, 910);
    // Cleared first, so a Sync that returns early leaves no lists published.
    FLists.clear();
    SetSyncMarker(Result, 911);
    const std::unique_ptr<TDAVSession> session = Connect("Init SSL: Sync", Result);
    if (!session)
        return;

    SetSyncMarker(Result, 912);
    // Discovery runs only while no home is known; it is cleared again when listing fails.
    if (FHomeURL.empty() && !Discover(*session, Result))
        return;
    SetSyncMarker(Result, 913);
    std::vector<TCollection> found;
    if (!ListCollections(*session, found, Result)) {
        // The collections may have moved: the next Sync looks for them again.
        FHomeURL.clear();
        return;
    }
    // What this client holds of each collection goes on; a collection that is gone takes its
    // resources with it.
    for (TCollection& collection : found) {
        // Read state, tokens and resources are carried over by Path. A collection that is new, or
        // seen again after FCollections was cleared, starts unread.
        const auto known = std::find_if(FCollections.begin(), FCollections.end(),
                                        [&](const TCollection& Old) { return Old.Path == collection.Path; });
        if (known == FCollections.end())
            continue;
        collection.Read = known->Read;
        collection.SyncToken = std::move(known->SyncToken);
        collection.CTag = std::move(known->CTag);
        collection.Resources = std::move(known->Resources);
    }
    try {
        FIDs.Update([&] {
            for (TCollection& collection : found)
                collection.ID = FIDs.List(collection.Path);
        });
    } catch (const std::runtime_error& error) {
        // With no collections kept, the next Sync finds none to match and reads every collection
        // in full.
        FCollections.clear();
        SetOwnFailure(Result, "Save IDs", error.what());
        return;
    }
    // Ordering by ID keeps the published list order stable between syncs.
    std::sort(found.begin(), found.end(),
              [](const TCollection& A, const TCollection& B) { return A.ID < B.ID; });
    FCollections = std::move(found);

    SetSyncMarker(Result, 914);
    std::size_t complete = 0;
    // Reading stops at the first failure. With three collections and the second failing, complete
    // is 1: only the first one's tasks are published, and the other two appear as lists without
    // tasks.
    while (complete < FCollections.size() && ReadCollection(*session, FCollections[complete], Result))
        ++complete;
    const bool allRead = complete == FCollections.size();
    // Kept because the sync markers and the ID step overwrite Result.
    const TWLResult failure = Result;

    SetSyncMarker(Result, 915);
    try {
        AssignTaskIDs(allRead);
    } catch (const std::runtime_error& error) {
        // Lists are still published, but without tasks, because task IDs could not be saved.
        Publish(0);
        SetOwnFailure(Result, "Save IDs", error.what());
        return;
    }
    Publish(complete);
    if (!allRead) {
        Result = failure;
        return;
    }
    SetSuccess(Result, "Sync", 200, SyncDone);
}

bool TCalDAV::Discover(TDAVSession& Session, TWLResult& Result) {
    const std::string body = PropfindBody(false, false);
    const std::string& base = Session.BaseURL();
    std::string final;
    THTTPAnswer answer;
    // A bare host: RFC 6764's well-known address leads to the CalDAV context, where there is one.
    if (const std::string path = TDAVSession::DecodedPath(base); path.empty() || path == "/")
        answer = Session.XMLRequest("PROPFIND", TDAVSession::Resolve(base, "/.well-known/caldav"), 0, body,
                                    &final);
    // A transport failure on the well-known address ends discovery with that failure. An answer
    // from the server, or a skipped well-known request, leads to asking the base address itself.
    if (!answer.Succeeded() && (answer.Complete || answer.TransportError.empty()))
        answer = Session.XMLRequest("PROPFIND", base, 0, body, &final);
    TMultiStatus status;
    if (!MultiStatus(answer, "PROPFIND Lists", "PARSE Lists", status, Result))
        return false;
    if (status.Responses.empty()) {
        SetOwnFailure(Result, "PARSE Lists", "The server's answer to PROPFIND names no resource");
        return false;
    }
    // The first response is taken as the one for the address asked.
    const TDAVResponse& here = status.Responses.front();
    if (RefusedInside(here, "PROPFIND Lists", Result))
        return false;
    // A calendar that declares no component set, or that includes VTODO, is used on its own as the
    // single collection.
    if (here.IsCalendar && (!here.HasComponentSet || here.SupportsVTODO)) {
        FHomeURL = final;
        FSingleCollection = true;
        return true;
    }
    std::string home = here.HomeHref;
    std::string homeBase = final;
    if (home.empty() && !here.PrincipalHref.empty()) {
        const std::string principal = TDAVSession::Resolve(final, here.PrincipalHref);
        TMultiStatus principalStatus;
        // homeBase receives the principal's final URL, so a relative calendar-home-set resolves
        // against the principal rather than the base.
        if (!MultiStatus(Session.XMLRequest("PROPFIND", principal, 0, body, &homeBase), "PROPFIND Lists",
                         "PARSE Lists", principalStatus, Result))
            return false;
        if (!principalStatus.Responses.empty())
            home = principalStatus.Responses.front().HomeHref;
        if (home.empty()) {
            SetOwnFailure(Result, "PARSE Lists",
                          "The user's principal " + principal +
                              " names no calendar home (calendar-home-set)");
            return false;
        }
    }
    // Without principal or home the address is taken for the calendar home itself.
    FHomeURL = home.empty() ? final : TDAVSession::Resolve(homeBase, home);
    FSingleCollection = false;
    return true;
}

bool TCalDAV::ListCollections(TDAVSession& Session, std::vector<TCollection>& Found, TWLResult& Result) {
    TMultiStatus status;
    std::string final;
    // Depth 0 asks only the single collection; depth 1 lists the home's children.
    if (!MultiStatus(Session.XMLRequest("PROPFIND", FHomeURL, FSingleCollection ? 0 : 1,
                                        PropfindBody(FAskSyncToken, FAskCTag), &final),
                     "PROPFIND Lists", "PARSE Lists", status, Result))
        return false;
    const std::string homePath = WithSlash(SanitizeUtf8(TDAVSession::DecodedPath(final)));
    // A sole response with an error status means the home itself was refused.
    if (status.Responses.size() == 1 && RefusedInside(status.Responses.front(), "PROPFIND Lists", Result))
        return false;
    for (const TDAVResponse& response : status.Responses) {
        if (!response.IsCalendar || (response.HasComponentSet && !response.SupportsVTODO))
            continue;
        TCollection collection;
        collection.URL = TDAVSession::Resolve(final, response.Href);
        collection.Path = WithSlash(SanitizeUtf8(TDAVSession::DecodedPath(collection.URL)));
        // The home's own entry is skipped, except in single-collection mode, where it is the one
        // collection.
        if (collection.URL.empty() || (!FSingleCollection && collection.Path == homePath))
            continue;
        collection.Title = response.DisplayName.empty() ? LastSegment(collection.Path) : response.DisplayName;
        collection.ListedToken = response.SyncToken;
        collection.ListedCTag = response.CTag;
        Found.push_back(std::move(collection));
    }
    // Both properties are asked until one listing settles it. If every collection has a token,
    // only tokens are asked from then on. If tokens are missing but every collection has a CTag,
    // only CTags are asked. If neither is complete, both go on being asked.
    if (FAskSyncToken && FAskCTag && !Found.empty()) {
        const auto all = [&](auto Has) { return std::all_of(Found.begin(), Found.end(), Has); };
        const bool tokens = all([](const TCollection& C) { return !C.ListedToken.empty(); });
        const bool cTags = all([](const TCollection& C) { return !C.ListedCTag.empty(); });
        FAskSyncToken = tokens || !cTags;
        FAskCTag = !tokens;
    }
    return true;
}

bool TCalDAV::ReadCollection(TDAVSession& Session, TCollection& Collection, TWLResult& Result) {
    // A collection never read is read in full. A listed token equal to the stored one, or, when no
    // token is listed, an equal CTag, means nothing changed. A stored token allows a report of
    // changes, falling back to a full read only when the token has expired. Without a stored
    // token, the ETags are compared.
    if (Collection.Read) {
        if (!Collection.ListedToken.empty() && Collection.ListedToken == Collection.SyncToken)
            return true;
        if (Collection.ListedToken.empty() && !Collection.ListedCTag.empty() &&
            Collection.ListedCTag == Collection.CTag)
            return true;
        if (!Collection.SyncToken.empty()) {
            bool expired = false;
            if (ReadChanges(Session, Collection, expired, Result))
                return true;
            if (!expired)
                return false;
        } else {
            return ReadByETags(Session, Collection, Result);
        }
    }
    return ReadAll(Session, Collection, Result);
}

bool TCalDAV::ReadChanges(TDAVSession& Session, TCollection& Collection, bool& Expired, TWLResult& Result) {
    const std::string process = "REPORT Tasks: " + Collection.Title;
    const THTTPAnswer answer =
        Session.XMLRequest("REPORT", Collection.URL, 0, SyncCollectionBody(Collection.SyncToken));
    // A token the server no longer knows (Radicale answers 403, RFC 6578 also allows 409, Xandikos
    // fails with 500) or a server that refuses the report: the whole collection is read instead.
    // Only a refused login ends the step here.
    if (answer.Complete && answer.StatusCode >= 400 && answer.StatusCode != 401 && answer.StatusCode != 407) {
        Expired = true;
        return false;
    }
    TMultiStatus status;
    if (!MultiStatus(answer, process, "PARSE Tasks: " + Collection.Title, status, Result))
        return false;
    // Changes go into a copy, so a failed fetch leaves the collection as it was.
    TResources resources = Collection.Resources;
    std::vector<std::string> changed;
    for (const TDAVResponse& response : status.Responses) {
        const std::string key = ResourceKey(Collection, response.Href);
        if (key.empty() || WithSlash(key) == Collection.Path) {
            // The collection itself, with 507: the server cut the list of changes short.
            if (response.Status == 507) {
                Expired = true;
                return false;
            }
            continue;
        }
        if (response.Status == 404) {
            resources.erase(key);
            continue;
        }
        const auto known = resources.find(key);
        // A resource is fetched again when it is unknown, has no ETag, or has a different ETag.
        if (known == resources.end() || known->second.ETag.empty() || known->second.ETag != response.ETag)
            changed.push_back(response.Href);
    }
    if (!Fetch(Session, Collection, changed, resources, Result))
        return false;
    Collection.Resources = std::move(resources);
    // The report's own token is preferred; the listed token is the fallback.
    Collection.SyncToken = status.SyncToken.empty() ? Collection.ListedToken : status.SyncToken;
    Collection.CTag = Collection.ListedCTag;
    return true;
}

bool TCalDAV::ReadByETags(TDAVSession& Session, TCollection& Collection, TWLResult& Result) {
    TMultiStatus status;
    if (!MultiStatus(Session.XMLRequest("REPORT", Collection.URL, 1, CalendarQueryBody(false)),
                     "REPORT Tasks: " + Collection.Title, "PARSE Tasks: " + Collection.Title, status, Result))
        return false;
    // Built from scratch, so resources the query no longer names are dropped, and unchanged ones
    // keep their data without being fetched.
    TResources resources;
    std::vector<std::string> changed;
    for (const TDAVResponse& response : status.Responses) {
        const std::string key = ResourceKey(Collection, response.Href);
        if (key.empty() || WithSlash(key) == Collection.Path)
            continue;
        const auto known = Collection.Resources.find(key);
        if (known != Collection.Resources.end() && !known->second.ETag.empty() &&
            known->second.ETag == response.ETag)
            resources.emplace(key, known->second);
        else
            changed.push_back(response.Href);
    }
    if (!Fetch(Session, Collection, changed, resources, Result))
        return false;
    Collection.Resources = std::move(resources);
    Collection.CTag = Collection.ListedCTag;
    return true;
}

bool TCalDAV::ReadAll(TDAVSession& Session, TCollection& Collection, TWLResult& Result) {
    TMultiStatus status;
    if (!MultiStatus(Session.XMLRequest("REPORT", Collection.URL, 1, CalendarQueryBody(true)),
                     "REPORT Tasks: " + Collection.Title, "PARSE Tasks: " + Collection.Title, status, Result))
        return false;
    TResources resources;
    for (const TDAVResponse& response : status.Responses)
        Take(Collection, response.Href, response.ETag, response.CalendarData, resources);
    Collection.Resources = std::move(resources);
    // The token was read before the data, so a change in between is only fetched once more.
    Collection.SyncToken = Collection.ListedToken;
    Collection.CTag = Collection.ListedCTag;
    // From now on, ReadCollection tries the cheaper ways first.
    Collection.Read = true;
    return true;
}

bool TCalDAV::Fetch(TDAVSession& Session, const TCollection& Collection,
                    const std::vector<std::string>& Hrefs, TResources& Into, TWLResult& Result) {
    // 1234 hrefs go in three multigets of 500, 500 and 234.
    for (std::size_t start = 0; start < Hrefs.size(); start += MultigetBatch) {
        const std::vector<std::string> batch(
            Hrefs.begin() + static_cast<std::ptrdiff_t>(start),
            Hrefs.begin() + static_cast<std::ptrdiff_t>(std::min(Hrefs.size(), start + MultigetBatch)));
        TMultiStatus status;
        if (!MultiStatus(Session.XMLRequest("REPORT", Collection.URL, 1, CalendarMultigetBody(batch)),
                         "REPORT Tasks: " + Collection.Title, "PARSE Tasks: " + Collection.Title, status,
                         Result))
            return false;
        for (const TDAVResponse& response : status.Responses) {
            // Gone since it was listed: the next Sync hears of it.
            if (response.Status == 404)
                Into.erase(ResourceKey(Collection, response.Href));
            else
                Take(Collection, response.Href, response.ETag, response.CalendarData, Into);
        }
    }
    return true;
}

void TCalDAV::Take(const TCollection& Collection, const std::string& Href, const std::string& ETag,
                   const std::string& Data, TResources& Into) {
    const std::string key = ResourceKey(Collection, Href);
    if (key.empty() || WithSlash(key) == Collection.Path)
        return;
    TResource resource;
    resource.Href = Href;
    resource.ETag = ETag;
    // Sanitised before parsing, so the stored data and the parsed title come from the same text.
    resource.Data = SanitizeUtf8(Data);
    TICalTask task;
    // Only tasks are published. Other resources and unreadable ones are still kept, so their keys
    // and ETags count in later comparisons.
    switch (ReadICalTask(resource.Data, task)) {
    case TICalKind::Task:
        resource.IsTask = true;
        resource.UID = SanitizeUtf8(task.UID);
        resource.Task.Title = std::move(task.Title);
        resource.Task.Starred = task.Starred;
        resource.Task.Completed = task.Completed;
        resource.Task.Revision = task.Sequence;
        break;
    case TICalKind::Other:
        break;
    case TICalKind::Unreadable:
        // Addresses and titles come from the server: they must not end the line or forge another.
        WriteLog(LogFile(),
                 LogSafe("CalDAV: skipped " + TDAVSession::Resolve(Collection.URL, Href) + " of list \"" +
                         Collection.Title + "\": its iCalendar data cannot be read"));
        break;
    }
    // A task keeps its ID while its resource is read again.
    if (const auto old = Into.find(key); old != Into.end() && old->second.IsTask && resource.IsTask)
        resource.Task.ID = old->second.Task.ID;
    else if (const auto held = Collection.Resources.find(key); held != Collection.Resources.end())
        resource.Task.ID = held->second.Task.ID;
    // Replaces any entry already under this key.
    Into.insert_or_assign(key, std::move(resource));
}

void TCalDAV::AssignTaskIDs(bool Complete) {
    FIDs.Update([&] {
        std::unordered_set<std::string> lists;
        std::unordered_set<std::string> claimed;
        std::vector<std::pair<TCollection*, TResource*>> rest;
        // A UID's ID stays with the resource that had it, also when a copy appears elsewhere.
        for (TCollection& collection : FCollections) {
            lists.insert(collection.Path);
            for (auto& [Key, Resource] : collection.Resources) {
                if (!Resource.IsTask)
                    continue;
                // First pass: a resource keeps its ID when its UID still maps to that same ID and
                // no earlier resource in this pass has claimed the UID. Of two copies, the one in
                // the earlier collection keeps the ID.
                if (!Resource.UID.empty() && Resource.Task.ID != 0 &&
                    FIDs.KnownTask(Resource.UID) == Resource.Task.ID && claimed.insert(Resource.UID).second)
                    continue;
                rest.emplace_back(&collection, &Resource);
            }
        }
        for (auto [Collection, Resource] : rest) {
            const std::string resourcePath = Collection->Path + LastSegment(Resource->Href);
            // A resource without a UID is keyed by "\n" plus its path. A UID already claimed is
            // keyed by "UID\npath": UID "x" in /cal/a/ and /cal/b/ gives "x" and
            // "x\n/cal/b/t.ics".
            std::string key = Resource->UID.empty() ? "\n" + resourcePath : Resource->UID;
            if (!claimed.insert(key).second) {
                key = Resource->UID + "\n" + resourcePath;
                claimed.insert(key);
            }
            Resource->Task.ID = FIDs.Task(key);
        }
        // Unclaimed IDs are forgotten only when every collection was read, so the tasks of an
        // unread collection keep their IDs.
        if (Complete)
            FIDs.KeepOnly(lists, claimed);
    });
}

// Only the first Complete collections, the ones read in this Sync, contribute tasks. Each task
// takes its list's ID and is sorted by task ID.
void TCalDAV::Publish(std::size_t Complete) {
    FLists.clear();
    FLists.reserve(FCollections.size());
    for (std::size_t index = 0; index < FCollections.size(); ++index) {
        const TCollection& collection = FCollections[index];
        TList list;
        list.ID = collection.ID;
        list.Title = collection.Title;
        if (index < Complete) {
            for (const auto& [Key, Resource] : collection.Resources) {
                if (!Resource.IsTask)
                    continue;
                TTask task = Resource.Task;
                task.List = collection.ID;
                list.Tasks.push_back(std::move(task));
            }
            std::sort(list.Tasks.begin(), list.Tasks.end(),
                      [](const TTask& A, const TTask& B) { return A.ID < B.ID; });
        }
        FLists.push_back(std::move(list));
    }
}

TCalDAV::TCollection* TCalDAV::CollectionByID(std::int64_t ID) {
    for (TCollection& collection : FCollections)
        if (collection.ID == ID)
            return &collection;
    return nullptr;
}

TCalDAV::TCollection* TCalDAV::LocateTask(std::int64_t ID, std::string& Key) {
    // ID 0 is never assigned to a task, so it matches nothing.
    if (ID == 0)
        return nullptr;
    for (TCollection& collection : FCollections)
        for (const auto& [ResourceKey, Resource] : collection.Resources)
            if (Resource.IsTask && Resource.Task.ID == ID) {
                Key = ResourceKey;
                return &collection;
            }
    return nullptr;
}

bool TCalDAV::Refresh(TDAVSession& Session, TCollection& Collection, const std::string& Key,
                      TWLResult& Result) {
    TResource& resource = Collection.Resources.at(Key);
    // Only a resource without an ETag is read again, because the later If-Match writes need one.
    if (!resource.ETag.empty())
        return true;
    const THTTPAnswer answer = Session.Request("GET", TDAVSession::Resolve(Collection.URL, resource.Href),
                                               {"Accept: text/calendar"}, {});
    if (!answer.Succeeded()) {
        Result.Code = answer.ResultCode();
        Result.Text = FailureText(answer);
        return false;
    }
    TResources into;
    Take(Collection, resource.Href, answer.Header("ETag"), answer.Body, into);
    // The resource must come back under the same key as a task with an ETag; otherwise the
    // caller's write is abandoned with Code 900.
    if (into.count(Key) == 0 || !into.at(Key).IsTask || into.at(Key).ETag.empty()) {
        Result.Code = 900;
        Result.Text = "The task's resource " + resource.Href + " cannot be read again";
        return false;
    }
    // Take found no entry in the empty map, so the task's ID is restored from the held resource.
    into.at(Key).Task.ID = resource.Task.ID;
    resource = std::move(into.at(Key));
    return true;
}

void TCalDAV::NewTask(const std::string& ATitle, std::int64_t AListId, bool AStarred, TWLResult& Result) {
    const std::unique_ptr<TDAVSession> session = Connect("Init SSL: New Task", Result);
    if (!session)
        return;
    Result.Process = "New Task";
    const TCollection* collection = CollectionByID(AListId);
    if (!collection) {
        Result.Code = 900;
        Result.Text = "No list with ID " + std::to_string(AListId);
        return;
    }
    const std::string uid = NewICalUID();
    // If-None-Match: * refuses to overwrite an existing resource of that name. The new task is not
    // cached here and appears after a Sync reads its list.
    const THTTPAnswer answer =
        session->Request("PUT", TDAVSession::Resolve(collection->URL, uid + ".ics"),
                         {ICalType, "If-None-Match: *"}, NewICalTask(uid, ATitle, AStarred));
    if (!answer.Succeeded()) {
        Result.Code = 900;
        Result.Text = FailureText(answer);
        return;
    }
    SetSuccess(Result, "New Task", 201, TaskCreated);
}

void TCalDAV::Save(std::int64_t ATaskId, TWLResult& Result) {
    Result.Process = "Save";
    const TTask record = FindTask(ATaskId);
    const std::unique_ptr<TDAVSession> session = Connect("Init SSL: Save", Result);
    if (!session)
        return;
    std::string key;
    TCollection* from = LocateTask(record.ID, key);
    if (!from) {
        Result.Code = 900;
        Result.Text = "No task with ID " + std::to_string(ATaskId);
        return;
    }
    // The target list is looked up only when the record names a different list.
    TCollection* to = record.List == from->ID ? from : CollectionByID(record.List);
    if (!to) {
        Result.Code = 900;
        Result.Text = "No list with ID " + std::to_string(record.List);
        return;
    }
    if (!Refresh(*session, *from, key, Result))
        return;
    TResource& resource = from->Resources.at(key);
    std::optional<std::string> edited;
    try {
        edited = EditICalTask(resource.Data, record.Title, record.Starred, record.Completed);
    } catch (const std::runtime_error& error) {
        Result.Code = 900;
        Result.Text = error.what();
        return;
    }
    // With no edit, the held data is reused; within one list nothing is then sent.
    const std::string& data = edited ? *edited : resource.Data;
    const std::string oldUrl = TDAVSession::Resolve(from->URL, resource.Href);
    TResource stored = resource;
    if (to == from) {
        if (edited) {
            const THTTPAnswer answer =
                session->Request("PUT", oldUrl, {ICalType, ETagLine("If-Match", resource.ETag)}, data);
            if (!answer.Succeeded()) {
                Result.Code = answer.ResultCode();
                Result.Text = FailureText(answer);
                return;
            }
            stored.ETag = answer.Header("ETag");
        }
    } else {
        // PUT into the new list, then DELETE from the old one; a copy left behind when the DELETE
        // is refused is removed again, so that the task never exists twice.
        const std::string newUrl = TDAVSession::Resolve(to->URL, LastSegment(oldUrl));
        // If-None-Match: * keeps the move from overwriting a resource of the same name in the
        // target list.
        const THTTPAnswer put = session->Request("PUT", newUrl, {ICalType, "If-None-Match: *"}, data);
        if (!put.Succeeded()) {
            Result.Code = put.ResultCode();
            Result.Text = FailureText(put);
            return;
        }
        const THTTPAnswer removed =
            session->Request("DELETE", oldUrl, {ETagLine("If-Match", resource.ETag)}, {});
        if (!removed.Succeeded()) {
            // The copy is removed under the ETag its PUT returned, when the server gave one, so a
            // copy changed in the meantime is left alone.
            const std::string newETag = put.Header("ETag");
            std::vector<std::string> condition;
            if (!newETag.empty())
                condition.push_back(ETagLine("If-Match", newETag));
            const THTTPAnswer undone = session->Request("DELETE", newUrl, condition, {});
            if (!undone.Succeeded())
                WriteLog(LogFile(),
                         LogSafe("CalDAV: task " + std::to_string(record.ID) + " is now in both \"" +
                                 from->Title + "\" and \"" + to->Title +
                                 "\": its copy could not be removed again (" + FailureText(undone) + ")"));
            Result.Code = removed.ResultCode();
            Result.Text = FailureText(removed);
            return;
        }
        // The full URL is kept as the href; ResourceKey resolves it to the same key as a listed
        // one.
        stored.Href = newUrl;
        stored.ETag = put.Header("ETag");
    }
    stored.Data = data;
    // The revision follows the SEQUENCE of the data as written.
    if (TICalTask task; ReadICalTask(data, task) == TICalKind::Task)
        stored.Task.Revision = task.Sequence;
    stored.Task.Title = record.Title;
    stored.Task.Starred = record.Starred;
    stored.Task.Completed = record.Completed;
    // Erasing first lets a save within one list insert the resource again under the same key.
    from->Resources.erase(key);
    to->Resources.insert_or_assign(ResourceKey(*to, stored.Href), stored);
    // Only the revision is changed in the published lists; the record already carries the title
    // and flags.
    for (TList& list : FLists) {
        if (list.ID != record.List)
            continue;
        for (TTask& task : list.Tasks)
            if (task.ID == record.ID)
                task.Revision = stored.Task.Revision;
    }
    SetSuccess(Result, "Save", 200, TaskSaved);
}

void TCalDAV::Delete(std::int64_t ATaskId, TWLResult& Result) {
    const TTask record = FindTask(ATaskId);
    const std::unique_ptr<TDAVSession> session = Connect("Init SSL: Delete", Result);
    if (!session)
        return;
    Result.Process = "Delete";
    std::string key;
    TCollection* collection = LocateTask(record.ID, key);
    if (!collection) {
        Result.Code = 900;
        Result.Text = "No task with ID " + std::to_string(ATaskId);
        return;
    }
    if (!Refresh(*session, *collection, key, Result))
        return;
    const TResource& resource = collection->Resources.at(key);
    // If-Match keeps a task changed on the server from being deleted; the cached resource is
    // dropped only after the server agrees.
    const THTTPAnswer answer =
        session->Request("DELETE", TDAVSession::Resolve(collection->URL, resource.Href),
                         {ETagLine("If-Match", resource.ETag)}, {});
    if (!answer.Succeeded()) {
        Result.Code = answer.ResultCode();
        Result.Text = FailureText(answer);
        return;
    }
    collection->Resources.erase(key);
    SetSuccess(Result, "Delete", 204, TaskDeleted);
}

} // namespace kelvora
