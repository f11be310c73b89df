// A writer killed at any moment of a rewrite leaves the log and the settings file whole: the old
// content or the new one, and nothing beside them that the next start does not clear away.
#include "common/CrashLoop.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/Settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kelvora::test {
namespace {

constexpr int Kills = 300;

int OneOf(const std::string& Bytes, const std::string& Old, const std::string& Fresh) {
    return Bytes == Old ? 0 : Bytes == Fresh ? 1 : -1;
}

// The stored authorization code is scrambled with random filler, so it compares by its meaning.
std::string WithPlainAuthCode(std::string Bytes) {
    const std::string key = "\r\nAuthCode=";
    const std::size_t at = Bytes.find(key);
    if (at == std::string::npos)
        return Bytes;
    const std::size_t start = at + key.size();
    const std::size_t end = Bytes.find("\r\n", start);
    if (end == std::string::npos)
        return Bytes;
    return Bytes.replace(start, end - start, DecodeAuthCode(Bytes.substr(start, end - start)));
}

void ExpectWhole(const TCrashCounts& Counts) {
    EXPECT_EQ(Counts.Kills, Kills);
    EXPECT_EQ(Counts.Torn, 0);
    EXPECT_GT(Counts.Old + Counts.New, 0);
    EXPECT_TRUE(Counts.LeftAfter.empty()) << Counts.LeftAfter.front();
}

TEST(CrashSafety, TheLogCut) {
    TSandbox box;
    TFixedClock clock(MakeDateTime(2016, 3, 15, 10, 0, 0));
    SetClock(&clock);
    // Large enough that reading, filtering and writing take a while.
    std::string kept, full;
    for (int i = 0; i < 3000; ++i) {
        full += "01.01.2016 08:00:00 ->   an old line " + std::to_string(i) + "\r\n";
        kept += "15.03.2016 09:00:00 ->   a line of today " + std::to_string(i) + "\r\n";
    }
    full += kept;
    TCrashTarget target;
    target.Name = "log cut";
    target.Path = LogFile();
    target.Reset = [&] {
        // What a writer that gives up on a lock left by a killed cut does.
        ::unlink(LockFile().c_str());
        WriteFileAtomic(LogFile(), full, 0640);
    };
    target.Rewrite = [&](int N) {
        if (N % 2 == 0)
            CutLog(14);
        else
            WriteFileAtomic(LogFile(), full, 0640);
    };
    target.Classify = [&](const std::string& Bytes) { return OneOf(Bytes, full, kept); };
    target.NextRun = [] {
        InitDataPaths();
        // A lock left by a killed cut: the next line's writer gives up on it and removes it.
        WriteLog(LogFile(), "next run");
        WriteLog(LogFile(), "next run");
    };
    const TCrashCounts counts = KillWhileRewriting(target, Kills);
    SetClock(nullptr);
    ExpectWhole(counts);
    EXPECT_GT(counts.New, 0);
    EXPECT_FALSE(FileExists(LockFile()));
}

TEST(CrashSafety, TheSettingsFile) {
    TSandbox box;
    TSettings first;
    first.Port = 1300;
    first.AuthCode = "first";
    first.CleanerLists = std::string(2000, '1');
    TSettings second = first;
    second.Port = 1301;
    second.AuthCode = "second";
    second.CleanerLists = std::string(3000, '2');
    SaveSettings(first);
    const std::string old = WithPlainAuthCode(ReadFileBytes(SettingsFile()));
    SaveSettings(second);
    const std::string fresh = WithPlainAuthCode(ReadFileBytes(SettingsFile()));
    ASSERT_NE(old.find("AuthCode=first\r\n"), std::string::npos) << old;
    TCrashTarget target;
    target.Name = "Settings.cfg";
    target.Path = SettingsFile();
    target.Reset = [&] { SaveSettings(first); };
    target.Rewrite = [&](int N) { SaveSettings(N % 2 == 0 ? second : first); };
    target.Classify = [&](const std::string& Bytes) { return OneOf(WithPlainAuthCode(Bytes), old, fresh); };
    target.NextRun = [] { InitDataPaths(); };
    ExpectWhole(KillWhileRewriting(target, Kills));
}

} // namespace
} // namespace kelvora::test
