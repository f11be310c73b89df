/*
 * Tests TCleanerSchedule's timer tick against a fake clock. Make builds a schedule whose log-cut
 * and run callbacks record "cut HH:MM" or "run HH:MM", and can advance the clock to take time or
 * throw to fail. RunTimer plays the service timer: it calls CleanerTimerTimer, then advances the
 * clock by the interval returned. The cases check daily-time, cron and off modes, the daily cut at
 * 23:58, how the interval is computed, and that each failure becomes one log line per tick while
 * the schedule keeps going.
 */
#include "schedule/CleanerSchedule.h"

#include "common/ClockScope.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace kelvora {
namespace {

using test::TClockScope;

// Text every bad setting and every throwing run is expected to log, kept exactly as the schedule
// writes it.
const std::string UndefinedError = "Some undefined Purgelot error occoured. Check settings.";

// Seconds are dropped, so events compare by minute only.
std::string HourMinute(const TDateTime& T) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", T.Hour, T.Minute);
    return buf;
}

// The messages of the log's lines, stamps cut off; every line must end with CR LF.
std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    if (!FileExists(LogFile()))
        return messages;
    const std::string text = ReadFileBytes(LogFile());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // A final line without CR LF is reported and parsing stops there.
        if (end == std::string::npos) {
            ADD_FAILURE() << "log ends without CR LF: " << text.substr(start);
            break;
        }
        const std::string line = text.substr(start, end - start);
        const std::size_t arrow = line.find(" ->   ");
        // A line without the separator is kept whole.
        messages.push_back(arrow == std::string::npos ? line : line.substr(arrow + 6));
        start = end + 2;
    }
    return messages;
}

// A schedule whose actions record what they were asked to do and when, and may take time or fail.
class ScheduleTest : public ::testing::Test {
protected:
    test::TSandbox FBox;
    TClockScope FFakeClock{MakeDateTime(2024, 11, 4, 9, 59, 50)};
    std::vector<std::string> FEvents;
    // Seconds the fake clock advances inside the run or cut callback, to simulate slow work.
    int FRunSeconds = 0;
    int FCutSeconds = 0;
    // Each callback records its event before throwing, so a failing call still shows up in
    // FEvents.
    bool FCutFails = false;
    bool FRunFails = false;

    TCleanerSchedule Make(TCleanerMode Mode, const std::string& Time = "00:00",
                          const std::string& Cron = "") {
        TSettings settings;
        settings.LogSize = 14;
        settings.CleanerMode = Mode;
        settings.CleanerTime = Time;
        settings.CleanerCron = Cron;
        return TCleanerSchedule(
            settings,
            [this] {
                FEvents.push_back("cut " + HourMinute(FFakeClock.Now()));
                if (FCutSeconds > 0)
                    FFakeClock.Advance(FCutSeconds);
                if (FCutFails)
                    throw std::runtime_error("Cannot create lock file");
            },
            [this] {
                FEvents.push_back("run " + HourMinute(FFakeClock.Now()));
                if (FRunSeconds > 0)
                    FFakeClock.Advance(FRunSeconds);
                if (FRunFails)
                    throw std::runtime_error("connection lost");
            });
    }

    // Drives the schedule the way the service's timer does: the first tick 10 s after the start,
    // each later one after the interval the previous tick returned, up to `Seconds` later.
    void RunTimer(TCleanerSchedule& Schedule, TDateTime Enabled, std::int64_t Seconds) {
        // Example: enabled at 04:00:13, the first tick comes 10 s later at 04:00:23 and returns
        // 37000 ms, reaching 04:01:00. Intervals must be whole seconds of at least one, because
        // Advance takes seconds and a zero step would never reach `end`.
        FFakeClock.Set(Enabled);
        const std::int64_t end = LocalSerialSeconds(Enabled) + Seconds;
        FFakeClock.Advance(TCleanerSchedule::FirstInterval / 1000);
        while (LocalSerialSeconds(FFakeClock.Now()) < end) {
            const int interval = Schedule.CleanerTimerTimer();
            ASSERT_EQ(interval % 1000, 0);
            ASSERT_GE(interval, 1000);
            FFakeClock.Advance(interval / 1000);
        }
    }
};

