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

} // namespace
} // namespace kelvora::test
