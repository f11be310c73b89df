#pragma once

#include "service/CloudCache.h"
#include "service/CommandFrame.h"
#include "service/CommandServer.h"
#include "service/Commands.h"
#include "service/ServiceTimer.h"
#include "shell/Settings.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace boost::asio {
class io_context;
}

namespace kelvora {

class TCleanerSchedule;

// The timers' intervals in milliseconds: SyncTimer's period and CleanerTimer's first wait (the
// clean-up schedule decides the later ones). Tests shorten them. Sync 0: the setting SyncSeconds.
struct TServiceIntervals {
    int Sync = 0;
    int CleanerFirst = 10000;
};

// The service module: the settings loaded at start, the cloud client with its cache, the command
// server and the two timers. ServiceStart and ServiceStop run on the service thread, the timers on
// the thread that runs `MainLoop`, the command handler on the server's threads.
class TKelvoraService {
public:
    explicit TKelvoraService(boost::asio::io_context& MainLoop, TServiceIntervals Intervals = {});
    ~TKelvoraService();
    TKelvoraService(const TKelvoraService&) = delete;
    TKelvoraService& operator=(const TKelvoraService&) = delete;

    // Logs the start, loads the settings, cuts the log (a failed cut is logged), opens the command
    // server on Port, then makes the cloud client and synchronises; the timers
    // run only after a synchronisation answered 200. A port that cannot be bound raises.
    void ServiceStart();
    // Logs the stop, closes the command server, stops the timers (waiting for a tick that runs)
    // and frees the client. No tick runs or re-arms a timer afterwards.
    void ServiceStop();

    const TSettings& Settings() const { return FSettings; }
    // The port the command server listens on while it is active.
    std::uint16_t ServerPort() const { return HTTPServer.Port(); }
    bool SyncTimerEnabled() const { return SyncTimer.Enabled(); }
    int SyncTimerInterval() const { return SyncTimer.Interval(); }
    bool CleanerTimerEnabled() const { return CleanerTimer.Enabled(); }
    int CleanerTimerInterval() const { return CleanerTimer.Interval(); }

    void SyncTimerTimer();
    void CleanerTimerTimer();

private:
    void HTTPServerCommand(const TCommandRequest& Request, TCommandResponse& Response);
    void ExecuteCleaner();

    const TServiceIntervals FIntervals;
    TSettings FSettings;
    TCloudCache FCloud;
    TKelvoraCommands FCommands;
    std::unique_ptr<TCleanerSchedule> FSchedule;
    // Held by each tick for its whole run and by the start and the stop while they switch the
    // timers, so a stop never overlaps a tick; FTimersOn says whether ticks may run.
    std::mutex FTickLock;
    bool FTimersOn = false;
    // The two timers and the server keep their components' established names, hence NOLINT.
    TServiceTimer SyncTimer;    // NOLINT(readability-identifier-naming)
    TServiceTimer CleanerTimer; // NOLINT(readability-identifier-naming)
    // Declared last so that it closes before the members its handler uses go away.
    TCommandServer HTTPServer; // NOLINT(readability-identifier-naming)
};

} // namespace kelvora
