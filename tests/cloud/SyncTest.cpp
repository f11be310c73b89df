/*
 * Drives the sync client against a TLS cloud simulator and checks each step of a Sync: the
 * code-for-token exchange, the lists request, and an open and a completed tasks request per list
 * spread over several connections. Each test compares what the simulator recorded (targets,
 * headers, bodies, connection ids) and the client's result against what is expected; the result's
 * Process, Code and Text name the failing step. Faults reach the simulator as JSON rules before a
 * Sync. CacheShape reduces the cache to a "list:task,task|list:" string, so a failure's effect on
 * the cache is a single comparison. The parameterized SyncOutcomeTest runs tables of faults, each
 * with its expected result, cache and token change.
 */
#include "CloudTestSupport.h"
#include "cloud/HTTPClient.h"
#include "common/WaitUntil.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace kelvora::test {
namespace {

// The exchange body and every request's X-Client-ID header are compared against these two, so they
// have to equal the client id and secret that the simulator's settings give the client.
const std::string ClientID = "0123456789abcdef0123";
const std::string Secret = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef";

// The eight requests of a full Sync against the default data: the exchange, the lists, then an
// open and a completed tasks request for each of the three lists. The task lines are already in
// sorted order (list_id 1 before 2 before 3, and "false" before "true"), which is the order
// TasksSorted produces.
const std::vector<std::string> FullSync = {
    "POST /oauth/access_token",
    "GET /api/v1/lists",
    "GET /api/v1/tasks?list_id=1&completed=false",
    "GET /api/v1/tasks?list_id=1&completed=true",
    "GET /api/v1/tasks?list_id=2&completed=false",
    "GET /api/v1/tasks?list_id=2&completed=true",
    "GET /api/v1/tasks?list_id=3&completed=false",
    "GET /api/v1/tasks?list_id=3&completed=true",
};
// List 1 holds 101 and 102 from its open answer followed by 103 from its completed answer, list 2
// holds 201, and list 3 holds nothing.
const std::string FullCache = "1:101,102,103|2:201|3:";
// The task requests go out over this many connections at once.
constexpr int SyncConnections = 4;

// The targets with the task requests, which arrive in no fixed order, sorted.
std::vector<std::string> TasksSorted(std::vector<std::string> Targets) {
    // The exchange and lists targets keep their arrival order, which the tests rely on; only the
    // run from the first tasks target on is sorted. With no tasks target firstTasks is end() and
    // nothing moves. Example: exchange, lists, tasks list_id=2 open, tasks list_id=1 open becomes
    // exchange, lists, list_id=1 open, list_id=2 open.
    const auto firstTasks = std::find_if(Targets.begin(), Targets.end(), [](const std::string& Target) {
        return Target.starts_with("GET /api/v1/tasks");
    });
    // Any target after the first tasks target is sorted with the rest, whether it is a tasks
    // request or not.
    std::sort(firstTasks, Targets.end());
    return Targets;
}

// The names are lower-cased, so the set comparisons ignore the case in which the client wrote a
// header, and a header sent twice counts once.
std::set<std::string> HeaderNames(const TSimRequest& Request) {
    std::set<std::string> names;
    for (const auto& [Name, Value] : Request.Headers) {
        std::string lower = Name;
        // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values,
        // which would be undefined behaviour.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char C) { return std::tolower(C); });
        names.insert(lower);
    }
    return names;
}

// A token counts only if it is exactly 40 characters of 0-9 and a-f; upper-case hex digits or any
// other length fail.
bool IsToken(const std::string& Token) {
    return Token.size() == 40 && std::all_of(Token.begin(), Token.end(), [](char C) {
               return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f');
           });
}

// No members of its own; the tests use the fixture's simulator through Sim.
class SyncTest : public SimTest {};

// Constructing TWunderlist already runs a Sync, so the requests recorded by the time the
// constructor returns are those of one whole Sync.
TEST_F(SyncTest, CreateExchangesTheCodeThenReadsListsAndTasksOverFourConnections) {
    const TWunderlist client("goodcode", Sim->CloudSettings());
    const std::vector<TSimRequest> requests = Sim->Requests();
    // ASSERT rather than EXPECT, because the checks below index requests[0] and requests[1]
    // directly.
    ASSERT_EQ(TasksSorted(Targets(requests)), FullSync);
    // Unlike the sorted comparison, this checks that the lists request really arrived second,
    // before any task request.
    EXPECT_EQ(Targets(requests)[1], "GET /api/v1/lists");
    // The exchange and the lists go one after the other; the task requests over four connections,
    // the first of them the one kept alive.
    EXPECT_EQ(Sim->TlsConnections(), SyncConnections);
    // Four distinct Connection values show that four TLS connections carried the Sync.
    std::set<std::int64_t> connections;
    for (const TSimRequest& request : requests)
        connections.insert(request.Connection);
    EXPECT_EQ(connections.size(), std::size_t{SyncConnections});
    // The exchange and the lists request share the first connection, which stays alive for the
    // first task request.
    EXPECT_EQ(requests[1].Connection, requests[0].Connection);

    // The body must match byte for byte, key order included: client_id, then client_secret, then
    // code.
    EXPECT_EQ(requests[0].Body,
              R"({"client_id":")" + ClientID + R"(","client_secret":")" + Secret + R"(","code":"goodcode"})");
    // No token exists yet, so the exchange goes out with the placeholder "-".
    EXPECT_EQ(requests[0].Header("X-Access-Token"), "-");
    EXPECT_TRUE(IsToken(client.Token())) << client.Token();
    // Headers that every request carries. The exchange adds content-length for its body, the later
    // GETs add the session cookie instead, and any extra header fails the set comparison.
    const std::set<std::string> fixed = {"host",         "accept",         "accept-encoding",
                                         "content-type", "x-access-token", "x-client-id"};
    std::set<std::string> withBody = fixed;
    withBody.insert("content-length");
    EXPECT_EQ(HeaderNames(requests[0]), withBody);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const TSimRequest& request = requests[i];
        SCOPED_TRACE(request.Target);
        EXPECT_EQ(request.Header("Accept"), "application/json; charset=UTF-8");
        EXPECT_EQ(request.Header("Accept-Encoding"), "deflate, identity");
        EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(request.Header("X-Client-ID"), ClientID);
        // From the second request on, the token is the one the exchange returned, a cookie is
        // present and the body is empty.
        if (i > 0) {
            EXPECT_EQ(request.Header("X-Access-Token"), client.Token());
            std::set<std::string> withCookie = fixed;
            withCookie.insert("cookie");
            EXPECT_EQ(HeaderNames(request), withCookie);
            EXPECT_EQ(request.Body, "");
        }
    }
}

