#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace kelvora::test {

// The local date and time `seconds` after `t` (milliseconds dropped).
inline TDateTime AddSeconds(const TDateTime& t, std::int64_t seconds) {
    const std::int64_t serial = LocalSerialSeconds(t) + seconds;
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
class ClockScope {
public:
    explicit ClockScope(TDateTime now) : FClock(std::in_place, now) { SetClock(&*FClock); }
    explicit ClockScope(const TClock& clock) { SetClock(&clock); }
    ~ClockScope() { SetClock(nullptr); }
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;

    TDateTime Now() const { return FClock.value().Now(); }
    void Set(TDateTime now) { FClock.value().Set(now); }
    void Set(int year, int month, int day, int hour, int minute, int second = 0) {
        Set(MakeDateTime(year, month, day, hour, minute, second));
    }
    void Advance(std::int64_t seconds) { Set(AddSeconds(Now(), seconds)); }

private:
    std::optional<TFixedClock> FClock;
};

} // namespace kelvora::test
