// The simulator as a program: its command line, seeds, certificates, signals and its robustness
// against bad and concurrent clients.

#include "SimHttps.h"

#include "common/ChildProcess.h"
#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {
namespace {

using nlohmann::json;

// A plain TCP exchange: sends the bytes, returns what comes back until the peer closes.
std::string RawExchange(int Port, const std::string& Bytes) {
    // The socket carries no TLS, so the test sees exactly the bytes the server writes; it is
    // handed to the handle before any early return.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    TFileHandle handle(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return "(no connection)";
    // The 10-second receive timeout bounds the read loop when the server neither answers nor
    // closes; recv then fails and whatever arrived is returned.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
    if (::send(fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) < 0)
        return "(send failed)";
    std::string reply;
    char buf[4096];
    ssize_t n;
    // Ends when recv returns 0 (the peer closed) or a negative value (timeout or error).
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    return reply;
}

// Only checks that each word appears somewhere in the help text; the order and wording around it
// are free.
TEST(CloudSimProgram, HelpDocumentsOptionsApiControlAndFaults) {
    const TRunResult help = RunProgram({KELVORA_CLOUDSIM_EXE, "--help"});
    EXPECT_EQ(help.Exit, 0);
    for (const char* word : {"--port",
                             "--bind",
                             "--seed",
                             "--cert",
                             "--key",
                             "--cert-out",
                             "--control-port",
                             "port=",
                             "control-port=",
                             "ready",
                             "SIGTERM",
                             "client_id",
                             "client_secret",
                             "codes",
                             "/oauth/access_token",
                             "/oauth/authorize",
                             "/api/v1/lists",
                             "/api/v1/tasks",
                             "PATCH",
                             "DELETE",
                             "/requests",
                             "/stats",
                             "/faults",
                             "/state",
                             "/reset",
                             "\"method\"",
                             "\"path\"",
                             "\"query\"",
                             "\"times\"",
                             "\"status\"",
                             "\"reason\"",
                             "\"body\"",
                             "\"stall_ms\"",
                             "\"drop\"",
                             "\"location\"",
                             "16 MiB"}) {
        // Streaming the word into the failure message names the one that is missing.
        EXPECT_NE(help.Out.find(word), std::string::npos) << word;
    }
}

// Each case must exit with 2 and never print "ready", so bad input is refused before the simulator
// starts serving.
TEST(CloudSimProgram, BadCommandLinesAndSeedsExitWith2) {
    TSandbox box;
    // A valid file that the "cert without key" case uses as its certificate path, so that case
    // fails on the missing key and not on a missing file.
    box.WriteFile("good.json", TCloudSim::DefaultSeed());
    const struct {
        const char* Name;
        const char* Seed;
    } seeds[] = {
        {"not json", "{\"client_id\":"},
        {"array", "[]"},
        {"no client id", R"({"client_secret":"s","codes":[],"lists":[],"tasks":[]})"},
        {"client id a number", R"({"client_id":1,"client_secret":"s"})"},
        {"lists not an array", R"({"client_id":"c","client_secret":"s","lists":{}})"},
        {"list without id", R"({"client_id":"c","client_secret":"s","lists":[{"title":"A"}]})"},
        {"duplicate list id",
         R"({"client_id":"c","client_secret":"s","lists":[{"id":1,"title":"A"},{"id":1,"title":"B"}]})"},
        {"task in unknown list",
         R"({"client_id":"c","client_secret":"s","lists":[{"id":1,"title":"A"}],"tasks":[{"id":5,"title":"T","list_id":2}]})"},
        {"duplicate task id",
         R"({"client_id":"c","client_secret":"s","lists":[{"id":1,"title":"A"}],)"
         R"("tasks":[{"id":5,"title":"T","list_id":1},{"id":5,"title":"U","list_id":1}]})"},
        {"starred a string",
         R"({"client_id":"c","client_secret":"s","lists":[{"id":1,"title":"A"}],"tasks":[{"id":5,"title":"T","list_id":1,"starred":"no"}]})"},
    };
    // "no port" runs with no arguments at all, so --port is required; "port too big" uses 70000,
    // which is above the largest TCP port, 65535.
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"no port", {}},
        {"port not a number", {"--port", "abc"}},
        {"port too big", {"--port", "70000"}},
        {"negative port", {"--port", "-1"}},
        {"value missing", {"--port"}},
        {"unknown option", {"--port", "0", "--verbose", "1"}},
        {"stray argument", {"--port", "0", "extra"}},
        {"cert without key", {"--port", "0", "--cert", box.Path("good.json")}},
        {"missing seed file", {"--port", "0", "--seed", box.Path("none.json")}},
    };
    // Each bad seed goes into a file named after its case, on an otherwise valid command line with
    // --port 0, so only the seed can cause the exit.
    for (const auto& seed : seeds) {
        box.WriteFile(std::string(seed.Name) + ".json", seed.Seed);
        cases.push_back({seed.Name, {"--port", "0", "--seed", box.Path(std::string(seed.Name) + ".json")}});
    }
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> argv = {KELVORA_CLOUDSIM_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        // If the program keeps running by mistake, reading and waiting each give up after 20
        // seconds, Exit stays -1 and the check fails.
        const TRunResult run = RunProgram(argv, {}, {}, std::chrono::seconds(20));
        EXPECT_EQ(run.Exit, 2);
        EXPECT_EQ(run.Out.find("ready"), std::string::npos);
    }
}

