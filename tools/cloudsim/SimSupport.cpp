/*
 * Helpers that the request handling shares: random hex strings, UTC stamps, case-insensitive
 * header lookup, strict integer parsing, query decoding and encoding, HTML escaping, building
 * JSON, HTML and error answers, JSON views of lists and tasks, and typed reading of JSON members.
 * The functions keep no state of their own, apart from the static empty array that ArrayMember
 * hands out.
 */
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

// Gives the value of one hex digit in either case, or -1 for any other character; PercentDecode
// uses the -1 to leave a malformed escape as it is.
int HexValue(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

} // namespace

// Each random byte becomes two lowercase hex digits, high nibble first, so 20 bytes give 40
// characters; if the random source fails, the function throws instead of returning a shorter
// string.
std::string RandomHex(std::size_t Bytes) {
    std::vector<unsigned char> raw(Bytes);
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
    // The milliseconds past the whole second come from the same time point as secs, so both parts
    // agree; 1234567 ms since the epoch gives 567.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char buf[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
    return buf;
}

bool EqualsNoCase(std::string_view A, std::string_view B) {
    // The four-iterator form of std::equal returns false when the lengths differ, so "Host" never
    // matches "Hos". The cast to unsigned char keeps tolower defined for bytes above 127.
    return std::equal(A.begin(), A.end(), B.begin(), B.end(), [](char X, char Y) {
        return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
    });
}

std::optional<std::string> HeaderValue(const TSimHeaders& Headers, std::string_view Name) {
    // The first header whose name matches in any case wins; later duplicates are ignored.
    for (const auto& [n, v] : Headers)
        if (EqualsNoCase(n, Name))
            return v;
    return std::nullopt;
}

// Strict decimal: an optional minus sign and digits only, within 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view Text) {
    std::int64_t value = 0;
    // Empty text and a leading plus give nullopt. from_chars then refuses leading whitespace and
    // out-of-range values, and the end check refuses trailing characters. So "-42" gives -42,
    // while "42 ", "+42" and a number beyond 64 bits give nullopt.
    if (Text.empty() || Text.front() == '+')
        return std::nullopt;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (ec != std::errc() || end != Text.data() + Text.size())
        return std::nullopt;
    return value;
}

// Form-style decoding of a query value: %XX and "+" for a space; a stray "%" stays as it is.
std::string PercentDecode(std::string_view Text) {
    std::string out;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '+') {
            out += ' ';
        } else if (Text[i] == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0 &&
                   HexValue(Text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
            i += 2;
        } else {
            out += Text[i];
        }
    }
    return out;
}

