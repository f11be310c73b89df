// The cloud's secrets stay where they belong: not in the log, not on any program's output, not in
// any answer of the command server, not in a core dump, and Settings.cfg readable by its owner only.
#include "CtlSupport.h"
#include "common/ChildProcess.h"
#include "common/CloudSim.h"
#include "common/Ports.h"
#include "common/RawHttp.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "shell/Paths.h"
#include "shell/Settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {
namespace {

using namespace std::chrono_literals;

// Plain letters and digits, so they read the same URL-encoded, JSON-escaped or in an INI line.
const std::string ClientSecret = "5ec12e75ec12e75ec12e75ec12e75ec12e75ec12e75ec12e75ec12e75ec1";
const std::string AuthCode = "c0deSECRETc0de4711";
const std::string PastedCode = "pastedSECRETcode0815";

std::string StatusLineOf(const std::string& Answer) {
    return Answer.substr(0, Answer.find("\r\n"));
}

std::uint16_t PortFromLine(const std::optional<std::string>& Line, const std::string& Prefix) {
    if (!Line || Line->rfind(Prefix, 0) != 0)
        throw std::runtime_error("kelvora-cloudsim did not print " + Prefix);
    return static_cast<std::uint16_t>(std::stoi(Line->substr(Prefix.size())));
}

// Every place a secret could leak to, by name, with what was found there.
struct TLeakCheck {
    std::vector<std::pair<std::string, std::string>> Places;
    void Add(const std::string& Place, const std::string& Text) { Places.emplace_back(Place, Text); }
    void ExpectNone(const std::map<std::string, std::string>& Secrets) const {
        for (const auto& [secret, value] : Secrets) {
            ASSERT_FALSE(value.empty()) << secret;
            for (const auto& [place, text] : Places)
                EXPECT_EQ(text.find(value), std::string::npos) << secret << " appears in " << place << ":\n"
                                                               << text;
        }
    }
};

// The service, kelvoractl and the simulated cloud together, each with its standard streams caught:
// the cloud's commands succeed and fail, every verb that shows settings or talks to the cloud runs,
// and nothing anyone prints, logs or answers holds a secret.
TEST(Secrets, NeitherLogNorOutputNorAnswersHoldThem) {
    TSandbox box;
    nlohmann::json seed = nlohmann::json::parse(TCloudSim::DefaultSeed());
    seed["client_secret"] = ClientSecret;
    seed["codes"] = {AuthCode, PastedCode};
    box.WriteFile("seed.json", seed.dump());
    TLeakCheck leaks;

    TCtlProcess sim({KELVORA_CLOUDSIM_EXE, "--port", "0", "--control-port", "0", "--cert-out",
                     box.Path("cert.pem"), "--seed", box.Path("seed.json")});
    const std::uint16_t simPort = PortFromLine(sim.ReadOutLine(), "port=");
    const std::uint16_t controlPort = PortFromLine(sim.ReadOutLine(), "control-port=");
    ASSERT_EQ(sim.ReadOutLine(), "ready");
    const auto control = [&](const std::string& Method, const std::string& Path,
                             const std::string& Body = {}) {
        const std::string answer = Exchange(
            "127.0.0.1", controlPort,
            Method + " " + Path + " HTTP/1.1\r\nHost: sim\r\nContent-Length: " + std::to_string(Body.size()) +
                "\r\nConnection: close\r\n\r\n" + Body);
        EXPECT_EQ(StatusLineOf(answer).substr(0, 12), "HTTP/1.1 200") << answer;
        return answer.substr(answer.find("\r\n\r\n") + 4);
    };

    const std::uint16_t port = FreePort();
    const std::string host = "127.0.0.1:" + std::to_string(simPort);
    box.WriteFile("data/Settings.cfg",
                  "[Wunderlist]\r\nPort=" + std::to_string(port) + "\r\nAuthCode=" + AuthCode +
                      "\r\n[Cloud]\r\nClientID=0123456789abcdef0123\r\nClientSecret=" + ClientSecret +
                      "\r\nAPIHost=" + host + "\r\nAuthHost=" + host + "\r\nAuthorizeHost=" + host +
                      "\r\nRedirectURI=http://localhost/redirect\r\nCAFile=" + box.Path("cert.pem") + "\r\n");
    const std::map<std::string, std::string> env = {{"KELVORA_DATA_DIR", box.DataDir()},
                                                    {"KELVORA_SERVICE_DIR", box.Path("services")}};
    TCtlProcess service({KELVORA_EXE}, env);
    const auto get = [&](const std::string& Target) {
        const std::string answer =
            Exchange("127.0.0.1", port, "GET " + Target + " HTTP/1.1\r\nHost: kelvora\r\n\r\n");
        leaks.Add("the answer to " + Target, answer);
        return answer;
    };
    for (int attempt = 0; attempt < 400 && StatusLineOf(get("/Lists")) != "HTTP/1.1 200 Kelvora: 200 OK";
         ++attempt)
        std::this_thread::sleep_for(25ms);
    ASSERT_EQ(StatusLineOf(get("/Lists")), "HTTP/1.1 200 Kelvora: 200 OK");

    // Successes, refusals and the cloud's own failures: a rejected token, a server error, a
    // connection dropped while the token is exchanged again.
    for (const char* target : {"/", "/Help", "/Cron", "/Sync", "/Tasks", "/AddTask?list=1&title=Secretive",
                               "/EditTask?id=101&title=Renamed", "/DeleteTask?id=103", "/EditTask?id=999",
                               "/DeleteTask?id=x", "/Nothing?code=1"})
        get(target);
    const std::string failures[] = {R"({"path": "/api/v1/lists", "status": 401, "times": 1})",
                                    R"({"path": "/api/v1/tasks", "status": 500, "body": "no", "times": 1})",
                                    R"({"method": "POST", "status": 503, "times": 1})"};
    std::string failed;
    for (const std::string& rule : failures) {
        control("POST", "/faults", rule);
        failed += get("/Sync");
        get("/AddTask?list=2&title=Failing");
    }
    control("DELETE", "/faults");

    const nlohmann::json requests = nlohmann::json::parse(control("GET", "/requests"));
    std::string token;
    for (const auto& request : requests)
        for (const auto& header : request.at("headers"))
            if (header.at(0).get<std::string>() == "X-Access-Token")
                token = header.at(1).get<std::string>();

    // Every verb that reads the settings or the cloud; "-" reads a secret from standard input.
    const struct {
        std::vector<std::string> Args;
        std::string Input;
    } verbs[] = {
        {{"settings"}, ""},
        {{"status"}, ""},
        {{"test-port"}, ""},
        {{"test-ssl"}, ""},
        {{"clean-now"}, ""},
        {{"autoinclude", "status"}, ""},
        {{"log"}, ""},
        {{"authorize"}, "http://localhost/redirect?state=forged&code=" + PastedCode + "\n"},
        {{"authorize"}, PastedCode + "\n"},
        {{"settings"}, ""},
        {{"settings", "set", "ClientSecret=short"}, ""},
        {{"settings", "set", "ClientSecret=-"}, ClientSecret + "\n"},
        {{"settings", "set", "AuthCode=-"}, AuthCode + "\n"},
        {{"settings"}, ""},
    };
    for (const auto& verb : verbs) {
        const TCtlResult result = RunCtl(verb.Args, env, verb.Input);
        std::string name = "kelvoractl";
        for (const std::string& arg : verb.Args)
            name += " " + arg;
        leaks.Add("standard output of " + name, result.Out);
        leaks.Add("standard error of " + name, result.Err);
    }
    EXPECT_EQ(LoadCloudSettings().ClientSecret, ClientSecret);

    service.Signal(SIGTERM);
    const TCtlResult serviceEnd = service.Finish(30s);
    EXPECT_EQ(serviceEnd.Exit, 0);
    leaks.Add("standard output of kelvora", serviceEnd.Out);
    leaks.Add("standard error of kelvora", serviceEnd.Err);
    sim.Signal(SIGTERM);
    const TCtlResult simEnd = sim.Finish(30s);
    leaks.Add("standard output of kelvora-cloudsim", simEnd.Out);
    leaks.Add("standard error of kelvora-cloudsim", simEnd.Err);
    const std::string log = ReadFileBytes(LogFile());
    leaks.Add("the log", log);
    // The failures did reach the answers, so the check below looks at real error texts.
    EXPECT_NE(failed.find("401"), std::string::npos) << failed;
    EXPECT_NE(failed.find("500"), std::string::npos) << failed;

    leaks.ExpectNone({{"the client secret", ClientSecret},
                      {"the authorization code", AuthCode},
                      {"the pasted authorization code", PastedCode},
                      {"the access token", token}});
}

// A core dump or a debugger of the same user would read the token and the secret from memory. As
// root every /proc entry belongs to root anyway, so the service runs as nobody here: the kernel
// gives the /proc files of a process that is not dumpable to root instead of the process's user.
TEST(Secrets, TheServiceCannotBeDumped) {
    const std::optional<std::string> setpriv = FindProgram("setpriv");
    if (::geteuid() != 0 || !setpriv)
        GTEST_SKIP() << "needs root and setpriv to run the service as another user";
    TSandbox box;
    ASSERT_EQ(::chmod(box.Root().c_str(), 0755), 0);
    ASSERT_EQ(::chown(box.DataDir().c_str(), 65534, 65534), 0);
    const std::uint16_t port = FreePort();
    box.WriteFile("data/Settings.cfg", "[Wunderlist]\r\nPort=" + std::to_string(port) + "\r\n");
    ASSERT_EQ(::chown(box.Path("data/Settings.cfg").c_str(), 65534, 65534), 0);
    TCtlProcess service({*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", KELVORA_EXE},
                        {{"KELVORA_DATA_DIR", box.DataDir()}});
    std::string alive;
    for (int attempt = 0; attempt < 400 && StatusLineOf(alive) != "HTTP/1.1 200 Kelvora: 200 OK"; ++attempt) {
        std::this_thread::sleep_for(25ms);
        alive = Exchange("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: kelvora\r\n\r\n");
    }
    ASSERT_EQ(StatusLineOf(alive), "HTTP/1.1 200 Kelvora: 200 OK");
    // The process that answers is kelvora itself (setpriv replaced itself with it).
    const std::string proc = "/proc/" + std::to_string(service.Pid()) + "/";
    std::ifstream status(proc + "status");
    std::string line, uid;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0)
            uid = line;
    EXPECT_EQ(uid.substr(0, 10), "Uid:\t65534") << uid;
    struct stat st {};
    ASSERT_EQ(::stat((proc + "mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the service's memory is open to its own user";
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Finish(30s).Exit, 0);
}

// Every way of saving leaves the settings file to its owner alone, also when it was readable by
// others before (an administrator's copy, an older version).
TEST(Secrets, EveryWayOfSavingKeepsTheSettingsPrivate) {
    TSandbox box;
    const std::map<std::string, std::string> env = {{"KELVORA_DATA_DIR", box.DataDir()}};
    const struct {
        const char* Name;
        std::function<void()> Save;
        bool Creates = false; // only creates a missing file, never rewrites one
    } ways[] = {
        {"kelvoractl settings, which creates a missing file", [&] { RunCtl({"settings"}, env); }, true},
        {"SaveSettings (console, kelvoractl set Port)", [] { SaveSettings(TSettings{}); }},
        {"SaveCloudSettings (console, kelvoractl set ClientSecret)",
         [] {
             TCloudSettings cloud;
             cloud.ClientSecret = ClientSecret;
             SaveCloudSettings(cloud);
         }},
        {"kelvoractl settings set Port",
         [&] {
             EXPECT_EQ(RunCtl({"settings", "set", "Port=1300"}, env).Exit, 0);
         }},
        {"kelvoractl settings set ClientSecret",
         [&] {
             EXPECT_EQ(RunCtl({"settings", "set", "ClientSecret=-"}, env, ClientSecret + "\n").Exit, 0);
         }},
        {"kelvoractl settings set Dir",
         [&] {
             EXPECT_EQ(RunCtl({"settings", "set", "Dir=/opt/x"}, env).Exit, 0);
         }},
        {"kelvoractl authorize", [&] { RunCtl({"authorize"}, env, PastedCode + "\n"); }},
    };
    for (const mode_t before : {mode_t{0}, mode_t{0644}, mode_t{0666}}) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(way.Name) + ", mode before " + std::to_string(before));
            if (way.Creates && before != 0)
                continue;
            ::unlink(SettingsFile().c_str());
            if (before != 0) {
                box.WriteFile("data/Settings.cfg",
                              "[Cloud]\r\nRedirectURI=http://localhost/r\r\n"
                              "AuthorizeHost=127.0.0.1:1\r\nClientID=0123456789abcdef0123\r\n");
                ASSERT_EQ(::chmod(SettingsFile().c_str(), before), 0);
            }
            way.Save();
            struct stat st {};
            ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

} // namespace
} // namespace kelvora::test
