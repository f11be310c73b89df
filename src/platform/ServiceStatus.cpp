/*
 * Sends a service's state to whichever manager started it: systemd through sd_notify, and the
 * built-in manager through its status file. Each step does nothing when its environment variables
 * are missing. TPendingStatus runs a background thread that repeats a pending state with a rising
 * checkpoint until the object is destroyed; the caller then reports the next state itself.
 */
#include "platform/ServiceStatus.h"

#include "platform/BuiltinServiceManager.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace kelvora {

namespace {

// How far each report of a pending state pushes systemd's time-out out; the reports come every
// second, so only a service that stopped making progress runs into it.
constexpr const char* ExtendTimeout = "EXTEND_TIMEOUT_USEC=30000000";

void NotifySystemd(std::uint32_t State) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // Without a notification socket in the environment there is no systemd listener, so nothing is
    // sent.
    if (socket == nullptr || *socket == '\0')
        return;
    switch (State) {
    case SERVICE_START_PENDING:
        ::sd_notify(0, ExtendTimeout);
        break;
    case SERVICE_RUNNING:
        ::sd_notify(0, "READY=1");
        break;
    case SERVICE_STOP_PENDING:
        ::sd_notify(0, (std::string("STOPPING=1\n") + ExtendTimeout).c_str());
        break;
    default:
        break;
    }
}

void WriteBuiltinStatus(std::uint32_t State, std::uint32_t CheckPoint) {
    const char* dir = std::getenv("KELVORA_SERVICE_DIR");
    const char* name = std::getenv("KELVORA_SERVICE_NAME");
    if (dir == nullptr || *dir == '\0' || name == nullptr || !IsValidServiceName(name))
        return;
    TBuiltinServiceManager manager(dir);
    const pid_t self = ::getpid();
    const TServiceStatusRecord record{State, CheckPoint, self, ProcessStartTime(self)};
    try {
        WriteFileAtomic(manager.StatusFile(name), FormatStatusRecord(record), 0644);
    } catch (const std::exception&) {
        // A failed write is dropped here, so ReportServiceStatus does not throw for it.
        return;
    }
    // Asking for the state of a stopped service that is marked for deletion removes it.
    if (State == SERVICE_STOPPED)
        manager.QueryServiceStatus(name);
}

} // namespace

void ReportServiceStatus(std::uint32_t State, std::uint32_t CheckPoint) {
    NotifySystemd(State);
    WriteBuiltinStatus(State, CheckPoint);
}

TPendingStatus::TPendingStatus(std::uint32_t State, int IntervalMs) {
    ReportServiceStatus(State, 1);
    FThread = std::thread([this, State, IntervalMs] {
        std::uint32_t checkPoint = 1;
        std::unique_lock<std::mutex> lock(FLock);
        // FDone is tested under FLock, so a value set before the wait is seen at once; each
        // timeout with FDone still false sends the next checkpoint, 2, 3 and so on.
        while (!FWake.wait_for(lock, std::chrono::milliseconds(IntervalMs), [this] { return FDone; })) {
            // Unlocked while reporting, so the destructor can set FDone meanwhile instead of
            // waiting for the report to finish.
            lock.unlock();
            ReportServiceStatus(State, ++checkPoint);
            lock.lock();
        }
    });
}

TPendingStatus::~TPendingStatus() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        // Set under the lock, so the thread cannot test the predicate and then sleep past the
        // notification that follows.
        FDone = true;
    }
    FWake.notify_all();
    FThread.join();
}

} // namespace kelvora
