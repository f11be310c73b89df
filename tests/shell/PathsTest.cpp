#include "shell/Paths.h"
#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kelvora::test {
namespace {

TEST(Paths, DataFilesLiveInTheDataFolder) {
    Sandbox box;
    EXPECT_EQ(DataDir(), box.DataDir());
    EXPECT_EQ(SettingsFile(), box.DataDir() + "Settings.cfg");
    EXPECT_EQ(LogFile(), box.DataDir() + "Kelvora.log");
    EXPECT_EQ(LockFile(), box.DataDir() + "Kelvora.lock");
    struct stat st {};
    ASSERT_EQ(::stat(box.DataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(Paths, VersionTextRules) {
    EXPECT_EQ(FormatVersionText(1, 2, 11, 0), "1.2.11");
    EXPECT_EQ(FormatVersionText(1, 2, 0, 0), "1.2");
    EXPECT_EQ(FormatVersionText(3, 0, 0, 7), "3.0");
    EXPECT_EQ(FormatVersionText(1, 2, 300, 0), "1.2.44");
    EXPECT_EQ(FormatVersionText(1, 2, 256, 0), "1.2");
    EXPECT_EQ(FormatVersionText(1, 2, 257, 0), "1.2.1");
    EXPECT_EQ(GetFileVersionText(ExecutablePath()), "1.2.11");
    Sandbox box;
    box.WriteFile("other", "x");
    EXPECT_EQ(GetFileVersionText(box.Path("other")), "");
    EXPECT_EQ(GetFileVersionText(box.Path("missing")), "");
}

TEST(Paths, DesktopEntryNamesTheProgramAndTheConsoleSwitch) {
    Sandbox box;
    CreateLink("Kelvora Console", box.Root(), "/opt/kel vora/kelvora", "-Console", "");
    EXPECT_EQ(box.ReadFile("Kelvora Console.desktop"),
              "[Desktop Entry]\nType=Application\nName=Kelvora Console\n"
              "Exec=\"/opt/kel vora/kelvora\" -Console\n"
              "Path=/opt/kel vora/\nTerminal=false\n");
    CreateLink("x", "/proc/no/such/folder", "/bin/true", "", ""); // failures are silent
}

} // namespace
} // namespace kelvora::test
