#include "shell/Log.h"
#include "common/ChildProcess.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvora::test {
namespace {

// Installs a fixed clock for the life of the test.
class ClockGuard {
public:
    explicit ClockGuard(TDateTime t) : FClock(t) { SetClock(&FClock); }
    ~ClockGuard() { SetClock(nullptr); }
    void Set(TDateTime t) { FClock.Set(t); }

private:
    TFixedClock FClock;
};

TEST(WriteLog, StampsLinesAndCreatesTheFolder) {
    Sandbox box;
    ClockGuard clock(MakeDateTime(2016, 3, 1, 9, 5, 3));
    const std::string path = box.Path("deep/er/Kelvora.log");
    WriteLog(path, "Service started");
    WriteLog(path, "Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x82\xAC");
    EXPECT_EQ(ReadFileBytes(path), "01.03.2016 09:05:03 ->   Service started\r\n"
                                   "01.03.2016 09:05:03 ->   Gr\xFC\xDF"
                                   "e \x80\r\n");
    EXPECT_FALSE(FileExists(LockFile()));
}

TEST(WriteLog, DropsTheLineWhenTheLockStaysBusyAndRemovesTheLock) {
    Sandbox box;
    WriteFileAtomic(LockFile(), "", 0644);
    WriteLog(LogFile(), "lost");
    EXPECT_FALSE(FileExists(LogFile()));
    EXPECT_FALSE(FileExists(LockFile()));
    WriteLog(LogFile(), "kept");
    EXPECT_NE(ReadFileBytes(LogFile()).find("kept"), std::string::npos);
}

TEST(CutLog, KeepsLinesByDayBoundary) {
    const std::string log = "01.03.2016 10:00:00 ->   old day\r\n"
                            "Continuation line without stamp\r\n"
                            "\r\n"
                            "nospace\r\n"
                            "31.02.2016 10:00:00 ->   impossible date\r\n"
                            "14.03.2016 23:59:59 ->   yesterday\r\n"
                            "15.03.2016 00:00:00 ->   today\n";
    const struct {
        TDateTime Now;
        int Days;
        const char* Expected;
    } cases[] = {
        {MakeDateTime(2016, 3, 15, 0, 0, 0), 14,
         "01.03.2016 10:00:00 ->   old day\r\n14.03.2016 23:59:59 ->   yesterday\r\n"
         "15.03.2016 00:00:00 ->   today\r\n"},
        {MakeDateTime(2016, 3, 15, 0, 0, 1), 14,
         "14.03.2016 23:59:59 ->   yesterday\r\n15.03.2016 00:00:00 ->   today\r\n"},
        {MakeDateTime(2016, 3, 15, 0, 0, 1), 0, ""},
        {MakeDateTime(2016, 3, 15, 0, 0, 0), 0, "15.03.2016 00:00:00 ->   today\r\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        ClockGuard clock(c.Now);
        WriteFileAtomic(LogFile(), log, 0640);
        CutLog(c.Days);
        EXPECT_EQ(ReadFileBytes(LogFile()), c.Expected) << c.Days;
        EXPECT_FALSE(FileExists(LockFile()));
    }
}

TEST(CutLog, MissingLogRaisesAndFreesTheLock) {
    Sandbox box;
    EXPECT_THROW(CutLog(14), std::exception);
    EXPECT_FALSE(FileExists(LockFile()));
}

// The second process of the stress test: writes its lines when asked to through the environment.
TEST(LogStressChild, WriteLines) {
    const char* tag = std::getenv("KELVORA_LOG_STRESS_TAG");
    if (!tag)
        GTEST_SKIP() << "runs only as the second process of the stress test";
    InitDataPaths();
    for (int i = 0; i < 2000; ++i)
        WriteLog(LogFile(), std::string(tag) + " line " + std::to_string(i));
}

TEST(WriteLog, ThreadsAndASecondProcessLoseNoLine) {
    Sandbox box;
    ChildProcess child({"/proc/self/exe", "--gtest_filter=LogStressChild.WriteLines"},
                       {{"KELVORA_LOG_STRESS_TAG", "proc"}, {"KELVORA_DATA_DIR", box.DataDir()}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i)
                WriteLog(LogFile(), "thread" + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads)
        th.join();
    ASSERT_EQ(child.Wait(std::chrono::seconds(120)), 0);

    const std::string text = ReadFileBytes(LogFile());
    std::map<std::string, int> seen;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        const std::string line = text.substr(pos, end - pos);
        ASSERT_EQ(line.size() > 25 ? line.substr(19, 6) : "", " ->   ") << line;
        ++seen[line.substr(25)];
        pos = end + 2;
    }
    std::vector<std::string> tags = {"proc"};
    for (int t = 0; t < 8; ++t)
        tags.push_back("thread" + std::to_string(t));
    for (const auto& tag : tags)
        for (int i = 0; i < 2000; ++i)
            EXPECT_EQ(seen[tag + " line " + std::to_string(i)], 1) << tag << " " << i;
    EXPECT_EQ(seen.size(), 9u * 2000u);
}

TEST(WaitPumping, EndsEarlyOnShutdown) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RequestShutdown();
    });
    const auto start = TickCount();
    WaitPumping(60000);
    stopper.join();
    ResetShutdown();
    EXPECT_LT(TickCount() - start, 30000u);
}

} // namespace
} // namespace kelvora::test
