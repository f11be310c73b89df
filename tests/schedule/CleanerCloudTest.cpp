/*
 * Exercises the cleaner against a simulated cloud seeded with completed tasks spread over several
 * lists. Each test syncs a client first, then clears the simulator's request record, so the
 * requests left afterwards are only the cleaner's deletions. DeleteTargets turns those into
 * targets to compare against DeleteOf. The cases cover how CleanerLists is parsed, unknown and
 * out-of-range IDs, refused or dropped deletions, reruns from a stale cache, and the log lines
 * written by ExecuteCleaner and a scheduled run.
 */
#include "schedule/Cleaner.h"
#include "schedule/CleanerSchedule.h"

#include "cloud/Wunderlist.h"
#include "common/ClockScope.h"
#include "common/CloudSim.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kelvora {
namespace {

// Suffix the cases expect at the end of every message that stops a run.
const std::string Abort = "\r\nAborting execution to prevent more errors.";

// The test seed's credentials with lists that hold completed tasks in several places: list 3 is
// empty, list 4 has only an open task, and one list has an ID beyond 32 bits.
std::string CleanerSeed() {
    nlohmann::json seed = nlohmann::json::parse(test::TCloudSim::DefaultSeed());
    auto list = [](std::int64_t Id, const char* Title) {
        return nlohmann::json{
            {"id", Id}, {"title", Title}, {"list_type", "list"}, {"type", "list"}, {"revision", 1}};
    };
    auto task = [](std::int64_t Id, std::int64_t ListId, bool Completed) {
        return nlohmann::json{{"id", Id},
                              {"created_at", "2016-11-08T15:00:46.000Z"},
                              {"title", "Task " + std::to_string(Id)},
                              {"list_id", ListId},
                              {"starred", false},
                              {"completed", Completed},
                              {"revision", 1},
                              {"type", "task"}};
    };
    // Completed tasks: 101 and 103 in list 1, 201 and 202 in list 2, and 9001 in list 3000000000.
    // Tasks 102 and 401 are open, and list 3 holds nothing.
    seed["lists"] = {list(1, "Shopping"), list(2, "Work"), list(3, "Empty"), list(4, "Garden"),
                     list(3000000000, "Far away")};
    seed["tasks"] = {task(101, 1, true), task(102, 1, false), task(103, 1, true),          task(201, 2, true),
                     task(202, 2, true), task(401, 4, false), task(9001, 3000000000, true)};
    return seed.dump();
}

// Every seeded task has revision 1, so each expected deletion target carries revision=1.
std::string DeleteOf(std::int64_t Id) {
    return "/api/v1/tasks/" + std::to_string(Id) + "?revision=1";
}

class CleanerCloudTest : public ::testing::Test {
protected:
    test::TSandbox FBox;
    // Declared after the sandbox, so by member order the sandbox exists before the simulator is
    // built.
    test::TCloudSim FSim{CleanerSeed()};

    // A client whose cache holds the simulator's current data.
    std::unique_ptr<TWunderlist> SyncedClient() {
        // The sync must answer 200. Clearing the recorded requests afterwards keeps the sync's own
        // requests out of DeleteTargets.
        auto client = std::make_unique<TWunderlist>("goodcode", FSim.CloudSettings());
        EXPECT_EQ(client->Sync().Code, 200);
        FSim.ClearRequests();
        return client;
    }

    std::vector<std::string> DeleteTargets() {
        std::vector<std::string> targets;
        for (const test::TSimRequest& r : FSim.Requests()) {
            // Any request other than a DELETE fails the test, but its target is still collected so
            // the comparison shows it.
            EXPECT_EQ(r.Method, "DELETE") << r.Target;
            targets.push_back(r.Target);
        }
        return targets;
    }

    std::vector<std::int64_t> TasksAtTheCloud() {
        std::vector<std::int64_t> ids;
        const nlohmann::json state = FSim.State();
        for (const auto& t : state["tasks"])
            ids.push_back(t["id"].get<std::int64_t>());
        return ids;
    }

