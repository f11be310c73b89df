#include "cloud/JSONReader.h"

#include "shell/TextUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelvora {

namespace {

using TJson = nlohmann::json;

// Counts nesting while nlohmann's iterative SAX parser checks the syntax; nothing is stored.
class TSyntaxCheck : public nlohmann::json_sax<TJson> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return Enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t) override { return Enter(); }
    bool end_array() override { return Leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& Error) override {
        FMessage = Error.what();
        // Drops nlohmann's "[json.exception.parse_error.101] " tag; the rest tells line and column.
        if (const auto tag = FMessage.find("] ");
            FMessage.starts_with("[json.exception.") && tag != std::string::npos)
            FMessage.erase(0, tag + 2);
        return false;
    }

    const std::string& Message() const { return FMessage; }

private:
    bool Enter() {
        if (++FDepth <= MaxJSONDepth)
            return true;
        FMessage = "JSON nested deeper than " + std::to_string(MaxJSONDepth) + " levels";
        return false;
    }
    bool Leave() {
        --FDepth;
        return true;
    }

    int FDepth = 0;
    std::string FMessage;
};

bool IsBlank(char C) {
    return C == ' ' || C == '\t' || C == '\n' || C == '\r';
}

std::size_t SkipBlanks(std::string_view Text, std::size_t Pos) {
    while (Pos < Text.size() && IsBlank(Text[Pos]))
        ++Pos;
    return Pos;
}

// The helpers below walk text that CheckJSON has accepted, so they need not check the syntax.

// From the opening quote to just past the closing one.
std::size_t SkipString(std::string_view Text, std::size_t Pos) {
    for (++Pos; Pos < Text.size(); ++Pos) {
        if (Text[Pos] == '\\')
            ++Pos;
        else if (Text[Pos] == '"')
            return Pos + 1;
    }
    return Text.size();
}

// From the first character of a value to just past its last. Iterative, so depth costs no stack.
std::size_t SkipValue(std::string_view Text, std::size_t Pos) {
    const char first = Text[Pos];
    if (first == '"')
        return SkipString(Text, Pos);
    if (first != '{' && first != '[') {
        while (Pos < Text.size() && !IsBlank(Text[Pos]) && Text[Pos] != ',' && Text[Pos] != ']' &&
               Text[Pos] != '}')
            ++Pos;
        return Pos;
    }
    std::size_t depth = 0;
    while (Pos < Text.size()) {
        const char c = Text[Pos];
        if (c == '"') {
            Pos = SkipString(Text, Pos);
            continue;
        }
        ++Pos;
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && --depth == 0)
            break;
    }
    return Pos;
}

void AppendUtf8(std::string& Out, std::uint32_t CodePoint) {
    if (CodePoint < 0x80) {
        Out += static_cast<char>(CodePoint);
    } else if (CodePoint < 0x800) {
        Out += static_cast<char>(0xC0 | (CodePoint >> 6));
        Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
    } else if (CodePoint < 0x10000) {
        Out += static_cast<char>(0xE0 | (CodePoint >> 12));
        Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (CodePoint >> 18));
        Out += static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
    }
}

