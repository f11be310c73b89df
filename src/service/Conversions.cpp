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
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= text.size())
        throw NotInteger(text);
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (hex) {
            const int d = HexDigit(text[i]);
            if (d < 0 || value > (UINT64_MAX >> 4))
                throw NotInteger(text);
            value = (value << 4) | static_cast<std::uint64_t>(d);
        } else {
            if (text[i] < '0' || text[i] > '9')
                throw NotInteger(text);
            const auto d = static_cast<std::uint64_t>(text[i] - '0');
            if (value > (9223372036854775808ULL - d) / 10)
                throw NotInteger(text);
            value = value * 10 + d;
        }
    }
    if (hex) {
        // Up to 16 hexadecimal digits are a 64-bit pattern.
        const auto pattern = negative ? 0 - value : value;
        return static_cast<std::int64_t>(pattern);
    }
    if (negative)
        return value == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(value);
    if (value > static_cast<std::uint64_t>(INT64_MAX))
        throw NotInteger(text);
    return static_cast<std::int64_t>(value);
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
