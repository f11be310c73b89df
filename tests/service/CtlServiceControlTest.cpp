/*
 * Drives the service control operations against a fake service manager that records each call and
 * returns scripted results, and a view that records what it is told to show. The fixture installs
 * the fake as the process-wide manager and writes settings whose Dir points into the sandbox, so
 * installing can write the script library there. The tests cover the state labels, install, start,
 * stop, uninstall, the port check and CleanNow against a simulated cloud.
 */
#include "service/ServiceControl.h"

#include "CtlSupport.h"
#include "RawHttp.h"
#include "common/CloudSim.h"
#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvora::test {
namespace {

// Every mutating call appends a short record to Calls, so tests can compare the exact order of
// calls; the results come from the public fields below.
class TFakeManager : public TServiceManager {
public:
    bool GetServiceBinaryPath(const std::string&, std::string&) override { return false; }
    // A State of 0 answers with no status, which the label table treats as not installed.
    std::optional<TServiceStatus> QueryServiceStatus(const std::string&) override {
        if (State == 0)
            return std::nullopt;
        return TServiceStatus{State, 0};
    }
    bool StartService(const std::string&) override {
        Calls.push_back("start");
        return StartResult;
    }
    TServiceControlAnswer StopService(const std::string&) override {
        Calls.push_back("stop");
        return StopAnswer;
    }
    bool CreateService(const TServiceConfig& Config) override {
        Calls.push_back("create " + Config.Name + " " + Config.DisplayName + " " + Config.BinaryPath);
        return CreateResult;
    }
    bool SetServiceDescription(const std::string& Name, const std::string& Description) override {
        Calls.push_back("describe " + Name + " " + Description);
        return true;
    }
    bool DeleteService(const std::string&) override {
        Calls.push_back("delete");
        return DeleteResult;
    }

    // Zero means not installed; other values are passed through as the service state.
    std::uint32_t State = 0;
    bool StartResult = true;
    TServiceControlAnswer StopAnswer{false, TServiceStatus{SERVICE_STOPPED, 0}};
    bool CreateResult = true;
    bool DeleteResult = true;
    std::vector<std::string> Calls;
};

class TRecordingView : public TServiceControlView {
public:
    // Messages and states share one list, so tests also see whether a message came before the
    // state.
    void SetMessage(const std::string& Text) override { Shown.push_back("message " + Text); }
    void ShowServiceState(const TServiceStateInfo& Info) override {
        Shown.push_back("state " + std::to_string(Info.State));
    }
    std::vector<std::string> Shown;
};

class CtlServiceControlTest : public ::testing::Test {
protected:
    // The ips/scripts folder must exist, or writing the library fails, as the unwritable-library
    // test shows by pointing Dir elsewhere.
    CtlServiceControlTest() {
        SetServiceManager(&FManager);
        FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + FBox.Path("ips") + "\r\n");
        FBox.WriteFile("ips/scripts/.keep", "");
    }
    // Clears the global pointer so nothing reaches the fake after the fixture is destroyed.
    ~CtlServiceControlTest() override { SetServiceManager(nullptr); }

    bool LibraryInstalled() { return FileExists(FBox.Path("ips/scripts/__Nesko.inc.php")); }

    Sandbox FBox;
    TFakeManager FManager;
    TRecordingView FView;
    ShortServiceWaits FWaits{std::chrono::seconds(10)};
};

// START_PENDING already counts as running and STOP_PENDING as not running. The three pause-related
// states report no change, with empty labels and a false result.
TEST(ServiceStateInfoTest, TheLabelsFollowTheState) {
    const struct {
        std::uint32_t State;
        bool Changed;
        const char* Installed;
        bool InstalledGreen;
        const char* Running;
        bool RunningGreen;
        bool Result;
    } cases[] = {
        {0, true, "Kelvora is not installed", false, "Kelvora is not running", false, false},
        {SERVICE_STOPPED, true, "Kelvora is installed", true, "Kelvora is not running", false, false},
        {SERVICE_STOP_PENDING, true, "Kelvora is installed", true, "Kelvora is not running", false, false},
        {SERVICE_START_PENDING, true, "Kelvora is installed", true, "Kelvora is running", true, true},
        {SERVICE_RUNNING, true, "Kelvora is installed", true, "Kelvora is running", true, true},
        {SERVICE_CONTINUE_PENDING, false, "", false, "", false, false},
        {SERVICE_PAUSE_PENDING, false, "", false, "", false, false},
        {SERVICE_PAUSED, false, "", false, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.State);
        const TServiceStateInfo info = ServiceStateInfoOf(c.State);
        EXPECT_EQ(info.Changed, c.Changed);
        EXPECT_EQ(info.InstalledText, c.Installed);
        EXPECT_EQ(info.InstalledGreen, c.InstalledGreen);
        EXPECT_EQ(info.RunningText, c.Running);
        EXPECT_EQ(info.RunningGreen, c.RunningGreen);
        EXPECT_EQ(info.Result, c.Result);
    }
}

