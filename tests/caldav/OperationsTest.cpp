#include "CalDAVTestSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelvora::test {
namespace {

using nlohmann::json;

class OperationsTest : public DavTest {
protected:
    // Runs the peer and reads its JSON answer.
    json PeerJSON(const std::vector<std::string>& Args) {
        const TRunResult run = Server().Peer(Args);
        EXPECT_EQ(run.Exit, 0) << run.Out;
        return json::parse(run.Out, nullptr, false);
    }
    // The task as the caller of TCalDAV edits it: a reference into the cache.
    static TTask& CachedTask(TCalDAV& Client, const std::string& Title) {
        for (TList& list : Client.Lists())
            for (TTask& task : list.Tasks)
                if (task.Title == Title)
                    return task;
        ADD_FAILURE() << "no task " << Title;
        static TTask none;
        return none;
    }
    static TTask& TaskByID(TCalDAV& Client, std::int64_t ID) {
        for (TList& list : Client.Lists())
            for (TTask& task : list.Tasks)
                if (task.ID == ID)
                    return task;
        ADD_FAILURE() << "no task " << ID;
        static TTask none;
        return none;
    }
};

// Every property of the VTODO and its components except those Kelvora may change. libical writes
// "CATEGORIES:Home,Errands" as one CATEGORIES line per value, which means the same (RFC 5545
// allows both): the values are compared, joined again.
json Untouched(json VTodo) {
    for (const char* name : {"SUMMARY", "PRIORITY", "STATUS", "COMPLETED", "PERCENT-COMPLETE",
                             "LAST-MODIFIED", "DTSTAMP", "SEQUENCE"})
        VTodo["properties"].erase(name);
    if (VTodo["properties"].contains("CATEGORIES")) {
        std::string joined;
        for (const json& category : VTodo["properties"]["CATEGORIES"])
            joined += (joined.empty() ? "" : ",") + category["value"].get<std::string>();
        VTodo["properties"]["CATEGORIES"] = json::array({{{"params", json::object()}, {"value", joined}}});
    }
    return VTodo;
}

std::string Value(const json& VTodo, const char* Name) {
    const auto& properties = VTodo["properties"];
    return properties.contains(Name) ? properties[Name][0]["value"].get<std::string>() : std::string("-");
}

TEST_P(OperationsTest, ANewTaskReadsBackInAnotherClient) {
    const std::string path = Server().MakeCalendar(Unique("new"), "New tasks");
    TCalDAV client(Config(path));
    ASSERT_EQ(client.Sync().Code, 200);
    const std::int64_t listId = client.Lists().at(0).ID;

    for (const bool starred : {false, true}) {
        const std::string title = starred ? "Starred from Kelvora" : "Plain from Kelvora";
        const TWLResult result = client.NewTask(title, listId, starred);
        EXPECT_EQ(result.Process, "New Task");
        EXPECT_EQ(result.Code, 201);
        EXPECT_EQ(result.Text, "HTTP/1.1 201 Created");
    }
    // As with the Wunderlist-style service, new tasks come with the next Sync.
    EXPECT_TRUE(client.Lists().at(0).Tasks.empty());
    ASSERT_EQ(client.Sync().Code, 200);
    ASSERT_EQ(client.Lists().at(0).Tasks.size(), 2u);
    EXPECT_TRUE(CachedTask(client, "Starred from Kelvora").Starred);
    EXPECT_FALSE(CachedTask(client, "Plain from Kelvora").Starred);

    const json uiDs = PeerJSON({"uids", Server().URL(path)});
    ASSERT_EQ(uiDs.size(), 2u);
    for (const auto& uid : uiDs) {
        const json vTodo = PeerJSON({"dump", Server().URL(path), uid.get<std::string>()})[0];
        const bool starred = Value(vTodo, "SUMMARY") == "Starred from Kelvora";
        EXPECT_EQ(Value(vTodo, "SUMMARY"), starred ? "Starred from Kelvora" : "Plain from Kelvora");
        EXPECT_EQ(Value(vTodo, "STATUS"), "NEEDS-ACTION");
        EXPECT_EQ(Value(vTodo, "PRIORITY"), starred ? "1" : "-");
        EXPECT_NE(Value(vTodo, "CREATED"), "-");
    }
    // A list that does not exist is refused before anything is sent.
    const TWLResult unknown = client.NewTask("Nowhere", 999999, false);
    EXPECT_EQ(unknown.Code, 900);
    EXPECT_EQ(unknown.Text, "No list with ID 999999");
}

// A task made elsewhere with a due date, a description, categories, an alarm and an X- property
// keeps all of it through Kelvora's title edit, completion, star and move to another list.
TEST_P(OperationsTest, EditsChangeOnlyTheirOwnPropertiesAndAMoveKeepsTheID) {
    const std::string home = Unique("home");
    const std::string away = Unique("away");
    const std::string homePath = Server().MakeCalendar(home, "Home list");
    const std::string awayPath = Server().MakeCalendar(away, "Away list");
    ASSERT_EQ(Server().Peer({"create", Server().URL(homePath), "rich-" + home, "Rich task", "rich"}).Exit, 0);
    const json original = PeerJSON({"dump", Server().URL(homePath), "rich-" + home})[0];

    TCalDAV client(Config(Server().HomePath()));
    ASSERT_EQ(client.Sync().Code, 200);
    const std::int64_t id = CachedTask(client, "Rich task").ID;
    const std::int64_t awayId = ListTitled(client, "Away list").ID;
    ASSERT_GT(id, 0);
    EXPECT_FALSE(CachedTask(client, "Rich task").Starred); // PRIORITY:5

    struct TStep {
        const char* Name;
        void (*Edit)(TTask&, std::int64_t);
        const char* Status;
        const char* Priority;
    };
    const TStep steps[] = {
        {"title", [](TTask& T, std::int64_t) { T.Title = "Rich task, renamed"; }, "-", "5"},
        {"complete", [](TTask& T, std::int64_t) { T.Completed = true; }, "COMPLETED", "5"},
        {"star", [](TTask& T, std::int64_t) { T.Starred = true; }, "COMPLETED", "1"},
        {"move", [](TTask& T, std::int64_t To) { T.List = To; }, "COMPLETED", "1"},
    };
    int sequence = 0;
    for (const TStep& s : steps) {
        SCOPED_TRACE(s.Name);
        const bool move = std::string(s.Name) == "move";
        s.Edit(TaskByID(client, id), awayId);
        const TWLResult result = client.Save(id);
        EXPECT_EQ(result.Process, "Save");
        ASSERT_EQ(result.Code, 200) << result.Text;
        EXPECT_EQ(result.Text, "HTTP/1.1 200 OK");
        const json now = PeerJSON({"dump", Server().URL(move ? awayPath : homePath), "rich-" + home})[0];
        EXPECT_EQ(Untouched(now), Untouched(original));
        EXPECT_EQ(Value(now, "SUMMARY"), "Rich task\\, renamed");
        EXPECT_EQ(Value(now, "STATUS"), s.Status);
        EXPECT_EQ(Value(now, "PRIORITY"), s.Priority);
        EXPECT_EQ(Value(now, "COMPLETED") != "-", std::string(s.Status) == "COMPLETED");
        EXPECT_EQ(Value(now, "PERCENT-COMPLETE"), std::string(s.Status) == "COMPLETED" ? "100" : "-");
        if (!move) {
            EXPECT_EQ(Value(now, "SEQUENCE"), std::to_string(++sequence));
            EXPECT_NE(Value(now, "LAST-MODIFIED"), "-");
        }
    }
    EXPECT_EQ(PeerJSON({"uids", Server().URL(homePath)}), json::array());
    ASSERT_EQ(client.Sync().Code, 200);
    EXPECT_TRUE(ListTitled(client, "Home list").Tasks.empty());
    ASSERT_EQ(ListTitled(client, "Away list").Tasks.size(), 1u);
    const TTask moved = ListTitled(client, "Away list").Tasks[0];
    EXPECT_EQ(moved.ID, id);
    EXPECT_EQ(moved.List, awayId);
    EXPECT_TRUE(moved.Completed);
    EXPECT_TRUE(moved.Starred);

    // Unstarring removes the high priority and nothing else; a new star sets 1.
    TaskByID(client, id).Starred = false;
    ASSERT_EQ(client.Save(id).Code, 200);
    EXPECT_EQ(Value(PeerJSON({"dump", Server().URL(awayPath), "rich-" + home})[0], "PRIORITY"), "-");
}

// An edit made elsewhere after Kelvora's Sync wins: Kelvora's Save, Delete and move are refused
// with 412 and change nothing at the server.
TEST_P(OperationsTest, AChangeElsewhereSinceTheSyncRefusesSaveDeleteAndMove) {
    const std::string name = Unique("race");
    const std::string path = Server().MakeCalendar(name, "Race list");
    const std::string other = Server().MakeCalendar(Unique("race-other"), "Race other");
    ASSERT_EQ(Server().Peer({"create", Server().URL(path), "race-" + name, "Before"}).Exit, 0);
    TCalDAV client(Config(Server().HomePath()));
    ASSERT_EQ(client.Sync().Code, 200);
    const std::int64_t id = CachedTask(client, "Before").ID;
    ASSERT_EQ(Server().Peer({"summary", Server().URL(path), "race-" + name, "Changed elsewhere"}).Exit, 0);

    CachedTask(client, "Before").Title = "Kelvora's edit";
    TWLResult result = client.Save(id);
    EXPECT_EQ(result.Process, "Save");
    EXPECT_EQ(result.Code, 412);
    EXPECT_NE(result.Text.find("412"), std::string::npos) << result.Text;
    // The cache keeps the caller's change until the next Sync, as with the Wunderlist-style service.
    EXPECT_EQ(client.FindTask(id).Title, "Kelvora's edit");

    result = client.Delete(id);
    EXPECT_EQ(result.Process, "Delete");
    EXPECT_EQ(result.Code, 412);

    // The move's PUT into the other list succeeds, its DELETE is refused: the copy goes again.
    CachedTask(client, "Kelvora's edit").List = ListTitled(client, "Race other").ID;
    result = client.Save(id);
    EXPECT_EQ(result.Code, 412);
    EXPECT_EQ(PeerJSON({"uids", Server().URL(other)}), json::array());
    EXPECT_EQ(PeerJSON({"summaries", Server().URL(path)}), json({{"race-" + name, "Changed elsewhere"}}));

    ASSERT_EQ(client.Sync().Code, 200);
    EXPECT_EQ(client.FindTask(id).Title, "Changed elsewhere");
}

TEST_P(OperationsTest, DeleteAnswers204AndLeavesTheCacheUntilTheNextSync) {
    const std::string path = Server().MakeCalendar(Unique("del"), "Delete list");
    ASSERT_EQ(Server().PutICal(path + "a.ics", Todo("del-a", "SUMMARY:Doomed\r\n")).Status, 201);
    ASSERT_EQ(Server().PutICal(path + "b.ics", Todo("del-b", "SUMMARY:Stays\r\n")).Status, 201);
    TCalDAV client(Config(path));
    ASSERT_EQ(client.Sync().Code, 200);
    const std::int64_t id = CachedTask(client, "Doomed").ID;

    const TWLResult result = client.Delete(id);
    EXPECT_EQ(result.Process, "Delete");
    EXPECT_EQ(result.Code, 204);
    EXPECT_EQ(result.Text, "HTTP/1.1 204 No Content");
    EXPECT_EQ(client.FindTask(id).ID, id);
    EXPECT_EQ(PeerJSON({"uids", Server().URL(path)}), json({"del-b"}));
    ASSERT_EQ(client.Sync().Code, 200);
    EXPECT_EQ(client.FindTask(id).ID, 0);
    EXPECT_EQ(client.Lists().at(0).Tasks.size(), 1u);

    const TWLResult unknown = client.Delete(id);
    EXPECT_EQ(unknown.Process, "Delete");
    EXPECT_EQ(unknown.Code, 900);
}

TEST_P(OperationsTest, TitlesRoundTripThroughBothClients) {
    const std::string path = Server().MakeCalendar(Unique("titles"), "Titles");
    // Not in the table: blanks at either end of a title (libical drops them when it reads a value)
    // and a backslash before "n" (python's icalendar, which Xandikos and the peer use, reads it as a
    // line break).
    const std::vector<std::string> titles = {
        "Äpfel, Öl & Übung für Straße",
        "Emoji 🎉🚀 done",
        "comma, semicolon; colon: end",
        "back\\slash C:\\temp\\x",
        "two\nlines\nthree",
        "quote \"x\" and 'y'",
        "inner  double  blanks",
        std::string(120, 'L') + " ü folded",
    };
    TCalDAV client(Config(path));
    ASSERT_EQ(client.Sync().Code, 200);
    for (const std::string& title : titles)
        ASSERT_EQ(client.NewTask(title, client.Lists().at(0).ID, false).Code, 201) << title;
    ASSERT_EQ(client.Sync().Code, 200);
    std::vector<std::string> cached;
    for (const TTask& task : client.Lists().at(0).Tasks)
        cached.push_back(task.Title);
    std::vector<std::string> peer;
    const json summaries = PeerJSON({"summaries", Server().URL(path)});
    for (const json& summary : summaries)
        peer.push_back(summary.get<std::string>());
    std::vector<std::string> expected = titles;
    std::sort(expected.begin(), expected.end());
    std::sort(cached.begin(), cached.end());
    std::sort(peer.begin(), peer.end());
    EXPECT_EQ(cached, expected);
    EXPECT_EQ(peer, expected);

    // The same through an edit of an existing task.
    TTask& task = client.Lists().at(0).Tasks.at(0);
    const std::int64_t id = task.ID;
    task.Title = "Edited: Ärger; \\ 🎉, end";
    ASSERT_EQ(client.Save(id).Code, 200);
    ASSERT_EQ(client.Sync().Code, 200);
    EXPECT_EQ(client.FindTask(id).Title, "Edited: Ärger; \\ 🎉, end");
}

INSTANTIATE_TEST_SUITE_P(Servers, OperationsTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

} // namespace
} // namespace kelvora::test