// Sync(result) writes into the result it is given; starting it at "caller", 1, "caller" shows that
// all three fields are overwritten on success.
TEST_F(SyncTest, CacheHoldsListsWithOpenThenCompletedTasks) {
    const auto client = NewClient();
    TWLResult result{"caller", 1, "caller"};
    client->Sync(result);
    EXPECT_EQ(result.Process, "Sync");
    EXPECT_EQ(result.Code, 200);
    // On success the text is the status line of the last answer read, as
    // LastStatusLineWithoutReason and LastAnswerDecidesTheCode also show.
    EXPECT_EQ(result.Text, "HTTP/1.1 200 OK");
    // ASSERT because the checks below index the lists and their tasks without checking sizes.
    ASSERT_EQ(CacheShape(*client), FullCache);
    const TLists& lists = client->Lists();
    EXPECT_EQ(lists[0].Title, "Shopping");
    EXPECT_EQ(lists[1].Title, "Tom's list");
    EXPECT_EQ(lists[2].Title, "Work");
    // The first open task of list 1, with its default flags and revision.
    const TTask& milk = lists[0].Tasks[0];
    EXPECT_EQ(milk.Title, "Buy milk");
    EXPECT_EQ(milk.List, 1);
    EXPECT_FALSE(milk.Starred);
    EXPECT_FALSE(milk.Completed);
    EXPECT_EQ(milk.Revision, 1);
    // The title's UTF-8 bytes come through the parse unchanged. The literal is split so that a hex
    // escape cannot swallow a letter after it that is also a hex digit, such as the b.
    EXPECT_EQ(lists[0].Tasks[1].Title, "\xC3\x9C"
                                       "bung f\xC3\xBC"
                                       "r \xC3\x84pfel");
    EXPECT_TRUE(lists[0].Tasks[1].Starred);
    // Task 103 is the completed one, placed after the two open tasks of its list.
    EXPECT_TRUE(lists[0].Tasks[2].Completed);
    // The escaped quotation marks in the JSON come out as plain ones in the title.
    EXPECT_EQ(lists[1].Tasks[0].Title, "Call \"Tom\"");
    EXPECT_EQ(lists[1].Tasks[0].List, 2);
}

// The titles of one answer are stored together once the answer is read; a reader error part way
// leaves the tasks before it in the cache with their titles.
TEST_F(SyncTest, TasksReadBeforeAReaderErrorKeepTheirTitles) {
    const auto client = NewClient();
    // The open-tasks answer of list 1 is replaced by three readable tasks and a fourth whose
    // list_id is a string, which the reader rejects.
    Sim->AddFault(AnswerRule(
        "/api/v1/tasks", "list_id=1&completed=false",
        "[" + TaskObject(101, "Buy milk", 1) + "," + TaskObject(102, "", 1) + "," +
            TaskObject(103, std::string(200, 'x'), 1) +
            R"(,{"type":"task","id":104,"title":"t","list_id":"x","starred":false,"completed":false,"revision":1}])"));
    // The overload without an argument returns its result.
    const TWLResult result = client->Sync();
    EXPECT_EQ(result.Process, "PARSE Tasks");
    // List 1 keeps the three tasks read before the bad element; lists 2 and 3 stay empty because
    // reading stops at the first failure in list order.
    ASSERT_EQ(CacheShape(*client), "1:101,102,103|2:|3:");
    const std::vector<TTask>& tasks = client->Lists()[0].Tasks;
    EXPECT_EQ(tasks[0].Title, "Buy milk");
    // An empty title and a 200-character title are both stored as the answer gave them.
    EXPECT_TRUE(tasks[1].Title.Empty());
    EXPECT_EQ(tasks[2].Title, std::string(200, 'x'));
}

TEST_F(SyncTest, EverySyncExchangesTheSameCodeOnItsOwnConnectionAndRebuildsTheCache) {
    const auto client = NewClient();
    // The token from the Sync that NewClient already ran.
    const std::string firstToken = client->Token();
    EXPECT_EQ(client->Sync().Code, 200);
    const std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_EQ(TasksSorted(Targets(requests)), FullSync);
    EXPECT_EQ(Sim->TlsConnections(), SyncConnections);
    // A new exchange of the same code yields a different token, still in the 40-hex-digit form.
    EXPECT_NE(client->Token(), firstToken);
    EXPECT_TRUE(IsToken(client->Token()));
    // The code is sent again on every Sync; the client does not keep a refresh of its own.
    EXPECT_NE(requests[0].Body.find(R"("code":"goodcode")"), std::string::npos);
    // The exchange goes out with the token in force; the rest of the Sync uses the new one.
    EXPECT_EQ(requests[0].Header("X-Access-Token"), firstToken);
    EXPECT_EQ(requests[1].Header("X-Access-Token"), client->Token());
    EXPECT_EQ(CacheShape(*client), FullCache);
}

