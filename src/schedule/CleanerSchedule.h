#pragma once

#include "cloud/CloudBackend.h"
#include "platform/Clock.h"
#include "shell/Settings.h"

#include <functional>

namespace kelvora {

// The service's once-a-minute clean-up schedule: the nightly log cut at 23:58 and the runs at the
// daily CleanerTime or on the minutes CleanerCron matches. The owner's timer calls
// CleanerTimerTimer while disabled and re-arms itself with the interval it returns.
class TCleanerSchedule {
public:
    using TAction = std::function<void()>;

    // The interval of the first tick after the service enabled the timer.
    static constexpr int FirstInterval = 10000;

    // `CutLogAction` cuts the log to the settings' LogSize, `ExecuteAction` runs one logged clean-up
    // (ExecuteCleaner under the owner's lock); both may raise.
    TCleanerSchedule(TSettings Settings, TAction CutLogAction, TAction ExecuteAction);

    // One tick for the minute of the current local time. Every failure is caught and logged with a
    // fixed line. Returns the milliseconds from the end of the tick to the start of the next minute.
    int CleanerTimerTimer();

private:
    bool RunDue(const TDateTime& Now) const;

    TSettings FSettings;
    TAction FCutLog;
    TAction FExecuteCleaner;
};

// One logged clean-up run with the client and the settings: "Purgelot unleashed.", then "Purgelot
// quit without errors." or the run's error message. Errors raised during the run pass through.
void ExecuteCleaner(TCloudBackend& Client, const TSettings& Settings);

} // namespace kelvora
