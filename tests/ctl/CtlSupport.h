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

struct TCtlResult {
    int Exit = -1; // -1: did not end in time
    std::string Out;
    std::string Err;
};

// kelvoractl (or any program) run without a shell, with its three standard streams on pipes, so a
// test can answer what it prints. Killed when the object dies before it ended.
class TCtlProcess {
public:
    // `Env` entries are added to (or replace) this process's environment.
    explicit TCtlProcess(std::vector<std::string> argv, std::map<std::string, std::string> Env = {});
    ~TCtlProcess();
    TCtlProcess(const TCtlProcess&) = delete;
    TCtlProcess& operator=(const TCtlProcess&) = delete;

    pid_t Pid() const { return FPid; }
    // The next line of standard output, or nothing at its end or after the time-out.
    std::optional<std::string> ReadOutLine(std::chrono::milliseconds Timeout = std::chrono::seconds(30));
    void WriteIn(const std::string& Text);
    void CloseIn();
    void Signal(int Sig);
    // Closes standard input, collects the rest of both outputs and the exit code.
    TCtlResult Finish(std::chrono::milliseconds Timeout = std::chrono::seconds(120));

private:
    // Reads what is there within the time-out into the buffers; false when both outputs ended.
    bool Pump(std::chrono::milliseconds Timeout);
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FErr = -1;
    std::string FOutBuffer;
    std::string FErrBuffer;
    std::optional<int> FExit;
};

TCtlResult RunCtl(std::vector<std::string> Args, std::map<std::string, std::string> Env = {},
                  const std::string& Input = {});

} // namespace kelvora::test