// The binary path contains a space, so the create call must quote it. The description follows only
// after a successful create, and the shown state 1 is the SERVICE_STOPPED value set here.
TEST_F(CtlServiceControlTest, InstallQuotesTheProgramDescribesTheServiceAndWritesTheLibrary) {
    FManager.State = SERVICE_STOPPED;
    EXPECT_TRUE(DoInstallService(FView, "/opt/my kelvora/kelvora"));
    EXPECT_EQ(FManager.Calls,
              (std::vector<std::string>{"create KelvoraService Kelvora \"/opt/my kelvora/kelvora\"",
                                        "describe KelvoraService Wunderlist data provider"}));
    EXPECT_EQ(FView.Shown, std::vector<std::string>{"state 1"});
    EXPECT_TRUE(LibraryInstalled());
}

// A failed create shows the failure message before the state (4, SERVICE_RUNNING here) and still
// writes the library.
TEST_F(CtlServiceControlTest, AFailedInstallStillWritesTheLibrary) {
    FManager.CreateResult = false;
    FManager.State = SERVICE_RUNNING;
    EXPECT_FALSE(DoInstallService(FView, "/opt/kelvora"));
    EXPECT_EQ(FManager.Calls.size(), 1u) << "no description for a service that was not created";
    EXPECT_EQ(FView.Shown, (std::vector<std::string>{"message Operation failed...", "state 4"}));
    EXPECT_TRUE(LibraryInstalled());
}

// Dir names a folder without a scripts subfolder, so the library write throws, but only after
// create and describe were both called and the state was shown.
TEST_F(CtlServiceControlTest, ALibraryThatCannotBeWrittenRaisesAfterTheServiceWasInstalled) {
    FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + FBox.Path("ips-without-scripts") + "\r\n");
    FManager.State = SERVICE_STOPPED;
    EXPECT_THROW(DoInstallService(FView, "/opt/kelvora"), std::runtime_error);
    EXPECT_EQ(FManager.Calls.size(), 2u);
    EXPECT_EQ(FView.Shown, std::vector<std::string>{"state 1"});
}

// Successful operations show only the resulting state; failures show the message first. Uninstall
// always stops first and then deletes, even when the stop answer carries no status.
TEST_F(CtlServiceControlTest, StartStopAndUninstallTellOnlyFailures) {
    const struct {
        const char* Name;
        std::function<bool(TServiceControlView&)> Operation;
        bool StartResult;
        TServiceControlAnswer StopAnswer;
        bool DeleteResult;
        std::uint32_t State;
        bool Result;
        std::vector<std::string> Calls;
        std::vector<std::string> Shown;
    } cases[] = {
        {"start", DoStartService, true, {}, true, SERVICE_RUNNING, true, {"start"}, {"state 4"}},
        {"start refused",
         DoStartService,
         false,
         {},
         true,
         SERVICE_RUNNING,
         false,
         {"start"},
         {"message Operation failed...", "state 4"}},
        {"stop of a stopped service",
         DoStopService,
         true,
         {false, TServiceStatus{SERVICE_STOPPED, 0}},
         true,
         SERVICE_STOPPED,
         true,
         {"stop"},
         {"state 1"}},
        {"stop refused",
         DoStopService,
         true,
         {false, std::nullopt},
         true,
         SERVICE_RUNNING,
         false,
         {"stop"},
         {"message Operation failed...", "state 4"}},
        {"uninstall after a failed stop",
         DoUninstallService,
         true,
         {false, std::nullopt},
         true,
         0,
         true,
         {"stop", "delete"},
         {"state 0"}},
        {"uninstall refused",
         DoUninstallService,
         true,
         {false, TServiceStatus{SERVICE_STOPPED, 0}},
         false,
         SERVICE_STOPPED,
         false,
         {"stop", "delete"},
         {"message Operation failed...", "state 1"}},
    };
    // The fake is reset for each case and a fresh view is used, so calls and output from earlier
    // cases cannot leak in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FManager.Calls.clear();
        FManager.StartResult = c.StartResult;
        FManager.StopAnswer = c.StopAnswer;
        FManager.DeleteResult = c.DeleteResult;
        FManager.State = c.State;
        TRecordingView view;
        EXPECT_EQ(c.Operation(view), c.Result);
        EXPECT_EQ(FManager.Calls, c.Calls);
        EXPECT_EQ(view.Shown, c.Shown);
    }
}

