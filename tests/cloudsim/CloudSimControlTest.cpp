// The control server: the request record, the TLS connection count, the rule checks, the state
// and the reset.

#include "SimHttps.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

using nlohmann::json;
// Tests the simulator's control side: the request record, the TLS connection count, limits on the
// record and on tokens, Reset, the State view, fault-rule checks and control routing. The
// CloudSimTest fixture supplies FSim, FClient, FToken and Api. Its token exchange is always the
// first recorded request, so counts and indexes below include it. The record keeps each request's
// method, target, raw body, headers in the order sent, and a connection number. Connection numbers
// start at 1 in opening order and restart after ResetStats. Reset restores the seed data and
// clears the record, the counters and the fault rules, but keeps issued tokens.
class CloudSimControl : public CloudSimTest {};

// Returns the position of the first header whose name matches exactly, case included. On a miss it
// records a non-fatal failure and returns size(), which is one past any real index.
std::size_t HeaderIndex(const TSimRequest& Request, const std::string& Name) {
    for (std::size_t i = 0; i < Request.Headers.size(); ++i)
        if (Request.Headers[i].first == Name)
            return i;
    ADD_FAILURE() << "no header " << Name;
    return Request.Headers.size();
}

TEST_F(CloudSimControl, RecordsEveryRequestWithItsConnection) {
    const std::string body = R"({"list_id":1,"title":"\u00dcbung \"A\"","starred":false})";
    // X-Zeta is sent first so that the ordering checks below prove the record keeps send order
    // rather than sorting headers.
    FClient.Call("POST", "/api/v1/tasks", body,
                 {"X-Zeta: first", "X-Access-Token: " + FToken, "X-Client-ID: " + SeedClientID,
                  "Content-Type: application/json; charset=UTF-8"});
    // Sent without a token, so it is refused, yet it still becomes the third record.
    FClient.Call("GET", "/api/v1/lists");

    auto requests = FSim.Requests();
    // Three records: the fixture's token exchange, the create and the refused list request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Target, "/oauth/access_token");
    EXPECT_EQ(requests[0].Body, TokenBody(SeedClientID, SeedClientSecret, "goodcode"));

    const TSimRequest& create = requests[1];
    EXPECT_EQ(create.Method, "POST");
    EXPECT_EQ(create.Target, "/api/v1/tasks");
    // The body as sent: escapes are not decoded.
    EXPECT_EQ(create.Body, body);
    EXPECT_LT(HeaderIndex(create, "X-Zeta"), HeaderIndex(create, "X-Access-Token"));
    EXPECT_LT(HeaderIndex(create, "X-Access-Token"), HeaderIndex(create, "X-Client-ID"));
    EXPECT_LT(HeaderIndex(create, "X-Client-ID"), HeaderIndex(create, "Content-Type"));
    // Header looks names up without regard to case, unlike HeaderIndex.
    EXPECT_EQ(create.Header("x-client-id"), SeedClientID);
    EXPECT_EQ(create.Header("CONTENT-TYPE"), "application/json; charset=UTF-8");
    // A header that is absent reads as an empty string.
    EXPECT_EQ(create.Header("X-Missing"), "");

    // Refused requests are recorded as well.
    EXPECT_EQ(requests[2].Target, "/api/v1/lists");
    EXPECT_EQ(requests[2].Header("X-Access-Token"), "");

    // Two requests and more over one reused handle: one TLS connection.
    for (const auto& request : requests)
        EXPECT_EQ(request.Connection, 1);
    EXPECT_EQ(FSim.TlsConnections(), 1);

    // A new client opens connection 2, while FClient keeps reusing connection 1.
    THttpsClient second(FSim);
    second.Call("GET", "/api/v1/lists", {}, ApiHeaders(FToken));
    FClient.Call("GET", "/api/v1/lists", {}, ApiHeaders(FToken));
    requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[3].Connection, 2);
    EXPECT_EQ(requests[4].Connection, 1);
    EXPECT_EQ(FSim.TlsConnections(), 2);

    // ClearRequests empties only the record; the connection counter is zeroed separately by
    // ResetStats.
    FSim.ClearRequests();
    EXPECT_TRUE(FSim.Requests().empty());
    FSim.ResetStats();
    EXPECT_EQ(FSim.TlsConnections(), 0);
    THttpsClient third(FSim);
    // After the reset, connection numbering restarts at 1.
    third.Call("GET", "/api/v1/lists");
    EXPECT_EQ(FSim.TlsConnections(), 1);
    requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Connection, 1);
}

