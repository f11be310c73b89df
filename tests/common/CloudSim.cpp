/*
 * Starts the kelvora-cloudsim executable as a child process and drives it over its HTTP control
 * port with libcurl. The constructor builds the command line (both ports 0, a certificate path and
 * an optional seed file in the temporary folder), reads the chosen ports from the child's output
 * and waits for its ready line. Every control helper goes through Control, and ControlOk adds the
 * demand for status 200. Requests turns the recorded traffic into TSimRequest values, whose Header
 * matches names without regard to letter case.
 */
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

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA; returning the
// full byte count tells curl the chunk was taken, and any other value would abort the transfer.
std::size_t AppendBody(char* Data, std::size_t Size, std::size_t Count, void* Target) {
    static_cast<std::string*>(Target)->append(Data, Size * Count);
    return Size * Count;
}

// Deleter for std::unique_ptr so the easy handle is cleaned up on every path out of Control,
// throws included.
struct TCurlFree {
    void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
};

// curl_global_init must run once before any easy handle is made and is not thread-safe;
// std::call_once gives one call per process however many simulators are built.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Turns the value after a "port=" style prefix into a number; an absent or empty value means the
// simulator never announced that port, which is reported as a startup failure.
int ParsePortLine(const std::optional<std::string>& Value, const char* What) {
    if (!Value || Value->empty())
        throw std::runtime_error(std::string("kelvora-cloudsim did not report its ") + What);
    return std::stoi(*Value);
}

} // namespace

// Compares whole names byte by byte after tolower, so "content-type" finds "Content-Type";
// std::equal with two ranges also rejects names of different length.
std::string TSimRequest::Header(const std::string& Name) const {
    const auto same = [&](const std::string& Other) {
        return std::equal(Name.begin(), Name.end(), Other.begin(), Other.end(), [](char A, char B) {
            return std::tolower(static_cast<unsigned char>(A)) == std::tolower(static_cast<unsigned char>(B));
        });
    };
    for (const auto& [n, v] : Headers)
        if (same(n))
            return v;
    return {};
}

// Seed in the simulator's JSON format; the constructor reads only client_id and client_secret from
// it, and the child receives the whole text as a seed file.
std::string TCloudSim::DefaultSeed() {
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

// FDir is the first member and so already exists here; the certificate path and the seed file live
// inside it and go away with it.
TCloudSim::TCloudSim(const std::string& SeedJson, std::vector<std::string> ExtraArgs) {
    InitCurlOnce();
    FCertFile = FDir.Path() + "cloudsim-cert.pem";
    std::vector<std::string> argv = {KELVORA_CLOUDSIM_EXE, "--port", "0", "--control-port", "0",
                                     "--cert-out",         FCertFile};
    std::string credentials = SeedJson;
    // An empty seed passes no --seed, so the simulator uses its own demo data; the same data is
    // read from the source tree only to learn the credentials.
    if (SeedJson.empty()) {
        credentials = ReadFileBytes(KELVORA_SOURCE_DIR "/tools/cloudsim/demo-seed.json");
    } else {
        const std::string seedFile = FDir.Path() + "seed.json";
        WriteFileAtomic(seedFile, SeedJson);
        argv.insert(argv.end(), {"--seed", seedFile});
    }
    // Parsing without exceptions: text that is not a JSON object leaves the client ID and secret
    // empty instead of failing the constructor.
    const auto seed = nlohmann::json::parse(credentials, nullptr, false);
    if (seed.is_object()) {
        FClientID = seed.value("client_id", "");
        FClientSecret = seed.value("client_secret", "");
    }
    argv.insert(argv.end(), ExtraArgs.begin(), ExtraArgs.end());
    FChild = std::make_unique<TChildProcess>(std::move(argv));
    // Port 0 lets the simulator pick free ports; the two port lines and then the ready line are
    // awaited in this order before any control call can reach it.
    FPort = ParsePortLine(FChild->WaitForLine("port="), "port");
    FControlPort = ParsePortLine(FChild->WaitForLine("control-port="), "control port");
    if (!FChild->WaitForLine("ready"))
        throw std::runtime_error("kelvora-cloudsim did not get ready");
}

TCloudSim::~TCloudSim() {
    Stop();
}

// Without a child there is nothing to stop and nullopt is returned; otherwise SIGTERM and a wait
// of up to 10 seconds, whose result is passed back.
std::optional<int> TCloudSim::Stop() {
    if (!FChild)
        return std::nullopt;
    FChild->Signal(SIGTERM);
    return FChild->Wait(std::chrono::seconds(10));
}

// API, auth and authorize hosts all point at the same loopback port, and CAFile makes the client
// trust the certificate the simulator wrote at startup.
TCloudSettings TCloudSim::CloudSettings() const {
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

// Any HTTP status counts as an answer here; only a transport failure (no connection, timeout after
// 30 seconds) throws.
TSimControlAnswer TCloudSim::Control(const std::string& Method, const std::string& Path,
                                     const std::string& Body) {
    std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    TSimControlAnswer answer;
    const std::string url = "http://127.0.0.1:" + std::to_string(FControlPort) + Path;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // "*" bypasses every proxy, so a proxy set in the environment cannot intercept loopback
    // traffic.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, Method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.Body);
    // Without a body no POSTFIELDS are set, so CUSTOMREQUEST alone decides the verb; an explicit
    // size lets bodies hold any bytes.
    if (!Body.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK)
        throw std::runtime_error(Method + " " + Path +
                                 " on the simulator's control server: " + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
    return answer;
}

// Wraps Control for the helpers below: only 200 is success, and the error keeps status and body,
// e.g. "POST /faults refused (400): ...".
std::string TCloudSim::ControlOk(const std::string& Method, const std::string& Path,
                                 const std::string& Body) {
    TSimControlAnswer answer = Control(Method, Path, Body);
    if (answer.Status != 200)
        throw std::runtime_error(Method + " " + Path + " refused (" + std::to_string(answer.Status) +
                                 "): " + answer.Body);
    return std::move(answer.Body);
}

// Each record needs connection, method, target, body and headers; headers arrive as [name, value]
// pairs and keep their order.
std::vector<TSimRequest> TCloudSim::Requests() {
    const auto records = nlohmann::json::parse(ControlOk("GET", "/requests"));
    std::vector<TSimRequest> requests;
    for (const auto& record : records) {
        TSimRequest request;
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

void TCloudSim::ClearRequests() {
    ControlOk("DELETE", "/requests");
}

int TCloudSim::TlsConnections() {
    return nlohmann::json::parse(ControlOk("GET", "/stats")).at("tls_connections").get<int>();
}

void TCloudSim::ResetStats() {
    ControlOk("DELETE", "/stats");
}

int TCloudSim::AddFault(const std::string& Json) {
    return nlohmann::json::parse(ControlOk("POST", "/faults", Json)).at("id").get<int>();
}

void TCloudSim::ClearFaults() {
    ControlOk("DELETE", "/faults");
}

nlohmann::json TCloudSim::State() {
    return nlohmann::json::parse(ControlOk("GET", "/state"));
}

void TCloudSim::Reset() {
    ControlOk("POST", "/reset");
}

} // namespace kelvora::test