// Each Sync begins a new cookie session: the session cookie set during one Sync is used for all of
// that Sync's later requests and never for the next Sync.
TEST_F(SyncTest, CookiesLastForOneSync) {
    const auto client = NewClient();
    client->Sync();
    client->Sync();
    const std::vector<TSimRequest> requests = Sim->Requests();
    // Requests() holds exactly the two Syncs' requests, eight each, so each Sync begins at index 0
    // or at FullSync.size().
    ASSERT_EQ(requests.size(), 2 * FullSync.size());
    for (std::size_t start : {std::size_t{0}, FullSync.size()}) {
        // The exchange opens each Sync without a cookie value; the lists request is the first to
        // carry the session cookie.
        EXPECT_EQ(requests[start].Header("Cookie"), "");
        const std::string cookie = requests[start + 1].Header("Cookie");
        EXPECT_TRUE(cookie.starts_with("sim_session=")) << cookie;
        for (std::size_t i = start + 1; i < start + FullSync.size(); ++i)
            EXPECT_EQ(requests[i].Header("Cookie"), cookie) << requests[i].Target;
    }
    // The second Sync does not reuse the first Sync's session.
    EXPECT_NE(requests[1].Header("Cookie"), requests[FullSync.size() + 1].Header("Cookie"));
    // No connection outlives its Sync: each Sync opens four new ones.
    EXPECT_EQ(Sim->TlsConnections(), 2 * SyncConnections);
}

// With an empty lists array no task request is sent, so only the exchange and the lists request
// are recorded, and the Sync succeeds with an empty cache.
TEST_F(SyncTest, NoListsMeansTwoRequests) {
    const auto client = NewClient();
    Sim->AddFault(AnswerRule("/api/v1/lists", "", "[]"));
    const TWLResult result = client->Sync();
    EXPECT_EQ(result.Process, "Sync");
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(result.Text, "HTTP/1.1 200 OK");
    EXPECT_EQ(Sim->Requests().size(), 2u);
    EXPECT_TRUE(client->Lists().empty());
}

