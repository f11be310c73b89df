#include "platform/KeyValue.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

TEST(KeyValue, SplitsAtTheFirstEqualsSignAndTrimsNothing) {
    using TPair = std::optional<std::pair<std::string_view, std::string_view>>;
    const struct {
        std::string_view Line;
        TPair Pair;
    } cases[] = {
        {"Key=value", TPair({"Key", "value"})},
        {"ExecStart={ path=/usr/bin/kelvora ; argv[]=a=b }",
         TPair({"ExecStart", "{ path=/usr/bin/kelvora ; argv[]=a=b }"})},
        {"=value", TPair({"", "value"})},
        {"Key=", TPair({"Key", ""})},
        {" Key = value ", TPair({" Key ", " value "})},
        {"no pair", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitKeyValue(c.Line), c.Pair) << c.Line;
}

// A record written by the service manager, or systemctl's answer: what a later line of the same key
// says must not override the first, and a carriage return is part of the value.
TEST(KeyValue, ReadsLinesFirstKeyCounts) {
    EXPECT_EQ(ReadKeyValueLines("State=4\nPid=12\n\nnoise\nState=1\nPath=a=b\r\nLast=x"),
              (TKeyValues{{"State", "4"}, {"Pid", "12"}, {"Path", "a=b\r"}, {"Last", "x"}}));
    EXPECT_EQ(ReadKeyValueLines(""), TKeyValues{});
    EXPECT_EQ(ReadKeyValueLines("\n\n"), TKeyValues{});
}

} // namespace
} // namespace kelvora::test
