/*
 * Tests TryStrToTime, which returns an optional time split into hour, minute, second and
 * millisecond, and StrToTime, which throws std::invalid_argument naming the text. One table lists
 * the accepted texts with their parts, another the refused texts. Among the accepted forms are
 * AM/PM before or after the numbers and leading zeros; among the refused are tabs, newlines and
 * stray separators.
 */
#include "schedule/Cleaner.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvora {
namespace {

struct TTimeCase {
    std::string_view Text;
    int Hour, Minute, Second, Millisecond;
};

// "6:30:00.5 Pm" yields millisecond 5, so the digits after the dot are read as a count of
// milliseconds, not as a fraction. With a designator, 12 AM becomes hour 0 and 12 PM stays 12.
const TTimeCase ValidTimes[] = {
    {"00:00", 0, 0, 0, 0},
    {"23:58", 23, 58, 0, 0},
    {"23:59:59", 23, 59, 59, 0},
    {"07:05:09.123", 7, 5, 9, 123},
    {"7", 7, 0, 0, 0},
    {"7:5", 7, 5, 0, 0},
    {"0023:0058", 23, 58, 0, 0},
    // Designators after the last number or in front of the hour, in any letter case.
    {"12:00 AM", 0, 0, 0, 0},
    {"12:00 PM", 12, 0, 0, 0},
    {"12:59:30 am", 0, 59, 30, 0},
    {"1:30 pm", 13, 30, 0, 0},
    {"11:59:59 PM", 23, 59, 59, 0},
    {"3PM", 15, 0, 0, 0},
    {"6:30:00.5 Pm", 18, 30, 0, 5},
    {"PM 3:15", 15, 15, 0, 0},
    {"am 12:01", 0, 1, 0, 0},
    {"AM7", 7, 0, 0, 0},
    // Blanks in front and at the end.
    {"  08:15", 8, 15, 0, 0},
    {"08:15   ", 8, 15, 0, 0},
};

TEST(StrToTime, ReadsRegionalTimes) {
    for (const TTimeCase& c : ValidTimes) {
        // ASSERT stops at the first refused text, since dereferencing an empty optional below
        // would be undefined.
        const auto t = TryStrToTime(c.Text);
        ASSERT_TRUE(t.has_value()) << "'" << c.Text << "'";
        EXPECT_EQ(t->Hour, c.Hour) << "'" << c.Text << "'";
        EXPECT_EQ(t->Minute, c.Minute) << "'" << c.Text << "'";
        EXPECT_EQ(t->Second, c.Second) << "'" << c.Text << "'";
        EXPECT_EQ(t->Millisecond, c.Millisecond) << "'" << c.Text << "'";
    }
}

// Only spaces count as blanks; a tab in front or a newline at the end refuses the text.
const std::string_view InvalidTimes[] = {
    "",
    "   ",
    "24:00",
    "23:60",
    "23:59:60",
    "12:00:00.1000",
    "99999999999:00",
    // With a designator the hour runs from 1 to 12.
    "0:30 AM",
    "13:00 PM",
    // One designator only.
    "AM 5 PM",
    "12:00 AM PM",
    "12:",
    "12:30:",
    "12:30:15.",
    "12.30",
    "12 :30",
    "12:30 h",
    "12:00 Uhr",
    "-1:00",
    "+1:00",
    "1 2",
    "\t12:00",
    "12:00\n",
    "A.M. 5",
    "P 5",
    "noon",
};

TEST(StrToTime, RefusesEverythingElse) {
    for (std::string_view text : InvalidTimes)
        EXPECT_FALSE(TryStrToTime(text).has_value()) << "'" << text << "'";
}

// The raising form returns the same parts as the optional form on valid text.
TEST(StrToTime, RaisingFormNamesTheText) {
    EXPECT_EQ(StrToTime("6:30 PM").Hour, 18);
    try {
        StrToTime("25:00");
        FAIL() << "no error raised";
    } catch (const std::invalid_argument& e) {
        // The message quotes the refused text exactly as given.
        EXPECT_STREQ(e.what(), "'25:00' is not a valid time");
    }
}

} // namespace
} // namespace kelvora
