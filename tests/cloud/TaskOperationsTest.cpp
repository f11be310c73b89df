#include "CloudTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora::test {
namespace {

class TaskOperationsTest : public SimTest {};

TTask* CachedTask(TWunderlist& Client, std::int64_t ID) {
    for (TList& List : Client.Lists())
        for (TTask& Task : List.Tasks)
            if (Task.ID == ID)
                return &Task;
    return nullptr;
}

nlohmann::json ServiceTask(std::int64_t ID) {
    const nlohmann::json State = SimTest::Sim->State();
    for (const nlohmann::json& Task : State["tasks"])
        if (Task["id"] == ID)
            return Task;
    return nullptr;
}

std::string Rule(const nlohmann::json& Rule) {
    return Rule.dump();
}

struct TBodyCase {
    const char* Name;
    std::string Title;
    std::string Escaped;
};

void PrintTo(const TBodyCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

const std::vector<TBodyCase> Titles = {
    {"UmlautsEuroAndBlanks",
     "\xC3\x9C"
     "bung f\xC3\xBC"
     "r \xC3\x84pfel 5 \xE2\x82\xAC",
     R"(\u00DCbung\u0020f\u00FCr\u0020\u00C4pfel\u00205\u0020\u20AC)"},
    {"QuoteBackslashAndClosingTag", R"(Say "hi" \ </b>)", R"(Say\u0020\"hi\"\u0020\\\u0020\u003C\/b\u003E)"},
    {"LineBreakAndTab", "a\r\n\tb", R"(a\r\n\tb)"},
    {"Plain", "Buy-milk_(2)!", "Buy-milk_(2)!"},
};

class NewTaskBodyTest : public SimTest, public ::testing::WithParamInterface<TBodyCase> {};

TEST_P(NewTaskBodyTest, SendsAnAsciiBodyAndReachesTheServiceUnchanged) {
    const auto Client = NewClient();
    for (const bool Starred : {false, true}) {
        Sim->ClearRequests();
        TWLResult Result{"caller", 1, "caller"};
        Client->NewTask(GetParam().Title, 2, Starred, Result);
        EXPECT_EQ(Result.Process, "New Task");
        EXPECT_EQ(Result.Code, 201);
        EXPECT_EQ(Result.Text, "HTTP/1.1 201 Created");
        const std::vector<SimRequest> Requests = Sim->Requests();
        ASSERT_EQ(Targets(Requests), std::vector<std::string>{"POST /api/v1/tasks"});
        EXPECT_EQ(Requests[0].Body, R"({"list_id":2,"title":")" + GetParam().Escaped + R"(","starred":)" +
                                        (Starred ? "true" : "false") + "}");
        EXPECT_EQ(Requests[0].Header("X-Access-Token"), Client->Token());
    }
    // Not cached until the next Sync, which reads both back with the same text.
    EXPECT_EQ(CacheShape(*Client), "1:101,102,103|2:201|3:");
    ASSERT_EQ(Client->Sync().Code, 200);
    ASSERT_EQ(Client->Lists()[1].Tasks.size(), 3u);
    EXPECT_EQ(Client->Lists()[1].Tasks[1].Title, GetParam().Title);
    EXPECT_FALSE(Client->Lists()[1].Tasks[1].Starred);
    EXPECT_TRUE(Client->Lists()[1].Tasks[2].Starred);
}

INSTANTIATE_TEST_SUITE_P(Titles, NewTaskBodyTest, ::testing::ValuesIn(Titles),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TaskOperationsTest, NewTaskFailuresGive900WithTheMessage) {
    const auto Client = NewClient();
    TWLResult Result = Client->NewTask("t", 999, false);
    EXPECT_EQ(Result.Process, "New Task");
    EXPECT_EQ(Result.Code, 900);
    EXPECT_EQ(Result.Text, "HTTP/1.1 404 Not Found");

    Sim->AddFault(Rule({{"method", "POST"}, {"path", "/api/v1/tasks"}, {"drop", true}, {"times", 0}}));
    Result = Client->NewTask("t", 1, false);
    EXPECT_EQ(Result.Code, 900);
    EXPECT_FALSE(Result.Text.empty());

    TCloudSettings Config = Sim->CloudSettings();
    Config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist Unreachable("goodcode", Config);
    Result = Unreachable.NewTask("t", 1, false);
    EXPECT_EQ(Result.Process, "New Task");
    EXPECT_EQ(Result.Code, 900);
    EXPECT_NE(Result.Text.find(Config.APIHost.substr(0, 9)), std::string::npos) << Result.Text;
}

TEST_F(TaskOperationsTest, SaveSendsTheCachedRecordAndStoresTheAnswer) {
    const auto Client = NewClient();
    TTask* Milk = CachedTask(*Client, 101);
    Milk->Title = "Buy oat milk </x>";
    Milk->Completed = true;
    TWLResult Result{"caller", 1, "caller"};
    Client->Save(101, Result);
    EXPECT_EQ(Result.Process, "Save");
    EXPECT_EQ(Result.Code, 200);
    EXPECT_EQ(Result.Text, "HTTP/1.1 200 OK");
    std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(Targets(Requests), std::vector<std::string>{"PATCH /api/v1/tasks/101"});
    EXPECT_EQ(Requests[0].Body, R"({"revision":1,"title":"Buy\u0020oat\u0020milk\u0020\u003C\/x\u003E",)"
                                R"("completed":true,"starred":false,"list_id":1})");
    EXPECT_EQ(Requests[0].Header("X-Access-Token"), Client->Token());
    EXPECT_EQ(Milk->Revision, 2);
    EXPECT_EQ(ServiceTask(101)["title"], "Buy oat milk </x>");
    EXPECT_EQ(ServiceTask(101)["completed"], true);

    // The stored revision is the one the next Save sends.
    Milk->Starred = true;
    Sim->ClearRequests();
    EXPECT_EQ(Client->Save(101).Code, 200);
    Requests = Sim->Requests();
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0].Body.substr(0, 13), R"({"revision":2)");
    EXPECT_EQ(Milk->Revision, 3);
    EXPECT_EQ(ServiceTask(101)["revision"], 3);
}

