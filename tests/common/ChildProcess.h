#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvora::test {

// Starts argv[0] without a shell, with this process's environment plus `Env` (which adds or
// replaces entries). The child's standard streams become the given descriptors; -1 keeps this
// process's. Returns the child's pid; throws std::runtime_error when fork fails.
pid_t SpawnChild(std::vector<std::string> argv, const std::map<std::string, std::string>& Env, int In,
                 int Out, int Err);

// A child program started without a shell. Its standard output is read line by line; standard
// error goes to a file beside it or is inherited. The child is killed when the object dies.
class TChildProcess {
public:
    // `Env` entries are added to (or replace) the parent's environment.
    TChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> Env = {},
                  std::string StdinText = {});
    ~TChildProcess();
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    pid_t Pid() const { return FPid; }
    // Next line of standard output (without line end), or nullopt at end of output or time-out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds Timeout = std::chrono::seconds(30));
    // Reads lines until one starts with `Prefix`; returns the rest of it.
    std::optional<std::string> WaitForLine(const std::string& Prefix,
                                           std::chrono::milliseconds Timeout = std::chrono::seconds(30));
    // Everything left on standard output until the child closes it.
    std::string ReadAll(std::chrono::milliseconds Timeout = std::chrono::seconds(60));
    void Signal(int Sig);
    // Waits for the exit; returns the exit code, 128 + signal, or nullopt on time-out.
    std::optional<int> Wait(std::chrono::milliseconds Timeout = std::chrono::seconds(30));
    bool Running();

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FBuffer;
    std::optional<int> FExit;
};

// The full path of a program found on PATH, or nothing.
std::optional<std::string> FindProgram(const std::string& Name);

// Runs a program to its end and returns its exit code and standard output.
struct TRunResult {
    int Exit = -1;
    std::string Out;
};
TRunResult RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> Env = {},
                      std::string StdinText = {},
                      std::chrono::milliseconds Timeout = std::chrono::seconds(120));

} // namespace kelvora::test
