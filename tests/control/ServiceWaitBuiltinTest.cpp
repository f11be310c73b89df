// The service operations against the built-in service manager with the real kelvora program.
#include "control/ServiceWait.h"

#include "ControlSupport.h"
#include "common/CloudSim.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "common/ServiceProcess.h"
#include "control/ServiceActions.h"
#include "platform/BuiltinServiceManager.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Wait.h"
#include "symcon/SymconInstaller.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// The service name used for Kelvora in these tests; the destructor repeats it as a literal.
const std::string Name = "KelvoraService";
// A minimal HTTP/1.1 request. The running service answers it on the command port written into its
// settings.
const std::string AliveRequest = "GET / HTTP/1.1\r\nHost: kelvora\r\n\r\n";

// Keeps the text before the first CRLF. When the answer has none, find returns npos and the whole
// text comes back, so "(connection refused)" passes through unchanged.
std::string StatusLineOf(const std::string& Answer) {
    return Answer.substr(0, Answer.find("\r\n"));
}

// Unlike the other recording view, this one keeps messages and raw state numbers in separate
// vectors.
class TRecordingView : public TServiceControlView {
public:
    void SetMessage(const std::string& Text) override { Messages.push_back(Text); }
    void ShowServiceState(const TServiceStateInfo& Info) override { States.push_back(Info.State); }
    std::vector<std::string> Messages;
    std::vector<std::uint32_t> States;
};

class ServicesBuiltinTest : public ::testing::Test {
protected:
    // FBox is declared before FManager, so the sandbox exists by the time its "services" path is
    // handed to the built-in manager.
    ServicesBuiltinTest() : FManager(FBox.Path("services")) { SetServiceManager(&FManager); }
    ~ServicesBuiltinTest() override {
        // Kills any process still running under one of the three service names used here, so a
        // failed test leaves no service behind.
        for (const char* name : {"KelvoraService", "Stubborn", "IPSServer"})
            KillServiceProcess(FManager, name);
        SetServiceManager(nullptr);
    }

    // The service's settings: its command port and, when given, the simulated cloud.
    void WriteSettings(std::uint16_t Port, const TCloudSettings* Cloud = nullptr) {
        // The cloud section is added only when the test brings a simulated cloud; otherwise only
        // the command port and the fixed values are written.
        std::string text = "[Wunderlist]\r\nPort=" + std::to_string(Port) +
                           "\r\nAuthCode=goodcode\r\nLogSize=14\r\n[Purgelot]\r\nMode=0\r\n";
        if (Cloud != nullptr)
            text += "[Cloud]\r\nClientID=" + Cloud->ClientID + "\r\nClientSecret=" + Cloud->ClientSecret +
                    "\r\nAPIHost=" + Cloud->APIHost + "\r\nAuthHost=" + Cloud->AuthHost +
                    "\r\nAuthorizeHost=" + Cloud->AuthorizeHost + "\r\nRedirectURI=" + Cloud->RedirectURI +
                    "\r\nCAFile=" + Cloud->CAFile + "\r\n";
        FBox.WriteFile("data/Settings.cfg", text);
    }

    bool InstallKelvora() {
        return InstallServiceByName("", "\"" + std::string(KELVORA_EXE) + "\"", Name, "Kelvora");
    }

    // A service that reports itself running and then ignores SIGTERM.
    std::string StubbornScript() {
        // The script writes its status to "<name>.new" and then renames it, so a reader never sees
        // a half-written file. It reports state 4 with its own pid, and the empty TERM trap makes
        // it ignore SIGTERM while it loops forever.
        FBox.WriteFile("stubborn.sh", "#!/bin/sh\n"
                                      "trap '' TERM\n"
                                      "f=\"$KELVORA_SERVICE_DIR/$KELVORA_SERVICE_NAME.status\"\n"
                                      "printf 'State=4\\nCheckPoint=0\\nPid=%s\\n' $$ > \"$f.new\"\n"
                                      "mv \"$f.new\" \"$f\"\n"
                                      "while :; do sleep 1; done\n");
        ::chmod(FBox.Path("stubborn.sh").c_str(), 0755);
        return "\"" + FBox.Path("stubborn.sh") + "\"";
    }

    std::string LogText() {
        // An empty string when the service has written no log yet, so the later find checks simply
        // fail instead of reading a missing file.
        return FileExists(FBox.Path("data/Kelvora.log")) ? FBox.ReadFile("data/Kelvora.log") : std::string();
    }

    TSandbox FBox;
    TBuiltinServiceManager FManager;
};

