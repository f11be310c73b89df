// A CalDAV server failing in every way it can, at every moment the service talks to it: at the
// start, in the periodic synchronisation, in /Sync and an edit over TCP, and in a clean-up run. A
// front between the service and a real Xandikos fails the one request the moment is about and
// passes the rest. Readers keep getting the cache at once, each failure leaves one log line naming
// its step (a command's failure goes to its answer), a silent server is given up after the read
// time-out, no line or answer holds the password, and the next synchronisation recovers.
#include "common/ClockScope.h"
#include "common/DavServer.h"
#include "common/Ports.h"
#include "common/Sandbox.h"
#include "common/ServiceLog.h"
#include "common/TcpFront.h"
#include "schedule/Cleaner.h"
#include "service/KelvoraService.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;
using TAfter = TFrontFault::TAfter;

enum class TMoment { Start, PeriodicSync, SyncCommand, EditCommand, CleanUp };

struct TDavFault {
    const char* Name;
    TFrontFault Fault;
    bool Silent;      // the server stops talking: the client must give up by itself
    bool XmlExpected; // a fault of the WebDAV XML: only a reading step has any
    // Costs the whole read time-out; run only at these moments to keep the table's time down.
    std::vector<TMoment> Only;
};

// The start of a multistatus answer that announces far more than it sends.
const std::string Unfinished = "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                               "Content-Length: 100000\r\n\r\n<?xml version=\"1.0\"?><d:multistatus "
                               "xmlns:d=\"DAV:\"><d:response><d:href>/user/calendars/";

const TDavFault Faults[] = {
    {"Status500",
     {HttpAnswer("HTTP/1.1 500 Internal Server Error", "text/plain", "boom"), TAfter::Keep},
     false,
     false,
     {}},
    {"Status503",
     {HttpAnswer("HTTP/1.1 503 Service Unavailable", "text/plain", "later"), TAfter::Keep},
     false,
     false,
     {}},
    {"HtmlAnswer",
     {HttpAnswer("HTTP/1.1 200 OK", "text/html; charset=utf-8", "<html><body>Log in</body></html>"),
      TAfter::Keep},
     false,
     true,
     {}},
    {"BrokenXml",
     {HttpAnswer("HTTP/1.1 207 Multi-Status", "application/xml; charset=utf-8",
                 "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/user/</d:multistatus>"),
      TAfter::Keep},
     false,
     true,
     {}},
    {"DroppedMidAnswer", {Unfinished, TAfter::Close}, false, false, {}},
    {"AnswerThatNeverEnds", {Unfinished, TAfter::Trickle}, true, false, {TMoment::PeriodicSync}},
    {"Stall", {"", TAfter::Hold}, true, false, {}},
};

const char* MomentName(TMoment M) {
    switch (M) {
    case TMoment::Start:
        return "Start";
    case TMoment::PeriodicSync:
        return "PeriodicSync";
    case TMoment::SyncCommand:
        return "SyncCommand";
    case TMoment::EditCommand:
        return "EditCommand";
    case TMoment::CleanUp:
        return "CleanUp";
    }
    return "";
}

const std::string Password = "S3cret-Dav-Pass";

bool ListsAnswered(const std::string& Answer) {
    return Answer.rfind("HTTP/1.1 200 Kelvora: 200 OK\r\n", 0) == 0 &&
           Answer.find("';'Shopping'\r\n") != std::string::npos &&
           Answer.find("';'Work'\r\n") != std::string::npos;
}

// The ID of the task of that title in a /Tasks answer ('ID';'Title';...).
std::string TaskID(const std::string& Answer, const std::string& Title) {
    const std::size_t title = Answer.find("';'" + Title + "';");
    const std::size_t start = Answer.rfind("\n'", title);
    if (title == std::string::npos || start == std::string::npos)
        return {};
    return Answer.substr(start + 2, title - start - 2);
}

std::string Todo(const std::string& UID, const std::string& Lines) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Kelvora tests//EN\r\nBEGIN:VTODO\r\nUID:" +
           UID + "\r\nDTSTAMP:20261201T080000Z\r\n" + Lines + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

