#include "CalDAVTestSupport.h"
#include "common/Ports.h"
#include "common/TcpFront.h"

#include <functional>

namespace kelvora::test {
namespace {

struct Item {
    std::string Href;
    std::string ETag;
    std::string Data; // empty: no calendar-data
};

std::string MultiStatus(const std::string& Responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:cs=\"http://calendarserver.org/ns/\">" +
           Responses + "</d:multistatus>";
}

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

std::string Items(const std::vector<Item>& List) {
    std::string Responses;
    for (const Item& I : List)
        Responses += "<d:response><d:href>" + I.Href + "</d:href><d:propstat><d:prop><d:getetag>" + I.ETag +
                     "</d:getetag>" +
                     (I.Data.empty() ? "" : "<c:calendar-data>" + I.Data + "</c:calendar-data>") +
                     "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    return MultiStatus(Responses);
}

std::string Xml207(const std::string& Body) {
    return HttpAnswer("HTTP/1.1 207 Multi-Status", "application/xml; charset=utf-8", Body);
}

std::map<std::string, std::int64_t> TaskIDs(const TCalDAV& Client) {
    std::map<std::string, std::int64_t> IDs;
    for (const TList& List : Client.Lists())
        for (const TTask& Task : List.Tasks)
            IDs[Task.Title] = Task.ID;
    return IDs;
}

// A server without sync-token: a later Sync compares ETags and fetches only the changed resources.
TEST(CalDAVScriptedTest, WithoutSyncTokensETagsDecideWhatIsFetched) {
    Sandbox Box;
    TcpFront Front;
    std::string CTag = "\"1\"";
    std::vector<Item> Held = {{"/dav/list/a.ics", "\"a1\"", Todo("a", "SUMMARY:Alpha\r\n")},
                              {"/dav/list/b.ics", "\"b1\"", Todo("b", "SUMMARY:Beta\r\n")}};
    Front.SetMode(TcpFront::Mode::Answer, [&](const FrontRequest& Request) {
        if (Request.Method == "PROPFIND")
            return Xml207(Collection("/dav/list/", CTag));
        if (Request.Body.find("calendar-multiget") != std::string::npos) {
            std::vector<Item> Asked;
            for (const Item& I : Held)
                if (Request.Body.find(I.Href) != std::string::npos)
                    Asked.push_back(I);
            return Xml207(Items(Asked));
        }
        std::vector<Item> Listed = Held;
        if (Request.Body.find("calendar-data") == std::string::npos)
            for (Item& I : Listed)
                I.Data.clear();
        return Xml207(Items(Listed));
    });
    TCalDAV Client({Front.Origin() + "/dav/list/", "", "", "", Box.DataDir() + "ids"});
    ASSERT_EQ(Client.Sync().Code, 200);
    const auto First = TaskIDs(Client);
    ASSERT_EQ(First.size(), 2u);

    CTag = "\"2\"";
    Held[1] = {"/dav/list/b.ics", "\"b2\"", Todo("b", "SUMMARY:Beta changed\r\n")};
    Held.push_back({"/dav/list/c.ics", "\"c1\"", Todo("c", "SUMMARY:Gamma\r\n")});
    Front.ClearRecord();
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::vector<FrontRequest> Requests = Front.Requests();
    ASSERT_EQ(Requests.size(), 3u);
    EXPECT_EQ(Requests[1].Body.find("calendar-data"), std::string::npos);
    EXPECT_NE(Requests[2].Body.find("calendar-multiget"), std::string::npos);
    EXPECT_EQ(Requests[2].Body.find("a.ics"), std::string::npos);
    EXPECT_NE(Requests[2].Body.find("b.ics"), std::string::npos);
    EXPECT_NE(Requests[2].Body.find("c.ics"), std::string::npos);
    const auto Second = TaskIDs(Client);
    EXPECT_EQ(Second.at("Alpha"), First.at("Alpha"));
    EXPECT_EQ(Second.at("Beta changed"), First.at("Beta"));
    EXPECT_EQ(Second.count("Gamma"), 1u);

    // The same collection tag: nothing changed, nothing is fetched.
    Front.ClearRecord();
    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_EQ(Front.RequestLines(), std::vector<std::string>{"PROPFIND /dav/list/"});
    EXPECT_EQ(TaskIDs(Client), Second);
}

// A sync token the server no longer knows fails the report in the server's own way (Xandikos
// answers 500): the list is read whole again instead of failing every Sync from then on.
TEST(CalDAVScriptedTest, ARefusedSyncCollectionFallsBackToReadingTheWholeList) {
    Sandbox Box;
    TcpFront Front;
    std::string Token = "token-1";
    std::string Title = "Before";
    Front.SetMode(TcpFront::Mode::Answer, [&](const FrontRequest& Request) {
        if (Request.Method == "PROPFIND")
            return Xml207(Collection("/dav/list/", "\"c\"", Token));
        if (Request.Body.find("sync-collection") != std::string::npos)
            return HttpAnswer("HTTP/1.1 500 Internal Server Error", "text/plain", "no such token");
        return Xml207(
            Items({{"/dav/list/a.ics", "\"" + Title + "\"", Todo("a", "SUMMARY:" + Title + "\r\n")}}));
    });
    TCalDAV Client({Front.Origin() + "/dav/list/", "", "", "", Box.DataDir() + "ids"});
    ASSERT_EQ(Client.Sync().Code, 200);
    Token = "token-2";
    Title = "After";
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Code, 200) << Result.Process << ": " << Result.Text;
    EXPECT_EQ(TaskIDs(Client).count("After"), 1u);
}

TEST(CalDAVScriptedTest, AnUnreadableTaskIsSkippedWithOneLogLineAndTheRestIsRead) {
    Sandbox Box;
    TcpFront Front;
    Front.SetMode(TcpFront::Mode::Answer, [&](const FrontRequest& Request) {
        // A list title with a line break and a stamp after it must not forge a log line.
        if (Request.Method == "PROPFIND")
            return Xml207(
                Collection("/dav/list/", "\"1\"", {}, "Scripted&#13;&#10;01.01.2030 00:00:00 ->   Forged"));
        return Xml207(
            Items({{"/dav/list/good1.ics", "\"1\"", Todo("g1", "SUMMARY:Good one\r\n")},
                   {"/dav/list/broken.ics", "\"2\"", "BEGIN:VCALENDAR\nBEGIN:VTODO\nUID:x\nSUMMARY:cut"},
                   {"/dav/list/nodata.ics", "\"3\"", ""},
                   {"/dav/list/good2.ics", "\"4\"", Todo("g2", "SUMMARY:Good two\r\n")}}));
    });
    TCalDAV Client({Front.Origin() + "/dav/list/", "", "", "", Box.DataDir() + "ids"});
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Code, 200) << Result.Text;
    EXPECT_EQ(TaskIDs(Client).size(), 2u);
    const std::string Log = Box.ReadFile("data/Kelvora.log");
    EXPECT_NE(Log.find("CalDAV: skipped " + Front.Origin() +
                       "/dav/list/broken.ics of list \"Scripted%0D%0A01.01.2030 00:00:00 ->   Forged\""),
              std::string::npos)
        << Log;
    EXPECT_EQ(Log.find("\r\n01.01.2030"), std::string::npos) << Log;
    EXPECT_NE(Log.find("nodata.ics"), std::string::npos) << Log;
    EXPECT_EQ(Log.find("good"), std::string::npos) << Log;
}

