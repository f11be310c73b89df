// The service module in this process against the simulated cloud: the timers and their ticks.
#include "common/ClockScope.h"
#include "common/CloudSim.h"
#include "common/Ports.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "service/KelvoraService.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Splits the log at CRLF and drops the first 25 characters of each line; shorter lines are kept
// whole, a last piece without CRLF is dropped, and a missing file gives no lines.
std::vector<std::string> LogMessages() {
    std::vector<std::string> lines;
    const std::string text = FileExists(LogFile()) ? ReadFileBytes(LogFile()) : std::string();
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(end - start >= 25 ? text.substr(start + 25, end - start - 25)
                                          : text.substr(start, end - start));
    return lines;
}

class ServiceTimers : public ::testing::Test {
protected:
    void WriteSettings(const std::string& Code, const std::string& Purgelot) {
        WriteSettings(FSim, Code, Purgelot);
    }
    // Each call writes a new Settings.cfg with a new FreePort. Purgelot is spliced verbatim after
    // the [Purgelot] header, so it must be empty or end in CRLF; it may also bring other sections,
    // as the SyncSeconds test does with [Service].
    void WriteSettings(const TCloudSim& Sim, const std::string& Code, const std::string& Purgelot) {
        const TCloudSettings c = Sim.CloudSettings();
        FBox.WriteFile("data/Settings.cfg",
                       "[Wunderlist]\r\nPort=" + std::to_string(FreePort()) + "\r\nAuthCode=" + Code +
                           "\r\n[Purgelot]\r\n" + Purgelot + "[Cloud]\r\nClientID=" + c.ClientID +
                           "\r\nClientSecret=" + c.ClientSecret + "\r\nAPIHost=" + c.APIHost +
                           "\r\nAuthHost=" + c.AuthHost + "\r\nCAFile=" + c.CAFile + "\r\n");
    }

    // The requests the cloud received for that method and path.
    static std::size_t CloudRequests(TCloudSim& Sim, const std::string& Method, const std::string& Path) {
        // Counts by prefix of the target, so "/api/v1/tasks" also counts "/api/v1/tasks/103" and
        // any query string.
        std::size_t n = 0;
        for (const TSimRequest& r : Sim.Requests())
            if (r.Method == Method && r.Target.rfind(Path, 0) == 0)
                ++n;
        return n;
    }

    // Declared first, so the fixed clock exists before the sandbox, cloud and loop and outlives
    // them. It sits 50 s into a minute, which makes the cleaner's next whole minute 60000 - 50000
    // = 10000 ms away.
    TClockScope FClock{MakeDateTime(2026, 12, 14, 12, 0, 50)};
    TSandbox FBox;
    TCloudSim FSim;
    // Only runs when a TLoopThread drives it; the other tests call the tick methods directly on
    // the test thread.
    boost::asio::io_context FLoop;
};

// The main loop on a thread of its own, as the service host runs it.
class TLoopThread {
public:
    // The work guard keeps run() from returning while no handler is queued; an exception out of
    // run() only sets FLeft, so the thread ends and the test can check Left().
    explicit TLoopThread(boost::asio::io_context& Loop)
        : FLoop(Loop), FWork(boost::asio::make_work_guard(Loop)), FThread([this] {
              try {
                  FLoop.run();
              } catch (...) {
                  FLeft = true;
              }
          }) {}
    // Drops the guard, then stops the loop so run() returns even with timers still pending, and
    // only then joins.
    ~TLoopThread() {
        FWork.reset();
        FLoop.stop();
        FThread.join();
    }
    // True when an exception left the loop.
    bool Left() const { return FLeft; }

private:
    boost::asio::io_context& FLoop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FWork;
    std::atomic<bool> FLeft{false};
    std::thread FThread;
};

TEST_F(ServiceTimers, OnlyASuccessfulFirstSyncEnablesTheTimers) {
    // Both passes share one sandbox, so the log keeps growing; the check looks at the second-last
    // line, before the stop's own line.
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good);
        WriteSettings(good ? "goodcode" : "badcode", "");
        TKelvoraService service(FLoop);
        service.ServiceStart();
        EXPECT_EQ(service.SyncTimerEnabled(), good);
        // The interval is reported even when the timer is off: 300000 ms for sync and 10000 ms for
        // the cleaner by default.
        EXPECT_EQ(service.SyncTimerInterval(), 300000);
        EXPECT_EQ(service.CleanerTimerEnabled(), good);
        EXPECT_EQ(service.CleanerTimerInterval(), 10000);
        service.ServiceStop();
        EXPECT_FALSE(service.SyncTimerEnabled());
        EXPECT_FALSE(service.CleanerTimerEnabled());
        const auto log = LogMessages();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], good ? "Service started" : "Authentication: HTTP/1.1 400 Bad Request");
    }
}

