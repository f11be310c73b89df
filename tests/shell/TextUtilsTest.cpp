#include "shell/TextUtils.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

TEST(SplitLines, EveryLineEndEndsALine) {
    struct Case {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc", {"a", "b", "c"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitLines(c.Text), c.Lines) << c.Text;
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

TEST(StrToInt32, TheSharedIntegerRule) {
    const struct {
        const char* Text;
        std::optional<std::int32_t> Value;
    } cases[] = {
        {"42", 42},
        {"  -7", -7},
        {"+5", 5},
        {"$1F", 31},
        {"x1f", 31},
        {"0X10", 16},
        {"$FFFFFFFF", -1},
        {"$100000000", {}},
        {"2147483647", 2147483647},
        {"2147483648", {}},
        {"-2147483648", -2147483647 - 1},
        {"", {}},
        {"-", {}},
        {"5 ", {}},
        {"1.0", {}},
        {"$", {}},
        {"0x", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToInt32(c.Text), c.Value) << c.Text;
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
