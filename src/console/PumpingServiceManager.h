#pragma once

#include "platform/ServiceManager.h"

#include <functional>

namespace kelvora {

// Runs `Call` on a worker thread while the calling thread keeps running its Qt events (painting,
// timers) without user input, so the windows stay drawn and no click starts a handler in the middle
// of the call; clicks wait until it has ended. An error of the call is raised here. Without an
// event loop on the calling thread it simply waits.
void RunPumping(const std::function<void()>& Call);

// The service manager as the console's windows use it: every call goes to `Inner` through
// RunPumping, since a service manager may take seconds to answer (systemctl waiting for D-Bus).
class TPumpingServiceManager : public TServiceManager {
public:
    explicit TPumpingServiceManager(TServiceManager& Inner) : FInner(Inner) {}

    bool GetServiceBinaryPath(const std::string& Name, std::string& Path) override;
    std::optional<TServiceStatus> QueryServiceStatus(const std::string& Name) override;
    bool StartService(const std::string& Name) override;
    TServiceControlAnswer StopService(const std::string& Name) override;
    bool CreateService(const TServiceConfig& Config) override;
    bool SetServiceDescription(const std::string& Name, const std::string& Description) override;
    bool DeleteService(const std::string& Name) override;

private:
    TServiceManager& FInner;
};

// Puts a TPumpingServiceManager over the service manager in force for its own lifetime; nothing when
// none is in force.
class TPumpingServiceManagerScope {
public:
    TPumpingServiceManagerScope();
    ~TPumpingServiceManagerScope();
    TPumpingServiceManagerScope(const TPumpingServiceManagerScope&) = delete;
    TPumpingServiceManagerScope& operator=(const TPumpingServiceManagerScope&) = delete;

private:
    TServiceManager* FInner;
    std::optional<TPumpingServiceManager> FPumping;
};

} // namespace kelvora
