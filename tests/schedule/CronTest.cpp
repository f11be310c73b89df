/*
 * Tests a five-field cron matcher by pinning the clock with TClockScope and asking CronMatchesNow
 * whether the current minute matches. A parameterised sweep checks each expression against a
 * predicate over a fixed list of instants. Further tables cover weekday names, which exception
 * each malformed expression raises, and the text that ExpandRanges and ExpandModulo make of one
 * field. The last tests check the messages CronRangeError gives for values that can never match.
 * The clock has to be moved before each CronMatchesNow call, because the matcher reads the current
 * time rather than taking it as an argument.
 */
#include "schedule/Cron.h"

#include "common/ClockScope.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {
namespace {

using test::TClockScope;

// Formats an instant for failure messages. The weekday is printed as the same number the
// predicates compare, so a mismatch shows directly which field disagreed.
std::string Describe(const TDateTime& T) {
    // 64 bytes leave room for the fixed-width fields; snprintf truncates rather than overflows if
    // a value prints wider than expected.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d (weekday %d)", T.Year, T.Month, T.Day, T.Hour,
                  T.Minute, T.DayOfWeek);
    return buf;
}

// Every minute of a Sunday and a Monday in November and of a Friday the 13th, plus a few chosen
// minutes of every day of a leap year: enough to tell each field's values from its neighbours.
const std::vector<TDateTime>& SweepInstants() {
    // Built once by an immediately invoked lambda held in a function-local static, so every sweep
    // case walks the same instants in the same order without rebuilding them.
    static const std::vector<TDateTime> instants = [] {
        std::vector<TDateTime> out;
        const int wholeDays[][3] = {{2024, 11, 3}, {2024, 11, 4}, {2024, 12, 13}};
        for (const auto& d : wholeDays)
            for (int h = 0; h < 24; ++h)
                for (int m = 0; m < 60; ++m)
                    out.push_back(MakeDateTime(d[0], d[1], d[2], h, m));
        // IsValidDate ends each month's day loop at its last day, so February 2024 gives 29 days;
        // each day adds 6 hours times 4 minutes, 24 instants.
        for (int month = 1; month <= 12; ++month)
            for (int day = 1; IsValidDate(2024, month, day); ++day)
                for (int h : {0, 3, 6, 15, 18, 23})
                    for (int m : {0, 3, 30, 57})
                        out.push_back(MakeDateTime(2024, month, day, h, m));
        // Total: 3 whole days of 1440 minutes (4320) plus 366 days of 24 (8784), 13104 instants
        // per expression.
        return out;
    }();
    return instants;
}

// A plain function pointer rather than std::function, so captureless lambdas convert to it and the
// case table can be a constant array.
struct TSweepCase {
    std::string_view Expression;
    bool (*Expected)(const TDateTime&);
};

// Lets gtest show a failing parameter as its expression instead of a byte dump of the struct.
void PrintTo(const TSweepCase& C, std::ostream* Os) {
    *Os << "'" << C.Expression << "'";
}

// Membership test; the std::set built from the list makes duplicate entries harmless.
bool In(int Value, std::initializer_list<int> Set) {
    return std::set<int>(Set).count(Value) > 0;
}

