/*
 * Tests how a CalDAV client's Sync, Save, Delete and NewTask end when the server or the settings
 * fail. A scripted TCP front answers each request from a lambda, and real CalDAV servers are
 * started for the faults they produce themselves. MultiStatus, Collection and Items build WebDAV
 * multistatus bodies, and Xml207 wraps them in a 207 answer. TaskIDs maps titles to IDs so tests
 * can see a task keep its ID across syncs. A table of fault cases runs through one parameterized
 * test that checks the result's process, code and text, and checks that no connection reached a
 * second host.
 */
#include "CalDAVTestSupport.h"
#include "common/Ports.h"
#include "common/TcpFront.h"

#include <functional>

namespace kelvora::test {
namespace {

// One resource in a report answer; the ETag is written exactly as given, so callers put its quotes
// into the string themselves.
struct TItem {
    std::string Href;
    std::string ETag;
    std::string Data; // empty: no calendar-data
};

// Declares the d, c and cs prefixes on the root, since the elements that Collection and Items
// write use all three.
std::string MultiStatus(const std::string& Responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:cs=\"http://calendarserver.org/ns/\">" +
           Responses + "</d:multistatus>";
}

// Answers a PROPFIND with one calendar collection at Href; the sync-token element is written only
// for a non-empty SyncToken, so the default stands for a server without sync tokens. Title goes
// into displayname unescaped, so character references in it reach the client's XML parser as
// written.
std::string Collection(const std::string& Href, const std::string& CTag, const std::string& SyncToken = {},
                       const std::string& Title = "Scripted") {
    return MultiStatus(
        "<d:response><d:href>" + Href +
        "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
        "<d:displayname>" +
        Title + "</d:displayname><cs:getctag>" + CTag + "</cs:getctag>" +
        (SyncToken.empty() ? "" : "<d:sync-token>" + SyncToken + "</d:sync-token>") +
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
}

// Each item becomes one response with its ETag and, only when Data is non-empty, its
// calendar-data; an empty list gives a multistatus with no responses.
std::string Items(const std::vector<TItem>& List) {
    std::string responses;
    for (const TItem& i : List)
        responses += "<d:response><d:href>" + i.Href + "</d:href><d:propstat><d:prop><d:getetag>" + i.ETag +
                     "</d:getetag>" +
                     (i.Data.empty() ? "" : "<c:calendar-data>" + i.Data + "</c:calendar-data>") +
                     "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    return MultiStatus(responses);
}

std::string Xml207(const std::string& Body) {
    return HttpAnswer("HTTP/1.1 207 Multi-Status", "application/xml; charset=utf-8", Body);
}

// Keyed by title across all lists: two tasks with one title keep only the last ID, so the tests
// give every task a distinct title.
std::map<std::string, std::int64_t> TaskIDs(const TCalDAV& Client) {
    std::map<std::string, std::int64_t> ids;
    for (const TList& list : Client.Lists())
        for (const TTask& task : list.Tasks)
            ids[task.Title] = task.ID;
    return ids;
}

// A server without sync-token: a later Sync compares ETags and fetches only the changed resources.
TEST(CalDAVScriptedTest, WithoutSyncTokensETagsDecideWhatIsFetched) {
    TSandbox box;
    TTcpFront front;
    std::string cTag = "\"1\"";
    std::vector<TItem> held = {{"/dav/list/a.ics", "\"a1\"", Todo("a", "SUMMARY:Alpha\r\n")},
                               {"/dav/list/b.ics", "\"b1\"", Todo("b", "SUMMARY:Beta\r\n")}};
    // The lambda captures cTag and held by reference, so the changes made between syncs show in
    // later answers. A multiget gets only the held items whose href its body names; any other
    // REPORT lists every item, and its calendar-data is dropped unless the body asks for it.
    front.SetMode(TTcpFront::TMode::Answer, [&](const TFrontRequest& Request) {
        if (Request.Method == "PROPFIND")
            return Xml207(Collection("/dav/list/", cTag));
        if (Request.Body.find("calendar-multiget") != std::string::npos) {
            std::vector<TItem> asked;
            for (const TItem& i : held)
                if (Request.Body.find(i.Href) != std::string::npos)
                    asked.push_back(i);
            return Xml207(Items(asked));
        }
        std::vector<TItem> listed = held;
        if (Request.Body.find("calendar-data") == std::string::npos)
            for (TItem& i : listed)
                i.Data.clear();
        return Xml207(Items(listed));
    });
    // Fields in order: collection URL, user, password, CA file and the ID file path; empty
    // credentials suit the scripted front.
    TCalDAV client({front.Origin() + "/dav/list/", "", "", "", box.DataDir() + "ids"});
    ASSERT_EQ(client.Sync().Code, 200);
    const auto first = TaskIDs(client);
    ASSERT_EQ(first.size(), 2u);

    // The new collection tag makes the client look at the items; a keeps ETag a1, b gets b2 and c
    // is new.
    cTag = "\"2\"";
    held[1] = {"/dav/list/b.ics", "\"b2\"", Todo("b", "SUMMARY:Beta changed\r\n")};
    held.push_back({"/dav/list/c.ics", "\"c1\"", Todo("c", "SUMMARY:Gamma\r\n")});
    front.ClearRecord();
    ASSERT_EQ(client.Sync().Code, 200);
    const std::vector<TFrontRequest> requests = front.Requests();
    // The expected three requests are PROPFIND, a listing of ETags without calendar-data, and one
    // multiget naming only b and c, whose ETags differ from the stored ones.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Body.find("calendar-data"), std::string::npos);
    EXPECT_NE(requests[2].Body.find("calendar-multiget"), std::string::npos);
    EXPECT_EQ(requests[2].Body.find("a.ics"), std::string::npos);
    EXPECT_NE(requests[2].Body.find("b.ics"), std::string::npos);
    EXPECT_NE(requests[2].Body.find("c.ics"), std::string::npos);
    const auto second = TaskIDs(client);
    // Alpha was not fetched again and keeps its ID; Beta keeps its ID under the new title because
    // its href is the same.
    EXPECT_EQ(second.at("Alpha"), first.at("Alpha"));
    EXPECT_EQ(second.at("Beta changed"), first.at("Beta"));
    EXPECT_EQ(second.count("Gamma"), 1u);

    // The same collection tag: nothing changed, nothing is fetched.
    front.ClearRecord();
    ASSERT_EQ(client.Sync().Code, 200);
    // With an unchanged tag the PROPFIND alone ends the Sync.
    EXPECT_EQ(front.RequestLines(), std::vector<std::string>{"PROPFIND /dav/list/"});
    EXPECT_EQ(TaskIDs(client), second);
}

// A sync token the server no longer knows fails the report in the server's own way (Xandikos
// answers 500): the list is read whole again instead of failing every Sync from then on.
TEST(CalDAVScriptedTest, ARefusedSyncCollectionFallsBackToReadingTheWholeList) {
    TSandbox box;
    TTcpFront front;
    // token and title are captured by reference; the item's ETag is built from title, so changing
    // title also changes the ETag.
    std::string token = "token-1";
    std::string title = "Before";
    front.SetMode(TTcpFront::TMode::Answer, [&](const TFrontRequest& Request) {
        if (Request.Method == "PROPFIND")
            return Xml207(Collection("/dav/list/", "\"c\"", token));
        // Every sync-collection report is refused with 500, whatever token it carries.
        if (Request.Body.find("sync-collection") != std::string::npos)
            return HttpAnswer("HTTP/1.1 500 Internal Server Error", "text/plain", "no such token");
        return Xml207(
            Items({{"/dav/list/a.ics", "\"" + title + "\"", Todo("a", "SUMMARY:" + title + "\r\n")}}));
    });
    TCalDAV client({front.Origin() + "/dav/list/", "", "", "", box.DataDir() + "ids"});
    ASSERT_EQ(client.Sync().Code, 200);
    // A new token and title: "After" can only appear if the refused report is followed by a full
    // listing.
    token = "token-2";
    title = "After";
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Code, 200) << result.Process << ": " << result.Text;
    EXPECT_EQ(TaskIDs(client).count("After"), 1u);
}

TEST(CalDAVScriptedTest, AnUnreadableTaskIsSkippedWithOneLogLineAndTheRestIsRead) {
    TSandbox box;
    TTcpFront front;
    front.SetMode(TTcpFront::TMode::Answer, [&](const TFrontRequest& Request) {
        // A list title with a line break and a stamp after it must not forge a log line.
        if (Request.Method == "PROPFIND")
            return Xml207(
                Collection("/dav/list/", "\"1\"", {}, "Scripted&#13;&#10;01.01.2030 00:00:00 ->   Forged"));
        // broken.ics is cut off before END:VTODO and nodata.ics has no calendar-data; only the two
        // good items can be read.
        return Xml207(
            Items({{"/dav/list/good1.ics", "\"1\"", Todo("g1", "SUMMARY:Good one\r\n")},
                   {"/dav/list/broken.ics", "\"2\"", "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:x\nSUMMARY:cut"},
                   {"/dav/list/nodata.ics", "\"3\"", ""},
                   {"/dav/list/good2.ics", "\"4\"", Todo("g2", "SUMMARY:Good two\r\n")}}));
    });
    TCalDAV client({front.Origin() + "/dav/list/", "", "", "", box.DataDir() + "ids"});
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Code, 200) << result.Text;
    EXPECT_EQ(TaskIDs(client).size(), 2u);
    const std::string log = box.ReadFile("data/Kelvora.log");
    // The skipped line names the resource by full URL and writes CR and LF of the title as %0D%0A.
    EXPECT_NE(log.find("CalDAV: skipped " + front.Origin() +
                       "/dav/list/broken.ics of list \"Scripted%0D%0A01.01.2030 00:00:00 ->   Forged\""),
              std::string::npos)
        << log;
    // No raw line break may stand before the stamp, or the log would hold a second, forged entry.
    EXPECT_EQ(log.find("\r\n01.01.2030"), std::string::npos) << log;
    // The item without data is skipped and logged as well.
    EXPECT_NE(log.find("nodata.ics"), std::string::npos) << log;
    // Readable tasks write nothing to the log.
    EXPECT_EQ(log.find("good"), std::string::npos) << log;
}

// How each fault of the server or the settings ends a Sync: the step, the code and a text that
// says what happened. Never a crash, never a success.
struct TFaultCase {
    // Also serves as the test name, through PrintTo and the name generator of
    // INSTANTIATE_TEST_SUITE_P.
    const char* Name;
    // Sets up the fault; gives the configuration to sync with.
    std::function<TCalDAVConfig(TTcpFront& Front, TTcpFront& Elsewhere, const std::string& IDs)> Arrange;
    const char* Process;
    // A non-zero Code is compared exactly; 0 is checked as -1 in the test body.
    int Code; // 0: any code below 0 (no answer)
    const char* Text;
};

// gtest calls this to print a parameter, so a failure shows the case's name.
void PrintTo(const TFaultCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// Credentials are set in every case, so a redirect that was followed would carry them to the other
// host.
TCalDAVConfig Plain(const std::string& URL, const std::string& IDs) {
    return {URL, "anna", "S3cret", "", IDs};
}

class CalDAVFaultTest : public ::testing::TestWithParam<TFaultCase> {};

TEST_P(CalDAVFaultTest, EndsTheSyncWithAClearResult) {
    TSandbox box;
    TTcpFront front;
    // A second front on another loopback address that answers like a valid calendar; a Sync that
    // reached it could succeed, so its connection count shows whether anything went there.
    TTcpFront elsewhere(0, "127.0.0.2");
    elsewhere.SetMode(TTcpFront::TMode::Answer,
                      [](const TFrontRequest&) { return Xml207(Collection("/dav/", "\"1\"")); });
    // Arrange may switch the main front's mode before the client is built from the configuration
    // it returns.
    TCalDAV client(GetParam().Arrange(front, elsewhere, box.DataDir() + "ids"));
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, GetParam().Process);
    if (GetParam().Code == 0)
        EXPECT_EQ(result.Code, -1);
    else
        EXPECT_EQ(result.Code, GetParam().Code);
    EXPECT_NE(result.Text.find(GetParam().Text), std::string::npos) << result.Text;
    EXPECT_TRUE(client.Lists().empty());
    // Nothing ever reaches the other host.
    EXPECT_EQ(elsewhere.Connections(), 0);
}

// The first four cases are refused while the settings are checked, before any request, with
// process "Init SSL: Sync" and code 900.
const TFaultCase FaultCases[] = {
    {"NoAddress", [](TTcpFront&, TTcpFront&, const std::string& IDs) { return Plain("", IDs); },
     "Init SSL: Sync", 900, "the setting URL of section \"CalDAV\" is empty"},
    {"NotAnAddress",
     [](TTcpFront&, TTcpFront&, const std::string& IDs) { return Plain("caldav.example.org", IDs); },
     "Init SSL: Sync", 900, "(setting URL of section \"CalDAV\") is no http or https address"},
    {"PlainHttpToAnotherMachine",
     [](TTcpFront&, TTcpFront&, const std::string& IDs) { return Plain("http://192.0.2.10/dav/", IDs); },
     "Init SSL: Sync", 900, "(setting URL of section \"CalDAV\") uses plain http to another machine"},
    {"UnreadableCAFile",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         TCalDAVConfig config = Plain(Front.Origin("https") + "/dav/", IDs);
         // A CA file path beside the ID file in the sandbox, which no step creates.
         config.CAFile = IDs + "-missing.pem";
         return config;
     },
     "Init SSL: Sync", 900, "(setting CAFile of section \"CalDAV\")"},
    {"NothingListens",
     [](TTcpFront&, TTcpFront&, const std::string& IDs) {
         // A free port that nothing listens on; "onnect" matches both "Connect" and "connect" in
         // the error text.
         return Plain("http://127.0.0.1:" + std::to_string(FreePort()) + "/dav/", IDs);
     },
     "PROPFIND Lists", 0, "onnect"},
    {"ConnectionDropped",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         // Drop closes the connection without an answer.
         Front.SetMode(TTcpFront::TMode::Drop);
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 0, "Empty reply"},
    {"ServerStalls",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         // Stall accepts the connection and never answers, so the client's low-speed limit ends
         // the request.
         Front.SetMode(TTcpFront::TMode::Stall);
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 0, "Operation too slow"},
    {"HtmlPage",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         Front.SetMode(TTcpFront::TMode::Answer, [](const TFrontRequest&) {
             // A 200 answer passes the PROPFIND step, so the fault shows up in parsing, where the
             // HTML is recognized.
             return HttpAnswer("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                               "<html><body>Log in</body></html>");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "HTML page"},
    {"BrokenXml",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         Front.SetMode(TTcpFront::TMode::Answer, [](const TFrontRequest&) {
             // The href element is never closed, so the document is not well-formed.
             return Xml207("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/</d:multistatus>");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "not well-formed XML"},
    {"XmlThatIsNoMultistatus",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         // Well-formed XML whose root is not multistatus.
         Front.SetMode(TTcpFront::TMode::Answer,
                       [](const TFrontRequest&) { return Xml207("<error>nope</error>"); });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "no WebDAV multistatus"},
    {"ExternalEntity",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         Front.SetMode(TTcpFront::TMode::Answer, [](const TFrontRequest&) {
             // The document is refused for declaring a DTD, before any entity in it is resolved.
             return Xml207("<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY x SYSTEM "
                           "\"file:///etc/passwd\">]><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>&x;"
                           "</d:href></d:response></d:multistatus>");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "declares a DTD"},
    {"ServerError",
     [](TTcpFront& Front, TTcpFront&, const std::string& IDs) {
         Front.SetMode(TTcpFront::TMode::Answer, [](const TFrontRequest&) {
             return HttpAnswer("HTTP/1.1 503 Service Unavailable", "text/plain", "later");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 503, "HTTP/1.1 503 Service Unavailable"},
    {"RedirectToAnotherHost",
     [](TTcpFront& Front, TTcpFront& Elsewhere, const std::string& IDs) {
         const std::string target = Elsewhere.Origin() + "/dav/";
         Front.SetMode(TTcpFront::TMode::Answer, [target](const TFrontRequest&) {
             // The Location header points at the other host; the 301 ends the Sync as its result
             // code.
             return HttpAnswer("HTTP/1.1 301 Moved Permanently", "text/plain", "", {"Location: " + target});
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 301, "another server: not followed, so the credentials are not sent there"},
};

// Each Name becomes part of a test name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Faults, CalDAVFaultTest, ::testing::ValuesIn(FaultCases),
                         [](const ::testing::TestParamInfo<TFaultCase>& Info) { return Info.param.Name; });

// Faults of the real servers: a wrong password, an address that does not exist, an untrusted
// certificate; and operations when the server has gone away.
TEST(CalDAVRealFaultTest, RealServersRefuseAndTheResultsSaySo) {
    TSandbox box;
    TRadicaleServer radicale;
    TXandikosServer xandikos;
    struct TCase {
        const char* Name;
        TCalDAVConfig Config;
        int Code;
        const char* Text;
    };
    const std::string ids = box.DataDir() + "ids";
    // The empty CA file in the third case leaves the server's own certificate untrusted, so there
    // is no HTTP answer and the code is -1.
    const TCase cases[] = {
        {"wrong password",
         {radicale.Origin() + "/", radicale.User(), "wrong", radicale.CAFile(), ids},
         401,
         "401"},
        {"unknown path", {xandikos.Origin() + "/nobody/here/", "", "", "", ids}, 404, "404 Not Found"},
        {"untrusted certificate",
         {radicale.Origin() + "/", radicale.User(), radicale.Password(), "", ids},
         -1,
         "certificate"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TCalDAV client(c.Config);
        const TWLResult result = client.Sync();
        EXPECT_EQ(result.Process, "PROPFIND Lists");
        EXPECT_EQ(result.Code, c.Code);
        EXPECT_NE(result.Text.find(c.Text), std::string::npos) << result.Text;
    }

    // One calendar with one task, synced while the server runs, so Save, Delete and NewTask have
    // an ID and a list to work on.
    const std::string path = xandikos.MakeCalendar("away", "Going away");
    ASSERT_EQ(xandikos.PutICal(path + "a.ics", Todo("a", "SUMMARY:Stranded\r\n")).Status, 201);
    TCalDAV client({xandikos.URL(path), "", "", "", ids});
    ASSERT_EQ(client.Sync().Code, 200);
    const std::int64_t id = client.Lists().at(0).Tasks.at(0).ID;
    const std::int64_t list = client.Lists().at(0).ID;
    // With the server stopped, each later call fails on its connection.
    xandikos.Stop();
    // Lists() gives access the test can write through, so the title changes only in memory before
    // Save.
    client.Lists().at(0).Tasks.at(0).Title = "Edited offline";
    TWLResult result = client.Save(id);
    EXPECT_EQ(result.Process, "Save");
    EXPECT_EQ(result.Code, -1);
    EXPECT_FALSE(result.Text.empty());
    // The failed Save leaves the local edit in place.
    EXPECT_EQ(client.FindTask(id).Title, "Edited offline");
    result = client.Delete(id);
    EXPECT_EQ(result.Process, "Delete");
    EXPECT_EQ(result.Code, -1);
    // NewTask ends with 900 rather than -1, with a non-empty text.
    result = client.NewTask("Offline", list, false);
    EXPECT_EQ(result.Process, "New Task");
    EXPECT_EQ(result.Code, 900);
    EXPECT_FALSE(result.Text.empty());
    result = client.Sync();
    EXPECT_EQ(result.Process, "PROPFIND Lists");
    EXPECT_EQ(result.Code, -1);
}

// A failing list ends the Sync there: the lists before it complete, it and the later ones empty,
// as with the Wunderlist-style service.
TEST(CalDAVScriptedTest, AFailingListEndsTheSyncWithItsTitle) {
    TSandbox box;
    TTcpFront front;
    front.SetMode(TTcpFront::TMode::Answer, [&](const TFrontRequest& Request) {
        if (Request.Method == "PROPFIND")
            return Xml207(Collection("/dav/list/", "\"1\""));
        // Every request but PROPFIND, including the report of the list's tasks, is answered with
        // 507.
        return HttpAnswer("HTTP/1.1 507 Insufficient Storage", "text/plain", "full");
    });
    TCalDAV client({front.Origin() + "/dav/list/", "", "", "", box.DataDir() + "ids"});
    const TWLResult result = client.Sync();
    // The process names the failing list by the displayname that Collection gives by default.
    EXPECT_EQ(result.Process, "REPORT Tasks: Scripted");
    EXPECT_EQ(result.Code, 507);
    EXPECT_EQ(result.Text, "HTTP/1.1 507 Insufficient Storage");
    // The list stays, with no tasks read into it.
    ASSERT_EQ(client.Lists().size(), 1u);
    EXPECT_TRUE(client.Lists()[0].Tasks.empty());
}

} // namespace
} // namespace kelvora::test