// The value of the four hexadecimal digits of a "\u" escape at Pos (just after the "u"), or -1.
long Hex4(std::string_view Text, std::size_t Pos) {
    if (Pos + 4 > Text.size())
        return -1;
    long value = 0;
    for (std::size_t i = Pos; i < Pos + 4; ++i) {
        const int digit = HexDigit(Text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

bool IsHighSurrogate(long Unit) {
    return Unit >= 0xD800 && Unit <= 0xDBFF;
}

bool IsLowSurrogate(long Unit) {
    return Unit >= 0xDC00 && Unit <= 0xDFFF;
}

// The low half of a pair when a "\u" escape of one follows at Pos; -1 otherwise.
long LowSurrogateAt(std::string_view Text, std::size_t Pos) {
    if (Pos + 2 > Text.size() || Text[Pos] != '\\' || Text[Pos + 1] != 'u')
        return -1;
    const long unit = Hex4(Text, Pos + 2);
    return IsLowSurrogate(unit) ? unit : -1;
}

// The text of a checked JSON string literal. A surrogate escape without its other half reads as
// U+FFFD.
std::string DecodeString(std::string_view Literal) {
    const std::string_view inner = Literal.substr(1, Literal.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
        return std::string(inner);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t pos = 0; pos < inner.size(); ++pos) {
        if (inner[pos] != '\\') {
            out += inner[pos];
            continue;
        }
        const char escape = inner[++pos];
        switch (escape) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            long unit = Hex4(inner, pos + 1);
            pos += 4;
            if (IsHighSurrogate(unit)) {
                const long low = LowSurrogateAt(inner, pos + 1);
                if (low >= 0) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    pos += 6;
                } else {
                    unit = 0xFFFD;
                }
            } else if (IsLowSurrogate(unit)) {
                unit = 0xFFFD;
            }
            AppendUtf8(out, static_cast<std::uint32_t>(unit));
            break;
        }
        default: // the quotation mark, the backslash and the slash
            out += escape;
        }
    }
    return out;
}

// The JSON text of a checked value without the blanks between its tokens.
std::string CompactText(std::string_view Value) {
    std::string out;
    out.reserve(Value.size());
    for (std::size_t pos = 0; pos < Value.size();) {
        if (Value[pos] == '"') {
            const std::size_t end = SkipString(Value, pos);
            out.append(Value.substr(pos, end - pos));
            pos = end;
        } else {
            if (!IsBlank(Value[pos]))
                out += Value[pos];
            ++pos;
        }
    }
    return out;
}

// The value without the blanks around it, after checking it.
std::string_view CheckedValue(std::string_view Text) {
    CheckJSON(Text);
    const std::size_t begin = SkipBlanks(Text, 0);
    std::size_t end = Text.size();
    while (end > begin && IsBlank(Text[end - 1]))
        --end;
    return Text.substr(begin, end - begin);
}

std::string MemberError(std::string_view Name, std::string_view What) {
    return "TJSONObject[\"" + std::string(Name) + "\"] " + std::string(What);
}

bool InInt64Range(double Value) {
    return Value >= -9223372036854775808.0 && Value < 9223372036854775808.0;
}

[[noreturn]] void ThrowOutOfRange(std::string_view Name) {
    throw TJSONError(MemberError(Name, "is out of the range of a 64-bit integer."));
}

// Reads an unsigned decimal number (digits, optional fraction, optional exponent) as a double.
// Too small to represent gives 0; too large to represent gives nullopt.
std::optional<double> ToDouble(std::string_view Number) {
    double value = 0;
    const auto [Ptr, Ec] = std::from_chars(Number.data(), Number.data() + Number.size(), value);
    if (Ec == std::errc())
        return value;
    // Out of range: the digits before the point plus the exponent tell tiny from huge.
    std::size_t pos = 0;
    while (pos < Number.size() && Number[pos] == '0')
        ++pos;
    long long magnitude = 0;
    while (pos < Number.size() && Number[pos] >= '0' && Number[pos] <= '9')
        ++pos, ++magnitude;
    if (const auto e = Number.find_first_of("eE"); e != std::string_view::npos) {
        const std::string_view exponent = Number.substr(e + 1);
        long long value10 = 0;
        for (const char c : exponent)
            if (c >= '0' && c <= '9' && value10 < 1000000)
                value10 = value10 * 10 + (c - '0');
        magnitude += exponent.starts_with('-') ? -value10 : value10;
    }
    if (magnitude <= 0)
        return 0.0;
    return std::nullopt;
}

