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
    TSandbox box;
    const std::string path = box.DataDir() + "CalDAV.ids";
    // Many IDs, so that writing the file takes a while.
    std::unordered_set<std::string> kept;
    for (int i = 0; i < 3000; ++i)
        kept.insert("padding-task-" + std::to_string(i) + "@example.org");
    {
        TCalDAVIDs ids(path);
        ids.Update([&] {
            for (const std::string& key : kept)
                ids.Task(key);
        });
    }
    const std::string base = ReadFileBytes(path);
    const nlohmann::json baseTasks = nlohmann::json::parse(base).at("tasks");

    TCrashTarget target;
    target.Name = "CalDAV ID file";
    target.Path = path;
    target.Reset = [&] { WriteFileAtomic(path, base, 0600); };
    // A task comes and goes; its ID is never handed out again, so "next" keeps rising.
    target.Rewrite = [&](int N) {
        TCalDAVIDs ids(path);
        ids.Update([&] {
            if (N % 2 == 0)
                ids.Task("coming-and-going");
            else
                ids.KeepOnly({}, kept);
        });
    };
    target.Classify = [&](const std::string& Bytes) {
        const nlohmann::json file = nlohmann::json::parse(Bytes, nullptr, false);
        if (!file.is_object() || !file.contains("tasks") || !file.contains("next"))
            return -1;
        nlohmann::json tasks = file.at("tasks");
        const bool added = tasks.erase("coming-and-going") == 1;
        return tasks == baseTasks ? (added ? 1 : 0) : -1;
    };
    target.Allowed = {"CalDAV.ids.lock", "Kelvora.log"};
    target.NextRun = [&] {
        TCalDAVIDs ids(path);
        ids.Update([] {});
    };
    const TCrashCounts counts = KillWhileRewriting(target, 300);
    EXPECT_EQ(counts.Torn, 0);
    EXPECT_GT(counts.New, 0);
    EXPECT_TRUE(counts.LeftAfter.empty()) << counts.LeftAfter.front();
}

} // namespace
} // namespace kelvora::test