TEST_F(TaskOperationsTest, SaveReplacesEveryCopyOfATaskCachedTwice) {
    const auto Client = NewClient();
    // The service lists task 101 among the open and the completed tasks of list 1.
    Sim->AddFault(Rule({{"method", "GET"},
                        {"path", "/api/v1/tasks"},
                        {"query", "list_id=1&completed=true"},
                        {"body", "[" + TaskObject(101, "Buy milk", 1) + "]"}}));
    ASSERT_EQ(Client->Sync().Code, 200);
    ASSERT_EQ(CacheShape(*Client), "1:101,102,101|2:201|3:");
    Client->Lists()[0].Tasks[0].Title = "Buy oat milk";
    Client->Lists()[0].Tasks[2].Title = "Buy oat milk";
    EXPECT_EQ(Client->Save(101).Code, 200);
    for (const std::size_t Index : {std::size_t{0}, std::size_t{2}}) {
        const TTask& Copy = Client->Lists()[0].Tasks[Index];
        EXPECT_EQ(Copy.Title, "Buy oat milk") << Index;
        EXPECT_EQ(Copy.Revision, 2) << Index;
    }
}

TEST_F(TaskOperationsTest, SaveOfAStaleRevisionIsRefusedAndKeepsTheCallersChanges) {
    const auto Client = NewClient();
    const auto Other = NewClient();
    CachedTask(*Other, 101)->Title = "changed elsewhere";
    ASSERT_EQ(Other->Save(101).Code, 200);

    TTask* Milk = CachedTask(*Client, 101);
    Milk->Title = "my change";
    const TWLResult Result = Client->Save(101);
    EXPECT_EQ(Result.Process, "Save");
    EXPECT_EQ(Result.Code, 409);
    EXPECT_EQ(Result.Text, "HTTP/1.1 409 Conflict");
    EXPECT_EQ(Milk->Title, "my change");
    EXPECT_EQ(Milk->Revision, 1);
    EXPECT_EQ(ServiceTask(101)["title"], "changed elsewhere");
}

