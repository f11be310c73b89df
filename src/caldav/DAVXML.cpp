#include "caldav/DAVXML.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace kelvora {

namespace {

constexpr const char* DAVNamespace = "DAV:";
constexpr const char* CalDAVNamespace = "urn:ietf:params:xml:ns:caldav";
constexpr const char* CalendarServerNamespace = "http://calendarserver.org/ns/";

void InitXmlOnce() {
    // xmlInitParser is not thread-safe before its first call; a function-local static runs it once.
    static const bool done = (xmlInitParser(), true);
    (void)done;
}

struct TParserDeleter {
    void operator()(xmlParserCtxt* Context) const { xmlFreeParserCtxt(Context); }
};
struct TDocDeleter {
    void operator()(xmlDoc* Doc) const { xmlFreeDoc(Doc); }
};

bool Is(const xmlNode* Node, const char* Namespace, const char* Name) {
    return Node && Node->type == XML_ELEMENT_NODE && Node->ns && Node->ns->href &&
           xmlStrEqual(Node->ns->href, BAD_CAST Namespace) && xmlStrEqual(Node->name, BAD_CAST Name);
}

// The node's own text: its text and CDATA children. Entity references are skipped, never expanded.
std::string OwnText(const xmlNode* Node) {
    std::string text;
    for (const xmlNode* child = Node->children; child; child = child->next)
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text += reinterpret_cast<const char*>(child->content);
    return text;
}

std::string Trimmed(std::string Text) {
    const auto blank = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
    std::size_t start = 0;
    while (start < Text.size() && blank(Text[start]))
        ++start;
    std::size_t end = Text.size();
    while (end > start && blank(Text[end - 1]))
        --end;
    return Text.substr(start, end - start);
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when the protocol is not followed by a status code of three
// digits (a longer number must not pass for one, nor overflow).
int StatusNumber(std::string_view Line) {
    const std::size_t space = Line.find(' ');
    if (space == std::string_view::npos || Line.size() < space + 4 ||
        (Line.size() > space + 4 && Line[space + 4] != ' '))
        return 0;
    const std::string_view code = Line.substr(space + 1, 3);
    int number = 0;
    const auto [End, Error] = std::from_chars(code.data(), code.data() + code.size(), number);
    return Error == std::errc() && End == code.data() + code.size() && number >= 100 ? number : 0;
}

std::string FirstHref(const xmlNode* Node) {
    for (const xmlNode* child = Node->children; child; child = child->next)
        if (Is(child, DAVNamespace, "href"))
            return Trimmed(OwnText(child));
    return {};
}

void ReadProp(const xmlNode* Prop, TDAVResponse& Response) {
    for (const xmlNode* node = Prop->children; node; node = node->next) {
        if (Is(node, DAVNamespace, "resourcetype")) {
            for (const xmlNode* type = node->children; type; type = type->next) {
                Response.IsCollection |= Is(type, DAVNamespace, "collection");
                Response.IsPrincipal |= Is(type, DAVNamespace, "principal");
                Response.IsCalendar |= Is(type, CalDAVNamespace, "calendar");
            }
        } else if (Is(node, DAVNamespace, "displayname")) {
            Response.DisplayName = Trimmed(OwnText(node));
        } else if (Is(node, DAVNamespace, "getetag")) {
            Response.ETag = Trimmed(OwnText(node));
        } else if (Is(node, DAVNamespace, "sync-token")) {
            Response.SyncToken = Trimmed(OwnText(node));
        } else if (Is(node, CalendarServerNamespace, "getctag")) {
            Response.CTag = Trimmed(OwnText(node));
        } else if (Is(node, CalDAVNamespace, "calendar-data")) {
            Response.CalendarData = OwnText(node);
        } else if (Is(node, CalDAVNamespace, "supported-calendar-component-set")) {
            Response.HasComponentSet = true;
            for (const xmlNode* comp = node->children; comp; comp = comp->next) {
                if (!Is(comp, CalDAVNamespace, "comp"))
                    continue;
                xmlChar* name = xmlGetProp(comp, BAD_CAST "name");
                if (name && xmlStrcasecmp(name, BAD_CAST "VTODO") == 0)
                    Response.SupportsVTODO = true;
                xmlFree(name);
            }
        } else if (Is(node, DAVNamespace, "current-user-principal")) {
            Response.PrincipalHref = FirstHref(node);
        } else if (Is(node, CalDAVNamespace, "calendar-home-set")) {
            Response.HomeHref = FirstHref(node);
        }
    }
}

TDAVResponse ReadResponse(const xmlNode* Node) {
    TDAVResponse response;
    for (const xmlNode* child = Node->children; child; child = child->next) {
        if (Is(child, DAVNamespace, "href")) {
            response.Href = Trimmed(OwnText(child));
        } else if (Is(child, DAVNamespace, "status")) {
            response.StatusLine = Trimmed(OwnText(child));
            response.Status = StatusNumber(response.StatusLine);
        } else if (Is(child, DAVNamespace, "propstat")) {
            const xmlNode* prop = nullptr;
            int status = 0;
            for (const xmlNode* part = child->children; part; part = part->next) {
                if (Is(part, DAVNamespace, "prop"))
                    prop = part;
                else if (Is(part, DAVNamespace, "status"))
                    status = StatusNumber(Trimmed(OwnText(part)));
            }
            if (prop && status >= 200 && status <= 299)
                ReadProp(prop, response);
        }
    }
    return response;
}

std::string Dump(xmlDoc* Doc) {
    xmlChar* memory = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(Doc, &memory, &size, "UTF-8");
    if (!memory)
        throw std::bad_alloc();
    std::string text(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    xmlFree(memory);
    return text;
}

// A document whose root is `Name` in `RootNamespace`, declaring the prefixes d (DAV:) and c (CalDAV).
struct TRequestDoc {
    std::unique_ptr<xmlDoc, TDocDeleter> Doc{xmlNewDoc(BAD_CAST "1.0")};
    xmlNode* Root = nullptr;
    xmlNs* D = nullptr;
    xmlNs* C = nullptr;

    TRequestDoc(const char* Name, bool CalDAVRoot) {
        if (!Doc)
            throw std::bad_alloc();
        Root = xmlNewDocNode(Doc.get(), nullptr, BAD_CAST Name, nullptr);
        xmlDocSetRootElement(Doc.get(), Root);
        D = xmlNewNs(Root, BAD_CAST DAVNamespace, BAD_CAST "d");
        C = xmlNewNs(Root, BAD_CAST CalDAVNamespace, BAD_CAST "c");
        xmlSetNs(Root, CalDAVRoot ? C : D);
    }
    xmlNode* Add(xmlNode* Parent, xmlNs* Namespace, const char* Name, const char* Text = nullptr) {
        return Text ? xmlNewTextChild(Parent, Namespace, BAD_CAST Name, BAD_CAST Text)
                    : xmlNewChild(Parent, Namespace, BAD_CAST Name, nullptr);
    }
    // <d:prop><d:getetag/>[<c:calendar-data/>]</d:prop>
    void AddTaskProps(bool WithData) {
        xmlNode* prop = Add(Root, D, "prop");
        Add(prop, D, "getetag");
        if (WithData)
            Add(prop, C, "calendar-data");
    }
};

} // namespace

TMultiStatus ParseMultiStatus(std::string_view Body, std::string_view ContentType) {
    InitXmlOnce();
    std::string type(ContentType);
    for (char& c : type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (type.find("html") != std::string::npos)
        throw std::runtime_error("The server answered with an HTML page (Content-Type " +
                                 std::string(ContentType) +
                                 ") where WebDAV XML was expected: is this the CalDAV address?");
    if (Trimmed(std::string(Body.substr(0, 64))).empty())
        throw std::runtime_error("The server's answer is empty where WebDAV XML was expected");

    const std::unique_ptr<xmlParserCtxt, TParserDeleter> context(xmlNewParserCtxt());
    if (!context)
        throw std::bad_alloc();
    // No XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities stay unexpanded and no DTD is fetched.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    const std::unique_ptr<xmlDoc, TDocDeleter> doc(xmlCtxtReadMemory(
        context.get(), Body.data(), static_cast<int>(Body.size()), "answer.xml", nullptr, options));
    if (!doc) {
        const xmlError* error = xmlCtxtGetLastError(context.get());
        std::string reason = error && error->message ? Trimmed(error->message) : "unknown error";
        if (error && error->line > 0)
            reason += " (line " + std::to_string(error->line) + ")";
        throw std::runtime_error("The server's answer is not well-formed XML: " + reason);
    }
    if (doc->intSubset || doc->extSubset)
        throw std::runtime_error(
            "The server's answer declares a DTD, which WebDAV answers never do; refused");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!Is(root, DAVNamespace, "multistatus"))
        throw std::runtime_error(
            std::string("The server's answer is XML but no WebDAV multistatus (its root is <") +
            (root ? reinterpret_cast<const char*>(root->name) : "") + ">)");
    TMultiStatus result;
    for (const xmlNode* node = root->children; node; node = node->next) {
        if (Is(node, DAVNamespace, "response"))
            result.Responses.push_back(ReadResponse(node));
        else if (Is(node, DAVNamespace, "sync-token"))
            result.SyncToken = Trimmed(OwnText(node));
    }
    return result;
}

