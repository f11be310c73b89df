// "Clean now" against the simulated cloud.
#include "schedule/Cleaner.h"

#include "common/CloudSim.h"
#include "common/Sandbox.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvora::test {
namespace {

// Adds a sandbox to the suite; the cases reach the simulator through `Sim`.
class CleanNowTest : public CloudSimSuite {
protected:
    TSandbox FBox;
};

TEST_F(CleanNowTest, MessagesAndProgressFollowTheOutcome) {
    const struct {
        const char* Name;
        const char* Code;
        const char* Lists;
        const char* Fault;
        std::string Error; // "*" + prefix: the error starts with it
        std::vector<std::int64_t> Deleted;
    } cases[] = {
        {"everything cleaned", "goodcode", "", nullptr, "", {103}},
        {"a list without completed tasks", "goodcode", "2", nullptr, "", {}},
        {"a refused code",
         "badcode",
         "",
         nullptr,
         "Wunderlist returned a bad request. This could mean a bad login. Please check your uthentification "
         "code.",
         {}},
        {"the cloud fails",
         "goodcode",
         "",
         R"({"method":"GET","path":"/api/v1/lists","status":503,"times":0})",
         "*Wunderlist returned an Error: \r\n",
         {}},
        {"a bad list ID",
         "goodcode",
         "1,x",
         nullptr,
         "Not a valid List ID: x\r\nAborting execution to prevent more errors.",
         {103}},
        {"a refused deletion",
         "goodcode",
         "",
         R"({"method":"DELETE","path":"/api/v1/tasks/103","status":409})",
         "*Wunderlist returned an Error in Task 103: ",
         {}},
    };
    // Each case starts from a reset simulator, so deletions and injected rules from an earlier
    // case do not carry over. The case's own rule is added after the reset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Sim->Reset();
        if (c.Fault)
            Sim->AddFault(c.Fault);
        TSettings settings;
        settings.AuthCode = c.Code;
        settings.CleanerLists = c.Lists;
        std::vector<std::int64_t> deleted;
        // Every task passed to the callback must be completed, so an open task reaching deletion
        // fails the case.
        const std::string error = CleanNow(settings, Sim->CloudSettings(), [&](const TTask& Task) {
            deleted.push_back(Task.ID);
            EXPECT_TRUE(Task.Completed);
        });
        // A leading "*" switches to a prefix check. rfind(prefix, 0) == 0 holds only when the
        // error starts with the prefix. The size check requires text after it, such as the details
        // of the 503 answer.
        if (!c.Error.empty() && c.Error[0] == '*') {
            EXPECT_EQ(error.rfind(c.Error.substr(1), 0), 0u) << error;
            EXPECT_GT(error.size(), c.Error.size() - 1);
        } else {
            EXPECT_EQ(error, c.Error);
        }
        // "a bad list ID" still expects task 103: list 1 is cleaned before the invalid "x" ends
        // the run.
        EXPECT_EQ(deleted, c.Deleted);
    }
}

} // namespace
} // namespace kelvora::test