void PrintTo(const TDavFault& Fault, std::ostream* Out) {
    *Out << Fault.Name;
}

class CalDAVFaults : public ::testing::TestWithParam<std::tuple<TDavFault, TMoment>> {
protected:
    // The clean-up's schedule matches every minute and cleans every list.
    CalDAVFaults() : FClock(MakeDateTime(2026, 12, 14, 12, 0, 50)) {
        FShopping = FDav.MakeCalendar("shopping", "Shopping");
        FDav.MakeCalendar("work", "Work");
        EXPECT_EQ(FDav.PutICal(FShopping + "milk.ics", Todo("milk", "SUMMARY:Buy milk\r\n")).Status, 201);
        EXPECT_EQ(
            FDav.PutICal(FShopping + "bread.ics", Todo("bread", "SUMMARY:Bread\r\nSTATUS:COMPLETED\r\n"))
                .Status,
            201);
        FFront.Intercept([this](const TFrontRequest& Request) -> std::optional<TFrontFault> {
            if (FFaulty && Failing(Request))
                return std::get<0>(GetParam()).Fault;
            return std::nullopt;
        });
        FBox.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nPort=" + std::to_string(FreePort()) +
                                                "\r\n[Purgelot]\r\nMode=2\r\nCron=* * * * *\r\nLists=\r\n"
                                                "[Cloud]\r\nBackend=CalDAV\r\n[CalDAV]\r\nURL=" +
                                                FFront.Origin() + FDav.HomePath() +
                                                "\r\nUser=anna\r\nPassword=" + Password + "\r\n");
    }

    // The request the moment is about: the discovery at the start, the reading of the list
    // "Shopping" in a synchronisation, the edit's PUT, the clean-up's DELETE.
    bool Failing(const TFrontRequest& Request) const {
        switch (std::get<1>(GetParam())) {
        case TMoment::Start:
            return Request.Method == "PROPFIND";
        case TMoment::PeriodicSync:
        case TMoment::SyncCommand:
            return Request.Method == "REPORT" && Request.Target == FShopping;
        case TMoment::EditCommand:
            return Request.Method == "PUT";
        case TMoment::CleanUp:
            return Request.Method == "DELETE";
        }
        return false;
    }
    std::size_t FailingRequests() {
        std::size_t n = 0;
        for (const TFrontRequest& r : FFront.Requests())
            n += Failing(r);
        return n;
    }

    TClockScope FClock;
    TSandbox FBox;
    TXandikosServer FDav;
    TTcpFront FFront{FDav.Port()};
    std::string FShopping;
    std::atomic<bool> FFaulty{false};
    boost::asio::io_context FLoop;
};

