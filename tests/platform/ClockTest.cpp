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
    explicit TZScope(const char* Zone) {
        if (const char* old = std::getenv("TZ"))
            FOld = old;
        ::setenv("TZ", Zone, 1);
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
    } zones[] = {{"<+0530>-5:30", 5 * 3600 + 1800}, {"<-10>10", -10 * 3600}};
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.Zone);
        const TZScope scope(zone.Zone);
        const std::int64_t before = UtcSeconds();
        const TDateTime now = Clock().Now();
        const std::int64_t after = UtcSeconds();
        const std::int64_t local = LocalSerialSeconds(now);
        EXPECT_GE(local, before + zone.OffsetSeconds);
        EXPECT_LE(local, after + zone.OffsetSeconds);
        // 1970-01-01 was a Thursday (4).
        const std::int64_t days = DaysFromCivil(now.Year, now.Month, now.Day);
        EXPECT_EQ(now.DayOfWeek, static_cast<int>((days + 3) % 7) + 1);
        EXPECT_GE(now.Millisecond, 0);
        EXPECT_LE(now.Millisecond, 999);
    }
}

} // namespace
} // namespace kelvora::test
