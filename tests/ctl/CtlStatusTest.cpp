// kelvoractl's verbs run in-process, with a fake service manager in force.
#include "ctl/Kelvoractl.h"

#include "common/FakeServiceManager.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kelvora::test {
namespace {

// The console's two labels as lines, and the exit code scripts test. A pause state has no labels
// to keep here, so it reads as installed and not running.
TEST(CtlStatus, TheLinesAndTheExitCodeFollowTheState) {
    const std::string installed = "Kelvora is installed\n";
    const std::string notInstalled = "Kelvora is not installed\n";
    const std::string running = "Kelvora is running\n";
    const std::string notRunning = "Kelvora is not running\n";
    const struct {
        std::uint32_t State;
        std::string Out;
        int Exit;
    } cases[] = {
        {0, notInstalled + notRunning, CtlExitNotInstalled},
        {SERVICE_STOPPED, installed + notRunning, CtlExitNotRunning},
        {SERVICE_STOP_PENDING, installed + notRunning, CtlExitNotRunning},
        {SERVICE_START_PENDING, installed + running, CtlExitOK},
        {SERVICE_RUNNING, installed + running, CtlExitOK},
        {SERVICE_CONTINUE_PENDING, installed + notRunning, CtlExitNotRunning},
        {SERVICE_PAUSE_PENDING, installed + notRunning, CtlExitNotRunning},
        {SERVICE_PAUSED, installed + notRunning, CtlExitNotRunning},
    };
    const TSandbox box;
    TFakeServiceManager manager;
    SetServiceManager(&manager);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.State);
        manager.State = c.State;
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        char program[] = "kelvoractl";
        char verb[] = "status";
        char* argv[] = {program, verb};
        EXPECT_EQ(RunKelvoractl(2, argv, in, out, err), c.Exit);
        EXPECT_EQ(out.str(), c.Out);
        EXPECT_EQ(err.str(), "");
    }
    SetServiceManager(nullptr);
}

} // namespace
} // namespace kelvora::test