// A decimal number with "." as separator, as a string member may hold it: optional blanks around,
// an optional sign, digits with an optional fraction and an optional exponent.
std::optional<std::int64_t> DecimalTextToInt64(std::string_view Name, std::string_view Raw) {
    const std::string text = Trim(Raw);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    const std::size_t digitsBegin = pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        ++pos, ++digits;
    const std::size_t integerEnd = pos;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        const std::size_t exponentBegin = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        if (pos == exponentBegin)
            return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const std::string_view unsignedPart = std::string_view(text).substr(digitsBegin);
    if (integerEnd == text.size()) {
        // Whole numbers are taken exactly; a double would lose digits beyond 2^53.
        std::uint64_t magnitude = 0;
        const auto [Ptr, Ec] =
            std::from_chars(unsignedPart.data(), unsignedPart.data() + unsignedPart.size(), magnitude);
        const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
        if (Ec != std::errc() || magnitude > limit)
            ThrowOutOfRange(Name);
        return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    }
    const std::optional<double> value = ToDouble(unsignedPart);
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double rounded = value ? std::nearbyint(negative ? -*value : *value) : 0;
    if (!value || !InInt64Range(rounded))
        ThrowOutOfRange(Name);
    return static_cast<std::int64_t>(rounded);
}

// A checked JSON number, truncated toward zero.
std::int64_t NumberToInt64(std::string_view Name, std::string_view Number) {
    std::int64_t whole = 0;
    const char* end = Number.data() + Number.size();
    if (const auto [Ptr, Ec] = std::from_chars(Number.data(), end, whole); Ec == std::errc() && Ptr == end)
        return whole;
    const bool negative = Number.starts_with('-');
    const std::optional<double> value = ToDouble(negative ? Number.substr(1) : Number);
    const double truncated = value ? std::trunc(negative ? -*value : *value) : 0;
    if (!value || !InInt64Range(truncated))
        ThrowOutOfRange(Name);
    return static_cast<std::int64_t>(truncated);
}

// Whether a text that the scanner took as a number is one by the JSON grammar.
bool IsJSONNumber(std::string_view Token) {
    std::size_t pos = Token.starts_with('-') ? 1 : 0;
    const auto digits = [&] {
        const std::size_t begin = pos;
        while (pos < Token.size() && Token[pos] >= '0' && Token[pos] <= '9')
            ++pos;
        return pos - begin;
    };
    const std::size_t integerBegin = pos;
    const std::size_t integerDigits = digits();
    if (integerDigits == 0 || (integerDigits > 1 && Token[integerBegin] == '0'))
        return false;
    if (pos < Token.size() && Token[pos] == '.') {
        ++pos;
        if (digits() == 0)
            return false;
    }
    if (pos < Token.size() && (Token[pos] == 'e' || Token[pos] == 'E')) {
        ++pos;
        if (pos < Token.size() && (Token[pos] == '+' || Token[pos] == '-'))
            ++pos;
        if (digits() == 0)
            return false;
    }
    return pos == Token.size();
}

// The JSON grammar allows a surrogate escape without its other half and numbers of any size, but
// the syntax check refuses both. A copy of the text for the check gets, in their place, a text of
// the same length that the check accepts ("\uFFFD", a 0 and blanks); the members are read from
// the text itself, and such a number fails only when it is read as a number. nullopt when the text
// holds neither.
std::optional<std::string> WithoutRefusedValues(std::string_view Text) {
    std::optional<std::string> copy;
    const auto patch = [&](std::size_t Pos, std::string_view With) {
        if (!copy)
            copy.emplace(Text);
        copy->replace(Pos, With.size(), With);
    };
    std::size_t pos = 0;
    while (pos < Text.size()) {
        const char c = Text[pos];
        if (c == '"') {
            for (++pos; pos < Text.size() && Text[pos] != '"'; ++pos) {
                if (Text[pos] != '\\')
                    continue;
                if (pos + 1 < Text.size() && Text[pos + 1] == 'u') {
                    const long unit = Hex4(Text, pos + 2);
                    if (IsHighSurrogate(unit) && LowSurrogateAt(Text, pos + 6) >= 0) {
                        pos += 11;
                        continue;
                    }
                    if (IsHighSurrogate(unit) || IsLowSurrogate(unit))
                        patch(pos, "\\uFFFD");
                }
                ++pos;
            }
            ++pos;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t end = std::min(Text.find_first_not_of("0123456789+-.eE", pos), Text.size());
            const std::string_view token = Text.substr(pos, end - pos);
            if (IsJSONNumber(token) && !ToDouble(token.starts_with('-') ? token.substr(1) : token))
                patch(pos, "0" + std::string(token.size() - 1, ' '));
            pos = end;
            continue;
        }
        ++pos;
    }
    return copy;
}

} // namespace

