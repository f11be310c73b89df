/*
 * Drives HTTPS calls to the simulator through libcurl for the tests. A THttpsClient keeps one easy
 * handle whose options persist between calls, so Call resets the method, body and header options
 * it may have set before. The body and header callbacks fill the THttpsAnswer passed as their data
 * pointer. ApiHeaders, TokenBody and FetchToken build the parts of an authorized call, and the
 * fixture's TaskIDs puts them together to list task ids.
 */
#include "SimHttps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kelvora::test {

namespace {

// curl may call this several times for one answer; returning the full byte count is required,
// because any smaller value makes curl abort the transfer.
std::size_t AppendBody(char* Data, std::size_t Size, std::size_t Count, void* Target) {
    static_cast<THttpsAnswer*>(Target)->Body.append(Data, Size * Count);
    return Size * Count;
}

// curl hands header lines over with their CRLF still attached.
std::string TrimLineEnd(std::string Line) {
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
        Line.pop_back();
    return Line;
}

// Keeps the status line and headers of the last answer only: a redirect or a 100 Continue comes first.
std::size_t TakeHeader(char* Data, std::size_t Size, std::size_t Count, void* Target) {
    auto* answer = static_cast<THttpsAnswer*>(Target);
    const std::string line = TrimLineEnd(std::string(Data, Size * Count));
    // A status line starts a new answer and drops the headers gathered so far, so after a 302
    // followed to a 200 only the 200's headers remain.
    if (line.rfind("HTTP/", 0) == 0) {
        answer->StatusLine = line;
        answer->Headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::size_t start = colon + 1;
        while (start < line.size() && line[start] == ' ')
            ++start;
        answer->Headers.emplace_back(line.substr(0, colon), line.substr(start));
    }
    return Size * Count;
}

// Deleter that frees the whole header list once Call returns.
struct TSlistFree {
    void operator()(curl_slist* List) const { curl_slist_free_all(List); }
};

} // namespace

// Names compare case-insensitively, and the two-range std::equal also requires equal lengths; the
// first matching header wins.
std::optional<std::string> THttpsAnswer::Header(const std::string& Name) const {
    for (const auto& [n, v] : Headers)
        if (std::equal(n.begin(), n.end(), Name.begin(), Name.end(),
                       [](char A, char B) { return std::tolower(A) == std::tolower(B); }))
            return v;
    return std::nullopt;
}

THttpsClient::THttpsClient(const TCloudSim& Sim, std::string Host)
    : FCurl(curl_easy_init()), FBase("https://" + (Host.empty() ? Sim.ApiHost() : Host)) {
    // Only the simulator's certificate file is trusted, and NOPROXY "*" keeps proxy environment
    // settings out of the way. An empty COOKIEFILE turns on curl's cookie engine without reading
    // any file, so cookies carry over between calls on this handle.
    curl_easy_setopt(FCurl, CURLOPT_CAINFO, Sim.CertFile().c_str());
    curl_easy_setopt(FCurl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(FCurl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(FCurl, CURLOPT_COOKIEFILE, "");
}

THttpsClient::~THttpsClient() {
    curl_easy_cleanup(FCurl);
}

void THttpsClient::FollowRedirects(bool Follow) {
    curl_easy_setopt(FCurl, CURLOPT_FOLLOWLOCATION, Follow ? 1L : 0L);
}

THttpsAnswer THttpsClient::Call(const std::string& Method, const std::string& Target, const std::string& Body,
                                const std::vector<std::string>& Headers) {
    THttpsAnswer answer;
    const std::string url = FBase + Target;
    curl_easy_setopt(FCurl, CURLOPT_URL, url.c_str());
    // Resetting to GET on every call clears the method and body left over from the previous call
    // before this one's are chosen.
    curl_easy_setopt(FCurl, CURLOPT_HTTPGET, 1L);
    // A plain GET uses curl's default request; every other method is sent as a custom one, and a
    // DELETE without a body sends no body at all.
    if (Method == "GET" && Body.empty()) {
        curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, Method.c_str());
        if (Method != "DELETE" || !Body.empty()) {
            // An explicit size lets the body hold any bytes. curl does not copy POSTFIELDS, so
            // Body must stay alive until perform returns, which it does here.
            curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
            curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, Body.data());
        }
    }
    std::unique_ptr<curl_slist, TSlistFree> list;
    for (const auto& header : Headers)
        list.reset(curl_slist_append(list.release(), header.c_str()));
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, TakeHeader);
    curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, &answer);
    answer.Error = curl_easy_perform(FCurl);
    long status = 0;
    curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &status);
    // A response code of 0 means no status line arrived, which is reported as -1.
    answer.Status = status == 0 ? -1 : status;
    // The list is freed when Call returns, so the handle must not keep pointing at it.
    curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, nullptr);
    return answer;
}

std::vector<std::string> ApiHeaders(const std::string& Token, const std::string& ClientId) {
    return {"X-Client-ID: " + ClientId, "X-Access-Token: " + Token};
}

std::string TokenBody(const std::string& ClientId, const std::string& Secret, const std::string& Code) {
    return nlohmann::json{{"client_id", ClientId}, {"client_secret", Secret}, {"code", Code}}.dump();
}

std::string FetchToken(THttpsClient& Client) {
    const THttpsAnswer answer =
        Client.Call("POST", "/oauth/access_token", TokenBody(SeedClientID, SeedClientSecret, "goodcode"));
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    // Returns an empty token on refusal, so callers can go on after the failure has been recorded.
    return answer.Status == 200 ? answer.Json().at("access_token").get<std::string>() : std::string();
}

std::vector<std::int64_t> CloudSimTest::TaskIDs(const std::string& Query) {
    const THttpsAnswer answer = Api("GET", "/api/v1/tasks?" + Query);
    EXPECT_EQ(answer.Status, 200) << Query << ": " << answer.Body;
    std::vector<std::int64_t> ids;
    // A failed listing yields no ids; the failure itself is already recorded above.
    if (answer.Status == 200)
        for (const auto& task : answer.Json())
            ids.push_back(task.at("id").get<std::int64_t>());
    return ids;
}

} // namespace kelvora::test
