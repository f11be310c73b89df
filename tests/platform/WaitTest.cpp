#include "platform/Wait.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>
#include <thread>

namespace kelvora::test {
namespace {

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

// The event loop runs only on the thread that installed it, and not while that thread holds a
// TNoPumping (the log's work).
TEST(WaitPumping, PumpsOnlyOnTheHooksThreadAndNeverUnderNoPumping) {
    int pumped = 0;
    SetPumpHook([&](int Ms) {
        ++pumped;
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    });
    WaitPumping(5);
    EXPECT_GT(pumped, 0);

    pumped = 0;
    std::thread([] { WaitPumping(5); }).join();
    {
        const TNoPumping noPumping;
        WaitPumping(5);
    }
    SetPumpHook(nullptr);
    EXPECT_EQ(pumped, 0);
}

} // namespace
} // namespace kelvora::test
