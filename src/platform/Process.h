#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvora {

struct TCommandOutput {
    int ExitCode = -1; // -1 when the program could not be run or did not exit normally
    std::string Out;
    // Why there is no exit code: the program could not be started, did not finish in time, or was
    // ended by a signal. Empty when it exited.
    std::string Error;
};

// How long RunCommand gives a program by default: a helper stuck on D-Bus must not hang the caller.
inline constexpr int CommandTimeoutMs = 10000;

// Runs a program with its arguments, without a shell, and returns its exit code and standard output.
// A program named without a folder is looked up in PATH, but by a privileged process (effective uid
// 0) only in /usr/sbin, /usr/bin, /sbin and /bin, so no one's PATH decides what root runs. Standard
// input and standard error are /dev/null. The program runs in a process group of its own; when it
// has not finished within TimeoutMs the group is killed and Error says so.
TCommandOutput RunCommand(const std::vector<std::string>& Argv, int TimeoutMs = CommandTimeoutMs);

enum class TDetachedStart {
    Started,
    NotStarted, // no process, or BeforeRun said no: nothing of it runs
    ExecFailed  // the process was made but could not run the program; it has ended
};

// Starts Argv[0] (a path) with the environment Env detached from the caller: forked twice, so that
// it belongs to no caller, outlives a short-lived one and is never left as its zombie; in a session
// of its own, standard streams on /dev/null, working folder /, every signal at its default and none
// blocked. BeforeRun gets the pid in the caller before the program may run (to record it); when it
// answers false the child gives up.
TDetachedStart StartDetached(std::vector<std::string> Argv, std::vector<std::string> Env,
                             const std::function<bool(pid_t)>& BeforeRun);

// The start time of a process (field 22 of /proc/<pid>/stat); 0 when it cannot be read.
std::uint64_t ProcessStartTime(pid_t Pid);
// Whether the process lives (a zombie does not) and, when StartTime is not 0, started then.
bool ProcessAlive(pid_t Pid, std::uint64_t StartTime);

} // namespace kelvora
