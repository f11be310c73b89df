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

    TImpl(boost::asio::io_context& loop, int interval, std::function<void()> onTimer)
        : Loop(loop), Timer(loop), IntervalMs(interval), OnTimer(std::move(onTimer)) {}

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
    std::optional<int> IntervalIfCurrent(unsigned long generation) const {
        std::lock_guard<std::mutex> guard(Lock);
        if (!Enabled || generation != Generation)
            return std::nullopt;
        return IntervalMs;
    }

    // A fresh wait of the whole interval from now, on the loop's thread.
    void Arm(unsigned long generation) {
        const auto interval = IntervalIfCurrent(generation);
        if (!interval)
            return;
        Due = TClock::now() + std::chrono::milliseconds(*interval);
        Wait(generation);
    }

    void Wait(unsigned long generation) {
        Timer.expires_at(Due);
        Timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
            if (!ec)
                self->Fire(generation);
        });
    }

    void Fire(unsigned long generation) {
        if (!IntervalIfCurrent(generation))
            return;
        try {
            OnTimer();
        } catch (...) {
            LogCurrentError();
        }
        // The next tick is due one interval after this one was; after a tick longer than that, at once.
        const auto interval = IntervalIfCurrent(generation);
        if (!interval)
            return;
        Due = std::max(Due + std::chrono::milliseconds(*interval), TClock::now());
        Wait(generation);
    }

    void Change(std::optional<bool> enabled, std::optional<int> interval) {
        unsigned long generation;
        bool nowEnabled;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (enabled)
                Enabled = *enabled;
            if (interval)
                IntervalMs = *interval;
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