    // Only CleanerLists is set; every other setting keeps its default.
    static TSettings WithLists(const std::string& Lists) {
        TSettings settings;
        settings.CleanerLists = Lists;
        return settings;
    }
};

// Order follows the string: " 2 , 1 ," trims spaces, ignores the trailing comma and deletes 201,
// 202, 101, 103. "$2" counts as 2. An empty entry (",2", "1,,2", blanks only) stops the run with
// an empty ID in the message, after any lists before it were cleaned. 3000000000 is refused as
// invalid although that list exists, while 2147483647 parses and is then not found.
TEST_F(CleanerCloudTest, CleansTheChosenLists) {
    struct {
        std::string Lists;
        std::int32_t Code;
        std::string Msg;
        std::vector<std::int64_t> Deleted;
    } const cases[] = {
        {"", 200, "OK", {101, 103, 201, 202, 9001}},
        {"2", 200, "OK", {201, 202}},
        {" 2 , 1 ,", 200, "OK", {201, 202, 101, 103}},
        {"$2", 200, "OK", {201, 202}},
        {"3,4", 200, "OK", {}},
        {"   ", 901, "Not a valid List ID: " + Abort, {}},
        {",2", 901, "Not a valid List ID: " + Abort, {}},
        {"1,abc,2", 901, "Not a valid List ID: abc" + Abort, {101, 103}},
        {"1,,2", 901, "Not a valid List ID: " + Abort, {101, 103}},
        {"2, 99 ,1", 901, "List not found: 99" + Abort, {201, 202}},
        {"3000000000", 901, "Not a valid List ID: 3000000000" + Abort, {}},
        {"2147483647", 901, "List not found: 2147483647" + Abort, {}},
    };
    // A fresh reset and sync for each case keep the cache and the cloud in step. Otherwise a case
    // would resend deletions the previous case already made.
    for (const auto& c : cases) {
        FSim.Reset();
        auto client = SyncedClient();
        const TCleanerResult result = RunCleaner(*client, WithLists(c.Lists));
        EXPECT_EQ(result.Code, c.Code) << "CleanerLists '" << c.Lists << "'";
        EXPECT_EQ(result.Msg, c.Msg) << "CleanerLists '" << c.Lists << "'";
        std::vector<std::string> expected;
        for (std::int64_t id : c.Deleted)
            expected.push_back(DeleteOf(id));
        EXPECT_EQ(DeleteTargets(), expected) << "CleanerLists '" << c.Lists << "'";
    }
}

TEST_F(CleanerCloudTest, EmptyCacheWithAllListsSendsNothing) {
    // The injected rule answers the lists request with an empty array, so the cache holds no
    // lists. Cleaning all lists then sends nothing and still reports 200 "OK".
    FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","times":0,"status":200,"body":"[]"})");
    auto client = SyncedClient();
    ASSERT_TRUE(client->Lists().empty());
    const TCleanerResult result = RunCleaner(*client, WithLists(""));
    EXPECT_EQ(result.Code, 200);
    EXPECT_EQ(result.Msg, "OK");
    EXPECT_TRUE(DeleteTargets().empty());
}

TEST_F(CleanerCloudTest, TaskChangedElsewhereStopsTheRunWithTheConflict) {
    auto client = SyncedClient();
    // A second client with its own cache edits task 103 and saves it. The cloud's copy then no
    // longer matches the revision cached by the first client.
    auto other = SyncedClient();
    for (TTask& t : other->Lists().at(0).Tasks)
        if (t.ID == 103)
            t.Title = "Bread, changed in another place";
    ASSERT_EQ(other->Save(103).Code, 200);
    // Drops the other client's save request so only the cleaner's deletions remain.
    FSim.ClearRequests();

    const TCleanerResult result = RunCleaner(*client, WithLists(""));
    EXPECT_EQ(result.Code, 409);
    EXPECT_EQ(result.Msg.rfind("Wunderlist returned an Error in Task 103: ", 0), 0u) << result.Msg;
    EXPECT_NE(result.Msg.find("409"), std::string::npos) << result.Msg;
    EXPECT_EQ(result.Msg.substr(result.Msg.size() - Abort.size()), Abort);
    // 101 is deleted, then the DELETE of 103 is refused with 409. The run stops, so lists 2 and
    // beyond are never touched.
    EXPECT_EQ(DeleteTargets(), (std::vector<std::string>{DeleteOf(101), DeleteOf(103)}));
    // Only 101 is gone from the cloud; the changed 103 and every later completed task remain.
    EXPECT_EQ(TasksAtTheCloud(), (std::vector<std::int64_t>{102, 103, 201, 202, 401, 9001}));
}

