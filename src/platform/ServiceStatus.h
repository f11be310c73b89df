#pragma once

#include "platform/ServiceManager.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelvora {

// The service side of the service manager: tells it the service's state. Under systemd
// ($NOTIFY_SOCKET) a start in progress extends the start time-out, RUNNING is READY=1 and
// STOP_PENDING is STOPPING=1; under the built-in manager ($KELVORA_SERVICE_DIR and
// $KELVORA_SERVICE_NAME) the status file is rewritten atomically, and STOPPED finishes a deletion
// that waited for the stop. Started by neither (a person at a terminal) it does nothing. Never throws.
void ReportServiceStatus(std::uint32_t State, std::uint32_t CheckPoint);

// Keeps a pending state's checkpoint rising while a start or stop is under way, so the manager's
// waits see progress: reports the state with checkpoint 1 at once, then 2, 3, ... every interval
// until destroyed. The caller reports the state that follows.
class TPendingStatus {
public:
    explicit TPendingStatus(std::uint32_t State, int IntervalMs = 1000);
    ~TPendingStatus();
    TPendingStatus(const TPendingStatus&) = delete;
    TPendingStatus& operator=(const TPendingStatus&) = delete;

private:
    std::mutex FLock;
    std::condition_variable FWake;
    bool FDone = false;
    std::thread FThread;
};

} // namespace kelvora
