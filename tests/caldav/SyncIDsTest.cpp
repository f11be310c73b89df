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
    std::map<std::string, std::int64_t> ids;
    for (const TList& list : Client.Lists())
        for (const TTask& task : list.Tasks)
            ids[task.Title] = task.ID;
    return ids;
}

std::map<std::string, std::int64_t> ListIDs(const TCalDAV& Client) {
    std::map<std::string, std::int64_t> ids;
    for (const TList& list : Client.Lists())
        ids[list.Title] = list.ID;
    return ids;
}

std::size_t Count(const std::string& Text, const std::string& Part) {
    std::size_t n = 0;
    for (std::size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1))
        ++n;
    return n;
}

class IDsTest : public DavTest {};

TEST_P(IDsTest, IDsLastAcrossSyncsRestartsAndDeletionsAndAreNeverReused) {
    const std::string path = Server().MakeCalendar(Unique("ids"), "ID list");
    for (const char* uid : {"one", "two", "three"})
        ASSERT_EQ(Server()
                      .PutICal(path + uid + ".ics", Todo(uid, std::string("SUMMARY:Task ") + uid + "\r\n"))
                      .Status,
                  201);
    const TCalDAVConfig settings = Config(Server().HomePath());
    std::map<std::string, std::int64_t> tasks;
    std::map<std::string, std::int64_t> lists;
    {
        TCalDAV client(settings);
        ASSERT_EQ(client.Sync().Code, 200);
        tasks = TaskIDs(client);
        lists = ListIDs(client);
        ASSERT_EQ(client.Sync().Code, 200);
        EXPECT_EQ(TaskIDs(client), tasks);
    }
    for (const auto& [Title, ID] : tasks) {
        EXPECT_GT(ID, 0) << Title;
        EXPECT_LT(ID, std::int64_t{1} << 31) << Title;
    }
    struct stat info {};
    ASSERT_EQ(::stat(settings.IDFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A first start has no IDs to lose, so it warns of nothing.
    EXPECT_EQ(Count(Log(), "CalDAV: no ID file"), 0u);

    // A restart of Kelvora and of the server.
    Server().Stop();
    Server().Start();
    TCalDAV restarted(settings);
    ASSERT_EQ(restarted.Sync().Code, 200);
    EXPECT_EQ(TaskIDs(restarted), tasks);
    EXPECT_EQ(ListIDs(restarted), lists);

    // A deleted task's ID is not handed out again.
    ASSERT_EQ(restarted.Delete(tasks.at("Task two")).Code, 204);
    ASSERT_EQ(restarted.Sync().Code, 200);
    ASSERT_EQ(restarted.NewTask("Task four", lists.at("ID list"), false).Code, 201);
    ASSERT_EQ(restarted.Sync().Code, 200);
    std::int64_t highest = 0;
    for (const auto& [Title, ID] : tasks)
        highest = std::max(highest, ID);
    for (const auto& [Title, ID] : lists)
        highest = std::max(highest, ID);
    EXPECT_GT(TaskIDs(restarted).at("Task four"), highest);
    EXPECT_EQ(TaskIDs(restarted).count("Task two"), 0u);
    EXPECT_EQ(Count(Log(), "CalDAV: no ID file"), 0u);

    // Losing the file gives new IDs and says so once.
    std::filesystem::remove(settings.IDFile);
    TCalDAV fresh(settings);
    ASSERT_EQ(fresh.Sync().Code, 200);
    ASSERT_EQ(fresh.Sync().Code, 200);
    EXPECT_EQ(Count(Log(), "CalDAV: no ID file"), 1u);
    EXPECT_EQ(TaskIDs(fresh).size(), 3u);
}

// The service and the console each hold a client on the same ID file: an ID one of them hands out
// is the one the other shows.
TEST_P(IDsTest, TwoClientsOnOneIDFileAgree) {
    const std::string path = Server().MakeCalendar(Unique("shared"), "Shared list");
    TCalDAV service(Config(path));
    TCalDAV console(Config(path));
    ASSERT_EQ(service.Sync().Code, 200);
    ASSERT_EQ(Server().PutICal(path + "late.ics", Todo("late", "SUMMARY:Late arrival\r\n")).Status, 201);
    ASSERT_EQ(console.Sync().Code, 200);
    ASSERT_EQ(Server().PutICal(path + "later.ics", Todo("later", "SUMMARY:Later arrival\r\n")).Status, 201);
    ASSERT_EQ(service.Sync().Code, 200);
    ASSERT_EQ(console.Sync().Code, 200);
    EXPECT_EQ(TaskIDs(service), TaskIDs(console));
    EXPECT_EQ(ListIDs(service), ListIDs(console));
    EXPECT_EQ(TaskIDs(service).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Servers, IDsTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

class ChangesTest : public DavTest {};

// Changes made elsewhere arrive with the next Sync, which asks only for what changed.
TEST_P(ChangesTest, ChangesElsewhereArriveWithTheNextSync) {
    const std::string path = Server().MakeCalendar(Unique("changes"), "Changes");
    ASSERT_EQ(Server().PutICal(path + "keep.ics", Todo("keep", "SUMMARY:Kept\r\n")).Status, 201);
    ASSERT_EQ(Server().PutICal(path + "edit.ics", Todo("edit", "SUMMARY:Before\r\n")).Status, 201);
    ASSERT_EQ(Server().PutICal(path + "gone.ics", Todo("gone", "SUMMARY:Gone soon\r\n")).Status, 201);
    TCalDAV client(Config(path));
    ASSERT_EQ(client.Sync().Code, 200);
    const auto before = TaskIDs(client);

    ASSERT_EQ(Server().Peer({"create", Server().URL(path), "added", "Added elsewhere"}).Exit, 0);
    ASSERT_EQ(Server().Peer({"summary", Server().URL(path), "edit", "After"}).Exit, 0);
    ASSERT_EQ(Server().Request("DELETE", path + "gone.ics").Status / 100, 2);
    ASSERT_EQ(client.Sync().Code, 200);
    const auto after = TaskIDs(client);
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at("Kept"), before.at("Kept"));
    EXPECT_EQ(after.at("After"), before.at("Before"));
    EXPECT_EQ(after.count("Gone soon"), 0u);
    EXPECT_GT(after.at("Added elsewhere"), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChangesTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

// What goes over the wire, seen through a front before Xandikos (plain http): the first Sync reads
// each list whole over one connection; a Sync with nothing changed asks only for the list of
// collections; a change is fetched by sync-collection and a calendar-multiget of that resource.
TEST(CalDAVWireTest, LaterSyncsFetchOnlyWhatChangedOverOneConnection) {
    TSandbox box;
    TXandikosServer server;
    const std::string first = server.MakeCalendar("first", "First");
    server.MakeCalendar("second", "Second");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(server
                      .PutICal(first + "t" + std::to_string(i) + ".ics",
                               Todo("t" + std::to_string(i), "SUMMARY:Task " + std::to_string(i) + "\r\n"))
                      .Status,
                  201);
    TTcpFront front(server.Port());
    TCalDAV client({front.Origin() + "/", "", "", "", box.DataDir() + "CalDAV.ids"});

    ASSERT_EQ(client.Sync().Code, 200);
    EXPECT_EQ(front.Connections(), 1);
    // Discovery from the bare address, then one REPORT per list in ID order.
    std::vector<std::string> lines = front.RequestLines();
    ASSERT_EQ(lines.size(), 7u);
    std::sort(lines.begin() + 4, lines.end());
    const std::vector<std::string> expected = {"PROPFIND /.well-known/caldav",
                                               "PROPFIND /",
                                               "PROPFIND /user/",
                                               "PROPFIND /user/calendars/",
                                               "REPORT /user/calendars/calendar/",
                                               "REPORT /user/calendars/first/",
                                               "REPORT /user/calendars/second/"};
    EXPECT_EQ(lines, expected);

    front.ClearRecord();
    ASSERT_EQ(client.Sync().Code, 200);
    EXPECT_EQ(front.RequestLines(), std::vector<std::string>{"PROPFIND /user/calendars/"});

    ASSERT_EQ(server.PutICal(first + "t3.ics", Todo("t3", "SUMMARY:Task 3 changed\r\n")).Status / 100, 2);
    front.ClearRecord();
    ASSERT_EQ(client.Sync().Code, 200);
    const std::vector<TFrontRequest> requests = front.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[1].Body.find("sync-collection"), std::string::npos);
    EXPECT_EQ(requests[1].Header("Depth"), "0");
    EXPECT_NE(requests[2].Body.find("calendar-multiget"), std::string::npos);
    EXPECT_NE(requests[2].Body.find("/user/calendars/first/t3.ics"), std::string::npos);
    EXPECT_EQ(requests[2].Body.find("t2.ics"), std::string::npos);
    EXPECT_EQ(TaskIDs(client).count("Task 3 changed"), 1u);
    EXPECT_EQ(front.Connections(), 1);
}

// A sync token the server no longer knows: Radicale refuses it, and the list is read whole again.
TEST(CalDAVWireTest, AnExpiredSyncTokenFallsBackToReadingTheWholeList) {
    TSandbox box;
    TRadicaleServer server;
    const std::string path = server.MakeCalendar("tok", "Tokens");
    ASSERT_EQ(server.PutICal(path + "a.ics", Todo("a", "SUMMARY:First\r\n")).Status, 201);
    TCalDAV client(
        {server.URL(path), server.User(), server.Password(), server.CAFile(), box.DataDir() + "ids"});
    ASSERT_EQ(client.Sync().Code, 200);
    const std::int64_t id = TaskIDs(client).at("First");
    // Radicale keeps the history behind its tokens in the collection's cache folder.
    std::filesystem::remove_all(server.CollectionRoot() + server.User() + "/tok/.Radicale.cache/sync-token");
    ASSERT_EQ(server.PutICal(path + "b.ics", Todo("b", "SUMMARY:Second\r\n")).Status, 201);
    const TWLResult result = client.Sync();
    ASSERT_EQ(result.Code, 200) << result.Process << ": " << result.Text;
    EXPECT_EQ(TaskIDs(client).at("First"), id);
    EXPECT_EQ(TaskIDs(client).count("Second"), 1u);
}

} // namespace
} // namespace kelvora::test
