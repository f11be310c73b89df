/*
 * Checks how rows of command output are written: every field is wrapped in single quotes with each
 * single quote inside it doubled, and task and list rows join such fields with semicolons, giving
 * 64-bit numbers in full and flags as True or False.
 */
#include "service/Commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kelvora::test {
namespace {

TEST(CommandRows, QuotesAreDoubledWhereverTheyStand) {
    const struct {
        std::string Text;
        std::string Quoted;
    } cases[] = {
        {"", "''"},
        {"Shopping", "'Shopping'"},
        {"'", "''''"},
        {"''", "''''''"},
        {"'lead", "'''lead'"},
        {"trail'", "'trail'''"},
        {"Tom's 'big' list", "'Tom''s ''big'' list'"},
        {"\xC3\x84pfel \"Boskop\"; 3,5 %", "'\xC3\x84pfel \"Boskop\"; 3,5 %'"},
    };
    // Traced on "'lead": its one quote is doubled to "''lead", then wrapped, giving "'''lead'"; an
    // empty text becomes just the two wrapping quotes.
    for (const auto& c : cases)
        EXPECT_EQ(QuoteField(c.Text), c.Quoted) << c.Text;
}

TEST(CommandRows, RowsShowFullWidthNumbersAndTruthValues) {
    constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
    // The sixth value of a task (3 here) does not appear in its row.
    EXPECT_EQ(TaskRow({1234567, "Buy milk", 4711, false, true, 3}),
              "'1234567';'Buy milk';'4711';'False';'True'");
    EXPECT_EQ(TaskRow({Min, "It's", Max, true, false, 1}),
              "'-9223372036854775808';'It''s';'9223372036854775807';'True';'False'");
    EXPECT_EQ(TaskRow({0, "", -1, true, true, 0}), "'0';'';'-1';'True';'True'");
    EXPECT_EQ(ListRow({4294967297, "Tom's list", {}}), "'4294967297';'Tom''s list'");
    EXPECT_EQ(ListRow({-42, "", {}}), "'-42';''");
}

} // namespace
} // namespace kelvora::test
