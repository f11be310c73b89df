#include "cloud/JSONReader.h"

#include "shell/TextUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelvora {

namespace {

using json = nlohmann::json;

// Counts nesting while nlohmann's iterative SAX parser checks the syntax; nothing is stored.
class TSyntaxCheck : public nlohmann::json_sax<json> {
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
        if (const auto Tag = FMessage.find("] ");
            FMessage.starts_with("[json.exception.") && Tag != std::string::npos)
            FMessage.erase(0, Tag + 2);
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
    const char First = Text[Pos];
    if (First == '"')
        return SkipString(Text, Pos);
    if (First != '{' && First != '[') {
        while (Pos < Text.size() && !IsBlank(Text[Pos]) && Text[Pos] != ',' && Text[Pos] != ']' &&
               Text[Pos] != '}')
            ++Pos;
        return Pos;
    }
    std::size_t Depth = 0;
    while (Pos < Text.size()) {
        const char C = Text[Pos];
        if (C == '"') {
            Pos = SkipString(Text, Pos);
            continue;
        }
        ++Pos;
        if (C == '{' || C == '[')
            ++Depth;
        else if ((C == '}' || C == ']') && --Depth == 0)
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
    long Value = 0;
    for (std::size_t I = Pos; I < Pos + 4; ++I) {
        const int Digit = HexDigit(Text[I]);
        if (Digit < 0)
            return -1;
        Value = Value * 16 + Digit;
    }
    return Value;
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
    const long Unit = Hex4(Text, Pos + 2);
    return IsLowSurrogate(Unit) ? Unit : -1;
}

// The text of a checked JSON string literal. A surrogate escape without its other half reads as
// U+FFFD.
std::string DecodeString(std::string_view Literal) {
    const std::string_view Inner = Literal.substr(1, Literal.size() - 2);
    if (Inner.find('\\') == std::string_view::npos)
        return std::string(Inner);
    std::string Out;
    Out.reserve(Inner.size());
    for (std::size_t Pos = 0; Pos < Inner.size(); ++Pos) {
        if (Inner[Pos] != '\\') {
            Out += Inner[Pos];
            continue;
        }
        const char Escape = Inner[++Pos];
        switch (Escape) {
        case 'b':
            Out += '\b';
            break;
        case 'f':
            Out += '\f';
            break;
        case 'n':
            Out += '\n';
            break;
        case 'r':
            Out += '\r';
            break;
        case 't':
            Out += '\t';
            break;
        case 'u': {
            long Unit = Hex4(Inner, Pos + 1);
            Pos += 4;
            if (IsHighSurrogate(Unit)) {
                const long Low = LowSurrogateAt(Inner, Pos + 1);
                if (Low >= 0) {
                    Unit = 0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00);
                    Pos += 6;
                } else {
                    Unit = 0xFFFD;
                }
            } else if (IsLowSurrogate(Unit)) {
                Unit = 0xFFFD;
            }
            AppendUtf8(Out, static_cast<std::uint32_t>(Unit));
            break;
        }
        default: // the quotation mark, the backslash and the slash
            Out += Escape;
        }
    }
    return Out;
}

// The JSON text of a checked value without the blanks between its tokens.
std::string CompactText(std::string_view Value) {
    std::string Out;
    Out.reserve(Value.size());
    for (std::size_t Pos = 0; Pos < Value.size();) {
        if (Value[Pos] == '"') {
            const std::size_t End = SkipString(Value, Pos);
            Out.append(Value.substr(Pos, End - Pos));
            Pos = End;
        } else {
            if (!IsBlank(Value[Pos]))
                Out += Value[Pos];
            ++Pos;
        }
    }
    return Out;
}

// The value without the blanks around it, after checking it.
std::string_view CheckedValue(std::string_view Text) {
    CheckJSON(Text);
    const std::size_t Begin = SkipBlanks(Text, 0);
    std::size_t End = Text.size();
    while (End > Begin && IsBlank(Text[End - 1]))
        --End;
    return Text.substr(Begin, End - Begin);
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
    double Value = 0;
    const auto [Ptr, Ec] = std::from_chars(Number.data(), Number.data() + Number.size(), Value);
    if (Ec == std::errc())
        return Value;
    // Out of range: the digits before the point plus the exponent tell tiny from huge.
    std::size_t Pos = 0;
    while (Pos < Number.size() && Number[Pos] == '0')
        ++Pos;
    long long Magnitude = 0;
    while (Pos < Number.size() && Number[Pos] >= '0' && Number[Pos] <= '9')
        ++Pos, ++Magnitude;
    if (const auto E = Number.find_first_of("eE"); E != std::string_view::npos) {
        const std::string_view Exponent = Number.substr(E + 1);
        long long Value10 = 0;
        for (const char C : Exponent)
            if (C >= '0' && C <= '9' && Value10 < 1000000)
                Value10 = Value10 * 10 + (C - '0');
        Magnitude += Exponent.starts_with('-') ? -Value10 : Value10;
    }
    if (Magnitude <= 0)
        return 0.0;
    return std::nullopt;
}

// A decimal number with "." as separator, as a string member may hold it: optional blanks around,
// an optional sign, digits with an optional fraction and an optional exponent.
std::optional<std::int64_t> DecimalTextToInt64(std::string_view Name, std::string_view Raw) {
    const std::string Text = Trim(Raw);
    std::size_t Pos = 0;
    bool Negative = false;
    if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-'))
        Negative = Text[Pos++] == '-';
    const std::size_t DigitsBegin = Pos;
    std::size_t Digits = 0;
    while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9')
        ++Pos, ++Digits;
    const std::size_t IntegerEnd = Pos;
    if (Pos < Text.size() && Text[Pos] == '.') {
        ++Pos;
        while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9')
            ++Pos, ++Digits;
    }
    if (Digits == 0)
        return std::nullopt;
    if (Pos < Text.size() && (Text[Pos] == 'e' || Text[Pos] == 'E')) {
        ++Pos;
        if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-'))
            ++Pos;
        const std::size_t ExponentBegin = Pos;
        while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9')
            ++Pos;
        if (Pos == ExponentBegin)
            return std::nullopt;
    }
    if (Pos != Text.size())
        return std::nullopt;

    const std::string_view Unsigned = std::string_view(Text).substr(DigitsBegin);
    if (IntegerEnd == Text.size()) {
        // Whole numbers are taken exactly; a double would lose digits beyond 2^53.
        std::uint64_t Magnitude = 0;
        const auto [Ptr, Ec] = std::from_chars(Unsigned.data(), Unsigned.data() + Unsigned.size(), Magnitude);
        const std::uint64_t Limit = Negative ? 9223372036854775808ULL : 9223372036854775807ULL;
        if (Ec != std::errc() || Magnitude > Limit)
            ThrowOutOfRange(Name);
        return Negative ? static_cast<std::int64_t>(0 - Magnitude) : static_cast<std::int64_t>(Magnitude);
    }
    const std::optional<double> Value = ToDouble(Unsigned);
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double Rounded = Value ? std::nearbyint(Negative ? -*Value : *Value) : 0;
    if (!Value || !InInt64Range(Rounded))
        ThrowOutOfRange(Name);
    return static_cast<std::int64_t>(Rounded);
}

// A checked JSON number, truncated toward zero.
std::int64_t NumberToInt64(std::string_view Name, std::string_view Number) {
    std::int64_t Whole = 0;
    const char* End = Number.data() + Number.size();
    if (const auto [Ptr, Ec] = std::from_chars(Number.data(), End, Whole); Ec == std::errc() && Ptr == End)
        return Whole;
    const bool Negative = Number.starts_with('-');
    const std::optional<double> Value = ToDouble(Negative ? Number.substr(1) : Number);
    const double Truncated = Value ? std::trunc(Negative ? -*Value : *Value) : 0;
    if (!Value || !InInt64Range(Truncated))
        ThrowOutOfRange(Name);
    return static_cast<std::int64_t>(Truncated);
}

// Whether a text that the scanner took as a number is one by the JSON grammar.
bool IsJSONNumber(std::string_view Token) {
    std::size_t Pos = Token.starts_with('-') ? 1 : 0;
    const auto Digits = [&] {
        const std::size_t Begin = Pos;
        while (Pos < Token.size() && Token[Pos] >= '0' && Token[Pos] <= '9')
            ++Pos;
        return Pos - Begin;
    };
    const std::size_t IntegerBegin = Pos;
    const std::size_t IntegerDigits = Digits();
    if (IntegerDigits == 0 || (IntegerDigits > 1 && Token[IntegerBegin] == '0'))
        return false;
    if (Pos < Token.size() && Token[Pos] == '.') {
        ++Pos;
        if (Digits() == 0)
            return false;
    }
    if (Pos < Token.size() && (Token[Pos] == 'e' || Token[Pos] == 'E')) {
        ++Pos;
        if (Pos < Token.size() && (Token[Pos] == '+' || Token[Pos] == '-'))
            ++Pos;
        if (Digits() == 0)
            return false;
    }
    return Pos == Token.size();
}

// The JSON grammar allows a surrogate escape without its other half and numbers of any size, but
// the syntax check refuses both. A copy of the text for the check gets, in their place, a text of
// the same length that the check accepts ("\uFFFD", a 0 and blanks); the members are read from
// the text itself, and such a number fails only when it is read as a number. nullopt when the text
// holds neither.
std::optional<std::string> WithoutRefusedValues(std::string_view Text) {
    std::optional<std::string> Copy;
    const auto Patch = [&](std::size_t Pos, std::string_view With) {
        if (!Copy)
            Copy.emplace(Text);
        Copy->replace(Pos, With.size(), With);
    };
    std::size_t Pos = 0;
    while (Pos < Text.size()) {
        const char C = Text[Pos];
        if (C == '"') {
            for (++Pos; Pos < Text.size() && Text[Pos] != '"'; ++Pos) {
                if (Text[Pos] != '\\')
                    continue;
                if (Pos + 1 < Text.size() && Text[Pos + 1] == 'u') {
                    const long Unit = Hex4(Text, Pos + 2);
                    if (IsHighSurrogate(Unit) && LowSurrogateAt(Text, Pos + 6) >= 0) {
                        Pos += 11;
                        continue;
                    }
                    if (IsHighSurrogate(Unit) || IsLowSurrogate(Unit))
                        Patch(Pos, "\\uFFFD");
                }
                ++Pos;
            }
            ++Pos;
            continue;
        }
        if (C == '-' || (C >= '0' && C <= '9')) {
            const std::size_t End = std::min(Text.find_first_not_of("0123456789+-.eE", Pos), Text.size());
            const std::string_view Token = Text.substr(Pos, End - Pos);
            if (IsJSONNumber(Token) && !ToDouble(Token.starts_with('-') ? Token.substr(1) : Token))
                Patch(Pos, "0" + std::string(Token.size() - 1, ' '));
            Pos = End;
            continue;
        }
        ++Pos;
    }
    return Copy;
}

} // namespace

