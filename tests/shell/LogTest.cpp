/*
 * Tests the log writer, the cross-process log lock, and the clearing and cutting of the log, all
 * in a sandboxed data folder. Tests for child processes run this same binary filtered to one test.
 * They skip unless their parent's environment variable is set, and they report through stdout
 * lines the parent waits for. TTestClock and TWaitCounter replace real waits with a pump hook that
 * counts each wait and moves the tick count by its length. A case can then act at a chosen wait
 * and still run instantly. The cases fix when a lock is waited for, taken over, left or removed.
 */
#include "shell/Log.h"
#include "common/ChildProcess.h"
#include "common/ClockScope.h"
#include "common/Sandbox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Wait.h"
#include "shell/Paths.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelvora::test {
namespace {

// A fixed local time whose tick count the pump hook moves on, so the log's waits pass at once on
// the thread that installed the hook.
class TTestClock : public TFixedClock {
public:
    using TFixedClock::TFixedClock;
    // The base tick count plus whatever the pump hook has added, so time passes only as the log's
    // own waits pass.
    std::uint64_t Ticks() const override { return TClock::Ticks() + FOffset.load(); }
    void Advance(int Ms) { FOffset += static_cast<std::uint64_t>(Ms); }

private:
    // Atomic, so a thread other than the waiting one reads a whole value.
    std::atomic<std::uint64_t> FOffset{0};
};

// Makes WaitPumping on this thread pass its time at once and count the waits; `OnWait` runs in
// each wait with the number of waits so far.
class TWaitCounter {
public:
    // The hook counts the wait, runs OnWait with the new count, then advances the clock by the
    // wait's length. The first wait therefore sees 1, and every wait ends at once.
    TWaitCounter(TTestClock& Clock, std::function<void(int)> OnWait = {}) {
        SetPumpHook([this, &Clock, OnWait](int Ms) {
            ++FWaits;
            if (OnWait)
                OnWait(FWaits);
            Clock.Advance(Ms);
        });
    }
    // Clears the hook, which captures this object and the clock, so waits after its end are real
    // again. Copying is deleted because of the same captured pointer.
    ~TWaitCounter() { SetPumpHook(nullptr); }
    TWaitCounter(const TWaitCounter&) = delete;
    TWaitCounter& operator=(const TWaitCounter&) = delete;
    int Waits() const { return FWaits; }

private:
    int FWaits = 0;
};

// Another process that takes the log's lock and holds it until told to release it or killed.
TEST(LogLockHolderChild, Hold) {
    // Runs only when started by TLockHolder, which sets this variable.
    if (!std::getenv("KELVORA_LOG_HOLDER"))
        GTEST_SKIP() << "runs only as the lock holder of other tests";
    // Takes its paths from the KELVORA_DATA_DIR the parent passes, so the lock it takes is in the
    // parent's sandbox.
    InitDataPaths();
    TLogLock lock;
    ASSERT_TRUE(lock.TryAcquire());
    // Printed only after the lock is taken; the parent's constructor waits for this line.
    std::printf("held\n");
    std::fflush(stdout);
    // Polls every 10 ms for the release file and gives up after 12000 polls, about two minutes, so
    // an abandoned child still ends and frees the lock.
    for (int i = 0; i < 12000 && !FileExists(DataDir() + "release"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.Release();
    std::printf("released\n");
    std::fflush(stdout);
}

class TLockHolder {
public:
    TLockHolder()
        : FChild({"/proc/self/exe", "--gtest_filter=LogLockHolderChild.Hold"},
                 {{"KELVORA_LOG_HOLDER", "1"}, {"KELVORA_DATA_DIR", DataDir()}}) {
        // Blocks until the child holds the lock, so the case starts with the lock file already in
        // place.
        EXPECT_TRUE(FChild.WaitForLine("held").has_value());
    }
    pid_t Pid() const { return FChild.Pid(); }
    void Release() {
        // The marker file ends the child's polling; the child then frees the lock, prints
        // "released" and must exit with 0.
        WriteFileAtomic(DataDir() + "release", "");
        EXPECT_TRUE(FChild.WaitForLine("released").has_value());
        EXPECT_EQ(FChild.Wait(), 0);
    }
    void Kill() {
        // SIGKILL gives the child no chance to release, so the lock file stays behind naming a
        // process that has ended; Wait reaps the child.
        FChild.Signal(SIGKILL);
        FChild.Wait();
    }

private:
    TChildProcess FChild;
};

// The pid the lock file names, 0 without a lock file, -1 when it names nobody.
pid_t LockOwnerPid() {
    const auto owner = TLogLock::ReadOwner();
    return !owner ? 0 : owner->Known ? owner->Pid : -1;
}

TEST(WriteLog, StampsLinesAndCreatesTheFolder) {
    TSandbox box;
    TClockScope clock(MakeDateTime(2016, 3, 1, 9, 5, 3));
    const std::string path = box.Path("deep/er/Kelvora.log");
    WriteLog(path, "Service started");
    WriteLog(path, "Gr\xC3\xBC\xC3\x9F"
                   "e \xE2\x82\xAC");
    // The UTF-8 text is stored in single-byte form, as the expected bytes show, and each line is
    // stamped with the fixed clock and ended with CR LF.
    EXPECT_EQ(ReadFileBytes(path), "01.03.2016 09:05:03 ->   Service started\r\n"
                                   "01.03.2016 09:05:03 ->   Gr\xFC\xDF"
                                   "e \x80\r\n");
    EXPECT_FALSE(FileExists(LockFile()));
}

TEST(WriteLog, DropsTheLineWhenTheLockStaysBusyAndRemovesTheLock) {
    TSandbox box;
    // An empty lock file names no owner. The writer waits, gives up, drops the line and removes
    // the lock, so the next line is written.
    WriteFileAtomic(LockFile(), "", 0644);
    WriteLog(LogFile(), "lost");
    EXPECT_FALSE(FileExists(LogFile()));
    EXPECT_FALSE(FileExists(LockFile()));
    WriteLog(LogFile(), "kept");
    EXPECT_NE(ReadFileBytes(LogFile()).find("kept"), std::string::npos);
}

TEST(WriteLog, OnlyTheOwnerRemovesTheLockAndTheLockOfAnEndedProcessIsTakenOver) {
    enum TKind { liveHolder, endedHolder, namesNobody, leftByThisProcess };
    const struct {
        const char* Name;
        TKind Lock;
        bool Written;
        bool LockLeft;
    } cases[] = {
        {"a running process holds it", liveHolder, false, true},
        {"its process has ended", endedHolder, true, false},
        {"it names nobody", namesNobody, false, false},
        {"this process left it behind", leftByThisProcess, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSandbox box;
        std::unique_ptr<TLockHolder> holder;
        if (c.Lock == liveHolder || c.Lock == endedHolder)
            holder = std::make_unique<TLockHolder>();
        if (c.Lock == endedHolder)
            holder->Kill();
        // A lock naming nobody: the line is dropped as with a busy lock, but the lock file is
        // removed.
        if (c.Lock == namesNobody)
            WriteFileAtomic(LockFile(), "", 0640);
        // A lock with this process's own pid and start time counts as left behind by this process;
        // it is taken over and the line written.
        if (c.Lock == leftByThisProcess)
            WriteFileAtomic(
                LockFile(),
                std::to_string(::getpid()) + " " + std::to_string(ProcessStartTime(::getpid())) + "\n", 0640);
        WriteLog(LogFile(), "the line");
        EXPECT_EQ(FileExists(LogFile()) && ReadFileBytes(LogFile()).find("the line") != std::string::npos,
                  c.Written);
        EXPECT_EQ(FileExists(LockFile()), c.LockLeft);
        if (c.Lock == liveHolder) {
            // A live holder's lock survives the write untouched and still names the holder.
            EXPECT_EQ(LockOwnerPid(), holder->Pid());
            holder->Release();
            EXPECT_FALSE(FileExists(LockFile()));
        }
    }
}

TEST(LogLock, ReleaseLeavesALockThatIsNoLongerItsOwn) {
    TSandbox box;
    TLogLock mine;
    ASSERT_TRUE(mine.TryAcquire());
    TLogLock second;
    // A second lock object in the same process is refused too, with EEXIST, the error for a file
    // that already exists.
    EXPECT_FALSE(second.TryAcquire()) << "held by this process already";
    EXPECT_EQ(second.Error(), EEXIST);
    // Somebody broke the lock by hand and another process took it.
    ASSERT_EQ(::unlink(LockFile().c_str()), 0);
    TLockHolder holder;
    // Release finds the file no longer names this lock and leaves it, so the other process still
    // owns it.
    mine.Release();
    EXPECT_EQ(LockOwnerPid(), holder.Pid());
    holder.Release();
}

TEST(ClearLog, EmptiesTheLogUnderTheLockUnlessAnotherProcessHoldsIt) {
    TSandbox box;
    TTestClock clock(MakeDateTime(2016, 3, 1, 9, 5, 3));
    const TClockScope scope(clock);
    WriteFileAtomic(LogFile(), "01.03.2016 09:00:00 ->   old\r\n", 0640);
    {
        TLockHolder holder;
        // While another live process holds the lock, ClearLog returns false and leaves both the
        // log and the lock as they were.
        EXPECT_FALSE(ClearLog());
        EXPECT_EQ(ReadFileBytes(LogFile()), "01.03.2016 09:00:00 ->   old\r\n");
        EXPECT_EQ(LockOwnerPid(), holder.Pid());
        holder.Release();
    }
    EXPECT_TRUE(ClearLog());
    // A cleared log holds only the stamped line announcing the clear.
    EXPECT_EQ(ReadFileBytes(LogFile()), "01.03.2016 09:05:03 ->   Logfile cleared.\r\n");
    EXPECT_FALSE(FileExists(LockFile()));
    {
        TLockHolder holder;
        holder.Kill();
        EXPECT_TRUE(ClearLog()) << "the lock of an ended process is taken over";
    }
}

TEST(CutLog, KeepsLinesByDayBoundary) {
    const std::string log = "01.03.2016 10:00:00 ->   old day\r\n"
                            "Continuation line without stamp\r\n"
                            "\r\n"
                            "nospace\r\n"
                            "31.02.2016 10:00:00 ->   impossible date\r\n"
                            "14.03.2016 23:59:59 ->   yesterday\r\n"
                            "15.03.2016 00:00:00 ->   today\n";
    // A line stays when now minus the start of its day is at most Days days. At 15.03 00:00:00
    // with 14 days, 01.03 began exactly 14 days before, so its line stays; one second later that
    // day is past the limit and its line goes. With 0 days, only lines of a day that began no
    // earlier than now survive. Lines with no valid stamp go even after a kept line, and the last
    // line gains CR LF.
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
        TSandbox box;
        TClockScope clock(c.Now);
        WriteFileAtomic(LogFile(), log, 0640);
        CutLog(c.Days);
        EXPECT_EQ(ReadFileBytes(LogFile()), c.Expected) << c.Days;
        EXPECT_FALSE(FileExists(LockFile()));
    }
}

TEST(CutLog, MissingLogRaisesAndFreesTheLock) {
    TSandbox box;
    // The missing log throws, and the lock taken for the cut is still removed.
    EXPECT_THROW(CutLog(14), std::exception);
    EXPECT_FALSE(FileExists(LockFile()));
}

TEST(CutLog, WaitsForALockOfAnotherProcess) {
    enum TAction { release, keep, killFirst, namesNobody };
    const struct {
        const char* Name;
        TAction Lock;
        int ReleaseAtWait;
        // Waits is how many waits the cut makes. A live or nameless lock is waited for 11 times,
        // while the lock of an ended process is taken with no wait. ReleaseAtWait 0 never matches,
        // because the count starts at 1.
        int Waits;
        bool Cut;
    } cases[] = {
        {"released during the third wait", release, 3, 3, true},
        {"held by a running process throughout", keep, 0, 11, false},
        {"its process ended before", killFirst, 0, 0, true},
        {"a lock file naming nobody is taken after the last wait", namesNobody, 0, 11, true},
    };
    const std::string log = "01.03.2016 10:00:00 ->   old\r\n15.03.2016 09:00:00 ->   new\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSandbox box;
        TTestClock clock(MakeDateTime(2016, 3, 15, 12, 0, 0));
        const TClockScope scope(clock);
        WriteFileAtomic(LogFile(), log, 0640);
        std::unique_ptr<TLockHolder> holder;
        if (c.Lock == namesNobody)
            WriteFileAtomic(LockFile(), "", 0640);
        else
            holder = std::make_unique<TLockHolder>();
        if (c.Lock == killFirst)
            holder->Kill();
        TWaitCounter waits(clock, [&](int N) {
            if (N == c.ReleaseAtWait)
                holder->Release();
        });
        if (c.Cut) {
            CutLog(1);
            EXPECT_EQ(ReadFileBytes(LogFile()), "15.03.2016 09:00:00 ->   new\r\n");
            EXPECT_FALSE(FileExists(LockFile()));
        } else {
            try {
                CutLog(1);
                ADD_FAILURE() << "the cut took a running process's lock";
            } catch (const std::runtime_error& e) {
                // Giving up on a live lock throws an error naming the holder's pid, and leaves the
                // log and the holder's lock as they were.
                EXPECT_NE(std::string(e.what()).find(std::to_string(holder->Pid())), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(ReadFileBytes(LogFile()), log);
            EXPECT_EQ(LockOwnerPid(), holder->Pid());
            holder->Release();
        }
        EXPECT_EQ(waits.Waits(), c.Waits);
    }
}

TEST(CutLog, ThisProcessKeepsLoggingWhileTheCutWaitsForAnotherProcess) {
    TSandbox box;
    TTestClock clock(MakeDateTime(2016, 3, 15, 12, 0, 0));
    const TClockScope scope(clock);
    WriteFileAtomic(LogFile(), "", 0640);
    TLockHolder holder;
    std::future<void> writer;
    bool writtenDuringTheWait = false;
    // At the first wait the holder lets go and a writer thread of this process logs. The writer
    // must finish within 10 seconds while the cut is still in that wait, so the cut's wait blocks
    // no writer of its own process.
    TWaitCounter waits(clock, [&](int N) {
        if (N != 1)
            return;
        holder.Release();
        writer = std::async(std::launch::async, [] { WriteLog(LogFile(), "during the wait"); });
        writtenDuringTheWait = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    CutLog(1);
    writer.wait();
    EXPECT_TRUE(writtenDuringTheWait) << "a writer of this process waited for the cut's wait";
    // The cut runs after that line; the line is stamped today, so it falls within 1 day and is
    // kept.
    EXPECT_EQ(ReadFileBytes(LogFile()), "15.03.2016 12:00:00 ->   during the wait\r\n");
}

TEST(CutLog, LinesAcrossReadPiecesAndLongLines) {
    TSandbox box;
    TTestClock clock(MakeDateTime(2016, 3, 15, 12, 0, 0));
    const TClockScope scope(clock);
    const std::string keep = "15.03.2016 09:00:00 ->   ";
    const std::string drop = "01.03.2016 09:00:00 ->   ";
    // A CR LF split between two pieces of 64 KiB, a kept line longer than a piece, a line whose
    // text before its first blank is longer than a piece, and a last line without its line end.
    std::string first = keep + "a";
    // Pads the first line to 65535 bytes, so its CR is the last byte of the first 64 KiB piece and
    // its LF the first byte of the next piece.
    first += std::string(65535 - first.size(), 'a');
    const std::string longKept = keep + std::string(200000, 'b');
    const std::string longHead = std::string(100000, '1') + " x";
    // The line ends are mixed: CR LF, CR alone, LF alone, and none at the very end.
    const std::string log =
        first + "\r\n" + drop + "gone\r" + longKept + "\n" + longHead + "\r\n" + "\r\n" + keep + "last";
    WriteFileAtomic(LogFile(), log, 0640);
    CutLog(1);
    // Every kept line ends in CR LF. The old dated line, the long line without a stamp and the
    // empty line are dropped.
    EXPECT_TRUE(ReadFileBytes(LogFile()) == first + "\r\n" + longKept + "\r\n" + keep + "last\r\n");
}

// The cut of a large log in a process of its own, reporting how much its peak memory grew.
TEST(LogCutMemoryChild, CutBigLog) {
    if (!std::getenv("KELVORA_LOG_CUT_MEMORY"))
        GTEST_SKIP() << "runs only as the second process of the memory test";
    InitDataPaths();
    // ru_maxrss is the peak resident size in kilobytes, so the difference is how much the cut
    // raised the peak.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    CutLog(14);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    std::printf("grew=%ld\n", after.ru_maxrss - before.ru_maxrss);
    std::fflush(stdout);
}

TEST(CutLog, ALargeLogIsCutWithoutHoldingItInMemory) {
    TSandbox box;
    // About 100 MB, half of it older than 14 days.
    std::string log;
    const std::string text(70, 'x');
    // Each line is 25 stamp bytes, 70 x's and CR LF, 97 bytes in all. 1,200,000 lines make
    // 116,400,000 bytes, alternating a far-future year that is kept with 2016, which is dropped.
    for (int i = 0; i < 1200000; ++i)
        log += (i % 2 ? "01.01.2016 10:00:00 ->   " : "01.01.2999 10:00:00 ->   ") + text + "\r\n";
    WriteFileAtomic(LogFile(), log, 0640);
    // Every line has the same length, so exactly half the bytes remain.
    const std::size_t kept = log.size() / 2;
    log.clear();
    log.shrink_to_fit();
    TChildProcess child({"/proc/self/exe", "--gtest_filter=LogCutMemoryChild.CutBigLog"},
                        {{"KELVORA_LOG_CUT_MEMORY", "1"}, {"KELVORA_DATA_DIR", box.DataDir()}});
    const auto grew = child.WaitForLine("grew=", std::chrono::seconds(120));
    ASSERT_TRUE(grew.has_value());
    ASSERT_EQ(child.Wait(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kept);
    // A peak growth under 32 MB against a log of over 100 MB shows the cut streamed the file
    // instead of loading it whole.
    EXPECT_LT(std::stol(*grew), 32L * 1024) << "kilobytes";
}

// Installs a pump hook whose handler logs and waits itself, then makes this thread wait in the log
// code: a flush with a busy lock, and a cut waiting for another process's lock.
TEST(LogPumpChild, HandlersThatLogAndWait) {
    if (!std::getenv("KELVORA_LOG_PUMP_CHILD"))
        GTEST_SKIP() << "runs only as the second process of the pump test";
    InitDataPaths();
    TTestClock clock(MakeDateTime(2016, 3, 15, 12, 0, 0));
    const TClockScope scope(clock);
    int depth = 0;
    int handled = 0;
    // The hook logs and waits on its first entry. depth stops the nested WaitPumping from running
    // that body again, while every call still advances the clock so each wait ends.
    SetPumpHook([&](int Ms) {
        if (depth == 0) {
            ++depth;
            ++handled;
            WriteLog(LogFile(), "from a handler");
            WaitPumping(5);
            --depth;
        }
        clock.Advance(Ms);
    });
    // An empty lock file makes WriteLog wait, which runs the hook.
    WriteFileAtomic(LockFile(), "", 0640);
    WriteLog(LogFile(), "while the lock is busy");
    // A fresh log and lock, so the cut also waits on a lock naming nobody and runs the hook from
    // inside its wait.
    WriteFileAtomic(LogFile(), "", 0640);
    WriteFileAtomic(LockFile(), "", 0640);
    CutLog(14);
    EXPECT_GT(handled, 0);
    WaitPumping(10);
    SetPumpHook(nullptr);
    EXPECT_NE(ReadFileBytes(LogFile()).find("from a handler"), std::string::npos);
    std::printf("survived\n");
    std::fflush(stdout);
}

TEST(WaitPumping, HandlersRunByTheLogsWaitsMayLogAndWait) {
    TSandbox box;
    TChildProcess child({"/proc/self/exe", "--gtest_filter=LogPumpChild.HandlersThatLogAndWait"},
                        {{"KELVORA_LOG_PUMP_CHILD", "1"}, {"KELVORA_DATA_DIR", box.DataDir()}});
    // A hang or crash in the handlers shows here as no "survived" within 60 seconds, rather than
    // as a stuck test run.
    EXPECT_TRUE(child.WaitForLine("survived", std::chrono::seconds(60)).has_value()) << "the child hangs";
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

// A clock whose tick count fails while armed: an error in the middle of a flush.
class TFailingTicks : public TFixedClock {
public:
    using TFixedClock::TFixedClock;
    // Throws instead of returning ticks while armed, so a flush that asks for the ticks fails.
    std::uint64_t Ticks() const override {
        if (Armed)
            throw std::runtime_error("injected failure");
        return TClock::Ticks();
    }
    std::atomic<bool> Armed{false};
};

TEST(LogFlushFailureChild, LaterLinesAreWritten) {
    if (!std::getenv("KELVORA_LOG_FLUSH_FAILURE"))
        GTEST_SKIP() << "runs only as the second process of the flush failure test";
    InitDataPaths();
    TFailingTicks clock(MakeDateTime(2016, 3, 15, 12, 0, 0));
    const TClockScope scope(clock);
    // The first line's flush fails and that line is lost. Later lines, from another thread and
    // from this one, must still be written, so the failure left nothing behind that stops logging.
    clock.Armed = true;
    WriteLog(LogFile(), "lost in the failure");
    clock.Armed = false;
    std::thread other([] { WriteLog(LogFile(), "from another thread"); });
    other.join();
    WriteLog(LogFile(), "after the failure");
    EXPECT_EQ(ReadFileBytes(LogFile()), "15.03.2016 12:00:00 ->   from another thread\r\n"
                                        "15.03.2016 12:00:00 ->   after the failure\r\n");
    std::printf("survived\n");
    std::fflush(stdout);
}

TEST(WriteLog, AFailureInAFlushDoesNotStopLogging) {
    TSandbox box;
    TChildProcess child({"/proc/self/exe", "--gtest_filter=LogFlushFailureChild.LaterLinesAreWritten"},
                        {{"KELVORA_LOG_FLUSH_FAILURE", "1"}, {"KELVORA_DATA_DIR", box.DataDir()}});
    EXPECT_TRUE(child.WaitForLine("survived", std::chrono::seconds(60)).has_value()) << "the child hangs";
    EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

// The second process of the stress test: writes its lines when asked to through the environment.
TEST(LogStressChild, WriteLines) {
    // The tag marks this child's lines and tells it that the stress test started it.
    const char* tag = std::getenv("KELVORA_LOG_STRESS_TAG");
    if (!tag)
        GTEST_SKIP() << "runs only as the second process of the stress test";
    InitDataPaths();
    for (int i = 0; i < 2000; ++i)
        WriteLog(LogFile(), std::string(tag) + " line " + std::to_string(i));
}

TEST(WriteLog, ThreadsAndASecondProcessLoseNoLine) {
    TSandbox box;
    TChildProcess child({"/proc/self/exe", "--gtest_filter=LogStressChild.WriteLines"},
                        {{"KELVORA_LOG_STRESS_TAG", "proc"}, {"KELVORA_DATA_DIR", box.DataDir()}});
    std::vector<std::thread> threads;
    // Eight threads here and the child each write 2000 lines at the same time, 18,000 lines
    // through one log.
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
        // The stamp takes 19 characters and the arrow 6, so the text starts at index 25.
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
    // 18,000 distinct texts, each seen once: no line was lost, doubled or mixed with another.
    EXPECT_EQ(seen.size(), 9u * 2000u);
}

} // namespace
} // namespace kelvora::test
