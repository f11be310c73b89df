/*
 * Tests the built-in service manager, which keeps each registered service as a registration file
 * and a status file under a sandbox's services directory. Each test gets a fresh sandbox and
 * manager from the fixture, registers shell scripts built by Script, starts them with StartService
 * and then watches the state that QueryServiceStatus derives from the status record and from
 * whether its pid still lives. Services run detached and report RUNNING by replacing their own
 * status file, so tests poll with WaitUntil instead of expecting results at once.
 */
#include "platform/BuiltinServiceManager.h"

#include "common/Sandbox.h"
#include "common/WaitUntil.h"
#include "platform/Files.h"
#include "platform/KeyValue.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

class BuiltinServiceManagerTest : public ::testing::Test {
protected:
    BuiltinServiceManagerTest() : FManager(FBox.Path("services")) {}
    // Kills leftover scripts such as the sleep 30 ones, but only for a recorded pid that is alive
    // with the recorded start time, so a pid reused by another process is never hit.
    ~BuiltinServiceManagerTest() override {
        for (const char* name : {"Svc", "Other"}) {
            const auto record = FManager.ReadStatusRecord(name);
            if (record && ProcessAlive(record->Pid, record->StartTime))
                ::kill(record->Pid, SIGKILL);
        }
    }

    // A shell script as a service; `Body` runs after the optional report of RUNNING, `Setup` before
    // it (a trap set after the report could miss a stop sent as soon as the service runs).
    std::string Script(const std::string& Name, const std::string& Body, bool ReportRunning = true,
                       const std::string& Setup = "") {
        // Setup comes before the report so that a trap is already set when the manager first sees
        // RUNNING and may send a stop.
        std::string text = "#!/bin/sh\n" + Setup + "\n";
        // The record is written to .new and moved into place, so the manager never reads a
        // half-written file; $$ is the script's own pid, which the environment test compares with
        // the recorded pid.
        if (ReportRunning)
            text += "f=\"$KELVORA_SERVICE_DIR/$KELVORA_SERVICE_NAME.status\"\n"
                    "printf 'State=4\\nCheckPoint=0\\nPid=%s\\n' $$ > \"$f.new\" && mv \"$f.new\" \"$f\"\n";
        text += Body + "\n";
        FBox.WriteFile(Name, text);
        ::chmod(FBox.Path(Name).c_str(), 0755);
        return FBox.Path(Name);
    }

    bool Create(const std::string& Name, const std::string& BinaryPath) {
        return FManager.CreateService(
            TServiceConfig{Name, "Display " + Name, BinaryPath, SERVICE_AUTO_START});
    }

    // Zero stands for no status at all, which the delete test relies on once a service is gone.
    std::uint32_t State(const std::string& Name) {
        const auto status = FManager.QueryServiceStatus(Name);
        return status ? status->CurrentState : 0;
    }

    TSandbox FBox;
    TBuiltinServiceManager FManager;
};

// An unterminated quote takes the rest of the text, an empty quoted program still yields one empty
// part, and blank input yields no parts.
TEST(SplitBinaryPathTest, AQuotedProgramMayHaveBlanksAndArgumentsFollow) {
    const struct {
        const char* Path;
        std::vector<std::string> Parts;
    } cases[] = {
        {"\"/opt/my dir/kelvora\"", {"/opt/my dir/kelvora"}},
        {"  \"/opt/k\"  -a \"b c\"  d ", {"/opt/k", "-a", "b c", "d"}},
        {"/opt/my dir/kelvora", {"/opt/my dir/kelvora"}},
        {"  /opt/kelvora  ", {"/opt/kelvora"}},
        {"\"/opt/unterminated", {"/opt/unterminated"}},
        {"\"\"", {""}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitBinaryPath(c.Path), c.Parts) << c.Path;
}

// The data directory is set before Create and changed before StartService, so the expected
// installed-data value shows the service got what was registered, not what the starter had.
TEST_F(BuiltinServiceManagerTest, TheServiceRunsDetachedWithItsRegisteredEnvironment) {
    ::setenv("KELVORA_DATA_DIR", FBox.Path("installed-data").c_str(), 1);
    // Output goes to env.out.new and is moved into place, so the wait on env.out sees a complete
    // file; sleep 30 keeps the service running for the state checks.
    const std::string script =
        Script("env.sh", "{ echo \"data=$KELVORA_DATA_DIR\"\n"
                         "  echo \"name=$KELVORA_SERVICE_NAME\"\n"
                         "  echo \"dir=$KELVORA_SERVICE_DIR\"\n"
                         "  echo \"notify=${NOTIFY_SOCKET-unset}\"\n"
                         "  echo \"args=$1|$2\"\n"
                         "  echo \"cwd=$(pwd)\"\n"
                         "  echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                         "  echo \"session=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                         "  echo \"pid=$$\"\n"
                         "} > \"" +
                             FBox.Path("env.out.new") +
                             "\"\n"
                             "mv \"" +
                             FBox.Path("env.out.new") + "\" \"" + FBox.Path("env.out") + "\"\nsleep 30");
    // The quoted script path is followed by two arguments, where the quotes keep second arg as a
    // single argument.
    ASSERT_TRUE(Create("Svc", "\"" + script + "\" first \"second arg\""));
    // What the caller has in its environment when starting does not reach the service.
    ::setenv("KELVORA_DATA_DIR", FBox.Path("caller-data").c_str(), 1);
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    const bool started = FManager.StartService("Svc");
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(FBox.Path("env.out")); }));

    TKeyValues seen = ReadKeyValueLines(FBox.ReadFile("env.out"));
    EXPECT_EQ(seen["data"], FBox.Path("installed-data"));
    EXPECT_EQ(seen["name"], "Svc");
    EXPECT_EQ(seen["dir"], FBox.Path("services/"));
    EXPECT_EQ(seen["notify"], "unset");
    EXPECT_EQ(seen["args"], "first|second arg");
    EXPECT_EQ(seen["cwd"], "/");
    EXPECT_EQ(seen["stdin"], "/dev/null");
    // Field 6 of /proc/pid/stat is the session id, so a different value means the service was put
    // in its own session.
    EXPECT_NE(seen["session"], std::to_string(::getsid(0)));
    EXPECT_EQ(seen["pid"], std::to_string(FManager.ReadStatusRecord("Svc")->Pid));
    EXPECT_EQ(State("Svc"), SERVICE_RUNNING);
}