// Lists "2,1" make task 201 the first deletion, and the only one sent, since each failure below
// stops the run.
TEST_F(CleanerCloudTest, FailedDeletionsComeBackInTheResult) {
    const std::string prefix = "Wunderlist returned an Error in Task 201: ";
    struct {
        std::string Fault;
        std::int32_t Code;
        std::string Status; // in the status line quoted by the message; "" when no answer came
    } const cases[] = {
        {R"({"method":"DELETE","path":"/api/v1/tasks/201","drop":true})", -1, ""},
        {R"({"method":"DELETE","path":"/api/v1/tasks/201","status":500})", 500, "500"},
        {R"({"method":"DELETE","path":"/api/v1/tasks/201","status":202})", 202, "202"},
        // Not 204 stops the run; its 200 must not pass for a completed run.
        {R"({"method":"DELETE","path":"/api/v1/tasks/201","status":200,"body":"{}"})", 902, "200"},
    };
    for (const auto& c : cases) {
        FSim.Reset();
        auto client = SyncedClient();
        FSim.AddFault(c.Fault);
        const TCleanerResult result = RunCleaner(*client, WithLists("2,1"));
        EXPECT_EQ(result.Code, c.Code) << c.Fault;
        if (c.Status.empty()) {
            EXPECT_EQ(result.Msg, prefix + Abort);
        } else {
            EXPECT_EQ(result.Msg.rfind(prefix, 0), 0u) << result.Msg;
            // Searching only after the prefix keeps the task number 201 inside the prefix from
            // satisfying the status check.
            EXPECT_NE(result.Msg.find(c.Status, prefix.size()), std::string::npos) << result.Msg;
            EXPECT_EQ(result.Msg.substr(result.Msg.size() - Abort.size()), Abort) << result.Msg;
        }
        EXPECT_EQ(DeleteTargets(), std::vector<std::string>{DeleteOf(201)}) << c.Fault;
    }
}

// The first run deletes 101, 103, 201 and 202 without refreshing the cache. The second resends the
// DELETE for 101, gets 404 and stops before any other request.
TEST_F(CleanerCloudTest, SecondRunWithoutSyncSendsTheDeletionsAgainAndStopsAtTheFirstRefusal) {
    auto client = SyncedClient();
    const TCleanerResult first = RunCleaner(*client, WithLists("1,2"));
    EXPECT_EQ(first.Code, 200);
    EXPECT_EQ(TasksAtTheCloud(), (std::vector<std::int64_t>{102, 401, 9001}));
    FSim.ClearRequests();

    const TCleanerResult second = RunCleaner(*client, WithLists("1,2"));
    EXPECT_EQ(second.Code, 404);
    EXPECT_EQ(second.Msg.rfind("Wunderlist returned an Error in Task 101: ", 0), 0u) << second.Msg;
    EXPECT_EQ(DeleteTargets(), std::vector<std::string>{DeleteOf(101)});
}

// "2,2" walks list 2 twice from the same cache. The repeated DELETE of 201 gets 404, so the second
// 202 is never sent.
TEST_F(CleanerCloudTest, IDWrittenTwiceIsCleanedTwice) {
    auto client = SyncedClient();
    const TCleanerResult result = RunCleaner(*client, WithLists("2,2"));
    EXPECT_EQ(result.Code, 404);
    EXPECT_EQ(result.Msg.rfind("Wunderlist returned an Error in Task 201: ", 0), 0u) << result.Msg;
    EXPECT_EQ(DeleteTargets(), (std::vector<std::string>{DeleteOf(201), DeleteOf(202), DeleteOf(201)}));
}