TEST_F(SyncTest, RefusedCodeKeepsTheDashTokenAndAnEmptyCache) {
    const auto client = NewClient("badcode");
    // NewClient's own Sync already failed to exchange the code, so the placeholder token is still
    // in place.
    EXPECT_EQ(client->Token(), "-");
    const TWLResult result = client->Sync();
    EXPECT_EQ(result.Process, "Authentication");
    // The refusal is reported with the exchange's own status and status line.
    EXPECT_EQ(result.Code, 400);
    EXPECT_EQ(result.Text, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(client->Lists().empty());
    EXPECT_EQ(client->Token(), "-");
    // Calls made after the failed exchange still go out with "-", which the loop below checks for
    // every recorded request.
    client->NewTask("t", 1, false);
    client->Delete(101);
    for (const TSimRequest& request : Sim->Requests())
        EXPECT_EQ(request.Header("X-Access-Token"), "-") << request.Target;
}

// One row of an outcome table: the fault rules to add before the Sync, the expected result, the
// expected cache shape and whether the token should change.
struct TSyncCase {
    const char* Name;
    std::vector<std::string> Faults;
    std::string Process;
    int Code;
    std::string Text; // with a leading "~": a part of the text
    // The expected cache in CacheShape's form; "" stands for an empty cache.
    std::string Cache;
    // True where the exchange succeeded before the failure, so the token differs from the one
    // NewClient left.
    bool NewToken;
};

// Lets gtest name a failing case by its Name instead of printing the struct as raw bytes.
void PrintTo(const TSyncCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

// Runs each TSyncCase of the Failures and Successes tables as a separate test.
class SyncOutcomeTest : public SimTest, public ::testing::WithParamInterface<TSyncCase> {};

TEST_P(SyncOutcomeTest, ResultAndCacheState) {
    const TSyncCase& testCase = GetParam();
    const auto client = NewClient();
    // Every case starts from the full cache, so the expected Cache shows what the Sync did to it,
    // for example "" for a cache that was emptied.
    ASSERT_EQ(CacheShape(*client), FullCache);
    const std::string oldToken = client->Token();
    for (const std::string& fault : testCase.Faults)
        Sim->AddFault(fault);
    TWLResult result{"caller", 1, "caller"};
    client->Sync(result);
    EXPECT_EQ(result.Process, testCase.Process);
    EXPECT_EQ(result.Code, testCase.Code);
    // Example: "~parse error" passes for any text that contains "parse error", whatever position
    // the parser reports.
    if (testCase.Text.starts_with("~"))
        EXPECT_NE(result.Text.find(testCase.Text.substr(1)), std::string::npos) << result.Text;
    else
        EXPECT_EQ(result.Text, testCase.Text);
    EXPECT_EQ(CacheShape(*client), testCase.Cache);
    // Compares whether the token changed with the expected flag, so both a change and its absence
    // are checked.
    EXPECT_EQ(client->Token() != oldToken, testCase.NewToken);
}

// Paths that the fault rules below match on.
const std::string Lists = "/api/v1/lists";
const std::string Tasks = "/api/v1/tasks";
const std::string Token = "/oauth/access_token";

// Rules reach the simulator as JSON text. In the cases of this file, times 14 makes a rule apply
// to fourteen matching requests, while times 0 keeps it applying to every one.
std::string Rule(const nlohmann::json& Rule) {
    return Rule.dump();
}

// These match the three default lists, so a rule can replace the lists answer with these lists
// plus one odd element.
const std::string L1 = ListObject(1, "Shopping");
const std::string L2 = ListObject(2, "Tom's list");
const std::string L3 = ListObject(3, "Work");

// To read the expected caches: a failed exchange or lists request leaves the cache empty; a bad
// list element keeps the lists before it without tasks, e.g. "1:|2:" when the third list is bad; a
// failed tasks request keeps every answer read before it in list order, so a failed completed
// answer of list 2 gives "1:101,102,103|2:201|3:". Code 900 marks a reader error with its message
// in Text, -1 a request with no answer and an empty Text.
INSTANTIATE_TEST_SUITE_P(
    Failures, SyncOutcomeTest,
    ::testing::Values(
        TSyncCase{"TokenErrorStatus",
                  {Rule({{"method", "POST"}, {"path", Token}, {"status", 503}})},
                  "Authentication",
                  503,
                  "HTTP/1.1 503 Service Unavailable",
                  "",
                  false},
        TSyncCase{"TokenNoAnswer",
                  {Rule({{"method", "POST"}, {"path", Token}, {"drop", true}, {"times", 0}})},
                  "Authentication",
                  -1,
                  "",
                  "",
                  false},
        TSyncCase{
            "TokenAnswerWithoutToken",
            {Rule({{"method", "POST"}, {"path", Token}, {"status", 200}, {"body", R"({"token":"x"})"}})},
            "Authentication",
            900,
            R"(TJSONObject["access_token"] not found.)",
            "",
            false},
        TSyncCase{"TokenAnswerNoObject",
                  {Rule({{"method", "POST"}, {"path", Token}, {"status", 200}, {"body", "[]"}})},
                  "Authentication",
                  900,
                  "JSON object expected",
                  "",
                  false},
        TSyncCase{
            "TokenAnswerTruncated",
            {Rule(
                {{"method", "POST"}, {"path", Token}, {"status", 200}, {"body", R"({"access_token":"ab)"}})},
            "Authentication",
            900,
            "~parse error",
            "",
            false},
        TSyncCase{"TokenWithLineBreak",
                  {Rule({{"method", "POST"},
                         {"path", Token},
                         {"status", 200},
                         {"body", R"({"access_token":"abc\r\nX-Injected: 1"})"}})},
                  "Authentication",
                  900,
                  R"(TJSONObject["access_token"] holds control characters.)",
                  "",
                  false},
        TSyncCase{"ListsErrorStatus",
                  {AnswerRule(Lists, "", "", 500)},
                  "GET Lists",
                  500,
                  "HTTP/1.1 500 Internal Server Error",
                  "",
                  true},
        TSyncCase{"ListsStatusWithoutReason",
                  {Rule({{"method", "GET"}, {"path", Lists}, {"status", 409}, {"reason", ""}})},
                  "GET Lists",
                  409,
                  "HTTP/1.1 409 ",
                  "",
                  true},
        TSyncCase{"ListsNoAnswer",
                  {Rule({{"method", "GET"}, {"path", Lists}, {"drop", true}, {"times", 0}})},
                  "GET Lists",
                  -1,
                  "",
                  "",
                  true},
        TSyncCase{"ListsTruncated",
                  {AnswerRule(Lists, "", R"([{"id":1)")},
                  "PARSE Lists",
                  900,
                  "~parse error at line 1, column 9",
                  "",
                  true},
        TSyncCase{"ListsNoArray",
                  {AnswerRule(Lists, "", "{}")},
                  "PARSE Lists",
                  900,
                  "JSON array expected",
                  "",
                  true},
        TSyncCase{
            "ListsEmptyBody", {AnswerRule(Lists, "", "")}, "PARSE Lists", 900, "~parse error", "", true},
        TSyncCase{"ListsTenThousandNestedArrays",
                  {AnswerRule(Lists, "", std::string(10000, '[') + std::string(10000, ']'))},
                  "PARSE Lists",
                  900,
                  "JSON nested deeper than 512 levels",
                  "",
                  true},
        TSyncCase{"ListElementWithoutType",
                  {AnswerRule(Lists, "", "[" + L1 + R"(,{"id":2,"title":"B"},)" + L3 + "]")},
                  "PARSE Lists",
                  900,
                  R"(TJSONObject["type"] not found.)",
                  "1:",
                  true},
        TSyncCase{"ListIdNoNumber",
                  {AnswerRule(Lists, "", "[" + L1 + "," + L2 + R"(,{"id":true,"title":"W","type":"list"}])")},
                  "PARSE Lists",
                  900,
                  R"(TJSONObject["id"] is not a number.)",
                  "1:|2:",
                  true},
        TSyncCase{"ListElementNoObject",
                  {AnswerRule(Lists, "", "[" + L1 + R"(,"x"])")},
                  "PARSE Lists",
                  900,
                  "JSON object expected at index 1 of the array",
                  "1:",
                  true},
        TSyncCase{
            "OpenTasksOfFirstListNoAnswer",
            {Rule({{"path", Tasks}, {"query", "list_id=1&completed=false"}, {"drop", true}, {"times", 0}})},
            "GET Tasks: Shopping",
            -1,
            "",
            "1:|2:|3:",
            true},
        TSyncCase{"OpenTasksOfSecondListErrorStatus",
                  {AnswerRule(Tasks, "list_id=2&completed=false", "", 404)},
                  "GET Tasks: Tom's list",
                  404,
                  "HTTP/1.1 404 Not Found",
                  "1:101,102,103|2:|3:",
                  true},
        TSyncCase{"CompletedTasksOfSecondListErrorStatus",
                  {AnswerRule(Tasks, "list_id=2&completed=true", "", 503)},
                  "GET Tasks: Tom's list",
                  503,
                  "HTTP/1.1 503 Service Unavailable",
                  "1:101,102,103|2:201|3:",
                  true},
        TSyncCase{"OpenTasksTruncated",
                  {AnswerRule(Tasks, "list_id=2&completed=false", R"([{"type":"task","id":1)")},
                  "PARSE Tasks",
                  900,
                  "~parse error",
                  "1:101,102,103|2:|3:",
                  true},
        TSyncCase{
            "OpenTaskWithBadIdAfterAGoodOne",
            {AnswerRule(
                Tasks, "list_id=1&completed=false",
                "[" + TaskObject(101, "Buy milk", 1) +
                    R"(,{"type":"task","id":"x","title":"t","list_id":1,"starred":false,"completed":false,"revision":1}])")},
            "PARSE Tasks",
            900,
            R"(TJSONObject["id"] is not a number.)",
            "1:101|2:|3:",
            true},
        TSyncCase{"OpenTaskWithoutType",
                  {AnswerRule(Tasks, "list_id=1&completed=false", R"([{"id":101}])")},
                  "PARSE Tasks",
                  900,
                  R"(TJSONObject["type"] not found.)",
                  "1:|2:|3:",
                  true},
        TSyncCase{"OpenTasksNoArray",
                  {AnswerRule(Tasks, "list_id=3&completed=false", R"({"type":"task"})")},
                  "PARSE Tasks",
                  900,
                  "JSON array expected",
                  "1:101,102,103|2:201|3:",
                  true},
        TSyncCase{"CompletedTaskWithoutId",
                  {AnswerRule(Tasks, "list_id=1&completed=true", R"([{"type":"task"}])")},
                  "PARSE Completed Tasks",
                  900,
                  R"(TJSONObject["id"] not found.)",
                  "1:101,102|2:|3:",
                  true},
        TSyncCase{"OpenTaskWithARevisionBeyondAnyNumber",
                  {AnswerRule(Tasks, "list_id=2&completed=false",
                              R"([{"type":"task","id":1,"title":"t","list_id":2,"starred":false,)"
                              R"("completed":false,"revision":1e400}])")},
                  "PARSE Tasks",
                  900,
                  R"(TJSONObject["revision"] is out of the range of a 64-bit integer.)",
                  "1:101,102,103|2:|3:",
                  true},
        // The answers are read in list order, whatever order they come in: the first failure in that
        // order decides, also when a later request failed sooner.
        TSyncCase{"EarlierFailureWinsOverOneThatCameFirst",
                  {Rule({{"method", "GET"},
                         {"path", Tasks},
                         {"query", "list_id=1&completed=false"},
                         {"stall_ms", 300},
                         {"status", 503}}),
                   AnswerRule(Tasks, "list_id=3&completed=false", "", 404)},
                  "GET Tasks: Shopping",
                  503,
                  "HTTP/1.1 503 Service Unavailable",
                  "1:|2:|3:",
                  true},
        TSyncCase{"EarlierUnreadableAnswerWinsOverAFailureThatCameFirst",
                  {Rule({{"method", "GET"},
                         {"path", Tasks},
                         {"query", "list_id=1&completed=true"},
                         {"stall_ms", 300},
                         {"status", 200},
                         {"body", "[{"}}),
                   AnswerRule(Tasks, "list_id=2&completed=false", "", 500)},
                  "PARSE Completed Tasks",
                  900,
                  "~parse error",
                  "1:101,102|2:|3:",
                  true},
        TSyncCase{"TasksRedirectedTooOften",
                  {Rule({{"method", "GET"},
                         {"path", Tasks},
                         {"query", "list_id=2&completed=false"},
                         {"location", Tasks + "?list_id=2&completed=false"},
                         {"times", 0}})},
                  "GET Tasks: Tom's list",
                  302,
                  "HTTP/1.1 302 Found",
                  "1:101,102,103|2:|3:",
                  true},
        TSyncCase{"CompletedTaskWithBadFlag",
                  {AnswerRule(Tasks, "list_id=2&completed=true",
                              R"([{"type":"task","id":1,"title":"t","list_id":2,"starred":"yes"}])")},
                  "PARSE Completed Tasks",
                  900,
                  R"(TJSONObject["starred"] is not a Boolean.)",
                  "1:101,102,103|2:201|3:",
                  true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Here null ends an array, elements of another type are skipped and a task stays in the list whose
// answer held it. Example: an open answer of 101, a note, null, 102 keeps only 101, then the
// completed answer adds 103, giving "1:101,103". The last answer read, the completed tasks of list
// 3, sets Code and Text.
INSTANTIATE_TEST_SUITE_P(
    Successes, SyncOutcomeTest,
    ::testing::Values(
        TSyncCase{
            "ListOfTypeTaskSkippedAndNullEndsTheLists",
            {AnswerRule(Lists, "", "[" + L1 + R"(,{"type":"task","id":7},)" + L3 + ",null," + L2 + "]")},
            "Sync",
            200,
            "HTTP/1.1 200 OK",
            "1:101,102,103|3:",
            true},
        TSyncCase{"OtherTypesSkippedAndNullEndsTheTasks",
                  {AnswerRule(Tasks, "list_id=1&completed=false",
                              "[" + TaskObject(101, "Buy milk", 1) + R"(,{"type":"note","id":9},null,)" +
                                  TaskObject(102, "x", 1) + "]")},
                  "Sync",
                  200,
                  "HTTP/1.1 200 OK",
                  "1:101,103|2:201|3:",
                  true},
        TSyncCase{"TaskInBothAnswersIsCachedTwice",
                  {AnswerRule(Tasks, "list_id=1&completed=true", "[" + TaskObject(101, "Buy milk", 1) + "]")},
                  "Sync",
                  200,
                  "HTTP/1.1 200 OK",
                  "1:101,102,101|2:201|3:",
                  true},
        TSyncCase{
            "TaskOfAnotherListStaysWhereItWasListed",
            {AnswerRule(Tasks, "list_id=3&completed=false", "[" + TaskObject(555, "Elsewhere", 1) + "]")},
            "Sync",
            200,
            "HTTP/1.1 200 OK",
            "1:101,102,103|2:201|3:555",
            true},
        // A value the client does not read cannot fail the Sync, whatever it holds.
        TSyncCase{
            "OddValuesInMembersNobodyReads",
            {AnswerRule(Tasks, "list_id=1&completed=false",
                        R"([{"type":"task","id":101,"title":"Buy \uDFFFmilk","list_id":1,"starred":false,)"
                        R"("completed":false,"revision":1,"note":"\uD800","weight":1e400}])")},
            "Sync",
            200,
            "HTTP/1.1 200 OK",
            "1:101,103|2:201|3:",
            true},
        TSyncCase{"LastStatusLineWithoutReason",
                  {Rule({{"method", "GET"},
                         {"path", Tasks},
                         {"query", "list_id=3&completed=true"},
                         {"status", 200},
                         {"reason", ""},
                         {"body", "[]"}})},
                  "Sync",
                  200,
                  "HTTP/1.1 200 ",
                  FullCache,
                  true},
        TSyncCase{"LastAnswerDecidesTheCode",
                  {AnswerRule(Tasks, "list_id=3&completed=true", "[]", 203)},
                  "Sync",
                  203,
                  "HTTP/1.1 203 Non-Authoritative Information",
                  FullCache,
                  true},
        TSyncCase{"SlowFirstAnswerStillReadFirst",
                  {Rule({{"method", "GET"},
                         {"path", Tasks},
                         {"query", "list_id=1&completed=false"},
                         {"stall_ms", 300}})},
                  "Sync",
                  200,
                  "HTTP/1.1 200 OK",
                  FullCache,
                  true},
        TSyncCase{"TasksRedirectFollowed",
                  {Rule({{"method", "GET"},
                         {"path", Tasks},
                         {"query", "list_id=1&completed=true"},
                         {"location", Tasks + "?list_id=1&completed=true&again=1"}})},
                  "Sync",
                  200,
                  "HTTP/1.1 200 OK",
                  FullCache,
                  true},
        TSyncCase{"RedirectFollowed",
                  {Rule({{"method", "GET"}, {"path", Lists}, {"location", Lists}})},
                  "Sync",
                  200,
                  "HTTP/1.1 200 OK",
                  FullCache,
                  true},
        // Fourteen redirects are followed; the fifteenth answer is the final one.
        TSyncCase{"TooManyRedirects",
                  {Rule({{"method", "GET"}, {"path", Lists}, {"location", Lists}, {"times", 0}})},
                  "GET Lists",
                  302,
                  "HTTP/1.1 302 Found",
                  "",
                  true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SyncTest, RedirectsGoThroughTheSameConnection) {
    const auto client = NewClient();
    // The redirect adds a lists request with ?again=1 at index 2, before any task request, which
    // the expected targets below mirror.
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Lists}, {"location", Lists + "?again=1"}}));
    EXPECT_EQ(client->Sync().Code, 200);
    std::vector<std::string> expected = FullSync;
    expected.insert(expected.begin() + 2, "GET /api/v1/lists?again=1");
    const std::vector<TSimRequest> requests = Sim->Requests();
    EXPECT_EQ(TasksSorted(Targets(requests)), expected);
    // The followed request carries the current token and goes over the same connection as the
    // lists request that was redirected.
    EXPECT_EQ(requests[2].Header("X-Access-Token"), client->Token());
    EXPECT_EQ(requests[2].Connection, requests[1].Connection);
}

// A connection whose answer came carries its next request before that answer is handed on, so the
// service works on it while the caller reads the answer. While the caller holds the first answer
// nothing drives the transfers, so the request after the first four can only reach the service if it
// went out before.
TEST_F(SyncTest, GetEachSendsTheNextRequestBeforeHandingAnAnswerOn) {
    // Eight targets for four connections, so four requests have to wait until a connection is
    // free.
    std::vector<std::string> paths;
    for (int n = 0; n < 2 * SyncConnections; ++n)
        paths.push_back(Tasks + "?n=" + std::to_string(n));
    // Reports whether the simulator has recorded the given target so far.
    const auto arrived = [&](const std::string& Path) {
        const std::vector<TSimRequest> requests = Sim->Requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const TSimRequest& Request) { return Request.Target == Path; });
    };
    // With the token "-" the simulator answers every path with 401, as the last check expects;
    // only the order of sending and handing on matters here.
    THTTPClient client(Sim->CloudSettings(), "-");
    client.InitSSL();
    std::vector<std::string> handed;
    bool nextWentOutFirst = false;
    // Only while the first answer is held does the callback wait, up to five seconds, for
    // paths[4], the first request beyond the four sent at once. It returns true for every answer,
    // and all eight are handed on.
    client.GetEach(Sim->CloudSettings().APIHost, "APIHost", paths, SyncConnections, [&](THTTPAnswer& Answer) {
        if (handed.empty())
            nextWentOutFirst =
                WaitUntil([&] { return arrived(paths[SyncConnections]); }, std::chrono::seconds(5));
        handed.push_back(Answer.StatusLine);
        return true;
    });
    EXPECT_TRUE(nextWentOutFirst);
    EXPECT_EQ(handed, std::vector<std::string>(paths.size(), "HTTP/1.1 401 Unauthorized"));
}

// After the first failure nothing more is asked: at most the requests already under way and those
// answered ahead of it, far from one for every list.
TEST_F(SyncTest, AFailureStopsTheTaskRequestsThatFollow) {
    const auto client = NewClient();
    // One hundred lists, so a Sync that kept going would send 200 task requests.
    constexpr int ListCount = 100;
    std::string listsBody = "[";
    for (int id = 1; id <= ListCount; ++id)
        listsBody += (id > 1 ? "," : "") + ListObject(id, "List " + std::to_string(id));
    Sim->AddFault(AnswerRule(Lists, "", listsBody + "]"));
    // The open tasks of list 2 fail with 500; the last rule answers task requests with an empty
    // array, with no limit on how often.
    Sim->AddFault(AnswerRule(Tasks, "list_id=2&completed=false", "", 500));
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Tasks}, {"status", 200}, {"body", "[]"}, {"times", 0}}));
    const TWLResult result = client->Sync();
    EXPECT_EQ(result.Process, "GET Tasks: List 2");
    EXPECT_EQ(result.Code, 500);
    // All hundred lists stay in the cache even though their task requests stopped.
    EXPECT_EQ(client->Lists().size(), std::size_t{ListCount});
    // A full Sync would record 2 + 200 requests; the bound of 102 is below even one request per
    // list.
    EXPECT_LT(Sim->Requests().size(), std::size_t{2 + ListCount});
}

