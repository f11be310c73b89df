#include "service/KelvoraService.h"

#include "backends/CloudFactory.h"
#include "schedule/CleanerSchedule.h"
#include "service/ErrorLine.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

namespace kelvora {

namespace {

constexpr std::int32_t SyncOK = 200;

// The line of a failed cloud operation. Process and Text come from the cloud (a list's title, a
// status line), so their control bytes are escaped: they must not forge lines of their own.
std::string FailureLine(const TWLResult& Result) {
    return LogSafe(Result.Process + ": " + Result.Text);
}

} // namespace

TKelvoraService::TKelvoraService(boost::asio::io_context& MainLoop, TServiceIntervals Intervals)
    : FIntervals(Intervals), FCommands(FCloud),
      SyncTimer(MainLoop, Intervals.Sync > 0 ? Intervals.Sync : DefaultSyncSeconds * 1000,
                [this] { SyncTimerTimer(); }),
      CleanerTimer(MainLoop, Intervals.CleanerFirst, [this] { CleanerTimerTimer(); }),
      HTTPServer([this](const TCommandRequest& Request,
                        TCommandResponse& Response) { HTTPServerCommand(Request, Response); },
                 [](const TCommandRequest& Request) {
                     return IsWriterCommandPath(Request.Path) ? TCommandLane::ClWriter
                                                              : TCommandLane::ClReader;
                 },
                 [this](const TCommandRequest& Request, TCommandResponse& Response) {
                     return HTTPServerCommandAtHand(Request, Response, &FCommands);
                 }) {}

TKelvoraService::~TKelvoraService() = default;

void TKelvoraService::ServiceStart() {
    WriteLog(LogFile(), "Service started");
    // Read now: a package upgrade may replace the program file while the service runs.
    RunningVersionText();
    // A fresh record of zeros, so an unknown cleaner mode number leaves cmOff.
    TSettings settings{};
    LoadSettings(settings);
    FSettings = settings;
    FSchedule = std::make_unique<TCleanerSchedule>(
        FSettings, [this] { CutLog(FSettings.LogSize); }, [this] { ExecuteCleaner(); });
    // A log that cannot be cut (a flood of lines, a disk error) must not keep the service from
    // running; the nightly cut tries again.
    try {
        CutLog(FSettings.LogSize);
    } catch (...) {
        WriteLog(LogFile(), "Error cutting logfile.");
    }
    // Commands that arrive from now on wait until the client is there (or its creation failed).
    FCloud.BeginStart();
    try {
        HTTPServer.Activate(static_cast<std::uint16_t>(FSettings.Port & 0xFFFF));
    } catch (...) {
        FCloud.EndStart();
        throw;
    }
    bool synchronised = false;
    {
        auto writer = FCloud.PublishingWriter();
        try {
            // The Wunderlist-style client synchronises once on creation; the next synchronisation
            // decides.
            writer.SetClient(MakeCloudBackend(FSettings, LoadCloudSettings()));
            TWLResult result;
            writer.Client()->Sync(result);
            synchronised = result.Code == SyncOK;
            if (!synchronised)
                WriteLog(LogFile(), FailureLine(result));
        } catch (...) {
            LogCurrentError();
        }
    }
    if (synchronised) {
        std::lock_guard<std::mutex> guard(FTickLock);
        FTimersOn = true;
        SyncTimer.Change(true, FIntervals.Sync > 0 ? FIntervals.Sync : FSettings.SyncSeconds * 1000);
        CleanerTimer.Change(true, FIntervals.CleanerFirst);
    }
    FCloud.EndStart();
}

void TKelvoraService::ServiceStop() {
    WriteLog(LogFile(), "Service stopped");
    HTTPServer.Deactivate();
    {
        // Waits for a tick that runs, so that it cannot arm its timer again afterwards.
        std::lock_guard<std::mutex> guard(FTickLock);
        FTimersOn = false;
        SyncTimer.SetEnabled(false);
        CleanerTimer.SetEnabled(false);
    }
    FCloud.Writer().SetClient(nullptr);
}

void TKelvoraService::SyncTimerTimer() {
    std::lock_guard<std::mutex> tick(FTickLock);
    if (!FTimersOn)
        return;
    try {
        TWLResult result;
        {
            const auto writer = FCloud.PublishingWriter();
            TCloudBackend* client = writer.Client();
            if (!client)
                return;
            client->Sync(result);
        }
        if (result.Code != SyncOK)
            WriteLog(LogFile(), FailureLine(result));
    } catch (...) {
        LogCurrentError();
    }
}

void TKelvoraService::CleanerTimerTimer() {
    std::lock_guard<std::mutex> tick(FTickLock);
    if (!FTimersOn)
        return;
    CleanerTimer.SetEnabled(false);
    // The schedule catches and logs its own failures; should anything escape it, the timer still
    // ticks again a minute later.
    int next = 60000;
    try {
        next = FSchedule->CleanerTimerTimer();
    } catch (...) {
        LogCurrentError();
    }
    CleanerTimer.Change(true, next);
}

void TKelvoraService::ExecuteCleaner() {
    // A whole run is one use of the client; readers keep the published cache meanwhile.
    const auto writer = FCloud.Writer();
    TCloudBackend* client = writer.Client();
    if (!client)
        throw std::runtime_error(std::string(NoClientText));
    kelvora::ExecuteCleaner(*client, FSettings);
}

void TKelvoraService::HTTPServerCommand(const TCommandRequest& Request, TCommandResponse& Response) {
    HTTPServerCommandGet(Request, Response, &FCommands);
}

} // namespace kelvora
