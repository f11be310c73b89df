// The service module in this process against the simulated cloud: the timers and their ticks.
#include "common/CloudSim.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "service/KelvoraService.h"
#include "shell/Paths.h"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/io_context.hpp>

namespace kelvora::test {
namespace {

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
    ServiceTimers() : FClock(MakeDateTime(2026, 12, 14, 12, 0, 50)) { SetClock(&FClock); }
    ~ServiceTimers() override { SetClock(nullptr); }

    void WriteSettings(const std::string& code, const std::string& purgelot) {
        const TCloudSettings c = FSim.CloudSettings();
        FBox.WriteFile("data/Settings.cfg",
                       "[Wunderlist]\r\nPort=0\r\nAuthCode=" + code + "\r\n[Purgelot]\r\n" + purgelot +
                           "[Cloud]\r\nClientID=" + c.ClientID + "\r\nClientSecret=" + c.ClientSecret +
                           "\r\nAPIHost=" + c.APIHost + "\r\nAuthHost=" + c.AuthHost +
                           "\r\nCAFile=" + c.CAFile + "\r\n");
    }

    TFixedClock FClock;
    Sandbox FBox;
    CloudSim FSim;
    boost::asio::io_context FLoop;
};

TEST_F(ServiceTimers, OnlyASuccessfulFirstSyncEnablesTheTimers) {
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good);
        WriteSettings(good ? "goodcode" : "badcode", "");
        TKelvoraService service(FLoop);
        service.ServiceStart();
        EXPECT_EQ(service.SyncTimerEnabled(), good);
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

TEST_F(ServiceTimers, SyncTickLogsOnlyFailures) {
    WriteSettings("goodcode", "");
    TKelvoraService service(FLoop);
    service.ServiceStart();
    const std::size_t before = LogMessages().size();
    service.SyncTimerTimer();
    EXPECT_EQ(LogMessages().size(), before);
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
    EXPECT_EQ(service.CleanerTimerInterval(), 10000) << "60000 minus 50 seconds";
    EXPECT_TRUE(service.CleanerTimerEnabled());
    bool breadLeft = false;
    const nlohmann::json state = FSim.State();
    for (const auto& t : state["tasks"])
        breadLeft = breadLeft || t["id"] == 103;
    EXPECT_FALSE(breadLeft) << "the completed task of list 1 was deleted";
    service.ServiceStop();
}

} // namespace
} // namespace kelvora::test
