// The simulated cloud's API over real TLS: the token exchange, the authorization check, and the
// reading and changing of lists and tasks.

#include "SimHttps.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelvora::test {
namespace {

using nlohmann::json;

// The simulator's answers state lower-case utf-8, unlike the upper-case form the client puts in
// its own headers.
const char* const CJsonType = "application/json; charset=utf-8";

// Api calls with headers carrying the seed client id and FToken; FClient.Call without headers
// makes an unauthorized call.
class CloudSimApi : public CloudSimTest {};

// Each token request grants a fresh 40-hex-digit token and sets a session cookie, and a later
// grant does not invalidate earlier tokens.
TEST(CloudSimToken, GrantsFreshTokensThatAllStayValid) {
    TCloudSim sim;
    THttpsClient client(sim);
    const THttpsAnswer first =
        client.Call("POST", "/oauth/access_token", TokenBody(SeedClientID, SeedClientSecret, "goodcode"));
    ASSERT_EQ(first.Status, 200) << first.Body;
    EXPECT_EQ(first.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(first.Header("Content-Type"), CJsonType);
    const std::string token1 = first.Json().at("access_token").get<std::string>();
    EXPECT_TRUE(std::regex_match(token1, std::regex("[0-9a-f]{40}"))) << token1;
    EXPECT_TRUE(std::regex_match(first.Header("Set-Cookie").value_or(""),
                                 std::regex("sim_session=[0-9a-f]+; Path=/")))
        << first.Header("Set-Cookie").value_or("(none)");

    const std::string token2 = FetchToken(client);
    EXPECT_NE(token1, token2);
    for (const auto& token : {token1, token2})
        EXPECT_EQ(client.Call("GET", "/api/v1/lists", {}, ApiHeaders(token)).Status, 200) << token;
}

// Only the seed client id and secret with the code "goodcode", sent as a JSON object, are
// accepted. Every other body gets 400 with invalid_grant and no cookie. The client's initial token
// "-" is refused by the API.
TEST(CloudSimToken, RefusesEverythingButTheSeedCredentials) {
    TCloudSim sim;
    THttpsClient client(sim);
    const struct {
        const char* Name;
        std::string Body;
    } cases[] = {
        {"wrong code", TokenBody(SeedClientID, SeedClientSecret, "badcode")},
        {"wrong secret", TokenBody(SeedClientID, SeedClientSecret + "0", "goodcode")},
        {"wrong client id", TokenBody("ffffffffffffffffffff", SeedClientSecret, "goodcode")},
        {"code missing", json{{"client_id", SeedClientID}, {"client_secret", SeedClientSecret}}.dump()},
        {"code not a string",
         json{{"client_id", SeedClientID}, {"client_secret", SeedClientSecret}, {"code", 1}}.dump()},
        {"form instead of JSON",
         "client_id=" + SeedClientID + "&client_secret=" + SeedClientSecret + "&code=goodcode"},
        {"truncated JSON", TokenBody(SeedClientID, SeedClientSecret, "goodcode").substr(0, 30)},
        {"array", "[]"},
        {"empty body", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const THttpsAnswer answer = client.Call("POST", "/oauth/access_token", c.Body);
        EXPECT_EQ(answer.Status, 400);
        EXPECT_EQ(answer.Body, R"({"error":"invalid_grant"})");
        EXPECT_FALSE(answer.Header("Set-Cookie"));
    }
    EXPECT_EQ(client.Call("GET", "/api/v1/lists", {}, ApiHeaders("-")).Status, 401);
}

// The API needs both the seed client id and a token the simulator issued. Header names match
// regardless of case, and even a 401 answer carries the JSON content type.
TEST_F(CloudSimApi, ApiNeedsTheClientIDAndAnIssuedToken) {
    const struct {
        const char* Name;
        std::vector<std::string> Headers;
        long Status;
    } cases[] = {
        {"no headers", {}, 401},
        {"client id only", {"X-Client-ID: " + SeedClientID}, 401},
        {"token only", {"X-Access-Token: " + FToken}, 401},
        {"wrong client id", ApiHeaders(FToken, "ffffffffffffffffffff"), 401},
        {"token never issued", ApiHeaders(std::string(40, 'a')), 401},
        {"initial dash token", ApiHeaders("-"), 401},
        {"header names in other case", {"x-client-id: " + SeedClientID, "x-access-token: " + FToken}, 200},
        {"both right", ApiHeaders(FToken), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const char* target : {"/api/v1/lists", "/api/v1/tasks?list_id=1&completed=false"}) {
            const THttpsAnswer answer = FClient.Call("GET", target, {}, c.Headers);
            EXPECT_EQ(answer.Status, c.Status) << target;
            EXPECT_EQ(answer.Header("Content-Type"), CJsonType);
        }
    }
    // The check comes before the path is looked at.
    EXPECT_EQ(FClient.Call("GET", "/api/v1/nothing").Status, 401);
    // With valid headers the same unknown path now reaches routing and gets 404.
    EXPECT_EQ(Api("GET", "/api/v1/nothing").Status, 404);
}

// Lists come in id order with a fixed member order, and Content-Length always matches the body.
TEST_F(CloudSimApi, ListsComeInSeedOrderAndApiForm) {
    const THttpsAnswer answer = Api("GET", "/api/v1/lists");
    ASSERT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, R"([{"id":1,"title":"Shopping","list_type":"list","type":"list","revision":1},)"
                           R"({"id":2,"title":"Tom's list","list_type":"list","type":"list","revision":1},)"
                           R"({"id":3,"title":"Work","list_type":"list","type":"list","revision":1}])");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.Body.size()));
    EXPECT_EQ(answer.Header("Content-Type"), CJsonType);
}

