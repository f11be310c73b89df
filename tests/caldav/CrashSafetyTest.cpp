// A process killed at any moment while it writes the ID file leaves the old file or the new one,
// and the next one clears what the killed one left behind.
#include "caldav/CalDAVIDs.h"
#include "common/CrashLoop.h"
#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

namespace kelvora::test {
namespace {

TEST(CalDAVCrashSafety, TheIDFile) {
    Sandbox Box;
    const std::string Path = Box.DataDir() + "CalDAV.ids";
    // Many IDs, so that writing the file takes a while.
    std::unordered_set<std::string> Kept;
    for (int I = 0; I < 3000; ++I)
        Kept.insert("padding-task-" + std::to_string(I) + "@example.org");
    {
        TCalDAVIDs IDs(Path);
        IDs.Update([&] {
            for (const std::string& Key : Kept)
                IDs.Task(Key);
        });
    }
    const std::string Base = ReadFileBytes(Path);
    const nlohmann::json BaseTasks = nlohmann::json::parse(Base).at("tasks");

    TCrashTarget Target;
    Target.Name = "CalDAV ID file";
    Target.Path = Path;
    Target.Reset = [&] { WriteFileAtomic(Path, Base, 0600); };
    // A task comes and goes; its ID is never handed out again, so "next" keeps rising.
    Target.Rewrite = [&](int N) {
        TCalDAVIDs IDs(Path);
        IDs.Update([&] {
            if (N % 2 == 0)
                IDs.Task("coming-and-going");
            else
                IDs.KeepOnly({}, Kept);
        });
    };
    Target.Classify = [&](const std::string& Bytes) {
        const nlohmann::json File = nlohmann::json::parse(Bytes, nullptr, false);
        if (!File.is_object() || !File.contains("tasks") || !File.contains("next"))
            return -1;
        nlohmann::json Tasks = File.at("tasks");
        const bool Added = Tasks.erase("coming-and-going") == 1;
        return Tasks == BaseTasks ? (Added ? 1 : 0) : -1;
    };
    Target.Allowed = {"CalDAV.ids.lock", "Kelvora.log"};
    Target.NextRun = [&] {
        TCalDAVIDs IDs(Path);
        IDs.Update([] {});
    };
    const TCrashCounts Counts = KillWhileRewriting(Target, 300);
    EXPECT_EQ(Counts.Torn, 0);
    EXPECT_GT(Counts.New, 0);
    EXPECT_TRUE(Counts.LeftAfter.empty()) << Counts.LeftAfter.front();
}

} // namespace
} // namespace kelvora::test
