#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvora {

// Appends one stamped line ("dd.mm.yyyy hh:nn:ss ->   message", CR LF, ANSI code page) to the log
// under the lock-file protocol shared with other processes. Never throws; a line that cannot be
// written is lost. Writers of one process are serialised so they never drop each other's lines.
void WriteLog(const std::string& logPath, std::string_view message);

// Removes the lines of LogFile() older than `days` days (and every line without a date stamp).
// Throws std::runtime_error when the lock or the log cannot be created, read or written.
void CutLog(int days);

// Waits `ms` milliseconds while the calling thread's other work goes on: on the console thread the
// event loop runs (see SetPumpHook); elsewhere it is a plain wait. Ends early on shutdown.
void WaitPumping(int ms);

// Process shutdown: ends every WaitPumping at once.
void RequestShutdown();
bool ShutdownRequested();
// Clears the shutdown flag again (tests).
void ResetShutdown();

// Installs the event-loop runner used by WaitPumping on the thread that installs it (the console's
// window thread). The runner processes events for at most the given milliseconds.
void SetPumpHook(std::function<void(int)> runner);

} // namespace kelvora
