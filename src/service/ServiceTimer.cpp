#include "service/ServiceTimer.h"

#include "service/ErrorLine.h"

// Asio needs <utility> first with this compiler and Boost version.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kelvora {

struct TServiceTimer::TImpl : std::enable_shared_from_this<TServiceTimer::TImpl> {
    using TClock = boost::asio::steady_timer::clock_type;

    TImpl(boost::asio::io_context& ALoop, int AInterval, std::function<void()> AOnTimer)
        : Loop(ALoop), Timer(ALoop), IntervalMs(AInterval), OnTimer(std::move(AOnTimer)) {}

    boost::asio::io_context& Loop;
    boost::asio::steady_timer Timer; // touched on the loop's thread only
    TClock::time_point Due;          // likewise: when the armed wait ends
    mutable std::mutex Lock;
    bool Enabled = false;
    int IntervalMs;
    // Bumped by every change of Enabled or Interval, so waits armed before it are void.
    unsigned long Generation = 0;
    std::function<void()> OnTimer;

    // The current interval while the change `generation` is the last one; nothing otherwise.
    std::optional<int> IntervalIfCurrent(unsigned long AGeneration) const {
        std::lock_guard<std::mutex> guard(Lock);
        if (!Enabled || AGeneration != Generation)
            return std::nullopt;
        return IntervalMs;
    }

    // A fresh wait of the whole interval from now, on the loop's thread.
    void Arm(unsigned long AGeneration) {
        const auto interval = IntervalIfCurrent(AGeneration);
        if (!interval)
            return;
        Due = TClock::now() + std::chrono::milliseconds(*interval);
        Wait(AGeneration);
    }

    void Wait(unsigned long AGeneration) {
        Timer.expires_at(Due);
        Timer.async_wait([self = shared_from_this(), AGeneration](const boost::system::error_code& Ec) {
            if (!Ec)
                self->Fire(AGeneration);
        });
    }

    void Fire(unsigned long AGeneration) {
        if (!IntervalIfCurrent(AGeneration))
            return;
        try {
            OnTimer();
        } catch (...) {
            LogCurrentError();
        }
        // The next tick is due one interval after this one was; after a tick longer than that, at once.
        const auto interval = IntervalIfCurrent(AGeneration);
        if (!interval)
            return;
        Due = std::max(Due + std::chrono::milliseconds(*interval), TClock::now());
        Wait(AGeneration);
    }

    void Change(std::optional<bool> AEnabled, std::optional<int> AInterval) {
        unsigned long generation;
        bool nowEnabled;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (AEnabled)
                Enabled = *AEnabled;
            if (AInterval)
                IntervalMs = *AInterval;
            nowEnabled = Enabled;
            generation = ++Generation;
        }
        if (nowEnabled)
            boost::asio::post(Loop, [self = shared_from_this(), generation] { self->Arm(generation); });
        else
            boost::asio::post(Loop, [self = shared_from_this()] { self->Timer.cancel(); });
    }
};

TServiceTimer::TServiceTimer(boost::asio::io_context& MainLoop, int Interval, std::function<void()> OnTimer)
    : FImpl(std::make_shared<TImpl>(MainLoop, Interval, std::move(OnTimer))) {}

TServiceTimer::~TServiceTimer() {
    SetEnabled(false);
}

void TServiceTimer::Change(std::optional<bool> Enabled, std::optional<int> Interval) {
    FImpl->Change(Enabled, Interval);
}

int TServiceTimer::Interval() const {
    std::lock_guard<std::mutex> guard(FImpl->Lock);
    return FImpl->IntervalMs;
}

bool TServiceTimer::Enabled() const {
    std::lock_guard<std::mutex> guard(FImpl->Lock);
    return FImpl->Enabled;
}

} // namespace kelvora
