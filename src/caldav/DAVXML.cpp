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
    static const bool Done = (xmlInitParser(), true);
    (void)Done;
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
    std::string Text;
    for (const xmlNode* Child = Node->children; Child; Child = Child->next)
        if ((Child->type == XML_TEXT_NODE || Child->type == XML_CDATA_SECTION_NODE) && Child->content)
            Text += reinterpret_cast<const char*>(Child->content);
    return Text;
}

std::string Trimmed(std::string Text) {
    const auto Blank = [](char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; };
    std::size_t Start = 0;
    while (Start < Text.size() && Blank(Text[Start]))
        ++Start;
    std::size_t End = Text.size();
    while (End > Start && Blank(Text[End - 1]))
        --End;
    return Text.substr(Start, End - Start);
}

// "HTTP/1.1 404 Not Found" -> 404; 0 when the protocol is not followed by a status code of three
// digits (a longer number must not pass for one, nor overflow).
int StatusNumber(std::string_view Line) {
    const std::size_t Space = Line.find(' ');
    if (Space == std::string_view::npos || Line.size() < Space + 4 ||
        (Line.size() > Space + 4 && Line[Space + 4] != ' '))
        return 0;
    const std::string_view Code = Line.substr(Space + 1, 3);
    int Number = 0;
    const auto [End, Error] = std::from_chars(Code.data(), Code.data() + Code.size(), Number);
    return Error == std::errc() && End == Code.data() + Code.size() && Number >= 100 ? Number : 0;
}

std::string FirstHref(const xmlNode* Node) {
    for (const xmlNode* Child = Node->children; Child; Child = Child->next)
        if (Is(Child, DAVNamespace, "href"))
            return Trimmed(OwnText(Child));
    return {};
}

void ReadProp(const xmlNode* Prop, TDAVResponse& Response) {
    for (const xmlNode* Node = Prop->children; Node; Node = Node->next) {
        if (Is(Node, DAVNamespace, "resourcetype")) {
            for (const xmlNode* Type = Node->children; Type; Type = Type->next) {
                Response.IsCollection |= Is(Type, DAVNamespace, "collection");
                Response.IsPrincipal |= Is(Type, DAVNamespace, "principal");
                Response.IsCalendar |= Is(Type, CalDAVNamespace, "calendar");
            }
        } else if (Is(Node, DAVNamespace, "displayname")) {
            Response.DisplayName = Trimmed(OwnText(Node));
        } else if (Is(Node, DAVNamespace, "getetag")) {
            Response.ETag = Trimmed(OwnText(Node));
        } else if (Is(Node, DAVNamespace, "sync-token")) {
            Response.SyncToken = Trimmed(OwnText(Node));
        } else if (Is(Node, CalendarServerNamespace, "getctag")) {
            Response.CTag = Trimmed(OwnText(Node));
        } else if (Is(Node, CalDAVNamespace, "calendar-data")) {
            Response.CalendarData = OwnText(Node);
        } else if (Is(Node, CalDAVNamespace, "supported-calendar-component-set")) {
            Response.HasComponentSet = true;
            for (const xmlNode* Comp = Node->children; Comp; Comp = Comp->next) {
                if (!Is(Comp, CalDAVNamespace, "comp"))
                    continue;
                xmlChar* Name = xmlGetProp(Comp, BAD_CAST "name");
                if (Name && xmlStrcasecmp(Name, BAD_CAST "VTODO") == 0)
                    Response.SupportsVTODO = true;
                xmlFree(Name);
            }
        } else if (Is(Node, DAVNamespace, "current-user-principal")) {
            Response.PrincipalHref = FirstHref(Node);
        } else if (Is(Node, CalDAVNamespace, "calendar-home-set")) {
            Response.HomeHref = FirstHref(Node);
        }
    }
}

TDAVResponse ReadResponse(const xmlNode* Node) {
    TDAVResponse Response;
    for (const xmlNode* Child = Node->children; Child; Child = Child->next) {
        if (Is(Child, DAVNamespace, "href")) {
            Response.Href = Trimmed(OwnText(Child));
        } else if (Is(Child, DAVNamespace, "status")) {
            Response.StatusLine = Trimmed(OwnText(Child));
            Response.Status = StatusNumber(Response.StatusLine);
        } else if (Is(Child, DAVNamespace, "propstat")) {
            const xmlNode* Prop = nullptr;
            int Status = 0;
            for (const xmlNode* Part = Child->children; Part; Part = Part->next) {
                if (Is(Part, DAVNamespace, "prop"))
                    Prop = Part;
                else if (Is(Part, DAVNamespace, "status"))
                    Status = StatusNumber(Trimmed(OwnText(Part)));
            }
            if (Prop && Status >= 200 && Status <= 299)
                ReadProp(Prop, Response);
        }
    }
    return Response;
}

