#include "shell/TextUtils.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

TEST(SplitLines, EveryLineEndEndsALine) {
    struct TCase {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const TCase cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(SplitLines(c.Text), c.Lines) << c.Text;
}

TEST(JoinLines, EndsEveryLineWithCrLf) {
    EXPECT_EQ(JoinLines(std::vector<std::string>{}), "");
    EXPECT_EQ(JoinLines(std::vector<std::string>{"a", "", "b"}), "a\r\n\r\nb\r\n");
    EXPECT_EQ(JoinLines({"", "x"}), "\r\nx\r\n");
    const std::vector<std::string> lines = {"one", "", "three"};
    EXPECT_EQ(SplitLines(JoinLines(lines)), lines);
}

TEST(SplitText, KeepsEmptyItemsButNoTrailingOne) {
    const struct {
        const char* Text;
        bool Trim;
        std::vector<std::string> Items;
    } cases[] = {
        {"", false, {}},          {"a,b", false, {"a", "b"}},
        {",a", false, {"", "a"}}, {"a,,b", false, {"a", "", "b"}},
        {"a,", false, {"a"}},     {" 1 , 2 ,", true, {"1", "2"}},
        {"   ", true, {""}},      {"   ", false, {"   "}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitText(c.Text, ',', c.Trim), c.Items) << c.Text;
}

// Every integer the program reads goes through one reader; its dialects differ in the blanks they
// allow, the lone "x" prefix and the width. StrToInt32 is the shared dialect as a 32-bit value.
TEST(ReadInteger, EveryDialectInOneTable) {
    using TValue = std::optional<std::int64_t>;
    const TValue no;
    const struct {
        const char* Text;
        TValue Ini;
        TValue Shared;
        TValue Command;
    } cases[] = {
        {"42", 42, 42, 42},
        {"0", 0, 0, 0},
        {"007", 7, 7, 7},
        {"  -7", -7, -7, -7},
        {"+5", 5, 5, 5},
        {"-0", 0, 0, 0},
        // Blanks: the settings file allows blanks and tabs on both ends, the others spaces before.
        {"5 ", 5, no, no},
        {"\t5\t", 5, no, no},
        {"- 5", no, no, no},
        {"1 2", no, no, no},
        // Prefixes: a lone "x" is hexadecimal except in the settings file.
        {"$1F", 31, 31, 31},
        {"0x1f", 31, 31, 31},
        {"0X10", 16, 16, 16},
        {"x1f", no, 31, 31},
        {"X10", no, 16, 16},
        {"-$10", -16, -16, -16},
        {"$-1", no, no, no},
        {"0x0000000010", 16, 16, 16},
        // A hexadecimal number is a bit pattern of the dialect's width.
        {"$FFFFFFFF", -1, -1, 4294967295LL},
        {"-$FFFFFFFF", 1, 1, -4294967295LL},
        {"$80000000", -2147483647 - 1, -2147483647 - 1, 2147483648LL},
        {"$100000000", no, no, 4294967296LL},
        {"$FFFFFFFFFFFFFFFF", no, no, -1},
        {"$1FFFFFFFFFFFFFFFF", no, no, no},
        // A decimal must fit the signed range.
        {"2147483647", 2147483647, 2147483647, 2147483647},
        {"2147483648", no, no, 2147483648LL},
        {"-2147483648", -2147483647 - 1, -2147483647 - 1, -2147483647 - 1},
        {"-2147483649", no, no, -2147483649LL},
        {"4294967297", no, no, 4294967297LL},
        {"9223372036854775807", no, no, INT64_MAX},
        {"-9223372036854775808", no, no, INT64_MIN},
        {"9223372036854775808", no, no, no},
        {"99999999999999999999999", no, no, no},
        // Nothing else.
        {"", no, no, no},
        {"   ", no, no, no},
        {"-", no, no, no},
        {"$", no, no, no},
        {"0x", no, no, no},
        {"x", no, no, no},
        {"1.0", no, no, no},
        {"1219a", no, no, no},
        {"$1G", no, no, no},
        {"abc", no, no, no},
        {"\xC3\xBC", no, no, no},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadInteger(c.Text, IniInteger), c.Ini) << "ini: " << c.Text;
        EXPECT_EQ(ReadInteger(c.Text, SharedInteger32), c.Shared) << "shared: " << c.Text;
        EXPECT_EQ(ReadInteger(c.Text, CommandInteger64), c.Command) << "command: " << c.Text;
        const std::optional<std::int32_t> shared32 = StrToInt32(c.Text);
        EXPECT_EQ(shared32 ? TValue(*shared32) : no, c.Shared) << "StrToInt32: " << c.Text;
    }
}

// Log lines quote text from outside: it must not end the line, and a long value is cut short on a
// character boundary.
TEST(LogSafe, EscapesControlBytesAndCutsOnCharacters) {
    const struct {
        std::string Text;
        std::size_t MaxChars;
        std::string Logged;
    } cases[] = {
        {"plain", std::string::npos, "plain"},
        {"a\r\nb\tc\x7F" + std::string(1, '\0'), std::string::npos, "a%0D%0Ab%09c%7F%00"},
        {"50% off", std::string::npos, "50% off"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"", 0, ""},
        {"x", 0, "..."},
        // Two-, three- and four-byte characters count once and are never split.
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z", 3, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80..."},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z", 2, "\xC3\xA4\xE2\x82\xAC..."},
        // A byte that starts no valid sequence is one character of its own.
        {"\xE2\x82"
         "ab",
         2, "\xE2\x82..."},
        {"\xFF\xFE\xFD", 2, "\xFF\xFE..."},
        // The cut comes first, so an escape is never split either.
        {"ab\r\ncd", 3, "ab%0D..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogSafe(c.Text, c.MaxChars), c.Logged) << c.Text;
    EXPECT_EQ(Abbreviate(std::string(1000, 'v'), QuotedChars), std::string(200, 'v') + "...");
}

} // namespace
} // namespace kelvora::test