// The order of query parameters does not matter, and a missing completed parameter selects the
// open tasks. An unknown list gives 404; a missing or non-numeric list_id, or a completed value
// other than true or false, gives 400.
TEST_F(CloudSimApi, TasksByListAndCompletedState) {
    const struct {
        std::string Query;
        long Status;
        std::vector<std::int64_t> IDs;
    } cases[] = {
        {"list_id=1&completed=false", 200, {101, 102}},
        {"list_id=1&completed=true", 200, {103}},
        {"completed=true&list_id=1", 200, {103}},
        {"list_id=2&completed=false", 200, {201}},
        {"list_id=2&completed=true", 200, {}},
        {"list_id=3&completed=false", 200, {}},
        {"list_id=1", 200, {101, 102}},
        {"list_id=99&completed=false", 404, {}},
        {"completed=false", 400, {}},
        {"list_id=abc&completed=false", 400, {}},
        {"list_id=1&completed=maybe", 400, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Query);
        const THttpsAnswer answer = Api("GET", "/api/v1/tasks?" + c.Query);
        ASSERT_EQ(answer.Status, c.Status) << answer.Body;
        // Only successful answers carry a task array to compare.
        if (c.Status != 200)
            continue;
        std::vector<std::int64_t> ids;
        for (const auto& task : answer.Json())
            ids.push_back(task.at("id").get<std::int64_t>());
        EXPECT_EQ(ids, c.IDs);
    }
}

TEST_F(CloudSimApi, TaskObjectsKeepTheirMemberOrderAndUtf8Titles) {
    const THttpsAnswer answer = Api("GET", "/api/v1/tasks?list_id=1&completed=false");
    ASSERT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body,
              R"([{"id":101,"created_at":"2016-11-08T15:00:46.000Z","title":"Buy milk","list_id":1,)"
              R"("starred":false,"completed":false,"revision":1,"type":"task"},)"
              R"({"id":102,"created_at":"2016-11-08T15:01:12.000Z","title":"Übung für Äpfel","list_id":1,)"
              R"("starred":true,"completed":false,"revision":1,"type":"task"}])");
    // A quote in a title is escaped with a backslash in the answer and compares equal once parsed.
    EXPECT_EQ(Api("GET", "/api/v1/tasks?list_id=2&completed=false").Json().at(0).at("title"), "Call \"Tom\"");
}

