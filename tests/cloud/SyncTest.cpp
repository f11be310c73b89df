#include "CloudTestSupport.h"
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

const std::string ClientID = "0123456789abcdef0123";
const std::string Secret = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef";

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
const std::string FullCache = "1:101,102,103|2:201|3:";
// The task requests go out over this many connections at once.
constexpr int SyncConnections = 4;

// The targets with the task requests, which arrive in no fixed order, sorted.
std::vector<std::string> TasksSorted(std::vector<std::string> Targets) {
    const auto FirstTasks = std::find_if(Targets.begin(), Targets.end(), [](const std::string& Target) {
        return Target.starts_with("GET /api/v1/tasks");
    });
    std::sort(FirstTasks, Targets.end());
    return Targets;
}

std::set<std::string> HeaderNames(const SimRequest& Request) {
    std::set<std::string> Names;
    for (const auto& [Name, Value] : Request.Headers) {
        std::string Lower = Name;
        std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                       [](unsigned char C) { return std::tolower(C); });
        Names.insert(Lower);
    }
    return Names;
}

bool IsToken(const std::string& Token) {
    return Token.size() == 40 && std::all_of(Token.begin(), Token.end(), [](char C) {
               return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f');
           });
}

class SyncTest : public SimTest {};

TEST_F(SyncTest, CreateExchangesTheCodeThenReadsListsAndTasksOverFourConnections) {
    const TWunderlist Client("goodcode", Sim->CloudSettings());
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(TasksSorted(Targets(Requests)), FullSync);
    EXPECT_EQ(Targets(Requests)[1], "GET /api/v1/lists");
    // The exchange and the lists go one after the other; the task requests over four connections,
    // the first of them the one kept alive.
    EXPECT_EQ(Sim->TlsConnections(), SyncConnections);
    std::set<std::int64_t> Connections;
    for (const SimRequest& Request : Requests)
        Connections.insert(Request.Connection);
    EXPECT_EQ(Connections.size(), std::size_t{SyncConnections});
    EXPECT_EQ(Requests[1].Connection, Requests[0].Connection);

    EXPECT_EQ(Requests[0].Body,
              R"({"client_id":")" + ClientID + R"(","client_secret":")" + Secret + R"(","code":"goodcode"})");
    EXPECT_EQ(Requests[0].Header("X-Access-Token"), "-");
    EXPECT_TRUE(IsToken(Client.Token())) << Client.Token();
    const std::set<std::string> Fixed = {"host",         "accept",         "accept-encoding",
                                         "content-type", "x-access-token", "x-client-id"};
    std::set<std::string> WithBody = Fixed;
    WithBody.insert("content-length");
    EXPECT_EQ(HeaderNames(Requests[0]), WithBody);
    for (std::size_t I = 0; I < Requests.size(); ++I) {
        const SimRequest& Request = Requests[I];
        SCOPED_TRACE(Request.Target);
        EXPECT_EQ(Request.Header("Accept"), "application/json; charset=UTF-8");
        EXPECT_EQ(Request.Header("Accept-Encoding"), "deflate, identity");
        EXPECT_EQ(Request.Header("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(Request.Header("X-Client-ID"), ClientID);
        if (I > 0) {
            EXPECT_EQ(Request.Header("X-Access-Token"), Client.Token());
            std::set<std::string> WithCookie = Fixed;
            WithCookie.insert("cookie");
            EXPECT_EQ(HeaderNames(Request), WithCookie);
            EXPECT_EQ(Request.Body, "");
        }
    }
}

TEST_F(SyncTest, CacheHoldsListsWithOpenThenCompletedTasks) {
    const auto Client = NewClient();
    TWLResult Result{"caller", 1, "caller"};
    Client->Sync(Result);
    EXPECT_EQ(Result.Process, "Sync");
    EXPECT_EQ(Result.Code, 200);
    EXPECT_EQ(Result.Text, "HTTP/1.1 200 OK");
    ASSERT_EQ(CacheShape(*Client), FullCache);
    const TLists& Lists = Client->Lists();
    EXPECT_EQ(Lists[0].Title, "Shopping");
    EXPECT_EQ(Lists[1].Title, "Tom's list");
    EXPECT_EQ(Lists[2].Title, "Work");
    const TTask& Milk = Lists[0].Tasks[0];
    EXPECT_EQ(Milk.Title, "Buy milk");
    EXPECT_EQ(Milk.List, 1);
    EXPECT_FALSE(Milk.Starred);
    EXPECT_FALSE(Milk.Completed);
    EXPECT_EQ(Milk.Revision, 1);
    EXPECT_EQ(Lists[0].Tasks[1].Title, "\xC3\x9C"
                                       "bung f\xC3\xBC"
                                       "r \xC3\x84pfel");
    EXPECT_TRUE(Lists[0].Tasks[1].Starred);
    EXPECT_TRUE(Lists[0].Tasks[2].Completed);
    EXPECT_EQ(Lists[1].Tasks[0].Title, "Call \"Tom\"");
    EXPECT_EQ(Lists[1].Tasks[0].List, 2);
}

TEST_F(SyncTest, EverySyncExchangesTheSameCodeOnItsOwnConnectionAndRebuildsTheCache) {
    const auto Client = NewClient();
    const std::string FirstToken = Client->Token();
    EXPECT_EQ(Client->Sync().Code, 200);
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(TasksSorted(Targets(Requests)), FullSync);
    EXPECT_EQ(Sim->TlsConnections(), SyncConnections);
    EXPECT_NE(Client->Token(), FirstToken);
    EXPECT_TRUE(IsToken(Client->Token()));
    EXPECT_NE(Requests[0].Body.find(R"("code":"goodcode")"), std::string::npos);
    // The exchange goes out with the token in force; the rest of the Sync uses the new one.
    EXPECT_EQ(Requests[0].Header("X-Access-Token"), FirstToken);
    EXPECT_EQ(Requests[1].Header("X-Access-Token"), Client->Token());
    EXPECT_EQ(CacheShape(*Client), FullCache);
}

TEST_F(SyncTest, CookiesLastForOneSync) {
    const auto Client = NewClient();
    Client->Sync();
    Client->Sync();
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(Requests.size(), 2 * FullSync.size());
    for (std::size_t Start : {std::size_t{0}, FullSync.size()}) {
        EXPECT_EQ(Requests[Start].Header("Cookie"), "");
        const std::string Cookie = Requests[Start + 1].Header("Cookie");
        EXPECT_TRUE(Cookie.starts_with("sim_session=")) << Cookie;
        for (std::size_t I = Start + 1; I < Start + FullSync.size(); ++I)
            EXPECT_EQ(Requests[I].Header("Cookie"), Cookie) << Requests[I].Target;
    }
    EXPECT_NE(Requests[1].Header("Cookie"), Requests[FullSync.size() + 1].Header("Cookie"));
    EXPECT_EQ(Sim->TlsConnections(), 2 * SyncConnections);
}

TEST_F(SyncTest, NoListsMeansTwoRequests) {
    const auto Client = NewClient();
    Sim->AddFault(AnswerRule("/api/v1/lists", "", "[]"));
    const TWLResult Result = Client->Sync();
    EXPECT_EQ(Result.Process, "Sync");
    EXPECT_EQ(Result.Code, 200);
    EXPECT_EQ(Result.Text, "HTTP/1.1 200 OK");
    EXPECT_EQ(Sim->Requests().size(), 2u);
    EXPECT_TRUE(Client->Lists().empty());
}

TEST_F(SyncTest, RefusedCodeKeepsTheDashTokenAndAnEmptyCache) {
    const auto Client = NewClient("badcode");
    EXPECT_EQ(Client->Token(), "-");
    const TWLResult Result = Client->Sync();
    EXPECT_EQ(Result.Process, "Authentication");
    EXPECT_EQ(Result.Code, 400);
    EXPECT_EQ(Result.Text, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(Client->Lists().empty());
    EXPECT_EQ(Client->Token(), "-");
    Client->NewTask("t", 1, false);
    Client->Delete(101);
    for (const SimRequest& Request : Sim->Requests())
        EXPECT_EQ(Request.Header("X-Access-Token"), "-") << Request.Target;
}

struct TSyncCase {
    const char* Name;
    std::vector<std::string> Faults;
    std::string Process;
    int Code;
    std::string Text; // with a leading "~": a part of the text
    std::string Cache;
    bool NewToken;
};

void PrintTo(const TSyncCase& Case, std::ostream* Out) {
    *Out << Case.Name;
}

class SyncOutcomeTest : public SimTest, public ::testing::WithParamInterface<TSyncCase> {};

TEST_P(SyncOutcomeTest, ResultAndCacheState) {
    const TSyncCase& Case = GetParam();
    const auto Client = NewClient();
    ASSERT_EQ(CacheShape(*Client), FullCache);
    const std::string OldToken = Client->Token();
    for (const std::string& Fault : Case.Faults)
        Sim->AddFault(Fault);
    TWLResult Result{"caller", 1, "caller"};
    Client->Sync(Result);
    EXPECT_EQ(Result.Process, Case.Process);
    EXPECT_EQ(Result.Code, Case.Code);
    if (Case.Text.starts_with("~"))
        EXPECT_NE(Result.Text.find(Case.Text.substr(1)), std::string::npos) << Result.Text;
    else
        EXPECT_EQ(Result.Text, Case.Text);
    EXPECT_EQ(CacheShape(*Client), Case.Cache);
    EXPECT_EQ(Client->Token() != OldToken, Case.NewToken);
}

const std::string Lists = "/api/v1/lists";
const std::string Tasks = "/api/v1/tasks";
const std::string Token = "/oauth/access_token";

std::string Rule(const nlohmann::json& Rule) {
    return Rule.dump();
}

const std::string L1 = ListObject(1, "Shopping");
const std::string L2 = ListObject(2, "Tom's list");
const std::string L3 = ListObject(3, "Work");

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
    const auto Client = NewClient();
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Lists}, {"location", Lists + "?again=1"}}));
    EXPECT_EQ(Client->Sync().Code, 200);
    std::vector<std::string> Expected = FullSync;
    Expected.insert(Expected.begin() + 2, "GET /api/v1/lists?again=1");
    const std::vector<SimRequest> Requests = Sim->Requests();
    EXPECT_EQ(TasksSorted(Targets(Requests)), Expected);
    EXPECT_EQ(Requests[2].Header("X-Access-Token"), Client->Token());
    EXPECT_EQ(Requests[2].Connection, Requests[1].Connection);
}

