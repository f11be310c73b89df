/*
 * The installed wait function and Steps share one State through a shared_ptr, so the lambda keeps
 * it alive on its own; its mutex guards the counters against waits from several threads.
 */
#include "ControlSupport.h"

#include "control/ServiceWait.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvora::test {

struct TShortServiceWaits::State {
    std::mutex Lock;
    std::vector<int> Steps;
    std::chrono::milliseconds Waited{0};
    std::chrono::milliseconds Budget{0};
};

TShortServiceWaits::TShortServiceWaits(std::chrono::milliseconds Budget) : FState(std::make_shared<State>()) {
    FState->Budget = Budget;
    SetServiceWait([state = FState](int Ms) {
        // For example, 3000 ms sleeps 200 ms and 1500 ms sleeps 100 ms; a request under 15 ms
        // sleeps nothing and costs nothing from the budget.
        const auto step = std::chrono::milliseconds(std::min(Ms / 15, 200));
        {
            std::lock_guard<std::mutex> guard(state->Lock);
            state->Steps.push_back(Ms);
            state->Waited += step;
            if (state->Waited > state->Budget)
                throw std::runtime_error("the service did not settle within the test's time");
        }
        // Sleeps outside the lock, so Steps() is not blocked during the sleep.
        std::this_thread::sleep_for(step);
    });
}

TShortServiceWaits::~TShortServiceWaits() {
    SetServiceWait(nullptr);
}

std::vector<int> TShortServiceWaits::Steps() const {
    std::lock_guard<std::mutex> guard(FState->Lock);
    return FState->Steps;
}

} // namespace kelvora::test
