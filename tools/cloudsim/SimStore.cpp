#include "SimStore.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace kelvora {

namespace {

using TJson = nlohmann::ordered_json;

const char* const CJsonType = "application/json; charset=utf-8";
const char* const CHtmlType = "text/html; charset=utf-8";
const std::string_view CTasksPath = "/api/v1/tasks";
const std::int64_t CMaxStallMs = 600000;

// A request whose content is unusable; becomes a 400 answer.
struct TBadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("no random bytes available");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The current UTC time in the API's stamp form, e.g. 2016-11-08T15:00:46.000Z.
std::string NowStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return buf;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> HeaderValue(const TSimHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (EqualsNoCase(n, name))
            return v;
    return std::nullopt;
}

// Strict decimal: an optional minus sign and digits only, within 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
    std::int64_t value = 0;
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Form-style decoding of a query value: %XX and "+" for a space; a stray "%" stays as it is.
std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every byte but the unreserved characters becomes %XX, so the result is safe in a URL, a header
// and an HTML attribute alike.
std::string PercentEncode(std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The first value of a query parameter, decoded.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
    const std::size_t q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

TSimAnswer JsonAnswer(int status, const TJson& body) {
    TSimAnswer answer;
    answer.Status = status;
    answer.Headers.emplace_back("Content-Type", CJsonType);
    answer.Body = body.dump();
    return answer;
}

TSimAnswer MethodNotAllowed(std::string_view allow) {
    TSimAnswer answer = SimErrorAnswer(405, "method_not_allowed");
    answer.Headers.emplace_back("Allow", allow);
    return answer;
}

TSimAnswer HtmlAnswer(int status, std::string_view title, std::string_view bodyHtml) {
    TSimAnswer answer;
    answer.Status = status;
    answer.Headers.emplace_back("Content-Type", CHtmlType);
    answer.Body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(title) +
                  "</title></head>\n<body>\n" + std::string(bodyHtml) + "\n</body></html>\n";
    return answer;
}

TJson ListJson(const TSimList& list) {
    return {{"id", list.ID},
            {"title", list.Title},
            {"list_type", "list"},
            {"type", "list"},
            {"revision", list.Revision}};
}

TJson TaskJson(const TSimTask& task) {
    return {{"id", task.ID},
            {"created_at", task.CreatedAt},
            {"title", task.Title},
            {"list_id", task.ListID},
            {"starred", task.Starred},
            {"completed", task.Completed},
            {"revision", task.Revision},
            {"type", "task"}};
}

// The body of a change request: a JSON object, else a 400.
TJson ParseBodyObject(const std::string& body) {
    TJson json = TJson::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw TBadRequest("the body is no JSON object");
    return json;
}

// Typed members of a JSON object: nullopt when absent, TBadRequest (or `what`) when of another type.
template <class TError = TBadRequest>
std::optional<std::int64_t> IntMember(const TJson& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->template get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        throw TError(std::string("\"") + name + "\" must be an integer");
    return it->template get<std::int64_t>();
}

template <class TError = TBadRequest>
std::optional<std::string> StringMember(const TJson& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_string())
        throw TError(std::string("\"") + name + "\" must be a string");
    return it->template get<std::string>();
}

template <class TError = TBadRequest> std::optional<bool> BoolMember(const TJson& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_boolean())
        throw TError(std::string("\"") + name + "\" must be true or false");
    return it->template get<bool>();
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A redirect target for the consent page: an absolute http(s) address without spaces or control
// characters, since it ends up in a Location header.
bool IsUsableRedirect(std::string_view uri) {
    if (uri.rfind("http://", 0) != 0 && uri.rfind("https://", 0) != 0)
        return false;
    return std::none_of(uri.begin(), uri.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string TextMember(const TJson& object, const char* name, bool required) {
    const auto value = StringMember<std::runtime_error>(object, name);
    if (!value && required)
        throw std::runtime_error(std::string("\"") + name + "\" is missing");
    return value.value_or("");
}

const TJson& ArrayMember(const TJson& object, const char* name) {
    static const TJson empty = TJson::array();
    const auto it = object.find(name);
    if (it == object.end())
        return empty;
    if (!it->is_array())
        throw std::runtime_error(std::string("\"") + name + "\" must be an array");
    return *it;
}

std::int64_t RequiredInt(const TJson& object, const char* name) {
    const auto value = IntMember<std::runtime_error>(object, name);
    if (!value)
        throw std::runtime_error(std::string("\"") + name + "\" is missing");
    return *value;
}

} // namespace

TSimAnswer SimErrorAnswer(int status, std::string_view error, std::string_view message) {
    TJson body = {{"error", error}};
    if (!message.empty())
        body["message"] = message;
    return JsonAnswer(status, body);
}

std::string_view DemoSeedJson() {
    static constexpr std::string_view seed =
#include "DemoSeed.inc"
        ;
    return seed;
}

TSimSeed ParseSeed(std::string_view json) {
    TJson doc;
    try {
        doc = TJson::parse(json);
    } catch (const TJson::exception& e) {
        throw std::runtime_error(std::string("the seed is no valid JSON: ") + e.what());
    }
    if (!doc.is_object())
        throw std::runtime_error("the seed must be a JSON object");
    TSimSeed seed;
    try {
        seed.ClientID = TextMember(doc, "client_id", true);
        seed.ClientSecret = TextMember(doc, "client_secret", true);
        for (const auto& code : ArrayMember(doc, "codes")) {
            if (!code.is_string())
                throw std::runtime_error("\"codes\" must hold strings");
            seed.Codes.push_back(code.get<std::string>());
        }
        for (const auto& item : ArrayMember(doc, "lists")) {
            if (!item.is_object())
                throw std::runtime_error("every element of \"lists\" must be an object");
            TSimList list;
            list.ID = RequiredInt(item, "id");
            list.Title = TextMember(item, "title", true);
            list.Revision = IntMember<std::runtime_error>(item, "revision").value_or(1);
            for (const auto& other : seed.Lists)
                if (other.ID == list.ID)
                    throw std::runtime_error("list id " + std::to_string(list.ID) + " appears twice");
            seed.Lists.push_back(list);
        }
        for (const auto& item : ArrayMember(doc, "tasks")) {
            if (!item.is_object())
                throw std::runtime_error("every element of \"tasks\" must be an object");
            TSimTask task;
            task.ID = RequiredInt(item, "id");
            task.CreatedAt = TextMember(item, "created_at", false);
            if (task.CreatedAt.empty())
                task.CreatedAt = "2016-11-08T15:00:46.000Z";
            task.Title = TextMember(item, "title", true);
            task.ListID = RequiredInt(item, "list_id");
            task.Starred = BoolMember<std::runtime_error>(item, "starred").value_or(false);
            task.Completed = BoolMember<std::runtime_error>(item, "completed").value_or(false);
            task.Revision = IntMember<std::runtime_error>(item, "revision").value_or(1);
            for (const auto& other : seed.Tasks)
                if (other.ID == task.ID)
                    throw std::runtime_error("task id " + std::to_string(task.ID) + " appears twice");
            if (std::none_of(seed.Lists.begin(), seed.Lists.end(),
                             [&](const TSimList& l) { return l.ID == task.ListID; }))
                throw std::runtime_error("task " + std::to_string(task.ID) + " names the unknown list " +
                                         std::to_string(task.ListID));
            seed.Tasks.push_back(task);
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("bad seed: ") + e.what());
    }
    return seed;
}

TSimAnswer TSimFault::Answer() const {
    TSimAnswer answer;
    answer.Status = Status.value_or(Location ? 302 : 200);
    answer.Reason = Reason;
    answer.Headers.emplace_back("Content-Type", CJsonType);
    if (Location)
        answer.Headers.emplace_back("Location", *Location);
    answer.Body = Body.value_or("");
    return answer;
}

TSimStore::TSimStore(TSimSeed seed) : FSeed(std::move(seed)), FLists(FSeed.Lists), FTasks(FSeed.Tasks) {}

std::int64_t TSimStore::OpenConnection() {
    std::lock_guard lock(FLock);
    return ++FTlsConnections;
}

std::optional<TSimFault> TSimStore::Receive(std::int64_t connection, const TSimRequest& request) {
    std::string_view path, query;
    SplitTarget(request.Target, path, query);
    TRecord record{connection, request, std::nullopt};
    if (record.Request.Body.size() > SimRecordBodyLimit) {
        record.FullBodySize = record.Request.Body.size();
        record.Request.Body.resize(SimRecordBodyLimit);
    }
    std::lock_guard lock(FLock);
    FRecords.push_back(std::move(record));
    if (FRecords.size() > SimRecordLimit)
        FRecords.pop_front();
    for (auto it = FFaults.begin(); it != FFaults.end(); ++it) {
        if ((it->Method && *it->Method != request.Method) || (it->Path && *it->Path != path) ||
            (it->Query && *it->Query != query))
            continue;
        TSimFault fault = *it;
        if (it->Times == 1)
            FFaults.erase(it);
        else if (it->Times > 1)
            --it->Times;
        return fault;
    }
    return std::nullopt;
}

TSimAnswer TSimStore::HandleApi(const TSimRequest& request) {
    std::string_view path, query;
    SplitTarget(request.Target, path, query);
    std::lock_guard lock(FLock);
    try {
        if (path == "/oauth/access_token")
            return request.Method == "POST" ? TokenExchange(request) : MethodNotAllowed("POST");
        if (path == "/oauth/authorize" || path == "/oauth/authorize/allow" || path == "/oauth/authorize/deny")
            return request.Method == "GET" ? Authorize(path, query) : MethodNotAllowed("GET");
        if (path == "/api/v1" || path.rfind("/api/v1/", 0) == 0) {
            const auto clientID = HeaderValue(request.Headers, "X-Client-ID");
            const auto token = HeaderValue(request.Headers, "X-Access-Token");
            if (!clientID || *clientID != FSeed.ClientID || !token || !FTokens.count(*token))
                return SimErrorAnswer(401, "unauthorized");
            return Api(request, path, query);
        }
        return SimErrorAnswer(404, "not_found");
    } catch (const TBadRequest& e) {
        return SimErrorAnswer(400, "bad_request", e.what());
    }
}

TSimAnswer TSimStore::TokenExchange(const TSimRequest& request) {
    const TJson body = TJson::parse(request.Body, nullptr, false);
    bool granted = false;
    if (body.is_object()) {
        const auto field = [&](const char* name) -> std::optional<std::string> {
            const auto it = body.find(name);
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
    if (FTokenOrder.size() > SimTokenLimit) {
        FTokens.erase(FTokenOrder.front());
        FTokenOrder.pop_front();
    }
    TSimAnswer answer = JsonAnswer(200, {{"access_token", token}});
    answer.Headers.emplace_back("Set-Cookie", "sim_session=" + RandomHex(16) + "; Path=/");
    return answer;
}

TSimAnswer TSimStore::Authorize(std::string_view path, std::string_view query) {
    const std::string clientID = QueryParam(query, "client_id").value_or("");
    const std::string redirect = QueryParam(query, "redirect_uri").value_or("");
    const std::string state = QueryParam(query, "state").value_or("");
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
    if (path == "/oauth/authorize")
        return HtmlAnswer(200, "Authorize access",
                          "<h1>Authorize access</h1>\n<p>The application <b>" + HtmlEscape(clientID) +
                              "</b> asks to read and change your lists and tasks.</p>\n"
                              "<p><a id=\"allow\" href=\"/oauth/authorize/allow?" +
                              params + "\">Allow</a>\n<a id=\"deny\" href=\"/oauth/authorize/deny?" + params +
                              "\">Deny</a></p>");
    std::string location =
        redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "state=" + PercentEncode(state);
    if (path == "/oauth/authorize/deny")
        location += "&error=access_denied";
    else if (FSeed.Codes.empty())
        location += "&error=server_error";
    else
        location += "&code=" + PercentEncode(FSeed.Codes.front());
    TSimAnswer answer = HtmlAnswer(302, "Redirect", "<p>Redirecting.</p>");
    answer.Headers.emplace_back("Location", location);
    return answer;
}

TSimAnswer TSimStore::Api(const TSimRequest& request, std::string_view path, std::string_view query) {
    if (path == "/api/v1/lists") {
        if (request.Method != "GET")
            return MethodNotAllowed("GET");
        TJson lists = TJson::array();
        for (const auto& list : FLists)
            lists.push_back(ListJson(list));
        return JsonAnswer(200, lists);
    }
    if (path == CTasksPath) {
        if (request.Method == "GET")
            return GetTasks(query);
        if (request.Method == "POST")
            return CreateTask(request.Body);
        return MethodNotAllowed("GET, POST");
    }
    if (path.size() > CTasksPath.size() + 1 && path.rfind(CTasksPath, 0) == 0 &&
        path[CTasksPath.size()] == '/') {
        const std::string_view idText = path.substr(CTasksPath.size() + 1);
        const auto id = ParseInt64(idText);
        if (!id || idText.front() == '-')
            return SimErrorAnswer(404, "not_found");
        if (request.Method == "PATCH")
            return PatchTask(*id, request.Body);
        if (request.Method == "DELETE")
            return DeleteTask(*id, query);
        return MethodNotAllowed("PATCH, DELETE");
    }
    return SimErrorAnswer(404, "not_found");
}

TSimAnswer TSimStore::GetTasks(std::string_view query) {
    const auto listText = QueryParam(query, "list_id");
    if (!listText)
        return SimErrorAnswer(400, "bad_request", "list_id is missing");
    const auto listID = ParseInt64(*listText);
    if (!listID)
        return SimErrorAnswer(400, "bad_request", "list_id must be an integer");
    const std::string completedText = QueryParam(query, "completed").value_or("false");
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

TSimAnswer TSimStore::CreateTask(const std::string& body) {
    const TJson json = ParseBodyObject(body);
    const auto listID = IntMember(json, "list_id");
    const auto title = StringMember(json, "title");
    const auto starred = BoolMember(json, "starred");
    const auto completed = BoolMember(json, "completed");
    if (!listID || !title)
        throw TBadRequest("list_id and title are required");
    if (!FindList(*listID))
        return SimErrorAnswer(404, "not_found");
    TSimTask task;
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

TSimAnswer TSimStore::PatchTask(std::int64_t id, const std::string& body) {
    const TJson json = ParseBodyObject(body);
    TSimTask* task = FindTask(id);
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

TSimAnswer TSimStore::DeleteTask(std::int64_t id, std::string_view query) {
    const auto it = std::find_if(FTasks.begin(), FTasks.end(), [&](const TSimTask& t) { return t.ID == id; });
    if (it == FTasks.end())
        return SimErrorAnswer(404, "not_found");
    const auto revisionText = QueryParam(query, "revision");
    if (!revisionText)
        return SimErrorAnswer(400, "bad_request", "revision is missing");
    const auto revision = ParseInt64(*revisionText);
    if (!revision)
        return SimErrorAnswer(400, "bad_request", "revision must be an integer");
    if (*revision != it->Revision)
        return SimErrorAnswer(409, "conflict", "the revision is not the current one");
    FTasks.erase(it);
    TSimAnswer answer;
    answer.Status = 204;
    answer.Headers.emplace_back("Content-Type", CJsonType);
    return answer;
}

TSimList* TSimStore::FindList(std::int64_t id) {
    const auto it = std::find_if(FLists.begin(), FLists.end(), [&](const TSimList& l) { return l.ID == id; });
    return it == FLists.end() ? nullptr : &*it;
}

TSimTask* TSimStore::FindTask(std::int64_t id) {
    const auto it = std::find_if(FTasks.begin(), FTasks.end(), [&](const TSimTask& t) { return t.ID == id; });
    return it == FTasks.end() ? nullptr : &*it;
}

TSimAnswer TSimStore::HandleControl(const TSimRequest& request) {
    std::string_view path, query;
    SplitTarget(request.Target, path, query);
    const std::string& method = request.Method;
    std::lock_guard lock(FLock);
    const auto text = [](std::string body) {
        TSimAnswer answer;
        answer.Headers.emplace_back("Content-Type", CJsonType);
        answer.Body = std::move(body);
        return answer;
    };
    const TJson done = TJson::object();
    if (path == "/requests") {
        if (method == "GET")
            return text(RequestsJson());
        if (method == "DELETE") {
            FRecords.clear();
            return JsonAnswer(200, done);
        }
        return MethodNotAllowed("GET, DELETE");
    }
    if (path == "/stats") {
        if (method == "GET")
            return JsonAnswer(200, {{"tls_connections", FTlsConnections}});
        if (method == "DELETE") {
            FTlsConnections = 0;
            return JsonAnswer(200, done);
        }
        return MethodNotAllowed("GET, DELETE");
    }
    if (path == "/faults") {
        if (method == "POST")
            return AddFault(request.Body);
        if (method == "DELETE") {
            FFaults.clear();
            return JsonAnswer(200, done);
        }
        return MethodNotAllowed("POST, DELETE");
    }
    if (path == "/state") {
        if (method != "GET")
            return MethodNotAllowed("GET");
        return text(StateJson());
    }
    if (path == "/reset") {
        if (method != "POST")
            return MethodNotAllowed("POST");
        FLists = FSeed.Lists;
        FTasks = FSeed.Tasks;
        FRecords.clear();
        FFaults.clear();
        FTlsConnections = 0;
        return JsonAnswer(200, done);
    }
    return SimErrorAnswer(404, "not_found");
}

TSimAnswer TSimStore::AddFault(const std::string& body) {
    static const std::set<std::string> known = {"method", "path", "query",    "times", "status",
                                                "reason", "body", "stall_ms", "drop",  "location"};
    try {
        const TJson json = ParseBodyObject(body);
        // A misspelt member would silently make a rule that does nothing; refuse it instead.
        for (const auto& [key, value] : json.items())
            if (!known.count(key))
                throw TBadRequest("unknown member \"" + key + "\"");
        TSimFault fault;
        fault.Method = StringMember(json, "method");
        fault.Path = StringMember(json, "path");
        fault.Query = StringMember(json, "query");
        fault.Times = IntMember(json, "times").value_or(1);
        const auto status = IntMember(json, "status");
        fault.Reason = StringMember(json, "reason");
        fault.Body = StringMember(json, "body");
        fault.StallMs = IntMember(json, "stall_ms").value_or(0);
        fault.Drop = BoolMember(json, "drop").value_or(false);
        fault.Location = StringMember(json, "location");
        if (fault.Times < 0)
            throw TBadRequest("times must be 0 (forever) or more");
        if (status && (*status < 200 || *status > 999))
            throw TBadRequest("status must lie between 200 and 999");
        if (fault.StallMs < 0 || fault.StallMs > CMaxStallMs)
            throw TBadRequest("stall_ms must lie between 0 and " + std::to_string(CMaxStallMs));
        if (fault.Reason && !status)
            throw TBadRequest("reason needs a status");
        if ((fault.Reason && HasLineBreak(*fault.Reason)) ||
            (fault.Location && HasLineBreak(*fault.Location)))
            throw TBadRequest("reason and location must be single lines");
        if (status)
            fault.Status = static_cast<int>(*status);
        if (!fault.Answers() && !fault.Drop && fault.StallMs == 0)
            throw TBadRequest("the rule has no action (status, body, location, stall_ms or drop)");
        fault.ID = FNextFaultID++;
        FFaults.push_back(fault);
        return JsonAnswer(200, {{"id", fault.ID}});
    } catch (const TBadRequest& e) {
        return SimErrorAnswer(400, "bad_request", e.what());
    }
}

std::string TSimStore::StateJson() const {
    TJson state = {{"lists", TJson::array()}, {"tasks", TJson::array()}};
    for (const auto& list : FLists)
        state["lists"].push_back(ListJson(list));
    for (const auto& task : FTasks)
        state["tasks"].push_back(TaskJson(task));
    return state.dump();
}

std::string TSimStore::RequestsJson() const {
    TJson records = TJson::array();
    for (const auto& record : FRecords) {
        TJson headers = TJson::array();
        for (const auto& [name, value] : record.Request.Headers)
            headers.push_back({name, value});
        TJson entry = {{"connection", record.Connection},
                       {"method", record.Request.Method},
                       {"target", record.Request.Target},
                       {"headers", headers},
                       {"body", record.Request.Body}};
        if (record.FullBodySize)
            entry["body_size"] = *record.FullBodySize;
        records.push_back(std::move(entry));
    }
    // Bodies and headers are raw bytes; invalid UTF-8 is shown as U+FFFD rather than failing the dump.
    return records.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

} // namespace kelvora
