#pragma once

#include "common/CloudSim.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::test {

inline const std::string SeedClientID = "0123456789abcdef0123";
inline const std::string SeedClientSecret = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef";

struct THttpsAnswer {
    CURLcode Error = CURLE_OK;
    long Status = -1;       // -1: no status line arrived
    std::string StatusLine; // of the final answer, without its line end
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    std::optional<std::string> Header(const std::string& Name) const;
    nlohmann::json Json() const { return nlohmann::json::parse(Body); }
};

// One curl handle kept for all its calls, so they share a connection (and its cookies) the way
// the service's client does. It trusts the simulator's certificate file.
class THttpsClient {
public:
    explicit THttpsClient(const TCloudSim& Sim, std::string Host = {});
    ~THttpsClient();
    THttpsClient(const THttpsClient&) = delete;
    THttpsClient& operator=(const THttpsClient&) = delete;

    THttpsAnswer Call(const std::string& Method, const std::string& Target, const std::string& Body = {},
                      const std::vector<std::string>& Headers = {});
    void FollowRedirects(bool Follow);

private:
    CURL* FCurl;
    std::string FBase;
};

// The headers of an authorized API call.
std::vector<std::string> ApiHeaders(const std::string& Token, const std::string& ClientId = SeedClientID);
// The body of a token exchange.
std::string TokenBody(const std::string& ClientId, const std::string& Secret, const std::string& Code);
// The token exchange of the default seed's credentials and code; fails the test when refused.
std::string FetchToken(THttpsClient& Client);

// A simulator with the default seed, one client on one connection and a token for it.
class CloudSimTest : public ::testing::Test {
protected:
    THttpsAnswer Api(const std::string& Method, const std::string& Target, const std::string& Body = {}) {
        return FClient.Call(Method, Target, Body, ApiHeaders(FToken));
    }
    // The ids of the tasks that GET /api/v1/tasks?<query> gives.
    std::vector<std::int64_t> TaskIDs(const std::string& Query);

    TCloudSim FSim;
    THttpsClient FClient{FSim};
    std::string FToken = FetchToken(FClient);
};

} // namespace kelvora::test
