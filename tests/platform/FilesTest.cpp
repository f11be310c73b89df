/*
 * Tests the file helpers. TAtomicFile and WriteFileAtomic put content in place only on commit and
 * leave no temporary behind. RemoveStaleTemporaries deletes only temporaries whose writing pid has
 * ended. ForceDirectories gives the asked mode only to the last folder. Each test works in its own
 * TSandbox.
 */
#include "platform/Files.h"

#include "common/ChildProcess.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// The names in a folder.
std::set<std::string> Names(const std::string& Folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Keeps only the permission and special bits, so modes compare without the file-type bits.
mode_t ModeOf(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(::stat(Path.c_str(), &st), 0) << Path;
    return st.st_mode & 07777;
}

TEST(AtomicFile, CommitPutsTheWholeFileInPlaceAndAFailureChangesNothing) {
    TSandbox box;
    const std::string path = box.Path("target");
    box.WriteFile("target", "old");
    {
        TAtomicFile file(path, 0600);
        file.Write("new ");
        file.Write(std::string(200000, 'x'));
        EXPECT_EQ(box.ReadFile("target"), "old") << "nothing is in place before the commit";
        file.Commit();
    }
    EXPECT_EQ(box.ReadFile("target"), "new " + std::string(200000, 'x'));
    EXPECT_EQ(ModeOf(path), 0600u);
    {
        TAtomicFile file(path, 0644);
        file.Write("abandoned");
    }
    EXPECT_EQ(box.ReadFile("target").substr(0, 4), "new ");
    // Only the sandbox's own data entry and the target remain.
    EXPECT_EQ(Names(box.Root()), (std::set<std::string>{"data", "target"})) << "no temporary file is left";
    // A missing parent folder is not created; the write throws.
    EXPECT_THROW(WriteFileAtomic(box.Path("missing/folder/file"), "x"), std::runtime_error);
}

TEST(AtomicFile, ProgramsStartedMeanwhileDoNotInheritTheTemporaryFile) {
    TSandbox box;
    const auto ls = FindProgram("ls");
    ASSERT_TRUE(ls.has_value());
    TAtomicFile file(box.Path("Settings.cfg"), 0600);
    file.Write("ClientSecret=secret");
    // ls lists its own descriptors, so a temporary inherited without close-on-exec would show as a
    // link naming kelvora-tmp.
    const TRunResult listing = RunProgram({*ls, "-l", "/proc/self/fd/"});
    ASSERT_EQ(listing.Exit, 0);
    EXPECT_EQ(listing.Out.find("kelvora-tmp"), std::string::npos) << listing.Out;
}

TEST(AtomicFile, LeftoversOfEndedWritersAreRemoved) {
    TSandbox box;
    const std::string path = box.Path("Settings.cfg");
    // A pid that no process has any more.
    TChildProcess ended({"/bin/true"});
    ASSERT_EQ(ended.Wait(), 0);
    // Temporaries are named <target>.kelvora-tmp.<pid>.<suffix>. Only this one, whose pid has
    // ended, is stale; the live pid's, one without a pid and other names stay.
    const std::string endedTemp = "Settings.cfg.kelvora-tmp." + std::to_string(ended.Pid()) + ".AbC123";
    const std::string liveTemp = "Settings.cfg.kelvora-tmp." + std::to_string(::getpid()) + ".XyZ789";
    for (const std::string& name :
         {endedTemp, liveTemp, std::string("Settings.cfg"), std::string("Settings.cfg.backup"),
          std::string("Settings.cfg.kelvora-tmp.notes"), std::string("Kelvora.log.AbC123")})
        box.WriteFile(name, "x");
    RemoveStaleTemporaries(path);
    EXPECT_EQ(Names(box.Root()),
              (std::set<std::string>{"data", liveTemp, "Settings.cfg", "Settings.cfg.backup",
                                     "Settings.cfg.kelvora-tmp.notes", "Kelvora.log.AbC123"}));
}

TEST(ForceDirectories, OnlyTheFolderAskedForGetsItsMode) {
    TSandbox box;
    // With umask 022 the parents come out 0755, while the last folder gets exactly 0750.
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(ForceDirectories(box.Path("a/b/c/"), 0750));
    ASSERT_TRUE(ForceDirectories(box.Path("a/b/c"), 0700)) << "an existing folder is fine";
    ::umask(mask);
    EXPECT_EQ(ModeOf(box.Path("a")), 0755u);
    EXPECT_EQ(ModeOf(box.Path("a/b")), 0755u);
    EXPECT_EQ(ModeOf(box.Path("a/b/c")), 0750u);
    box.WriteFile("file", "x");
    // A plain file in the path makes the call return false rather than throw.
    EXPECT_FALSE(ForceDirectories(box.Path("file/sub"), 0750));
}

} // namespace
} // namespace kelvora::test
