/*
 * Tests the shell's path and version helpers: where data files go, how version numbers become
 * text, and what desktop entries CreateLink writes. Each test that touches the disk runs inside a
 * TSandbox, and the path functions report that sandbox's data folder while it lives. Two tests
 * start other programs. One hands a written desktop entry to gio to check that its escaping
 * survives a real launch. The other reruns this test program as a child under
 * PathsVersionChild.ReportAfterReplacement, steered through an environment variable and a signal
 * file.
 */
#include "shell/Paths.h"
#include "common/ChildProcess.h"
#include "common/Sandbox.h"
#include "platform/Files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace kelvora::test {
namespace {

TEST(Paths, DataFilesLiveInTheDataFolder) {
    TSandbox box;
    EXPECT_EQ(DataDir(), box.DataDir());
    EXPECT_EQ(SettingsFile(), box.DataDir() + "Settings.cfg");
    EXPECT_EQ(LogFile(), box.DataDir() + "Kelvora.log");
    EXPECT_EQ(LockFile(), box.DataDir() + "Kelvora.lock");
    struct stat st {};
    ASSERT_EQ(::stat(box.DataDir().c_str(), &st), 0);
    // The data folder is created fully open to its owner, readable and listable by the group, and
    // closed to others.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(Paths, VersionTextRules) {
    EXPECT_EQ(FormatVersionText(1, 2, 11, 0), "1.2.11");
    EXPECT_EQ(FormatVersionText(1, 2, 0, 0), "1.2");
    EXPECT_EQ(FormatVersionText(3, 0, 0, 7), "3.0");
    // The third part is kept modulo 256: 300 gives 44, 256 gives 0 and is then left out like any
    // zero, and 257 gives 1. The fourth part never appears in the text.
    EXPECT_EQ(FormatVersionText(1, 2, 300, 0), "1.2.44");
    EXPECT_EQ(FormatVersionText(1, 2, 256, 0), "1.2");
    EXPECT_EQ(FormatVersionText(1, 2, 257, 0), "1.2.1");
    // The test program itself carries version 1.2.11, while a file without version data, or a
    // missing file, gives empty text.
    EXPECT_EQ(GetFileVersionText(ExecutablePath()), "1.2.11");
    TSandbox box;
    box.WriteFile("other", "x");
    EXPECT_EQ(GetFileVersionText(box.Path("other")), "");
    EXPECT_EQ(GetFileVersionText(box.Path("missing")), "");
}

TEST(Paths, DesktopEntryNamesTheProgramAndTheConsoleSwitch) {
    TSandbox box;
    CreateLink("Kelvora Console", box.Root(), "/opt/kel vora/kelvora", "-Console", "");
    EXPECT_EQ(box.ReadFile("Kelvora Console.desktop"),
              "[Desktop Entry]\nType=Application\nName=Kelvora Console\n"
              "Exec=\"/opt/kel vora/kelvora\" -Console\n"
              "Path=/opt/kel vora/\nTerminal=false\n");
    // A folder that cannot exist makes the write fail, and that failure must neither throw nor
    // abort.
    CreateLink("x", "/proc/no/such/folder", "/bin/true", "", ""); // failures are silent
}

TEST(Paths, DesktopEntryEscapesQuotesBackslashesAndPercentSigns) {
    TSandbox box;
    CreateLink("Kelvora Console", box.Root(), "/opt/a\\b\"c`d$e%f/kelvora", "-Console", "");
    // Inside the quoted Exec value, a backslash, double quote, backtick and dollar each get a
    // backslash. Every backslash is then doubled once more for the desktop file's own string
    // rules, so one backslash becomes four, and percent signs are doubled. The Path line only
    // doubles backslashes.
    EXPECT_EQ(box.ReadFile("Kelvora Console.desktop"),
              "[Desktop Entry]\nType=Application\nName=Kelvora Console\n"
              "Exec=\"/opt/a\\\\\\\\b\\\\\"c\\\\`d\\\\$e%%f/kelvora\" -Console\n"
              "Path=/opt/a\\\\b\"c`d$e%f/\nTerminal=false\n");
}

TEST(Paths, DesktopEntryStartsTheProgramFromAnAwkwardFolder) {
    // gio reads desktop entries as the desktops do (GLib).
    const auto gio = FindProgram("gio");
    if (!gio)
        GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
    TSandbox box;
    // Two backslashes in a row and a backslash before "$" are where a single level of escaping fails.
    const std::string folder = box.Path("a \\\\b\\$c\"d`e/");
    std::filesystem::create_directories(folder);
    const std::string out = box.Path("started");
    WriteFileAtomic(folder + "kelvora", "#!/bin/sh\nprintf '%s|%s' \"$*\" \"$(pwd)\" > '" + out + "'\n",
                    0755);
    CreateLink("Kelvora Console", folder, folder + "kelvora", "-Console", "");
    const TRunResult launch = RunProgram({*gio, "launch", folder + "Kelvora Console.desktop"});
    ASSERT_EQ(launch.Exit, 0) << launch.Out;
    // The launch returns before the script runs, so this polls for its output up to 500 times at
    // 20 ms, ten seconds in all.
    for (int i = 0; i < 500 && !FileExists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(FileExists(out));
    // The script must receive only the switch and run in the folder named by Path, which pwd
    // prints without the trailing slash.
    EXPECT_EQ(ReadFileBytes(out), "-Console|" + folder.substr(0, folder.size() - 1));
}

// Reports, once told to, the version text of its own program file after that was replaced.
TEST(PathsVersionChild, ReportAfterReplacement) {
    const char* signal = std::getenv("KELVORA_VERSION_CHILD");
    if (!signal)
        GTEST_SKIP() << "runs only as the second process of the version test";
    std::printf("started\n");
    std::fflush(stdout);
    // Waits up to 3000 times 10 ms for the parent to create the signal file, so the read below
    // happens only after the replacement.
    for (int i = 0; i < 3000 && !FileExists(signal); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("version=%s\n", GetFileVersionText(ExecutablePath()).c_str());
    std::fflush(stdout);
}

TEST(Paths, VersionTextSurvivesAnUpgradeOfTheRunningProgram) {
    TSandbox box;
    const std::string program = box.Path("program");
    std::filesystem::copy_file(ExecutablePath(), program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // The copy runs only the child test, with the path of the signal file "go" in its environment.
    TChildProcess child({program, "--gtest_filter=PathsVersionChild.ReportAfterReplacement"},
                        {{"KELVORA_VERSION_CHILD", box.Path("go")}});
    // Replacing the file before the child has started would test nothing, so the parent waits for
    // the child's first line.
    ASSERT_TRUE(child.WaitForLine("started").has_value());
    // A package upgrade puts a new file in the old one's place.
    WriteFileAtomic(program, "new program", 0755);
    WriteFileAtomic(box.Path("go"), "");
    // The child must still report the version of the program it runs, although the file now at its
    // path holds text that reads as no version.
    EXPECT_EQ(child.WaitForLine("version="), "1.2.11");
    EXPECT_EQ(child.Wait(), 0);
}

} // namespace
} // namespace kelvora::test
