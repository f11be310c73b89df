/*
 * Tests the service actions that the console and kelvoractl call (install, start, stop, uninstall,
 * restart and the port test) against a fake service manager. The fixture makes that fake the
 * process-wide manager and writes a Settings.cfg whose [Symcon] Dir names a sandbox folder that
 * already has a scripts subfolder, so the install has a place to write its PHP library. Each case
 * sets the fake's results and reported state, runs one action, then compares the calls the fake
 * recorded and what the action showed through a recording view.
 */
#include "control/ServiceActions.h"

#include "ControlSupport.h"
#include "common/FakeServiceManager.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "control/Diagnostics.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvora::test {
namespace {

// Turns each view callback into one string, "message <text>" or "state <number>", so a test can
// compare everything an action showed, in order, with a single vector.
class TRecordingView : public TServiceControlView {
public:
    void SetMessage(const std::string& Text) override { Shown.push_back("message " + Text); }
    void ShowServiceState(const TServiceStateInfo& Info) override {
        // The state is printed as its raw number: the tests below pair SERVICE_STOPPED with "state
        // 1" and SERVICE_RUNNING with "state 4".
        Shown.push_back("state " + std::to_string(Info.State));
    }
    std::vector<std::string> Shown;
};

class CtlServiceControlTest : public ::testing::Test {
protected:
    CtlServiceControlTest() {
        // The actions find the manager through this global setting; the destructor sets it back to
        // nullptr so nothing still points at this fixture's fake once the fixture is gone.
        SetServiceManager(&FManager);
        FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + FBox.Path("ips") + "\r\n");
        FBox.WriteFile("ips/scripts/.keep", "");
    }
    ~CtlServiceControlTest() override { SetServiceManager(nullptr); }

    bool LibraryInstalled() { return FileExists(FBox.Path("ips/scripts/__Nesko.inc.php")); }

    TSandbox FBox;
    TFakeServiceManager FManager;
    TRecordingView FView;
    TShortServiceWaits FWaits{std::chrono::seconds(10)};
};

// How the front ends show a state is theirs: the console's labels and kelvoractl's status lines are
// tested with them.
TEST(ServiceStateInfoTest, InstalledAndRunningFollowTheState) {
    // A state of 0 stands for "no service". Every other state counts as installed. Only
    // start-pending and running count as running, and only the three pause-related states report
    // Changed as false.
    const struct {
        std::uint32_t State;
        bool Changed;
        bool Installed;
        bool Running;
    } cases[] = {
        {0, true, false, false},
        {SERVICE_STOPPED, true, true, false},
        {SERVICE_STOP_PENDING, true, true, false},
        {SERVICE_START_PENDING, true, true, true},
        {SERVICE_RUNNING, true, true, true},
        {SERVICE_CONTINUE_PENDING, false, true, false},
        {SERVICE_PAUSE_PENDING, false, true, false},
        {SERVICE_PAUSED, false, true, false},
    };
    for (const auto& c : cases) {
        // Labels a failure with the row's state number, which the loop would not show otherwise.
        SCOPED_TRACE(c.State);
        const TServiceStateInfo info = ServiceStateInfoOf(c.State);
        EXPECT_EQ(info.Changed, c.Changed);
        EXPECT_EQ(info.Installed, c.Installed);
        EXPECT_EQ(info.Running, c.Running);
    }
}

TEST_F(CtlServiceControlTest, InstallQuotesTheProgramDescribesTheServiceAndWritesTheLibrary) {
    FManager.State = SERVICE_STOPPED;
    // The program path contains a space, so the create call must quote it. The description is set
    // only after the create succeeds, and the view shows the fake's state once.
    EXPECT_TRUE(DoInstallService(FView, "/opt/my kelvora/kelvora"));
    EXPECT_EQ(FManager.Calls,
              (std::vector<std::string>{"create KelvoraService Kelvora \"/opt/my kelvora/kelvora\"",
                                        "describe KelvoraService Wunderlist data provider"}));
    EXPECT_EQ(FView.Shown, std::vector<std::string>{"state 1"});
    EXPECT_TRUE(LibraryInstalled());
}

