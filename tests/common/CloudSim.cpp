#include "common/CloudSim.h"

#include "platform/Files.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace kelvora::test {

namespace {

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int ParsePortLine(const std::optional<std::string>& value, const char* what) {
    if (!value || value->empty())
        throw std::runtime_error(std::string("kelvora-cloudsim did not report its ") + what);
    return std::stoi(*value);
}

} // namespace

std::string SimRequest::Header(const std::string& name) const {
    const auto same = [&](const std::string& other) {
        return std::equal(name.begin(), name.end(), other.begin(), other.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    for (const auto& [n, v] : Headers)
        if (same(n))
            return v;
    return {};
}

std::string CloudSim::DefaultSeed() {
    return R"({
  "client_id": "0123456789abcdef0123",
  "client_secret": "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef",
  "codes": ["goodcode"],
  "lists": [
    {"id": 1, "title": "Shopping", "list_type": "list", "type": "list", "revision": 1},
    {"id": 2, "title": "Tom's list", "list_type": "list", "type": "list", "revision": 1},
    {"id": 3, "title": "Work", "list_type": "list", "type": "list", "revision": 1}
  ],
  "tasks": [
    {"id": 101, "created_at": "2016-11-08T15:00:46.000Z", "title": "Buy milk", "list_id": 1,
     "starred": false, "completed": false, "revision": 1, "type": "task"},
    {"id": 102, "created_at": "2016-11-08T15:01:12.000Z", "title": "Übung für Äpfel", "list_id": 1,
     "starred": true, "completed": false, "revision": 1, "type": "task"},
    {"id": 103, "created_at": "2016-11-08T15:02:30.000Z", "title": "Bread", "list_id": 1,
     "starred": false, "completed": true, "revision": 1, "type": "task"},
    {"id": 201, "created_at": "2016-11-09T09:30:00.000Z", "title": "Call \"Tom\"", "list_id": 2,
     "starred": false, "completed": false, "revision": 1, "type": "task"}
  ]
})";
}

CloudSim::CloudSim(const std::string& seedJson, std::vector<std::string> extraArgs) {
    InitCurlOnce();
    FCertFile = FDir.Path() + "cloudsim-cert.pem";
    std::vector<std::string> argv = {KELVORA_CLOUDSIM_EXE, "--port", "0", "--control-port", "0",
                                     "--cert-out",         FCertFile};
    std::string credentials = seedJson;
    if (seedJson.empty()) {
        credentials = ReadFileBytes(KELVORA_SOURCE_DIR "/tools/cloudsim/demo-seed.json");
    } else {
        const std::string seedFile = FDir.Path() + "seed.json";
        WriteFileAtomic(seedFile, seedJson);
        argv.insert(argv.end(), {"--seed", seedFile});
    }
    const auto seed = nlohmann::json::parse(credentials, nullptr, false);
    if (seed.is_object()) {
        FClientID = seed.value("client_id", "");
        FClientSecret = seed.value("client_secret", "");
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    FChild = std::make_unique<ChildProcess>(std::move(argv));
    FPort = ParsePortLine(FChild->WaitForLine("port="), "port");
    FControlPort = ParsePortLine(FChild->WaitForLine("control-port="), "control port");
    if (!FChild->WaitForLine("ready"))
        throw std::runtime_error("kelvora-cloudsim did not get ready");
}

CloudSim::~CloudSim() {
    Stop();
}

std::optional<int> CloudSim::Stop() {
    if (!FChild)
        return std::nullopt;
    FChild->Signal(SIGTERM);
    return FChild->Wait(std::chrono::seconds(10));
}

TCloudSettings CloudSim::CloudSettings() const {
    TCloudSettings cloud;
    cloud.ClientID = FClientID;
    cloud.ClientSecret = FClientSecret;
    cloud.APIHost = ApiHost();
    cloud.AuthHost = ApiHost();
    cloud.AuthorizeHost = ApiHost();
    cloud.RedirectURI = "http://localhost/redirect";
    cloud.CAFile = FCertFile;
    return cloud;
}

SimControlAnswer CloudSim::Control(const std::string& method, const std::string& path,
                                   const std::string& body) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    SimControlAnswer answer;
    const std::string url = "http://127.0.0.1:" + std::to_string(FControlPort) + path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.Body);
    if (!body.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK)
        throw std::runtime_error(method + " " + path +
                                 " on the simulator's control server: " + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}

std::string CloudSim::ControlOk(const std::string& method, const std::string& path, const std::string& body) {
    SimControlAnswer answer = Control(method, path, body);
    if (answer.Status != 200)
        throw std::runtime_error(method + " " + path + " refused (" + std::to_string(answer.Status) +
                                 "): " + answer.Body);
    return std::move(answer.Body);
}

std::vector<SimRequest> CloudSim::Requests() {
    const auto records = nlohmann::json::parse(ControlOk("GET", "/requests"));
    std::vector<SimRequest> requests;
    for (const auto& record : records) {
        SimRequest request;
        request.Connection = record.at("connection").get<int>();
        request.Method = record.at("method").get<std::string>();
        request.Target = record.at("target").get<std::string>();
        request.Body = record.at("body").get<std::string>();
        for (const auto& header : record.at("headers"))
            request.Headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
        requests.push_back(std::move(request));
    }
    return requests;
}

void CloudSim::ClearRequests() {
    ControlOk("DELETE", "/requests");
}

int CloudSim::TlsConnections() {
    return nlohmann::json::parse(ControlOk("GET", "/stats")).at("tls_connections").get<int>();
}

void CloudSim::ResetStats() {
    ControlOk("DELETE", "/stats");
}

int CloudSim::AddFault(const std::string& json) {
    return nlohmann::json::parse(ControlOk("POST", "/faults", json)).at("id").get<int>();
}

void CloudSim::ClearFaults() {
    ControlOk("DELETE", "/faults");
}

nlohmann::json CloudSim::State() {
    return nlohmann::json::parse(ControlOk("GET", "/state"));
}

void CloudSim::Reset() {
    ControlOk("POST", "/reset");
}

} // namespace kelvora::test