TEST_F(SyncTest, FourteenRedirectsInARowAreFollowed) {
    const auto client = NewClient();
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Lists}, {"location", Lists}, {"times", 14}}));
    EXPECT_EQ(client->Sync().Code, 200);
    // The fourteen redirected lists requests add to the eight of a full Sync: 22 in all.
    EXPECT_EQ(Sim->Requests().size(), FullSync.size() + 14);
}

// A redirect that leaves the scheme, host or port of the request is not followed: the token, the
// client id and the token exchange's body (the client secret) stay where they were meant to go.
TEST_F(SyncTest, RedirectsElsewhereAreNotFollowed) {
    // A second simulator, on another port, that a followed redirect could reach.
    TCloudSim other;
    // The client trusts both simulators, so only its own rule keeps it from the second one.
    const std::string bothCAs = Sim->CertFile() + ".both.pem";
    // Both certificates in one PEM file, so TLS trust alone would not stop a connection to either
    // simulator.
    WriteFileAtomic(bothCAs, ReadFileBytes(Sim->CertFile()) + ReadFileBytes(other.CertFile()));
    TCloudSettings config = Sim->CloudSettings();
    config.CAFile = bothCAs;
    const std::string port = std::to_string(Sim->Port());
    // Each case gives the request to redirect, the redirect status and target, and the expected
    // Process and Text; the expected Code is the redirect status itself.
    const struct {
        const char* Name;
        std::string Method;
        std::string Path;
        int Status;
        std::string Location;
        std::string Process;
        std::string Text;
    } cases[] = {
        {"another host", "GET", Lists, 302, "https://localhost:" + port + Lists + "?moved=1", "GET Lists",
         "HTTP/1.1 302 Found"},
        {"another port", "GET", Lists, 301, "https://" + other.ApiHost() + Lists + "?moved=1", "GET Lists",
         "HTTP/1.1 301 Moved Permanently"},
        {"plain HTTP", "GET", Lists, 302, "http://127.0.0.1:" + port + Lists + "?moved=1", "GET Lists",
         "HTTP/1.1 302 Found"},
        {"token exchange to another port", "POST", Token, 307, "https://" + other.ApiHost() + Token,
         "Authentication", "HTTP/1.1 307 Temporary Redirect"},
        {"token exchange to another host", "POST", Token, 308,
         "https://localhost:" + port + Token + "?moved=1", "Authentication",
         "HTTP/1.1 308 Permanent Redirect"},
    };
    // A fresh client per case, and both simulators' records are cleared, so each case sees only
    // its own requests.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        TWunderlist client("goodcode", config);
        Sim->ClearRequests();
        other.ClearRequests();
        Sim->AddFault(Rule({{"method", testCase.Method},
                            {"path", testCase.Path},
                            {"status", testCase.Status},
                            {"location", testCase.Location}}));
        // The redirect answer itself becomes the Sync's result, so Code is the 30x status.
        const TWLResult result = client.Sync();
        EXPECT_EQ(result.Process, testCase.Process);
        EXPECT_EQ(result.Code, testCase.Status);
        EXPECT_EQ(result.Text, testCase.Text);
        // A recorded target containing "moved" would mean the redirect had been followed to this
        // simulator under another name or scheme.
        for (const TSimRequest& request : Sim->Requests())
            EXPECT_EQ(request.Target.find("moved"), std::string::npos) << request.Target;
        // The other simulator must have received nothing at all.
        EXPECT_EQ(Targets(other.Requests()), std::vector<std::string>{});
    }
}

