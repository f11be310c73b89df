#include "SimHttps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kelvora::test {

namespace {

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<HttpsAnswer*>(target)->Body.append(data, size * count);
    return size * count;
}

std::string TrimLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Keeps the status line and headers of the last answer only: a redirect or a 100 Continue comes first.
std::size_t TakeHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto* answer = static_cast<HttpsAnswer*>(target);
    const std::string line = TrimLineEnd(std::string(data, size * count));
    if (line.rfind("HTTP/", 0) == 0) {
        answer->StatusLine = line;
        answer->Headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::size_t start = colon + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        answer->Headers.emplace_back(line.substr(0, colon), line.substr(start));
    }
    return size * count;
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

std::optional<std::string> HttpsAnswer::Header(const std::string& name) const {
    for (const auto& [n, v] : Headers)
        if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return v;
    return std::nullopt;
}

HttpsClient::HttpsClient(const CloudSim& sim, std::string host)
    : FCurl(curl_easy_init()), FBase("https://" + (host.empty() ? sim.ApiHost() : host)) {
    curl_easy_setopt(FCurl, CURLOPT_CAINFO, sim.CertFile().c_str());
    curl_easy_setopt(FCurl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(FCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(FCurl, CURLOPT_COOKIEFILE, "");
}

HttpsClient::~HttpsClient() {
    curl_easy_cleanup(FCurl);
}

void HttpsClient::FollowRedirects(bool follow) {
    curl_easy_setopt(FCurl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
}

HttpsAnswer HttpsClient::Call(const std::string& method, const std::string& target, const std::string& body,
                              const std::vector<std::string>& headers) {
    HttpsAnswer answer;
    const std::string url = FBase + target;
    curl_easy_setopt(FCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 1L);
    if (method == "GET" && body.empty()) {
        curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method != "DELETE" || !body.empty()) {
            curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, body.data());
        }
    }
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const auto& header : headers)
        list.reset(curl_slist_append(list.release(), header.c_str()));
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, TakeHeader);
    curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, &answer);
    answer.Error = curl_easy_perform(FCurl);
    long status = 0;
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &status);
    answer.Status = status == 0 ? -1 : status;
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, nullptr);
    return answer;
}

std::vector<std::string> ApiHeaders(const std::string& token, const std::string& clientID) {
    return {"X-Client-ID: " + clientID, "X-Access-Token: " + token};
}

std::string TokenBody(const std::string& clientID, const std::string& secret, const std::string& code) {
    return nlohmann::json{{"client_id", clientID}, {"client_secret", secret}, {"code", code}}.dump();
}

std::string FetchToken(HttpsClient& client) {
    const HttpsAnswer answer =
        client.Call("POST", "/oauth/access_token", TokenBody(SeedClientID, SeedClientSecret, "goodcode"));
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return answer.Status == 200 ? answer.Json().at("access_token").get<std::string>() : std::string();
}

std::vector<std::int64_t> CloudSimTest::TaskIDs(const std::string& query) {
    const HttpsAnswer answer = Api("GET", "/api/v1/tasks?" + query);
    EXPECT_EQ(answer.Status, 200) << query << ": " << answer.Body;
    std::vector<std::int64_t> ids;
    if (answer.Status == 200)
        for (const auto& task : answer.Json())
            ids.push_back(task.at("id").get<std::int64_t>());
    return ids;
}

} // namespace kelvora::test
