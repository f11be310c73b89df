#include "service/KelvoraService.h"

#include "schedule/CleanerSchedule.h"
#include "shell/Log.h"
#include "shell/Paths.h"

#include <exception>

namespace kelvora {

TKelvoraService::TKelvoraService(boost::asio::io_context& MainLoop)
    : FCommands(FCloud), SyncTimer(MainLoop, SyncInterval, [this] { SyncTimerTimer(); }),
      CleanerTimer(MainLoop, TCleanerSchedule::FirstInterval, [this] { CleanerTimerTimer(); }),
      HTTPServer([this](const TCommandRequest& Request, TCommandResponse& Response) {
          HTTPServerCommand(Request, Response);
      }) {}

TKelvoraService::~TKelvoraService() = default;

void TKelvoraService::ServiceStart() {
    WriteLog(LogFile(), "Service started");
    // A fresh record of zeros, so an unknown cleaner mode number leaves cmOff.
    TSettings settings{};
    LoadSettings(settings);
    FSettings = settings;
    FSchedule = std::make_unique<TCleanerSchedule>(
        FSettings, [this] { CutLog(FSettings.LogSize); }, [this] { ExecuteCleaner(); });
    CutLog(FSettings.LogSize);
    // Commands that arrive from now on wait until the client is there (or its creation failed).
    FCloud.BeginStart();
    try {
        HTTPServer.Activate(static_cast<std::uint16_t>(FSettings.Port & 0xFFFF));
    } catch (...) {
        FCloud.EndStart();
        throw;
    }
    {
        auto lock = FCloud.LockWriter();
        try {
            // The client synchronises once on creation; the second synchronisation decides.
            FCloud.SetClient(std::make_unique<TWunderlist>(FSettings.AuthCode, LoadCloudSettings()));
            TWLResult result;
            try {
                FCloud.Client()->Sync(result);
            } catch (...) {
                FCloud.Publish();
                throw;
            }
            FCloud.Publish();
            if (result.Code == 200) {
                SyncTimer.SetInterval(SyncInterval);
                SyncTimer.SetEnabled(true);
                CleanerTimer.SetEnabled(true);
            } else {
                WriteLog(LogFile(), result.Process + ": " + result.Text);
            }
        } catch (const std::exception& e) {
            WriteLog(LogFile(), std::string("Error: ") + e.what());
        } catch (...) {
            WriteLog(LogFile(), "Error: unknown error");
        }
    }
    FCloud.EndStart();
}

void TKelvoraService::ServiceStop() {
    WriteLog(LogFile(), "Service stopped");
    HTTPServer.Deactivate();
    SyncTimer.SetEnabled(false);
    CleanerTimer.SetEnabled(false);
    auto lock = FCloud.LockWriter();
    FCloud.SetClient(nullptr);
}

void TKelvoraService::SyncTimerTimer() {
    TWLResult result;
    {
        auto lock = FCloud.LockWriter();
        TWunderlist* client = FCloud.Client();
        if (!client)
            return;
        try {
            client->Sync(result);
        } catch (const std::exception& e) {
            FCloud.Publish();
            WriteLog(LogFile(), std::string("Error: ") + e.what());
            return;
        }
        FCloud.Publish();
    }
    if (result.Code != 200)
        WriteLog(LogFile(), result.Process + ": " + result.Text);
}

void TKelvoraService::CleanerTimerTimer() {
    CleanerTimer.SetEnabled(false);
    const int next = FSchedule->CleanerTimerTimer();
    CleanerTimer.SetInterval(next);
    CleanerTimer.SetEnabled(true);
}

void TKelvoraService::ExecuteCleaner() {
    // A whole run is one use of the client; readers keep the published cache meanwhile.
    auto lock = FCloud.LockWriter();
    TWunderlist* client = FCloud.Client();
    if (!client)
        throw std::runtime_error("Wunderlist client not available");
    kelvora::ExecuteCleaner(*client, FSettings);
}

void TKelvoraService::HTTPServerCommand(const TCommandRequest& Request, TCommandResponse& Response) {
    HTTPServerCommandGet(Request, Response, &FCommands);
}

} // namespace kelvora