// How each fault of the server or the settings ends a Sync: the step, the code and a text that
// says what happened. Never a crash, never a success.
struct FaultCase {
    const char* Name;
    // Sets up the fault; gives the configuration to sync with.
    std::function<TCalDAVConfig(TcpFront& Front, TcpFront& Elsewhere, const std::string& IDs)> Arrange;
    const char* Process;
    int Code; // 0: any code below 0 (no answer)
    const char* Text;
};

void PrintTo(const FaultCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

TCalDAVConfig Plain(const std::string& URL, const std::string& IDs) {
    return {URL, "anna", "S3cret", "", IDs};
}

class CalDAVFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CalDAVFaultTest, EndsTheSyncWithAClearResult) {
    Sandbox Box;
    TcpFront Front;
    TcpFront Elsewhere(0, "127.0.0.2");
    Elsewhere.SetMode(TcpFront::Mode::Answer,
                      [](const FrontRequest&) { return Xml207(Collection("/dav/", "\"1\"")); });
    TCalDAV Client(GetParam().Arrange(Front, Elsewhere, Box.DataDir() + "ids"));
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, GetParam().Process);
    if (GetParam().Code == 0)
        EXPECT_EQ(Result.Code, -1);
    else
        EXPECT_EQ(Result.Code, GetParam().Code);
    EXPECT_NE(Result.Text.find(GetParam().Text), std::string::npos) << Result.Text;
    EXPECT_TRUE(Client.Lists().empty());
    // Nothing ever reaches the other host.
    EXPECT_EQ(Elsewhere.Connections(), 0);
}

