#include "platform/Process.h"

#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvora {

namespace {

// Where root runs a program named without a folder: only in the system's own folders.
std::string ProgramPath(const std::string& Name) {
    if (Name.find('/') != std::string::npos || ::geteuid() != 0)
        return Name;
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = folder + Name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "/usr/bin/" + Name;
}

std::vector<char*> PointersOf(std::vector<std::string>& Texts) {
    std::vector<char*> pointers;
    pointers.reserve(Texts.size() + 1);
    for (std::string& text : Texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool ReadFull(int Fd, void* Buffer, std::size_t Size) {
    auto* bytes = static_cast<char*>(Buffer);
    std::size_t done = 0;
    while (done < Size) {
        const ssize_t n = ::read(Fd, bytes + done, Size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Only async-signal-safe calls from here on: the spawner may have other threads.
[[noreturn]] void RunDetachedChild(int GoFd, int GoWriteFd, int ErrFd, char* const* Argv, char* const* Envp) {
    // Without its own copy of the writing end, a spawner that gives up closes the pipe for good.
    ::close(GoWriteFd);
    char go = 0;
    ssize_t n;
    do
        n = ::read(GoFd, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        ::_exit(126);
    // The error channel moves to 3 so that every other inherited descriptor can be closed.
    if (ErrFd != 3) {
        if (::dup2(ErrFd, 3) < 0)
            ::_exit(126);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(4, ~0U, 0);
    if (::chdir("/") != 0)
        ::_exit(126);
    // A spawner's blocked or ignored signals would otherwise carry over into the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(Argv[0], Argv, Envp);
    const int err = errno;
    [[maybe_unused]] const ssize_t w = ::write(3, &err, sizeof err);
    ::_exit(127);
}

struct TPipe {
    TFileHandle Read;
    TFileHandle Write;
    bool Open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        Read = TFileHandle(fds[0]);
        Write = TFileHandle(fds[1]);
        return true;
    }
};

// What /proc/<pid>/stat says of a process: its state letter and its start time (0 when unreadable).
struct TProcStat {
    char State = 0;
    std::uint64_t StartTime = 0;
};

// One read of the stat file: a liveness check asks for both fields at once.
std::optional<TProcStat> ReadProcStat(pid_t Pid) {
    std::string stat;
    try {
        stat = ReadFileBytes("/proc/" + std::to_string(Pid) + "/stat");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The command name in parentheses may hold blanks and parentheses itself.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return std::nullopt;
    TProcStat result;
    result.State = stat[close + 2];
    std::size_t pos = close + 1;
    // Fields from the state (3) on; the start time is field 22.
    for (int field = 3; field <= 22; ++field) {
        while (pos < stat.size() && stat[pos] == ' ')
            ++pos;
        const std::size_t end = std::min(stat.find(' ', pos), stat.size());
        if (field == 22) {
            std::uint64_t start = 0;
            const auto [at, ec] = std::from_chars(stat.data() + pos, stat.data() + end, start);
            if (pos < end && ec == std::errc() && at == stat.data() + end)
                result.StartTime = start;
        }
        pos = end;
    }
    return result;
}

} // namespace

TCommandOutput RunCommand(const std::vector<std::string>& Argv, int TimeoutMs) {
    TCommandOutput output;
    if (Argv.empty())
        return output;
    const std::string program = ProgramPath(Argv.front());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        output.Error = "Cannot run " + program + ": " + std::strerror(errno);
        return output;
    }
    TFileHandle readEnd(fds[0]);
    TFileHandle writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> args = Argv;
    args.front() = program;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    writeEnd = TFileHandle();
    if (rc != 0) {
        output.Error = "Cannot run " + program + ": " + std::strerror(rc);
        return output;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                     std::chrono::steady_clock::now())
            .count();
    };
    bool finished = false;
    int status = 0;
    char buffer[4096];
    for (bool open = true; open;) {
        pollfd p{readEnd.Get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            output.Out.append(buffer, static_cast<std::size_t>(n));
        open = n > 0;
        if (!open) {
            // The output has ended; the program still has the rest of the time to exit.
            for (;;) {
                const pid_t done = ::waitpid(pid, &status, WNOHANG);
                if (done == pid || (done < 0 && errno != EINTR)) {
                    finished = done == pid;
                    break;
                }
                if (left() <= 0)
                    break;
                ::usleep(5000);
            }
        }
    }
    if (!finished) {
        // Whatever it started goes too: a helper left behind would hold the pipe or a lock.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        output.Error =
            program + " did not finish within " + std::to_string(TimeoutMs) + " ms and was stopped";
        return output;
    }
    if (WIFEXITED(status))
        output.ExitCode = WEXITSTATUS(status);
    else
        output.Error = program + " was ended by signal " + std::to_string(WTERMSIG(status));
    return output;
}

TDetachedStart StartDetached(std::vector<std::string> Argv, std::vector<std::string> Env,
                             const std::function<bool(pid_t)>& BeforeRun) {
    if (Argv.empty())
        return TDetachedStart::NotStarted;
    const std::vector<char*> argv = PointersOf(Argv);
    const std::vector<char*> envp = PointersOf(Env);

    TPipe pidPipe;
    TPipe goPipe;
    TPipe errPipe;
    if (!pidPipe.Open() || !goPipe.Open() || !errPipe.Open())
        return TDetachedStart::NotStarted;
    // Forked twice so that the program belongs to no caller: it outlives a short-lived one and is
    // never left as its zombie.
    const pid_t intermediate = ::fork();
    if (intermediate < 0)
        return TDetachedStart::NotStarted;
    if (intermediate == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0)
            RunDetachedChild(goPipe.Read.Get(), goPipe.Write.Get(), errPipe.Write.Get(), argv.data(),
                             envp.data());
        if (child > 0) {
            [[maybe_unused]] const ssize_t w = ::write(pidPipe.Write.Get(), &child, sizeof child);
        }
        ::_exit(child > 0 ? 0 : 1);
    }
    pidPipe.Write = TFileHandle();
    goPipe.Read = TFileHandle();
    errPipe.Write = TFileHandle();
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t child = 0;
    if (!ReadFull(pidPipe.Read.Get(), &child, sizeof child))
        return TDetachedStart::NotStarted;

    // Closing the go pipe without a byte makes the child give up.
    if (!BeforeRun(child))
        return TDetachedStart::NotStarted;
    const char go = 'g';
    if (::write(goPipe.Write.Get(), &go, 1) != 1)
        return TDetachedStart::NotStarted;
    goPipe.Write = TFileHandle();

    int execError = 0;
    if (ReadFull(errPipe.Read.Get(), &execError, sizeof execError))
        return TDetachedStart::ExecFailed;
    return TDetachedStart::Started;
}

std::uint64_t ProcessStartTime(pid_t Pid) {
    const std::optional<TProcStat> stat = ReadProcStat(Pid);
    return stat ? stat->StartTime : 0;
}

bool ProcessAlive(pid_t Pid, std::uint64_t StartTime) {
    if (Pid <= 0)
        return false;
    const std::optional<TProcStat> stat = ReadProcStat(Pid);
    if (!stat)
        return false;
    // A zombie has ended; nobody may have collected it yet where the init process does not reap.
    if (stat->State == 'Z' || stat->State == 'X' || stat->State == 'x')
        return false;
    return StartTime == 0 || stat->StartTime == StartTime;
}

} // namespace kelvora