const TSweepCase SweepCases[] = {
    {"0 * * * *", [](const TDateTime& T) { return T.Minute == 0; }},
    {"10 12 * * *", [](const TDateTime& T) { return T.Hour == 12 && T.Minute == 10; }},
    {"0 3,15 * * Mo",
     [](const TDateTime& T) {
         // "Mo" in the weekdays field is compared as DayOfWeek 1.
         return T.DayOfWeek == 1 && In(T.Hour, {3, 15}) && T.Minute == 0;
     }},
    {"0,30 6,18 1 * *",
     [](const TDateTime& T) {
         return T.Day == 1 && In(T.Hour, {6, 18}) && In(T.Minute, {0, 30});
     }},
    {"/3 6 * 11 1",
     [](const TDateTime& T) {
         // "/3" admits minutes 0, 3, ..., 57. The sweep meets this on the whole Monday 2024-11-04
         // at 06:xx and at the chosen minutes of the other November Mondays, all of which are
         // multiples of 3.
         return T.Month == 11 && T.DayOfWeek == 1 && T.Hour == 6 && T.Minute % 3 == 0;
     }},
    {"0-5,/10,8 * * * *",
     [](const TDateTime& T) {
         // Union of the range 0-5, the multiples of 10 from "/10" and the single 8; 0 comes from
         // both the range and the modulo and counts once.
         return In(T.Minute, {0, 1, 2, 3, 4, 5, 8, 10, 20, 30, 40, 50});
     }},
    {"* * 13 * Fr", [](const TDateTime& T) { return T.Day == 13 && T.DayOfWeek == 5; }},
    {"*/15 * * * *", [](const TDateTime& T) { return T.Minute % 15 == 0; }},
    {"/15 * * * *", [](const TDateTime& T) { return T.Minute % 15 == 0; }},
    {"5/15 * * * *", [](const TDateTime& T) { return T.Minute % 15 == 0; }},
    {"\\15 * * * *", [](const TDateTime& T) { return T.Minute % 15 == 0; }},
    {"0 0 /5 * *", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.Day % 5 == 0; }},
    {"0 0 * * /2",
     [](const TDateTime& T) {
         // "/2" in the weekdays field keeps the even weekday numbers that exist, 2, 4 and 6.
         return T.Hour == 0 && T.Minute == 0 && In(T.DayOfWeek, {2, 4, 6});
     }},
    {"0 0 * * mo-fr", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.DayOfWeek <= 5; }},
    {"0 0 * * Mo-Fr", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.DayOfWeek <= 5; }},
    {"0 0 * * 1-5", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.DayOfWeek <= 5; }},
    {"0 0 * * 7", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.DayOfWeek == 7; }},
    {"0 0 * * So", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.DayOfWeek == 7; }},
    {"* * * * 0", [](const TDateTime&) { return false; }},
    {"50-10 * * * *", [](const TDateTime&) { return false; }},
    {"50-10,5 * * * *", [](const TDateTime& T) { return T.Minute == 5; }},
    {"*,5 * * * *", [](const TDateTime& T) { return T.Minute == 5; }},
    // "*" counts once the field is expanded: an empty last item and an empty range drop out.
    {"0 12 * * *,", [](const TDateTime& T) { return T.Hour == 12 && T.Minute == 0; }},
    {"*,50-10 * * * *", [](const TDateTime&) { return true; }},
    {"0 0 *,, * *", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0; }},
    {"0 0 * * *,Fr-Mo", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0; }},
    {",* * * * *", [](const TDateTime&) { return false; }},
    {"*,/5 * * * *", [](const TDateTime& T) { return T.Minute % 5 == 0; }},
    {"*,1-2 * * * *",
     [](const TDateTime& T) {
         // Unlike "*,50-10", this range yields real values, so the field stays a list. The "*" in
         // it is then plain text that matches nothing, and only minutes 1 and 2 remain.
         return In(T.Minute, {1, 2});
     }},
    // An empty second field matches nothing; the fields after it move one place to the right.
    {"0  * * *", [](const TDateTime&) { return false; }},
    {"* * * *  5", [](const TDateTime&) { return false; }},
    // A sixth field and everything after it is ignored.
    {"0 12 * * * 3 whatever", [](const TDateTime& T) { return T.Hour == 12 && T.Minute == 0; }},
    // A range stands for every value between its bounds, however far apart they are.
    {"0-2000000000 * * * *", [](const TDateTime&) { return true; }},
    {"30-2147483647 * * * *", [](const TDateTime& T) { return T.Minute >= 30; }},
    {"$FFFFFFFF-2 * * * *", [](const TDateTime& T) { return T.Minute <= 2; }},
    {"$A-$C * * * *",
     [](const TDateTime& T) {
         // "$" marks hexadecimal bounds: A to C expands to 10, 11 and 12, as the expansion table
         // below also shows.
         return In(T.Minute, {10, 11, 12});
     }},
    // A modulo divisor may be written in hexadecimal or negative; -1 divides every value.
    {"/$FFFFFFFF 0 * * *", [](const TDateTime& T) { return T.Hour == 0; }},
    // Single values compare as text: no sign, no leading zero.
    {"05 * * * *", [](const TDateTime&) { return false; }},
    {"+5 * * * *", [](const TDateTime&) { return false; }},
    // Other words, question marks and names outside the weekdays field match nothing.
    {"x * * * *", [](const TDateTime&) { return false; }},
    {"* * ? * *", [](const TDateTime&) { return false; }},
    {"Mo * * * *", [](const TDateTime&) { return false; }},
    {"0 0 * * Mo-Fr,Sa", [](const TDateTime& T) { return T.Hour == 0 && T.Minute == 0 && T.DayOfWeek <= 6; }},
    {"* 0 * * *,1", [](const TDateTime& T) { return T.Hour == 0 && T.DayOfWeek == 1; }},
};

