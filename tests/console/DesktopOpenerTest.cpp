/*
 * Checks how the console opens an address in the desktop's browser. DesktopUserOf picks, from the
 * effective uid and the sudo or pkexec variables, the user a root console acts for. OpenerCommand
 * turns that user and the environment into an argument vector. TDesktopOpener runs the opener and
 * judges it by its exit. The fixture writes a shell-script opener into a temporary folder that
 * every user may write. The script records who ran it and what it received into a file, which
 * Output reads back one line per value.
 */
#include "ConsoleSupport.h"

#include "common/TempDir.h"
#include "console/DesktopOpener.h"
#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// Each case pairs an effective uid and an environment with the expected user, where nullopt means
// the console acts for itself. Only a root console looks at the variables. SUDO_USER alone is
// enough, and a sudo id outranks a pkexec one. Ids with trailing text, empty or negative ids, root
// itself, and ids or names that match no user all give nullopt.
TEST(DesktopUserTest, ARootConsoleActsForTheUserWhoStartedIt) {
    TDesktopUser nobody;
    nobody.Uid = 65534;
    nobody.Name = "nobody";
    nobody.Home = "/nonexistent";
    struct TCase {
        uid_t EffectiveUser;
        TEnvironment Environment;
        std::optional<TDesktopUser> Expected;
    };
    const TCase cases[] = {
        {0, {}, std::nullopt},
        {0, {{"SUDO_UID", "65534"}, {"SUDO_USER", "nobody"}}, nobody},
        {0, {{"SUDO_USER", "nobody"}}, nobody},
        {0, {{"PKEXEC_UID", "65534"}}, nobody},
        // sudo's user wins over pkexec's.
        {0, {{"SUDO_UID", "65534"}, {"PKEXEC_UID", "0"}}, nobody},
        // Not running as root: the console is the user's own.
        {1000, {{"SUDO_UID", "65534"}}, std::nullopt},
        // Root on behalf of root, ids that are no number, users that do not exist.
        {0, {{"SUDO_UID", "0"}, {"SUDO_USER", "root"}}, std::nullopt},
        {0, {{"SUDO_UID", "65534x"}}, std::nullopt},
        {0, {{"SUDO_UID", ""}, {"PKEXEC_UID", "-1"}}, std::nullopt},
        {0, {{"SUDO_UID", "4123456789"}}, std::nullopt},
        {0, {{"SUDO_USER", "no-such-user-here"}}, std::nullopt},
    };
    // The label names the case in a failure message, e.g. "0 SUDO_UID=65534 SUDO_USER=nobody".
    for (const TCase& c : cases) {
        std::string label = std::to_string(c.EffectiveUser);
        for (const auto& [name, value] : c.Environment)
            label += " " + name + "=" + value;
        EXPECT_EQ(DesktopUserOf(c.EffectiveUser, c.Environment), c.Expected) << label;
    }
}