TEST_P(CalDAVFaults, ReadersGoOnOneLineNamesTheStepAndTheNextSyncRecovers) {
    const auto& [fault, moment] = GetParam();
    TKelvoraService service(FLoop);
    std::string milk;
    if (moment != TMoment::Start) {
        service.ServiceStart();
        ASSERT_TRUE(service.SyncTimerEnabled()) << ::testing::PrintToString(LogMessages());
        milk = TaskID(CommandAnswer(service.ServerPort(), "/Tasks"), "Buy milk");
        ASSERT_FALSE(milk.empty());
    }
    // A change on the server, so that a synchronisation has the list "Shopping" to read again.
    ASSERT_EQ(FDav.PutICal(FShopping + "apples.ics", Todo("apples", "SUMMARY:Apples\r\n")).Status, 201);
    const std::size_t logBefore = LogMessages().size();
    const std::size_t requestsBefore = FailingRequests();
    FFaulty = true;

    const auto began = std::chrono::steady_clock::now();
    std::future<std::string> run = std::async(std::launch::async, [&, moment = moment]() -> std::string {
        switch (moment) {
        case TMoment::Start:
            service.ServiceStart();
            return {};
        case TMoment::PeriodicSync:
            service.SyncTimerTimer();
            return {};
        case TMoment::SyncCommand:
            return CommandAnswer(service.ServerPort(), "/Sync");
        case TMoment::EditCommand:
            return CommandAnswer(service.ServerPort(), "/EditTask?ID=" + milk + "&TITLE=Buy%20oat%20milk");
        case TMoment::CleanUp:
            service.CleanerTimerTimer();
            return {};
        }
        return {};
    });
    bool readerAnsweredMeanwhile = false;
    if (moment != TMoment::Start) {
        // Once the server has the failing request, readers get the cache: as it was while the
        // server is silent, else perhaps what the failed step left.
        while (FailingRequests() == requestsBefore && run.wait_for(10ms) != std::future_status::ready) {
        }
        const std::string lists = CommandAnswer(service.ServerPort(), "/Lists");
        const std::string tasks = CommandAnswer(service.ServerPort(), "/Tasks");
        readerAnsweredMeanwhile = run.wait_for(0s) != std::future_status::ready;
        EXPECT_EQ(lists.rfind("HTTP/1.1 200 Kelvora: 200 OK\r\n", 0), 0u) << lists;
        EXPECT_EQ(tasks.rfind("HTTP/1.1 200 Kelvora: 200 OK\r\n", 0), 0u) << tasks;
        if (fault.Silent) {
            EXPECT_TRUE(ListsAnswered(lists)) << lists;
            EXPECT_NE(tasks.find("';'Buy "), std::string::npos) << tasks;
            EXPECT_TRUE(readerAnsweredMeanwhile) << "the reader waited for the silent server";
        }
    }
    const std::string answer = run.get();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // The client gave up by itself long before the server would have gone on (a trickle would
    // last ten minutes).
    EXPECT_LT(took, 100s);
    EXPECT_GT(FailingRequests(), requestsBefore) << "the fault was never met";

    std::vector<std::string> lines = LogMessages();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logBefore));
    const std::string verb = fault.XmlExpected ? "PARSE" : moment == TMoment::Start ? "PROPFIND" : "REPORT";
    switch (moment) {
    case TMoment::Start:
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "Service started");
        EXPECT_EQ(lines[1].rfind(verb + " Lists: ", 0), 0u) << lines[1];
        EXPECT_FALSE(service.SyncTimerEnabled()) << "a failed start leaves the timers off";
        break;
    case TMoment::PeriodicSync:
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind(verb + " Tasks: Shopping: ", 0), 0u) << lines[0];
        break;
    case TMoment::SyncCommand:
    case TMoment::EditCommand:
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        ASSERT_NE(answer.find("---\r\n"), std::string::npos) << answer;
        lines.push_back(answer.substr(0, answer.find("\r\n")) + " / " +
                        answer.substr(answer.find("---\r\n") + 5));
        while (!lines.back().empty() && (lines.back().back() == '\n' || lines.back().back() == '\r'))
            lines.back().pop_back();
        EXPECT_EQ(answer.find("HTTP/1.1 200 OK\r\n", answer.find("---\r\n")), std::string::npos) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 201 Created\r\n", answer.find("---\r\n")), std::string::npos)
            << answer;
        EXPECT_EQ(answer.find(Password), std::string::npos) << answer;
        break;
    case TMoment::CleanUp:
        // The run's message, then the notice that the run stopped on a line of its own.
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], "Purgelot unleashed.");
        EXPECT_EQ(lines[2], std::string(CleanerAbortNotice).substr(2));
        lines.pop_back();
        break;
    }
    const std::string& observed = lines.back();
    std::printf("| %s | %s | %.1f s | %s | %s |\n", fault.Name, MomentName(moment), took.count() / 1000.0,
                observed.c_str(),
                moment == TMoment::Start  ? "wait for the start"
                : readerAnsweredMeanwhile ? "at once"
                                          : "after it");

    // The server is back: the next synchronisation (after a failed start only /Sync runs one) logs
    // nothing and serves the server's data, the failed edit and deletion undone.
    FFaulty = false;
    const std::size_t logAfter = LogMessages().size();
    if (moment == TMoment::Start) {
        const std::string sync = CommandAnswer(service.ServerPort(), "/Sync");
        EXPECT_TRUE(sync.ends_with("---\r\nHTTP/1.1 200 OK\r\n")) << sync;
    } else {
        service.SyncTimerTimer();
    }
    std::vector<std::string> recovered = LogMessages();
    recovered.erase(recovered.begin(), recovered.begin() + static_cast<std::ptrdiff_t>(logAfter));
    // The first synchronisation ever says that the IDs are new.
    if (moment == TMoment::Start && !recovered.empty() &&
        recovered[0].rfind("CalDAV: no ID file at ", 0) == 0)
        recovered.erase(recovered.begin());
    EXPECT_TRUE(recovered.empty()) << ::testing::PrintToString(recovered);
    EXPECT_TRUE(ListsAnswered(CommandAnswer(service.ServerPort(), "/Lists")));
    const std::string tasks = CommandAnswer(service.ServerPort(), "/Tasks");
    EXPECT_NE(tasks.find("';'Buy milk';"), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("';'Bread';"), std::string::npos) << tasks;
    EXPECT_NE(tasks.find("';'Apples';"), std::string::npos) << tasks;
    service.ServiceStop();
    EXPECT_EQ(FBox.ReadFile("data/Kelvora.log").find(Password), std::string::npos);
}

