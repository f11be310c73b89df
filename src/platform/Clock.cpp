/*
 * Hands out the local time and a millisecond tick count through a TClock that tests can swap. It
 * also does the calendar arithmetic that schedules and stamps need. Clock() returns the clock
 * installed by SetClock, or the built-in system clock when none is installed. TickCount() goes
 * through Clock(), so an installed clock can override the tick count too. MakeDateTime derives the
 * day of the week from DaysFromCivil.
 */
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kelvora {

namespace {

class TSystemClock : public TClock {
public:
    // Takes a single time point, so the seconds from localtime_r and the milliseconds from the
    // epoch count belong to the same instant.
    TDateTime Now() const override {
        const auto now = std::chrono::system_clock::now();
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&secs, &tm);
        TDateTime t =
            MakeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        t.Millisecond = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
        return t;
    }
};

const TSystemClock SystemClock;
std::atomic<const TClock*> InstalledClock{nullptr};
// One mutex shared by every TFixedClock, so Set and Now on any instance never tear a TDateTime.
std::mutex FixedClockLock;

} // namespace

const TClock& Clock() {
    const TClock* c = InstalledClock.load();
    return c ? *c : SystemClock;
}

void SetClock(const TClock* Clock) {
    InstalledClock.store(Clock);
}

TDateTime TFixedClock::Now() const {
    std::lock_guard<std::mutex> guard(FixedClockLock);
    return FNow;
}

void TFixedClock::Set(TDateTime Now) {
    std::lock_guard<std::mutex> guard(FixedClockLock);
    FNow = Now;
}

std::int64_t DaysFromCivil(int Year, int Month, int Day) {
    // Howard Hinnant's algorithm.
    const std::int64_t y = static_cast<std::int64_t>(Year) - (Month <= 2 ? 1 : 0);
    // For negative y the subtraction makes the division round down, so years before 0 fall into
    // the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (Month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + Day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Tracing 1970-01-01 gives y=1969, era=4, yoe=369, mp=10, doy=306 and doe=135080; then
    // 4*146097+135080 is 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

bool IsValidDate(int Year, int Month, int Day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1)
        return false;
    const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    const int limit = days[Month - 1] + (Month == 2 && leap ? 1 : 0);
    return Day <= limit;
}

TDateTime MakeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
    TDateTime t;
    t.Year = Year;
    t.Month = Month;
    t.Day = Day;
    t.Hour = Hour;
    t.Minute = Minute;
    t.Second = Second;
    const std::int64_t days = DaysFromCivil(Year, Month, Day);
    // 1970-01-01 was a Thursday (4).
    std::int64_t dow = (days + 3) % 7;
    // For days=-4, (-4+3)%7 is -1 in C++, so it is lifted to 6 and the result is 7, Sunday.
    if (dow < 0)
        dow += 7;
    t.DayOfWeek = static_cast<int>(dow) + 1;
    return t;
}

std::int64_t LocalSerialSeconds(const TDateTime& T) {
    return DaysFromCivil(T.Year, T.Month, T.Day) * 86400 + T.Hour * 3600 + T.Minute * 60 + T.Second;
}

std::string FormatLongTime(const TDateTime& T) {
    char buf[16];
    // The % 100 keeps each field to at most two digits and a sign, so the text always fits buf.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", T.Hour % 100, T.Minute % 100, T.Second % 100);
    return buf;
}

std::uint64_t TClock::Ticks() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Goes through Clock(), so a test clock that overrides Ticks makes waits pass at once.
std::uint64_t TickCount() {
    return Clock().Ticks();
}

} // namespace kelvora
