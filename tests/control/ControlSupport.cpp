#include "ControlSupport.h"

#include "control/ServiceWait.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelvora::test {

struct ShortServiceWaits::State {
    std::mutex Lock;
    std::vector<int> Steps;
    std::chrono::milliseconds Waited{0};
    std::chrono::milliseconds Budget{0};
};

ShortServiceWaits::ShortServiceWaits(std::chrono::milliseconds budget) : FState(std::make_shared<State>()) {
    FState->Budget = budget;
    SetServiceWait([state = FState](int ms) {
        const auto step = std::chrono::milliseconds(std::min(ms / 15, 200));
        {
            std::lock_guard<std::mutex> guard(state->Lock);
            state->Steps.push_back(ms);
            state->Waited += step;
            if (state->Waited > state->Budget)
                throw std::runtime_error("the service did not settle within the test's time");
        }
        std::this_thread::sleep_for(step);
    });
}

ShortServiceWaits::~ShortServiceWaits() {
    SetServiceWait(nullptr);
}

std::vector<int> ShortServiceWaits::Steps() const {
    std::lock_guard<std::mutex> guard(FState->Lock);
    return FState->Steps;
}

} // namespace kelvora::test
