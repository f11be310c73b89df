#include "service/ServiceHost.h"

#include "platform/ServiceStatus.h"
#include "platform/Wait.h"
#include "service/ErrorLine.h"
#include "service/KelvoraService.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// The service holds the client secret, the authorization code and the access token in memory: no
// core file keeps them, and no other process of the same user may attach to or read the process.
void ForbidDumps() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace

int RunService() {
    ForbidDumps();
    RaiseOpenFileLimit();
    // Blocked before any thread exists, so every thread inherits the mask; the service thread takes
    // the stop signals with sigwait, so a long timer tick on the main loop never delays a stop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boost::asio::io_context mainLoop;
    auto keepRunning = boost::asio::make_work_guard(mainLoop);

    TKelvoraService service(mainLoop);
    bool started = false;
    std::string startError;

    // A stop that arrives during the start stays pending until the start has finished.
    std::thread serviceThread([&] {
        try {
            // The service manager sees the service as starting, with a rising checkpoint, until the
            // start (with both synchronisations) has returned.
            const TPendingStatus starting(SERVICE_START_PENDING);
            service.ServiceStart();
            started = true;
        } catch (const std::exception& e) {
            startError = e.what();
        } catch (...) {
            startError = "unknown error";
        }
        if (started) {
            ReportServiceStatus(SERVICE_RUNNING, 0);
            int signal = 0;
            while (::sigwait(&stopSignals, &signal) != 0) {
            }
            const TPendingStatus stopping(SERVICE_STOP_PENDING);
            try {
                service.ServiceStop();
            } catch (...) {
                LogCurrentError();
            }
        }
        boost::asio::post(mainLoop, [&] { mainLoop.stop(); });
    });

    // The timers catch what their ticks raise; anything else that escapes a handler of the loop is
    // logged and the loop goes on, since leaving it would end the service without its stop.
    for (;;) {
        try {
            mainLoop.run();
            break;
        } catch (...) {
            LogCurrentError();
        }
    }
    serviceThread.join();
    RequestShutdown();
    ReportServiceStatus(SERVICE_STOPPED, 0);

    if (!started) {
        std::fprintf(stderr, "kelvora: cannot start the service: %s\n", startError.c_str());
        return 1;
    }
    return 0;
}

} // namespace kelvora
