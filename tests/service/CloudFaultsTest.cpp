// The cloud failing in every way it can, at every moment the service talks to it: at the start,
// in the periodic synchronisation, in a command and in a clean-up run. Readers keep getting the
// cache at once, each failure leaves one log line (a command's failure goes to its answer), a
// silent cloud is given up after the read time-out, and the next synchronisation recovers.
#include "common/ClockScope.h"
#include "common/CloudSim.h"
#include "common/Ports.h"
#include "common/Sandbox.h"
#include "common/ServiceLog.h"
#include "platform/Clock.h"
#include "schedule/Cleaner.h"
#include "service/KelvoraService.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

struct TFault {
    const char* Name;
    const char* Action; // the simulator's fault rule, without what it matches
    bool Silent;        // the cloud stops talking: the client must give up by itself
};

const TFault Faults[] = {
    {"Status500", R"("status": 500)", false},
    {"Status503", R"("status": 503, "reason": "Service Unavailable")", false},
    {"MalformedAnswer", R"("body": "<html><body>Gateway</body></html>")", false},
    {"TruncatedJson", R"("body": "[{\"id\": 1, \"title\": \"Shop")", false},
    {"DroppedBeforeTheAnswer", R"("drop": true)", false},
    {"DroppedMidAnswer", R"("cut": "close")", false},
    {"AnswerThatNeverEnds", R"("cut": "hold")", true},
    // Longer than the read time-out by far: a client that waited for it would take two minutes.
    {"Stall", R"("stall_ms": 120000)", true},
};

enum class TMoment { Start, PeriodicSync, Command, CleanUp };

const char* MomentName(TMoment M) {
    switch (M) {
    case TMoment::Start:
        return "Start";
    case TMoment::PeriodicSync:
        return "PeriodicSync";
    case TMoment::Command:
        return "Command";
    case TMoment::CleanUp:
        return "CleanUp";
    }
    return "";
}

const std::string ListsPayload =
    "Kelvora\r\n\r\n---\r\n'1';'Shopping'\r\n'2';'Tom''s list'\r\n'3';'Work'\r\n";

bool ListsAnswered(const std::string& Answer) {
    return Answer.rfind("HTTP/1.1 200 Kelvora: 200 OK\r\n", 0) == 0 && Answer.ends_with(ListsPayload);
}

class CloudFaults : public ::testing::TestWithParam<std::tuple<TFault, TMoment>> {
protected:
    // The clean-up's schedule matches every minute.
    CloudFaults() : FClock(MakeDateTime(2026, 12, 14, 12, 0, 50)) {
        const TCloudSettings c = FSim.CloudSettings();
        FBox.WriteFile("data/Settings.cfg",
                       "[Wunderlist]\r\nPort=" + std::to_string(FreePort()) +
                           "\r\nAuthCode=goodcode\r\n[Purgelot]\r\nMode=2\r\nCron=* * * * *\r\n"
                           "Lists=1\r\n[Cloud]\r\nClientID=" +
                           c.ClientID + "\r\nClientSecret=" + c.ClientSecret + "\r\nAPIHost=" + c.APIHost +
                           "\r\nAuthHost=" + c.AuthHost + "\r\nCAFile=" + c.CAFile + "\r\n");
    }
    // The request that fails: the synchronisation's first read of the lists, or the clean-up's
    // deletion of the completed task of list 1.
    static std::pair<std::string, std::string> Failing(TMoment M) {
        return M == TMoment::CleanUp ? std::pair<std::string, std::string>{"DELETE", "/api/v1/tasks/103"}
                                     : std::pair<std::string, std::string>{"GET", "/api/v1/lists"};
    }
    std::size_t FailingRequests(TMoment M) {
        std::size_t n = 0;
        for (const TSimRequest& r : FSim.Requests())
            n += r.Method == Failing(M).first && r.Target.substr(0, r.Target.find('?')) == Failing(M).second;
        return n;
    }

    TClockScope FClock;
    TSandbox FBox;
    TCloudSim FSim;
    boost::asio::io_context FLoop;
};

TEST_P(CloudFaults, ReadersGoOnOneLineIsLoggedAndTheNextSyncRecovers) {
    const auto& [fault, moment] = GetParam();
    TKelvoraService service(FLoop);
    if (moment != TMoment::Start) {
        service.ServiceStart();
        ASSERT_TRUE(service.SyncTimerEnabled());
    }
    const std::size_t logBefore = LogMessages().size();
    const std::size_t requestsBefore = moment == TMoment::Start ? 0 : FailingRequests(moment);
    // The request fails every time until the rule is taken away.
    FSim.AddFault(R"({"method": ")" + Failing(moment).first + R"(", "path": ")" + Failing(moment).second +
                  R"(", "times": 0, )" + fault.Action + "}");

    const auto began = std::chrono::steady_clock::now();
    std::future<std::string> run = std::async(std::launch::async, [&, moment = moment]() -> std::string {
        switch (moment) {
        case TMoment::Start:
            service.ServiceStart();
            return {};
        case TMoment::PeriodicSync:
            service.SyncTimerTimer();
            return {};
        case TMoment::Command:
            return CommandAnswer(service.ServerPort(), "/Sync");
        case TMoment::CleanUp:
            service.CleanerTimerTimer();
            return {};
        }
        return {};
    });
    bool readerAnsweredMeanwhile = false;
    if (moment != TMoment::Start) {
        // Once the cloud has the failing request, a reader gets the cache: as it was while the
        // cloud is silent, else perhaps what the failed synchronisation left.
        while (FailingRequests(moment) == requestsBefore && run.wait_for(10ms) != std::future_status::ready) {
        }
        const std::string read = CommandAnswer(service.ServerPort(), "/Lists");
        readerAnsweredMeanwhile = run.wait_for(0s) != std::future_status::ready;
        EXPECT_EQ(read.rfind("HTTP/1.1 200 Kelvora: 200 OK\r\n", 0), 0u) << read;
        if (fault.Silent) {
            EXPECT_TRUE(ListsAnswered(read)) << read;
            EXPECT_TRUE(readerAnsweredMeanwhile) << "the reader waited for the silent cloud";
        }
    }
    const std::string answer = run.get();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // The client gave up by itself long before the cloud would have gone on.
    EXPECT_LT(took, 100s);

    std::vector<std::string> lines = LogMessages();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logBefore));
    std::vector<std::string> expected;
    switch (moment) {
    case TMoment::Start:
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "Service started");
        EXPECT_FALSE(service.SyncTimerEnabled()) << "a failed start leaves the timers off";
        break;
    case TMoment::PeriodicSync:
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        break;
    case TMoment::Command:
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        ASSERT_NE(answer.find("---\r\n"), std::string::npos) << answer;
        lines.push_back(answer.substr(0, answer.find("\r\n")) + " / " +
                        answer.substr(answer.find("---\r\n") + 5));
        EXPECT_FALSE(answer.ends_with("---\r\nHTTP/1.1 200 OK\r\n")) << answer;
        while (!lines.back().empty() && (lines.back().back() == '\n' || lines.back().back() == '\r'))
            lines.back().pop_back();
        break;
    case TMoment::CleanUp:
        if (std::string(fault.Name) == "DroppedMidAnswer") {
            // A deletion's answer has no body, so half of its head arrives; the task is gone in
            // the cloud, and the client takes the status line it got as the answer.
            ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
            EXPECT_EQ(lines[1], "Purgelot quit without errors.");
            break;
        }
        // The run's message, then the notice that the run stopped on a line of its own.
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "Purgelot unleashed.");
        EXPECT_EQ(lines[2], std::string(CleanerAbortNotice).substr(2));
        lines.pop_back();
        break;
    }
    const std::string& observed = lines.back();
    EXPECT_NE(observed, "Service started");
    std::printf("| %s | %s | %.1f s | %s | %s |\n", fault.Name, MomentName(moment), took.count() / 1000.0,
                observed.c_str(),
                moment == TMoment::Start  ? "wait for the start"
                : readerAnsweredMeanwhile ? "at once"
                                          : "after it");

    // The cloud is back: the next synchronisation (after a failed start only /Sync runs one) logs
    // nothing and serves the cloud's data.
    FSim.ClearFaults();
    const std::size_t logAfter = LogMessages().size();
    if (moment == TMoment::Start) {
        const std::string sync = CommandAnswer(service.ServerPort(), "/Sync");
        EXPECT_TRUE(sync.ends_with("---\r\nHTTP/1.1 200 OK\r\n")) << sync;
    } else {
        service.SyncTimerTimer();
    }
    EXPECT_EQ(LogMessages().size(), logAfter);
    EXPECT_TRUE(ListsAnswered(CommandAnswer(service.ServerPort(), "/Lists")));
    service.ServiceStop();
}

// Every fault at every moment; an answer that never ends costs the read time-out like a stall,
// so it runs where a stall of the middle of an answer differs from one before it.
std::vector<std::tuple<TFault, TMoment>> Rows() {
    std::vector<std::tuple<TFault, TMoment>> rows;
    for (const TFault& fault : Faults)
        for (const TMoment moment :
             {TMoment::Start, TMoment::PeriodicSync, TMoment::Command, TMoment::CleanUp})
            if (std::string(fault.Name) != "AnswerThatNeverEnds" ||
                (moment != TMoment::Start && moment != TMoment::CleanUp))
                rows.emplace_back(fault, moment);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultAtEveryMoment, CloudFaults, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<std::tuple<TFault, TMoment>>& Info) {
                             return std::string(std::get<0>(Info.param).Name) + "_" +
                                    MomentName(std::get<1>(Info.param));
                         });

} // namespace
} // namespace kelvora::test