class CronSweep : public ::testing::TestWithParam<TSweepCase> {};

// Compares every sweep instant and counts the disagreements rather than stopping at the first one.
TEST_P(CronSweep, MatchesExactlyTheExpectedMinutes) {
    const TSweepCase& c = GetParam();
    // Opens the clock override at the first instant; the loop then moves it with Set before each
    // match.
    TClockScope clock(SweepInstants().front());
    int mismatches = 0;
    for (const TDateTime& t : SweepInstants()) {
        clock.Set(t);
        const bool expected = c.Expected(t);
        // Because && short-circuits, the count grows only on a mismatch, and only the first five
        // are reported one by one to keep the output readable.
        if (CronMatchesNow(c.Expression) != expected && ++mismatches <= 5)
            ADD_FAILURE() << "'" << c.Expression << "' at " << Describe(t) << ": expected "
                          << (expected ? "a match" : "no match");
    }
    // The total catches mismatches beyond the five that were printed.
    EXPECT_EQ(mismatches, 0);
}

// Each SweepCases row runs as its own test instance; PrintTo shows its expression in failure
// output.
INSTANTIATE_TEST_SUITE_P(Expressions, CronSweep, ::testing::ValuesIn(SweepCases));

// Weekday names of both languages in any letter case; the day of 2024-11-04 + i has weekday i + 1.
struct TWeekdayCase {
    // Text placed as the fifth field after "* * * * ".
    std::string_view Field;
    // Expected matching weekdays as numbers 1 (Monday) to 7; empty when the field must match
    // nothing.
    std::set<int> Days;
};

const TWeekdayCase WeekdayCases[] = {
    {"Mo", {1}},
    {"mo", {1}},
    {"MO", {1}},
    {"mO", {1}},
    {"Di", {2}},
    {"Tu", {2}},
    {"tU", {2}},
    {"Mi", {3}},
    {"We", {3}},
    {"WE", {3}},
    {"Do", {4}},
    {"Th", {4}},
    {"th", {4}},
    {"Fr", {5}},
    {"FR", {5}},
    {"Sa", {6}},
    {"sa", {6}},
    {"So", {7}},
    {"Su", {7}},
    {"sU", {7}},
    {"Sa,So", {6, 7}},
    {"Sa,Su", {6, 7}},
    {"Mo,Mi,Fr", {1, 3, 5}},
    {"Tu,Th", {2, 4}},
    {"di-do", {2, 3, 4}},
    {"Fr-Mo", {}},
    {"Mon", {}},
    {"Thu", {}},
    {"Sonntag", {}},
    // Only the first occurrence of a name is replaced: the second "Mo" stays text.
    {"Mo,Mo", {1}},
    {"Mo,Fr,Mo", {1, 5}},
};

TEST(CronWeekdays, NamesStandForTheirDays) {
    TClockScope clock(MakeDateTime(2024, 11, 4));
    for (const TWeekdayCase& c : WeekdayCases) {
        std::set<int> matched;
        for (int i = 0; i < 7; ++i) {
            // 08:00 on seven consecutive days; all other fields are "*", so only the weekdays
            // field decides the match.
            clock.Set(2024, 11, 4 + i, 8, 0);
            // The string_view is copied into a std::string so it can be concatenated.
            if (CronMatchesNow("* * * * " + std::string(c.Field)))
                matched.insert(i + 1);
        }
        // Comparing whole sets checks both that the named days match and that no other day does.
        EXPECT_EQ(matched, c.Days) << "weekdays field '" << c.Field << "'";
    }
}

// Both range bounds in the repeated "Mo-Fr" keep their text, so converting them as numbers throws.
TEST(CronWeekdays, SecondOccurrenceOfANameStaysTextAndFailsAsARangeBound) {
    TClockScope clock(MakeDateTime(2024, 11, 4, 8, 0));
    EXPECT_THROW(CronMatchesNow("* * * * Mo-Fr,Mo-Fr"), std::invalid_argument);
    EXPECT_THROW(CronMatchesNow("* * * * Sa-So,Sa-So"), std::invalid_argument);
    // Four distinct names are each replaced once, so the field parses, and Monday 08:00 falls in
    // Mo-Fr.
    EXPECT_TRUE(CronMatchesNow("* * * * Mo-Fr,Sa-So"));
}