TEST_F(CloudSimApi, CreateAddsATaskAfterTheHighestID) {
    const THttpsAnswer created =
        Api("POST", "/api/v1/tasks",
            R"({"list_id":2,"title":"\u00dcber \"Caf\u00e9\" \u20ac 5","starred":true})");
    ASSERT_EQ(created.Status, 201) << created.Body;
    EXPECT_EQ(created.StatusLine, "HTTP/1.1 201 Created");
    const json task = created.Json();
    EXPECT_EQ(task.at("id"), 202);
    EXPECT_EQ(task.at("title"), "Über \"Café\" € 5");
    EXPECT_EQ(task.at("list_id"), 2);
    EXPECT_EQ(task.at("starred"), true);
    EXPECT_EQ(task.at("completed"), false);
    EXPECT_EQ(task.at("revision"), 1);
    EXPECT_EQ(task.at("type"), "task");
    EXPECT_TRUE(std::regex_match(task.at("created_at").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(TaskIDs("list_id=2&completed=false"), (std::vector<std::int64_t>{201, 202}));

    const THttpsAnswer done =
        Api("POST", "/api/v1/tasks", R"({"list_id":3,"title":"Done","completed":true})");
    ASSERT_EQ(done.Status, 201);
    EXPECT_EQ(done.Json().at("id"), 203);
    EXPECT_EQ(done.Json().at("starred"), false);
    EXPECT_EQ(TaskIDs("list_id=3&completed=true"), std::vector<std::int64_t>{203});
}

TEST_F(CloudSimApi, CreateRefusesBadRequestsWithoutChangingData) {
    // A snapshot of the whole state, compared at the end, proves that no refused request changed
    // anything.
    const json before = FSim.State();
    const struct {
        const char* Body;
        long Status;
    } cases[] = {
        {R"({"list_id":99,"title":"x"})", 404},
        {R"({"list_id":1})", 400},
        {R"({"title":"x"})", 400},
        {R"({"list_id":"1","title":"x"})", 400},
        {R"({"list_id":1,"title":7})", 400},
        {R"({"list_id":1,"title":"x","starred":"yes"})", 400},
        {R"({"list_id":1,"title":"x")", 400},
        {R"([{"list_id":1,"title":"x"}])", 400},
        {"", 400},
    };
    // An unknown list gives 404; a missing or wrongly typed member, broken JSON, an array and an
    // empty body all give 400.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        const THttpsAnswer answer = Api("POST", "/api/v1/tasks", c.Body);
        EXPECT_EQ(answer.Status, c.Status) << answer.Body;
        EXPECT_EQ(answer.Header("Content-Type"), CJsonType);
    }
    EXPECT_EQ(FSim.State(), before);
}

// Each accepted PATCH counts the revision up by one and keeps created_at. Setting completed moves
// 101 into list 1's completed tasks next to 103.
TEST_F(CloudSimApi, PatchAppliesChangesAndCountsTheRevision) {
    const THttpsAnswer changed =
        Api("PATCH", "/api/v1/tasks/101",
            R"({"revision":1,"title":"Buy oat milk","completed":true,"starred":true})");
    ASSERT_EQ(changed.Status, 200) << changed.Body;
    const json task = changed.Json();
    EXPECT_EQ(task.at("revision"), 2);
    EXPECT_EQ(task.at("title"), "Buy oat milk");
    EXPECT_EQ(task.at("completed"), true);
    EXPECT_EQ(task.at("starred"), true);
    EXPECT_EQ(task.at("created_at"), "2016-11-08T15:00:46.000Z");
    EXPECT_EQ(TaskIDs("list_id=1&completed=true"), (std::vector<std::int64_t>{101, 103}));

    // The old revision is stale now; the task stays as the first change left it.
    const THttpsAnswer stale = Api("PATCH", "/api/v1/tasks/101", R"({"revision":1,"title":"Lost"})");
    EXPECT_EQ(stale.Status, 409);
    EXPECT_EQ(stale.StatusLine, "HTTP/1.1 409 Conflict");
    EXPECT_EQ(FSim.State().at("tasks").at(0), task);

    // A PATCH may carry only some members: moving to list 3 keeps the new title, and the revision
    // goes from 2 to 3.
    const THttpsAnswer moved = Api("PATCH", "/api/v1/tasks/101", R"({"revision":2,"list_id":3})");
    ASSERT_EQ(moved.Status, 200);
    EXPECT_EQ(moved.Json().at("revision"), 3);
    EXPECT_EQ(moved.Json().at("title"), "Buy oat milk");
    EXPECT_EQ(TaskIDs("list_id=3&completed=true"), std::vector<std::int64_t>{101});
}