std::string Dump(xmlDoc* Doc) {
    xmlChar* Memory = nullptr;
    int Size = 0;
    xmlDocDumpMemoryEnc(Doc, &Memory, &Size, "UTF-8");
    if (!Memory)
        throw std::bad_alloc();
    std::string Text(reinterpret_cast<const char*>(Memory), static_cast<std::size_t>(Size));
    xmlFree(Memory);
    return Text;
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
        xmlNode* Prop = Add(Root, D, "prop");
        Add(Prop, D, "getetag");
        if (WithData)
            Add(Prop, C, "calendar-data");
    }
};

} // namespace

TMultiStatus ParseMultiStatus(std::string_view Body, std::string_view ContentType) {
    InitXmlOnce();
    std::string Type(ContentType);
    for (char& C : Type)
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (Type.find("html") != std::string::npos)
        throw std::runtime_error("The server answered with an HTML page (Content-Type " +
                                 std::string(ContentType) +
                                 ") where WebDAV XML was expected: is this the CalDAV address?");
    if (Trimmed(std::string(Body.substr(0, 64))).empty())
        throw std::runtime_error("The server's answer is empty where WebDAV XML was expected");

    const std::unique_ptr<xmlParserCtxt, TParserDeleter> Context(xmlNewParserCtxt());
    if (!Context)
        throw std::bad_alloc();
    // No XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities stay unexpanded and no DTD is fetched.
    const int Options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    const std::unique_ptr<xmlDoc, TDocDeleter> Doc(xmlCtxtReadMemory(
        Context.get(), Body.data(), static_cast<int>(Body.size()), "answer.xml", nullptr, Options));
    if (!Doc) {
        const xmlError* Error = xmlCtxtGetLastError(Context.get());
        std::string Reason = Error && Error->message ? Trimmed(Error->message) : "unknown error";
        if (Error && Error->line > 0)
            Reason += " (line " + std::to_string(Error->line) + ")";
        throw std::runtime_error("The server's answer is not well-formed XML: " + Reason);
    }
    if (Doc->intSubset || Doc->extSubset)
        throw std::runtime_error(
            "The server's answer declares a DTD, which WebDAV answers never do; refused");
    const xmlNode* Root = xmlDocGetRootElement(Doc.get());
    if (!Is(Root, DAVNamespace, "multistatus"))
        throw std::runtime_error(
            std::string("The server's answer is XML but no WebDAV multistatus (its root is <") +
            (Root ? reinterpret_cast<const char*>(Root->name) : "") + ">)");
    TMultiStatus Result;
    for (const xmlNode* Node = Root->children; Node; Node = Node->next) {
        if (Is(Node, DAVNamespace, "response"))
            Result.Responses.push_back(ReadResponse(Node));
        else if (Is(Node, DAVNamespace, "sync-token"))
            Result.SyncToken = Trimmed(OwnText(Node));
    }
    return Result;
}

std::string PropfindBody(bool SyncToken, bool CTag) {
    InitXmlOnce();
    TRequestDoc Request("propfind", false);
    xmlNs* CS = xmlNewNs(Request.Root, BAD_CAST CalendarServerNamespace, BAD_CAST "cs");
    xmlNode* Prop = Request.Add(Request.Root, Request.D, "prop");
    for (const char* Name : {"resourcetype", "displayname", "current-user-principal"})
        Request.Add(Prop, Request.D, Name);
    Request.Add(Prop, Request.C, "calendar-home-set");
    Request.Add(Prop, Request.C, "supported-calendar-component-set");
    if (SyncToken)
        Request.Add(Prop, Request.D, "sync-token");
    if (CTag)
        Request.Add(Prop, CS, "getctag");
    return Dump(Request.Doc.get());
}

std::string CalendarQueryBody(bool WithData) {
    InitXmlOnce();
    TRequestDoc Request("calendar-query", true);
    Request.AddTaskProps(WithData);
    xmlNode* Filter = Request.Add(Request.Root, Request.C, "filter");
    xmlNode* Calendar = Request.Add(Filter, Request.C, "comp-filter");
    xmlNewProp(Calendar, BAD_CAST "name", BAD_CAST "VCALENDAR");
    xmlNode* Todo = Request.Add(Calendar, Request.C, "comp-filter");
    xmlNewProp(Todo, BAD_CAST "name", BAD_CAST "VTODO");
    return Dump(Request.Doc.get());
}

std::string SyncCollectionBody(std::string_view SyncToken) {
    InitXmlOnce();
    TRequestDoc Request("sync-collection", false);
    Request.Add(Request.Root, Request.D, "sync-token", std::string(SyncToken).c_str());
    Request.Add(Request.Root, Request.D, "sync-level", "1");
    Request.AddTaskProps(false);
    return Dump(Request.Doc.get());
}

std::string CalendarMultigetBody(const std::vector<std::string>& Hrefs) {
    InitXmlOnce();
    TRequestDoc Request("calendar-multiget", true);
    Request.AddTaskProps(true);
    for (const std::string& Href : Hrefs)
        Request.Add(Request.Root, Request.D, "href", Href.c_str());
    return Dump(Request.Doc.get());
}

} // namespace kelvora
