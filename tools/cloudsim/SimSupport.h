#pragma once

// What the parts of the simulated cloud share: the JSON type, answers, the reading of requests and
// of JSON members.
#include "SimStore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora::sim {

using TJson = nlohmann::ordered_json;

inline constexpr const char* CJsonType = "application/json; charset=utf-8";
inline constexpr const char* CHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view CTasksPath = "/api/v1/tasks";
inline constexpr std::int64_t CMaxStallMs = 600000;

// A request whose content is unusable; becomes a 400 answer.
struct TBadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string RandomHex(std::size_t Bytes);

// The current UTC time in the API's stamp form, e.g. 2016-11-08T15:00:46.000Z.
std::string NowStamp();

bool EqualsNoCase(std::string_view A, std::string_view B);

std::optional<std::string> HeaderValue(const TSimHeaders& Headers, std::string_view Name);

// Strict decimal: an optional minus sign and digits only, within 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view Text);

// Form-style decoding of a query value: %XX and "+" for a space; a stray "%" stays as it is.
std::string PercentDecode(std::string_view Text);

// Every byte but the unreserved characters becomes %XX, so the result is safe in a URL, a header
// and an HTML attribute alike.
std::string PercentEncode(std::string_view Text);

std::string HtmlEscape(std::string_view Text);

// The first value of a query parameter, decoded.
std::optional<std::string> QueryParam(std::string_view Query, std::string_view Name);

void SplitTarget(std::string_view Target, std::string_view& Path, std::string_view& Query);

TSimAnswer JsonAnswer(int Status, const TJson& Body);

TSimAnswer MethodNotAllowed(std::string_view Allow);

TSimAnswer HtmlAnswer(int Status, std::string_view Title, std::string_view BodyHtml);

TJson ListJson(const TSimList& List);

TJson TaskJson(const TSimTask& Task);

// The body of a change request: a JSON object, else a 400.
TJson ParseBodyObject(const std::string& Body);

// Typed members of a JSON object: nullopt when absent, TBadRequest (or `what`) when of another type.
template <class TError = TBadRequest>
std::optional<std::int64_t> IntMember(const TJson& Object, const char* Name) {
    const auto it = Object.find(Name);
    if (it == Object.end())
        return std::nullopt;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->template get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        throw TError(std::string("\"") + Name + "\" must be an integer");
    return it->template get<std::int64_t>();
}

template <class TError = TBadRequest>
std::optional<std::string> StringMember(const TJson& Object, const char* Name) {
    const auto it = Object.find(Name);
    if (it == Object.end())
        return std::nullopt;
    if (!it->is_string())
        throw TError(std::string("\"") + Name + "\" must be a string");
    return it->template get<std::string>();
}

template <class TError = TBadRequest> std::optional<bool> BoolMember(const TJson& Object, const char* Name) {
    const auto it = Object.find(Name);
    if (it == Object.end())
        return std::nullopt;
    if (!it->is_boolean())
        throw TError(std::string("\"") + Name + "\" must be true or false");
    return it->template get<bool>();
}

bool HasLineBreak(std::string_view Text);

// A redirect target for the consent page: an absolute http(s) address without spaces or control
// characters, since it ends up in a Location header.
bool IsUsableRedirect(std::string_view Uri);

std::string TextMember(const TJson& Object, const char* Name, bool Required);

const TJson& ArrayMember(const TJson& Object, const char* Name);

std::int64_t RequiredInt(const TJson& Object, const char* Name);

} // namespace kelvora::sim
