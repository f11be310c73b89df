#pragma once

#include <functional>

namespace kelvora {

// Waits `Ms` milliseconds while the calling thread's other work goes on: on the console thread the
// event loop runs (see SetPumpHook); elsewhere it is a plain wait. Ends early on shutdown. Never
// runs the event loop while a TNoPumping lives on this thread.
void WaitPumping(int Ms);

// Process shutdown: ends every WaitPumping at once.
void RequestShutdown();
bool ShutdownRequested();
// Clears the shutdown flag again (tests).
void ResetShutdown();

// Installs the event-loop runner used by WaitPumping on the thread that installs it (the console's
// window thread). The runner processes events for at most the given milliseconds.
void SetPumpHook(std::function<void(int)> Runner);

// While one lives, WaitPumping on this thread only waits: the log holds one while it works on the
// file, since a handler run by the event loop could log or wait and would find the log busy with
// the thread that runs it.
class TNoPumping {
public:
    TNoPumping();
    ~TNoPumping();
    TNoPumping(const TNoPumping&) = delete;
    TNoPumping& operator=(const TNoPumping&) = delete;
};

} // namespace kelvora
