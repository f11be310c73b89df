#include "cloud/JSONWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelvora {
namespace {

struct TQuoteCase {
    const char* Name;
    std::string Input;
    std::string Expected;
};

class JSONQuoteTest : public ::testing::TestWithParam<TQuoteCase> {};

TEST_P(JSONQuoteTest, WritesPureAsciiWithExactEscapes) {
    EXPECT_EQ(JSONQuote(GetParam().Input), GetParam().Expected);
}

// A "/" is escaped only right after "<", so "</" never appears raw in output: in "<a/</" the first
// slash is written plain and the second escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, JSONQuoteTest,
    ::testing::Values(
        TQuoteCase{"Empty", "", R"("")"},
        TQuoteCase{"PlainCharacters", "azAZ09!$'()*-.@_", R"("azAZ09!$'()*-.@_")"},
        TQuoteCase{"BlankIsEscaped", "Buy milk", R"("Buy\u0020milk")"},
        TQuoteCase{"ShortEscapes", "\b\t\n\f\r\"\\", R"("\b\t\n\f\r\"\\")"},
        TQuoteCase{"OtherControlCharacters", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
        TQuoteCase{"NulCharacter", std::string("a\0b", 3), R"("a\u0000b")"},
        TQuoteCase{
            "OtherAsciiPunctuation", "#%&+,:;<=>?[]^`{|}~",
            R"("\u0023\u0025\u0026\u002B\u002C\u003A\u003B\u003C\u003D\u003E\u003F\u005B\u005D\u005E\u0060\u007B\u007C\u007D\u007E")"},
        TQuoteCase{"SlashStandsAlone", "a/b/", R"("a/b/")"},
        TQuoteCase{"SlashAfterLessThan", "</script>", R"("\u003C\/script\u003E")"},
        TQuoteCase{"OnlyTheSlashRightAfterLessThan", "<a/</", R"("\u003Ca/\u003C\/")"},
        TQuoteCase{"UmlautsUppercaseHex",
                   "\xC3\x9C"
                   "bung f\xC3\xBC"
                   "r \xC3\x84pfel",
                   R"("\u00DCbung\u0020f\u00FCr\u0020\u00C4pfel")"},
        TQuoteCase{"EuroSign", "5 \xE2\x82\xAC", R"("5\u0020\u20AC")"},
        TQuoteCase{"AstralCharacterAsSurrogatePair", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        TQuoteCase{"InvalidUtf8BecomesReplacementCharacter",
                   "a\xFF"
                   "b",
                   R"("a\uFFFDb")"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(JSONObjectWriterTest, WritesMembersCompactlyInOrderAdded) {
    const std::string text = TJSONObjectWriter()
                                 .AddPair("revision", std::int32_t{7})
                                 .AddPair("title", "Tom's \"list\"")
                                 .AddPair("completed", false)
                                 .AddPair("starred", true)
                                 .AddPair("list_id", std::int64_t{-42})
                                 .ToJSON();
    // Apostrophes stay plain, while the blank and the quotes in the title are escaped.
    EXPECT_EQ(
        text,
        R"({"revision":7,"title":"Tom's\u0020\"list\"","completed":false,"starred":true,"list_id":-42})");
}

TEST(JSONObjectWriterTest, EdgesOfIntegersAndEmptyObject) {
    EXPECT_EQ(TJSONObjectWriter().ToJSON(), "{}");
    // Both int64 extremes are written in full, the minimum with its sign.
    EXPECT_EQ(TJSONObjectWriter().AddPair("n", std::numeric_limits<std::int64_t>::min()).ToJSON(),
              R"({"n":-9223372036854775808})");
    EXPECT_EQ(TJSONObjectWriter().AddPair("n", std::numeric_limits<std::int64_t>::max()).ToJSON(),
              R"({"n":9223372036854775807})");
    EXPECT_EQ(TJSONObjectWriter().AddPair("n", std::int64_t{0}).ToJSON(), R"({"n":0})");
}

TEST(JSONObjectWriterTest, MemberNamesAreEscapedLikeValues) {
    EXPECT_EQ(TJSONObjectWriter().AddPair("a b", "").ToJSON(), R"({"a\u0020b":""})");
}

} // namespace
} // namespace kelvora