// After the first failure nothing more is asked: at most the requests already under way and those
// answered ahead of it, far from one for every list.
TEST_F(SyncTest, AFailureStopsTheTaskRequestsThatFollow) {
    const auto Client = NewClient();
    constexpr int ListCount = 100;
    std::string ListsBody = "[";
    for (int ID = 1; ID <= ListCount; ++ID)
        ListsBody += (ID > 1 ? "," : "") + ListObject(ID, "List " + std::to_string(ID));
    Sim->AddFault(AnswerRule(Lists, "", ListsBody + "]"));
    Sim->AddFault(AnswerRule(Tasks, "list_id=2&completed=false", "", 500));
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Tasks}, {"status", 200}, {"body", "[]"}, {"times", 0}}));
    const TWLResult Result = Client->Sync();
    EXPECT_EQ(Result.Process, "GET Tasks: List 2");
    EXPECT_EQ(Result.Code, 500);
    EXPECT_EQ(Client->Lists().size(), std::size_t{ListCount});
    EXPECT_LT(Sim->Requests().size(), std::size_t{2 + ListCount});
}

TEST_F(SyncTest, FourteenRedirectsInARowAreFollowed) {
    const auto Client = NewClient();
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Lists}, {"location", Lists}, {"times", 14}}));
    EXPECT_EQ(Client->Sync().Code, 200);
    EXPECT_EQ(Sim->Requests().size(), FullSync.size() + 14);
}

