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

struct HttpsAnswer {
    CURLcode Error = CURLE_OK;
    long Status = -1;       // -1: no status line arrived
    std::string StatusLine; // of the final answer, without its line end
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    std::optional<std::string> Header(const std::string& name) const;
    nlohmann::json Json() const { return nlohmann::json::parse(Body); }
};

// One curl handle kept for all its calls, so they share a connection (and its cookies) the way
// the service's client does. It trusts the simulator's certificate file.
class HttpsClient {
public:
    explicit HttpsClient(const CloudSim& sim, std::string host = {});
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    HttpsAnswer Call(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::vector<std::string>& headers = {});
    void FollowRedirects(bool follow);

private:
    CURL* FCurl;
    std::string FBase;
};

// The headers of an authorized API call.
std::vector<std::string> ApiHeaders(const std::string& token, const std::string& clientID = SeedClientID);
// The body of a token exchange.
std::string TokenBody(const std::string& clientID, const std::string& secret, const std::string& code);
// The token exchange of the default seed's credentials and code; fails the test when refused.
std::string FetchToken(HttpsClient& client);

// A simulator with the default seed, one client on one connection and a token for it.
class CloudSimTest : public ::testing::Test {
protected:
    HttpsAnswer Api(const std::string& method, const std::string& target, const std::string& body = {}) {
        return Client.Call(method, target, body, ApiHeaders(Token));
    }
    // The ids of the tasks that GET /api/v1/tasks?<query> gives.
    std::vector<std::int64_t> TaskIDs(const std::string& query);

    CloudSim Sim;
    HttpsClient Client{Sim};
    std::string Token = FetchToken(Client);
};

} // namespace kelvora::test
