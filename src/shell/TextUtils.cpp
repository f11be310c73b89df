#include "shell/TextUtils.h"

#include <stdexcept>

namespace kelvora {

namespace {

bool IsTrimmed(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

template <class TLines> std::string JoinEachWithCrLf(const TLines& Lines) {
    std::string text;
    for (const auto& line : Lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

} // namespace

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Trim(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && IsTrimmed(text[b]))
        ++b;
    while (e > b && IsTrimmed(text[e - 1]))
        --e;
    return std::string(text.substr(b, e - b));
}

std::vector<std::string> SplitText(std::string_view text, char delimiter, bool trim) {
    std::vector<std::string> items;
    std::string current;
    for (char c : text) {
        if (c == delimiter) {
            items.push_back(trim ? Trim(current) : current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        items.push_back(trim ? Trim(current) : current);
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

std::optional<std::int64_t> ReadInteger(std::string_view text, TIntegerDialect dialect) {
    const auto isBlank = [&](char c) { return c == ' ' || (dialect.TrimsBothEnds && c == '\t'); };
    std::size_t i = 0;
    std::size_t end = text.size();
    while (i < end && isBlank(text[i]))
        ++i;
    while (dialect.TrimsBothEnds && end > i && isBlank(text[end - 1]))
        --end;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < end && (text[i] == '$' || (dialect.XPrefix && (text[i] == 'x' || text[i] == 'X')))) {
        hex = true;
        ++i;
    } else if (i + 1 < end && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i >= end)
        return std::nullopt;
    const unsigned bits = static_cast<unsigned>(dialect.Bits);
    const std::uint64_t allBits = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
    const std::uint64_t signBit = std::uint64_t{1} << (bits - 1);
    // The largest magnitude: every bit of a pattern; for a decimal, the signed range.
    const std::uint64_t limit = hex ? allBits : negative ? signBit : signBit - 1;
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t value = 0;
    for (; i < end; ++i) {
        const int d = hex ? HexDigit(text[i]) : text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1;
        if (d < 0 || value > (limit - static_cast<std::uint64_t>(d)) / base)
            return std::nullopt;
        value = value * base + static_cast<std::uint64_t>(d);
    }
    std::uint64_t pattern = (negative ? 0 - value : value) & allBits;
    // Sign extension of a narrower pattern.
    if ((pattern & signBit) != 0)
        pattern |= ~allBits;
    return static_cast<std::int64_t>(pattern);
}

std::optional<std::int32_t> StrToInt32(std::string_view text) {
    const std::optional<std::int64_t> value = ReadInteger(text, SharedInteger32);
    if (!value)
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::int32_t StrToInt32OrThrow(std::string_view text) {
    const auto v = StrToInt32(text);
    if (!v)
        throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    return *v;
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

std::string Abbreviate(std::string_view text, std::size_t MaxChars) {
    // A character has at least one byte.
    if (text.size() <= MaxChars)
        return std::string(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) {
        if (chars == MaxChars)
            return std::string(text.substr(0, i)) + "...";
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
        for (std::size_t k = 1; k < length; ++k)
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                length = 1;
        i += length;
    }
    return std::string(text);
}

std::string LogSafe(std::string_view text, std::size_t MaxChars) {
    const std::string kept = Abbreviate(text, MaxChars);
    std::string out;
    out.reserve(kept.size());
    for (const char c : kept) {
        const auto byte = static_cast<unsigned char>(c);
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
