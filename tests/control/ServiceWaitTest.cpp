/*
 * Tests the waits that follow a service start or stop, against a fake manager that answers each
 * status query with the next entry of a script and counts the queries. After an accepted start,
 * each look is preceded by a 3000 ms step, and the wait ends in success on running. It fails when
 * a look returns no status, the checkpoint falls, or the service ends stopped. A refused stop is
 * judged by the status that came back with the refusal, while an accepted one is followed until
 * stopped or until its time-out. Further tests cover a requested shutdown, a remote machine name,
 * a missing manager and the install parameters.
 */
#include "control/ServiceWait.h"

#include "ControlSupport.h"
#include "common/FakeServiceManager.h"
#include "platform/Wait.h"

#include <gtest/gtest.h>

#include <deque>

namespace kelvora::test {
namespace {

using TStatus = std::optional<TServiceStatus>;

// Builds a status with the given state and checkpoint.
TStatus Pending(std::uint32_t State, std::uint32_t CheckPoint) {
    return TServiceStatus{State, CheckPoint};
}

const TStatus Running = TServiceStatus{SERVICE_RUNNING, 0};
const TStatus Stopped = TServiceStatus{SERVICE_STOPPED, 0};
const TStatus NoStatus = std::nullopt;

class ServicesTest : public ::testing::Test {
protected:
    // A stop that the manager neither accepts nor answers, unless a test says otherwise.
    ServicesTest() {
        FManager.StopAnswer = {};
        SetServiceManager(&FManager);
    }
    ~ServicesTest() override { SetServiceManager(nullptr); }

