// Fault rules: the simulated cloud answering with chosen statuses and bodies, stalling, dropping
// connections and redirecting, for the requests a rule matches.

#include "SimHttps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kelvora::test {
namespace {

using nlohmann::json;
// Tests fault rules, which are JSON objects added with FSim.AddFault. A rule matches on method
// (case-sensitive), exact path and exact query, and any of these left out matches everything. A
// matching rule can replace the answer's status, reason and body, stall before answering, close
// the connection, or redirect with a Location. times counts uses: it is 1 by default and 0 means
// no limit. The first matching rule that still has uses wins. A faulted request never reaches the
// real handler, so the data is left unchanged. Answers are compared with CSeedLists, the seed's
// list answer byte for byte.
class CloudSimFaults : public CloudSimTest {};

// Field order and the apostrophe in Tom's list must match the simulator's serialisation exactly.
const char* const CSeedLists =
    R"([{"id":1,"title":"Shopping","list_type":"list","type":"list","revision":1},)"
    R"({"id":2,"title":"Tom's list","list_type":"list","type":"list","revision":1},)"
    R"({"id":3,"title":"Work","list_type":"list","type":"list","revision":1}])";

TEST_F(CloudSimFaults, StatusAndBodyReplaceOneAnswer) {
    // An empty reason, or a status with no standard phrase such as 299, leaves "HTTP/1.1 <code> "
    // with a trailing space. A rule with a body and no status answers 200 OK.
    const struct {
        const char* Name;
        json Rule;
        std::string StatusLine;
        std::string Body;
    } cases[] = {
        {"status without reason", {{"status", 503}, {"reason", ""}}, "HTTP/1.1 503 ", ""},
        {"standard reason", {{"status", 500}}, "HTTP/1.1 500 Internal Server Error", ""},
        {"own reason", {{"status", 400}, {"reason", "Bad Authcode"}}, "HTTP/1.1 400 Bad Authcode", ""},
        {"status with no standard phrase", {{"status", 299}}, "HTTP/1.1 299 ", ""},
        {"truncated array", {{"status", 200}, {"body", R"([{"id":1)"}}, "HTTP/1.1 200 OK", R"([{"id":1)"},
        {"object instead of array", {{"body", "{}"}}, "HTTP/1.1 200 OK", "{}"},
        {"null element",
         {{"body", R"([{"id":1,"title":"A","type":"list"},null,{"id":2,"title":"B","type":"list"}])"}},
         "HTTP/1.1 200 OK",
         R"([{"id":1,"title":"A","type":"list"},null,{"id":2,"title":"B","type":"list"}])"},
        {"element without type",
         {{"body", R"([{"id":1,"title":"A"}])"}},
         "HTTP/1.1 200 OK",
         R"([{"id":1,"title":"A"}])"},
        {"error with body",
         {{"status", 409}, {"body", R"({"error":"x"})"}},
         "HTTP/1.1 409 Conflict",
         R"({"error":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case is pinned to GET /api/v1/lists, so only the fields under test differ between
        // cases.
        json rule = c.Rule;
        rule["method"] = "GET";
        rule["path"] = "/api/v1/lists";
        FSim.AddFault(rule.dump());
        const THttpsAnswer faulted = Api("GET", "/api/v1/lists");
        EXPECT_EQ(faulted.StatusLine, c.StatusLine);
        EXPECT_EQ(faulted.Body, c.Body);
        // Content-Length always equals the replaced body's size, which is 0 when the body is
        // empty.
        EXPECT_EQ(faulted.Header("Content-Length"), std::to_string(c.Body.size()));
        // One use by default; the next request gets the real answer on the same connection.
        const THttpsAnswer normal = Api("GET", "/api/v1/lists");
        EXPECT_EQ(normal.StatusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(normal.Body, CSeedLists);
    }
    // All answers, faulted or not, came over FClient's single connection, so a replaced answer
    // does not close it.
    EXPECT_EQ(FSim.TlsConnections(), 1);
}

TEST_F(CloudSimFaults, AFaultedChangeIsNotApplied) {
    const json before = FSim.State();
    FSim.AddFault(R"({"method":"POST","path":"/api/v1/tasks","status":500})");
    // The PATCH rule answers 200 with its own body, so a success status alone does not prove the
    // change was applied.
    FSim.AddFault(R"({"method":"PATCH","path":"/api/v1/tasks/101","status":200,"body":"{}"})");
    FSim.AddFault(R"({"method":"DELETE","path":"/api/v1/tasks/103","status":204})");
    EXPECT_EQ(Api("POST", "/api/v1/tasks", R"({"list_id":1,"title":"x"})").Status, 500);
    EXPECT_EQ(Api("PATCH", "/api/v1/tasks/101", R"({"revision":1,"title":"x"})").Body, "{}");
    const THttpsAnswer deleted = Api("DELETE", "/api/v1/tasks/103?revision=1");
    EXPECT_EQ(deleted.Status, 204);
    // A 204 answer carries no Content-Length header.
    EXPECT_FALSE(deleted.Header("Content-Length"));
    // None of the three changes reached the data.
    EXPECT_EQ(FSim.State(), before);
    // The POST rule had one use, so a second POST reaches the handler.
    EXPECT_EQ(Api("POST", "/api/v1/tasks", R"({"list_id":1,"title":"x"})").Status, 201);
}

// Cases show that the query must equal the whole query string in the same order, the path must
// match exactly, "post" does not match POST, and a missing method or path matches anything.
TEST_F(CloudSimFaults, RulesMatchMethodPathAndExactQuery) {
    const struct {
        const char* Rule;
        const char* Method;
        const char* Target;
        bool Hit;
    } cases[] = {
        {R"({"method":"GET","path":"/api/v1/tasks","query":"list_id=2&completed=true","status":599})", "GET",
         "/api/v1/tasks?list_id=2&completed=true", true},
        {R"({"method":"GET","path":"/api/v1/tasks","query":"list_id=2&completed=true","status":599})", "GET",
         "/api/v1/tasks?list_id=2&completed=false", false},
        {R"({"method":"GET","path":"/api/v1/tasks","query":"list_id=2&completed=true","status":599})", "GET",
         "/api/v1/tasks?completed=true&list_id=2", false},
        {R"({"method":"GET","path":"/api/v1/tasks","status":599})", "GET",
         "/api/v1/tasks?list_id=1&completed=false", true},
        {R"({"method":"GET","path":"/api/v1/tasks","status":599})", "GET", "/api/v1/tasks/101", false},
        {R"({"method":"POST","path":"/api/v1/tasks","status":599})", "GET", "/api/v1/tasks?list_id=1", false},
        {R"({"method":"post","path":"/api/v1/tasks","status":599})", "POST", "/api/v1/tasks", false},
        {R"({"path":"/api/v1/tasks/101","status":599})", "PATCH", "/api/v1/tasks/101", true},
        {R"({"path":"/api/v1/tasks/101","status":599})", "DELETE", "/api/v1/tasks/101?revision=1", true},
        {R"({"method":"DELETE","status":599})", "DELETE", "/api/v1/tasks/201?revision=1", true},
        {R"({"method":"DELETE","status":599})", "GET", "/api/v1/lists", false},
        {R"({"path":"/oauth/access_token","status":599})", "POST", "/oauth/access_token", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Rule) + " / " + c.Method + " " + c.Target);
        // Rules that missed keep their unused use, so they are cleared before each case.
        FSim.ClearFaults();
        FSim.AddFault(c.Rule);
        // A hit is detected only by status 599. Any other status, including a real error, counts
        // as a miss. Every method sends the same revision body.
        EXPECT_EQ(Api(c.Method, c.Target, R"({"revision":1})").Status == 599, c.Hit);
    }
}

// Traced cases: the default of one use gives 501, 200, 200; times 2 gives 501, 501, 200; times 0
// never runs out. With two matching rules, the first wins until it is spent. A rule for another
// path is skipped.
TEST_F(CloudSimFaults, TimesCountsUsesAndTheFirstMatchingRuleWins) {
    const struct {
        std::vector<const char*> Rules;
        std::vector<long> Statuses;
    } cases[] = {
        {{R"({"path":"/api/v1/lists","status":501})"}, {501, 200, 200}},
        {{R"({"path":"/api/v1/lists","status":501,"times":2})"}, {501, 501, 200}},
        {{R"({"path":"/api/v1/lists","status":501,"times":0})"}, {501, 501, 501, 501}},
        {{R"({"path":"/api/v1/lists","status":501})", R"({"path":"/api/v1/lists","status":502,"times":0})"},
         {501, 502, 502}},
        {{R"({"path":"/api/v1/tasks","status":501})", R"({"path":"/api/v1/lists","status":502,"times":2})"},
         {502, 502, 200}},
    };
    for (const auto& c : cases) {
        // The trace is labelled with the last rule, which is the one that differs between the
        // two-rule cases.
        SCOPED_TRACE(c.Rules.back());
        FSim.ClearFaults();
        for (const char* rule : c.Rules)
            FSim.AddFault(rule);
        std::vector<long> statuses;
        for (std::size_t i = 0; i < c.Statuses.size(); ++i)
            statuses.push_back(Api("GET", "/api/v1/lists").Status);
        EXPECT_EQ(statuses, c.Statuses);
    }
    FSim.AddFault(R"({"path":"/api/v1/lists","status":501,"times":0})");
    // ClearFaults removes even a rule with no use limit.
    FSim.ClearFaults();
    EXPECT_EQ(Api("GET", "/api/v1/lists").Status, 200);
}

TEST_F(CloudSimFaults, StallsDelayAnswersWithoutHoldingUpOthers) {
    using TSteadyClock = std::chrono::steady_clock;
    // More stalled connections than the simulator has threads.
    constexpr int StalledCount = 6;
    // times is 6, so each of the six concurrent connections is stalled once.
    FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","stall_ms":1500,"times":6})");
    std::atomic<int> stalledDone = 0;
    std::vector<std::future<std::pair<THttpsAnswer, TSteadyClock::duration>>> stalled;
    for (int i = 0; i < StalledCount; ++i) {
        // The lambda captures FSim, FToken and stalledDone by reference; every future is joined
        // below, before they go out of scope.
        stalled.push_back(std::async(std::launch::async, [&] {
            THttpsClient own(FSim);
            const auto start = TSteadyClock::now();
            THttpsAnswer answer = own.Call("GET", "/api/v1/lists", {}, ApiHeaders(FToken));
            ++stalledDone;
            return std::make_pair(answer, TSteadyClock::now() - start);
        }));
    }
    // Wait until all stalled requests have arrived, then ask on another connection meanwhile.
    for (int i = 0; i < 500 && FSim.Requests().size() < 1 + StalledCount; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Before this, the test waits up to 500 × 10 ms for the record to hold the token exchange plus
    // six stalled requests. This call uses FClient's own connection and must finish while all six
    // are still stalled, so stalledDone must still be 0.
    const THttpsAnswer quick = Api("GET", "/api/v1/tasks?list_id=1&completed=true");
    EXPECT_EQ(quick.Status, 200);
    EXPECT_EQ(stalledDone, 0) << "the stalls held up another connection";

    for (auto& future : stalled) {
        const auto [answer, took] = future.get();
        // Each stalled call waited at least the full 1500 ms before its real answer came.
        EXPECT_GE(took, std::chrono::milliseconds(1500));
        // After the stall the request goes on normally.
        EXPECT_EQ(answer.Status, 200);
        EXPECT_EQ(answer.Body, CSeedLists);
    }

    // A stall combines with a status: the client waits 300 ms, then gets 504 with an empty reason.
    FSim.AddFault(R"({"path":"/api/v1/lists","stall_ms":300,"status":504,"reason":""})");
    const auto start = TSteadyClock::now();
    EXPECT_EQ(Api("GET", "/api/v1/lists").StatusLine, "HTTP/1.1 504 ");
    EXPECT_GE(TSteadyClock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(CloudSimFaults, DropClosesTheConnectionWithoutAnAnswer) {
    FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","drop":true})");
    THttpsClient fresh(FSim);
    const THttpsAnswer dropped = fresh.Call("GET", "/api/v1/lists", {}, ApiHeaders(FToken));
    // A dropped connection gives no status line; the client reports status -1 and a curl error.
    EXPECT_EQ(dropped.Status, -1);
    EXPECT_EQ(dropped.StatusLine, "");
    EXPECT_NE(dropped.Error, CURLE_OK);
    // The single use is spent, so the same client gets a real answer, over a new connection.
    EXPECT_EQ(fresh.Call("GET", "/api/v1/lists", {}, ApiHeaders(FToken)).Status, 200);

    // On a reused connection curl sends the request once more on a new one; two uses drop both.
    FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","drop":true,"times":2})");
    // FClient's connection is reused, so curl's retry on a new connection takes the second use,
    // and both attempts are dropped.
    EXPECT_EQ(Api("GET", "/api/v1/lists").Status, -1);
    EXPECT_EQ(Api("GET", "/api/v1/lists").Status, 200);
}

TEST_F(CloudSimFaults, LocationRedirects) {
    FSim.AddFault(R"({"path":"/api/v1/lists","location":"/api/v1/tasks?list_id=2&completed=false"})");
    const THttpsAnswer redirect = Api("GET", "/api/v1/lists");
    // A location with no status answers 302 Found.
    EXPECT_EQ(redirect.StatusLine, "HTTP/1.1 302 Found");
    EXPECT_EQ(redirect.Header("Location"), "/api/v1/tasks?list_id=2&completed=false");

    FSim.AddFault(
        R"({"path":"/api/v1/lists","location":"/api/v1/tasks?list_id=2&completed=false","status":307})");
    // The record is cleared so it holds only the redirected request and the request it leads to.
    FSim.ClearRequests();
    FClient.FollowRedirects(true);
    const THttpsAnswer followed = Api("GET", "/api/v1/lists");
    // With status 307 and redirects followed, the client ends at the list 2 query, whose single
    // incomplete task is 201.
    EXPECT_EQ(followed.Status, 200);
    ASSERT_EQ(followed.Json().size(), 1u);
    EXPECT_EQ(followed.Json().at(0).at("id"), 201);
    const auto requests = FSim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Target, "/api/v1/tasks?list_id=2&completed=false");
}

} // namespace
} // namespace kelvora::test
