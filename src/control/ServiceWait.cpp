/*
 * Drives the service manager by service name: query, create and delete, and start or stop with a
 * poll every 3 s until a final state is seen. Between polls it waits through the function set with
 * SetServiceWait, which a mutex guards, or else through WaitPumping. It gives up as soon as the
 * process is shutting down. Only the empty computer name reaches a manager; any other name fails
 * without a call.
 */
#include "control/ServiceWait.h"

#include "platform/Clock.h"
#include "platform/Wait.h"

#include <mutex>

namespace kelvora {

namespace {

constexpr int StatusStepMs = 3000;

std::mutex WaitLock;
TServiceWait CustomWait;

// False once the process is shutting down: the wait then ended early, and the caller gives up at
// once instead of asking the service manager again and again without waiting.
bool Wait(int Milliseconds) {
    TServiceWait wait;
    {
        std::lock_guard<std::mutex> guard(WaitLock);
        // The function is copied under the lock and called outside it. A long wait therefore does
        // not block SetServiceWait, and a concurrent replacement cannot destroy the function while
        // it runs.
        wait = CustomWait;
    }
    if (wait)
        wait(Milliseconds);
    else
        WaitPumping(Milliseconds);
    return !ShutdownRequested();
}

// The local service manager, or nullptr for another computer or when there is none.
TServiceManager* Connect(std::string_view Computer) {
    return Computer.empty() ? ServiceManager() : nullptr;
}

} // namespace

void SetServiceWait(TServiceWait Wait) {
    std::lock_guard<std::mutex> guard(WaitLock);
    CustomWait = std::move(Wait);
}

std::uint32_t GetServiceStateByName(std::string_view Computer, const std::string& Service) {
    TServiceManager* manager = Connect(Computer);
    if (manager == nullptr)
        return 0;
    const std::optional<TServiceStatus> status = manager->QueryServiceStatus(Service);
    return status ? status->CurrentState : 0;
}

bool StartServiceByName(std::string_view Computer, const std::string& Service) {
    TServiceManager* manager = Connect(Computer);
    // After an accepted start, the first status query comes only after one 3 s step.
    if (manager == nullptr || !manager->StartService(Service) || !Wait(StatusStepMs))
        return false;
    std::optional<TServiceStatus> status = manager->QueryServiceStatus(Service);
    if (!status)
        return false;
    // Polls while the service is neither running nor stopped. A failed query or a checkpoint that
    // goes down ends the loop, and the last status seen decides. A rising or unchanged checkpoint
    // keeps it waiting, so this loop has no time limit.
    while (status->CurrentState != SERVICE_RUNNING && status->CurrentState != SERVICE_STOPPED) {
        const std::uint32_t checkPoint = status->CheckPoint;
        if (!Wait(StatusStepMs))
            return false;
        const std::optional<TServiceStatus> next = manager->QueryServiceStatus(Service);
        if (!next)
            break;
        status = next;
        if (status->CheckPoint < checkPoint)
            break;
    }
    // A start that ends in SERVICE_STOPPED, or is still pending when the loop ends, counts as
    // failed.
    return status->CurrentState == SERVICE_RUNNING;
}

bool StopServiceByName(std::string_view Computer, const std::string& Service, std::uint32_t TimeoutMs) {
    TServiceManager* manager = Connect(Computer);
    if (manager == nullptr)
        return false;
    const TServiceControlAnswer answer = manager->StopService(Service);
    // A refused stop is judged by the status that came with the refusal, so it reports success
    // when that status already shows the service stopped.
    std::optional<TServiceStatus> status = answer.Status;
    if (answer.Accepted) {
        if (!Wait(StatusStepMs))
            return false;
        if (const std::optional<TServiceStatus> first = manager->QueryServiceStatus(Service)) {
            status = first;
            // The timeout counts from the first query after the initial 3 s wait. With 60000 ms
            // and 3 s steps, the loop ends at the first poll past 60 s, about 63 s later, so a
            // stop can take about 66 s in all.
            const std::uint64_t started = TickCount();
            while (status->CurrentState != SERVICE_STOPPED) {
                const std::uint32_t checkPoint = status->CheckPoint;
                if (!Wait(StatusStepMs))
                    return false;
                const std::optional<TServiceStatus> next = manager->QueryServiceStatus(Service);
                if (!next)
                    break;
                status = next;
                if (status->CheckPoint < checkPoint || TickCount() - started > TimeoutMs)
                    break;
            }
        }
    }
    // A missing status, or one not in SERVICE_STOPPED when polling ended, counts as not stopped.
    return status && status->CurrentState == SERVICE_STOPPED;
}

bool InstallServiceByName(std::string_view Computer, const std::string& Path, const std::string& Service,
                          const std::string& Display) {
    TServiceManager* manager = Connect(Computer);
    if (manager == nullptr)
        return false;
    TServiceConfig config;
    config.Name = Service;
    config.DisplayName = Display;
    config.BinaryPath = Path;
    // The service is registered to start automatically (SERVICE_AUTO_START); it is not started
    // here.
    config.StartType = SERVICE_AUTO_START;
    return manager->CreateService(config);
}

bool DeleteServiceByName(std::string_view Computer, const std::string& Service) {
    TServiceManager* manager = Connect(Computer);
    return manager != nullptr && manager->DeleteService(Service);
}

} // namespace kelvora