TEST_F(ServiceTimers, SyncPeriodComesFromSyncSecondsWithinItsRange) {
    const struct {
        const char* Value;
        int Interval;
    } cases[] = {{"7", 7000},   {"5", 5000},       {"86400", 86400000},
                 {"4", 300000}, {"86401", 300000}, {"x", 300000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        WriteSettings("goodcode", std::string("[Service]\r\nSyncSeconds=") + c.Value + "\r\n");
        TKelvoraService service(FLoop);
        service.ServiceStart();
        EXPECT_TRUE(service.SyncTimerEnabled());
        EXPECT_EQ(service.SyncTimerInterval(), c.Interval);
        service.ServiceStop();
    }
}

TEST_F(ServiceTimers, SyncTickLogsOnlyFailures) {
    WriteSettings("goodcode", "");
    TKelvoraService service(FLoop);
    service.ServiceStart();
    // A successful tick must add no line, so the count is taken after the start's own lines.
    const std::size_t before = LogMessages().size();
    service.SyncTimerTimer();
    EXPECT_EQ(LogMessages().size(), before);
    // The next lists request answers 503 with reason Busy, which the log line quotes as a status
    // line.
    FSim.AddFault(R"({"method":"GET","path":"/api/v1/lists","status":503,"reason":"Busy"})");
    service.SyncTimerTimer();
    EXPECT_EQ(LogMessages().back(), "GET Lists: HTTP/1.1 503 Busy");
    EXPECT_TRUE(service.SyncTimerEnabled()) << "the next tick tries again";
    service.ServiceStop();
}

TEST_F(ServiceTimers, CleanerTickRunsTheCleanUpAndRearmsAtTheNextMinute) {
    WriteSettings("goodcode", "Mode=2\r\nCron=* * * * *\r\nLists=1\r\n");
    TKelvoraService service(FLoop);
    service.ServiceStart();
    service.CleanerTimerTimer();
    const auto log = LogMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Purgelot unleashed.");
    EXPECT_EQ(log.back(), "Purgelot quit without errors.");
    // The clock stands 50 s into the minute, so the next run, one minute on, is 10000 ms away.
    EXPECT_EQ(service.CleanerTimerInterval(), 10000) << "60000 minus 50 seconds";
    EXPECT_TRUE(service.CleanerTimerEnabled());
    bool breadLeft = false;
    const nlohmann::json state = FSim.State();
    for (const auto& t : state["tasks"])
        breadLeft = breadLeft || t["id"] == 103;
    EXPECT_FALSE(breadLeft) << "the completed task of list 1 was deleted";
    service.ServiceStop();
}

// The timers really tick on the main loop: with short intervals the cloud sees the periodic
// synchronisations and the clean-up runs; after the stop nothing ticks any more.
TEST_F(ServiceTimers, TheTimersFireOnTheMainLoopUntilTheStop) {
    WriteSettings("goodcode", "Mode=2\r\nCron=* * * * *\r\nLists=3\r\n");
    // Short intervals so that several ticks fit in the polling below.
    TKelvoraService service(FLoop, {.Sync = 100, .CleanerFirst = 50});
    // Constructed after the service, so it is destroyed first and the loop stops before the
    // service goes away.
    TLoopThread loop(FLoop);
    service.ServiceStart();
    ASSERT_TRUE(service.SyncTimerEnabled());
    // The baseline counts the start's own synchronisation, so only timer ticks are counted after
    // it.
    const std::size_t afterStart = CloudRequests(FSim, "GET", "/api/v1/lists");
    bool ticked = false;
    for (int i = 0; i < 400 && !ticked; ++i) {
        std::this_thread::sleep_for(25ms);
        const auto log = LogMessages();
        ticked = CloudRequests(FSim, "GET", "/api/v1/lists") >= afterStart + 3 &&
                 std::find(log.begin(), log.end(), "Purgelot quit without errors.") != log.end();
    }
    EXPECT_TRUE(ticked) << "three synchronisations and a clean-up run";
    EXPECT_EQ(service.CleanerTimerInterval(), 10000) << "the schedule's next interval";
    service.ServiceStop();
    const std::size_t afterStop = CloudRequests(FSim, "GET", "/api/v1/lists");
    // Waits 500 ms; an unchanged count shows that no sync tick ran after the stop.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CloudRequests(FSim, "GET", "/api/v1/lists"), afterStop);
    EXPECT_FALSE(loop.Left());
}

// A stop that comes while a clean-up run waits for the cloud: the run ends first, and the timer
// stays off afterwards.
TEST_F(ServiceTimers, ACleanUpTickDuringTheStopArmsNothing) {
    WriteSettings("goodcode", "Mode=2\r\nCron=* * * * *\r\nLists=1\r\n");
    TKelvoraService service(FLoop);
    service.ServiceStart();
    FSim.ClearRequests();
    // Holds the clean-up's DELETE for 1500 ms, so the stop below comes while the tick is still
    // running.
    FSim.AddFault(R"({"method":"DELETE","path":"/api/v1/tasks/103","stall_ms":1500})");
    auto tick = std::async(std::launch::async, [&] { service.CleanerTimerTimer(); });
    // Polls up to 4 s until the DELETE has reached the cloud, so the tick is certainly in flight
    // when ServiceStop is called.
    for (int i = 0; i < 400 && CloudRequests(FSim, "DELETE", "/api/v1/tasks/103") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CloudRequests(FSim, "DELETE", "/api/v1/tasks/103"), 1u);
    service.ServiceStop();
    // Waits for the tick to end and rethrows anything it raised.
    tick.get();
    EXPECT_FALSE(service.CleanerTimerEnabled());
    EXPECT_FALSE(service.SyncTimerEnabled());
    // Ticks that come after the stop find nothing to do.
    const auto log = LogMessages();
    service.CleanerTimerTimer();
    service.SyncTimerTimer();
    EXPECT_FALSE(service.CleanerTimerEnabled());
    // Neither late tick wrote a line.
    EXPECT_EQ(LogMessages(), log);
}

// A tick that raises is one log line; the loop and the timer go on.
TEST_F(ServiceTimers, ATickThatRaisesIsLoggedAndTheTimerGoesOn) {
    std::atomic<int> ticks{0};
    // The callback throws a message containing CR LF, which the log must escape.
    TServiceTimer timer(FLoop, 20, [&ticks] {
        ++ticks;
        throw std::runtime_error("tick\r\nfailed");
    });
    TLoopThread loop(FLoop);
    timer.SetEnabled(true);
    // Waits at most 5 s for three ticks; three show that the timer rearmed after each throw.
    for (int i = 0; i < 500 && ticks < 3; ++i)
        std::this_thread::sleep_for(10ms);
    timer.SetEnabled(false);
    EXPECT_GE(ticks.load(), 3);
    EXPECT_FALSE(loop.Left());
    const auto log = LogMessages();
    ASSERT_FALSE(log.empty());
    // No service was started here, so the first log line is the timer's; CR and LF appear as
    // %0D%0A.
    EXPECT_EQ(log.front(), "Error: tick%0D%0Afailed");
}

// Text from the cloud (a list's title, a status line) goes into log lines with its control bytes
// escaped, so it cannot forge stamped lines; the clean-up's own line break before its notice stays.
TEST_F(ServiceTimers, CloudTextCannotForgeLogLines) {
    // The list title carries CRLF followed by text shaped like a stamped log line.
    const std::string seed =
        R"({"client_id":"0123456789abcdef0123","client_secret":")" + std::string(60, 'a') +
        R"(","codes":["goodcode"],"lists":[{"id":1,"title":"Evil\r\n14.12.2026 12:00:50 ->   Service stopped"}],)"
        R"("tasks":[{"id":103,"title":"Bread","list_id":1,"completed":true,"revision":1}]})";
    // A cloud of its own with this seed, so settings are written from sim, not the fixture's FSim.
    TCloudSim sim(seed);
    WriteSettings(sim, "goodcode", "Mode=2\r\nCron=* * * * *\r\nLists=1\r\n");
    TKelvoraService service(FLoop);
    service.ServiceStart();
    ASSERT_TRUE(service.SyncTimerEnabled());

    sim.AddFault(R"({"method":"GET","path":"/api/v1/tasks","status":500,"reason":"Bad"})");
    service.SyncTimerTimer();
    EXPECT_EQ(LogMessages().back(),
              "GET Tasks: Evil%0D%0A14.12.2026 12:00:50 ->   Service stopped: HTTP/1.1 500 Bad");

    // Synchronises again, so the clean-up below has task 103 in the cache to delete.
    service.SyncTimerTimer();
    sim.AddFault(
        R"({"method":"DELETE","path":"/api/v1/tasks/103","status":500,"reason":"Bad\u001b[2Jthing"})");
    service.CleanerTimerTimer();
    // The notice is the continuation line of the stamped one.
    EXPECT_TRUE(ReadFileBytes(LogFile()).ends_with(
        " ->   Wunderlist returned an Error in Task 103: HTTP/1.1 500 "
        "Bad%1B[2Jthing\r\nAborting execution to prevent more errors.\r\n"))
        << ReadFileBytes(LogFile());
    service.ServiceStop();
}

} // namespace
} // namespace kelvora::test