TEST_F(TaskOperationsTest, SaveOfAnUncachedIdSendsAnEmptyRecord) {
    const auto Client = NewClient();
    const TWLResult Result = Client->Save(999);
    EXPECT_EQ(Result.Process, "Save");
    EXPECT_EQ(Result.Code, 404);
    EXPECT_EQ(Result.Text, "HTTP/1.1 404 Not Found");
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(Targets(Requests), std::vector<std::string>{"PATCH /api/v1/tasks/0"});
    EXPECT_EQ(Requests[0].Body, R"({"revision":0,"title":"","completed":false,"starred":false,"list_id":0})");
}

TEST_F(TaskOperationsTest, SaveMovesATaskToTheListInTheRecord) {
    const auto Client = NewClient();
    TTask* Call = CachedTask(*Client, 201);
    Call->List = 3;
    EXPECT_EQ(Client->Save(201).Code, 200);
    EXPECT_EQ(ServiceTask(201)["list_id"], 3);
    // The answer names list 3, where the task is not cached: the cache stays as the caller left it.
    EXPECT_EQ(Call->List, 3);
    EXPECT_EQ(Call->Revision, 1);
    EXPECT_EQ(CacheShape(*Client), "1:101,102,103|2:201|3:");
    ASSERT_EQ(Client->Sync().Code, 200);
    EXPECT_EQ(CacheShape(*Client), "1:101,102,103|2:|3:201");
}

struct TSaveAnswerCase {
    const char* Name;
    std::string Body;
    std::string Title; // of cached task 101 afterwards
    int Revision;
};

