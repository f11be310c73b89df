#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace kelvora::test {

// The local date and time `Seconds` after `T` (milliseconds dropped).
inline TDateTime AddSeconds(const TDateTime& T, std::int64_t Seconds) {
    const std::int64_t serial = LocalSerialSeconds(T) + Seconds;
    std::int64_t days = serial / 86400;
    std::int64_t rest = serial % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return MakeDateTime(year, month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                        static_cast<int>(rest % 60));
}

// Installs a clock for the lifetime of the object and restores the system clock after it: a fixed
// clock of its own, which Set and Advance move, or a clock the test made (one whose ticks it moves).
class TClockScope {
public:
    explicit TClockScope(TDateTime Now) : FClock(std::in_place, Now) { SetClock(&*FClock); }
    explicit TClockScope(const TClock& Clock) { SetClock(&Clock); }
    ~TClockScope() { SetClock(nullptr); }
    TClockScope(const TClockScope&) = delete;
    TClockScope& operator=(const TClockScope&) = delete;

    TDateTime Now() const { return FClock.value().Now(); }
    void Set(TDateTime Now) { FClock.value().Set(Now); }
    void Set(int Year, int Month, int Day, int Hour, int Minute, int Second = 0) {
        Set(MakeDateTime(Year, Month, Day, Hour, Minute, Second));
    }
    void Advance(std::int64_t Seconds) { Set(AddSeconds(Now(), Seconds)); }

private:
    std::optional<TFixedClock> FClock;
};

} // namespace kelvora::test
