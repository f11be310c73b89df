/*
 * Moves each service-manager call onto a worker thread while the calling thread keeps handling its
 * Qt events without user input, then raises the call's exception on the caller.
 * TPumpingServiceManager forwards every override to the wrapped manager through Pumped.
 * TPumpingServiceManagerScope installs such a wrapper as the service manager in force for its own
 * lifetime and puts the previous one back when it ends.
 */
#include "console/PumpingServiceManager.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <atomic>
#include <exception>
#include <thread>

namespace kelvora {

namespace {

// The result starts default-constructed and is written on the worker thread. RunPumping joins that
// thread before returning, so the write is complete when the value is returned here.
template <class TResult> TResult Pumped(const std::function<TResult()>& Call) {
    TResult result{};
    RunPumping([&] { result = Call(); });
    return result;
}

} // namespace

void RunPumping(const std::function<void()>& Call) {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    // The lambda captures the locals by reference, and the join below keeps them alive until it
    // has run. An exception from Call is stored rather than left to escape the thread, because an
    // uncaught one there would end the process.
    std::thread worker([&] {
        try {
            Call();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        // Thread-safe; a wake-up before the wait begins is kept, so none is lost.
        if (dispatcher != nullptr)
            dispatcher->wakeUp();
    });
    // WaitForMoreEvents blocks until an event or the worker's wakeUp arrives, so the loop does not
    // spin. Without a dispatcher the thread goes straight to join and simply waits.
    while (dispatcher != nullptr && !done)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool TPumpingServiceManager::GetServiceBinaryPath(const std::string& Name, std::string& Path) {
    return Pumped<bool>([&] { return FInner.GetServiceBinaryPath(Name, Path); });
}

std::optional<TServiceStatus> TPumpingServiceManager::QueryServiceStatus(const std::string& Name) {
    return Pumped<std::optional<TServiceStatus>>([&] { return FInner.QueryServiceStatus(Name); });
}

bool TPumpingServiceManager::StartService(const std::string& Name) {
    return Pumped<bool>([&] { return FInner.StartService(Name); });
}

TServiceControlAnswer TPumpingServiceManager::StopService(const std::string& Name) {
    return Pumped<TServiceControlAnswer>([&] { return FInner.StopService(Name); });
}

bool TPumpingServiceManager::CreateService(const TServiceConfig& Config) {
    return Pumped<bool>([&] { return FInner.CreateService(Config); });
}

bool TPumpingServiceManager::SetServiceDescription(const std::string& Name, const std::string& Description) {
    return Pumped<bool>([&] { return FInner.SetServiceDescription(Name, Description); });
}

bool TPumpingServiceManager::DeleteService(const std::string& Name) {
    return Pumped<bool>([&] { return FInner.DeleteService(Name); });
}

TPumpingServiceManagerScope::TPumpingServiceManagerScope() : FInner(ServiceManager()) {
    if (FInner == nullptr)
        return;
    // The wrapper is constructed in place around the manager in force, then made current. The
    // destructor restores FInner only when this happened.
    FPumping.emplace(*FInner);
    SetServiceManager(&*FPumping);
}

TPumpingServiceManagerScope::~TPumpingServiceManagerScope() {
    if (FPumping)
        SetServiceManager(FInner);
}

} // namespace kelvora
