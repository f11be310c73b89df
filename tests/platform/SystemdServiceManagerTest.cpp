/*
 * Tests TSystemdServiceManager with systemctl replaced by TFakeSystemctl, so each command is
 * checked as an argument vector and answered from a table. The unit folder lies in a sandbox, and
 * the fixture reports the unit as not-found and inactive, so by default no service exists. The
 * tests cover installing (write, reload, enable), quoting in the unit text, and start and stop
 * that depend on the current state. They also cover deletion that removes only units in the
 * manager's own folder, the mapping from LoadState and ActiveState to service states, and the free
 * parsers over systemctl show output.
 */
#include "platform/SystemdServiceManager.h"

#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

using TArgv = std::vector<std::string>;

// systemctl as a script: each argument vector gets the answer set for it (exit 0 and no output
// when none is set); every call is recorded.
class TFakeSystemctl {
public:
    // The returned function captures this. The fixture declares FSystemctl before FManager, so the
    // fake is built first and destroyed after the manager that calls it.
    TCommandRunner Runner() {
        return [this](const TArgv& Argv) {
            Calls.push_back(Argv);
            const auto it = Answers.find(Argv);
            // Only an exact match of the whole vector counts; another argument order or an extra
            // flag gets the default answer of exit 0 with no output.
            return it == Answers.end() ? TCommandOutput{0, {}, {}} : it->second;
        };
    }
    // Sets the answer to the state query that creating, starting, stopping and querying the
    // service send.
    void State(const std::string& Unit, const std::string& Load, const std::string& Active) {
        Answers[{"systemctl", "--no-ask-password", "show", "--property=LoadState,ActiveState", Unit}] =
            TCommandOutput{0, "LoadState=" + Load + "\nActiveState=" + Active + "\n", {}};
    }
    std::vector<TArgv> Calls;
    std::map<TArgv, TCommandOutput> Answers;
};

const TArgv ShowState = {"systemctl", "--no-ask-password", "show", "--property=LoadState,ActiveState",
                         "KelvoraService.service"};
const TArgv Reload = {"systemctl", "--no-ask-password", "daemon-reload"};

class SystemdServiceManagerTest : public ::testing::Test {
protected:
    SystemdServiceManagerTest() : FManager(FBox.Path("units"), FSystemctl.Runner()) {
        ForceDirectories(FBox.Path("units"));
        FSystemctl.State("KelvoraService.service", "not-found", "inactive");
    }

    std::string UnitText() { return FBox.ReadFile("units/KelvoraService.service"); }

    TSandbox FBox;
    TFakeSystemctl FSystemctl;
    TSystemdServiceManager FManager;
};

const TServiceConfig Kelvora{"KelvoraService", "Kelvora", "\"/opt/kelvora/kelvora\"", SERVICE_AUTO_START};

