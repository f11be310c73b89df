#pragma once

#include "common/WaitUntil.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kelvora::test {

// Replaces the 3000 ms waits of the service operations by short sleeps (a step of `ms` takes
// ms / 15, at most 200 ms) and fails the test with an exception once `Budget` has been waited in
// all, so a service that never settles cannot hang the run.
class TShortServiceWaits {
public:
    explicit TShortServiceWaits(std::chrono::milliseconds Budget = std::chrono::seconds(30));
    ~TShortServiceWaits();
    TShortServiceWaits(const TShortServiceWaits&) = delete;
    TShortServiceWaits& operator=(const TShortServiceWaits&) = delete;
    // The steps asked for, in milliseconds.
    std::vector<int> Steps() const;

private:
    struct State;
    std::shared_ptr<State> FState;
};

} // namespace kelvora::test
