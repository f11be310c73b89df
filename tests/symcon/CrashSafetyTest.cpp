// An installer killed at any moment while it rewrites IP-Symcon's autoinclude file or the PHP
// library leaves the old file or the new one, and its next run clears what it left behind.
#include "common/CrashLoop.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "symcon/PhpLibrary.h"
#include "symcon/SymconInstaller.h"
#include "symcon/TextFile.h"

#include <gtest/gtest.h>

namespace kelvora::test {
namespace {

constexpr int Kills = 300;
const std::string Block(AutoincludeText);

class SymconCrashSafety : public ::testing::Test {
protected:
    SymconCrashSafety() {
        FBox.WriteFile("data/Settings.cfg", "[Symcon]\r\nDir=" + FBox.Path("ips") + "\r\n");
        EXPECT_TRUE(ForceDirectories(FBox.Path("ips/scripts")));
    }

    static int OneOf(const std::string& Bytes, const std::string& Old, const std::string& Fresh) {
        return Bytes == Old ? 0 : Bytes == Fresh ? 1 : -1;
    }
    static void ExpectWhole(const TCrashCounts& Counts) {
        EXPECT_EQ(Counts.Torn, 0);
        EXPECT_GT(Counts.New, 0);
        EXPECT_GT(Counts.Old, 0);
        EXPECT_TRUE(Counts.LeftAfter.empty()) << Counts.LeftAfter.front();
    }

    TSandbox FBox;
};

TEST_F(SymconCrashSafety, TheAutoincludeFile) {
    const std::string path = FBox.Path("ips/" + std::string(AutoincludeFile));
    std::string base = "<?php\r\n";
    for (int i = 0; i < 3000; ++i)
        base += "include_once(\"helper" + std::to_string(i) + ".inc.php\");\r\n";
    base += "?>\r\n";
    // The file as adding and removing the block leave it, over and over.
    WriteFileAtomic(path, base);
    AddAutoinclude();
    RemoveAutoinclude();
    const std::string old = ReadFileBytes(path);
    AddAutoinclude();
    const std::string fresh = ReadFileBytes(path);
    RemoveAutoinclude();
    ASSERT_TRUE(ReadFileBytes(path) == old);
    ASSERT_NE(fresh.find(Block), std::string::npos);

    TCrashTarget target;
    target.Name = "autoinclude file";
    target.Path = path;
    target.Reset = [&] { WriteFileAtomic(path, old); };
    target.Rewrite = [](int N) { N % 2 == 0 ? AddAutoinclude() : RemoveAutoinclude(); };
    target.Classify = [&](const std::string& Bytes) { return OneOf(Bytes, old, fresh); };
    target.NextRun = [] { AddAutoinclude(); };
    ExpectWhole(KillWhileRewriting(target, Kills));
}

TEST_F(SymconCrashSafety, ThePhpLibrary) {
    const std::string path = FBox.Path("ips/" + std::string(PhpLibraryFile));
    // A library without a version is older than any, so the installer replaces it.
    const std::string old = "<?php\r\n" + std::string(100000, '#') + "\r\n?>\r\n";
    const std::string fresh(NeskoIncResource());
    TCrashTarget target;
    target.Name = "PHP library";
    target.Path = path;
    target.Reset = [&] { ReplaceFileContents(path, old); };
    target.Rewrite = [&](int N) { N % 2 == 0 ? InstallPhpLibrary() : ReplaceFileContents(path, old); };
    target.Classify = [&](const std::string& Bytes) { return OneOf(Bytes, old, fresh); };
    target.NextRun = [] { InstallPhpLibrary(); };
    ExpectWhole(KillWhileRewriting(target, Kills));
}

} // namespace
} // namespace kelvora::test
