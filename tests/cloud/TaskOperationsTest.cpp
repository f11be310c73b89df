/*
 * Tests the client's task operations against the simulated service. NewTask, Save and Delete each
 * send one HTTPS request, and the tests check four things: the target, body and headers the
 * simulator recorded; the code and text put into the TWLResult; the task as the service then holds
 * it; and what the client's local cache keeps. The simulator is shared through SimTest::Sim. Fault
 * rules added with AddFault replace or drop its answers, so the client's handling of odd,
 * unreadable or missing answers can be seen. New or moved tasks reach the cache only through a
 * later Sync, never through the operation itself.
 */
#include "CloudTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora::test {
namespace {

// Fixture with no members of its own; every TEST_F here takes the simulator and helpers from
// SimTest.
class TaskOperationsTest : public SimTest {};

// Returns the first cached copy of the task in list-then-task order, or nullptr if the task is not
// cached. The pointer points into the client's own vectors, so tests can edit the record that Save
// will send. Anything that rebuilds Lists() would leave the pointer dangling.
TTask* CachedTask(TWunderlist& Client, std::int64_t ID) {
    for (TList& list : Client.Lists())
        for (TTask& task : list.Tasks)
            if (task.ID == ID)
                return &task;
    return nullptr;
}

// Takes a fresh snapshot of the simulator's state on each call and returns a copy of the task
// object with that id. It returns a null JSON value when the service has no such task, which is
// how the delete tests see that a task is gone.
nlohmann::json ServiceTask(std::int64_t ID) {
    const nlohmann::json state = SimTest::Sim->State();
    for (const nlohmann::json& task : state["tasks"])
        if (task["id"] == ID)
            return task;
    return nullptr;
}

// AddFault is given the rule as JSON text, so the rule object is serialized here.
std::string Rule(const nlohmann::json& Rule) {
    return Rule.dump();
}

// Title is the text handed to NewTask, Escaped is how it must appear between the quotes of the
// JSON request body, and Name labels the generated test.
struct TBodyCase {
    const char* Name;
    std::string Title;
    std::string Escaped;
};

// gtest calls this to print a parameter; printing only the name keeps the raw title bytes out of
// test names and failure output.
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

// Runs once with starred false and once with true, so two tasks with the same title are created in
// list 2. The second Sync at the end relies on this order.
TEST_P(NewTaskBodyTest, SendsAnAsciiBodyAndReachesTheServiceUnchanged) {
    const auto client = NewClient();
    for (const bool starred : {false, true}) {
        // Clearing first makes requests[0] the POST of this pass and not the one left over from
        // the previous pass.
        Sim->ClearRequests();
        // The result is preset to values NewTask never produces, so each expectation shows that
        // the call overwrote that field.
        TWLResult result{"caller", 1, "caller"};
        client->NewTask(GetParam().Title, 2, starred, result);
        EXPECT_EQ(result.Process, "New Task");
        EXPECT_EQ(result.Code, 201);
        EXPECT_EQ(result.Text, "HTTP/1.1 201 Created");
        const std::vector<TSimRequest> requests = Sim->Requests();
        ASSERT_EQ(Targets(requests), std::vector<std::string>{"POST /api/v1/tasks"});
        // Members go out in the order list_id, title, starred, and starred is a bare JSON literal.
        // An escaping change or a reordering breaks this exact match.
        EXPECT_EQ(requests[0].Body, R"({"list_id":2,"title":")" + GetParam().Escaped + R"(","starred":)" +
                                        (starred ? "true" : "false") + "}");
        EXPECT_EQ(requests[0].Header("X-Access-Token"), client->Token());
    }
    // Not cached until the next Sync, which reads both back with the same text.
    EXPECT_EQ(CacheShape(*client), "1:101,102,103|2:201|3:");
    ASSERT_EQ(client->Sync().Code, 200);
    // Lists()[1] is list 2, which held only 201 before. Index 1 is the unstarred task from the
    // first pass and index 2 the starred one, so the service returned them in creation order.
    ASSERT_EQ(client->Lists()[1].Tasks.size(), 3u);
    EXPECT_EQ(client->Lists()[1].Tasks[1].Title, GetParam().Title);
    EXPECT_FALSE(client->Lists()[1].Tasks[1].Starred);
    EXPECT_TRUE(client->Lists()[1].Tasks[2].Starred);
}

// The name generator uses the case's Name, so test names stay readable and never contain title
// bytes.
INSTANTIATE_TEST_SUITE_P(Titles, NewTaskBodyTest, ::testing::ValuesIn(Titles),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// NewTask reports every failure as code 900 with a message, whatever the cause. The cases are a
// 404 answer for the unknown list 999, where the status line becomes the text; a dropped
// connection; and an unreachable host. Save and Delete instead report the HTTP status or -1.
TEST_F(TaskOperationsTest, NewTaskFailuresGive900WithTheMessage) {
    const auto client = NewClient();
    TWLResult result = client->NewTask("t", 999, false);
    EXPECT_EQ(result.Process, "New Task");
    EXPECT_EQ(result.Code, 900);
    EXPECT_EQ(result.Text, "HTTP/1.1 404 Not Found");

    // A rule that drops the POST, so the service gives no answer at all; NewTask still has to
    // produce a non-empty message.
    Sim->AddFault(Rule({{"method", "POST"}, {"path", "/api/v1/tasks"}, {"drop", true}, {"times", 0}}));
    result = client->NewTask("t", 1, false);
    EXPECT_EQ(result.Code, 900);
    EXPECT_FALSE(result.Text.empty());

    TCloudSettings config = Sim->CloudSettings();
    // ClosedPort gives a local port with nothing listening, so the connection itself fails.
    config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist unreachable("goodcode", config);
    result = unreachable.NewTask("t", 1, false);
    EXPECT_EQ(result.Process, "New Task");
    EXPECT_EQ(result.Code, 900);
    EXPECT_NE(result.Text.find(config.APIHost.substr(0, 9)), std::string::npos) << result.Text;
}

TEST_F(TaskOperationsTest, SaveSendsTheCachedRecordAndStoresTheAnswer) {
    const auto client = NewClient();
    // A copy of the cache, as the service publishes one, and the task beside the edited one keep
    // their titles, which a Sync stored in one block with the edited one.
    const TLists published = client->Lists();
    const std::string neighbour = CachedTask(*client, 102)->Title;
    TTask* milk = CachedTask(*client, 101);
    milk->Title = "Buy oat milk </x>";
    milk->Completed = true;
    EXPECT_EQ(published[0].Tasks[0].Title, "Buy milk");
    EXPECT_EQ(CachedTask(*client, 102)->Title, neighbour);
    EXPECT_FALSE(neighbour.empty());
    // Preset so that each expectation proves Save wrote that field.
    TWLResult result{"caller", 1, "caller"};
    client->Save(101, result);
    EXPECT_EQ(result.Process, "Save");
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(result.Text, "HTTP/1.1 200 OK");
    std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_EQ(Targets(requests), std::vector<std::string>{"PATCH /api/v1/tasks/101"});
    // The body is built from the cached record: its revision, the title escaped as in NewTask,
    // then completed, starred and list_id. The edited title and completed flag appear, and the
    // unedited starred flag keeps its cached value.
    EXPECT_EQ(requests[0].Body, R"({"revision":1,"title":"Buy\u0020oat\u0020milk\u0020\u003C\/x\u003E",)"
                                R"("completed":true,"starred":false,"list_id":1})");
    EXPECT_EQ(requests[0].Header("X-Access-Token"), client->Token());
    // The revision is taken from the service's answer: 1 was sent, the service counted it up to 2,
    // and 2 is stored in the cache.
    EXPECT_EQ(milk->Revision, 2);
    EXPECT_EQ(ServiceTask(101)["title"], "Buy oat milk </x>");
    EXPECT_EQ(ServiceTask(101)["completed"], true);

    // The stored revision is the one the next Save sends.
    milk->Starred = true;
    Sim->ClearRequests();
    EXPECT_EQ(client->Save(101).Code, 200);
    requests = Sim->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The first 13 characters, {"revision":2, show that the revision stored by the first Save is
    // the one sent, and not the one the record had at first.
    EXPECT_EQ(requests[0].Body.substr(0, 13), R"({"revision":2)");
    EXPECT_EQ(milk->Revision, 3);
    EXPECT_EQ(ServiceTask(101)["revision"], 3);
}

TEST_F(TaskOperationsTest, SaveReplacesEveryCopyOfATaskCachedTwice) {
    const auto client = NewClient();
    // The service lists task 101 among the open and the completed tasks of list 1.
    Sim->AddFault(Rule({{"method", "GET"},
                        {"path", "/api/v1/tasks"},
                        {"query", "list_id=1&completed=true"},
                        {"body", "[" + TaskObject(101, "Buy milk", 1) + "]"}}));
    ASSERT_EQ(client->Sync().Code, 200);
    ASSERT_EQ(CacheShape(*client), "1:101,102,101|2:201|3:");
    client->Lists()[0].Tasks[0].Title = "Buy oat milk";
    client->Lists()[0].Tasks[2].Title = "Buy oat milk";
    // One PATCH goes out for the id, and its answer must be copied into both cached copies; the
    // loop checks the new revision, 2, in each.
    EXPECT_EQ(client->Save(101).Code, 200);
    for (const std::size_t index : {std::size_t{0}, std::size_t{2}}) {
        const TTask& copy = client->Lists()[0].Tasks[index];
        EXPECT_EQ(copy.Title, "Buy oat milk") << index;
        EXPECT_EQ(copy.Revision, 2) << index;
    }
}

// The other client saves first, so the service's revision of 101 becomes 2 while this client still
// holds 1.
TEST_F(TaskOperationsTest, SaveOfAStaleRevisionIsRefusedAndKeepsTheCallersChanges) {
    const auto client = NewClient();
    const auto other = NewClient();
    CachedTask(*other, 101)->Title = "changed elsewhere";
    ASSERT_EQ(other->Save(101).Code, 200);

    TTask* milk = CachedTask(*client, 101);
    milk->Title = "my change";
    const TWLResult result = client->Save(101);
    EXPECT_EQ(result.Process, "Save");
    // Save reports the HTTP status itself here (409), unlike NewTask, which reports any failure as
    // 900.
    EXPECT_EQ(result.Code, 409);
    EXPECT_EQ(result.Text, "HTTP/1.1 409 Conflict");
    // A refused Save changes nothing in the cache: the caller's edit and the old revision 1 stay
    // for the caller to resolve.
    EXPECT_EQ(milk->Title, "my change");
    EXPECT_EQ(milk->Revision, 1);
    EXPECT_EQ(ServiceTask(101)["title"], "changed elsewhere");
}

// For an id that is not cached, Save sends a default record: id 0 in the target, revision 0, an
// empty title, false flags and list 0. The service answers 404 because it has no task 0.
TEST_F(TaskOperationsTest, SaveOfAnUncachedIdSendsAnEmptyRecord) {
    const auto client = NewClient();
    const TWLResult result = client->Save(999);
    EXPECT_EQ(result.Process, "Save");
    EXPECT_EQ(result.Code, 404);
    EXPECT_EQ(result.Text, "HTTP/1.1 404 Not Found");
    const std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_EQ(Targets(requests), std::vector<std::string>{"PATCH /api/v1/tasks/0"});
    EXPECT_EQ(requests[0].Body, R"({"revision":0,"title":"","completed":false,"starred":false,"list_id":0})");
}

TEST_F(TaskOperationsTest, SaveMovesATaskToTheListInTheRecord) {
    const auto client = NewClient();
    TTask* call = CachedTask(*client, 201);
    call->List = 3;
    EXPECT_EQ(client->Save(201).Code, 200);
    // The service moves the task because the record sent carries list 3.
    EXPECT_EQ(ServiceTask(201)["list_id"], 3);
    // The answer names list 3, where the task is not cached: the cache stays as the caller left it.
    EXPECT_EQ(call->List, 3);
    EXPECT_EQ(call->Revision, 1);
    EXPECT_EQ(CacheShape(*client), "1:101,102,103|2:201|3:");
    // Only the Sync takes 201 out of list 2 and into list 3.
    ASSERT_EQ(client->Sync().Code, 200);
    EXPECT_EQ(CacheShape(*client), "1:101,102,103|2:|3:201");
}

// Body is the answer a fault rule returns for the PATCH; Title and Revision are what cached task
// 101 must hold afterwards.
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

// Code and text come from the status line in every case. The parameter decides only whether the
// answer's task replaces the cached copy.
TEST_P(SaveAnswerTest, AnswerDecidesWhatTheCacheKeeps) {
    const auto client = NewClient();
    CachedTask(*client, 101)->Title = "sent";
    // The rule makes the PATCH of 101 answer with status 200 and the case's body.
    Sim->AddFault(Rule(
        {{"method", "PATCH"}, {"path", "/api/v1/tasks/101"}, {"status", 200}, {"body", GetParam().Body}}));
    const TWLResult result = client->Save(101);
    EXPECT_EQ(result.Process, "Save");
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(result.Text, "HTTP/1.1 200 OK");
    const TTask* milk = CachedTask(*client, 101);
    EXPECT_EQ(milk->Title, GetParam().Title);
    EXPECT_EQ(milk->Revision, GetParam().Revision);
}

// A task object for list 1 replaces the cached copy, revision 7 included. An object whose type is
// not "task" leaves the record as sent, at revision 1. A task naming list 2, where 101 is not
// cached, is likewise not applied. In the last case a title of multi-byte characters comes back
// through TaskObject's escapes byte for byte.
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

// Each body fails to parse as a task answer, and Save lets the TJSONError escape. The body
// "{"type":"task","id":101}" fails because a task object is read member by member and this one
// lacks the rest.
TEST_F(TaskOperationsTest, UnreadableSaveAnswerEscapesAndLeavesTheCache) {
    const auto client = NewClient();
    CachedTask(*client, 101)->Title = "sent";
    for (const std::string body : {"[", "", R"({"type":"task","id":101})", "[]"}) {
        Sim->AddFault(
            Rule({{"method", "PATCH"}, {"path", "/api/v1/tasks/101"}, {"status", 200}, {"body", body}}));
        TWLResult result{"caller", 1, "caller"};
        // Process becomes "Save" while Code and Text keep the caller's values. So Save names the
        // process before reading the answer and sets code and text only after the answer has been
        // read successfully.
        EXPECT_THROW(client->Save(101, result), TJSONError) << body;
        EXPECT_EQ(result.Process, "Save");
        EXPECT_EQ(result.Code, 1);
        EXPECT_EQ(result.Text, "caller");
        const TTask* milk = CachedTask(*client, 101);
        EXPECT_EQ(milk->Title, "sent");
        EXPECT_EQ(milk->Revision, 1);
    }
}

// Delete sends the cached revision as a query parameter, with an empty body, and reports the
// service's status line.
TEST_F(TaskOperationsTest, DeleteReportsTheAnswerAndLeavesTheCache) {
    const auto client = NewClient();
    TWLResult result{"caller", 1, "caller"};
    client->Delete(103, result);
    EXPECT_EQ(result.Process, "Delete");
    EXPECT_EQ(result.Code, 204);
    EXPECT_EQ(result.Text, "HTTP/1.1 204 No Content");
    const std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_EQ(Targets(requests), std::vector<std::string>{"DELETE /api/v1/tasks/103?revision=1"});
    EXPECT_EQ(requests[0].Body, "");
    EXPECT_EQ(requests[0].Header("X-Access-Token"), client->Token());
    EXPECT_TRUE(ServiceTask(103).is_null());
    // The task is gone from the service but not from the cache; Delete leaves the cache for the
    // next Sync.
    EXPECT_EQ(CacheShape(*client), "1:101,102,103|2:201|3:");

    result = client->Delete(103);
    // The second attempt finds no task 103 on the service and gets 404.
    EXPECT_EQ(result.Code, 404);
    EXPECT_EQ(result.Text, "HTTP/1.1 404 Not Found");
}

TEST_F(TaskOperationsTest, DeleteOfAStaleOrUncachedTask) {
    const auto client = NewClient();
    const auto other = NewClient();
    // Saving without edits still makes the service count 101's revision up to 2, so this client's
    // revision 1 is stale.
    ASSERT_EQ(other->Save(101).Code, 200);
    TWLResult result = client->Delete(101);
    EXPECT_EQ(result.Code, 409);
    EXPECT_EQ(result.Text, "HTTP/1.1 409 Conflict");
    EXPECT_FALSE(ServiceTask(101).is_null());

    Sim->ClearRequests();
    result = client->Delete(999);
    EXPECT_EQ(result.Process, "Delete");
    EXPECT_EQ(result.Code, 404);
    // An uncached id gives the default record's id 0 and revision 0 in the target.
    EXPECT_EQ(Targets(Sim->Requests()), std::vector<std::string>{"DELETE /api/v1/tasks/0?revision=0"});
}

TEST_F(TaskOperationsTest, NoAnswerGivesMinusOneAndEmptyText) {
    const auto client = NewClient();
    // The rule names no method, so it drops both the PATCH and the DELETE of task 101.
    Sim->AddFault(Rule({{"path", "/api/v1/tasks/101"}, {"drop", true}, {"times", 0}}));
    CachedTask(*client, 101)->Title = "kept";
    // Elements of a braced list are evaluated left to right, so Save runs before Delete. Both
    // report -1 and an empty text when no answer arrives, unlike NewTask's 900 with a message.
    for (const TWLResult& result : {client->Save(101), client->Delete(101)}) {
        EXPECT_EQ(result.Code, -1) << result.Process;
        EXPECT_EQ(result.Text, "") << result.Process;
    }
    EXPECT_EQ(CachedTask(*client, 101)->Title, "kept");

    TCloudSettings config = Sim->CloudSettings();
    config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist unreachable("goodcode", config);
    for (const TWLResult& result : {unreachable.Save(101), unreachable.Delete(101)}) {
        EXPECT_EQ(result.Code, -1) << result.Process;
        EXPECT_EQ(result.Text, "") << result.Process;
    }
}

// Each operation opens its own TLS connection: three operations give three connections and three
// distinct connection ids. None of them sends back a cookie.
TEST_F(TaskOperationsTest, EachOperationMakesItsOwnConnection) {
    const auto client = NewClient();
    client->NewTask("t", 1, false);
    client->Save(101);
    client->Delete(102);
    const std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(Sim->TlsConnections(), 3);
    EXPECT_NE(requests[0].Connection, requests[1].Connection);
    EXPECT_NE(requests[1].Connection, requests[2].Connection);
    for (const TSimRequest& request : requests) {
        EXPECT_EQ(request.Header("Cookie"), "") << request.Target;
        EXPECT_EQ(request.Header("Accept"), "application/json; charset=UTF-8");
        EXPECT_EQ(request.Header("Accept-Encoding"), "deflate, identity");
        EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=UTF-8");
        // Every request carries the same fixed Accept, encoding, content type and client id
        // headers.
        EXPECT_EQ(request.Header("X-Client-ID"), "0123456789abcdef0123");
    }
}

} // namespace
} // namespace kelvora::test
