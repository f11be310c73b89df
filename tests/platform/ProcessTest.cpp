#include "platform/Process.h"

#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {
namespace {

// A process that has ended but was not collected yet counts as gone.
bool IsZombie(pid_t Pid) {
    std::ifstream stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunCommandTest, RunsWithoutAShellAndReturnsOutputAndExitCode) {
    const TCommandOutput echoed = RunCommand({"echo", "$HOME", "a;b"});
    EXPECT_EQ(echoed.ExitCode, 0);
    EXPECT_EQ(echoed.Out, "$HOME a;b\n");
    EXPECT_EQ(echoed.Error, "");
    EXPECT_EQ(RunCommand({"sh", "-c", "echo gone >&2; exit 3"}).Out, "");
    EXPECT_EQ(RunCommand({"sh", "-c", "exit 3"}).ExitCode, 3);
    const TCommandOutput missing = RunCommand({"/nonexistent/systemctl"});
    EXPECT_EQ(missing.ExitCode, -1);
    EXPECT_EQ(missing.Error, "Cannot run /nonexistent/systemctl: No such file or directory");
    const TCommandOutput killed = RunCommand({"sh", "-c", "kill -9 $$"});
    EXPECT_EQ(killed.ExitCode, -1);
    EXPECT_TRUE(killed.Error.ends_with("sh was ended by signal 9")) << killed.Error;
}

// A stuck systemctl (a D-Bus that does not answer, a helper that keeps the output open) must not
// hang the console: after the time-out it is killed with everything it started.
TEST(RunCommandTest, AProgramThatDoesNotFinishIsKilledWithItsHelpers) {
    struct {
        const char* Name;
        std::vector<std::string> Argv;
    } cases[] = {
        {"the program itself hangs", {"sh", "-c", "echo $$; exec sleep 60"}},
        {"a helper keeps the output open", {"sh", "-c", "sleep 60 & echo $!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TCommandOutput output = RunCommand(c.Argv, 300);
        EXPECT_EQ(output.ExitCode, -1);
        EXPECT_NE(output.Error.find("did not finish within 300 ms"), std::string::npos) << output.Error;
        const pid_t hanging = static_cast<pid_t>(std::stol(output.Out));
        // Killed and, for the program itself, collected; an orphaned helper is collected by init.
        for (int i = 0; i < 200 && ::kill(hanging, 0) == 0 && !IsZombie(hanging); ++i)
            ::usleep(10000);
        EXPECT_TRUE(::kill(hanging, 0) != 0 || IsZombie(hanging)) << "pid " << hanging << " still runs";
    }
}

// Root must not run whatever a PATH from a user's environment (sudo -E) offers first.
TEST(RunCommandTest, RootRunsProgramsOnlyFromTheSystemsFolders) {
    TSandbox box;
    box.WriteFile("bin/echo", "#!/bin/sh\necho planted\n");
    ASSERT_EQ(::chmod(box.Path("bin/echo").c_str(), 0755), 0);
    const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (box.Path("bin") + ":" + oldPath).c_str(), 1);
    const TCommandOutput output = RunCommand({"echo", "real"});
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(output.Out, ::geteuid() == 0 ? "real\n" : "planted\n");
}

// The liveness check behind the built-in service manager and the log's lock: a process counts only
// while it runs and, when a start time is given, only as the process that started then (a reused pid
// is another process). The command name in /proc/<pid>/stat may itself hold ") Z (".
TEST(ProcessAlive, OnlyARunningProcessWithItsOwnStartTime) {
    TSandbox box;
    const std::string oddName = box.Path("x) Z (");
    ASSERT_EQ(::symlink("/bin/sleep", oddName.c_str()), 0);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl(oddName.c_str(), oddName.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    while (!IsZombie(zombie))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The exec of the odd name has happened once the command name shows in the stat file.
    for (int i = 0; i < 400; ++i) {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string line;
        std::getline(stat, line);
        if (line.find("(x) Z ()") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    const std::uint64_t self = ProcessStartTime(::getpid());
    const std::uint64_t sleeperStart = ProcessStartTime(sleeper);
    EXPECT_NE(self, 0u);
    EXPECT_NE(sleeperStart, 0u);
    const struct {
        const char* Name;
        pid_t Pid;
        std::uint64_t StartTime;
        bool Alive;
    } cases[] = {
        {"this process", ::getpid(), 0, true},
        {"this process, its start time", ::getpid(), self, true},
        {"this process, another start time", ::getpid(), self + 1, false},
        {"an odd command name", sleeper, sleeperStart, true},
        {"a zombie", zombie, 0, false},
        {"no pid", 0, 0, false},
        {"a negative pid", -1, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessAlive(c.Pid, c.StartTime), c.Alive) << c.Name;
    EXPECT_EQ(ProcessStartTime(0), 0u);

    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    ::waitpid(zombie, nullptr, 0);
    EXPECT_FALSE(ProcessAlive(sleeper, sleeperStart));
}

} // namespace
} // namespace kelvora::test