    TFakeServiceManager FManager;
    TShortServiceWaits FWaits{std::chrono::seconds(10)};
};

// Script holds one status per query, in order; Queries is the number of looks the wait must take.
struct TStartCase {
    const char* Name;
    bool Accepted;
    std::vector<TStatus> Script;
    bool Result;
    int Queries;
};

TEST_F(ServicesTest, StartWaitsInStepsOf3000MsWhileTheCheckpointRises) {
    // Equal checkpoints count as progress: 1, 1, 2 still reaches Running. A fall, as from 3 to 2,
    // fails at the second look, so the Running entry is never read.
    const TStartCase cases[] = {
        {"refused", false, {Running}, false, 0},
        {"running at the first look", true, {Running}, true, 1},
        {"checkpoints rise, then running",
         true,
         {Pending(SERVICE_START_PENDING, 1), Pending(SERVICE_START_PENDING, 1),
          Pending(SERVICE_START_PENDING, 2), Running},
         true,
         4},
        {"first look fails", true, {NoStatus}, false, 1},
        {"a later look fails", true, {Pending(SERVICE_START_PENDING, 1), NoStatus}, false, 2},
        {"checkpoint goes back",
         true,
         {Pending(SERVICE_START_PENDING, 3), Pending(SERVICE_START_PENDING, 2), Running},
         false,
         2},
        // Without this end a failed start with checkpoint 0 throughout would be waited for forever.
        {"the start ends stopped", true, {Pending(SERVICE_START_PENDING, 0), Stopped}, false, 2},
    };
    for (const TStartCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FManager.Script.assign(c.Script.begin(), c.Script.end());
        FManager.StartResult = c.Accepted;
        FManager.Queries = 0;
        // A fresh waits object per row, so Steps() holds only that row's pauses: one 3000 ms step
        // for each query, and none for a refused start.
        TShortServiceWaits waits(std::chrono::seconds(10));
        EXPECT_EQ(StartServiceByName("", "KelvoraService"), c.Result);
        EXPECT_EQ(FManager.Queries, c.Queries);
        EXPECT_EQ(waits.Steps(), std::vector<int>(static_cast<std::size_t>(c.Queries), 3000));
    }
}

struct TStopCase {
    const char* Name;
    TServiceControlAnswer Answer;
    std::vector<TStatus> Script;
    bool Result;
    int Queries;
};

TEST_F(ServicesTest, StopLooksUntilStoppedAndCountsTheStatusOfARefusedControl) {
    const TServiceControlAnswer accepted{true, Pending(SERVICE_STOP_PENDING, 0)};
    // The three refused rows take no looks: an answer that is already stopped succeeds, while one
    // that is starting or has no status fails. Accepted rows follow the script the same way starts
    // do.
    const TStopCase cases[] = {
        {"refused, already stopped", {false, Stopped}, {}, true, 0},
        {"refused while starting", {false, Pending(SERVICE_START_PENDING, 1)}, {}, false, 0},
        {"refused without a status", {false, NoStatus}, {}, false, 0},
        {"stopped at the first look", accepted, {Stopped}, true, 1},
        {"first look fails", accepted, {NoStatus}, false, 1},
        {"checkpoints rise, then stopped",
         accepted,
         {Pending(SERVICE_STOP_PENDING, 1), Pending(SERVICE_STOP_PENDING, 2), Stopped},
         true,
         3},
        {"checkpoint goes back",
         accepted,
         {Pending(SERVICE_STOP_PENDING, 2), Pending(SERVICE_STOP_PENDING, 1)},
         false,
         2},
        {"a later look fails", accepted, {Pending(SERVICE_STOP_PENDING, 1), NoStatus}, false, 2},
    };
    for (const TStopCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FManager.Script.assign(c.Script.begin(), c.Script.end());
        FManager.StopAnswer = c.Answer;
        FManager.Queries = 0;
        EXPECT_EQ(StopServiceByName("", "KelvoraService", 60000), c.Result);
        EXPECT_EQ(FManager.Queries, c.Queries);
    }
}

TEST_F(ServicesTest, StopGivesUpOnceTheTimeOutHasPassedSinceTheFirstLook) {
    // The start time is taken just before the stop; the script's single entry repeats.
    FManager.StopAnswer = {true, Pending(SERVICE_STOP_PENDING, 0)};
    FManager.Script = {Pending(SERVICE_STOP_PENDING, 1)}; // repeats: no progress, never stopped
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(StopServiceByName("", "KelvoraService", 300));
    // A step here sleeps 200 ms, so the time-out is exceeded after the second step behind the first look.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // The limit bounds the looks taken within the 300 ms time-out.
    EXPECT_LE(FManager.Queries, 4);
}

// Closing the console during a wait shuts the process down, after which WaitPumping returns at once.
// The waits must then end, not ask the service manager again and again until it gives in.
TEST_F(ServicesTest, AfterShutdownTheWaitsEndAtOnceWithFailure) {
    // Clears the shutdown request on every exit from the test, so later tests are unaffected.
    struct TResetShutdown {
        ~TResetShutdown() { ResetShutdown(); }
    } reset;
    // Uses the default wait, which after a shutdown request returns at once.
    SetServiceWait(nullptr);
    RequestShutdown();
    // Progress for 200 looks, then the end state: what an endless loop would finally reach.
    const auto script = [](std::uint32_t PendingState, const TStatus& Last) {
        std::deque<TStatus> steps;
        // 201 entries in all: 200 pending looks with checkpoints 1 to 200, then the final state.
        for (std::uint32_t i = 1; i <= 200; ++i)
            steps.push_back(Pending(PendingState, i));
        steps.push_back(Last);
        return steps;
    };
    FManager.Script = script(SERVICE_START_PENDING, Running);
    EXPECT_FALSE(StartServiceByName("", "KelvoraService"));
    // Zero queries: the wait gives up before asking the manager even once.
    EXPECT_EQ(FManager.Queries, 0);

    FManager.Queries = 0;
    FManager.Script = script(SERVICE_STOP_PENDING, Stopped);
    FManager.StopAnswer = {true, Pending(SERVICE_STOP_PENDING, 0)};
    EXPECT_FALSE(StopServiceByName("", "KelvoraService", 60000));
    EXPECT_EQ(FManager.Queries, 0);

    // A refused stop asks for no wait: its answer stands.
    FManager.StopAnswer = {false, Stopped};
    // The stop is refused with a stopped status, so no wait is needed and the shutdown does not
    // affect the result.
    EXPECT_TRUE(StopServiceByName("", "KelvoraService", 60000));
}

TEST_F(ServicesTest, OnlyTheLocalComputerIsReachable) {
    FManager.Script = {Running};
    FManager.StopAnswer = {false, Stopped};
    // Every call naming another machine fails or reads as 0, and none of them reaches the fake: no
    // names are recorded and no service is created.
    EXPECT_EQ(GetServiceStateByName("otherhost", "KelvoraService"), 0u);
    EXPECT_FALSE(StartServiceByName("otherhost", "KelvoraService"));
    EXPECT_FALSE(StopServiceByName("otherhost", "KelvoraService", 60000));
    EXPECT_FALSE(InstallServiceByName("otherhost", "\"/x\"", "KelvoraService", "Kelvora"));
    EXPECT_FALSE(DeleteServiceByName("otherhost", "KelvoraService"));
    EXPECT_TRUE(FManager.Names.empty());
    EXPECT_FALSE(FManager.Created);

    EXPECT_EQ(GetServiceStateByName("", "KelvoraService"), SERVICE_RUNNING);
    // With no manager set, state reads 0 and a stop fails.
    SetServiceManager(nullptr);
    EXPECT_EQ(GetServiceStateByName("", "KelvoraService"), 0u);
    EXPECT_FALSE(StopServiceByName("", "KelvoraService", 60000));
}

TEST_F(ServicesTest, InstallAsksForAnAutomaticStartWithThePathAsGiven) {
    // The binary path reaches the manager unchanged, quotes included, and an automatic start is
    // requested.
    EXPECT_TRUE(InstallServiceByName("", "\"/opt/kelvora dir/kelvora\"", "KelvoraService", "Kelvora"));
    ASSERT_TRUE(FManager.Created);
    EXPECT_EQ(FManager.Created->Name, "KelvoraService");
    EXPECT_EQ(FManager.Created->DisplayName, "Kelvora");
    EXPECT_EQ(FManager.Created->BinaryPath, "\"/opt/kelvora dir/kelvora\"");
    EXPECT_EQ(FManager.Created->StartType, SERVICE_AUTO_START);
}

} // namespace
} // namespace kelvora::test