void CheckJSON(std::string_view Text) {
    TSyntaxCheck Check;
    const std::optional<std::string> Tolerated = WithoutRefusedValues(Text);
    const std::string_view Checked = Tolerated ? std::string_view(*Tolerated) : Text;
    if (!json::sax_parse(Checked.begin(), Checked.end(), &Check))
        throw TJSONError(Check.Message());
}

TJSONObject TJSONObject::Parse(std::string_view Text) {
    const std::string_view Value = CheckedValue(Text);
    if (Value.front() != '{')
        throw TJSONError("JSON object expected");
    return TJSONObject(Value);
}

std::string_view TJSONObject::Member(std::string_view Name) const {
    std::size_t Pos = SkipBlanks(FText, 1);
    while (Pos < FText.size() && FText[Pos] == '"') {
        const std::size_t KeyEnd = SkipString(FText, Pos);
        const std::string_view Key = FText.substr(Pos, KeyEnd - Pos);
        Pos = SkipBlanks(FText, SkipBlanks(FText, KeyEnd) + 1);
        const std::size_t ValueEnd = SkipValue(FText, Pos);
        const std::string_view Inner = Key.substr(1, Key.size() - 2);
        const bool Escaped = Inner.find('\\') != std::string_view::npos;
        if (Escaped ? DecodeString(Key) == Name : Inner == Name)
            return FText.substr(Pos, ValueEnd - Pos);
        Pos = SkipBlanks(FText, ValueEnd);
        if (Pos < FText.size() && FText[Pos] == ',')
            Pos = SkipBlanks(FText, Pos + 1);
    }
    throw TJSONError(MemberError(Name, "not found."));
}

