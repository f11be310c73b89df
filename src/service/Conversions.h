#pragma once

#include <cstdint>
#include <string_view>

namespace kelvora {

// Integer parameter, read in CommandInteger64 (shell/TextUtils.h): leading blanks, optional sign,
// decimal digits or hexadecimal after "$", "0x" or "x" (either case). Anything else, or a decimal
// outside the 64-bit range, throws std::invalid_argument.
std::int64_t ParamToInt64(std::string_view Text);

// Truth-value parameter: a number (decimal separator ".") is true unless it is 0; otherwise
// "True" or "False" in any letter case. Anything else throws std::invalid_argument.
bool ParamToBool(std::string_view Text);

} // namespace kelvora