// A redirect that leaves the scheme, host or port of the request is not followed: the token, the
// client id and the token exchange's body (the client secret) stay where they were meant to go.
TEST_F(SyncTest, RedirectsElsewhereAreNotFollowed) {
    CloudSim Other;
    // The client trusts both simulators, so only its own rule keeps it from the second one.
    const std::string BothCAs = Sim->CertFile() + ".both.pem";
    WriteFileAtomic(BothCAs, ReadFileBytes(Sim->CertFile()) + ReadFileBytes(Other.CertFile()));
    TCloudSettings Config = Sim->CloudSettings();
    Config.CAFile = BothCAs;
    const std::string Port = std::to_string(Sim->Port());
    const struct {
        const char* Name;
        std::string Method;
        std::string Path;
        int Status;
        std::string Location;
        std::string Process;
        std::string Text;
    } Cases[] = {
        {"another host", "GET", Lists, 302, "https://localhost:" + Port + Lists + "?moved=1", "GET Lists",
         "HTTP/1.1 302 Found"},
        {"another port", "GET", Lists, 301, "https://" + Other.ApiHost() + Lists + "?moved=1", "GET Lists",
         "HTTP/1.1 301 Moved Permanently"},
        {"plain HTTP", "GET", Lists, 302, "http://127.0.0.1:" + Port + Lists + "?moved=1", "GET Lists",
         "HTTP/1.1 302 Found"},
        {"token exchange to another port", "POST", Token, 307, "https://" + Other.ApiHost() + Token,
         "Authentication", "HTTP/1.1 307 Temporary Redirect"},
        {"token exchange to another host", "POST", Token, 308,
         "https://localhost:" + Port + Token + "?moved=1", "Authentication",
         "HTTP/1.1 308 Permanent Redirect"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWunderlist Client("goodcode", Config);
        Sim->ClearRequests();
        Other.ClearRequests();
        Sim->AddFault(Rule({{"method", Case.Method},
                            {"path", Case.Path},
                            {"status", Case.Status},
                            {"location", Case.Location}}));
        const TWLResult Result = Client.Sync();
        EXPECT_EQ(Result.Process, Case.Process);
        EXPECT_EQ(Result.Code, Case.Status);
        EXPECT_EQ(Result.Text, Case.Text);
        for (const SimRequest& Request : Sim->Requests())
            EXPECT_EQ(Request.Target.find("moved"), std::string::npos) << Request.Target;
        EXPECT_EQ(Targets(Other.Requests()), std::vector<std::string>{});
    }
}

// Proxies named in the environment would see the token and the client secret; the client goes to
// the cloud directly.
TEST_F(SyncTest, ProxiesOfTheEnvironmentAreNotUsed) {
    const std::string Proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const char* const Names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
    for (const char* Name : Names)
        ::setenv(Name, Proxy.c_str(), 1);
    TWunderlist Client("goodcode", Sim->CloudSettings());
    for (const char* Name : Names)
        ::unsetenv(Name);
    EXPECT_EQ(CacheShape(Client), FullCache);
}

// libcurl leaves out a custom header with an empty value unless it is written in its empty form.
TEST_F(SyncTest, EmptyTokenAndClientIdAreSentAsEmptyHeaders) {
    TCloudSettings Config = Sim->CloudSettings();
    Config.ClientID.clear();
    TWunderlist Client("goodcode", Config);
    Sim->ClearRequests();
    Sim->AddFault(
        Rule({{"method", "POST"}, {"path", Token}, {"status", 200}, {"body", R"({"access_token":""})"}}));
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "GET Lists");
    EXPECT_EQ(Result.Code, 401);
    EXPECT_EQ(Client.Token(), "");
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_EQ(Requests.size(), 2u);
    for (const SimRequest& Request : Requests) {
        SCOPED_TRACE(Request.Target);
        EXPECT_TRUE(HeaderNames(Request).count("x-client-id"));
        EXPECT_EQ(Request.Header("X-Client-ID"), "");
    }
    EXPECT_TRUE(HeaderNames(Requests[1]).count("x-access-token"));
    EXPECT_EQ(Requests[1].Header("X-Access-Token"), "");
}

