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
        const RunResult Run = Server().Peer(Args);
        EXPECT_EQ(Run.Exit, 0) << Run.Out;
        return json::parse(Run.Out, nullptr, false);
    }
    // The task as the caller of TCalDAV edits it: a reference into the cache.
    static TTask& CachedTask(TCalDAV& Client, const std::string& Title) {
        for (TList& List : Client.Lists())
            for (TTask& Task : List.Tasks)
                if (Task.Title == Title)
                    return Task;
        ADD_FAILURE() << "no task " << Title;
        static TTask None;
        return None;
    }
    static TTask& TaskByID(TCalDAV& Client, std::int64_t ID) {
        for (TList& List : Client.Lists())
            for (TTask& Task : List.Tasks)
                if (Task.ID == ID)
                    return Task;
        ADD_FAILURE() << "no task " << ID;
        static TTask None;
        return None;
    }
};

// Every property of the VTODO and its components except those Kelvora may change. libical writes
// "CATEGORIES:Home,Errands" as one CATEGORIES line per value, which means the same (RFC 5545
// allows both): the values are compared, joined again.
json Untouched(json VTodo) {
    for (const char* Name : {"SUMMARY", "PRIORITY", "STATUS", "COMPLETED", "PERCENT-COMPLETE",
                             "LAST-MODIFIED", "DTSTAMP", "SEQUENCE"})
        VTodo["properties"].erase(Name);
    if (VTodo["properties"].contains("CATEGORIES")) {
        std::string Joined;
        for (const json& Category : VTodo["properties"]["CATEGORIES"])
            Joined += (Joined.empty() ? "" : ",") + Category["value"].get<std::string>();
        VTodo["properties"]["CATEGORIES"] = json::array({{{"params", json::object()}, {"value", Joined}}});
    }
    return VTodo;
}

std::string Value(const json& VTodo, const char* Name) {
    const auto& Properties = VTodo["properties"];
    return Properties.contains(Name) ? Properties[Name][0]["value"].get<std::string>() : std::string("-");
}

TEST_P(OperationsTest, ANewTaskReadsBackInAnotherClient) {
    const std::string Path = Server().MakeCalendar(Unique("new"), "New tasks");
    TCalDAV Client(Config(Path));
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::int64_t ListID = Client.Lists().at(0).ID;

    for (const bool Starred : {false, true}) {
        const std::string Title = Starred ? "Starred from Kelvora" : "Plain from Kelvora";
        const TWLResult Result = Client.NewTask(Title, ListID, Starred);
        EXPECT_EQ(Result.Process, "New Task");
        EXPECT_EQ(Result.Code, 201);
        EXPECT_EQ(Result.Text, "HTTP/1.1 201 Created");
    }
    // As with the Wunderlist-style service, new tasks come with the next Sync.
    EXPECT_TRUE(Client.Lists().at(0).Tasks.empty());
    ASSERT_EQ(Client.Sync().Code, 200);
    ASSERT_EQ(Client.Lists().at(0).Tasks.size(), 2u);
    EXPECT_TRUE(CachedTask(Client, "Starred from Kelvora").Starred);
    EXPECT_FALSE(CachedTask(Client, "Plain from Kelvora").Starred);

    const json UIDs = PeerJSON({"uids", Server().URL(Path)});
    ASSERT_EQ(UIDs.size(), 2u);
    for (const auto& UID : UIDs) {
        const json VTodo = PeerJSON({"dump", Server().URL(Path), UID.get<std::string>()})[0];
        const bool Starred = Value(VTodo, "SUMMARY") == "Starred from Kelvora";
        EXPECT_EQ(Value(VTodo, "SUMMARY"), Starred ? "Starred from Kelvora" : "Plain from Kelvora");
        EXPECT_EQ(Value(VTodo, "STATUS"), "NEEDS-ACTION");
        EXPECT_EQ(Value(VTodo, "PRIORITY"), Starred ? "1" : "-");
        EXPECT_NE(Value(VTodo, "CREATED"), "-");
    }
    // A list that does not exist is refused before anything is sent.
    const TWLResult Unknown = Client.NewTask("Nowhere", 999999, false);
    EXPECT_EQ(Unknown.Code, 900);
    EXPECT_EQ(Unknown.Text, "No list with ID 999999");
}