TEST_F(ServicesBuiltinTest, NotInstalledReadsAsNoState) {
    EXPECT_EQ(GetServiceStateByName("", Name), 0u);
    const TServiceStateInfo info = ServiceStateInfoOf(GetServiceStateByName("", Name));
    EXPECT_FALSE(info.Installed);
    EXPECT_FALSE(info.Running);
    std::string path;
    EXPECT_FALSE(GetServiceBinaryPath(Name, path));
}

// The registration keeps the data folder that was current at install. Installing again fails and
// leaves that folder unchanged.
TEST_F(ServicesBuiltinTest, InstallRegistersOnceWithTheDataFolderAndDoesNotStart) {
    ASSERT_TRUE(InstallKelvora());
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_STOPPED);
    const auto registration = FManager.ReadRegistration(Name);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->DisplayName, "Kelvora");
    EXPECT_EQ(registration->StartType, SERVICE_AUTO_START);
    EXPECT_EQ(registration->DataDir, FBox.DataDir());
    std::string path;
    ASSERT_TRUE(GetServiceBinaryPath(Name, path));
    EXPECT_EQ(path, "\"" + std::string(KELVORA_EXE) + "\"");

    EXPECT_FALSE(InstallKelvora());
    EXPECT_EQ(FManager.ReadRegistration(Name)->DataDir, FBox.DataDir());
}

TEST_F(ServicesBuiltinTest, StartRunsTheServiceUntilItIsStopped) {
    TShortServiceWaits waits;
    const std::uint16_t port = FreePort();
    WriteSettings(port);
    ASSERT_TRUE(InstallKelvora());
    // The caller's data folder may differ: the service gets the one recorded at install.
    ::setenv("KELVORA_DATA_DIR", FBox.Path("elsewhere").c_str(), 1);

    ASSERT_TRUE(StartServiceByName("", Name));
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_RUNNING);
    EXPECT_EQ(StatusLineOf(Exchange("127.0.0.1", port, AliveRequest)), "HTTP/1.1 200 Kelvora: 200 OK");
    EXPECT_NE(LogText().find("Service started"), std::string::npos);

    // A second start of a running service reports failure but leaves it running.
    EXPECT_FALSE(StartServiceByName("", Name));
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_RUNNING);

    ASSERT_TRUE(StopServiceByName("", Name, 60000));
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_STOPPED);
    EXPECT_EQ(Exchange("127.0.0.1", port, AliveRequest), "(connection refused)");
    EXPECT_NE(LogText().find("Service stopped"), std::string::npos);

    // Stopping a service that is already stopped counts as success.
    EXPECT_TRUE(StopServiceByName("", Name, 60000));
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_STOPPED);
}

TEST_F(ServicesBuiltinTest, AStartWithAStalledCloudShowsAsStartingWithRisingCheckpoints) {
    TCloudSim sim;
    const TCloudSettings cloud = sim.CloudSettings();
    const std::uint16_t port = FreePort();
    WriteSettings(port, &cloud);
    ASSERT_TRUE(InstallKelvora());
    // The access-token request stalls for 6000 ms, which keeps the service in start-pending long
    // enough for several looks.
    sim.AddFault(R"({"method":"POST","path":"/oauth/access_token","stall_ms":6000})");

    std::mutex lock;
    std::vector<TServiceStatus> seen;
    bool answeredWhileStarting = false;
    // Restores the default wait on every exit from the test, including a failed ASSERT.
    struct TRestoreWait {
        ~TRestoreWait() { SetServiceWait(nullptr); }
    } restore;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Replaces the pause between status looks. Each call sleeps 300 ms, records the status, and
    // probes the command port while the service is still starting. The deadline throws so that a
    // start which never settles cannot hang the test.
    SetServiceWait([&](int) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the service did not settle within the test's time");
        std::this_thread::sleep_for(300ms);
        const auto status = FManager.QueryServiceStatus(Name);
        if (!status)
            return;
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(*status);
        if (status->CurrentState == SERVICE_START_PENDING &&
            StatusLineOf(Exchange("127.0.0.1", port, AliveRequest)) == "HTTP/1.1 200 Kelvora: 200 OK")
            answeredWhileStarting = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const bool running = StartServiceByName("", Name);

    EXPECT_TRUE(running);
    // With a 6-second stall, the start cannot have returned in under 5 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    std::uint32_t highest = 0;
    // Within start-pending, the checkpoint may repeat but must never fall, and it must reach at
    // least 3 by the end.
    for (const TServiceStatus& status : seen)
        if (status.CurrentState == SERVICE_START_PENDING) {
            EXPECT_GE(status.CheckPoint, highest);
            highest = status.CheckPoint;
        }
    EXPECT_GE(highest, 3u) << "the checkpoint should rise about once a second while the cloud stalls";
    EXPECT_TRUE(answeredWhileStarting) << "the command server opens before the cloud client starts";
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_RUNNING);
    EXPECT_FALSE(sim.Requests().empty());
}