std::vector<std::tuple<TDavFault, TMoment>> Rows() {
    std::vector<std::tuple<TDavFault, TMoment>> rows;
    for (const TDavFault& fault : Faults)
        for (const TMoment moment : {TMoment::Start, TMoment::PeriodicSync, TMoment::SyncCommand,
                                     TMoment::EditCommand, TMoment::CleanUp}) {
            const bool writes = moment == TMoment::EditCommand || moment == TMoment::CleanUp;
            if ((fault.XmlExpected && writes) ||
                (!fault.Only.empty() &&
                 std::find(fault.Only.begin(), fault.Only.end(), moment) == fault.Only.end()))
                continue;
            rows.emplace_back(fault, moment);
        }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFaultAtEveryMoment, CalDAVFaults, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<std::tuple<TDavFault, TMoment>>& Info) {
                             return std::string(std::get<0>(Info.param).Name) + "_" +
                                    MomentName(std::get<1>(Info.param));
                         });

// A server that never takes the connection (its packets dropped) is given up after the connect
// time-out, with one line; the service stays up and answers.
TEST(CalDAVConnectFault, AServerThatNeverTakesTheConnectionIsGivenUpAfterTheConnectTimeOut) {
    TClockScope clock(MakeDateTime(2026, 12, 14, 12, 0, 50));
    TSandbox box;
    TBlackHole hole;
    box.WriteFile("data/Settings.cfg",
                  "[Wunderlist]\r\nPort=" + std::to_string(FreePort()) +
                      "\r\n[Cloud]\r\nBackend=CalDAV\r\n[CalDAV]\r\nURL=http://127.0.0.1:" +
                      std::to_string(hole.Port()) + "/user/calendars/\r\nUser=anna\r\nPassword=" + Password +
                      "\r\n");
    boost::asio::io_context loop;
    TKelvoraService service(loop);
    const auto began = std::chrono::steady_clock::now();
    service.ServiceStart();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Far below the stall limit and the whole-request limit, so it was the connect limit.
    EXPECT_LT(took, 29s);
    const std::vector<std::string> lines = LogMessages();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Service started");
    EXPECT_EQ(lines[1].rfind("PROPFIND Lists: ", 0), 0u) << lines[1];
    std::printf("| ConnectNeverTaken | Start | %.1f s | %s | wait for the start |\n", took.count() / 1000.0,
                lines[1].c_str());
    EXPECT_EQ(CommandAnswer(service.ServerPort(), "/Lists").rfind("HTTP/1.1 200 Kelvora: ", 0), 0u);
    service.ServiceStop();
    EXPECT_EQ(box.ReadFile("data/Kelvora.log").find(Password), std::string::npos);
}

} // namespace
} // namespace kelvora::test