// While the service is starting or running, the check is refused before any probe. Once stopped,
// the blocked port fails and a free one passes.
TEST_F(CtlServiceControlTest, ThePortTestIsRefusedWhileTheServiceHoldsThePort) {
    PortBlocker blocker;
    for (const std::uint32_t state : {SERVICE_START_PENDING, SERVICE_RUNNING}) {
        FManager.State = state;
        const TDiagnosticResult result = DoTestPort(FView, blocker.Port());
        EXPECT_TRUE(result.Failed);
        EXPECT_EQ(result.Text, "Please stop service for port check");
    }
    FManager.State = SERVICE_STOPPED;
    EXPECT_EQ(DoTestPort(FView, blocker.Port()).Text, "Port is in use.");
    EXPECT_TRUE(DoTestPort(FView, blocker.Port()).Failed);
    const TDiagnosticResult free = DoTestPort(FView, FreePort());
    EXPECT_FALSE(free.Failed);
    EXPECT_EQ(free.Text, "Port seems okay to me.");
}

// One simulator serves the whole suite; it is reset before each test and again before each case.
class CleanNowTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { Sim = std::make_unique<CloudSim>(); }
    static void TearDownTestSuite() { Sim.reset(); }
    static inline std::unique_ptr<CloudSim> Sim;

protected:
    void SetUp() override { Sim->Reset(); }

    Sandbox FBox;
};

TEST_F(CleanNowTest, MessagesAndProgressFollowTheOutcome) {
    const struct {
        const char* Name;
        const char* Code;
        const char* Lists;
        const char* Fault;
        // A leading "*" turns the expected text into a prefix.
        std::string Error; // "*" + prefix: the error starts with it
        std::vector<std::int64_t> Deleted;
    } cases[] = {
        {"everything cleaned", "goodcode", "", nullptr, "", {103}},
        {"a list without completed tasks", "goodcode", "2", nullptr, "", {}},
        {"a refused code",
         "badcode",
         "",
         nullptr,
         "Wunderlist returned a bad request. This could mean a bad login. Please check your uthentification "
         "code.",
         {}},
        {"the cloud fails",
         "goodcode",
         "",
         R"({"method":"GET","path":"/api/v1/lists","status":503,"times":0})",
         "*Wunderlist returned an Error: \r\n",
         {}},
        {"a bad list ID",
         "goodcode",
         "1,x",
         nullptr,
         "Not a valid List ID: x\r\nAborting execution to prevent more errors.",
         {103}},
        {"a refused deletion",
         "goodcode",
         "",
         R"({"method":"DELETE","path":"/api/v1/tasks/103","status":409})",
         "*Wunderlist returned an Error in Task 103: ",
         {}},
    };
    // The "a bad list ID" case deletes task 103 from list 1 before aborting on "x", so work
    // already done stays done.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sim->Reset();
        if (c.Fault)
            Sim->AddFault(c.Fault);
        TSettings settings;
        settings.AuthCode = c.Code;
        settings.CleanerLists = c.Lists;
        std::vector<std::int64_t> deleted;
        // The callback receives each deleted task, and every one of them must be completed.
        const std::string error = CleanNow(settings, Sim->CloudSettings(), [&](const TTask& task) {
            deleted.push_back(task.ID);
            EXPECT_TRUE(task.Completed);
        });
        // rfind with position 0 tests whether the error starts with the prefix. The size check
        // requires at least one character after it: for "*abc" the prefix has 3 characters, so the
        // error must be longer than 3.
        if (!c.Error.empty() && c.Error[0] == '*') {
            EXPECT_EQ(error.rfind(c.Error.substr(1), 0), 0u) << error;
            EXPECT_GT(error.size(), c.Error.size() - 1);
        } else {
            EXPECT_EQ(error, c.Error);
        }
        EXPECT_EQ(deleted, c.Deleted);
    }
}

} // namespace
} // namespace kelvora::test