// The outcome classes a failure table can expect.
enum TFailure { fNone, fConversion, fDivision };

// Maps the exception type to an outcome; any other exception type propagates and fails the test.
TFailure FailureOf(std::string_view Expression) {
    try {
        CronMatchesNow(Expression);
        return fNone;
    } catch (const std::invalid_argument&) {
        return fConversion;
    } catch (const TDivByZeroError&) {
        return fDivision;
    }
}

struct TFailureCase {
    std::string_view Expression;
    TFailure Expected;
};

const TFailureCase FailureCases[] = {
    {"", fConversion},
    {"0 * * *", fConversion},
    {"* * * * ", fConversion},
    {"/0 * * * *", fDivision},
    {"*/0 * * * *", fDivision},
    {"\\0 * * * *", fDivision},
    {"5- * * * *", fConversion},
    {"-5 * * * *", fConversion},
    {"1-2-3 * * * *", fConversion},
    {"/x * * * *", fConversion},
    {"/ * * * *", fConversion},
    {"0-2147483648 * * * *", fConversion},
    {"/$100000000 * * * *", fConversion},
    // A range joined with a modulo is a range whose upper bound still holds the slash.
    {"0-30/5 * * * *", fConversion},
    {"*/5-10 * * * *", fConversion},
    // In a modulo element only the first backslash becomes a slash.
    {"\\\\5 * * * *", fConversion},
    // Ranges of a field are converted before its modulo elements.
    {"/0,5- * * * *", fConversion},
    // A bad element fails the call even where another field can never match.
    {"0 0 31 2 Mo-", fConversion},
    {"x 0 31 2 /0", fDivision},
    {"0 0 30 2 *,-1", fConversion},
    // A sixth field is never read.
    {"0 * * * * 5-", fNone},
    {"0 * * * * /0", fNone},
};

// Monday 12:34 is fixed so that every call runs against the same instant; the table expects the
// same outcome whether or not the expression would match then.
TEST(CronFailures, BadElementsFailEveryCall) {
    TClockScope clock(MakeDateTime(2024, 11, 4, 12, 34));
    for (const TFailureCase& c : FailureCases)
        EXPECT_EQ(FailureOf(c.Expression), c.Expected) << "'" << c.Expression << "'";
}

// Expected text of ExpandRanges and of ExpandModulo for the same field text.
struct TExpandCase {
    std::string_view Field;
    std::string_view Ranges;
    std::string_view Modulo;
};

// Each function rewrites only its own kind of element and leaves the others as they are. An empty
// range leaves an empty item ("50-10" gives ""). A modulo element becomes the multiples of its
// divisor from 0 to 59, with any text before the slash dropped, so "5\\20" gives 0,20,40.
const TExpandCase ExpandCases[] = {
    {"7", "7", "7"},
    {"*", "*", "*"},
    {"20-25", "20,21,22,23,24,25", "20-25"},
    {"50-10", "", "50-10"},
    {"50-10,5", ",5", "50-10,5"},
    {"5,", "5", "5"},
    {"*,50-10", "*,", "*,50-10"},
    {"$A-$C", "10,11,12", "$A-$C"},
    {"/10", "/10", "0,10,20,30,40,50"},
    {"*/15", "*/15", "0,15,30,45"},
    {"5\\20", "5\\20", "0,20,40"},
    {"/$FFFFFFE2", "/$FFFFFFE2", "0,30"},
    {"0-2,/30,x", "0,1,2,/30,x", "0-2,0,30,x"},
};

TEST(CronExpand, TextFormsOfRangesAndModulo) {
    for (const TExpandCase& c : ExpandCases) {
        EXPECT_EQ(ExpandRanges(c.Field), c.Ranges) << "ExpandRanges('" << c.Field << "')";
        EXPECT_EQ(ExpandModulo(c.Field), c.Modulo) << "ExpandModulo('" << c.Field << "')";
    }
}