TEST_F(ScheduleTest, DailyTimeRunsOnceADayAtItsMinute) {
    struct {
        std::string Time;
        std::vector<std::string> Expected;
    } const cases[] = {
        {"06:30", {"run 06:30", "cut 23:58", "run 06:30", "cut 23:58"}},
        {"6:30:45", {"run 06:30", "cut 23:58", "run 06:30", "cut 23:58"}},
        {"6:30 PM", {"run 18:30", "cut 23:58", "run 18:30", "cut 23:58"}},
        {"00:00", {"cut 23:58", "run 00:00", "cut 23:58", "run 00:00"}},
        {"23:58", {"cut 23:58", "run 23:58", "cut 23:58", "run 23:58"}},
        {"23:59", {"cut 23:58", "run 23:59", "cut 23:58", "run 23:59"}},
    };
    for (const auto& c : cases) {
        FEvents.clear();
        TCleanerSchedule schedule = Make(cmTime, c.Time);
        // From Monday 04:00 to Wednesday 04:00.
        RunTimer(schedule, MakeDateTime(2024, 11, 4, 4, 0, 13), 2 * 86400);
        EXPECT_EQ(FEvents, c.Expected) << "CleanerTime '" << c.Time << "'";
    }
    // Successful runs and cuts write nothing to the log.
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ScheduleTest, CronRunsOnMatchingMinutesOnly) {
    struct {
        std::string Cron;
        std::vector<std::string> Expected;
    } const cases[] = {
        {"*/20 10 * * *",
         {"run 10:00", "run 10:20", "run 10:40", "cut 23:58", "run 10:00", "run 10:20", "run 10:40"}},
        {"0 3,15 * * Mo", {"run 15:00", "cut 23:58"}},
        {"0 3,15 * * Di", {"cut 23:58", "run 03:00", "run 15:00"}},
        {"58,59 23 * * *", {"cut 23:58", "run 23:58", "run 23:59"}},
        {"0 0 5 11 *", {"cut 23:58", "run 00:00"}},
        {"0 0 6 11 *", {"cut 23:58"}},
    };
    for (const auto& c : cases) {
        FEvents.clear();
        TCleanerSchedule schedule = Make(cmCron, "00:00", c.Cron);
        // Monday 2024-11-04 09:59:50 up to Tuesday 20:00.
        RunTimer(schedule, MakeDateTime(2024, 11, 4, 9, 59, 50), 34 * 3600);
        EXPECT_EQ(FEvents, c.Expected) << "CleanerCron '" << c.Cron << "'";
    }
    EXPECT_TRUE(LogMessages().empty());
}

TEST_F(ScheduleTest, OffNeverRunsButStillCutsTheLog) {
    // The time and the match-every-minute cron are both ignored in off mode, yet the 23:58 cut
    // still happens each day.
    TCleanerSchedule schedule = Make(cmOff, "06:30", "* * * * *");
    RunTimer(schedule, MakeDateTime(2024, 11, 4, 4, 0, 0), 2 * 86400);
    EXPECT_EQ(FEvents, (std::vector<std::string>{"cut 23:58", "cut 23:58"}));
}

TEST_F(ScheduleTest, LongRunsDelayTheNextTickAndSkippedMinutesAreNotCaughtUp) {
    // Each run moves the clock 90 s. The run at 10:00:00 ends at 10:01:30, and the tick then
    // returns 30000 ms to 10:02:00, so the odd minutes never run.
    FRunSeconds = 90;
    TCleanerSchedule schedule = Make(cmCron, "00:00", "* 10 * * *");
    RunTimer(schedule, MakeDateTime(2024, 11, 4, 9, 59, 50), 10 * 60);
    EXPECT_EQ(FEvents,
              (std::vector<std::string>{"run 10:00", "run 10:02", "run 10:04", "run 10:06", "run 10:08"}));
}

TEST_F(ScheduleTest, IntervalReachesTheStartOfTheNextMinuteAfterTheTick) {
    struct {
        int Second;
        int RunSeconds;
        int Expected;
    } const cases[] = {
        {0, 0, 60000}, {7, 0, 53000}, {59, 0, 1000}, {0, 42, 18000}, {30, 45, 45000}, {60, 0, 1000},
    };
    for (const auto& c : cases) {
        FRunSeconds = c.RunSeconds;
        TCleanerSchedule schedule = Make(cmCron, "00:00", "* * * * *");
        TDateTime at = MakeDateTime(2024, 11, 4, 10, 15, 0);
        at.Second = c.Second;
        FFakeClock.Set(at);
        EXPECT_EQ(schedule.CleanerTimerTimer(), c.Expected)
            << "tick at second " << c.Second << ", run of " << c.RunSeconds << " s";
    }
}

