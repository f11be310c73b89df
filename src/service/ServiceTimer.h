#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace kelvora {

// A timer of the service module: while enabled it fires every Interval milliseconds on the thread
// that runs the main event loop, one tick at a time; the ticks keep their pace from start to start,
// and a tick that runs longer than the interval is followed by the next one at once (missed ticks
// are not made up). Enabling, or a change of the interval while enabled, starts a full interval
// from now. Every change may come from any thread, also from inside the tick. A tick that raises
// is logged as one line ("Error: " and the message) and the timer goes on.
class TServiceTimer {
public:
    TServiceTimer(boost::asio::io_context& MainLoop, int Interval, std::function<void()> OnTimer);
    ~TServiceTimer();
    TServiceTimer(const TServiceTimer&) = delete;
    TServiceTimer& operator=(const TServiceTimer&) = delete;

    // Sets what is given, both under one lock, so that changes from several threads never mix.
    void Change(std::optional<bool> Enabled, std::optional<int> Interval = std::nullopt);

    void SetInterval(int Interval) { Change(std::nullopt, Interval); }
    int Interval() const;
    void SetEnabled(bool Enabled) { Change(Enabled); }
    bool Enabled() const;

private:
    struct TImpl;
    std::shared_ptr<TImpl> FImpl;
};

} // namespace kelvora
