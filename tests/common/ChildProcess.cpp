/*
 * Starts test programs as child processes and talks to them through pipes. SpawnChild builds the
 * argument and environment arrays before fork, so the child only redirects descriptors and calls
 * execve. TChildProcess writes optional stdin text, buffers standard output for line reads with
 * deadlines, and reaps the child in Wait, keeping the exit code so later waits and signals leave
 * the reaped pid alone. RunProgram reads all output first, then waits for the exit.
 */
#include "common/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The parent's environment, which is copied for the child.
extern char** environ;

namespace kelvora::test {

pid_t SpawnChild(std::vector<std::string> argv, const std::map<std::string, std::string>& Env, int In,
                 int Out, int Err) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // An entry is dropped when its name is a key of Env; for example, PATH=/bin is dropped
        // when Env holds PATH, and Env's value is added below.
        if (!Env.count(entry.substr(0, entry.find('='))))
            envStrings.push_back(entry);
    }
    for (const auto& [key, value] : Env)
        envStrings.push_back(key + "=" + value);
    std::vector<char*> argvPtrs;
    for (auto& a : argv)
        argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    std::vector<char*> envPtrs;
    for (auto& e : envStrings)
        envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);

    // All the arrays are built before fork, so the child does no allocation before execve.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (In >= 0)
            ::dup2(In, 0);
        if (Out >= 0)
            ::dup2(Out, 1);
        if (Err >= 0)
            ::dup2(Err, 2);
        ::execve(argvPtrs[0], argvPtrs.data(), envPtrs.data());
        ::_exit(127);
    }
    return pid;
}

TChildProcess::TChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> Env,
                             std::string StdinText) {
    int out[2];
    int in[2];
    // O_CLOEXEC closes the pipe ends at execve; descriptors copied by dup2 lose that flag, so only
    // the child's 0 and 1 stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // -1 for stderr leaves the child with this process's standard error.
    FPid = SpawnChild(std::move(argv), Env, in[0], out[1], -1);
    ::close(out[1]);
    ::close(in[0]);
    FOut = out[0];
    // All stdin text is written before the constructor returns; a write of 0 or less stops it.
    // Closing in[1] afterwards gives the child end of input.
    if (!StdinText.empty()) {
        std::size_t done = 0;
        while (done < StdinText.size()) {
            const ssize_t n = ::write(in[1], StdinText.data() + done, StdinText.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(in[1]);
}

TChildProcess::~TChildProcess() {
    // A child never waited for is killed and reaped, so none is left running.
    if (FPid > 0 && !FExit) {
        ::kill(FPid, SIGKILL);
        int status;
        ::waitpid(FPid, &status, 0);
    }
    if (FOut >= 0)
        ::close(FOut);
}

// Returns only complete lines; a partial line stays in FBuffer for the next call.
std::optional<std::string> TChildProcess::ReadLine(std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const std::size_t nl = FBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = FBuffer.substr(0, nl);
            FBuffer.erase(0, nl + 1);
            // Drops a CR so CRLF output gives the same lines as LF output.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Stops at the deadline, or once the pipe has been closed by an earlier end of output.
        if (left.count() <= 0 || FOut < 0)
            return std::nullopt;
        pollfd p{FOut, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or an interrupted poll loops back, and the deadline check then ends the loop.
        if (rc <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(FOut, buf, sizeof buf);
        // At end of output, a last line without a newline is still returned once; after that every
        // call gives nullopt.
        if (n <= 0) {
            ::close(FOut);
            FOut = -1;
            if (!FBuffer.empty()) {
                std::string line;
                line.swap(FBuffer);
                return line;
            }
            return std::nullopt;
        }
        FBuffer.append(buf, static_cast<std::size_t>(n));
    }
}

// Lines that do not start with Prefix are read and dropped.
std::optional<std::string> TChildProcess::WaitForLine(const std::string& Prefix,
                                                      std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto line = ReadLine(left);
        if (!line)
            return std::nullopt;
        if (line->rfind(Prefix, 0) == 0)
            return line->substr(Prefix.size());
    }
}

std::string TChildProcess::ReadAll(std::chrono::milliseconds Timeout) {
    std::string all;
    // The timeout applies to each line separately, so the whole read can take longer than Timeout.
    while (auto line = ReadLine(Timeout))
        all += *line + "\n";
    return all;
}

void TChildProcess::Signal(int Sig) {
    if (FPid > 0 && !FExit)
        ::kill(FPid, Sig);
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds Timeout) {
    // Returns the exit code kept from an earlier reap without calling waitpid again.
    if (FExit)
        return FExit;
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(FPid, &status, WNOHANG);
        if (r == FPid) {
            // A child killed by SIGTERM (15) reports 128 + 15 = 143.
            FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return FExit;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool TChildProcess::Running() {
    // A zero timeout checks once without sleeping.
    return !Wait(std::chrono::milliseconds(0)).has_value();
}

std::optional<std::string> FindProgram(const std::string& Name) {
    const char* path = std::getenv("PATH");
    // With PATH unset, only /usr/bin is searched.
    const std::string dirs = path ? path : "/usr/bin";
    std::size_t start = 0;
    // The `<=` also checks the folder after the last colon. An empty entry leaves the candidate as
    // the bare Name, which is then checked relative to the current directory.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string folder = dirs.substr(start, end - start);
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        const std::string candidate = folder + Name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

TRunResult RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> Env,
                      std::string StdinText, std::chrono::milliseconds Timeout) {
    TChildProcess child(std::move(argv), std::move(Env), std::move(StdinText));
    TRunResult r;
    r.Out = child.ReadAll(Timeout);
    const auto code = child.Wait(Timeout);
    // A wait that times out gives -1, and the child is killed when the local object is destroyed.
    r.Exit = code ? *code : -1;
    return r;
}

} // namespace kelvora::test
