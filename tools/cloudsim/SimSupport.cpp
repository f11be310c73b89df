#include "SimSupport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace kelvora::sim {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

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

} // namespace kelvora::sim
