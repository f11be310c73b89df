#pragma once

#include "service/CloudCache.h"
#include "service/CommandFrame.h"
#include "service/CommandServer.h"
#include "service/Commands.h"
#include "service/ServiceTimer.h"
#include "shell/Settings.h"

#include <cstdint>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace kelvora {

class TCleanerSchedule;

// The service module: the settings loaded at start, the cloud client with its cache, the command
// server and the two timers. ServiceStart and ServiceStop run on the service thread, the timers on
// the thread that runs `MainLoop`, the command handler on the server's threads.
class TKelvoraService {
public:
    static constexpr int SyncInterval = 300000;

    explicit TKelvoraService(boost::asio::io_context& MainLoop);
    ~TKelvoraService();
    TKelvoraService(const TKelvoraService&) = delete;
    TKelvoraService& operator=(const TKelvoraService&) = delete;

    // Logs the start, loads the settings, cuts the log, opens the command server on the low 16
    // bits of Port, then makes the cloud client and synchronises; the timers run only after a
    // synchronisation answered 200. A failed log cut or a port that cannot be bound raise.
    void ServiceStart();
    // Logs the stop, closes the command server, stops the timers and frees the client.
    void ServiceStop();

    const TSettings& Settings() const { return FSettings; }
    // The port the command server listens on while it is active.
    std::uint16_t ServerPort() const { return HTTPServer.Port(); }
    bool SyncTimerEnabled() const { return SyncTimer.Enabled(); }
    bool CleanerTimerEnabled() const { return CleanerTimer.Enabled(); }
    int CleanerTimerInterval() const { return CleanerTimer.Interval(); }

    void SyncTimerTimer();
    void CleanerTimerTimer();

private:
    void HTTPServerCommand(const TCommandRequest& Request, TCommandResponse& Response);
    void ExecuteCleaner();

    TSettings FSettings;
    TCloudCache FCloud;
    TKelvoraCommands FCommands;
    std::unique_ptr<TCleanerSchedule> FSchedule;
    TServiceTimer SyncTimer;
    TServiceTimer CleanerTimer;
    // Declared last so that it closes before the members its handler uses go away.
    TCommandServer HTTPServer;
};

} // namespace kelvora
