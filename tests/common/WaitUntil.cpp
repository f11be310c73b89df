/*
 * Polls a condition every 20 ms until it holds or the deadline passes.
 */
#include "common/WaitUntil.h"

#include <thread>

namespace kelvora::test {

bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    // The condition is checked before the deadline, so a zero time-out still looks once.
    while (!Condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace kelvora::test
