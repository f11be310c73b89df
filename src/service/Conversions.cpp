#include "service/Conversions.h"

#include "shell/TextUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kelvora {

namespace {

// The message quotes the value, cut short: it goes into the log, and a request may carry a
// value of up to 1 MiB.
std::invalid_argument NotInteger(std::string_view text) {
    return std::invalid_argument("'" + Abbreviate(text, QuotedChars) + "' is not a valid integer value");
}

// A number in the platform's format: blanks, sign, digits with an optional "." fraction, an
// optional exponent, blanks.
bool TryStrToFloat(std::string_view text, double& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] == ' ')
        ++i;
    const std::size_t start = i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    const std::size_t end = i;
    while (i < n && text[i] == ' ')
        ++i;
    if (i != n)
        return false;
    const std::string number(text.substr(start, end - start));
    errno = 0;
    value = std::strtod(number.c_str(), nullptr);
    return errno != ERANGE && std::isfinite(value);
}

} // namespace

std::int64_t ParamToInt64(std::string_view text) {
    if (const std::optional<std::int64_t> value = ReadInteger(text, CommandInteger64))
        return *value;
    throw NotInteger(text);
}

bool ParamToBool(std::string_view text) {
    double number;
    if (TryStrToFloat(text, number))
        return number != 0;
    if (SameTextAscii(text, "True"))
        return true;
    if (SameTextAscii(text, "False"))
        return false;
    throw std::invalid_argument("'" + Abbreviate(text, QuotedChars) + "' is not a valid boolean value");
}

} // namespace kelvora