// The exchange's body is written by the JSON writer: a code with quotation marks, backslashes,
// blanks or letters beyond ASCII reaches the service as the same text.
TEST_F(SyncTest, TokenExchangeBodyEscapesTheCode) {
    const std::string Code = "a\"b\\c d\xC3\xA4+=~%";
    TWunderlist Client(Code, Sim->CloudSettings());
    const std::vector<SimRequest> Requests = Sim->Requests();
    ASSERT_FALSE(Requests.empty());
    EXPECT_EQ(Requests[0].Body, R"({"client_id":")" + ClientID + R"(","client_secret":")" + Secret +
                                    R"(","code":"a\"b\\c\u0020d\u00E4\u002B\u003D\u007E\u0025"})");
    EXPECT_EQ(nlohmann::json::parse(Requests[0].Body)["code"], Code);
}

TEST_F(SyncTest, AnswerBeyond64MiBIsRefused) {
    const auto Client = NewClient();
    // Five tasks of 14 MiB each make the open-tasks answer of list 3 larger than 64 MiB.
    const std::string Huge(14 * 1024 * 1024, 'x');
    for (int I = 0; I < 5; ++I)
        ASSERT_EQ(Client->NewTask(Huge, 3, false).Code, 201);
    const TWLResult Result = Client->Sync();
    EXPECT_EQ(Result.Process, "GET Tasks: Work");
    EXPECT_EQ(Result.Code, -1);
    EXPECT_EQ(Result.Text, "The answer is larger than 64 MiB and was refused");
    EXPECT_EQ(CacheShape(*Client), FullCache);
}

TEST_F(SyncTest, BigAnswerBelowTheLimitIsRead) {
    const auto Client = NewClient();
    const std::string Big(12 * 1024 * 1024, 'y');
    ASSERT_EQ(Client->NewTask(Big, 3, false).Code, 201);
    EXPECT_EQ(Client->Sync().Code, 200);
    ASSERT_EQ(Client->Lists()[2].Tasks.size(), 1u);
    EXPECT_EQ(Client->Lists()[2].Tasks[0].Title, Big);
}