void PrintTo(const TSaveAnswerCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class SaveAnswerTest : public SimTest, public ::testing::WithParamInterface<TSaveAnswerCase> {};

TEST_P(SaveAnswerTest, AnswerDecidesWhatTheCacheKeeps) {
    const auto Client = NewClient();
    CachedTask(*Client, 101)->Title = "sent";
    Sim->AddFault(Rule(
        {{"method", "PATCH"}, {"path", "/api/v1/tasks/101"}, {"status", 200}, {"body", GetParam().Body}}));
    const TWLResult Result = Client->Save(101);
    EXPECT_EQ(Result.Process, "Save");
    EXPECT_EQ(Result.Code, 200);
    EXPECT_EQ(Result.Text, "HTTP/1.1 200 OK");
    const TTask* Milk = CachedTask(*Client, 101);
    EXPECT_EQ(Milk->Title, GetParam().Title);
    EXPECT_EQ(Milk->Revision, GetParam().Revision);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SaveAnswerTest,
    ::testing::Values(
        TSaveAnswerCase{"TaskObject", TaskObject(101, "from service", 1, false, 7), "from service", 7},
        TSaveAnswerCase{"NoTaskObject", R"({"type":"note","id":101})", "sent", 1},
        TSaveAnswerCase{"TaskOfAListWhereItIsNotCached", TaskObject(101, "moved", 2, false, 7), "sent", 1},
        TSaveAnswerCase{"InvalidUtf8FreeTitleWithUnicodeEscapes",
                        TaskObject(101, "\xE2\x82\xAC\xF0\x9F\x98\x80", 1, false, 2),
                        "\xE2\x82\xAC\xF0\x9F\x98\x80", 2}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TaskOperationsTest, UnreadableSaveAnswerEscapesAndLeavesTheCache) {
    const auto Client = NewClient();
    CachedTask(*Client, 101)->Title = "sent";
    for (const std::string Body : {"[", "", R"({"type":"task","id":101})", "[]"}) {
        Sim->AddFault(
            Rule({{"method", "PATCH"}, {"path", "/api/v1/tasks/101"}, {"status", 200}, {"body", Body}}));
        TWLResult Result{"caller", 1, "caller"};
        EXPECT_THROW(Client->Save(101, Result), TJSONError) << Body;
        EXPECT_EQ(Result.Process, "Save");
        EXPECT_EQ(Result.Code, 1);
        EXPECT_EQ(Result.Text, "caller");
        const TTask* Milk = CachedTask(*Client, 101);
        EXPECT_EQ(Milk->Title, "sent");
        EXPECT_EQ(Milk->Revision, 1);
    }
}

TEST_F(TaskOperationsTest, DeleteReportsTheAnswerAndLeavesTheCache) {
    const auto Client = NewClient();
    TWLResult Result{"caller", 1, "caller"};
    Client->Delete(103, Result);
    EXPECT_EQ(Result.Process, "Delete");
    EXPECT_EQ(Result.Code, 204);
    EXPECT_EQ(Result.Text, "HTTP/1.1 204 No Content");
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(Targets(Requests), std::vector<std::string>{"DELETE /api/v1/tasks/103?revision=1"});
    EXPECT_EQ(Requests[0].Body, "");
    EXPECT_EQ(Requests[0].Header("X-Access-Token"), Client->Token());
    EXPECT_TRUE(ServiceTask(103).is_null());
    EXPECT_EQ(CacheShape(*Client), "1:101,102,103|2:201|3:");

    Result = Client->Delete(103);
    EXPECT_EQ(Result.Code, 404);
    EXPECT_EQ(Result.Text, "HTTP/1.1 404 Not Found");
}

TEST_F(TaskOperationsTest, DeleteOfAStaleOrUncachedTask) {
    const auto Client = NewClient();
    const auto Other = NewClient();
    ASSERT_EQ(Other->Save(101).Code, 200);
    TWLResult Result = Client->Delete(101);
    EXPECT_EQ(Result.Code, 409);
    EXPECT_EQ(Result.Text, "HTTP/1.1 409 Conflict");
    EXPECT_FALSE(ServiceTask(101).is_null());

    Sim->ClearRequests();
    Result = Client->Delete(999);
    EXPECT_EQ(Result.Process, "Delete");
    EXPECT_EQ(Result.Code, 404);
    EXPECT_EQ(Targets(Sim->Requests()), std::vector<std::string>{"DELETE /api/v1/tasks/0?revision=0"});
}

TEST_F(TaskOperationsTest, NoAnswerGivesMinusOneAndEmptyText) {
    const auto Client = NewClient();
    Sim->AddFault(Rule({{"path", "/api/v1/tasks/101"}, {"drop", true}, {"times", 0}}));
    CachedTask(*Client, 101)->Title = "kept";
    for (const TWLResult& Result : {Client->Save(101), Client->Delete(101)}) {
        EXPECT_EQ(Result.Code, -1) << Result.Process;
        EXPECT_EQ(Result.Text, "") << Result.Process;
    }
    EXPECT_EQ(CachedTask(*Client, 101)->Title, "kept");

    TCloudSettings Config = Sim->CloudSettings();
    Config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist Unreachable("goodcode", Config);
    for (const TWLResult& Result : {Unreachable.Save(101), Unreachable.Delete(101)}) {
        EXPECT_EQ(Result.Code, -1) << Result.Process;
        EXPECT_EQ(Result.Text, "") << Result.Process;
    }
}

TEST_F(TaskOperationsTest, EachOperationMakesItsOwnConnection) {
    const auto Client = NewClient();
    Client->NewTask("t", 1, false);
    Client->Save(101);
    Client->Delete(102);
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(Requests.size(), 3u);
    EXPECT_EQ(Sim->TlsConnections(), 3);
    EXPECT_NE(Requests[0].Connection, Requests[1].Connection);
    EXPECT_NE(Requests[1].Connection, Requests[2].Connection);
    for (const SimRequest& Request : Requests) {
        EXPECT_EQ(Request.Header("Cookie"), "") << Request.Target;
        EXPECT_EQ(Request.Header("Accept"), "application/json; charset=UTF-8");
        EXPECT_EQ(Request.Header("Accept-Encoding"), "deflate, identity");
        EXPECT_EQ(Request.Header("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(Request.Header("X-Client-ID"), "0123456789abcdef0123");
    }
}

} // namespace
} // namespace kelvora::test
