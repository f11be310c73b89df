/*
 * Runs as root against a folder owned by a made-up user and checks who ends up owning what
 * WriteFileAtomic and OpenCreating create there. The fixture makes the folder and, outside it, a
 * file of a second made-up user. Each test plants something in the folder and writes through the
 * file functions. It then inspects owner, group, mode and link count with lstat and confirms that
 * the outside file is unchanged. Without an effective uid of 0 every test is skipped, since chown
 * to another user needs root.
 */
#include "platform/Files.h"

#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// The data folder belongs to the service's own user while the console and kelvoractl run as root:
// what root writes there must stay the folder owner's, a plain file keeps its owner, and nothing
// the folder's owner plants there makes root write or give away anything else.
class FileOwnerTest : public ::testing::Test {
protected:
    // Made-up ids, so no real account is needed. Folder and outside file get different owners, so
    // each result shows which one the code chose.
    static constexpr uid_t FolderUser = 64001;
    static constexpr gid_t FolderGroup = 64002;
    static constexpr uid_t FileUser = 64003;
    static constexpr gid_t FileGroup = 64004;

    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root writes files for another user";
        FFolder = FBox.Path("owned/");
        ASSERT_EQ(::mkdir(FFolder.c_str(), 0750), 0);
        // mkdir leaves the folder root's; this chown makes FolderUser its owner, the owner new
        // files are expected to get.
        ASSERT_EQ(::chown(FFolder.c_str(), FolderUser, FolderGroup), 0);
        // Somebody else's file outside the folder.
        FOther = FBox.Path("other");
        WriteFileAtomic(FOther, "other's\n", 0644);
        ASSERT_EQ(::chown(FOther.c_str(), FileUser, FileGroup), 0);
    }

    static struct stat Stat(const std::string& Path) {
        struct stat st {};
        // lstat, not stat, so a planted symbolic link is examined itself rather than the file it
        // names.
        EXPECT_EQ(::lstat(Path.c_str(), &st), 0) << Path;
        return st;
    }

    // Proves that no planted hard or symbolic link made root change the outside file's owner, mode
    // or content.
    void ExpectOtherUntouched() {
        const struct stat st = Stat(FOther);
        EXPECT_EQ(st.st_uid, FileUser);
        EXPECT_EQ(st.st_gid, FileGroup);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadFileBytes(FOther), "other's\n");
    }

    TSandbox FBox;
    std::string FFolder;
    std::string FOther;
};

TEST_F(FileOwnerTest, AtomicWriteGivesTheFileToTheOwnerOfThePlainFileItReplacesElseOfTheFolder) {
    struct TCase {
        const char* Name;
        std::function<void(const std::string&)> Plant;
        uid_t Uid;
        gid_t Gid;
    };
    // Only a plain file keeps its owner. A hard link to the outside file, or a symbolic link even
    // when lchown-ed to FileUser, must not pass that owner on, so those cases expect the folder's
    // owner.
    const TCase cases[] = {
        {"nothing", [](const std::string&) {}, FolderUser, FolderGroup},
        {"a plain file of its own",
         [](const std::string& Path) {
             WriteFileAtomic(Path, "old\n", 0644);
             ASSERT_EQ(::chown(Path.c_str(), FileUser, FileGroup), 0);
         },
         FileUser, FileGroup},
        {"a second name of somebody else's file",
         [this](const std::string& Path) { ASSERT_EQ(::link(FOther.c_str(), Path.c_str()), 0); }, FolderUser,
         FolderGroup},
        {"a symbolic link to somebody else's file",
         [this](const std::string& Path) {
             ASSERT_EQ(::symlink(FOther.c_str(), Path.c_str()), 0);
             ASSERT_EQ(::lchown(Path.c_str(), FileUser, FileGroup), 0);
         },
         FolderUser, FolderGroup},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = FFolder + "Settings.cfg";
        ::unlink(path.c_str());
        c.Plant(path);
        WriteFileAtomic(path, "[Wunderlist]\r\n", 0600);
        const struct stat st = Stat(path);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // A link count of 1 shows that the write replaced a hard link with a new file instead of
        // writing through it into the outside file.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, c.Uid);
        EXPECT_EQ(st.st_gid, c.Gid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFileBytes(path), "[Wunderlist]\r\n");
        ExpectOtherUntouched();
    }
}

