// The simulated cloud's API: the token exchange, the consent page, lists and tasks.
#include "SimStore.h"

#include "SimSupport.h"

namespace kelvora {

using namespace sim;

// FLock is held for the whole request, so every handler reads and changes the tokens, lists and
// tasks without interleaving. Any /api/v1 path needs an X-Client-ID equal to the seed's client and
// an X-Access-Token currently in FTokens, else 401. A TBadRequest thrown by any handler becomes a
// 400 carrying its message.
TSimAnswer TSimStore::HandleApi(const TSimRequest& Request) {
    std::string_view path, query;
    SplitTarget(Request.Target, path, query);
    std::lock_guard lock(FLock);
    try {
        if (path == "/oauth/access_token")
            return Request.Method == "POST" ? TokenExchange(Request) : MethodNotAllowed("POST");
        if (path == "/oauth/authorize" || path == "/oauth/authorize/allow" || path == "/oauth/authorize/deny")
            return Request.Method == "GET" ? Authorize(path, query) : MethodNotAllowed("GET");
        // rfind at position 0 is a prefix test; the separate "/api/v1" check admits the bare path,
        // which then passes authorization and gets 404 from Api.
        if (path == "/api/v1" || path.rfind("/api/v1/", 0) == 0) {
            const auto clientID = HeaderValue(Request.Headers, "X-Client-ID");
            const auto token = HeaderValue(Request.Headers, "X-Access-Token");
            if (!clientID || *clientID != FSeed.ClientID || !token || !FTokens.count(*token))
                return SimErrorAnswer(401, "unauthorized");
            return Api(Request, path, query);
        }
        return SimErrorAnswer(404, "not_found");
    } catch (const TBadRequest& e) {
        return SimErrorAnswer(400, "bad_request", e.what());
    }
}

// The body is parsed without exceptions, so malformed JSON, a non-object or a field that is not a
// string all end in invalid_grant. The code must be one of the seed codes; this function does not
// remove a code once it is used.
TSimAnswer TSimStore::TokenExchange(const TSimRequest& Request) {
    const TJson body = TJson::parse(Request.Body, nullptr, false);
    bool granted = false;
    if (body.is_object()) {
        const auto field = [&](const char* Name) -> std::optional<std::string> {
            const auto it = body.find(Name);
            return it != body.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        };
        const auto code = field("code");
        granted = field("client_id") == FSeed.ClientID && field("client_secret") == FSeed.ClientSecret &&
                  code && std::find(FSeed.Codes.begin(), FSeed.Codes.end(), *code) != FSeed.Codes.end();
    }
    if (!granted)
        return SimErrorAnswer(400, "invalid_grant");
    const std::string token = RandomHex(20);
    FTokens.insert(token);
    FTokenOrder.push_back(token);
    // FTokenOrder keeps tokens in issue order, so past SimTokenLimit the oldest one stops being
    // accepted; with a limit of 3, the fourth exchange invalidates the first token.
    if (FTokenOrder.size() > SimTokenLimit) {
        FTokens.erase(FTokenOrder.front());
        FTokenOrder.pop_front();
    }
    TSimAnswer answer = JsonAnswer(200, {{"access_token", token}});
    // A fresh random value on every exchange; nothing in this file reads it back.
    answer.Headers.emplace_back("Set-Cookie", "sim_session=" + RandomHex(16) + "; Path=/");
    return answer;
}

// Missing parameters become empty strings, so a missing client_id fails the client check. The bare
// path shows a consent page whose Allow and Deny links repeat the same three parameters,
// percent-encoded.
TSimAnswer TSimStore::Authorize(std::string_view Path, std::string_view Query) {
    const std::string clientID = QueryParam(Query, "client_id").value_or("");
    const std::string redirect = QueryParam(Query, "redirect_uri").value_or("");
    const std::string state = QueryParam(Query, "state").value_or("");
    if (clientID != FSeed.ClientID)
        return HtmlAnswer(400, "Authorization failed",
                          "<h1>Authorization failed</h1>\n<p>The application &quot;" + HtmlEscape(clientID) +
                              "&quot; is not known.</p>");
    if (!IsUsableRedirect(redirect))
        return HtmlAnswer(
            400, "Authorization failed",
            "<h1>Authorization failed</h1>\n<p>The redirect address is missing or invalid.</p>");
    const std::string params = "client_id=" + PercentEncode(clientID) +
                               "&redirect_uri=" + PercentEncode(redirect) + "&state=" + PercentEncode(state);
    if (Path == "/oauth/authorize")
        return HtmlAnswer(200, "Authorize access",
                          "<h1>Authorize access</h1>\n<p>The application <b>" + HtmlEscape(clientID) +
                              "</b> asks to read and change your lists and tasks.</p>\n"
                              "<p><a id=\"allow\" href=\"/oauth/authorize/allow?" +
                              params + "\">Allow</a>\n<a id=\"deny\" href=\"/oauth/authorize/deny?" + params +
                              "\">Deny</a></p>");
    // The separator depends on whether the redirect already has a query: "/cb" becomes
    // "/cb?state=s", while "/cb?x=1" becomes "/cb?x=1&state=s".
    std::string location =
        redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "state=" + PercentEncode(state);
    // Deny reports access_denied; allow gives the first seed code, or server_error when there are
    // no codes.
    if (Path == "/oauth/authorize/deny")
        location += "&error=access_denied";
    else if (FSeed.Codes.empty())
        location += "&error=server_error";
    else
        location += "&code=" + PercentEncode(FSeed.Codes.front());
    TSimAnswer answer = HtmlAnswer(302, "Redirect", "<p>Redirecting.</p>");
    answer.Headers.emplace_back("Location", location);
    return answer;
}

TSimAnswer TSimStore::Api(const TSimRequest& Request, std::string_view Path, std::string_view Query) {
    if (Path == "/api/v1/lists") {
        if (Request.Method != "GET")
            return MethodNotAllowed("GET");
        TJson lists = TJson::array();
        for (const auto& list : FLists)
            lists.push_back(ListJson(list));
        return JsonAnswer(200, lists);
    }
    if (Path == CTasksPath) {
        if (Request.Method == "GET")
            return GetTasks(Query);
        if (Request.Method == "POST")
            return CreateTask(Request.Body);
        return MethodNotAllowed("GET, POST");
    }
    // The size check leaves at least one character after the slash, so idText is never empty when
    // front() is read; a leading '-' is turned away, so negative IDs give 404.
    if (Path.size() > CTasksPath.size() + 1 && Path.rfind(CTasksPath, 0) == 0 &&
        Path[CTasksPath.size()] == '/') {
        const std::string_view idText = Path.substr(CTasksPath.size() + 1);
        const auto id = ParseInt64(idText);
        if (!id || idText.front() == '-')
            return SimErrorAnswer(404, "not_found");
        if (Request.Method == "PATCH")
            return PatchTask(*id, Request.Body);
        if (Request.Method == "DELETE")
            return DeleteTask(*id, Query);
        return MethodNotAllowed("PATCH, DELETE");
    }
    return SimErrorAnswer(404, "not_found");
}

// list_id must be present and an integer, and completed, false by default, must be exactly "true"
// or "false"; only then is the list looked up. Only tasks matching both the list and the completed
// flag are returned.
TSimAnswer TSimStore::GetTasks(std::string_view Query) {
    const auto listText = QueryParam(Query, "list_id");
    if (!listText)
        return SimErrorAnswer(400, "bad_request", "list_id is missing");
    const auto listID = ParseInt64(*listText);
    if (!listID)
        return SimErrorAnswer(400, "bad_request", "list_id must be an integer");
    const std::string completedText = QueryParam(Query, "completed").value_or("false");
    if (completedText != "true" && completedText != "false")
        return SimErrorAnswer(400, "bad_request", "completed must be true or false");
    if (!FindList(*listID))
        return SimErrorAnswer(404, "not_found");
    const bool completed = completedText == "true";
    TJson tasks = TJson::array();
    for (const auto& task : FTasks)
        if (task.ListID == *listID && task.Completed == completed)
            tasks.push_back(TaskJson(task));
    return JsonAnswer(200, tasks);
}

// Missing list_id or title throws TBadRequest, which HandleApi turns into a 400.
TSimAnswer TSimStore::CreateTask(const std::string& Body) {
    const TJson json = ParseBodyObject(Body);
    const auto listID = IntMember(json, "list_id");
    const auto title = StringMember(json, "title");
    const auto starred = BoolMember(json, "starred");
    const auto completed = BoolMember(json, "completed");
    if (!listID || !title)
        throw TBadRequest("list_id and title are required");
    if (!FindList(*listID))
        return SimErrorAnswer(404, "not_found");
    TSimTask task;
    // The new ID is one more than the largest existing one, counting from the default ID: with IDs
    // 3 and 7 the new task gets 8, and once 8 is deleted the next task gets 8 again.
    for (const auto& other : FTasks)
        task.ID = std::max(task.ID, other.ID);
    ++task.ID;
    task.CreatedAt = NowStamp();
    task.Title = *title;
    task.ListID = *listID;
    task.Starred = starred.value_or(false);
    task.Completed = completed.value_or(false);
    task.Revision = 1;
    FTasks.push_back(task);
    return JsonAnswer(201, TaskJson(task));
}

// The task is looked up before the revision is checked, so an unknown ID gives 404 even without a
// revision. A stale revision gives 409, and an unknown target list is rejected before any field
// changes. Only the fields present are changed, and the revision rises on every successful patch,
// even one that sets no field.
TSimAnswer TSimStore::PatchTask(std::int64_t Id, const std::string& Body) {
    const TJson json = ParseBodyObject(Body);
    TSimTask* task = FindTask(Id);
    if (!task)
        return SimErrorAnswer(404, "not_found");
    const auto revision = IntMember(json, "revision");
    const auto title = StringMember(json, "title");
    const auto completed = BoolMember(json, "completed");
    const auto starred = BoolMember(json, "starred");
    const auto listID = IntMember(json, "list_id");
    if (!revision)
        throw TBadRequest("revision is required");
    if (*revision != task->Revision)
        return SimErrorAnswer(409, "conflict", "the revision is not the current one");
    if (listID && !FindList(*listID))
        return SimErrorAnswer(404, "not_found");
    if (title)
        task->Title = *title;
    if (completed)
        task->Completed = *completed;
    if (starred)
        task->Starred = *starred;
    if (listID)
        task->ListID = *listID;
    ++task->Revision;
    return JsonAnswer(200, TaskJson(*task));
}

// The revision comes from the query rather than a body; an unknown task gives 404 before the
// revision is checked.
TSimAnswer TSimStore::DeleteTask(std::int64_t Id, std::string_view Query) {
    const auto it = std::find_if(FTasks.begin(), FTasks.end(), [&](const TSimTask& T) { return T.ID == Id; });
    if (it == FTasks.end())
        return SimErrorAnswer(404, "not_found");
    const auto revisionText = QueryParam(Query, "revision");
    if (!revisionText)
        return SimErrorAnswer(400, "bad_request", "revision is missing");
    const auto revision = ParseInt64(*revisionText);
    if (!revision)
        return SimErrorAnswer(400, "bad_request", "revision must be an integer");
    if (*revision != it->Revision)
        return SimErrorAnswer(409, "conflict", "the revision is not the current one");
    FTasks.erase(it);
    // Status 204 carries the JSON content type but no body.
    TSimAnswer answer;
    answer.Status = 204;
    answer.Headers.emplace_back("Content-Type", CJsonType);
    return answer;
}

} // namespace kelvora
