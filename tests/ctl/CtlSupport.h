#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvora::test {

// The kelvoractl program of this build.
std::string KelvoractlExe();

struct CtlResult {
    int Exit = -1; // -1: did not end in time
    std::string Out;
    std::string Err;
};

// kelvoractl (or any program) run without a shell, with its three standard streams on pipes, so a
// test can answer what it prints. Killed when the object dies before it ended.
class CtlProcess {
public:
    // `env` entries are added to (or replace) this process's environment.
    explicit CtlProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
    ~CtlProcess();
    CtlProcess(const CtlProcess&) = delete;
    CtlProcess& operator=(const CtlProcess&) = delete;

    pid_t Pid() const { return FPid; }
    // The next line of standard output, or nothing at its end or after the time-out.
    std::optional<std::string> ReadOutLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void WriteIn(const std::string& text);
    void CloseIn();
    void Signal(int sig);
    // Closes standard input, collects the rest of both outputs and the exit code.
    CtlResult Finish(std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    // Reads what is there within the time-out into the buffers; false when both outputs ended.
    bool Pump(std::chrono::milliseconds timeout);
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FErr = -1;
    std::string FOutBuffer;
    std::string FErrBuffer;
    std::optional<int> FExit;
};

CtlResult RunCtl(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 const std::string& input = {});

} // namespace kelvora::test
