#include "common/Sandbox.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/Settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// The packaged data folder belongs to the service's user; the console and kelvoractl run as root.
// Every way root writes the settings file or the log leaves them to that user, modes unchanged.
TEST(DataOwner, WhatRootWritesInTheServicesFolderStaysTheServices) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root writes files for another user";
    constexpr uid_t ServiceUser = 64011;
    constexpr gid_t ServiceGroup = 64012;
    TSandbox box;
    ASSERT_EQ(::chown(DataDir().c_str(), ServiceUser, ServiceGroup), 0);

    auto expectOwned = [&](const char* Step) {
        SCOPED_TRACE(Step);
        const struct {
            std::string Path;
            mode_t Mode;
        } files[] = {{SettingsFile(), 0600}, {LogFile(), 0640}};
        for (const auto& f : files) {
            struct stat st {};
            if (::lstat(f.Path.c_str(), &st) != 0)
                continue;
            EXPECT_EQ(st.st_uid, ServiceUser) << f.Path;
            EXPECT_EQ(st.st_gid, ServiceGroup) << f.Path;
            EXPECT_EQ(st.st_mode & 07777, f.Mode) << f.Path;
        }
    };

    TSettings settings;
    LoadSettings(settings); // creates the missing file
    expectOwned("settings created");
    settings.Port = 1300;
    SaveSettings(settings);
    expectOwned("settings saved");
    WriteLog(LogFile(), "Service installed");
    expectOwned("log created");
    WriteLog(LogFile(), "Service started");
    CutLog(14);
    expectOwned("log cut");

    struct stat st {};
    EXPECT_EQ(::lstat(SettingsFile().c_str(), &st), 0);
    EXPECT_EQ(::lstat(LogFile().c_str(), &st), 0);
    TSettings again;
    LoadSettings(again);
    EXPECT_EQ(again.Port, 1300);
}

} // namespace
} // namespace kelvora::test