TEST(CloudSimProgram, ReportsPortsAndStopsCleanlyOnSignals) {
    // For each signal, port 0 lets the system choose; the port line, then "ready", must come out,
    // and the signal must end the program with exit 0 rather than 128 plus the signal.
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TChildProcess sim({KELVORA_CLOUDSIM_EXE, "--port", "0"});
        const auto port = sim.ReadLine();
        ASSERT_TRUE(port);
        // The pattern rejects "port=0", so the line reports the port actually bound, not the 0
        // that was asked for.
        EXPECT_TRUE(std::regex_match(*port, std::regex("port=[1-9][0-9]*"))) << *port;
        // Without --control-port there is no control line.
        EXPECT_EQ(sim.ReadLine(), "ready");
        sim.Signal(sig);
        EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0);
    }
}

// A 60-second stall holds the lists request; Stop must still return 0, and the stalled call must
// end without any status (-1).
TEST(CloudSimProgram, StopsWhileARequestIsStalled) {
    TCloudSim sim;
    THttpsClient client(sim);
    const std::string token = FetchToken(client);
    sim.AddFault(R"({"path":"/api/v1/lists","stall_ms":60000})");
    std::thread stalled(
        [&] { EXPECT_EQ(client.Call("GET", "/api/v1/lists", {}, ApiHeaders(token)).Status, -1); });
    // Polls for up to 100 times 10 ms until two requests are recorded (the token exchange and the
    // stalled GET), so Stop comes after the stall has begun.
    for (int i = 0; i < 100 && sim.Requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.Stop(), 0);
    stalled.join();
}

TEST(CloudSimProgram, BuiltInDemoDataIsTheDemoSeedFile) {
    const json file = json::parse(ReadFileBytes(KELVORA_SOURCE_DIR "/tools/cloudsim/demo-seed.json"));
    // An empty seed argument; the test expects the resulting state to equal the demo file's lists
    // and tasks.
    TCloudSim sim("");
    const json state = sim.State();
    EXPECT_EQ(state.at("lists"), file.at("lists"));
    EXPECT_EQ(state.at("tasks"), file.at("tasks"));

    // Demo credentials in the form the client's settings expect, and a code that works.
    const std::string clientID = file.at("client_id");
    const std::string secret = file.at("client_secret");
    // The client id must be 20 and the secret 60 lowercase hex characters.
    EXPECT_TRUE(std::regex_match(clientID, std::regex("[0-9a-f]{20}")));
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{60}")));
    // Exactly one code, which the token exchange below uses.
    ASSERT_EQ(file.at("codes").size(), 1u);
    THttpsClient client(sim);
    const THttpsAnswer token =
        client.Call("POST", "/oauth/access_token", TokenBody(clientID, secret, file.at("codes").at(0)));
    ASSERT_EQ(token.Status, 200);
    const THttpsAnswer lists =
        client.Call("GET", "/api/v1/lists", {}, ApiHeaders(token.Json().at("access_token"), clientID));
    EXPECT_EQ(lists.Json(), file.at("lists"));
}

TEST(CloudSimProgram, ServesAGivenCertificate) {
    TSandbox box;
    const TRunResult made = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", box.Path("key.pem"),
                                        "-out", box.Path("cert.pem"), "-days", "2", "-subj", "/CN=localhost",
                                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    ASSERT_EQ(made.Exit, 0);
    TCloudSim sim(TCloudSim::DefaultSeed(), {"--cert", box.Path("cert.pem"), "--key", box.Path("key.pem")});
    // The simulator must expose the given certificate byte for byte, and a token exchange over it
    // must succeed.
    EXPECT_EQ(ReadFileBytes(sim.CertFile()), box.ReadFile("cert.pem"));
    THttpsClient client(sim);
    EXPECT_FALSE(FetchToken(client).empty());

    // A key that does not belong to the certificate is a start-up failure.
    box.WriteFile("other.pem", box.ReadFile("cert.pem"));
    // other.pem holds the certificate itself and no private key, so start-up must fail with exit 1
    // rather than the 2 used for bad command lines.
    const TRunResult bad = RunProgram({KELVORA_CLOUDSIM_EXE, "--port", "0", "--cert", box.Path("cert.pem"),
                                       "--key", box.Path("other.pem")});
    EXPECT_EQ(bad.Exit, 1);
}