const FaultCase FaultCases[] = {
    {"NoAddress", [](TcpFront&, TcpFront&, const std::string& IDs) { return Plain("", IDs); },
     "Init SSL: Sync", 900, "the setting URL of section \"CalDAV\" is empty"},
    {"NotAnAddress",
     [](TcpFront&, TcpFront&, const std::string& IDs) { return Plain("caldav.example.org", IDs); },
     "Init SSL: Sync", 900, "(setting URL of section \"CalDAV\") is no http or https address"},
    {"PlainHttpToAnotherMachine",
     [](TcpFront&, TcpFront&, const std::string& IDs) { return Plain("http://192.0.2.10/dav/", IDs); },
     "Init SSL: Sync", 900, "(setting URL of section \"CalDAV\") uses plain http to another machine"},
    {"UnreadableCAFile",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         TCalDAVConfig Config = Plain(Front.Origin("https") + "/dav/", IDs);
         Config.CAFile = IDs + "-missing.pem";
         return Config;
     },
     "Init SSL: Sync", 900, "(setting CAFile of section \"CalDAV\")"},
    {"NothingListens",
     [](TcpFront&, TcpFront&, const std::string& IDs) {
         return Plain("http://127.0.0.1:" + std::to_string(FreePort()) + "/dav/", IDs);
     },
     "PROPFIND Lists", 0, "onnect"},
    {"ConnectionDropped",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Drop);
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 0, "Empty reply"},
    {"ServerStalls",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Stall);
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 0, "Operation too slow"},
    {"HtmlPage",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Answer, [](const FrontRequest&) {
             return HttpAnswer("HTTP/1.1 200 OK", "text/html; charset=utf-8",
                               "<html><body>Log in</body></html>");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "HTML page"},
    {"BrokenXml",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Answer, [](const FrontRequest&) {
             return Xml207("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/</d:multistatus>");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "not well-formed XML"},
    {"XmlThatIsNoMultistatus",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Answer,
                       [](const FrontRequest&) { return Xml207("<error>nope</error>"); });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "no WebDAV multistatus"},
    {"ExternalEntity",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Answer, [](const FrontRequest&) {
             return Xml207("<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY x SYSTEM "
                           "\"file:///etc/passwd\">]><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>&x;"
                           "</d:href></d:response></d:multistatus>");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PARSE Lists", 900, "declares a DTD"},
    {"ServerError",
     [](TcpFront& Front, TcpFront&, const std::string& IDs) {
         Front.SetMode(TcpFront::Mode::Answer, [](const FrontRequest&) {
             return HttpAnswer("HTTP/1.1 503 Service Unavailable", "text/plain", "later");
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 503, "HTTP/1.1 503 Service Unavailable"},
    {"RedirectToAnotherHost",
     [](TcpFront& Front, TcpFront& Elsewhere, const std::string& IDs) {
         const std::string Target = Elsewhere.Origin() + "/dav/";
         Front.SetMode(TcpFront::Mode::Answer, [Target](const FrontRequest&) {
             return HttpAnswer("HTTP/1.1 301 Moved Permanently", "text/plain", "", {"Location: " + Target});
         });
         return Plain(Front.Origin() + "/dav/", IDs);
     },
     "PROPFIND Lists", 301, "another server: not followed, so the credentials are not sent there"},
};

INSTANTIATE_TEST_SUITE_P(Faults, CalDAVFaultTest, ::testing::ValuesIn(FaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& Info) { return Info.param.Name; });

// Faults of the real servers: a wrong password, an address that does not exist, an untrusted
// certificate; and operations when the server has gone away.
TEST(CalDAVRealFaultTest, RealServersRefuseAndTheResultsSaySo) {
    Sandbox Box;
    RadicaleServer Radicale;
    XandikosServer Xandikos;
    struct Case {
        const char* Name;
        TCalDAVConfig Config;
        int Code;
        const char* Text;
    };
    const std::string IDs = Box.DataDir() + "ids";
    const Case Cases[] = {
        {"wrong password",
         {Radicale.Origin() + "/", Radicale.User(), "wrong", Radicale.CAFile(), IDs},
         401,
         "401"},
        {"unknown path", {Xandikos.Origin() + "/nobody/here/", "", "", "", IDs}, 404, "404 Not Found"},
        {"untrusted certificate",
         {Radicale.Origin() + "/", Radicale.User(), Radicale.Password(), "", IDs},
         -1,
         "certificate"},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCalDAV Client(C.Config);
        const TWLResult Result = Client.Sync();
        EXPECT_EQ(Result.Process, "PROPFIND Lists");
        EXPECT_EQ(Result.Code, C.Code);
        EXPECT_NE(Result.Text.find(C.Text), std::string::npos) << Result.Text;
    }

    const std::string Path = Xandikos.MakeCalendar("away", "Going away");
    ASSERT_EQ(Xandikos.PutICal(Path + "a.ics", Todo("a", "SUMMARY:Stranded\r\n")).Status, 201);
    TCalDAV Client({Xandikos.URL(Path), "", "", "", IDs});
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::int64_t ID = Client.Lists().at(0).Tasks.at(0).ID;
    const std::int64_t List = Client.Lists().at(0).ID;
    Xandikos.Stop();
    Client.Lists().at(0).Tasks.at(0).Title = "Edited offline";
    TWLResult Result = Client.Save(ID);
    EXPECT_EQ(Result.Process, "Save");
    EXPECT_EQ(Result.Code, -1);
    EXPECT_FALSE(Result.Text.empty());
    EXPECT_EQ(Client.FindTask(ID).Title, "Edited offline");
    Result = Client.Delete(ID);
    EXPECT_EQ(Result.Process, "Delete");
    EXPECT_EQ(Result.Code, -1);
    Result = Client.NewTask("Offline", List, false);
    EXPECT_EQ(Result.Process, "New Task");
    EXPECT_EQ(Result.Code, 900);
    EXPECT_FALSE(Result.Text.empty());
    Result = Client.Sync();
    EXPECT_EQ(Result.Process, "PROPFIND Lists");
    EXPECT_EQ(Result.Code, -1);
}

// A failing list ends the Sync there: the lists before it complete, it and the later ones empty,
// as with the Wunderlist-style service.
TEST(CalDAVScriptedTest, AFailingListEndsTheSyncWithItsTitle) {
    Sandbox Box;
    TcpFront Front;
    Front.SetMode(TcpFront::Mode::Answer, [&](const FrontRequest& Request) {
        if (Request.Method == "PROPFIND")
            return Xml207(Collection("/dav/list/", "\"1\""));
        return HttpAnswer("HTTP/1.1 507 Insufficient Storage", "text/plain", "full");
    });
    TCalDAV Client({Front.Origin() + "/dav/list/", "", "", "", Box.DataDir() + "ids"});
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "REPORT Tasks: Scripted");
    EXPECT_EQ(Result.Code, 507);
    EXPECT_EQ(Result.Text, "HTTP/1.1 507 Insufficient Storage");
    ASSERT_EQ(Client.Lists().size(), 1u);
    EXPECT_TRUE(Client.Lists()[0].Tasks.empty());
}

} // namespace
} // namespace kelvora::test