TEST_F(ScheduleTest, LogIsCutBeforeARunOfTheSameMinute) {
    for (auto [mode, time, cron] :
         {std::tuple{cmTime, "23:58", ""}, std::tuple{cmCron, "00:00", "58 23 * * *"}}) {
        FEvents.clear();
        TCleanerSchedule schedule = Make(mode, time, cron);
        FFakeClock.Set(2024, 11, 4, 23, 58, 0);
        schedule.CleanerTimerTimer();
        EXPECT_EQ(FEvents, (std::vector<std::string>{"cut 23:58", "run 23:58"}));
    }
}

TEST_F(ScheduleTest, SlowCutStillLetsTheRunOfItsMinuteHappen) {
    // The cut may wait for the log's lock well into the next minute.
    FCutSeconds = 75;
    TCleanerSchedule schedule = Make(cmTime, "23:58");
    FFakeClock.Set(2024, 11, 4, 23, 58, 0);
    EXPECT_EQ(schedule.CleanerTimerTimer(), 45000);
    EXPECT_EQ(FEvents, (std::vector<std::string>{"cut 23:58", "run 23:59"}));
}

TEST_F(ScheduleTest, FailingCutIsLoggedAndTheTickGoesOn) {
    // The throwing cut is logged as "Error cutting logfile.", the run of the same minute still
    // happens, and the interval stays 60000.
    FCutFails = true;
    TCleanerSchedule schedule = Make(cmTime, "23:58");
    FFakeClock.Set(2024, 11, 4, 23, 58, 0);
    EXPECT_EQ(schedule.CleanerTimerTimer(), 60000);
    EXPECT_EQ(FEvents, (std::vector<std::string>{"cut 23:58", "run 23:58"}));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Error cutting logfile."});
}

TEST_F(ScheduleTest, BadSettingsLogOneLinePerTickAndTheScheduleGoesOn) {
    struct {
        TCleanerMode Mode;
        std::string Time;
        std::string Cron;
    } const cases[] = {
        {cmTime, "25:00", ""},
        {cmTime, "half past six", ""},
        {cmTime, "", ""},
        {cmCron, "", "0 * * *"},
        {cmCron, "", ""},
        {cmCron, "", "/0 * * * *"},
        {cmCron, "", "5- * * * *"},
        {cmCron, "", "0-30/5 * * * *"},
        // Every field is converted, even where another field can never match.
        {cmCron, "", "0 0 31 2 Mo-"},
    };
    // Ticks fall at 10:00:10, 10:01 and 10:02; 10:03 reaches the end. Each bad setting therefore
    // logs exactly three lines and calls neither callback.
    for (const auto& c : cases) {
        WriteFileAtomic(LogFile(), "", 0640);
        FEvents.clear();
        TCleanerSchedule schedule = Make(c.Mode, c.Time, c.Cron);
        RunTimer(schedule, MakeDateTime(2024, 11, 4, 10, 0, 0), 3 * 60);
        EXPECT_TRUE(FEvents.empty());
        EXPECT_EQ(LogMessages(), std::vector<std::string>(3, UndefinedError))
            << "Time '" << c.Time << "', Cron '" << c.Cron << "'";
    }
}

TEST_F(ScheduleTest, FailingRunIsLoggedAsUndefinedError) {
    // Runs at 10:00 and 10:01 both throw. Each throw becomes one UndefinedError line, and the next
    // tick still happens.
    FRunFails = true;
    TCleanerSchedule schedule = Make(cmCron, "00:00", "* * * * *");
    RunTimer(schedule, MakeDateTime(2024, 11, 4, 10, 0, 0), 2 * 60);
    EXPECT_EQ(FEvents, (std::vector<std::string>{"run 10:00", "run 10:01"}));
    EXPECT_EQ(LogMessages(), std::vector<std::string>(2, UndefinedError));
}

} // namespace
} // namespace kelvora
