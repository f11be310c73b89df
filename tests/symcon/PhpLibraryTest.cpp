/*
 * Runs the PHP library resource with the php command line against local sockets. TReplyServer
 * serves fixed bodies per target from its own thread and records every target it receives. A bound
 * but non-listening socket supplies a port that refuses connections. SetUp skips every test when
 * php is missing and copies the library into the sandbox. RunPhp writes a script there and runs it
 * without any ini file; the script prints JSON, which the test parses.
 */
#include "symcon/PhpLibrary.h"

#include "common/ChildProcess.h"
#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvora {
namespace {

using ::testing::HasSubstr;

// A loopback socket bound to a port of its own: listening (for the reply server) or not (so
// connections to the port are refused while it lives).
TFileHandle BoundSocket(int& Port) {
    // The address keeps port zero from zero-initialisation, so the kernel chooses the port and
    // getsockname reads back the one it chose.
    TFileHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a loopback socket");
    Port = ntohs(addr.sin_port);
    return fd;
}

// Answers every HTTP request with the fixed body for its target, as the service would: status 200,
// UTF-8 text, connection closed after the answer. Connections that send nothing (a port check) are
// simply closed.
class TReplyServer {
public:
    // The thread starts last, so Run sees the listening socket and port already set.
    explicit TReplyServer(std::map<std::string, std::string> Replies) : FReplies(std::move(Replies)) {
        FListen = BoundSocket(FPort);
        if (::listen(FListen.Get(), 16) != 0)
            throw std::runtime_error("listen failed");
        FThread = std::thread([this] { Run(); });
    }
    // Run checks FStop on each pass and polls in 50 ms steps, so the join waits at most about one
    // poll plus any answer in progress.
    ~TReplyServer() {
        FStop = true;
        FThread.join();
    }
    int Port() const { return FPort; }
    // Returns a copy under the lock because Serve appends from the server thread.
    std::vector<std::string> Targets() {
        const std::lock_guard<std::mutex> lock(FMutex);
        return FTargets;
    }

private:
    // Clients are served one after another on this thread. A slow client delays the next one by at
    // most the 5 s read timeout.
    void Run() {
        while (!FStop) {
            pollfd p{FListen.Get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // The handle closes the connection when it leaves scope, which ends each exchange
            // after one answer.
            TFileHandle client(::accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Valid())
                Serve(client.Get());
        }
    }
    void Serve(int Fd) {
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the headers. Silence for 5 s, end of stream or an
        // error returns without recording a target.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{Fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return;
            const ssize_t n = ::read(Fd, buf, sizeof buf);
            if (n <= 0)
                return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t first = request.find(' ');
        // The target is the text between the first and second space, for example "/Lists" from
        // "GET /Lists HTTP/1.1".
        const std::string target = request.substr(first + 1, request.find(' ', first + 1) - first - 1);
        {
            const std::lock_guard<std::mutex> lock(FMutex);
            FTargets.push_back(target);
        }
        const auto it = FReplies.find(target);
        // Targets without a reply get a body that still has the separator line.
        const std::string body = it == FReplies.end() ? "Kelvora\r\n\r\n---\r\n#Unknown" : it->second;
        const std::string answer =
            "HTTP/1.1 200 Kelvora: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t done = 0;
        // Loops because a write may send only part of the answer.
        while (done < answer.size()) {
            const ssize_t n = ::write(Fd, answer.data() + done, answer.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    std::map<std::string, std::string> FReplies;
    TFileHandle FListen;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::mutex FMutex;
    std::vector<std::string> FTargets;
    std::thread FThread;
};

class PhpLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        FPhp = test::FindProgram("php");
        if (!FPhp)
            GTEST_SKIP() << "php is not installed";
        FBox.WriteFile("scripts/__Nesko.inc.php", std::string(NeskoIncResource()));
    }
    // Runs a script with short open tags off, as many PHP installations have them.
    test::TRunResult RunPhp(const std::string& Script) {
        FBox.WriteFile("scripts/test.php", Script);
        return test::RunProgram({*FPhp, "-n", "-d", "short_open_tag=0", "-d", "display_errors=stderr",
                                 FBox.Path("scripts/test.php")});
    }

    test::TSandbox FBox;
    std::optional<std::string> FPhp;
};

TEST_F(PhpLibraryTest, PassesPhpSyntaxCheck) {
    const test::TRunResult result =
        test::RunProgram({*FPhp, "-n", "-l", FBox.Path("scripts/__Nesko.inc.php")});
    EXPECT_EQ(result.Exit, 0) << result.Out;
    EXPECT_THAT(result.Out, HasSubstr("No syntax errors detected"));
}

TEST_F(PhpLibraryTest, ReadsServiceRepliesIntoStringsAndRows) {
    // The bodies cover a doubled quote, a semicolon inside quotes, a trailing backslash, a
    // trailing line end, the nothing-found row and a reply without a separator.
    TReplyServer server({
        {"/Tasks?list=4711", "Kelvora\r\n\r\n---\r\n"
                             "'1234567';'Buy milk';'4711';'False';'False'\r\n"
                             "'1234568';'Tom''s K\xC3\xA4se; frisch';'4711';'True';'False'\r\n"
                             "'1234569';'C:\\';'4711';'False';'True'"},
        {"/Lists", "Kelvora\r\n\r\n---\r\n'4711';'Eink\xC3\xA4ufe'\r\n"},
        {"/Empty", "Kelvora\r\n\r\n---\r\n#Nothing found"},
        {"/NoSeparator", "Kelvora: no separator here "},
    });
    int closedPort = 0;
    // Held open for the whole test so the port stays reserved and connections to it are refused.
    const TFileHandle closed = BoundSocket(closedPort);
    const std::string open = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort);

    // The raw string is split at each URL so the two addresses can be inserted into the PHP
    // source.
    const test::TRunResult result = RunPhp(R"(<?php
require __DIR__.'/__Nesko.inc.php';
$errors = array();
set_error_handler(function ($no, $text) use (&$errors) {
  if (error_reporting() & $no)
    $errors[] = $text;
  return true;
});
$r = array();
ob_start();
$r['closed'] = NeskoPortCheck(')" + refused +
                                           R"(/Tasks');
$r['closedText'] = ob_get_clean();
ob_start();
$r['closedString'] = GetNeskoString(')" + refused +
                                           R"(/Lists');
$r['closedArray'] = GetNeskoArray(')" + refused +
                                           R"(/Tasks');
ob_end_clean();
$r['open'] = NeskoPortCheck(')" + open + R"(/');
$r['tasks'] = GetNeskoArray(')" + open + R"(/Tasks?list=4711');
$r['lists'] = GetNeskoString(')" + open + R"(/Lists');
$r['empty'] = GetNeskoArray(')" + open + R"(/Empty');
$r['noSeparator'] = GetNeskoString(')" + open +
                                           R"(/NoSeparator');
$r['errors'] = $errors;
echo json_encode($r);
)");
    ASSERT_EQ(result.Exit, 0) << result.Out;
    const nlohmann::json r = nlohmann::json::parse(result.Out);
    EXPECT_EQ(r["closed"], false);
    EXPECT_EQ(r["closedText"], "Error: Nesko-Service seems not online or port " + std::to_string(closedPort) +
                                   " is blocked on host 127.0.0.1");
    EXPECT_TRUE(r["closedString"].is_null());
    EXPECT_TRUE(r["closedArray"].is_null());
    EXPECT_EQ(r["open"], true);
    const nlohmann::json tasks = {
        {"1234567", "Buy milk", "4711", "False", "False"},
        {"1234568", "Tom's K\xC3\xA4se; frisch", "4711", "True", "False"},
        {"1234569", "C:\\", "4711", "False", "True"},
    };
    EXPECT_EQ(r["tasks"], tasks);
    // The trailing line end of the reply is dropped from the text form.
    EXPECT_EQ(r["lists"], "'4711';'Eink\xC3\xA4ufe'");
    EXPECT_EQ(r["empty"], nlohmann::json({{"#Nothing found"}}));
    // Without the separator line the cut falls on the sixth character.
    EXPECT_EQ(r["noSeparator"], "ra: no separator here");
    // The handler collects every warning or notice it is allowed to report, so an empty array
    // means the library raised none.
    EXPECT_EQ(r["errors"], nlohmann::json::array());
    const std::vector<std::string> targets = server.Targets();
    // Fetching the rows of a task list must cost exactly one request.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/Tasks?list=4711"), 1);
}

} // namespace
} // namespace kelvora
