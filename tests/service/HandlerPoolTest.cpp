#include "service/HandlerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until the gate opens, counting how many run at once.
class TGate {
public:
    THandlerPool::TJob Job() {
        return [this] {
            std::unique_lock<std::mutex> lock(FLock);
            ++Started;
            ++FRunning;
            MostAtOnce = std::max(MostAtOnce, FRunning);
            FChanged.notify_all();
            FChanged.wait(lock, [this] { return FOpen; });
            --FRunning;
            ++Finished;
            FChanged.notify_all();
        };
    }
    // False when it did not happen within a generous time.
    bool WaitFor(const int& Count, int Value) {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, 20s, [&] { return Count >= Value; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(FLock);
        FOpen = true;
        FChanged.notify_all();
    }
    int Count(const int& Value) {
        std::lock_guard<std::mutex> guard(FLock);
        return Value;
    }

    int Started = 0;
    int Finished = 0;
    int MostAtOnce = 0;

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FRunning = 0;
    bool FOpen = false;
};

TEST(HandlerPool, RunsJobsAtOnceUpToTheBoundAndQueuesTheRest) {
    TGate gate;
    THandlerPool pool(2);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.Submit(gate.Job()));
    ASSERT_TRUE(gate.WaitFor(gate.Started, 2));
    EXPECT_EQ(gate.Count(gate.Started), 2) << "the queued jobs wait for a thread";
    gate.Open();
    ASSERT_TRUE(gate.WaitFor(gate.Finished, 5));
    EXPECT_EQ(gate.Count(gate.MostAtOnce), 2);
}

TEST(HandlerPool, AJobThatRaisesLeavesItsThreadServingTheNext) {
    THandlerPool pool(1);
    ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("job failed"); }));
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
}

TEST(HandlerPool, StopDropsTheWaitingJobsWaitsForTheRunningOnesAndRefusesNewOnes) {
    TGate gate;
    THandlerPool pool(1);
    ASSERT_TRUE(pool.Submit(gate.Job()));
    ASSERT_TRUE(gate.WaitFor(gate.Started, 1));
    std::atomic<bool> queuedRan = false;
    ASSERT_TRUE(pool.Submit([&] { queuedRan = true; }));
    std::atomic<bool> stopped = false;
    std::thread stopper([&] {
        pool.Stop();
        stopped = true;
    });
    // Once a job is refused the stop has begun; the jobs accepted until then wait in the queue, as
    // the one thread is busy.
    std::atomic<int> lateRan = 0;
    while (pool.Submit([&] { ++lateRan; }))
        std::this_thread::yield();
    // Stop returns only after the running job has ended.
    EXPECT_FALSE(stopped);
    gate.Open();
    stopper.join();
    EXPECT_EQ(gate.Count(gate.Finished), 1);
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(lateRan, 0);
    EXPECT_FALSE(pool.Submit([&] { queuedRan = true; }));
    EXPECT_FALSE(queuedRan);
}

} // namespace
} // namespace kelvora::test
