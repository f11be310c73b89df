// CronMatches and its field expanders on arbitrary expressions at an arbitrary instant.
#include "schedule/Cron.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <stdexcept>

using namespace kelvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    FuzzedDataProvider in(Data, Size);
    const int year = in.ConsumeIntegralInRange(1970, 2100);
    const int month = in.ConsumeIntegralInRange(1, 12);
    const int day = in.ConsumeIntegralInRange(1, 31);
    const int hour = in.ConsumeIntegralInRange(0, 23);
    const int minute = in.ConsumeIntegralInRange(0, 59);
    if (!IsValidDate(year, month, day))
        return -1;
    const std::string expression = in.ConsumeRemainingBytesAsString();

    TFixedClock clock(MakeDateTime(year, month, day, hour, minute));
    SetClock(&clock);
    std::optional<bool> now;
    try {
        now = CronMatchesNow(expression);
    } catch (const std::invalid_argument&) {
    } catch (const TDivByZeroError&) {
    }
    SetClock(nullptr);
    try {
        if (CronMatches(expression, clock.Now()) != now)
            fuzz::Violated("CronMatches differs from CronMatchesNow at the same instant");
    } catch (const std::invalid_argument&) {
        if (now)
            fuzz::Violated("CronMatches raised where CronMatchesNow did not");
    } catch (const TDivByZeroError&) {
        if (now)
            fuzz::Violated("CronMatches raised where CronMatchesNow did not");
    }

    // The expanders on the expression as one field, as the help and the console show it.
    try {
        ExpandRanges(expression);
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    }
    try {
        ExpandModulo(expression);
    } catch (const std::invalid_argument&) {
    } catch (const TDivByZeroError&) {
    }
    return 0;
}