// The real manager, counting how often it is asked for a state.
class TCountingManager : public TServiceManager {
public:
    explicit TCountingManager(TServiceManager& Inner) : FInner(Inner) {}
    bool GetServiceBinaryPath(const std::string& Name, std::string& Path) override {
        return FInner.GetServiceBinaryPath(Name, Path);
    }
    std::optional<TServiceStatus> QueryServiceStatus(const std::string& Name) override {
        ++Queries;
        return FInner.QueryServiceStatus(Name);
    }
    bool StartService(const std::string& Name) override { return FInner.StartService(Name); }
    TServiceControlAnswer StopService(const std::string& Name) override { return FInner.StopService(Name); }
    int Queries = 0;

private:
    TServiceManager& FInner;
};

TEST_F(ServicesBuiltinTest, AStartWaitingForAStalledCloudEndsAtOnceWhenTheConsoleCloses) {
    TCloudSim sim;
    const TCloudSettings cloud = sim.CloudSettings();
    WriteSettings(FreePort(), &cloud);
    ASSERT_TRUE(InstallKelvora());
    sim.AddFault(R"({"method":"POST","path":"/oauth/access_token","stall_ms":6000})");
    TCountingManager counting(FManager);
    // From here on the counting wrapper is the global manager; the built-in manager is still used
    // directly for the final look.
    SetServiceManager(&counting);
    struct TRestore {
        ~TRestore() { ResetShutdown(); }
    } restore;
    // Uses the default wait, which returns at once after a shutdown request.
    SetServiceWait(nullptr);

    // With shutdown already requested, the start must fail without a single status query.
    RequestShutdown();
    EXPECT_FALSE(StartServiceByName("", Name));
    EXPECT_EQ(counting.Queries, 0);
    ResetShutdown();
    // The start was asked for all the same: the service goes on starting by itself.
    const auto state = FManager.QueryServiceStatus(Name);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->CurrentState == SERVICE_START_PENDING || state->CurrentState == SERVICE_RUNNING)
        << state->CurrentState;
}

// A short stop time-out against a service that ignores SIGTERM.
TEST_F(ServicesBuiltinTest, AServiceThatIgnoresTheStopRunsIntoTheTimeOutAndADeadPidReadsAsStopped) {
    TShortServiceWaits waits;
    ASSERT_TRUE(InstallServiceByName("", StubbornScript(), "Stubborn", "Stubborn"));
    ASSERT_TRUE(StartServiceByName("", "Stubborn"));
    const auto record = FManager.ReadStatusRecord("Stubborn");
    ASSERT_TRUE(record);

    const auto started = std::chrono::steady_clock::now();
    // The stop gives up only after its 1000 ms, and the service is still reported running
    // afterwards.
    EXPECT_FALSE(StopServiceByName("", "Stubborn", 1000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(GetServiceStateByName("", "Stubborn"), SERVICE_RUNNING);

    ::kill(record->Pid, SIGKILL);
    // Once its process is killed, the state reads as stopped even though the script never reported
    // a stop.
    EXPECT_TRUE(WaitUntil([&] { return GetServiceStateByName("", "Stubborn") == SERVICE_STOPPED; }));
    // A service that died can be started again.
    EXPECT_TRUE(StartServiceByName("", "Stubborn"));
}

// A running service is uninstalled.
TEST_F(ServicesBuiltinTest, UninstallWhileRunningStopsFirstThenRemoves) {
    TShortServiceWaits waits;
    const std::uint16_t port = FreePort();
    WriteSettings(port);
    ASSERT_TRUE(InstallKelvora());
    ASSERT_TRUE(StartServiceByName("", Name));

    TRecordingView view;
    EXPECT_TRUE(DoUninstallService(view));
    // A successful uninstall shows no message and only state 0, and the service's log records the
    // stop.
    EXPECT_TRUE(view.Messages.empty());
    EXPECT_EQ(view.States, std::vector<std::uint32_t>{0u});
    EXPECT_FALSE(FileExists(FManager.RegistrationFile(Name)));
    EXPECT_EQ(Exchange("127.0.0.1", port, AliveRequest), "(connection refused)");
    EXPECT_NE(LogText().find("Service stopped"), std::string::npos);

    // Uninstalling again has no registration to remove, so it fails with the message.
    EXPECT_FALSE(DoUninstallService(view));
    EXPECT_EQ(view.Messages, std::vector<std::string>{"Operation failed..."});
}

TEST_F(ServicesBuiltinTest, ADeletionWaitsUntilTheServiceStops) {
    TShortServiceWaits waits;
    WriteSettings(FreePort());
    ASSERT_TRUE(InstallKelvora());
    ASSERT_TRUE(StartServiceByName("", Name));

    // Deleting a running service succeeds but only marks it. Until it stops, a second delete, a
    // new install and a start all fail.
    ASSERT_TRUE(DeleteServiceByName("", Name));
    EXPECT_EQ(GetServiceStateByName("", Name), SERVICE_RUNNING);
    EXPECT_FALSE(DeleteServiceByName("", Name));
    EXPECT_FALSE(InstallKelvora());
    EXPECT_FALSE(StartServiceByName("", Name));

    // The service removes its registration itself when it reports the stop.
    EXPECT_TRUE(FManager.StopService(Name).Accepted);
    // The registration disappears only after the service reports the stop; then the state reads 0
    // and a new install succeeds.
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(FManager.RegistrationFile(Name)); }));
    EXPECT_EQ(GetServiceStateByName("", Name), 0u);
    EXPECT_TRUE(InstallKelvora());
}