TEST_F(SyncTest, StalledAnswerEndsAtTheReadTimeOut) {
    const auto Client = NewClient();
    Sim->AddFault(Rule({{"method", "GET"}, {"path", Lists}, {"stall_ms", 45000}}));
    const auto Start = std::chrono::steady_clock::now();
    const TWLResult Result = Client->Sync();
    const auto Waited = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Result.Process, "GET Lists");
    EXPECT_EQ(Result.Code, -1);
    EXPECT_EQ(Result.Text, "");
    // Less than a byte a second for 30 s ends the request; it neither ends early nor waits for the stall.
    EXPECT_GE(Waited, std::chrono::seconds(29));
    EXPECT_LT(Waited, std::chrono::seconds(44));
}

TEST_F(SyncTest, CAFileThatVanishedFailsTheInitSSLStep) {
    const std::string CAFile = Sim->CertFile() + ".copy.pem";
    WriteFileAtomic(CAFile, ReadFileBytes(Sim->CertFile()));
    TCloudSettings Config = Sim->CloudSettings();
    Config.CAFile = CAFile;
    TWunderlist Client("goodcode", Config);
    ASSERT_EQ(CacheShape(Client), FullCache);
    const std::string Token = Client.Token();
    ASSERT_EQ(std::remove(CAFile.c_str()), 0);
    Sim->ClearRequests();

    const TWLResult Save = Client.Save(101);
    EXPECT_EQ(Save.Process, "Init SSL: Save");
    EXPECT_EQ(Save.Code, 900);
    EXPECT_NE(Save.Text.find(CAFile), std::string::npos) << Save.Text;
    EXPECT_EQ(CacheShape(Client), FullCache);

    TWLResult Result{"caller", 1, "caller"};
    Client.Sync(Result);
    EXPECT_EQ(Result.Process, "Init SSL: Sync");
    EXPECT_EQ(Result.Code, 900);
    EXPECT_EQ(Result.Text, Save.Text);
    EXPECT_EQ(CacheShape(Client), "");
    EXPECT_EQ(Client.Token(), Token);
    EXPECT_TRUE(Sim->Requests().empty());
}

TEST_F(SyncTest, UnreachableHostGivesNoStatus) {
    TCloudSettings Config = Sim->CloudSettings();
    Config.AuthHost = Config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist Client("goodcode", Config);
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "Authentication");
    EXPECT_EQ(Result.Code, -1);
    EXPECT_EQ(Result.Text, "");
    EXPECT_EQ(Client.Token(), "-");
}

TEST_F(SyncTest, UnreachableApiHostAfterTheExchange) {
    TCloudSettings Config = Sim->CloudSettings();
    Config.APIHost = "127.0.0.1:" + std::to_string(ClosedPort());
    TWunderlist Client("goodcode", Config);
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "GET Lists");
    EXPECT_EQ(Result.Code, -1);
    EXPECT_EQ(Result.Text, "");
    EXPECT_TRUE(IsToken(Client.Token()));
}

TEST_F(SyncTest, ServerCertificateIsVerified) {
    TCloudSettings Config = Sim->CloudSettings();
    Config.CAFile.clear(); // the system's roots do not know the simulator's certificate
    TWunderlist Client("goodcode", Config);
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "Authentication");
    EXPECT_EQ(Result.Code, -1);
    EXPECT_EQ(Result.Text, "");
    const TWLResult NewTask = Client.NewTask("t", 1, false);
    EXPECT_EQ(NewTask.Code, 900);
    EXPECT_NE(NewTask.Text.find("certificate"), std::string::npos) << NewTask.Text;
    EXPECT_TRUE(Sim->Requests().empty());
}

TEST(SyncHostNameTest, HostNameIsVerified) {
    // The certificate names 127.0.0.1 and localhost; the simulator listening on 127.0.0.2 is refused.
    CloudSim Other(CloudSim::DefaultSeed(), {"--bind", "127.0.0.2"});
    TCloudSettings Config = Other.CloudSettings();
    Config.AuthHost = Config.APIHost = "127.0.0.2:" + std::to_string(Other.Port());
    TWunderlist Client("goodcode", Config);
    const TWLResult Result = Client.Sync();
    EXPECT_EQ(Result.Process, "Authentication");
    EXPECT_EQ(Result.Code, -1);
    const TWLResult NewTask = Client.NewTask("t", 1, false);
    EXPECT_EQ(NewTask.Code, 900);
    EXPECT_NE(NewTask.Text.find("127.0.0.2"), std::string::npos) << NewTask.Text;
    EXPECT_TRUE(Other.Requests().empty());
}

} // namespace
} // namespace kelvora::test