void CheckJSON(std::string_view Text) {
    TSyntaxCheck check;
    const std::optional<std::string> tolerated = WithoutRefusedValues(Text);
    const std::string_view checked = tolerated ? std::string_view(*tolerated) : Text;
    if (!TJson::sax_parse(checked.begin(), checked.end(), &check))
        throw TJSONError(check.Message());
}

TJSONObject TJSONObject::Parse(std::string_view Text) {
    const std::string_view value = CheckedValue(Text);
    if (value.front() != '{')
        throw TJSONError("JSON object expected");
    return TJSONObject(value);
}

std::string_view TJSONObject::Member(std::string_view Name) const {
    std::size_t pos = SkipBlanks(FText, 1);
    while (pos < FText.size() && FText[pos] == '"') {
        const std::size_t keyEnd = SkipString(FText, pos);
        const std::string_view key = FText.substr(pos, keyEnd - pos);
        pos = SkipBlanks(FText, SkipBlanks(FText, keyEnd) + 1);
        const std::size_t valueEnd = SkipValue(FText, pos);
        const std::string_view inner = key.substr(1, key.size() - 2);
        const bool escaped = inner.find('\\') != std::string_view::npos;
        if (escaped ? DecodeString(key) == Name : inner == Name)
            return FText.substr(pos, valueEnd - pos);
        pos = SkipBlanks(FText, valueEnd);
        if (pos < FText.size() && FText[pos] == ',')
            pos = SkipBlanks(FText, pos + 1);
    }
    throw TJSONError(MemberError(Name, "not found."));
}

std::string TJSONObject::GetText(std::string_view Name) const {
    const std::string_view value = Member(Name);
    return value.front() == '"' ? DecodeString(value) : CompactText(value);
}

std::int64_t TJSONObject::GetInt64(std::string_view Name) const {
    const std::string_view value = Member(Name);
    std::optional<std::int64_t> result;
    if (value.front() == '"')
        result = DecimalTextToInt64(Name, DecodeString(value));
    else if (value.front() == '-' || (value.front() >= '0' && value.front() <= '9'))
        result = NumberToInt64(Name, value);
    if (!result)
        throw TJSONError(MemberError(Name, "is not a number."));
    return *result;
}

bool TJSONObject::GetBoolean(std::string_view Name) const {
    const std::string_view value = Member(Name);
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    if (value.front() == '"') {
        const std::string text = DecodeString(value);
        if (SameTextAscii(text, "true"))
            return true;
        if (SameTextAscii(text, "false"))
            return false;
    }
    throw TJSONError(MemberError(Name, "is not a Boolean."));
}

TJSONArray TJSONArray::Parse(std::string_view Text) {
    const std::string_view value = CheckedValue(Text);
    if (value.front() != '[')
        throw TJSONError("JSON array expected");
    return TJSONArray(value);
}

std::optional<TJSONObject> TJSONArray::NextObject() {
    if (FEnded)
        return std::nullopt;
    FPos = SkipBlanks(FText, FPos);
    if (FPos >= FText.size() || FText[FPos] == ']') {
        FEnded = true;
        return std::nullopt;
    }
    const std::size_t end = SkipValue(FText, FPos);
    const std::string_view element = FText.substr(FPos, end - FPos);
    FPos = SkipBlanks(FText, end);
    if (FPos < FText.size() && FText[FPos] == ',')
        ++FPos;
    if (element == "null") {
        FEnded = true;
        return std::nullopt;
    }
    const std::size_t index = FIndex++;
    if (element.front() != '{')
        throw TJSONError("JSON object expected at index " + std::to_string(index) + " of the array");
    return TJSONObject(element);
}

} // namespace kelvora