TEST_F(ServicesBuiltinTest, AServiceMarkedForDeletionThatDiedCanBeInstalledAgain) {
    TShortServiceWaits waits;
    ASSERT_TRUE(InstallServiceByName("", StubbornScript(), "Stubborn", "Stubborn"));
    ASSERT_TRUE(StartServiceByName("", "Stubborn"));
    ASSERT_TRUE(DeleteServiceByName("", "Stubborn"));
    // While the marked service still runs, a new install of the same name is refused.
    EXPECT_FALSE(InstallServiceByName("", StubbornScript(), "Stubborn", "Stubborn")) << "it still runs";

    // It dies without reporting, and nobody looks at its state before the next install.
    const auto record = FManager.ReadStatusRecord("Stubborn");
    ASSERT_TRUE(record);
    ::kill(record->Pid, SIGKILL);
    // The install comes right after the process is gone, with no state query in between. The
    // install itself must notice the dead process, clear DeletePending and leave the service
    // stopped.
    ASSERT_TRUE(WaitUntil([&] { return !ProcessAlive(record->Pid, record->StartTime); }));
    EXPECT_TRUE(InstallServiceByName("", StubbornScript(), "Stubborn", "Stubborn"));
    const auto registration = FManager.ReadRegistration("Stubborn");
    ASSERT_TRUE(registration);
    EXPECT_FALSE(registration->DeletePending);
    EXPECT_EQ(GetServiceStateByName("", "Stubborn"), SERVICE_STOPPED);
}

TEST_F(ServicesBuiltinTest, ARegisteredIPSServerNamesIPSymconsFolder) {
    FBox.WriteFile("symcon/scripts/.keep", "");
    // The folder of a registered IPSServer's binary becomes the Symcon folder, with a trailing
    // slash.
    ASSERT_TRUE(InstallServiceByName("", FBox.Path("symcon/symcon"), "IPSServer", "IP-Symcon"));
    EXPECT_EQ(FindSymconDir(), FBox.Path("symcon/"));
    EXPECT_TRUE(IsIpsInstalled());

    // Installing Kelvora writes the PHP library there, also when the service exists already.
    TRecordingView view;
    EXPECT_TRUE(DoInstallService(view, KELVORA_EXE));
    EXPECT_TRUE(FileExists(FBox.Path("symcon/scripts/__Nesko.inc.php")));
    ::unlink(FBox.Path("symcon/scripts/__Nesko.inc.php").c_str());
    // The second install fails because the service exists, yet it writes the removed library
    // again. The view shows the failure message once and the stopped state after each install.
    EXPECT_FALSE(DoInstallService(view, KELVORA_EXE));
    EXPECT_EQ(view.Messages, std::vector<std::string>{"Operation failed..."});
    EXPECT_EQ(view.States, (std::vector<std::uint32_t>{SERVICE_STOPPED, SERVICE_STOPPED}));
    EXPECT_TRUE(FileExists(FBox.Path("symcon/scripts/__Nesko.inc.php")));
    EXPECT_EQ(FManager.ReadRegistration(Name)->Description, "Wunderlist data provider");
}

} // namespace
} // namespace kelvora::test
