#include "service/ServiceHost.h"

#include "service/KelvoraService.h"
#include "shell/Log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <thread>

namespace kelvora {

namespace {

// Every connection of the command server holds a descriptor; the usual soft limit of 1024 is far
// below what the server is built to keep open.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int RunService() {
    RaiseOpenFileLimit();
    // Blocked before any thread exists, so every thread inherits the mask and only the main thread,
    // which unblocks them below, takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boost::asio::io_context mainLoop;
    auto keepRunning = boost::asio::make_work_guard(mainLoop);
    boost::asio::signal_set signals(mainLoop, SIGTERM, SIGINT);

    TKelvoraService service;
    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stopRequested = false;
    bool started = false;
    std::string startError;

    // A stop that arrives during the start waits for the start to finish, then runs.
    std::thread serviceThread([&] {
        try {
            service.ServiceStart();
            started = true;
        } catch (const std::exception& e) {
            startError = e.what();
        } catch (...) {
            startError = "unknown error";
        }
        if (started) {
            ::sd_notify(0, "READY=1");
            std::unique_lock<std::mutex> lock(stopLock);
            stopSignal.wait(lock, [&] { return stopRequested; });
            lock.unlock();
            ::sd_notify(0, "STOPPING=1");
            service.ServiceStop();
        }
        boost::asio::post(mainLoop, [&] { mainLoop.stop(); });
    });

    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec)
            return;
        std::lock_guard<std::mutex> guard(stopLock);
        stopRequested = true;
        stopSignal.notify_all();
    });
    ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    mainLoop.run();
    serviceThread.join();
    RequestShutdown();

    if (!started) {
        std::fprintf(stderr, "kelvora: cannot start the service: %s\n", startError.c_str());
        return 1;
    }
    return 0;
}

} // namespace kelvora
