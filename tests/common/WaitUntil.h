#pragma once

#include <chrono>
#include <functional>

namespace kelvora::test {

// Waits until the condition holds, looking every 20 ms; false after the time-out. (The console's
// tests have their own, which runs the event loop between the looks.)
bool WaitUntil(const std::function<bool()>& Condition,
               std::chrono::milliseconds Timeout = std::chrono::seconds(20));

} // namespace kelvora::test
