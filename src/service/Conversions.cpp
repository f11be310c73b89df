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
std::invalid_argument NotInteger(std::string_view Text) {
    return std::invalid_argument("'" + Abbreviate(Text, QuotedChars) + "' is not a valid integer value");
}

// A number in the platform's format: blanks, sign, digits with an optional "." fraction, an
// optional exponent, blanks.
bool TryStrToFloat(std::string_view Text, double& Value) {
    std::size_t i = 0;
    const std::size_t n = Text.size();
    while (i < n && Text[i] == ' ')
        ++i;
    const std::size_t start = i;
    if (i < n && (Text[i] == '+' || Text[i] == '-'))
        ++i;
    std::size_t digits = 0;
    while (i < n && Text[i] >= '0' && Text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < n && Text[i] == '.') {
        ++i;
        while (i < n && Text[i] >= '0' && Text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (Text[i] == 'e' || Text[i] == 'E')) {
        ++i;
        if (i < n && (Text[i] == '+' || Text[i] == '-'))
            ++i;
        std::size_t expDigits = 0;
        while (i < n && Text[i] >= '0' && Text[i] <= '9') {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
    }
    const std::size_t end = i;
    while (i < n && Text[i] == ' ')
        ++i;
    if (i != n)
        return false;
    const std::string number(Text.substr(start, end - start));
    errno = 0;
    Value = std::strtod(number.c_str(), nullptr);
    return errno != ERANGE && std::isfinite(Value);
}

} // namespace

std::int64_t ParamToInt64(std::string_view Text) {
    if (const std::optional<std::int64_t> value = ReadInteger(Text, CommandInteger64))
        return *value;
    throw NotInteger(Text);
}

bool ParamToBool(std::string_view Text) {
    double number;
    if (TryStrToFloat(Text, number))
        return number != 0;
    if (SameTextAscii(Text, "True"))
        return true;
    if (SameTextAscii(Text, "False"))
        return false;
    throw std::invalid_argument("'" + Abbreviate(Text, QuotedChars) + "' is not a valid boolean value");
}

} // namespace kelvora