// Exercises the exception types each expansion raises on its own, outside the matcher.
TEST(CronExpand, FailuresOfTheTextForms) {
    EXPECT_THROW(ExpandRanges("5-"), std::invalid_argument);
    EXPECT_THROW(ExpandRanges("0-30/5"), std::invalid_argument);
    EXPECT_THROW(ExpandModulo("/0"), TDivByZeroError);
    EXPECT_THROW(ExpandModulo("/x"), std::invalid_argument);
    // A "-" makes any element a range first, so a negative divisor only survives ExpandModulo alone.
    EXPECT_THROW(ExpandRanges("/-25"), std::invalid_argument);
    // A negative divisor of -25 still yields its multiples within 0 to 59: 0, 25 and 50.
    EXPECT_EQ(ExpandModulo("/-25"), "0,25,50");
    // Too many values to write out; the matcher itself takes such a range by its bounds.
    EXPECT_THROW(ExpandRanges("0-2000000000"), std::length_error);
    // 100000 values, 0 to 99999, are still written out; the test checks only both ends of the
    // text.
    const std::string longest = ExpandRanges("0-99999");
    EXPECT_EQ(longest.substr(0, 6), "0,1,2,");
    EXPECT_EQ(longest.substr(longest.size() - 11), "99998,99999");
}

// An empty string means every value of the expression can match. "59 23 31 12 7" and "0 0 1 1 So"
// cover the upper and lower bound of each field.
TEST(CronRanges, AcceptsWhatCanMatch) {
    for (const std::string_view expression :
         {"0 * * * *", "10 12 * * *", "0 3,15 * * Mo", "0,30 6,18 1 * *", "/3 6 * 11 1", "0-5,/10,8 * * * *",
          "* * 13 * Fr", "*/15 * * * *", "5\\15 * * * *", "0 0 /5 * *", "0 0 * * /2", "0 0 * * mo-fr",
          "59 23 31 12 7", "0 0 1 1 So", "0 12 * * *,", "*,50-10 * * * *", "0 0 * * Sa,Su", "0 0 1-$1F 1 *"})
        EXPECT_EQ(CronRangeError(expression), "") << expression;
}

// Each message names the field, its allowed span and the item as written. Items that never match
// in the sweep, such as "05", "x" and the "*" of "*,5", are reported the same way.
TEST(CronRanges, NamesTheFieldOfAValueThatCanNeverMatch) {
    const struct {
        std::string_view Expression;
        std::string_view Error;
    } cases[] = {
        {"61 * * * *", "the minutes field allows 0 to 59, not \"61\""},
        {"0,60 * * * *", "the minutes field allows 0 to 59, not \"60\""},
        {"05 * * * *", "the minutes field allows 0 to 59, not \"05\""},
        {"*,5 * * * *", "the minutes field allows 0 to 59, not \"*\""},
        {"x * * * *", "the minutes field allows 0 to 59, not \"x\""},
        {"0 24 * * *", "the hours field allows 0 to 23, not \"24\""},
        {"0 20-25 * * *", "the hours field allows 0 to 23, not \"20-25\""},
        {"0 0 0 * *", "the days field allows 1 to 31, not \"0\""},
        {"0 0 32 * *", "the days field allows 1 to 31, not \"32\""},
        {"0 0 /40 * *", "the days field allows 1 to 31, not \"/40\""},
        {"0 0 * 13 *", "the months field allows 1 to 12, not \"13\""},
        {"0 0 * 0-12 *", "the months field allows 1 to 12, not \"0-12\""},
        {"0 0 * * 0", "the weekdays field allows 1 (Monday) to 7 (Sunday) and the names Mo to Su, not \"0\""},
        {"0 0 * * 8", "the weekdays field allows 1 (Monday) to 7 (Sunday) and the names Mo to Su, not \"8\""},
        {"0 0 * * Mon",
         "the weekdays field allows 1 (Monday) to 7 (Sunday) and the names Mo to Su, not \"Mon\""},
        {"0 0 * * Mo,Mo",
         "the weekdays field allows 1 (Monday) to 7 (Sunday) and the names Mo to Su, not \"Mo\""},
        {"50-10 * * * *", "the range \"50-10\" of the minutes field holds no value"},
        {"0 0 * * Fr-Mo", "the range \"Fr-Mo\" of the weekdays field holds no value"},
        {"0  * * *", "the hours field is empty"},
        {"0 12 * * * 2024", "it has more than five fields; the sixth, \"2024\", would be ignored"},
    };
    // Compares the whole message text, so any change in wording breaks this test.
    for (const auto& c : cases)
        EXPECT_EQ(CronRangeError(c.Expression), c.Error) << c.Expression;
    // A malformed expression fails as in the matcher.
    EXPECT_THROW(CronRangeError("* * * *"), std::invalid_argument);
    // CronRangeError raises the same exception types as the matcher rather than reporting them as
    // text.
    EXPECT_THROW(CronRangeError("/0 * * * *"), TDivByZeroError);
}

} // namespace
} // namespace kelvora