// A task made elsewhere with a due date, a description, categories, an alarm and an X- property
// keeps all of it through Kelvora's title edit, completion, star and move to another list.
TEST_P(OperationsTest, EditsChangeOnlyTheirOwnPropertiesAndAMoveKeepsTheID) {
    const std::string Home = Unique("home");
    const std::string Away = Unique("away");
    const std::string HomePath = Server().MakeCalendar(Home, "Home list");
    const std::string AwayPath = Server().MakeCalendar(Away, "Away list");
    ASSERT_EQ(Server().Peer({"create", Server().URL(HomePath), "rich-" + Home, "Rich task", "rich"}).Exit, 0);
    const json Original = PeerJSON({"dump", Server().URL(HomePath), "rich-" + Home})[0];

    TCalDAV Client(Config(Server().HomePath()));
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::int64_t ID = CachedTask(Client, "Rich task").ID;
    const std::int64_t AwayID = ListTitled(Client, "Away list").ID;
    ASSERT_GT(ID, 0);
    EXPECT_FALSE(CachedTask(Client, "Rich task").Starred); // PRIORITY:5

    struct Step {
        const char* Name;
        void (*Edit)(TTask&, std::int64_t);
        const char* Status;
        const char* Priority;
    };
    const Step Steps[] = {
        {"title", [](TTask& T, std::int64_t) { T.Title = "Rich task, renamed"; }, "-", "5"},
        {"complete", [](TTask& T, std::int64_t) { T.Completed = true; }, "COMPLETED", "5"},
        {"star", [](TTask& T, std::int64_t) { T.Starred = true; }, "COMPLETED", "1"},
        {"move", [](TTask& T, std::int64_t To) { T.List = To; }, "COMPLETED", "1"},
    };
    int Sequence = 0;
    for (const Step& S : Steps) {
        SCOPED_TRACE(S.Name);
        const bool Move = std::string(S.Name) == "move";
        S.Edit(TaskByID(Client, ID), AwayID);
        const TWLResult Result = Client.Save(ID);
        EXPECT_EQ(Result.Process, "Save");
        ASSERT_EQ(Result.Code, 200) << Result.Text;
        EXPECT_EQ(Result.Text, "HTTP/1.1 200 OK");
        const json Now = PeerJSON({"dump", Server().URL(Move ? AwayPath : HomePath), "rich-" + Home})[0];
        EXPECT_EQ(Untouched(Now), Untouched(Original));
        EXPECT_EQ(Value(Now, "SUMMARY"), "Rich task\\, renamed");
        EXPECT_EQ(Value(Now, "STATUS"), S.Status);
        EXPECT_EQ(Value(Now, "PRIORITY"), S.Priority);
        EXPECT_EQ(Value(Now, "COMPLETED") != "-", std::string(S.Status) == "COMPLETED");
        EXPECT_EQ(Value(Now, "PERCENT-COMPLETE"), std::string(S.Status) == "COMPLETED" ? "100" : "-");
        if (!Move) {
            EXPECT_EQ(Value(Now, "SEQUENCE"), std::to_string(++Sequence));
            EXPECT_NE(Value(Now, "LAST-MODIFIED"), "-");
        }
    }
    EXPECT_EQ(PeerJSON({"uids", Server().URL(HomePath)}), json::array());
    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_TRUE(ListTitled(Client, "Home list").Tasks.empty());
    ASSERT_EQ(ListTitled(Client, "Away list").Tasks.size(), 1u);
    const TTask Moved = ListTitled(Client, "Away list").Tasks[0];
    EXPECT_EQ(Moved.ID, ID);
    EXPECT_EQ(Moved.List, AwayID);
    EXPECT_TRUE(Moved.Completed);
    EXPECT_TRUE(Moved.Starred);

    // Unstarring removes the high priority and nothing else; a new star sets 1.
    TaskByID(Client, ID).Starred = false;
    ASSERT_EQ(Client.Save(ID).Code, 200);
    EXPECT_EQ(Value(PeerJSON({"dump", Server().URL(AwayPath), "rich-" + Home})[0], "PRIORITY"), "-");
}

// An edit made elsewhere after Kelvora's Sync wins: Kelvora's Save, Delete and move are refused
// with 412 and change nothing at the server.
TEST_P(OperationsTest, AChangeElsewhereSinceTheSyncRefusesSaveDeleteAndMove) {
    const std::string Name = Unique("race");
    const std::string Path = Server().MakeCalendar(Name, "Race list");
    const std::string Other = Server().MakeCalendar(Unique("race-other"), "Race other");
    ASSERT_EQ(Server().Peer({"create", Server().URL(Path), "race-" + Name, "Before"}).Exit, 0);
    TCalDAV Client(Config(Server().HomePath()));
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::int64_t ID = CachedTask(Client, "Before").ID;
    ASSERT_EQ(Server().Peer({"summary", Server().URL(Path), "race-" + Name, "Changed elsewhere"}).Exit, 0);

    CachedTask(Client, "Before").Title = "Kelvora's edit";
    TWLResult Result = Client.Save(ID);
    EXPECT_EQ(Result.Process, "Save");
    EXPECT_EQ(Result.Code, 412);
    EXPECT_NE(Result.Text.find("412"), std::string::npos) << Result.Text;
    // The cache keeps the caller's change until the next Sync, as with the Wunderlist-style service.
    EXPECT_EQ(Client.FindTask(ID).Title, "Kelvora's edit");

    Result = Client.Delete(ID);
    EXPECT_EQ(Result.Process, "Delete");
    EXPECT_EQ(Result.Code, 412);

    // The move's PUT into the other list succeeds, its DELETE is refused: the copy goes again.
    CachedTask(Client, "Kelvora's edit").List = ListTitled(Client, "Race other").ID;
    Result = Client.Save(ID);
    EXPECT_EQ(Result.Code, 412);
    EXPECT_EQ(PeerJSON({"uids", Server().URL(Other)}), json::array());
    EXPECT_EQ(PeerJSON({"summaries", Server().URL(Path)}), json({{"race-" + Name, "Changed elsewhere"}}));

    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_EQ(Client.FindTask(ID).Title, "Changed elsewhere");
}