TEST_F(CtlServiceControlTest, AFailedInstallStillWritesTheLibrary) {
    FManager.CreateResult = false;
    FManager.State = SERVICE_RUNNING;
    // A refused create skips the description and shows the failure message before the state, yet
    // the library is still written.
    EXPECT_FALSE(DoInstallService(FView, "/opt/kelvora"));
    EXPECT_EQ(FManager.Calls.size(), 1u) << "no description for a service that was not created";
    EXPECT_EQ(FView.Shown, (std::vector<std::string>{"message Operation failed...", "state 4"}));
    EXPECT_TRUE(LibraryInstalled());
}

TEST_F(CtlServiceControlTest, ALibraryThatCannotBeWrittenRaisesAfterTheServiceWasInstalled) {
    // Replaces the constructor's settings with a Dir that has no scripts folder, so the library
    // write fails.
    FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + FBox.Path("ips-without-scripts") + "\r\n");
    FManager.State = SERVICE_STOPPED;
    // The throw comes only after both service calls have been made and the state has been shown,
    // as the next two checks confirm.
    EXPECT_THROW(DoInstallService(FView, "/opt/kelvora"), std::runtime_error);
    EXPECT_EQ(FManager.Calls.size(), 2u);
    EXPECT_EQ(FView.Shown, std::vector<std::string>{"state 1"});
}

// Each row runs one action on a fresh view. StopAnswer is {accepted, status}, and State is what
// the fake reports for the state the action shows at the end.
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
        {"restart",
         [](TServiceControlView& View) {
             // DoRestartService is called for its effects only. The lambda returns true so the
             // row's Result check always passes, and the rows are judged by calls and shown
             // states.
             DoRestartService(View);
             return true;
         },
         true,
         {false, TServiceStatus{SERVICE_STOPPED, 0}},
         true,
         SERVICE_RUNNING,
         true,
         {"stop", "start"},
         {"state 4", "state 4"}},
        {"restart of a service that does not stop",
         [](TServiceControlView& View) {
             DoRestartService(View);
             return true;
         },
         true,
         {false, std::nullopt},
         true,
         SERVICE_RUNNING,
         true,
         {"stop"},
         {"state 4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fake is shared across rows, so its call log is cleared before each one; the view is
        // created per row for the same reason.
        FManager.Calls.clear();
        FManager.StartResult = c.StartResult;
        FManager.StopAnswer = c.StopAnswer;
        FManager.DeleteResult = c.DeleteResult;
        // In "uninstall after a failed stop", for example, State 0 makes the view receive "state
        // 0". A stop that is refused without a status still lets the delete go ahead, and the
        // uninstall returns true.
        FManager.State = c.State;
        TRecordingView view;
        EXPECT_EQ(c.Operation(view), c.Result);
        EXPECT_EQ(FManager.Calls, c.Calls);
        EXPECT_EQ(view.Shown, c.Shown);
    }
}

TEST_F(CtlServiceControlTest, ThePortTestIsRefusedWhileTheServiceHoldsThePort) {
    // TPortBlocker keeps a port occupied for the whole test.
    TPortBlocker blocker;
    // While the service is starting or running, the port is not probed at all: the action asks the
    // user to stop the service first.
    for (const std::uint32_t state : {SERVICE_START_PENDING, SERVICE_RUNNING}) {
        FManager.State = state;
        const TDiagnosticResult result = DoTestPort(FView, blocker.Port());
        EXPECT_TRUE(result.Failed);
        EXPECT_EQ(result.Text, "Please stop service for port check");
    }
    // Only once the service is stopped does the action probe the port. It reports the blocked port
    // as in use and a free one as okay.
    FManager.State = SERVICE_STOPPED;
    EXPECT_EQ(DoTestPort(FView, blocker.Port()).Text, "Port is in use.");
    EXPECT_TRUE(DoTestPort(FView, blocker.Port()).Failed);
    const TDiagnosticResult free = DoTestPort(FView, FreePort());
    EXPECT_FALSE(free.Failed);
    EXPECT_EQ(free.Text, "Port seems okay to me.");
}

} // namespace
} // namespace kelvora::test
