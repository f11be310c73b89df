#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kelvora::test {
namespace {

// Sets TZ for the test and puts the previous zone back afterwards.
class TZScope {
public:
    explicit TZScope(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            FOld = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TZScope() {
        if (FOld)
            ::setenv("TZ", FOld->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TZScope(const TZScope&) = delete;
    TZScope& operator=(const TZScope&) = delete;

private:
    std::optional<std::string> FOld;
};

std::int64_t UtcSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The system clock is what the schedules match cron expressions and clean-up times against: it must
// give the local wall time of the zone in force and the day of the week counted from Monday = 1.
// Two zones 15.5 hours apart put most instants on different days, so a clock that used UTC, or
// counted the days of the week from Sunday, is caught whatever the hour the test runs at.
TEST(SystemClock, ReadsTheLocalTimeAndWeekdayOfTheZoneInForce) {
    SetClock(nullptr);
    const struct {
        const char* Zone;
        std::int64_t OffsetSeconds;
    } Zones[] = {{"<+0530>-5:30", 5 * 3600 + 1800}, {"<-10>10", -10 * 3600}};
    for (const auto& Zone : Zones) {
        SCOPED_TRACE(Zone.Zone);
        const TZScope Scope(Zone.Zone);
        const std::int64_t Before = UtcSeconds();
        const TDateTime Now = Clock().Now();
        const std::int64_t After = UtcSeconds();
        const std::int64_t Local = LocalSerialSeconds(Now);
        EXPECT_GE(Local, Before + Zone.OffsetSeconds);
        EXPECT_LE(Local, After + Zone.OffsetSeconds);
        // 1970-01-01 was a Thursday (4).
        const std::int64_t Days = DaysFromCivil(Now.Year, Now.Month, Now.Day);
        EXPECT_EQ(Now.DayOfWeek, static_cast<int>((Days + 3) % 7) + 1);
        EXPECT_GE(Now.Millisecond, 0);
        EXPECT_LE(Now.Millisecond, 999);
    }
}

} // namespace
} // namespace kelvora::test
