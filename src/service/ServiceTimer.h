#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace kelvora {

// A timer of the service module: while enabled it fires every Interval milliseconds on the thread
// that runs the main event loop, one tick at a time. Enabling (again) starts a full interval from
// now. Interval and Enabled may be changed from any thread, also from inside the tick.
class TServiceTimer {
public:
    TServiceTimer(boost::asio::io_context& MainLoop, int Interval, std::function<void()> OnTimer);
    ~TServiceTimer();
    TServiceTimer(const TServiceTimer&) = delete;
    TServiceTimer& operator=(const TServiceTimer&) = delete;

    void SetInterval(int Interval);
    int Interval() const;
    void SetEnabled(bool Enabled);
    bool Enabled() const;

private:
    struct TImpl;
    std::shared_ptr<TImpl> FImpl;
};

} // namespace kelvora