std::string PropfindBody(bool SyncToken, bool CTag) {
    InitXmlOnce();
    TRequestDoc request("propfind", false);
    xmlNs* cs = xmlNewNs(request.Root, BAD_CAST CalendarServerNamespace, BAD_CAST "cs");
    xmlNode* prop = request.Add(request.Root, request.D, "prop");
    for (const char* name : {"resourcetype", "displayname", "current-user-principal"})
        request.Add(prop, request.D, name);
    request.Add(prop, request.C, "calendar-home-set");
    request.Add(prop, request.C, "supported-calendar-component-set");
    if (SyncToken)
        request.Add(prop, request.D, "sync-token");
    if (CTag)
        request.Add(prop, cs, "getctag");
    return Dump(request.Doc.get());
}

std::string CalendarQueryBody(bool WithData) {
    InitXmlOnce();
    TRequestDoc request("calendar-query", true);
    request.AddTaskProps(WithData);
    xmlNode* filter = request.Add(request.Root, request.C, "filter");
    xmlNode* calendar = request.Add(filter, request.C, "comp-filter");
    xmlNewProp(calendar, BAD_CAST "name", BAD_CAST "VCALENDAR");
    xmlNode* todo = request.Add(calendar, request.C, "comp-filter");
    xmlNewProp(todo, BAD_CAST "name", BAD_CAST "VTODO");
    return Dump(request.Doc.get());
}

std::string SyncCollectionBody(std::string_view SyncToken) {
    InitXmlOnce();
    TRequestDoc request("sync-collection", false);
    request.Add(request.Root, request.D, "sync-token", std::string(SyncToken).c_str());
    request.Add(request.Root, request.D, "sync-level", "1");
    request.AddTaskProps(false);
    return Dump(request.Doc.get());
}

std::string CalendarMultigetBody(const std::vector<std::string>& Hrefs) {
    InitXmlOnce();
    TRequestDoc request("calendar-multiget", true);
    request.AddTaskProps(true);
    for (const std::string& href : Hrefs)
        request.Add(request.Root, request.D, "href", href.c_str());
    return Dump(request.Doc.get());
}

} // namespace kelvora
