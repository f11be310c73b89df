/*
 * Text helpers for the shell: splitting and joining lines and delimited lists, trimming, ASCII
 * case mapping, integer parsing in several dialects, and shortening and escaping outside text for
 * logs. ReadInteger is the single integer parser. StrToInt32 and StrToInt32OrThrow only fix its
 * dialect and narrow the result. LogSafe shortens with Abbreviate first and escapes afterwards, so
 * the added %XX escapes never count against the character limit.
 */
#include "shell/TextUtils.h"

#include <stdexcept>

namespace kelvora {

namespace {

// The unsigned cast keeps bytes 0x80 and above from counting as blanks where char is signed; tab,
// CR, LF and the other C0 controls all count.
bool IsTrimmed(char C) {
    return static_cast<unsigned char>(C) <= 0x20;
}

// Both JoinLines overloads share this, so the last line also ends in CR LF and an empty range
// gives an empty string.
template <class TLines> std::string JoinEachWithCrLf(const TLines& Lines) {
    std::string text;
    for (const auto& line : Lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

} // namespace

int HexDigit(char C) {
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

std::string Trim(std::string_view Text) {
    std::size_t b = 0;
    std::size_t e = Text.size();
    while (b < e && IsTrimmed(Text[b]))
        ++b;
    while (e > b && IsTrimmed(Text[e - 1]))
        --e;
    return std::string(Text.substr(b, e - b));
}

std::vector<std::string> SplitText(std::string_view Text, char Delimiter, bool TrimItems) {
    std::vector<std::string> items;
    std::string current;
    for (char c : Text) {
        if (c == Delimiter) {
            items.push_back(TrimItems ? Trim(current) : current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Only a non-empty tail is added, so "a,b," gives two items and "a,,b" gives three. A tail of
    // blanks is still added and, with TrimItems, becomes an empty item.
    if (!current.empty())
        items.push_back(TrimItems ? Trim(current) : current);
    return items;
}

std::vector<std::string> SplitLines(std::string_view Text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < Text.size()) {
        const std::size_t end = Text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(Text.substr(start));
            break;
        }
        lines.emplace_back(Text.substr(start, end - start));
        start = end + 1;
        // A CR directly followed by LF is one line end, so "a\r\nb" gives two lines, while
        // "a\n\rb" gives three with an empty middle line.
        if (Text[end] == '\r' && start < Text.size() && Text[start] == '\n')
            ++start;
    }
    return lines;
}

std::string JoinLines(std::span<const std::string> Lines) {
    return JoinEachWithCrLf(Lines);
}

std::string JoinLines(std::initializer_list<std::string_view> Lines) {
    return JoinEachWithCrLf(Lines);
}

std::optional<std::int64_t> ReadInteger(std::string_view Text, TIntegerDialect Dialect) {
    // Without TrimsBothEnds only leading spaces are skipped, so a tab or a trailing blank reaches
    // the digit loop and the text is rejected.
    const auto isBlank = [&](char C) { return C == ' ' || (Dialect.TrimsBothEnds && C == '\t'); };
    std::size_t i = 0;
    std::size_t end = Text.size();
    while (i < end && isBlank(Text[i]))
        ++i;
    while (Dialect.TrimsBothEnds && end > i && isBlank(Text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (Text[i] == '+' || Text[i] == '-')) {
        negative = Text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < end && (Text[i] == '$' || (Dialect.XPrefix && (Text[i] == 'x' || Text[i] == 'X')))) {
        hex = true;
        ++i;
    } else if (i + 1 < end && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= end)
        return std::nullopt;
    const unsigned bits = static_cast<unsigned>(Dialect.Bits);
    const std::uint64_t allBits = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    const std::uint64_t signBit = std::uint64_t{1} << (bits - 1);
    // The largest magnitude: every bit of a pattern; for a decimal, the signed range.
    const std::uint64_t limit = hex ? allBits : negative ? signBit : signBit - 1;
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t value = 0;
    for (; i < end; ++i) {
        const int d = hex ? HexDigit(Text[i]) : Text[i] >= '0' && Text[i] <= '9' ? Text[i] - '0' : -1;
        // This checks before multiplying. For 32-bit decimal the limit is 2147483647, so at value
        // 214748364 the digit 8 fails because (2147483647-8)/10 is 214748363. With a minus sign
        // the limit is 2147483648, so the same digit passes.
        if (d < 0 || value > (limit - static_cast<std::uint64_t>(d)) / base)
            return std::nullopt;
        value = value * base + static_cast<std::uint64_t>(d);
    }
    // The negation wraps modulo 2^64 and is then masked to the width. For 32 bits, "-$1" and
    // "$FFFFFFFF" both give the pattern 0xFFFFFFFF, which sign-extends to -1.
    std::uint64_t pattern = (negative ? 0 - value : value) & allBits;
    // Sign extension of a narrower pattern.
    if ((pattern & signBit) != 0)
        pattern |= ~allBits;
    return static_cast<std::int64_t>(pattern);
}

std::optional<std::int32_t> StrToInt32(std::string_view Text) {
    const std::optional<std::int64_t> value = ReadInteger(Text, SharedInteger32);
    if (!value)
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::int32_t StrToInt32OrThrow(std::string_view Text) {
    const auto v = StrToInt32(Text);
    if (!v)
        throw std::invalid_argument("'" + std::string(Text) + "' is not a valid integer value");
    return *v;
}

std::string UpperAscii(std::string_view Text) {
    std::string out(Text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerAscii(std::string_view Text) {
    std::string out(Text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
    return A.size() == B.size() && UpperAscii(A) == UpperAscii(B);
}

std::string Abbreviate(std::string_view Text, std::size_t MaxChars) {
    // A character has at least one byte.
    if (Text.size() <= MaxChars)
        return std::string(Text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < Text.size(); ++chars) {
        if (chars == MaxChars)
            return std::string(Text.substr(0, i)) + "...";
        const auto lead = static_cast<unsigned char>(Text[i]);
        // Leads 0xC2-0xDF, 0xE0-0xEF and 0xF0-0xF4 start 2-, 3- and 4-byte sequences. Any other
        // lead, or missing or non-10xxxxxx continuation bytes, counts as one byte. For example, C3
        // A9 is one character.
        std::size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
        for (std::size_t k = 1; k < length; ++k)
            if (i + k >= Text.size() || (static_cast<unsigned char>(Text[i + k]) & 0xC0) != 0x80)
                length = 1;
        i += length;
    }
    return std::string(Text);
}

std::string LogSafe(std::string_view Text, std::size_t MaxChars) {
    const std::string kept = Abbreviate(Text, MaxChars);
    std::string out;
    out.reserve(kept.size());
    for (const char c : kept) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and 0x7F become upper-case %XX, so CR is written "%0D". Bytes 0x80 and
        // above pass through unchanged, which keeps UTF-8 intact.
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char Hex[] = "0123456789ABCDEF";
            out += '%';
            out += Hex[byte >> 4];
            out += Hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace kelvora
