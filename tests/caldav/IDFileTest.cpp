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
    const std::string log = ReadFileIfExists(LogFile()).value_or("");
    std::size_t n = 0;
    for (std::size_t at = log.find("CalDAV: no ID file"); at != std::string::npos;
         at = log.find("CalDAV: no ID file", at + 1))
        ++n;
    return n;
}

// A missing ID file means new IDs for every list and task; that is news only when IDs had been
// handed out, not on the first start of a new setup.
TEST(CalDAVIDFile, AMissingFileIsReportedOnlyWhenIDsWereHandedOutBefore) {
    const struct {
        const char* Name;
        std::function<void(const std::string& Path)> Before;
        std::size_t Lines;
    } cases[] = {
        {"a first start", [](const std::string&) {}, 0},
        {"a first start after one with no list yet",
         [](const std::string& Path) {
             TCalDAVIDs ids(Path);
             ids.Update([] {});
             std::filesystem::remove(Path);
         },
         0},
        {"IDs handed out, then the file lost",
         [](const std::string& Path) {
             TCalDAVIDs ids(Path);
             ids.Update([&] { ids.List("/home/list/"); });
             std::filesystem::remove(Path);
         },
         1},
        // An earlier version left the lock file empty; the next run that reads the file marks it.
        {"IDs of an earlier version, read once, then the file lost",
         [](const std::string& Path) {
             {
                 TCalDAVIDs ids(Path);
                 ids.Update([&] { ids.Task("uid-1"); });
             }
             std::filesystem::resize_file(Path + ".lock", 0);
             TCalDAVIDs ids(Path);
             ids.Update([] {});
             std::filesystem::remove(Path);
         },
         1},
        {"IDs handed out, then the data folder emptied",
         [](const std::string& Path) {
             TCalDAVIDs ids(Path);
             ids.Update([&] { ids.List("/home/list/"); });
             std::filesystem::remove(Path);
             std::filesystem::remove(Path + ".lock");
         },
         0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        TSandbox box;
        const std::string path = DataDir() + "CalDAV.ids";
        testCase.Before(path);
        const std::size_t earlier = LostLines();
        TCalDAVIDs ids(path);
        std::int32_t first = 0;
        ids.Update([&] { first = ids.List("/home/other/"); });
        ids.Update([] {});
        EXPECT_EQ(LostLines() - earlier, testCase.Lines);
        EXPECT_GT(first, 0);
        EXPECT_TRUE(FileExists(path));
    }
}

// kelvoractl test-cloud and the console run as root; the service that uses the same files after
// them runs as the data folder's owner and must still open and lock them.
TEST(CalDAVIDFile, WhatRootCreatesBelongsToTheDataFoldersOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root writes files for another user";
    constexpr uid_t ServiceUser = 64011;
    constexpr gid_t ServiceGroup = 64012;
    TSandbox box;
    ASSERT_EQ(::chown(DataDir().c_str(), ServiceUser, ServiceGroup), 0);
    const std::string path = DataDir() + "CalDAV.ids";
    TCalDAVIDs ids(path);
    ids.Update([&] { ids.List("/home/list/"); });
    for (const std::string& file : {path, path + ".lock"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_uid, ServiceUser) << file;
        EXPECT_EQ(info.st_gid, ServiceGroup) << file;
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
}

} // namespace
} // namespace kelvora::test