// Proxies named in the environment would see the token and the client secret; the client goes to
// the cloud directly.
TEST_F(SyncTest, ProxiesOfTheEnvironmentAreNotUsed) {
    // The proxy points at a closed port: if the client went through it, the Sync would fail and
    // the cache would not be full.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const char* const names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    // Both spellings are set because tools read either the lower-case or the upper-case name.
    for (const char* name : names)
        ::setenv(name, proxy.c_str(), 1);
    TWunderlist client("goodcode", Sim->CloudSettings());
    // Unset right after the constructor's Sync so that later tests run without the proxy
    // variables.
    for (const char* name : names)
        ::unsetenv(name);
    EXPECT_EQ(CacheShape(client), FullCache);
}

// libcurl leaves out a custom header with an empty value unless it is written in its empty form.
TEST_F(SyncTest, EmptyTokenAndClientIdAreSentAsEmptyHeaders) {
    TCloudSettings config = Sim->CloudSettings();
    // An empty client id is sent as an empty X-Client-ID header on every request.
    config.ClientID.clear();
    TWunderlist client("goodcode", config);
    Sim->ClearRequests();
    // The exchange returns an empty token, which then goes out as an empty X-Access-Token header.
    Sim->AddFault(
        Rule({{"method", "POST"}, {"path", Token}, {"status", 200}, {"body", R"({"access_token":""})"}}));
    const TWLResult result = client.Sync();
    // The lists request with the empty token is refused with 401, which ends the Sync, so exactly
    // two requests are recorded.
    EXPECT_EQ(result.Process, "GET Lists");
    EXPECT_EQ(result.Code, 401);
    EXPECT_EQ(client.Token(), "");
    const std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const TSimRequest& request : requests) {
        SCOPED_TRACE(request.Target);
        // The header has to be present by name and carry an empty value.
        EXPECT_TRUE(HeaderNames(request).count("x-client-id"));
        EXPECT_EQ(request.Header("X-Client-ID"), "");
    }
    EXPECT_TRUE(HeaderNames(requests[1]).count("x-access-token"));
    EXPECT_EQ(requests[1].Header("X-Access-Token"), "");
}

