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
std::mutex FixedClockLock;

} // namespace

const TClock& Clock() {
    const TClock* c = InstalledClock.load();
    return c ? *c : SystemClock;
}

void SetClock(const TClock* clock) {
    InstalledClock.store(clock);
}

TDateTime TFixedClock::Now() const {
    std::lock_guard<std::mutex> guard(FixedClockLock);
    return FNow;
}

void TFixedClock::Set(TDateTime now) {
    std::lock_guard<std::mutex> guard(FixedClockLock);
    FNow = now;
}

std::int64_t DaysFromCivil(int year, int month, int day) {
    // Howard Hinnant's algorithm.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool IsValidDate(int year, int month, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int limit = days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= limit;
}

TDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
    TDateTime t;
    t.Year = year;
    t.Month = month;
    t.Day = day;
    t.Hour = hour;
    t.Minute = minute;
    t.Second = second;
    const std::int64_t days = DaysFromCivil(year, month, day);
    // 1970-01-01 was a Thursday (4).
    std::int64_t dow = (days + 3) % 7;
    if (dow < 0)
        dow += 7;
    t.DayOfWeek = static_cast<int>(dow) + 1;
    return t;
}

std::int64_t LocalSerialSeconds(const TDateTime& t) {
    return DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

std::string FormatLongTime(const TDateTime& t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.Hour % 100, t.Minute % 100, t.Second % 100);
    return buf;
}

std::uint64_t TClock::Ticks() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::uint64_t TickCount() {
    return Clock().Ticks();
}

} // namespace kelvora