// A script that never reports stays start-pending, in which both a second start and a stop are
// refused.
TEST_F(BuiltinServiceManagerTest, StartAndStopAreRefusedUnlessStoppedOrRunning) {
    // Never reports: stays in the start-pending state the manager recorded at the spawn.
    ASSERT_TRUE(Create("Svc", Script("silent.sh", "exec sleep 30", false)));
    EXPECT_EQ(FManager.StopService("Svc").Status, (TServiceStatus{SERVICE_STOPPED, 0}));
    EXPECT_FALSE(FManager.StopService("Svc").Accepted);

    ASSERT_TRUE(FManager.StartService("Svc"));
    EXPECT_EQ(State("Svc"), SERVICE_START_PENDING);
    EXPECT_FALSE(FManager.StartService("Svc"));
    const TServiceControlAnswer answer = FManager.StopService("Svc");
    EXPECT_FALSE(answer.Accepted);
    EXPECT_EQ(answer.Status, (TServiceStatus{SERVICE_START_PENDING, 0}));

    const TServiceControlAnswer missing = FManager.StopService("Missing");
    EXPECT_FALSE(missing.Accepted);
    // An unknown service answers with no status at all, unlike a stopped one.
    EXPECT_FALSE(missing.Status);
    EXPECT_FALSE(FManager.StartService("Missing"));
}

TEST_F(BuiltinServiceManagerTest, StopSendsSigtermAndTellsTheStopIsPending) {
    // The TERM trap leaves a file behind as proof that the stop arrived as SIGTERM.
    ASSERT_TRUE(Create("Svc", Script("svc.sh", "while :; do sleep 0.1; done", true,
                                     "trap 'echo term > \"" + FBox.Path("term") + "\"; exit 0' TERM")));
    ASSERT_TRUE(FManager.StartService("Svc"));
    ASSERT_TRUE(WaitUntil([&] { return State("Svc") == SERVICE_RUNNING; }));
    const TServiceControlAnswer answer = FManager.StopService("Svc");
    EXPECT_TRUE(answer.Accepted);
    EXPECT_EQ(answer.Status, (TServiceStatus{SERVICE_STOP_PENDING, 0}));
    EXPECT_TRUE(WaitUntil([&] { return FileExists(FBox.Path("term")); }));
    // It exited without reporting: the dead pid reads as stopped.
    EXPECT_TRUE(WaitUntil([&] { return State("Svc") == SERVICE_STOPPED; }));
}

TEST_F(BuiltinServiceManagerTest, AProgramThatCannotBeRunFailsTheStart) {
    ASSERT_TRUE(Create("Svc", "\"" + FBox.Path("missing-program") + "\""));
    EXPECT_FALSE(FManager.StartService("Svc"));
    EXPECT_EQ(State("Svc"), SERVICE_STOPPED);
    FBox.WriteFile("not-executable", "#!/bin/sh\n");
    ASSERT_TRUE(Create("Other", FBox.Path("not-executable")));
    EXPECT_FALSE(FManager.StartService("Other"));
    EXPECT_EQ(State("Other"), SERVICE_STOPPED);
}