TEST_F(SystemdServiceManagerTest, InstallWritesTheUnitReloadsAndEnablesIt) {
    ::setenv("KELVORA_DATA_DIR", "/srv/kelvora data", 1);
    ASSERT_TRUE(FManager.CreateService(Kelvora));
    EXPECT_EQ(UnitText(), "[Unit]\n"
                          "Description=Kelvora\n"
                          "After=network-online.target\n"
                          "Wants=network-online.target\n"
                          "\n"
                          "[Service]\n"
                          "Type=notify\n"
                          "ExecStart=\"/opt/kelvora/kelvora\"\n"
                          "Environment=\"KELVORA_DATA_DIR=/srv/kelvora data\"\n"
                          "NoNewPrivileges=yes\n"
                          "ProtectSystem=full\n"
                          "PrivateTmp=yes\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n");
    struct stat st {};
    ::stat(FBox.Path("units/KelvoraService.service").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // A state check comes before writing, a daemon-reload makes systemd see the new file, and
    // enable follows.
    EXPECT_EQ(FSystemctl.Calls,
              (std::vector<TArgv>{ShowState,
                                  Reload,
                                  {"systemctl", "--no-ask-password", "enable", "KelvoraService.service"}}));

    FSystemctl.Calls.clear();
    ASSERT_TRUE(FManager.SetServiceDescription("KelvoraService", "Wunderlist data provider"));
    EXPECT_NE(UnitText().find("[Unit]\nDescription=Wunderlist data provider\nAfter="), std::string::npos);
    // Changing the description rewrites the unit and only reloads: no state query and no enable.
    EXPECT_EQ(FSystemctl.Calls, std::vector<TArgv>{Reload});
}

TEST_F(SystemdServiceManagerTest, TheUnitQuotesWhatSystemdWouldOtherwiseExpand) {
    TServiceConfig config = Kelvora;
    // In a unit, % starts a specifier and $ a variable, so both are doubled. Backslashes inside
    // quotes are doubled, a quote becomes \", and each argument after the quoted path is quoted as
    // well.
    config.BinaryPath = "\"/opt/$HOME/50% x\\y/kelvora\" -v";
    config.DisplayName = "Kelvora 100%";
    const std::string text = UnitFileText(config, {}, "/data/100%\"x\\");
    EXPECT_NE(text.find("Description=Kelvora 100%%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"/opt/$$HOME/50%% x\\\\y/kelvora\" \"-v\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"KELVORA_DATA_DIR=/data/100%%\\\"x\\\\\"\n"), std::string::npos)
        << text;
    // An empty data folder leaves the Environment line out.
    EXPECT_EQ(UnitFileText(Kelvora, {}, {}).find("Environment="), std::string::npos);
}

TEST_F(SystemdServiceManagerTest, AnExistingUnitOrAFailedEnableFailsTheInstall) {
    // A loaded unit means the service exists, so nothing is written.
    FSystemctl.State("KelvoraService.service", "loaded", "inactive");
    EXPECT_FALSE(FManager.CreateService(Kelvora));
    EXPECT_FALSE(FileExists(FBox.Path("units/KelvoraService.service")));

    // Removed, but still running: it counts as there until it stops.
    FSystemctl.State("KelvoraService.service", "not-found", "active");
    EXPECT_FALSE(FManager.CreateService(Kelvora));

    FSystemctl.State("KelvoraService.service", "not-found", "inactive");
    FSystemctl.Answers[{"systemctl", "--no-ask-password", "enable", "KelvoraService.service"}] =
        TCommandOutput{1, {}, {}};
    FSystemctl.Calls.clear();
    // A failed enable removes the written unit and reloads a second time; the expected calls show
    // that extra reload.
    EXPECT_FALSE(FManager.CreateService(Kelvora));
    EXPECT_FALSE(FileExists(FBox.Path("units/KelvoraService.service")));
    EXPECT_EQ(FSystemctl.Calls,
              (std::vector<TArgv>{ShowState,
                                  Reload,
                                  {"systemctl", "--no-ask-password", "enable", "KelvoraService.service"},
                                  Reload}));

    // A unit file already in the folder fails the install before any systemctl call and is left
    // unchanged.
    FBox.WriteFile("units/KelvoraService.service", "[Unit]\n");
    FSystemctl.Calls.clear();
    EXPECT_FALSE(FManager.CreateService(Kelvora));
    EXPECT_TRUE(FSystemctl.Calls.empty());
    EXPECT_EQ(UnitText(), "[Unit]\n");
}

TEST_F(SystemdServiceManagerTest, StartAndStopAskSystemctlOnlyInTheRightState) {
    const TArgv start = {"systemctl", "--no-ask-password", "start", "--no-block", "KelvoraService.service"};
    const TArgv stop = {"systemctl", "--no-ask-password", "stop", "--no-block", "KelvoraService.service"};

    FSystemctl.State("KelvoraService.service", "loaded", "inactive");
    EXPECT_TRUE(FManager.StartService("KelvoraService"));
    // Stopping an inactive unit is refused and answers SERVICE_STOPPED without sending stop.
    const TServiceControlAnswer refused = FManager.StopService("KelvoraService");
    EXPECT_FALSE(refused.Accepted);
    EXPECT_EQ(refused.Status, (TServiceStatus{SERVICE_STOPPED, 0}));
    // Each call queries the state first; start goes with --no-block, so the call does not wait for
    // the unit to come up.
    EXPECT_EQ(FSystemctl.Calls, (std::vector<TArgv>{ShowState, start, ShowState}));

    FSystemctl.Calls.clear();
    FSystemctl.State("KelvoraService.service", "loaded", "active");
    EXPECT_FALSE(FManager.StartService("KelvoraService"));
    const TServiceControlAnswer accepted = FManager.StopService("KelvoraService");
    EXPECT_TRUE(accepted.Accepted);
    // With --no-block, an accepted stop answers SERVICE_STOP_PENDING at once.
    EXPECT_EQ(accepted.Status, (TServiceStatus{SERVICE_STOP_PENDING, 0}));
    EXPECT_EQ(FSystemctl.Calls, (std::vector<TArgv>{ShowState, ShowState, stop}));

    FSystemctl.Answers[stop] = TCommandOutput{1, {}, {}};
    // A non-zero exit of stop refuses the stop even though the unit is active.
    EXPECT_FALSE(FManager.StopService("KelvoraService").Accepted);
    FSystemctl.Answers[start] = TCommandOutput{5, {}, {}};
    FSystemctl.State("KelvoraService.service", "loaded", "failed");
    // A failed unit counts as stopped, so the outcome rests on start's exit code 5, which fails
    // the call.
    EXPECT_FALSE(FManager.StartService("KelvoraService"));
}

TEST_F(SystemdServiceManagerTest, DeleteDisablesRemovesAndReloads) {
    const TArgv showFile = {"systemctl", "--no-ask-password", "show", "--property=LoadState,FragmentPath",
                            "KelvoraService.service"};
    const TArgv disable = {"systemctl", "--no-ask-password", "disable", "KelvoraService.service"};
    // Deletion first asks where the unit's file is; not-found means there is nothing to delete,
    // and no further command is sent.
    FSystemctl.Answers[showFile] = TCommandOutput{0, "LoadState=not-found\nFragmentPath=\n", {}};
    EXPECT_FALSE(FManager.DeleteService("KelvoraService"));
    EXPECT_EQ(FSystemctl.Calls, std::vector<TArgv>{showFile});

    FSystemctl.Calls.clear();
    FBox.WriteFile("units/KelvoraService.service", "[Unit]\n");
    // With the unit in the manager's own folder no show query is made: it is disabled, the file
    // removed and systemd reloaded.
    EXPECT_TRUE(FManager.DeleteService("KelvoraService"));
    EXPECT_FALSE(FileExists(FBox.Path("units/KelvoraService.service")));
    EXPECT_EQ(FSystemctl.Calls, (std::vector<TArgv>{disable, Reload}));
}

// A package installs its unit into /lib/systemd/system and removes it with itself: deleting the
// service disables it there and leaves the file alone.
TEST_F(SystemdServiceManagerTest, AUnitOfAPackageIsDisabledNotRemoved) {
    const TArgv showFile = {"systemctl", "--no-ask-password", "show", "--property=LoadState,FragmentPath",
                            "KelvoraService.service"};
    const TArgv disable = {"systemctl", "--no-ask-password", "disable", "KelvoraService.service"};
    // FragmentPath points outside the manager's unit folder, as for a unit installed by a package.
    FBox.WriteFile("lib/KelvoraService.service", "[Unit]\n");
    FSystemctl.State("KelvoraService.service", "loaded", "inactive");
    FSystemctl.Answers[showFile] = TCommandOutput{
        0, "LoadState=loaded\nFragmentPath=" + FBox.Path("lib/KelvoraService.service") + "\n", {}};

    EXPECT_EQ(FManager.QueryServiceStatus("KelvoraService"), (TServiceStatus{SERVICE_STOPPED, 0}));
    EXPECT_FALSE(FManager.CreateService(Kelvora)) << "it exists";
    FSystemctl.Calls.clear();
    EXPECT_TRUE(FManager.DeleteService("KelvoraService"));
    // Only show and disable are sent: the file is not removed, so no daemon-reload follows.
    EXPECT_EQ(FSystemctl.Calls, (std::vector<TArgv>{showFile, disable}));
    EXPECT_TRUE(FileExists(FBox.Path("lib/KelvoraService.service")));

    FSystemctl.Answers[disable] = TCommandOutput{1, {}, {}};
    EXPECT_FALSE(FManager.DeleteService("KelvoraService"));
}

TEST_F(SystemdServiceManagerTest, StatesComeFromLoadAndActiveState) {
    const struct {
        const char* Output;
        int Exit;
        std::optional<std::uint32_t> State;
    } cases[] = {
        {"LoadState=loaded\nActiveState=activating\n", 0, SERVICE_START_PENDING},
        {"LoadState=loaded\nActiveState=active\n", 0, SERVICE_RUNNING},
        {"LoadState=loaded\nActiveState=reloading\n", 0, SERVICE_RUNNING},
        {"LoadState=loaded\nActiveState=deactivating\n", 0, SERVICE_STOP_PENDING},
        {"LoadState=loaded\nActiveState=inactive\n", 0, SERVICE_STOPPED},
        {"LoadState=loaded\nActiveState=failed\n", 0, SERVICE_STOPPED},
        {"LoadState=not-found\nActiveState=inactive\n", 0, std::nullopt},
        {"LoadState=not-found\nActiveState=failed\n", 0, std::nullopt},
        {"LoadState=not-found\nActiveState=deactivating\n", 0, SERVICE_STOP_PENDING},
        {"LoadState=loaded\nActiveState=something-new\n", 0, std::nullopt},
        {"ActiveState=active\n", 0, std::nullopt},
        {"LoadState=loaded\nActiveState=active\n", 1, std::nullopt},
    };
    // Only a loaded unit, or one still deactivating though not found, gives a state. Unknown
    // ActiveState values, a missing LoadState and a failed systemctl give none.
    for (const auto& c : cases) {
        FSystemctl.Answers[ShowState] = TCommandOutput{c.Exit, c.Output, {}};
        const auto status = FManager.QueryServiceStatus("KelvoraService");
        EXPECT_EQ(status ? std::optional<std::uint32_t>(status->CurrentState) : std::nullopt, c.State)
            << c.Output;
        if (status) {
            // Every state that maps reports checkpoint 0.
            EXPECT_EQ(status->CheckPoint, 0u);
        }
    }
    // A name starting with a dash gets no status; systemctl would read it as an option.
    EXPECT_FALSE(FManager.QueryServiceStatus("-bad name"));
}

TEST_F(SystemdServiceManagerTest, TheBinaryPathIsThePathOfExecStart) {
    const TArgv show = {"systemctl", "--no-ask-password", "show", "--property=LoadState,ExecStart",
                        "IPSServer.service"};
    // ExecStart comes in systemctl's braced form; the binary path is the value after path= up to
    // the next " ; ".
    FSystemctl.Answers[show] = TCommandOutput{
        0,
        "LoadState=loaded\nExecStart={ path=/usr/share/symcon/symcon ; argv[]=/usr/share/symcon/symcon -d ; "
        "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n",
        {}};
    std::string path;
    ASSERT_TRUE(FManager.GetServiceBinaryPath("IPSServer", path));
    EXPECT_EQ(path, "/usr/share/symcon/symcon");

    FSystemctl.Answers[show] = TCommandOutput{0, "LoadState=not-found\nExecStart=\n", {}};
    // A unit that is not found yields false.
    EXPECT_FALSE(FManager.GetServiceBinaryPath("IPSServer", path));
}

// systemctl prints the properties in the order of its D-Bus interfaces, not in the order asked for:
// a service's own (ExecStart) before the unit's (LoadState, ActiveState, FragmentPath). Each
// ExecStart= line is one command as "{ path=... ; argv[]=... ; ... }"; a property asked for by
// name is printed even when empty. systemd 252 (Debian 12) prints it so; no systemd runs where
// the tests do, so its output stands here as text.
TEST(SystemctlShowTest, ReadsTheOutputAsSystemctlPrintsIt) {
    const struct {
        const char* Name;
        const char* Output;
        std::optional<std::uint32_t> State;
        std::optional<std::string> ExecPath;
        std::optional<std::string> Fragment;
    } cases[] = {
        {"running, from the package's folder",
         "ExecStart={ path=/usr/share/symcon/symcon ; argv[]=/usr/share/symcon/symcon -d ; ignore_errors=no "
         "; "
         "start_time=[Sat 2024-06-01 10:00:02 CEST] ; stop_time=[n/a] ; pid=812 ; code=(null) ; status=0/0 "
         "}\n"
         "LoadState=loaded\nActiveState=active\nFragmentPath=/lib/systemd/system/symcon.service\n",
         SERVICE_RUNNING, "/usr/share/symcon/symcon", "/lib/systemd/system/symcon.service"},
        {"a blank in the path, two commands, stopped by a signal",
         "ExecStart={ path=/opt/IP Symcon/symcon ; argv[]=/opt/IP Symcon/symcon ; ignore_errors=no ; "
         "start_time=[Sat 2024-06-01 10:00:02 CEST] ; stop_time=[Sat 2024-06-01 11:00:00 CEST] ; pid=812 ; "
         "code=killed ; status=15/TERM }\n"
         "ExecStart={ path=/bin/true ; argv[]=/bin/true ; ignore_errors=yes ; start_time=[n/a] ; "
         "stop_time=[n/a] ; pid=0 ; code=(null) ; status=0/0 }\n"
         "LoadState=loaded\nActiveState=failed\nFragmentPath=/etc/systemd/system/symcon.service\n",
         SERVICE_STOPPED, "/opt/IP Symcon/symcon", "/etc/systemd/system/symcon.service"},
        {"starting", "LoadState=loaded\nActiveState=activating\nFragmentPath=/etc/systemd/system/x.service\n",
         SERVICE_START_PENDING, std::nullopt, "/etc/systemd/system/x.service"},
        {"not found", "LoadState=not-found\nActiveState=inactive\nFragmentPath=\n", std::nullopt,
         std::nullopt, std::nullopt},
        {"masked", "LoadState=masked\nActiveState=inactive\nFragmentPath=/etc/systemd/system/x.service\n",
         SERVICE_STOPPED, std::nullopt, std::nullopt},
    };
    // The three parsers read the same raw text and skip the lines meant for the others. With two
    // ExecStart lines the first path wins, and a masked unit has a state but no fragment path even
    // though FragmentPath is set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<TServiceStatus> status = StatusFromShow(c.Output);
        EXPECT_EQ(status ? std::optional<std::uint32_t>(status->CurrentState) : std::nullopt, c.State);
        EXPECT_EQ(ExecPathFromShow(c.Output), c.ExecPath);
        EXPECT_EQ(FragmentPathFromShow(c.Output), c.Fragment);
    }
}

} // namespace
} // namespace kelvora::test