// The exchange's body is written by the JSON writer: a code with quotation marks, backslashes,
// blanks or letters beyond ASCII reaches the service as the same text.
TEST_F(SyncTest, TokenExchangeBodyEscapesTheCode) {
    // The code mixes a quotation mark, a backslash, a blank, a two-byte UTF-8 letter and the
    // characters + = ~ %.
    const std::string code = "a\"b\\c d\xC3\xA4+=~%";
    TWunderlist client(code, Sim->CloudSettings());
    const std::vector<TSimRequest> requests = Sim->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].Body, R"({"client_id":")" + ClientID + R"(","client_secret":")" + Secret +
                                    R"(","code":"a\"b\\c\u0020d\u00E4\u002B\u003D\u007E\u0025"})");
    // Parsing the body back yields the code unchanged.
    EXPECT_EQ(nlohmann::json::parse(requests[0].Body)["code"], code);
}

TEST_F(SyncTest, AnswerBeyond64MiBIsRefused) {
    const auto client = NewClient();
    // Five tasks of 14 MiB each make the open-tasks answer of list 3 larger than 64 MiB.
    const std::string huge(14 * 1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client->NewTask(huge, 3, false).Code, 201);
    const TWLResult result = client->Sync();
    EXPECT_EQ(result.Process, "GET Tasks: Work");
    // A refused answer reports -1 with its own text, like a request without an answer but with the
    // reason spelled out.
    EXPECT_EQ(result.Code, -1);
    EXPECT_EQ(result.Text, "The answer is larger than 64 MiB and was refused");
    // Lists 1 and 2 were read before the refused answer, and list 3 has no tasks in FullCache, so
    // the shape equals FullCache.
    EXPECT_EQ(CacheShape(*client), FullCache);
}

