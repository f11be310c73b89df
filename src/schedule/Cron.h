#pragma once

#include "platform/Clock.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvora {

// A modulo element with the divisor 0.
class TDivByZeroError : public std::runtime_error {
public:
    TDivByZeroError() : std::runtime_error("Division by zero") {}
};

// The field text with every range element "a-b" replaced by the values a to b joined by ","
// (the empty text when b is less than a). A bound that is not an integer raises
// std::invalid_argument. Meant for showing a field; a range of more values than any field could
// use raises std::length_error instead of building a text of that size.
std::string ExpandRanges(std::string_view Field);

// The field text with every modulo element "/n" (or "\n"; any text in front of the slash is
// ignored) replaced by the values 0 to 59 divisible by n. A divisor that is not an integer raises
// std::invalid_argument, the divisor 0 TDivByZeroError.
std::string ExpandModulo(std::string_view Field);

// True when all five fields of the expression (minutes, hours, days, months, weekdays 1 = Monday)
// match the local time of Clock(). Raises std::invalid_argument for fewer than five fields or a
// bad range bound or divisor in any field, TDivByZeroError for a divisor 0. Every other malformed
// element matches nothing.
bool CronMatchesNow(std::string_view Expression);
// The same against a given local time, for a caller that decides several things for one instant.
bool CronMatches(std::string_view Expression, const TDateTime& Now);

// For those who write an expression: why it names a value that no clock reading can match (minutes
// 0-59, hours 0-23, days 1-31, months 1-12, weekdays 1-7 or names), holds an element that matches
// nothing, an empty range or field, or more than five fields; "" when it has none of these. Raises
// what CronMatches raises. The matcher itself accepts all of these.
std::string CronRangeError(std::string_view Expression);

} // namespace kelvora