TEST(CloudSimProgram, OwnCertificateIsTrustedForBothNamesOnlyViaItsFile) {
    TCloudSim sim;
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // A 401 on a call without headers proves the handshake succeeded for that name.
        THttpsClient client(sim, host + ":" + std::to_string(sim.Port()));
        EXPECT_EQ(client.Call("GET", "/api/v1/lists").Status, 401);
    }
    // Without the certificate file the system's roots do not know it.
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(sim.Port()) + "/api/v1/lists";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_PEER_FAILED_VERIFICATION);
    curl_easy_cleanup(curl);
    // Only finished handshakes count.
    EXPECT_EQ(sim.TlsConnections(), 2);
}

TEST(CloudSimProgram, SurvivesOversizedAndMalformedRequests) {
    TCloudSim sim;
    THttpsClient client(sim);
    const std::string token = FetchToken(client);
    // 16 MiB, the limit the help text documents.
    const std::size_t limit = 16 * 1024 * 1024;

    // Up to the limit a body is read (and refused as no JSON); beyond it the answer is 413.
    EXPECT_EQ(client.Call("POST", "/api/v1/tasks", std::string(limit, 'x'), ApiHeaders(token)).Status, 400);
    EXPECT_EQ(client.Call("POST", "/api/v1/tasks", std::string(limit + 1, 'x'), ApiHeaders(token)).Status,
              413);
    // Deep nesting is refused, not a stack overflow.
    const std::string deep(1000000, '[');
    EXPECT_EQ(client.Call("POST", "/api/v1/tasks", deep, ApiHeaders(token)).Status, 400);
    // 200000 balanced brackets as the title value, so the deep nesting sits inside an otherwise
    // valid object.
    const std::string deepTitle =
        R"({"list_id":1,"title":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_EQ(client.Call("POST", "/api/v1/tasks", deepTitle, ApiHeaders(token)).Status, 400);
    std::vector<std::string> bigHeader = ApiHeaders(token);
    // A 70000-byte header must be refused with 431.
    bigHeader.push_back("X-Big: " + std::string(70000, 'h'));
    EXPECT_EQ(client.Call("GET", "/api/v1/lists", {}, bigHeader).Status, 431);

    // No TLS on the TLS port: the connection ends without an answer.
    EXPECT_EQ(RawExchange(sim.Port(), "GET /api/v1/lists HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200"),
              std::string::npos);
    const struct {
        const char* Name;
        const char* Bytes;
    } garbage[] = {
        {"no HTTP", "hello there\r\n\r\n"},
        {"bad version", "GET /stats HTTP/9\r\n\r\n"},
        {"bad header line", "GET /stats HTTP/1.1\r\nno colon here\r\n\r\n"},
        {"bad content length", "POST /faults HTTP/1.1\r\nContent-Length: x\r\n\r\n"},
        {"bad chunk", "POST /faults HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    // The control port speaks plain HTTP; rfind at position 0 checks that each reply starts with
    // the 400 status line.
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.Name);
        EXPECT_EQ(RawExchange(sim.ControlPort(), g.Bytes).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    }
    EXPECT_EQ(client.Call("GET", "/api/v1/lists", {}, ApiHeaders(token)).Status, 200);
    // The four seeded tasks are unchanged, so none of the refused posts created a task.
    EXPECT_EQ(sim.State().at("tasks").size(), 4u);
}

TEST(CloudSimProgram, ServesManyConnectionsAtOnce) {
    TCloudSim sim;
    std::string token;
    {
        THttpsClient client(sim);
        token = FetchToken(client);
    }
    sim.ResetStats();
    sim.ClearRequests();
    constexpr int Clients = 12;
    constexpr int Rounds = 5;
    std::vector<std::thread> threads;
    std::vector<int> created(Clients, 0);
    for (int i = 0; i < Clients; ++i) {
        // Each of the 12 threads owns a client, and so a connection, and posts 5 tasks into list
        // 3.
        threads.emplace_back([&, i] {
            THttpsClient client(sim);
            for (int r = 0; r < Rounds; ++r) {
                const THttpsAnswer answer = client.Call(
                    "POST", "/api/v1/tasks", json{{"list_id", 3}, {"title", "t" + std::to_string(i)}}.dump(),
                    ApiHeaders(token));
                // Each thread writes only its own slot, so no lock is needed.
                created[i] += answer.Status == 201;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(created, std::vector<int>(Clients, Rounds));
    // One TLS connection per client, because each client reuses its connection for all 5 rounds.
    EXPECT_EQ(sim.TlsConnections(), Clients);
    EXPECT_EQ(sim.Requests().size(), static_cast<std::size_t>(Clients * Rounds));
    // Every new task got its own id.
    const json state = sim.State();
    std::set<std::int64_t> ids;
    for (const auto& task : state.at("tasks"))
        ids.insert(task.at("id").get<std::int64_t>());
    // 4 seeded tasks plus 12 times 5 new ones make 64 distinct ids.
    EXPECT_EQ(ids.size(), 4u + Clients * Rounds);
}

} // namespace
} // namespace kelvora::test
