#pragma once

#include "platform/ServiceManager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::test {

// A service manager that answers with the state and results set on it and records every change
// asked of it, as "start", "stop", "create NAME DISPLAY PATH", "describe NAME TEXT" and "delete".
// State 0 reads as not installed.
class FakeServiceManager : public TServiceManager {
public:
    bool GetServiceBinaryPath(const std::string&, std::string&) override { return false; }
    std::optional<TServiceStatus> QueryServiceStatus(const std::string&) override {
        if (State == 0)
            return std::nullopt;
        return TServiceStatus{State, 0};
    }
    bool StartService(const std::string&) override {
        Calls.push_back("start");
        return StartResult;
    }
    TServiceControlAnswer StopService(const std::string&) override {
        Calls.push_back("stop");
        return StopAnswer;
    }
    bool CreateService(const TServiceConfig& Config) override {
        Calls.push_back("create " + Config.Name + " " + Config.DisplayName + " " + Config.BinaryPath);
        return CreateResult;
    }
    bool SetServiceDescription(const std::string& Name, const std::string& Description) override {
        Calls.push_back("describe " + Name + " " + Description);
        return true;
    }
    bool DeleteService(const std::string&) override {
        Calls.push_back("delete");
        return DeleteResult;
    }

    std::uint32_t State = 0;
    bool StartResult = true;
    TServiceControlAnswer StopAnswer{false, TServiceStatus{SERVICE_STOPPED, 0}};
    bool CreateResult = true;
    bool DeleteResult = true;
    std::vector<std::string> Calls;
};

} // namespace kelvora::test