TEST(OpenerCommandTest, RunsTheOpenerAsTheDesktopUserInHisSession) {
    // Without a desktop user the command is just the opener and the address, and the environment
    // is not used.
    EXPECT_EQ(
        OpenerCommand("/usr/bin/xdg-open", "http://127.0.0.1:1218/Help", std::nullopt, {{"DISPLAY", ":0"}}),
        (std::vector<std::string>{"/usr/bin/xdg-open", "http://127.0.0.1:1218/Help"}));

    TDesktopUser user;
    user.Uid = 1000;
    user.Name = "anna";
    user.Home = "/home/anna";
    user.RuntimeDir = "/run/user/1000";
    user.SessionBus = "unix:path=/run/user/1000/bus";
    // Root's HOME, LD_PRELOAD and SUDO_USER are absent from the expected command, and so is the
    // empty WAYLAND_DISPLAY; only desktop variables with a value pass. HOME, USER, LOGNAME and
    // PATH come from the user, and the runtime dir and bus come last. The address keeps its space
    // and '&' because it is one argv entry, never seen by a shell.
    const TEnvironment environment = {{"DISPLAY", ":0"},
                                      {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
                                      {"XDG_CURRENT_DESKTOP", "GNOME"},
                                      {"WAYLAND_DISPLAY", ""},
                                      {"HOME", "/root"},
                                      {"LD_PRELOAD", "/tmp/evil.so"},
                                      {"SUDO_USER", "anna"}};
    // Nothing of root's own environment but the desktop's variables reaches the opener.
    EXPECT_EQ(OpenerCommand("/usr/bin/xdg-open", "file:///a b&c.html", user, environment),
              (std::vector<std::string>{
                  "/usr/sbin/runuser", "-u", "anna", "--", "/usr/bin/env", "-i", "HOME=/home/anna",
                  "USER=anna", "LOGNAME=anna", "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:0",
                  "XAUTHORITY=/run/user/1000/gdm/Xauthority", "XDG_CURRENT_DESKTOP=GNOME",
                  "XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                  "/usr/bin/xdg-open", "file:///a b&c.html"}));

    // With no runtime dir, no session bus and an empty environment, neither variable appears.
    // Index 6 skips runuser, -u, anna, --, /usr/bin/env and -i, leaving the four fixed variables
    // and then the opener.
    user.RuntimeDir.clear();
    user.SessionBus.clear();
    const std::vector<std::string> bare = OpenerCommand("/usr/bin/xdg-open", "x", user, {});
    EXPECT_EQ(std::vector<std::string>(bare.begin() + 6, bare.end()),
              (std::vector<std::string>{"HOME=/home/anna", "USER=anna", "LOGNAME=anna",
                                        "PATH=/usr/local/bin:/usr/bin:/bin", "/usr/bin/xdg-open", "x"}));
}

// A folder that every user may enter and write, with opener scripts in it.
class DesktopOpenerTest : public ::testing::Test {
protected:
    // The opener may run as another user, as in the root test, so that user must be able to enter
    // the folder and create the out file in it.
    DesktopOpenerTest() { ::chmod(FDir.c_str(), 0777); }

    // An opener that writes who it runs as and what it got, then does `Then`.
    std::string Opener(const std::string& Then) const {
        // Every call rewrites the same script path, so the latest Opener call decides what runs.
        // The out file gets, in order, the uid, HOME, the session bus, KELVORA_MARK, the argument
        // count and the first argument, which is why a finished run gives six lines.
        const std::string path = FDir + "opener";
        WriteFileAtomic(
            path,
            "#!/bin/sh\n"
            "out='" +
                FDir +
                "out'\n"
                "{ id -u; printf '%s\\n' \"$HOME\" \"$DBUS_SESSION_BUS_ADDRESS\" \"$KELVORA_MARK\" "
                "\"$#\" \"$1\"; } > \"$out\"\n" +
                Then + "\n",
            0755);
        return path;
    }
    std::vector<std::string> Output() const { return SplitLines(ReadFileBytes(FDir + "out")); }

    // FTemp must stay declared before FDir, because members are initialised in declaration order
    // and FDir reads FTemp's path.
    TTempDir FTemp{"kelvora-opener"};
    const std::string FDir = FTemp.Path();
};

// Exit 0 means opened, and Output shows the address arrived as exactly one argument.
TEST_F(DesktopOpenerTest, TheOpenersAnswerDecides) {
    const std::string address = "http://127.0.0.1:1218/Help?a=1&b=two words";
    EXPECT_TRUE(TDesktopOpener(Opener("exit 0")).Open(address));
    ASSERT_EQ(Output().size(), 6u);
    EXPECT_EQ(Output()[4], "1");
    EXPECT_EQ(Output()[5], address);
    // xdg-open's own answers when no program could take the address.
    EXPECT_FALSE(TDesktopOpener(Opener("exit 3")).Open(address));
    EXPECT_FALSE(TDesktopOpener(Opener("exit 4")).Open(address));
    // The shell kills itself with SIGTERM, so there is no exit code at all, and this also counts
    // as not opened.
    EXPECT_FALSE(TDesktopOpener(Opener("kill -TERM $$")).Open(address));
    EXPECT_FALSE(TDesktopOpener(FDir + "missing").Open(address));
    EXPECT_FALSE(TDesktopOpener("no-such-opener-kelvora").Open(address));
}

// Opened with a second argument of 300, Open returns true while the script still sleeps. The
// script writes its pid before exec, so the sleeping process keeps that pid.
TEST_F(DesktopOpenerTest, AnOpenerStillAtWorkCountsAsOpenedAndIsLeftRunning) {
    const std::string pidFile = FDir + "pid";
    EXPECT_TRUE(TDesktopOpener(Opener("echo $$ > '" + pidFile + "'; exec sleep 30"), 300).Open("x"));
    // Waits for content too, not just the file, since the script may have created the file but not
    // yet written the pid.
    ASSERT_TRUE(WaitUntil([&] { return FileExists(pidFile) && !ReadFileBytes(pidFile).empty(); }));
    const pid_t pid = std::stoi(ReadFileBytes(pidFile));
    // Signal 0 only probes that the process still exists; the SIGKILL afterwards keeps the sleep
    // from outliving the test.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
}

// Only runs as root. The sudo variables make DesktopUserOf choose nobody, and KELVORA_MARK stands
// for root's own environment. All three are removed right after Open, so later tests never see
// them.
TEST_F(DesktopOpenerTest, AsRootForADesktopUserTheOpenerRunsAsThatUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    ::setenv("SUDO_UID", "65534", 1);
    ::setenv("SUDO_USER", "nobody", 1);
    ::setenv("KELVORA_MARK", "root's own", 1);
    const bool opened = TDesktopOpener(Opener("exit 0")).Open("http://example.org/");
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_USER");
    ::unsetenv("KELVORA_MARK");
    EXPECT_TRUE(opened);
    ASSERT_EQ(Output().size(), 6u);
    EXPECT_EQ(Output()[0], "65534");
    EXPECT_EQ(Output()[1], "/nonexistent");
    // No session bus of that user here, and nothing else of root's environment.
    EXPECT_EQ(Output()[2], "");
    EXPECT_EQ(Output()[3], "");
    EXPECT_EQ(Output()[5], "http://example.org/");
}

} // namespace
} // namespace kelvora::test