TEST_F(FileOwnerTest, OpenCreatingGivesANewFileTheFoldersOwnerAndLeavesAnOldOneAlone) {
    const std::string log = FFolder + "Kelvora.log";
    {
        // The first call creates the log, so it takes the folder's owner and exactly the asked
        // mode 0640.
        const TFileHandle fd = OpenCreating(log, O_WRONLY | O_APPEND | O_CLOEXEC, 0640);
        ASSERT_TRUE(fd.Valid());
        ASSERT_EQ(::write(fd.Get(), "a", 1), 1);
    }
    struct stat st = Stat(log);
    EXPECT_EQ(st.st_uid, FolderUser);
    EXPECT_EQ(st.st_gid, FolderGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Giving the log to another user lets the second open show that an existing file keeps its
    // owner.
    ASSERT_EQ(::chown(log.c_str(), FileUser, FileGroup), 0);
    {
        const TFileHandle fd = OpenCreating(log, O_WRONLY | O_APPEND | O_CLOEXEC, 0640);
        ASSERT_TRUE(fd.Valid());
        // The descriptor blocks as usual again.
        EXPECT_EQ(::fcntl(fd.Get(), F_GETFL) & O_NONBLOCK, 0);
        ASSERT_EQ(::write(fd.Get(), "b", 1), 1);
    }
    st = Stat(log);
    EXPECT_EQ(st.st_uid, FileUser);
    EXPECT_EQ(st.st_gid, FileGroup);
    EXPECT_EQ(ReadFileBytes(log), "ab");

    // O_EXCL on an existing file fails, and that failure leaves the content as it was.
    EXPECT_FALSE(OpenCreating(log, O_WRONLY | O_EXCL | O_CLOEXEC, 0640).Valid());
    EXPECT_EQ(ReadFileBytes(log), "ab");
}

TEST_F(FileOwnerTest, RootOpensNoLinkAndNoFifoPlantedInTheFolder) {
    const std::string link = FFolder + "Kelvora.log";
    ASSERT_EQ(::symlink(FOther.c_str(), link.c_str()), 0);
    EXPECT_FALSE(OpenCreating(link, O_WRONLY | O_APPEND | O_CLOEXEC, 0640).Valid());
    ExpectOtherUntouched();

    // A link to nowhere would have root create the file it names.
    const std::string dangling = FFolder + "Kelvora.lock";
    const std::string target = FBox.Path("made-by-root");
    ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(OpenCreating(dangling, O_WRONLY | O_CLOEXEC, 0640).Valid());
    struct stat st {};
    // lstat failing proves that the dangling link's target was never created.
    EXPECT_NE(::lstat(target.c_str(), &st), 0);

    // Without a reader, opening a FIFO for writing would wait for ever; with one (kept here, so that
    // a fault fails rather than hangs) root would write into somebody else's pipe.
    const std::string fifo = FFolder + "Settings.cfg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With O_NONBLOCK the read end opens at once without a writer. Holding it open means a
    // blocking write-open would succeed, so OpenCreating must refuse the FIFO itself.
    const TFileHandle reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.Valid());
    EXPECT_FALSE(OpenCreating(fifo, O_WRONLY | O_CLOEXEC, 0600).Valid());
}

TEST_F(FileOwnerTest, AFileOfRootsOwnFolderStaysRoots) {
    const std::string file = FBox.Path("root-file");
    WriteFileAtomic(file, "x", 0644);
    // In the sandbox root, which root owns, new and written files stay uid 0.
    const TFileHandle fd = OpenCreating(FBox.Path("root-log"), O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(Stat(file).st_uid, 0u);
    EXPECT_EQ(Stat(FBox.Path("root-log")).st_uid, 0u);
}

} // namespace
} // namespace kelvora::test