// Every byte but the unreserved characters becomes %XX, so the result is safe in a URL, a header
// and an HTML attribute alike.
std::string PercentEncode(std::string_view Text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : Text) {
        // Letters, digits and - . _ ~ pass through; anything else becomes an uppercase escape, so
        // "a b/" becomes "a%20b%2F".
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

std::string HtmlEscape(std::string_view Text) {
    std::string out;
    // Both quote kinds are escaped as well as & < >, so the result can go into element text or
    // into an attribute quoted either way.
    for (char c : Text) {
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
std::optional<std::string> QueryParam(std::string_view Query, std::string_view Name) {
    // Pairs are split on '&' and each name is decoded before the comparison, so "list%5Fid=2"
    // matches list_id. In "a=1&b&a=2", a gives "1", and b gives an empty string because it has no
    // '='.
    while (!Query.empty()) {
        const std::size_t amp = Query.find('&');
        const std::string_view pair = Query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq)) == Name)
            return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        Query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

void SplitTarget(std::string_view Target, std::string_view& Path, std::string_view& Query) {
    // Path and Query are views into Target, which must outlive them; without '?' the whole target
    // is the path and the query is empty.
    const std::size_t q = Target.find('?');
    Path = Target.substr(0, q);
    Query = q == std::string_view::npos ? std::string_view() : Target.substr(q + 1);
}

TSimAnswer JsonAnswer(int Status, const TJson& Body) {
    TSimAnswer answer;
    answer.Status = Status;
    answer.Headers.emplace_back("Content-Type", CJsonType);
    // ordered_json keeps members in insertion order, so the compact body lists them as the caller
    // built them.
    answer.Body = Body.dump();
    return answer;
}

TSimAnswer MethodNotAllowed(std::string_view Allow) {
    TSimAnswer answer = SimErrorAnswer(405, "method_not_allowed");
    answer.Headers.emplace_back("Allow", Allow);
    return answer;
}

TSimAnswer HtmlAnswer(int Status, std::string_view Title, std::string_view BodyHtml) {
    TSimAnswer answer;
    answer.Status = Status;
    // Title and BodyHtml are inserted as they are, so any request text in them has to be escaped
    // by the caller.
    answer.Headers.emplace_back("Content-Type", CHtmlType);
    answer.Body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + std::string(Title) +
                  "</title></head>\n<body>\n" + std::string(BodyHtml) + "\n</body></html>\n";
    return answer;
}

TJson ListJson(const TSimList& List) {
    // Each list carries both "list_type" and "type", each with the fixed value "list".
    return {{"id", List.ID},
            {"title", List.Title},
            {"list_type", "list"},
            {"type", "list"},
            {"revision", List.Revision}};
}

TJson TaskJson(const TSimTask& Task) {
    return {{"id", Task.ID},
            {"created_at", Task.CreatedAt},
            {"title", Task.Title},
            {"list_id", Task.ListID},
            {"starred", Task.Starred},
            {"completed", Task.Completed},
            {"revision", Task.Revision},
            {"type", "task"}};
}

// The body of a change request: a JSON object, else a 400.
TJson ParseBodyObject(const std::string& Body) {
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw, so
    // bad JSON and valid non-objects such as [] both end in the same TBadRequest.
    TJson json = TJson::parse(Body, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw TBadRequest("the body is no JSON object");
    return json;
}

bool HasLineBreak(std::string_view Text) {
    return Text.find_first_of("\r\n") != std::string_view::npos;
}

// A redirect target for the consent page: an absolute http(s) address without spaces or control
// characters, since it ends up in a Location header.
bool IsUsableRedirect(std::string_view Uri) {
    // rfind at position 0 acts as a prefix test. After the cast, only space, control characters
    // and DEL are refused, so bytes from 0x80 up pass.
    if (Uri.rfind("http://", 0) != 0 && Uri.rfind("https://", 0) != 0)
        return false;
    return std::none_of(Uri.begin(), Uri.end(),
                        [](char C) { return static_cast<unsigned char>(C) <= 0x20 || C == 0x7f; });
}

std::string TextMember(const TJson& Object, const char* Name, bool Required) {
    // Unlike the template default, the helpers from here on throw plain runtime_error rather than
    // TBadRequest, for a wrong type and for a missing required member; an absent optional member
    // gives an empty string.
    const auto value = StringMember<std::runtime_error>(Object, Name);
    if (!value && Required)
        throw std::runtime_error(std::string("\"") + Name + "\" is missing");
    return value.value_or("");
}

const TJson& ArrayMember(const TJson& Object, const char* Name) {
    // When the member is absent, the function returns a reference to this static empty array, so
    // the reference stays valid after the call; a member that is not an array throws.
    static const TJson empty = TJson::array();
    const auto it = Object.find(Name);
    if (it == Object.end())
        return empty;
    if (!it->is_array())
        throw std::runtime_error(std::string("\"") + Name + "\" must be an array");
    return *it;
}

std::int64_t RequiredInt(const TJson& Object, const char* Name) {
    // Accepts any JSON integer that fits in int64; a missing member, a float or a larger unsigned
    // value throws runtime_error.
    const auto value = IntMember<std::runtime_error>(Object, Name);
    if (!value)
        throw std::runtime_error(std::string("\"") + Name + "\" is missing");
    return *value;
}

} // namespace kelvora::sim