TEST_F(CloudSimControl, RecordKeepsBodiesThatAreNoUtf8) {
    // The length 14 is given explicitly so the two raw bytes 0xFF and 0xFE, which are not valid
    // UTF-8, stay in the body.
    Api("POST", "/api/v1/tasks", std::string("{\"title\":\"\xff\xfe\"}", 14));
    const auto requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Each invalid byte is recorded as U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(requests[1].Body, "{\"title\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// A simulator that runs for days must not grow without end.
TEST_F(CloudSimControl, RecordKeepsTheLatestRequestsWithBodiesCutAt64KiB) {
    const std::string title(100 * 1024, 'x');
    ASSERT_EQ(Api("POST", "/api/v1/tasks", R"({"list_id":3,"title":")" + title + R"("})").Status, 201);
    // GET /requests returns the record as a JSON array; index 0 is the token exchange and index 1
    // is this POST.
    const json first = json::parse(FSim.Control("GET", "/requests").Body).at(1);
    EXPECT_EQ(first.at("body").get<std::string>().size(), 64u * 1024);
    // body_size keeps the full length: 102400 title bytes plus the 24 bytes of
    // {"list_id":3,"title":" and "}, giving 102424.
    EXPECT_EQ(first.at("body_size"), title.size() + 24);
    // body_size appears only on records whose body was cut.
    EXPECT_FALSE(json::parse(FSim.Control("GET", "/requests").Body).at(0).contains("body_size"));

    // Together with the token exchange and the POST, 10002 requests are made. Only the latest
    // 10000 are kept, so the two oldest drop out and n=0 becomes the front.
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ(Api("GET", "/api/v1/lists?n=" + std::to_string(i)).Status, 200);
    const auto requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 10000u);
    EXPECT_EQ(requests.front().Target, "/api/v1/lists?n=0");
    EXPECT_EQ(requests.back().Target, "/api/v1/lists?n=9999");
}

TEST_F(CloudSimControl, TheLatest1000TokensStayValid) {
    const std::string oldest = FToken;
    std::string newest;
    for (int i = 0; i < 1000; ++i)
        newest = FetchToken(FClient);
    EXPECT_EQ(FClient.Call("GET", "/api/v1/lists", {}, ApiHeaders(oldest)).Status, 401);
    EXPECT_EQ(FClient.Call("GET", "/api/v1/lists", {}, ApiHeaders(newest)).Status, 200);
}

TEST_F(CloudSimControl, ResetRestoresTheSeedAndKeepsTokens) {
    const json seed = FSim.State();
    ASSERT_EQ(Api("POST", "/api/v1/tasks", R"({"list_id":3,"title":"New"})").Status, 201);
    ASSERT_EQ(Api("PATCH", "/api/v1/tasks/101", R"({"revision":1,"completed":true})").Status, 200);
    ASSERT_EQ(Api("DELETE", "/api/v1/tasks/201?revision=1").Status, 204);
    EXPECT_NE(FSim.State(), seed);
    // With times 0 this rule would fail every list request; the 200 after Reset shows that Reset
    // removes it.
    FSim.AddFault(R"({"path":"/api/v1/lists","status":500,"times":0})");

    FSim.Reset();
    EXPECT_EQ(FSim.State(), seed);
    EXPECT_TRUE(FSim.Requests().empty());
    EXPECT_EQ(FSim.TlsConnections(), 0);
    // Api still sends FToken, so the 200 also shows that tokens survive Reset.
    EXPECT_EQ(Api("GET", "/api/v1/lists").Status, 200);
    // New ids continue from the seed again.
    EXPECT_EQ(Api("POST", "/api/v1/tasks", R"({"list_id":3,"title":"New"})").Json().at("id"), 202);
}

TEST_F(CloudSimControl, StateShowsTheDataInApiForm) {
    const json state = FSim.State();
    // The seed holds 3 lists and 4 tasks.
    ASSERT_EQ(state.at("lists").size(), 3u);
    ASSERT_EQ(state.at("tasks").size(), 4u);
    EXPECT_EQ(state.at("lists"), Api("GET", "/api/v1/lists").Json());
    // The first task in the state is the first incomplete task of list 1 in the API answer.
    EXPECT_EQ(state.at("tasks").at(0), Api("GET", "/api/v1/tasks?list_id=1&completed=false").Json().at(0));
    EXPECT_EQ(state.at("tasks").at(3).at("title"), "Call \"Tom\"");
}

TEST_F(CloudSimControl, RefusesBadFaultRules) {
    const struct {
        const char* Rule;
        const char* Why;
    } refused[] = {
        {"", "body"},
        {"{\"status\":500", "body"},
        {"[]", "body"},
        {R"({"path":"/api/v1/lists"})", "no action"},
        {R"({"path":"/api/v1/lists","stall":100})", "unknown member"},
        {R"({"status":99})", "status"},
        {R"({"status":1000})", "status"},
        {R"({"status":"500"})", "status"},
        {R"({"status":500,"times":-1})", "times"},
        {R"({"reason":"x"})", "reason"},
        {R"({"status":500,"reason":"a\r\nX-Injected: 1"})", "single lines"},
        {R"({"location":"/a\nb"})", "single lines"},
        {R"({"stall_ms":-5})", "stall_ms"},
        {R"({"drop":"yes"})", "drop"},
    };
    // Each rule must be refused with 400, and the body must name the check that failed, matched as
    // a substring.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Rule);
        const TSimControlAnswer answer = FSim.Control("POST", "/faults", c.Rule);
        EXPECT_EQ(answer.Status, 400);
        EXPECT_NE(answer.Body.find(c.Why), std::string::npos) << answer.Body;
    }
    // AddFault turns a refusal into a runtime_error; {} is refused for having no action.
    EXPECT_THROW(FSim.AddFault("{}"), std::runtime_error);
    const int first = FSim.AddFault(R"({"drop":true,"path":"/nowhere"})");
    // AddFault returns consecutive ids.
    EXPECT_EQ(FSim.AddFault(R"({"stall_ms":1,"path":"/nowhere"})"), first + 1);
    // Rules on /nowhere leave other paths alone.
    EXPECT_EQ(Api("GET", "/api/v1/lists").Status, 200);
}

TEST_F(CloudSimControl, UnknownControlPathsAndMethods) {
    const struct {
        const char* Method;
        const char* Path;
        long Status;
    } cases[] = {
        {"GET", "/", 404},      {"GET", "/api/v1/lists", 404}, {"POST", "/requests", 405},
        {"PUT", "/stats", 405}, {"GET", "/faults", 405},       {"DELETE", "/state", 405},
        {"GET", "/reset", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
        // An unknown path gives 404; a known path with the wrong method gives 405.
        EXPECT_EQ(FSim.Control(c.Method, c.Path).Status, c.Status);
    }
    // The one remaining record is the fixture's token exchange.
    EXPECT_EQ(FSim.Requests().size(), 1u) << "control requests are not recorded";
}

} // namespace
} // namespace kelvora::test
