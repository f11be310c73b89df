#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// Splits at one delimiter. Empty items between delimiters are kept, a trailing delimiter adds
// nothing, an empty text gives no items; with `TrimItems`, characters U+0020 and below are cut off
// both ends of every item.
std::vector<std::string> SplitText(std::string_view Text, char Delimiter, bool TrimItems);

// Splits a text into lines; CR, LF and CR LF each end a line, and a last line without a line end
// counts when it is not empty.
std::vector<std::string> SplitLines(std::string_view Text);
// The lines each followed by CR LF, the line end of every file and page the program writes.
std::string JoinLines(std::span<const std::string> Lines);
std::string JoinLines(std::initializer_list<std::string_view> Lines);

// The integer dialects the program reads. Each takes an optional sign, then decimal digits, or
// hexadecimal digits after a prefix ("$" or "0x" in either case, with XPrefix also a lone "x"). A
// hexadecimal number is a bit pattern of the dialect's width (a sign negates the pattern); a decimal
// one must fit that width as a signed number. Nothing else may stand in the text.
struct TIntegerDialect {
    int Bits;
    bool XPrefix;
    // Blanks and tabs on both ends, rather than spaces before the number only.
    bool TrimsBothEnds;
};
// The settings file's rule (what Windows profile files accept).
inline constexpr TIntegerDialect IniInteger{32, false, true};
// The rule of every other 32-bit number: settings typed in, cron fields, list IDs, versions.
inline constexpr TIntegerDialect SharedInteger32{32, true, false};
// The command protocol's parameters.
inline constexpr TIntegerDialect CommandInteger64{64, true, false};

// The one integer reader: the value of `Text` in `Dialect`, std::nullopt when it is none.
std::optional<std::int64_t> ReadInteger(std::string_view Text, TIntegerDialect Dialect);

// ReadInteger in SharedInteger32.
std::optional<std::int32_t> StrToInt32(std::string_view Text);
// The same, raising std::invalid_argument with the message "'<text>' is not a valid integer value".
std::int32_t StrToInt32OrThrow(std::string_view Text);

// The value of a hexadecimal digit, or -1.
int HexDigit(char C);

// Cuts characters U+0020 and below off both ends.
std::string Trim(std::string_view Text);
// ASCII letters only.
std::string UpperAscii(std::string_view Text);
std::string LowerAscii(std::string_view Text);
bool SameTextAscii(std::string_view A, std::string_view B);

// How many characters of a value from outside (a request, the cloud) a log line or an error
// message quotes.
inline constexpr std::size_t QuotedChars = 200;

// At most `MaxChars` characters of a UTF-8 text (a byte that starts no valid sequence counts as
// one), followed by "..." when something was cut off.
std::string Abbreviate(std::string_view Text, std::size_t MaxChars);

// Text from outside (a client, the cloud) as a log line may carry it: every control byte written
// as %XX, so that it can neither end the line nor forge a stamped line of its own, and at most
// `MaxChars` characters of it (see Abbreviate).
std::string LogSafe(std::string_view Text, std::size_t MaxChars = std::string_view::npos);

} // namespace kelvora
