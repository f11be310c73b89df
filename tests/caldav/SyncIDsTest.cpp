#include "CalDAVTestSupport.h"
#include "common/TcpFront.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace kelvora::test {
namespace {

// Title -> ID of every cached task.
std::map<std::string, std::int64_t> TaskIDs(const TCalDAV& Client) {
    std::map<std::string, std::int64_t> IDs;
    for (const TList& List : Client.Lists())
        for (const TTask& Task : List.Tasks)
            IDs[Task.Title] = Task.ID;
    return IDs;
}

std::map<std::string, std::int64_t> ListIDs(const TCalDAV& Client) {
    std::map<std::string, std::int64_t> IDs;
    for (const TList& List : Client.Lists())
        IDs[List.Title] = List.ID;
    return IDs;
}

std::size_t Count(const std::string& Text, const std::string& Part) {
    std::size_t N = 0;
    for (std::size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
        ++N;
    return N;
}

class IDsTest : public DavTest {};

TEST_P(IDsTest, IDsLastAcrossSyncsRestartsAndDeletionsAndAreNeverReused) {
    const std::string Path = Server().MakeCalendar(Unique("ids"), "ID list");
    for (const char* UID : {"one", "two", "three"})
        ASSERT_EQ(Server()
                      .PutICal(Path + UID + ".ics", Todo(UID, std::string("SUMMARY:Task ") + UID + "\r\n"))
                      .Status,
                  201);
    const TCalDAVConfig Settings = Config(Server().HomePath());
    std::map<std::string, std::int64_t> Tasks;
    std::map<std::string, std::int64_t> Lists;
    {
        TCalDAV Client(Settings);
        ASSERT_EQ(Client.Sync().Code, 200);
        Tasks = TaskIDs(Client);
        Lists = ListIDs(Client);
        ASSERT_EQ(Client.Sync().Code, 200);
        EXPECT_EQ(TaskIDs(Client), Tasks);
    }
    for (const auto& [Title, ID] : Tasks) {
        EXPECT_GT(ID, 0) << Title;
        EXPECT_LT(ID, std::int64_t{1} << 31) << Title;
    }
    struct stat Info {};
    ASSERT_EQ(::stat(Settings.IDFile.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 0777, 0600u);
    // A first start has no IDs to lose, so it warns of nothing.
    EXPECT_EQ(Count(Log(), "CalDAV: no ID file"), 0u);

    // A restart of Kelvora and of the server.
    Server().Stop();
    Server().Start();
    TCalDAV Restarted(Settings);
    ASSERT_EQ(Restarted.Sync().Code, 200);
    EXPECT_EQ(TaskIDs(Restarted), Tasks);
    EXPECT_EQ(ListIDs(Restarted), Lists);

    // A deleted task's ID is not handed out again.
    ASSERT_EQ(Restarted.Delete(Tasks.at("Task two")).Code, 204);
    ASSERT_EQ(Restarted.Sync().Code, 200);
    ASSERT_EQ(Restarted.NewTask("Task four", Lists.at("ID list"), false).Code, 201);
    ASSERT_EQ(Restarted.Sync().Code, 200);
    std::int64_t Highest = 0;
    for (const auto& [Title, ID] : Tasks)
        Highest = std::max(Highest, ID);
    for (const auto& [Title, ID] : Lists)
        Highest = std::max(Highest, ID);
    EXPECT_GT(TaskIDs(Restarted).at("Task four"), Highest);
    EXPECT_EQ(TaskIDs(Restarted).count("Task two"), 0u);
    EXPECT_EQ(Count(Log(), "CalDAV: no ID file"), 0u);

    // Losing the file gives new IDs and says so once.
    std::filesystem::remove(Settings.IDFile);
    TCalDAV Fresh(Settings);
    ASSERT_EQ(Fresh.Sync().Code, 200);
    ASSERT_EQ(Fresh.Sync().Code, 200);
    EXPECT_EQ(Count(Log(), "CalDAV: no ID file"), 1u);
    EXPECT_EQ(TaskIDs(Fresh).size(), 3u);
}

// The service and the console each hold a client on the same ID file: an ID one of them hands out
// is the one the other shows.
TEST_P(IDsTest, TwoClientsOnOneIDFileAgree) {
    const std::string Path = Server().MakeCalendar(Unique("shared"), "Shared list");
    TCalDAV Service(Config(Path));
    TCalDAV Console(Config(Path));
    ASSERT_EQ(Service.Sync().Code, 200);
    ASSERT_EQ(Server().PutICal(Path + "late.ics", Todo("late", "SUMMARY:Late arrival\r\n")).Status, 201);
    ASSERT_EQ(Console.Sync().Code, 200);
    ASSERT_EQ(Server().PutICal(Path + "later.ics", Todo("later", "SUMMARY:Later arrival\r\n")).Status, 201);
    ASSERT_EQ(Service.Sync().Code, 200);
    ASSERT_EQ(Console.Sync().Code, 200);
    EXPECT_EQ(TaskIDs(Service), TaskIDs(Console));
    EXPECT_EQ(ListIDs(Service), ListIDs(Console));
    EXPECT_EQ(TaskIDs(Service).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, IDsTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

class ChangesTest : public DavTest {};

// Changes made elsewhere arrive with the next Sync, which asks only for what changed.
TEST_P(ChangesTest, ChangesElsewhereArriveWithTheNextSync) {
    const std::string Path = Server().MakeCalendar(Unique("changes"), "Changes");
    ASSERT_EQ(Server().PutICal(Path + "keep.ics", Todo("keep", "SUMMARY:Kept\r\n")).Status, 201);
    ASSERT_EQ(Server().PutICal(Path + "edit.ics", Todo("edit", "SUMMARY:Before\r\n")).Status, 201);
    ASSERT_EQ(Server().PutICal(Path + "gone.ics", Todo("gone", "SUMMARY:Gone soon\r\n")).Status, 201);
    TCalDAV Client(Config(Path));
    ASSERT_EQ(Client.Sync().Code, 200);
    const auto Before = TaskIDs(Client);

    ASSERT_EQ(Server().Peer({"create", Server().URL(Path), "added", "Added elsewhere"}).Exit, 0);
    ASSERT_EQ(Server().Peer({"summary", Server().URL(Path), "edit", "After"}).Exit, 0);
    ASSERT_EQ(Server().Request("DELETE", Path + "gone.ics").Status / 100, 2);
    ASSERT_EQ(Client.Sync().Code, 200);
    const auto After = TaskIDs(Client);
    EXPECT_EQ(After.size(), 3u);
    EXPECT_EQ(After.at("Kept"), Before.at("Kept"));
    EXPECT_EQ(After.at("After"), Before.at("Before"));
    EXPECT_EQ(After.count("Gone soon"), 0u);
    EXPECT_GT(After.at("Added elsewhere"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChangesTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

// What goes over the wire, seen through a front before Xandikos (plain http): the first Sync reads
// each list whole over one connection; a Sync with nothing changed asks only for the list of
// collections; a change is fetched by sync-collection and a calendar-multiget of that resource.
TEST(CalDAVWireTest, LaterSyncsFetchOnlyWhatChangedOverOneConnection) {
    Sandbox Box;
    XandikosServer Server;
    const std::string First = Server.MakeCalendar("first", "First");
    Server.MakeCalendar("second", "Second");
    for (int I = 0; I < 5; ++I)
        ASSERT_EQ(Server
                      .PutICal(First + "t" + std::to_string(I) + ".ics",
                               Todo("t" + std::to_string(I), "SUMMARY:Task " + std::to_string(I) + "\r\n"))
                      .Status,
                  201);
    TcpFront Front(Server.Port());
    TCalDAV Client({Front.Origin() + "/", "", "", "", Box.DataDir() + "CalDAV.ids"});

    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_EQ(Front.Connections(), 1);
    // Discovery from the bare address, then one REPORT per list in ID order.
    std::vector<std::string> Lines = Front.RequestLines();
    ASSERT_EQ(Lines.size(), 7u);
    std::sort(Lines.begin() + 4, Lines.end());
    const std::vector<std::string> Expected = {"PROPFIND /.well-known/caldav",
                                               "PROPFIND /",
                                               "PROPFIND /user/",
                                               "PROPFIND /user/calendars/",
                                               "REPORT /user/calendars/calendar/",
                                               "REPORT /user/calendars/first/",
                                               "REPORT /user/calendars/second/"};
    EXPECT_EQ(Lines, Expected);

    Front.ClearRecord();
    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_EQ(Front.RequestLines(), std::vector<std::string>{"PROPFIND /user/calendars/"});

    ASSERT_EQ(Server.PutICal(First + "t3.ics", Todo("t3", "SUMMARY:Task 3 changed\r\n")).Status / 100, 2);
    Front.ClearRecord();
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::vector<FrontRequest> Requests = Front.Requests();
    ASSERT_EQ(Requests.size(), 3u);
    EXPECT_NE(Requests[1].Body.find("sync-collection"), std::string::npos);
    EXPECT_EQ(Requests[1].Header("Depth"), "0");
    EXPECT_NE(Requests[2].Body.find("calendar-multiget"), std::string::npos);
    EXPECT_NE(Requests[2].Body.find("/user/calendars/first/t3.ics"), std::string::npos);
    EXPECT_EQ(Requests[2].Body.find("t2.ics"), std::string::npos);
    EXPECT_EQ(TaskIDs(Client).count("Task 3 changed"), 1u);
    EXPECT_EQ(Front.Connections(), 1);
}

// A sync token the server no longer knows: Radicale refuses it, and the list is read whole again.
TEST(CalDAVWireTest, AnExpiredSyncTokenFallsBackToReadingTheWholeList) {
    Sandbox Box;
    RadicaleServer Server;
    const std::string Path = Server.MakeCalendar("tok", "Tokens");
    ASSERT_EQ(Server.PutICal(Path + "a.ics", Todo("a", "SUMMARY:First\r\n")).Status, 201);
    TCalDAV Client(
        {Server.URL(Path), Server.User(), Server.Password(), Server.CAFile(), Box.DataDir() + "ids"});
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::int64_t ID = TaskIDs(Client).at("First");
    // Radicale keeps the history behind its tokens in the collection's cache folder.
    std::filesystem::remove_all(Server.CollectionRoot() + Server.User() + "/tok/.Radicale.cache/sync-token");
    ASSERT_EQ(Server.PutICal(Path + "b.ics", Todo("b", "SUMMARY:Second\r\n")).Status, 201);
    const TWLResult Result = Client.Sync();
    ASSERT_EQ(Result.Code, 200) << Result.Process << ": " << Result.Text;
    EXPECT_EQ(TaskIDs(Client).at("First"), ID);
    EXPECT_EQ(TaskIDs(Client).count("Second"), 1u);
}

} // namespace
} // namespace kelvora::test
