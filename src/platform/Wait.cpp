/*
 * Implements waits that a process-wide shutdown flag cuts short. On the one thread that registered
 * a hook, those waits keep running the event loop. TNoPumping raises a per-thread depth that turns
 * the hook off. RequestShutdown wakes plain waits through the condition variable, while pumping
 * waits check the flag between hook calls.
 */
#include "platform/Wait.h"

#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelvora {

namespace {

std::mutex ShutdownLock;
std::condition_variable ShutdownSignal;
std::atomic<bool> ShutdownFlag{false};

std::mutex PumpLock;
std::function<void(int)> PumpRunner;
std::thread::id PumpThread;

// A depth rather than a flag, so nested TNoPumping objects keep pumping off until the outermost
// one ends.
thread_local int NoPumpingDepth = 0;

} // namespace

TNoPumping::TNoPumping() {
    ++NoPumpingDepth;
}

TNoPumping::~TNoPumping() {
    --NoPumpingDepth;
}

void WaitPumping(int Ms) {
    if (Ms <= 0)
        return;
    const std::uint64_t deadline = TickCount() + static_cast<std::uint64_t>(Ms);
    std::function<void(int)> runner;
    if (NoPumpingDepth == 0) {
        // The hook is copied under PumpLock and run without it, so a hook that calls SetPumpHook
        // or WaitPumping does not deadlock on this mutex.
        std::lock_guard<std::mutex> guard(PumpLock);
        if (PumpRunner && std::this_thread::get_id() == PumpThread)
            runner = PumpRunner;
    }
    if (runner) {
        for (;;) {
            const std::uint64_t now = TickCount();
            if (now >= deadline || ShutdownRequested())
                return;
            // Each call gets the time left: with Ms=1000 and a hook that returns after 300 ms, it
            // is called with 1000, then about 700, then about 400.
            runner(static_cast<int>(deadline - now));
        }
    }
    std::unique_lock<std::mutex> lock(ShutdownLock);
    ShutdownSignal.wait_for(lock, std::chrono::milliseconds(Ms), [] { return ShutdownFlag.load(); });
}

void RequestShutdown() {
    {
        std::lock_guard<std::mutex> guard(ShutdownLock);
        ShutdownFlag = true;
    }
    ShutdownSignal.notify_all();
}

bool ShutdownRequested() {
    return ShutdownFlag.load();
}

void ResetShutdown() {
    std::lock_guard<std::mutex> guard(ShutdownLock);
    ShutdownFlag = false;
}

void SetPumpHook(std::function<void(int)> Runner) {
    std::lock_guard<std::mutex> guard(PumpLock);
    PumpRunner = std::move(Runner);
    PumpThread = std::this_thread::get_id();
}

} // namespace kelvora