// The log's lines with the stamp replaced by "|" so the text around it can be compared whole.
std::string LogWithoutStamps() {
    // A missing log reads as empty.
    const std::string text = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : std::string();
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t arrow = text.find(" ->   ", start);
        const std::size_t lineEnd = text.find("\r\n", start);
        // The stamp is replaced only when the separator lies on the current line. For example,
        // "<stamp> ->   Purgelot unleashed.\r\n" becomes "|Purgelot unleashed.\r\n", and copying
        // resumes after the six separator characters.
        if (arrow != std::string::npos && (lineEnd == std::string::npos || arrow < lineEnd)) {
            out += "|";
            start = arrow + 6;
        }
        // A last line without CR LF is copied up to the end of the text.
        const std::size_t end = lineEnd == std::string::npos ? text.size() : lineEnd + 2;
        out += text.substr(start, end - start);
        start = end;
    }
    return out;
}

TEST_F(CleanerCloudTest, ExecuteCleanerLogsTheRun) {
    struct {
        std::string Lists;
        std::string Log;
    } const cases[] = {
        {"1", "|Purgelot unleashed.\r\n|Purgelot quit without errors.\r\n"},
        {"1,99",
         "|Purgelot unleashed.\r\n|List not found: 99\r\nAborting execution to prevent more errors.\r\n"},
    };
    // The log is emptied before each case. In both cases list 1 is cleaned first, so 101 and 103
    // are deleted even when 99 is then not found. The abort text keeps its own CR LF inside the
    // logged line.
    for (const auto& c : cases) {
        FSim.Reset();
        WriteFileAtomic(LogFile(), "", 0640);
        auto client = SyncedClient();
        ExecuteCleaner(*client, WithLists(c.Lists));
        EXPECT_EQ(LogWithoutStamps(), c.Log) << "CleanerLists '" << c.Lists << "'";
        EXPECT_EQ(DeleteTargets(), (std::vector<std::string>{DeleteOf(101), DeleteOf(103)}));
    }
}

TEST_F(CleanerCloudTest, ScheduledRunAtItsMinuteLeavesExactlyTwoStampedLines) {
    // The clock starts at 06:29:05. The first tick returns 55000 ms (60 − 5 s) to reach 06:30:00
    // and runs nothing, so no log exists yet.
    test::TClockScope clock(MakeDateTime(2024, 11, 4, 6, 29, 5));
    auto client = SyncedClient();
    TSettings settings = WithLists("2");
    settings.LogSize = 14;
    settings.CleanerMode = cmTime;
    settings.CleanerTime = "06:30";
    TCleanerSchedule schedule(
        settings, [&] { CutLog(settings.LogSize); }, [&] { ExecuteCleaner(*client, settings); });

    EXPECT_EQ(schedule.CleanerTimerTimer(), 55000);
    EXPECT_FALSE(FileExists(LogFile()));
    // At 06:30:00 the run happens. The fake clock does not move during it, so both log lines carry
    // 06:30:00. The 06:31 tick adds nothing.
    clock.Set(2024, 11, 4, 6, 30, 0);
    EXPECT_EQ(schedule.CleanerTimerTimer(), 60000);
    clock.Set(2024, 11, 4, 6, 31, 0);
    EXPECT_EQ(schedule.CleanerTimerTimer(), 60000);

    EXPECT_EQ(ReadFileBytes(LogFile()), "04.11.2024 06:30:00 ->   Purgelot unleashed.\r\n"
                                        "04.11.2024 06:30:00 ->   Purgelot quit without errors.\r\n");
    EXPECT_EQ(DeleteTargets(), (std::vector<std::string>{DeleteOf(201), DeleteOf(202)}));
}

} // namespace
} // namespace kelvora
