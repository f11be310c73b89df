#pragma once

#include <cstdint>
#include <string>

namespace kelvora {

// A local calendar date and time of day, broken down as the program uses it.
struct TDateTime {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
    int DayOfWeek = 0; // 1 = Monday ... 7 = Sunday
};

// The source of local time and of the tick count. Schedules, log stamps, the log cut and the waits
// of the log and settings code read the clock only through this interface so tests can set any
// instant and let waits pass at once.
class TClock {
public:
    virtual ~TClock() = default;
    virtual TDateTime Now() const = 0;
    // Milliseconds of a monotonic clock; the steady clock of the system unless overridden.
    virtual std::uint64_t Ticks() const;
};

// The clock in force: the system's local time unless a test installed another.
const TClock& Clock();
// Installs a clock (nullptr restores the system's). The caller keeps it alive while installed.
void SetClock(const TClock* Clock);

// A clock that stands still at a given instant until told otherwise.
class TFixedClock : public TClock {
public:
    explicit TFixedClock(TDateTime Now) : FNow(Now) {}
    TDateTime Now() const override;
    void Set(TDateTime Now);

private:
    TDateTime FNow;
};

// Builds a date and time and fills in its day of the week.
TDateTime MakeDateTime(int Year, int Month, int Day, int Hour = 0, int Minute = 0, int Second = 0);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int Year, int Month, int Day);
bool IsValidDate(int Year, int Month, int Day);
// Seconds since 1970-01-01 00:00 of the local date and time, for comparisons in local time.
std::int64_t LocalSerialSeconds(const TDateTime& T);
// The long time format of the platform: HH:MM:SS, 24 hours.
std::string FormatLongTime(const TDateTime& T);

// Milliseconds of the monotonic clock of Clock(), for waits and time-outs.
std::uint64_t TickCount();

} // namespace kelvora