TEST_P(OperationsTest, DeleteAnswers204AndLeavesTheCacheUntilTheNextSync) {
    const std::string Path = Server().MakeCalendar(Unique("del"), "Delete list");
    ASSERT_EQ(Server().PutICal(Path + "a.ics", Todo("del-a", "SUMMARY:Doomed\r\n")).Status, 201);
    ASSERT_EQ(Server().PutICal(Path + "b.ics", Todo("del-b", "SUMMARY:Stays\r\n")).Status, 201);
    TCalDAV Client(Config(Path));
    ASSERT_EQ(Client.Sync().Code, 200);
    const std::int64_t ID = CachedTask(Client, "Doomed").ID;

    const TWLResult Result = Client.Delete(ID);
    EXPECT_EQ(Result.Process, "Delete");
    EXPECT_EQ(Result.Code, 204);
    EXPECT_EQ(Result.Text, "HTTP/1.1 204 No Content");
    EXPECT_EQ(Client.FindTask(ID).ID, ID);
    EXPECT_EQ(PeerJSON({"uids", Server().URL(Path)}), json({"del-b"}));
    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_EQ(Client.FindTask(ID).ID, 0);
    EXPECT_EQ(Client.Lists().at(0).Tasks.size(), 1u);

    const TWLResult Unknown = Client.Delete(ID);
    EXPECT_EQ(Unknown.Process, "Delete");
    EXPECT_EQ(Unknown.Code, 900);
}

TEST_P(OperationsTest, TitlesRoundTripThroughBothClients) {
    const std::string Path = Server().MakeCalendar(Unique("titles"), "Titles");
    // Not in the table: blanks at either end of a title (libical drops them when it reads a value)
    // and a backslash before "n" (python's icalendar, which Xandikos and the peer use, reads it as a
    // line break).
    const std::vector<std::string> Titles = {
        "Äpfel, Öl & Übung für Straße",
        "Emoji 🎉🚀 done",
        "comma, semicolon; colon: end",
        "back\\slash C:\\temp\\x",
        "two\nlines\nthree",
        "quote \"x\" and 'y'",
        "inner  double  blanks",
        std::string(120, 'L') + " ü folded",
    };
    TCalDAV Client(Config(Path));
    ASSERT_EQ(Client.Sync().Code, 200);
    for (const std::string& Title : Titles)
        ASSERT_EQ(Client.NewTask(Title, Client.Lists().at(0).ID, false).Code, 201) << Title;
    ASSERT_EQ(Client.Sync().Code, 200);
    std::vector<std::string> Cached;
    for (const TTask& Task : Client.Lists().at(0).Tasks)
        Cached.push_back(Task.Title);
    std::vector<std::string> Peer;
    const json Summaries = PeerJSON({"summaries", Server().URL(Path)});
    for (const json& Summary : Summaries)
        Peer.push_back(Summary.get<std::string>());
    std::vector<std::string> Expected = Titles;
    std::sort(Expected.begin(), Expected.end());
    std::sort(Cached.begin(), Cached.end());
    std::sort(Peer.begin(), Peer.end());
    EXPECT_EQ(Cached, Expected);
    EXPECT_EQ(Peer, Expected);

    // The same through an edit of an existing task.
    TTask& Task = Client.Lists().at(0).Tasks.at(0);
    const std::int64_t ID = Task.ID;
    Task.Title = "Edited: Ärger; \\ 🎉, end";
    ASSERT_EQ(Client.Save(ID).Code, 200);
    ASSERT_EQ(Client.Sync().Code, 200);
    EXPECT_EQ(Client.FindTask(ID).Title, "Edited: Ärger; \\ 🎉, end");
}

INSTANTIATE_TEST_SUITE_P(Servers, OperationsTest, ::testing::Values("Radicale", "Xandikos"), DavServerName);

} // namespace
} // namespace kelvora::test