// A live pid whose start time differs from the record, and a zombie that has exited, must both
// read as stopped.
TEST_F(BuiltinServiceManagerTest, AReusedOrZombiePidIsNotTakenForTheService) {
    ASSERT_TRUE(Create("Svc", "/bin/true"));
    // An unrelated live process under the recorded pid, but with another start time.
    const pid_t innocent = ::fork();
    if (innocent == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] { return ProcessStartTime(innocent) != 0; }));
    TServiceStatusRecord reused{SERVICE_RUNNING, 0, innocent, ProcessStartTime(innocent) + 1};
    WriteFileAtomic(FManager.StatusFile("Svc"), FormatStatusRecord(reused));
    EXPECT_EQ(State("Svc"), SERVICE_STOPPED);
    EXPECT_FALSE(FManager.StopService("Svc").Accepted);
    // WNOHANG returning 0 means the sleep is still running, so the refused stop sent it nothing.
    EXPECT_EQ(::waitpid(innocent, nullptr, WNOHANG), 0) << "the stop must not signal another program";
    ::kill(innocent, SIGKILL);
    ::waitpid(innocent, nullptr, 0);

    // A zombie has ended even though nobody collected it yet.
    const pid_t zombie = ::fork();
    if (zombie == 0)
        ::_exit(0);
    ASSERT_TRUE(WaitUntil([&] {
        // The state letter is searched after the last closing parenthesis, because the command
        // name inside the parentheses may itself contain one.
        const std::string stat = ReadFileBytes("/proc/" + std::to_string(zombie) + "/stat");
        return stat[stat.rfind(')') + 2] == 'Z';
    }));
    WriteFileAtomic(FManager.StatusFile("Svc"),
                    FormatStatusRecord({SERVICE_RUNNING, 0, zombie, ProcessStartTime(zombie)}));
    EXPECT_EQ(State("Svc"), SERVICE_STOPPED);
    ::waitpid(zombie, nullptr, 0);
}

// Deleting a stopped service removes its registration at once; deleting a running one only marks
// it pending, and the name stays taken until the process ends.
TEST_F(BuiltinServiceManagerTest, DeleteRemovesAtOnceWhenStoppedElseOnceTheServiceIsGone) {
    ASSERT_TRUE(Create("Other", "/bin/true"));
    EXPECT_TRUE(FManager.DeleteService("Other"));
    EXPECT_FALSE(FileExists(FManager.RegistrationFile("Other")));
    EXPECT_FALSE(FManager.DeleteService("Other"));

    ASSERT_TRUE(Create("Svc", Script("svc.sh", "exec sleep 30")));
    ASSERT_TRUE(FManager.StartService("Svc"));
    ASSERT_TRUE(WaitUntil([&] { return State("Svc") == SERVICE_RUNNING; }));
    EXPECT_TRUE(FManager.DeleteService("Svc"));
    EXPECT_TRUE(FManager.ReadRegistration("Svc")->DeletePending);
    EXPECT_EQ(State("Svc"), SERVICE_RUNNING);
    EXPECT_FALSE(FManager.DeleteService("Svc"));
    EXPECT_FALSE(Create("Svc", "/bin/true"));
    std::string path;
    EXPECT_TRUE(FManager.GetServiceBinaryPath("Svc", path));

    ::kill(FManager.ReadStatusRecord("Svc")->Pid, SIGKILL);
    // The wait polls the status until the service is reported as unknown, after which neither file
    // may remain and the name can be created again.
    EXPECT_TRUE(WaitUntil([&] { return !FManager.QueryServiceStatus("Svc"); }));
    EXPECT_FALSE(FileExists(FManager.RegistrationFile("Svc")));
    EXPECT_FALSE(FileExists(FManager.StatusFile("Svc")));
    EXPECT_TRUE(Create("Svc", "/bin/true"));
}

// Each case is refused: an empty name, one with dots or a slash that points outside the services
// directory, and any newline in a name, path or display text.
TEST_F(BuiltinServiceManagerTest, NamesAndTextsThatWouldEscapeTheRegistryAreRefused) {
    const struct {
        const char* Name;
        const char* Path;
        const char* Display;
    } cases[] = {
        {"", "/bin/true", "x"},
        {"..", "/bin/true", "x"},
        {"../escape", "/bin/true", "x"},
        {"a/b", "/bin/true", "x"},
        {"line\nbreak", "/bin/true", "x"},
        {"Svc", "/bin/true\nDataDir=/etc", "x"},
        {"Svc", "", "x"},
        {"Svc", "/bin/true", "two\nlines"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(FManager.CreateService(TServiceConfig{c.Name, c.Display, c.Path, SERVICE_AUTO_START}))
            << c.Name << " / " << c.Path;
    }
    // The ../escape name would have written its file one level above the services directory, at
    // the sandbox root.
    EXPECT_FALSE(FileExists(FBox.Path("escape.service")));
    EXPECT_FALSE(FileExists(FManager.RegistrationFile("Svc")));

    ASSERT_TRUE(Create("Svc", "/bin/true"));
    // Descriptions are checked for newlines like display texts, while a single-line one is stored
    // and read back.
    EXPECT_FALSE(FManager.SetServiceDescription("Svc", "two\nlines"));
    EXPECT_TRUE(FManager.SetServiceDescription("Svc", "Wunderlist data provider"));
    EXPECT_EQ(FManager.ReadRegistration("Svc")->Description, "Wunderlist data provider");
}

} // namespace
} // namespace kelvora::test
