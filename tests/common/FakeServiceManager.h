#pragma once

#include "platform/ServiceManager.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::test {

// A service manager that answers with what is set on it and records what it is asked.
// The state: the next answer of Script while it lasts (its last answer then repeats), else State,
// where 0 reads as not installed. The binary path of a service comes from BinaryPaths.
// Every change asked of it is recorded in Calls, as "start", "stop", "create NAME DISPLAY PATH",
// "describe NAME TEXT" and "delete"; Names records the service named by every query, start, stop
// and delete, Queries counts the queries and Created keeps the last configuration to create.
class TFakeServiceManager : public TServiceManager {
public:
    bool GetServiceBinaryPath(const std::string& Name, std::string& Path) override {
        const auto it = BinaryPaths.find(Name);
        if (it == BinaryPaths.end())
            return false;
        Path = it->second;
        return true;
    }
    std::optional<TServiceStatus> QueryServiceStatus(const std::string& Name) override {
        Names.push_back(Name);
        ++Queries;
        if (Script.size() > 1) {
            const std::optional<TServiceStatus> next = Script.front();
            Script.pop_front();
            return next;
        }
        if (!Script.empty())
            return Script.front();
        if (State == 0)
            return std::nullopt;
        return TServiceStatus{State, 0};
    }
    bool StartService(const std::string& Name) override {
        Names.push_back(Name);
        Calls.push_back("start");
        return StartResult;
    }
    TServiceControlAnswer StopService(const std::string& Name) override {
        Names.push_back(Name);
        Calls.push_back("stop");
        return StopAnswer;
    }
    bool CreateService(const TServiceConfig& Config) override {
        Created = Config;
        Calls.push_back("create " + Config.Name + " " + Config.DisplayName + " " + Config.BinaryPath);
        return CreateResult;
    }
    bool SetServiceDescription(const std::string& Name, const std::string& Description) override {
        Calls.push_back("describe " + Name + " " + Description);
        return true;
    }
    bool DeleteService(const std::string& Name) override {
        Names.push_back(Name);
        Calls.push_back("delete");
        return DeleteResult;
    }

    std::uint32_t State = 0;
    std::deque<std::optional<TServiceStatus>> Script;
    std::map<std::string, std::string> BinaryPaths;
    bool StartResult = true;
    TServiceControlAnswer StopAnswer{false, TServiceStatus{SERVICE_STOPPED, 0}};
    bool CreateResult = true;
    bool DeleteResult = true;
    std::vector<std::string> Calls;
    std::vector<std::string> Names;
    int Queries = 0;
    std::optional<TServiceConfig> Created;
};

} // namespace kelvora::test
