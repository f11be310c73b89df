/*
 * Runs a child program with its standard input, output and error on pipes, so a test can feed it
 * input and read what it prints. The constructor makes three close-on-exec pipes, passes the
 * child's ends to SpawnChild and keeps the parent's ends. Pump polls the two read ends and appends
 * whatever arrives to one buffer per stream, and both ReadOutLine and Finish drive it. Lines
 * already taken by ReadOutLine are therefore missing from what Finish returns. Finish closes input
 * first, then drains both outputs and reaps the child; the destructor kills and reaps a child
 * whose exit code was never collected.
 */
#include "CtlSupport.h"

#include "common/ChildProcess.h"

#include "platform/Files.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {

namespace {

// Clamps to zero, so a passed deadline gives 0; ReadOutLine and Finish treat 0 as time over.
int MillisecondsLeft(std::chrono::steady_clock::time_point Deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Setting -1 after closing means repeated calls, such as CloseIn followed by the destructor, close
// each descriptor once. The -1 also tells Pump and Finish that the stream has ended.
void CloseFd(int& Fd) {
    if (Fd >= 0)
        ::close(Fd);
    Fd = -1;
}

} // namespace

std::string KelvoractlExe() {
    return KELVORA_CTL_EXE;
}

TCtlProcess::TCtlProcess(std::vector<std::string> argv, std::map<std::string, std::string> Env) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps these ends from being inherited by the spawned program through exec; the
    // child's three ends are handed to SpawnChild explicitly.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The parent closes its copies of the child's ends right after the spawn. If a write end
    // stayed open in this process, the output pipes would never report end of file.
    FPid = SpawnChild(std::move(argv), Env, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Only the parent's ends are kept: the write end of input, and the read ends of output and
    // error.
    FIn = in[1];
    FOut = out[0];
    FErr = err[0];
}

TCtlProcess::~TCtlProcess() {
    if (FPid > 0 && !FExit) {
        ::kill(FPid, SIGKILL);
        int status;
        ::waitpid(FPid, &status, 0);
    }
    CloseFd(FIn);
    CloseFd(FOut);
    CloseFd(FErr);
}

// Returns false only when both outputs have ended. A poll time-out or error returns true, so
// callers stop on their own deadlines.
bool TCtlProcess::Pump(std::chrono::milliseconds Timeout) {
    pollfd fds[2];
    int count = 0;
    for (int fd : {FOut, FErr})
        if (fd >= 0)
            fds[count++] = pollfd{fd, POLLIN, 0};
    if (count == 0)
        return false;
    if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(Timeout.count())) <= 0)
        return true;
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        const bool isOut = fds[i].fd == FOut;
        // End of file (0) and a read error (negative) both close that stream for good.
        if (n <= 0) {
            CloseFd(isOut ? FOut : FErr);
            continue;
        }
        (isOut ? FOutBuffer : FErrBuffer).append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// A line already in the buffer is returned before anything more is read. For example, a buffer
// holding "a\nb" gives "a" and keeps "b" until its newline arrives. A last line without a newline
// is never returned here; it stays in the buffer for Finish.
std::optional<std::string> TCtlProcess::ReadOutLine(std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        const std::size_t nl = FOutBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = FOutBuffer.substr(0, nl);
            FOutBuffer.erase(0, nl + 1);
            return line;
        }
        const int left = MillisecondsLeft(deadline);
        // Gives up when the deadline has passed, when standard output has ended, or when Pump
        // reports that both outputs have ended.
        if (left == 0 || FOut < 0 || !Pump(std::chrono::milliseconds(left)))
            return std::nullopt;
    }
}

void TCtlProcess::WriteIn(const std::string& Text) {
    std::size_t done = 0;
    // Loops because write may accept only part of the text. It stops quietly on an error, and does
    // nothing once input is closed.
    while (FIn >= 0 && done < Text.size()) {
        const ssize_t n = ::write(FIn, Text.data() + done, Text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void TCtlProcess::CloseIn() {
    CloseFd(FIn);
}

void TCtlProcess::Signal(int Sig) {
    if (FPid > 0 && !FExit)
        ::kill(FPid, Sig);
}

// One deadline covers both draining and reaping. Input is closed first, so a child that reads
// until end of input can finish.
TCtlResult TCtlProcess::Finish(std::chrono::milliseconds Timeout) {
    CloseIn();
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while ((FOut >= 0 || FErr >= 0) && MillisecondsLeft(deadline) > 0)
        Pump(std::chrono::milliseconds(MillisecondsLeft(deadline)));
    while (!FExit) {
        int status = 0;
        // WNOHANG with a 10 ms sleep lets the wait respect the remaining deadline instead of
        // blocking.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            // A child ended by a signal is reported as 128 plus the signal number; SIGTERM (15)
            // gives 143.
            FExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (MillisecondsLeft(deadline) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    TCtlResult result;
    // -1 means the child was not reaped before the deadline; this matches TCtlResult's default.
    result.Exit = FExit.value_or(-1);
    result.Out = std::move(FOutBuffer);
    result.Err = std::move(FErrBuffer);
    // The strings are cleared because a moved-from string is valid but unspecified. A second
    // Finish then returns empty outputs.
    FOutBuffer.clear();
    FErrBuffer.clear();
    return result;
}

TCtlResult RunCtl(std::vector<std::string> Args, std::map<std::string, std::string> Env,
                  const std::string& Input) {
    // The program path becomes argv[0]. All of the input is written before any output is read.
    Args.insert(Args.begin(), KelvoractlExe());
    TCtlProcess process(std::move(Args), std::move(Env));
    process.WriteIn(Input);
    return process.Finish();
}

} // namespace kelvora::test