std::string TJSONObject::GetText(std::string_view Name) const {
    const std::string_view Value = Member(Name);
    return Value.front() == '"' ? DecodeString(Value) : CompactText(Value);
}

std::int64_t TJSONObject::GetInt64(std::string_view Name) const {
    const std::string_view Value = Member(Name);
    std::optional<std::int64_t> Result;
    if (Value.front() == '"')
        Result = DecimalTextToInt64(Name, DecodeString(Value));
    else if (Value.front() == '-' || (Value.front() >= '0' && Value.front() <= '9'))
        Result = NumberToInt64(Name, Value);
    if (!Result)
        throw TJSONError(MemberError(Name, "is not a number."));
    return *Result;
}

bool TJSONObject::GetBoolean(std::string_view Name) const {
    const std::string_view Value = Member(Name);
    if (Value == "true")
        return true;
    if (Value == "false")
        return false;
    if (Value.front() == '"') {
        const std::string Text = DecodeString(Value);
        if (SameTextAscii(Text, "true"))
            return true;
        if (SameTextAscii(Text, "false"))
            return false;
    }
    throw TJSONError(MemberError(Name, "is not a Boolean."));
}

TJSONArray TJSONArray::Parse(std::string_view Text) {
    const std::string_view Value = CheckedValue(Text);
    if (Value.front() != '[')
        throw TJSONError("JSON array expected");
    return TJSONArray(Value);
}

std::optional<TJSONObject> TJSONArray::NextObject() {
    if (FEnded)
        return std::nullopt;
    FPos = SkipBlanks(FText, FPos);
    if (FPos >= FText.size() || FText[FPos] == ']') {
        FEnded = true;
        return std::nullopt;
    }
    const std::size_t End = SkipValue(FText, FPos);
    const std::string_view Element = FText.substr(FPos, End - FPos);
    FPos = SkipBlanks(FText, End);
    if (FPos < FText.size() && FText[FPos] == ',')
        ++FPos;
    if (Element == "null") {
        FEnded = true;
        return std::nullopt;
    }
    const std::size_t Index = FIndex++;
    if (Element.front() != '{')
        throw TJSONError("JSON object expected at index " + std::to_string(Index) + " of the array");
    return TJSONObject(Element);
}

} // namespace kelvora
