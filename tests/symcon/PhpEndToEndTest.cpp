// The PHP library as IP-Symcon's scripts use it: installed and auto-included by the installer, run
// by the real php command line against the real kelvora service and the simulated cloud.
#include "common/ChildProcess.h"
#include "common/CloudSim.h"
#include "common/Ports.h"
#include "common/Sandbox.h"
#include "platform/Files.h"
#include "symcon/PhpLibrary.h"
#include "symcon/SymconInstaller.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using TRows = std::vector<std::vector<std::string>>;

// The status line the service answers for a target; empty while nothing listens.
std::string StatusLineOf(int Port, const std::string& Target) {
    TFileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(Port));
    if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return {};
    const std::string request = "GET " + Target + " HTTP/1.1\r\nHost: kelvora\r\n\r\n";
    if (::write(fd.Get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return {};
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n") == std::string::npos) {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

// The simulated cloud's demo data, with a list title and a task title that carry the row separator,
// a single quote and umlauts, the characters the library must hand through unchanged.
std::string Seed() {
    json seed = json::parse(test::TCloudSim::DefaultSeed());
    seed["lists"][2]["title"] = "B\xC3\xBC"
                                "cher; \xC3\x84rger";
    seed["tasks"].push_back({{"id", 104},
                             {"created_at", "2016-11-10T08:00:00.000Z"},
                             {"title", "Tom's K\xC3\xA4se; frisch"},
                             {"list_id", 1},
                             {"starred", true},
                             {"completed", true},
                             {"revision", 1},
                             {"type", "task"}});
    return seed.dump();
}

// IP-Symcon's folder in a sandbox with the library installed and included by the installer, and the
// kelvora service started on a free port against the simulated cloud.
class PhpEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        FPhp = test::FindProgram("php");
        ASSERT_TRUE(FPhp) << "php is not installed (scripts/setup installs php-cli)";
    }

    void StartService(const std::string& AuthCode) {
        const TCloudSettings cloud = FSim.CloudSettings();
        FPort = test::FreePort();
        FBox.WriteFile("data/Settings.cfg",
                       "[Wunderlist]\r\nPort=" + std::to_string(FPort) + "\r\nAuthCode=" + AuthCode +
                           "\r\nLogSize=14\r\n[Cloud]\r\nClientID=" + cloud.ClientID +
                           "\r\nClientSecret=" + cloud.ClientSecret + "\r\nAPIHost=" + cloud.APIHost +
                           "\r\nAuthHost=" + cloud.AuthHost + "\r\nCAFile=" + cloud.CAFile +
                           "\r\n[Symcon]\r\nDir=" + FBox.Path("Symcon") + "\r\n");
        FBox.WriteFile("Symcon/scripts/__autoinclude.inc.php", "<?php\r\n?>");
        InstallPhpLibrary();
        AddAutoinclude();
        ASSERT_EQ(FBox.ReadFile("Symcon/scripts/__Nesko.inc.php"), NeskoIncResource());

        FService = std::make_unique<test::TChildProcess>(
            std::vector<std::string>{KELVORA_EXE},
            std::map<std::string, std::string>{{"KELVORA_DATA_DIR", FBox.DataDir()}});
        // The cloud commands wait for the start to finish, so /Lists answers only after it.
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (StatusLineOf(FPort, "/Lists") == "HTTP/1.1 200 Kelvora: 200 OK")
                return;
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "the service did not answer";
    }

    void StopService() {
        FService->Signal(SIGTERM);
        ASSERT_EQ(FService->Wait(60s), 0);
    }

    // Runs a script as IP-Symcon would: short open tags off, the autoinclude file required with
    // IPS_GetKernelDir() giving IP-Symcon's folder, $Base the service's address. The script fills
    // $r, which comes back decoded, together with every PHP warning or notice raised meanwhile.
    json RunScript(const std::string& Body) {
        FBox.WriteFile("Symcon/scripts/test.php", R"(<?php
function IPS_GetKernelDir() { return $GLOBALS['argv'][1]; }
$errors = array();
set_error_handler(function ($no, $text) use (&$errors) {
  if (error_reporting() & $no)
    $errors[] = $text;
  return true;
});
require IPS_GetKernelDir().'scripts/__autoinclude.inc.php';
$Base = $argv[2];
$r = array();
)" + Body + R"(
$r['errors'] = $errors;
echo json_encode($r);
)");
        const test::TRunResult result =
            test::RunProgram({*FPhp, "-n", "-d", "short_open_tag=0", "-d", "display_errors=stderr",
                              FBox.Path("Symcon/scripts/test.php"), FBox.Path("Symcon/"),
                              "http://127.0.0.1:" + std::to_string(FPort)});
        EXPECT_EQ(result.Exit, 0) << result.Out;
        json r = json::parse(result.Out, nullptr, false);
        if (r.is_discarded() || !r.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << result.Out;
            return json::object();
        }
        EXPECT_EQ(r["errors"], json::array());
        return r;
    }

    test::TSandbox FBox;
    test::TCloudSim FSim{Seed()};
    int FPort = 0;
    std::unique_ptr<test::TChildProcess> FService;
    std::optional<std::string> FPhp;
};

