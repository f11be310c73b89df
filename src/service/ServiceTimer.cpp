#include "service/ServiceTimer.h"

// Asio needs <utility> first with this compiler and Boost version.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

namespace kelvora {

struct TServiceTimer::TImpl : std::enable_shared_from_this<TServiceTimer::TImpl> {
    TImpl(boost::asio::io_context& loop, int interval, std::function<void()> onTimer)
        : Loop(loop), Timer(loop), IntervalMs(interval), OnTimer(std::move(onTimer)) {}

    boost::asio::io_context& Loop;
    boost::asio::steady_timer Timer; // touched on the loop's thread only
    mutable std::mutex Lock;
    bool Enabled = false;
    int IntervalMs;
    // Bumped by every change of Enabled or Interval, so waits armed before it are void.
    unsigned long Generation = 0;
    std::function<void()> OnTimer;

    // Schedules a fresh wait of the current interval on the loop's thread.
    void Rearm(unsigned long generation) {
        boost::asio::post(Loop, [self = shared_from_this(), generation] { self->Arm(generation); });
    }

    void Arm(unsigned long generation) {
        int interval;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (!Enabled || generation != Generation)
                return;
            interval = IntervalMs;
        }
        Timer.expires_after(std::chrono::milliseconds(interval));
        Timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
            if (!ec)
                self->Fire(generation);
        });
    }

    void Fire(unsigned long generation) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (!Enabled || generation != Generation)
                return;
        }
        OnTimer();
        Arm(generation);
    }

    void Change(bool enabled, int interval) {
        unsigned long generation;
        {
            std::lock_guard<std::mutex> guard(Lock);
            Enabled = enabled;
            IntervalMs = interval;
            generation = ++Generation;
        }
        if (enabled)
            Rearm(generation);
        else
            boost::asio::post(Loop, [self = shared_from_this()] { self->Timer.cancel(); });
    }
};

TServiceTimer::TServiceTimer(boost::asio::io_context& MainLoop, int Interval, std::function<void()> OnTimer)
    : FImpl(std::make_shared<TImpl>(MainLoop, Interval, std::move(OnTimer))) {}

TServiceTimer::~TServiceTimer() {
    SetEnabled(false);
}

void TServiceTimer::SetInterval(int Interval) {
    bool enabled;
    {
        std::lock_guard<std::mutex> guard(FImpl->Lock);
        enabled = FImpl->Enabled;
    }
    FImpl->Change(enabled, Interval);
}

int TServiceTimer::Interval() const {
    std::lock_guard<std::mutex> guard(FImpl->Lock);
    return FImpl->IntervalMs;
}

void TServiceTimer::SetEnabled(bool Enabled) {
    FImpl->Change(Enabled, Interval());
}

bool TServiceTimer::Enabled() const {
    std::lock_guard<std::mutex> guard(FImpl->Lock);
    return FImpl->Enabled;
}

} // namespace kelvora