// The revision must equal the current one, so 2 and 0 are both stale for a task at 1. A missing or
// wrongly typed member gives 400. An unknown list, an unknown id, id 0 with the client's default
// record, and an id that is not a plain number all give 404.
TEST_F(CloudSimApi, PatchRefusesBadRequestsWithoutChangingData) {
    const json before = FSim.State();
    const struct {
        const char* Target;
        const char* Body;
        long Status;
    } cases[] = {
        {"/api/v1/tasks/101", R"({"revision":2,"title":"x"})", 409},
        {"/api/v1/tasks/101", R"({"revision":0,"title":"x"})", 409},
        {"/api/v1/tasks/101", R"({"title":"x"})", 400},
        {"/api/v1/tasks/101", R"({"revision":"1","title":"x"})", 400},
        {"/api/v1/tasks/101", R"({"revision":1,"completed":"true"})", 400},
        {"/api/v1/tasks/101", R"({"revision":1,"list_id":99})", 404},
        {"/api/v1/tasks/101", R"({"revision":1,)", 400},
        {"/api/v1/tasks/101", "", 400},
        {"/api/v1/tasks/999", R"({"revision":1,"title":"x"})", 404},
        {"/api/v1/tasks/0", R"({"revision":0,"title":"","completed":false,"starred":false})", 404},
        {"/api/v1/tasks/abc", R"({"revision":1})", 404},
        {"/api/v1/tasks/-101", R"({"revision":1})", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Target) + " " + c.Body);
        EXPECT_EQ(Api("PATCH", c.Target, c.Body).Status, c.Status);
    }
    EXPECT_EQ(FSim.State(), before);
}

// Delete takes the revision from the query. A wrong revision gives 409, a missing, empty or
// non-numeric one gives 400, and an unknown id gives 404; every refusal has a body.
TEST_F(CloudSimApi, DeleteNeedsTheCurrentRevision) {
    const struct {
        const char* Target;
        long Status;
    } refused[] = {
        {"/api/v1/tasks/103?revision=2", 409},
        {"/api/v1/tasks/103?revision=0", 409},
        {"/api/v1/tasks/103", 400},
        {"/api/v1/tasks/103?revision=", 400},
        {"/api/v1/tasks/103?revision=x", 400},
        {"/api/v1/tasks/999?revision=1", 404},
        {"/api/v1/tasks/0?revision=0", 404},
    };
    const json before = FSim.State();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.Target);
        const THttpsAnswer answer = Api("DELETE", c.Target);
        EXPECT_EQ(answer.Status, c.Status);
        EXPECT_FALSE(answer.Body.empty());
    }
    EXPECT_EQ(FSim.State(), before);

    // A successful delete answers 204 with neither a body nor a Content-Length header.
    const THttpsAnswer deleted = Api("DELETE", "/api/v1/tasks/103?revision=1");
    EXPECT_EQ(deleted.Status, 204);
    EXPECT_EQ(deleted.StatusLine, "HTTP/1.1 204 No Content");
    EXPECT_EQ(deleted.Body, "");
    EXPECT_FALSE(deleted.Header("Content-Length"));
    EXPECT_EQ(TaskIDs("list_id=1&completed=true"), std::vector<std::int64_t>{});
    // Repeating the delete finds no task and gets 404.
    EXPECT_EQ(Api("DELETE", "/api/v1/tasks/103?revision=1").Status, 404);
    // The connection stays usable after an answer without a body.
    EXPECT_EQ(Api("GET", "/api/v1/lists").Status, 200);
    // All calls of this test went over one TLS connection, so the simulator keeps a connection
    // open between requests.
    EXPECT_EQ(FSim.TlsConnections(), 1);
}

// An unknown path gives 404; a known path used with the wrong method gives 405. Both error answers
// still have the JSON content type and a Content-Length matching the body.
TEST_F(CloudSimApi, UnknownPathsAndMethods) {
    const struct {
        const char* Method;
        const char* Target;
        long Status;
    } cases[] = {
        {"GET", "/", 404},
        {"GET", "/api/v2/lists", 404},
        {"GET", "/oauth/nothing", 404},
        {"PUT", "/api/v1/lists", 405},
        {"DELETE", "/api/v1/tasks", 405},
        {"GET", "/api/v1/tasks/101", 405},
        {"GET", "/oauth/access_token", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
        const THttpsAnswer answer = Api(c.Method, c.Target);
        EXPECT_EQ(answer.Status, c.Status);
        EXPECT_EQ(answer.Header("Content-Type"), CJsonType);
        EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.Body.size()));
    }
}

} // namespace
} // namespace kelvora::test