TEST_F(PhpEndToEndTest, RowsOfTheRunningServiceArriveAsFields) {
    ASSERT_NO_FATAL_FAILURE(StartService("goodcode"));
    json r = RunScript(R"(
ob_start();
$r['check'] = NeskoPortCheck($Base.'/Lists');
$r['lists'] = GetNeskoArray($Base.'/Lists');
$r['listsText'] = GetNeskoString($Base.'/Lists');
$r['list1'] = GetNeskoArray($Base.'/Tasks?list=1');
$r['list2'] = GetNeskoArray($Base.'/Tasks?list=2');
$r['completed'] = GetNeskoArray($Base.'/Tasks?completed=true');
$r['added'] = GetNeskoString($Base.'/AddTask?title='.urlencode("Tom's K\u{E4}se & Brot").'&list=3');
$r['sync'] = GetNeskoString($Base.'/Sync');
$r['list3'] = GetNeskoArray($Base.'/Tasks?list=3');
$r['echoed'] = ob_get_clean();
)");
    EXPECT_EQ(r["check"], true);
    EXPECT_EQ(r["echoed"], "") << "a reachable service prints nothing";
    EXPECT_EQ(r["lists"], json(TRows{{"1", "Shopping"},
                                     {"2", "Tom's list"},
                                     {"3", "B\xC3\xBC"
                                           "cher; \xC3\x84rger"}}));
    // The text form is the service's payload as it is, quotes still doubled, without the final line end.
    EXPECT_EQ(r["listsText"], "'1';'Shopping'\r\n'2';'Tom''s list'\r\n'3';'B\xC3\xBC"
                              "cher; \xC3\x84rger'");
    EXPECT_EQ(r["list1"], json(TRows{{"101", "Buy milk", "1", "False", "False"},
                                     {"102",
                                      "\xC3\x9C"
                                      "bung f\xC3\xBCr \xC3\x84pfel",
                                      "1", "True", "False"},
                                     {"103", "Bread", "1", "False", "True"},
                                     {"104", "Tom's K\xC3\xA4se; frisch", "1", "True", "True"}}));
    EXPECT_EQ(r["list2"], json(TRows{{"201", "Call \"Tom\"", "2", "False", "False"}}));
    EXPECT_EQ(r["completed"], json(TRows{{"103", "Bread", "1", "False", "True"},
                                         {"104", "Tom's K\xC3\xA4se; frisch", "1", "True", "True"}}));
    // A title encoded by PHP's urlencode reaches the cloud and comes back unchanged.
    EXPECT_EQ(r["added"], "HTTP/1.1 201 Created");
    EXPECT_EQ(r["sync"], "HTTP/1.1 200 OK");
    EXPECT_EQ(r["list3"], json(TRows{{"202", "Tom's K\xC3\xA4se & Brot", "3", "False", "False"}}));
}

TEST_F(PhpEndToEndTest, AnEmptyCacheGivesTheNothingFoundRow) {
    // A refused authorization code leaves the service running with nothing cached.
    ASSERT_NO_FATAL_FAILURE(StartService("wrongcode"));
    json r = RunScript(R"(
$r['lists'] = GetNeskoArray($Base.'/Lists');
$r['tasks'] = GetNeskoArray($Base.'/Tasks?list=1');
$r['listsText'] = GetNeskoString($Base.'/Lists');
)");
    EXPECT_EQ(r["lists"], json(TRows{{"#Nothing found"}}));
    EXPECT_EQ(r["tasks"], json(TRows{{"#Nothing found"}}));
    EXPECT_EQ(r["listsText"], "#Nothing found");
}

TEST_F(PhpEndToEndTest, AStoppedServiceGivesTheErrorTextAndNull) {
    ASSERT_NO_FATAL_FAILURE(StartService("goodcode"));
    const std::string script = R"(
foreach (array('NeskoPortCheck', 'GetNeskoString', 'GetNeskoArray') as $f) {
  ob_start();
  $r[$f] = $f($Base.'/Lists');
  $r[$f.'Echo'] = ob_get_clean();
}
)";
    EXPECT_EQ(RunScript(script)["NeskoPortCheck"], true);
    ASSERT_NO_FATAL_FAILURE(StopService());

    json r = RunScript(script);
    const std::string error = "Error: Nesko-Service seems not online or port " + std::to_string(FPort) +
                              " is blocked on host 127.0.0.1";
    EXPECT_EQ(r["NeskoPortCheck"], false);
    EXPECT_TRUE(r["GetNeskoString"].is_null());
    EXPECT_TRUE(r["GetNeskoArray"].is_null());
    for (const char* f : {"NeskoPortCheckEcho", "GetNeskoStringEcho", "GetNeskoArrayEcho"})
        EXPECT_EQ(r[f], error) << f;
}

} // namespace
} // namespace kelvora