TEST_F(SyncTest, BigAnswerBelowTheLimitIsRead) {
    const auto client = NewClient();
    // 12 MiB stays under the 64 MiB limit even with the JSON around it.
    const std::string big(12 * 1024 * 1024, 'y');
    ASSERT_EQ(client->NewTask(big, 3, false).Code, 201);
    EXPECT_EQ(client->Sync().Code, 200);
    ASSERT_EQ(client->Lists()[2].Tasks.size(), 1u);
    // The title is stored whole, not cut short.
    EXPECT_EQ(client->Lists()[2].Tasks[0].Title, big);
}

TEST_F(SyncTest, StalledAnswerEndsAtTheReadTimeOut) {
    const auto client = NewClient();
    // The lists answer is held back for 45 s, longer than the read time-out.
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Lists}, {"stall_ms", 45000}}));
    const auto start = std::chrono::steady_clock::now();
    const TWLResult result = client->Sync();
    // Measured on the steady clock so that a change to the wall clock cannot distort the waited
    // time.
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.Process, "GET Lists");
    EXPECT_EQ(result.Code, -1);
    EXPECT_EQ(result.Text, "");
    // Less than a byte a second for 30 s ends the request; it neither ends early nor waits for the stall.
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(44));
}

TEST_F(SyncTest, CAFileThatVanishedFailsTheInitSSLStep) {
    const std::string caFile = Sim->CertFile() + ".copy.pem";
    // A copy that the test may delete without touching the simulator's own certificate.
    WriteFileAtomic(caFile, ReadFileBytes(Sim->CertFile()));
    TCloudSettings config = Sim->CloudSettings();
    config.CAFile = caFile;
    TWunderlist client("goodcode", config);
    ASSERT_EQ(CacheShape(client), FullCache);
    const std::string token = client.Token();
    // Removing the file after a good Sync makes the next TLS setup fail.
    ASSERT_EQ(std::remove(caFile.c_str()), 0);
    Sim->ClearRequests();

    // Save fails before any request with code 900, its text naming the missing file, and leaves
    // the cache alone.
    const TWLResult save = client.Save(101);
    EXPECT_EQ(save.Process, "Init SSL: Save");
    EXPECT_EQ(save.Code, 900);
    EXPECT_NE(save.Text.find(caFile), std::string::npos) << save.Text;
    EXPECT_EQ(CacheShape(client), FullCache);

    TWLResult result{"caller", 1, "caller"};
    // Sync fails at the same step with the same text but empties the cache; the token of the last
    // good Sync stays and no request is recorded.
    client.Sync(result);
    EXPECT_EQ(result.Process, "Init SSL: Sync");
    EXPECT_EQ(result.Code, 900);
    EXPECT_EQ(result.Text, save.Text);
    EXPECT_EQ(CacheShape(client), "");
    EXPECT_EQ(client.Token(), token);
    EXPECT_TRUE(Sim->Requests().empty());
}

TEST_F(SyncTest, UnreachableHostGivesNoStatus) {
    TCloudSettings config = Sim->CloudSettings();
    // Both hosts point at a closed port: no status, an empty text, and the token stays "-".
    config.AuthHost = config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist client("goodcode", config);
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "Authentication");
    EXPECT_EQ(result.Code, -1);
    EXPECT_EQ(result.Text, "");
    EXPECT_EQ(client.Token(), "-");
}

TEST_F(SyncTest, UnreachableApiHostAfterTheExchange) {
    TCloudSettings config = Sim->CloudSettings();
    // Only the API host is unreachable, so the exchange succeeds and the Sync fails at the lists
    // request with a valid token.
    config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist client("goodcode", config);
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "GET Lists");
    EXPECT_EQ(result.Code, -1);
    EXPECT_EQ(result.Text, "");
    EXPECT_TRUE(IsToken(client.Token()));
}

TEST_F(SyncTest, ServerCertificateIsVerified) {
    TCloudSettings config = Sim->CloudSettings();
    // With no CA file the TLS handshake fails before any request reaches the simulator.
    config.CAFile.clear(); // the system's roots do not know the simulator's certificate
    TWunderlist client("goodcode", config);
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "Authentication");
    EXPECT_EQ(result.Code, -1);
    EXPECT_EQ(result.Text, "");
    // The Sync's own result carries no text, so a NewTask is used to see the verification error.
    const TWLResult newTask = client.NewTask("t", 1, false);
    EXPECT_EQ(newTask.Code, 900);
    EXPECT_NE(newTask.Text.find("certificate"), std::string::npos) << newTask.Text;
    EXPECT_TRUE(Sim->Requests().empty());
}

TEST(SyncHostNameTest, HostNameIsVerified) {
    // The certificate names 127.0.0.1 and localhost; the simulator listening on 127.0.0.2 is refused.
    TCloudSim other(TCloudSim::DefaultSeed(), {"--bind", "127.0.0.2"});
    TCloudSettings config = other.CloudSettings();
    config.AuthHost = config.APIHost = "127.0.0.2:" + std::to_string(other.Port());
    TWunderlist client("goodcode", config);
    const TWLResult result = client.Sync();
    EXPECT_EQ(result.Process, "Authentication");
    EXPECT_EQ(result.Code, -1);
    const TWLResult newTask = client.NewTask("t", 1, false);
    EXPECT_EQ(newTask.Code, 900);
    // The error names the refused address, and no request reached the simulator.
    EXPECT_NE(newTask.Text.find("127.0.0.2"), std::string::npos) << newTask.Text;
    EXPECT_TRUE(other.Requests().empty());
}

} // namespace
} // namespace kelvora::test
