// The ID file's bookkeeping without a server: when a missing file is worth a warning, and who owns
// what root writes into the service's data folder.
#include "caldav/CalDAVIDs.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

std::size_t LostLines() {
    const std::string Log = ReadFileIfExists(LogFile()).value_or("");
    std::size_t N = 0;
    for (std::size_t At = Log.find("CalDAV: no ID file"); At != std::string::npos;
         At = Log.find("CalDAV: no ID file", At + 1))
        ++N;
    return N;
}

// A missing ID file means new IDs for every list and task; that is news only when IDs had been
// handed out, not on the first start of a new setup.
TEST(CalDAVIDFile, AMissingFileIsReportedOnlyWhenIDsWereHandedOutBefore) {
    const struct {
        const char* Name;
        std::function<void(const std::string& Path)> Before;
        std::size_t Lines;
    } Cases[] = {
        {"a first start", [](const std::string&) {}, 0},
        {"a first start after one with no list yet",
         [](const std::string& Path) {
             TCalDAVIDs IDs(Path);
             IDs.Update([] {});
             std::filesystem::remove(Path);
         },
         0},
        {"IDs handed out, then the file lost",
         [](const std::string& Path) {
             TCalDAVIDs IDs(Path);
             IDs.Update([&] { IDs.List("/home/list/"); });
             std::filesystem::remove(Path);
         },
         1},
        // An earlier version left the lock file empty; the next run that reads the file marks it.
        {"IDs of an earlier version, read once, then the file lost",
         [](const std::string& Path) {
             {
                 TCalDAVIDs IDs(Path);
                 IDs.Update([&] { IDs.Task("uid-1"); });
             }
             std::filesystem::resize_file(Path + ".lock", 0);
             TCalDAVIDs IDs(Path);
             IDs.Update([] {});
             std::filesystem::remove(Path);
         },
         1},
        {"IDs handed out, then the data folder emptied",
         [](const std::string& Path) {
             TCalDAVIDs IDs(Path);
             IDs.Update([&] { IDs.List("/home/list/"); });
             std::filesystem::remove(Path);
             std::filesystem::remove(Path + ".lock");
         },
         0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Sandbox Box;
        const std::string Path = DataDir() + "CalDAV.ids";
        Case.Before(Path);
        const std::size_t Earlier = LostLines();
        TCalDAVIDs IDs(Path);
        std::int32_t First = 0;
        IDs.Update([&] { First = IDs.List("/home/other/"); });
        IDs.Update([] {});
        EXPECT_EQ(LostLines() - Earlier, Case.Lines);
        EXPECT_GT(First, 0);
        EXPECT_TRUE(FileExists(Path));
    }
}

// kelvoractl test-cloud and the console run as root; the service that uses the same files after
// them runs as the data folder's owner and must still open and lock them.
TEST(CalDAVIDFile, WhatRootCreatesBelongsToTheDataFoldersOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root writes files for another user";
    constexpr uid_t ServiceUser = 64011;
    constexpr gid_t ServiceGroup = 64012;
    Sandbox Box;
    ASSERT_EQ(::chown(DataDir().c_str(), ServiceUser, ServiceGroup), 0);
    const std::string Path = DataDir() + "CalDAV.ids";
    TCalDAVIDs IDs(Path);
    IDs.Update([&] { IDs.List("/home/list/"); });
    for (const std::string& File : {Path, Path + ".lock"}) {
        struct stat Info {};
        ASSERT_EQ(::lstat(File.c_str(), &Info), 0) << File;
        EXPECT_EQ(Info.st_uid, ServiceUser) << File;
        EXPECT_EQ(Info.st_gid, ServiceGroup) << File;
        EXPECT_EQ(Info.st_mode & 07777, 0600u) << File;
    }
}

} // namespace
} // namespace kelvora::test
