#pragma once

#include "cloud/CloudBackend.h"
#include "shell/Settings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// The outcome of one clean-up run: 200 and "OK", 901 for a bad list ID, or the Code of the
// deletion that failed (902 when that deletion was answered 200, so 200 always means a completed
// run); the error texts end with CR LF and the abort notice.
struct TCleanerResult {
    std::int32_t Code = 0;
    std::string Msg;
};

// The end of every error text of a run.
inline constexpr std::string_view CleanerAbortNotice = "\r\nAborting execution to prevent more errors.";

// Deletes at the cloud every completed task of the lists named in settings.CleanerLists (IDs
// separated by ","; the empty text means every cached list), as the client's cache shows them.
// The run stops at the first list ID that is no number or names no cached list and at the first
// deletion not answered 204; deletions made before stay done. Cloud failures come back in the
// result, never as exceptions. The cache is only read, so the caller serialises the whole run
// against other users of the client.
TCleanerResult RunCleaner(TCloudBackend& Client, TSettings Settings);

// Called after each deletion the cloud confirmed, with the task as the cache showed it.
using TCleanerProgress = std::function<void(const TTask& Task)>;
// The same run, telling each deleted task as it goes (for a progress display).
TCleanerResult RunCleaner(TCloudBackend& Client, TSettings Settings, const TCleanerProgress& OnDeleted);

// "Clean now": the errors it tells apart.
inline constexpr std::string_view BadRequestText =
    "Wunderlist returned a bad request. This could mean a bad login. "
    "Please check your uthentification code.";
inline constexpr std::string_view CloudErrorText = "Wunderlist returned an Error: \r\n";

// Creates the client the settings choose (MakeCloudBackend), synchronises it and, when that gives 200, runs
// the clean-up, telling each deleted task. Returns the error text to show, "" when everything went well.
// Errors raised by the client go to the caller; the client is freed in every case.
std::string CleanNow(const TSettings& Settings, const TCloudSettings& Cloud,
                     const TCleanerProgress& OnDeleted);

struct TTimeOfDay {
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
};

// Reads a time of day in the regional form: hour, optionally ":" minutes, ":" seconds and "."
// milliseconds, with an optional AM/PM designator (any letter case) in front of the hour or
// after the last number, which asks for an hour from 1 to 12. Blanks may precede each part and
// follow the end. std::nullopt for any other text or a time that does not exist.
std::optional<TTimeOfDay> TryStrToTime(std::string_view Text);
// The same, raising std::invalid_argument "'<text>' is not a valid time".
TTimeOfDay StrToTime(std::string_view Text);

} // namespace kelvora
