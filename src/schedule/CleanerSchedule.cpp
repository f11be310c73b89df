#include "schedule/CleanerSchedule.h"

#include "platform/Clock.h"
#include "schedule/Cleaner.h"
#include "schedule/Cron.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <algorithm>
#include <utility>

namespace kelvora {

namespace {

constexpr int CutLogHour = 23;
constexpr int CutLogMinute = 58;
constexpr int MinuteMs = 60000;

} // namespace

TCleanerSchedule::TCleanerSchedule(TSettings Settings, TAction CutLogAction, TAction ExecuteAction)
    : FSettings(std::move(Settings)), FCutLog(std::move(CutLogAction)),
      FExecuteCleaner(std::move(ExecuteAction)) {}

bool TCleanerSchedule::RunDue(const TDateTime& Now) const {
    switch (FSettings.CleanerMode) {
    case cmTime: {
        const TTimeOfDay at = StrToTime(FSettings.CleanerTime);
        return at.Hour == Now.Hour && at.Minute == Now.Minute;
    }
    case cmCron:
        return CronMatches(FSettings.CleanerCron, Now);
    case cmOff:
        break;
    }
    return false;
}

int TCleanerSchedule::CleanerTimerTimer() {
    // The tick decides for the minute it started in, even when the cut takes a while.
    const TDateTime now = Clock().Now();
    if (now.Hour == CutLogHour && now.Minute == CutLogMinute) {
        try {
            FCutLog();
        } catch (...) {
            WriteLog(LogFile(), "Error cutting logfile.");
        }
    }
    try {
        if (RunDue(now))
            FExecuteCleaner();
    } catch (...) {
        WriteLog(LogFile(), "Some undefined Purgelot error occoured. Check settings.");
    }
    // A leap second must not shorten the wait to nothing and tick twice in the same minute.
    const int second = std::min(Clock().Now().Second, 59);
    return MinuteMs - 1000 * second;
}

void ExecuteCleaner(TCloudBackend& Client, const TSettings& Settings) {
    WriteLog(LogFile(), "Purgelot unleashed.");
    const TCleanerResult result = RunCleaner(Client, Settings);
    if (result.Code == 200) {
        WriteLog(LogFile(), "Purgelot quit without errors.");
        return;
    }
    // The message quotes the cloud's answer, whose control bytes are escaped so that it cannot
    // forge log lines; the run's own line break before the notice stays.
    std::string_view text = result.Msg;
    const bool notice = text.ends_with(CleanerAbortNotice);
    if (notice)
        text.remove_suffix(CleanerAbortNotice.size());
    WriteLog(LogFile(), LogSafe(text) + std::string(notice ? CleanerAbortNotice : std::string_view()));
}

} // namespace kelvora
