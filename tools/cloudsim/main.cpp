// kelvora-cloudsim: the simulated to-do cloud that the Kelvora service talks to in the demo and in
// the tests, since the original service is gone.

#include "SimCert.h"
#include "SimServer.h"
#include "SimStore.h"

#include "platform/Files.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace kelvora;

// The text printed by --help. Besides usage it describes the API, the control server and the fault
// rules that the store serves, so it has to change whenever their behaviour does.
const char* const CHelp = R"(Usage: kelvora-cloudsim --port N [options]

An HTTPS server that answers the to-do cloud API the way the original service did, with its data
in memory, and that can be told to fail for tests.

Options:
  --port N           HTTPS port (0 picks a free one).
  --bind ADDR        address to listen on (default 127.0.0.1).
  --seed FILE        JSON file with the credentials and data to start with (default: the built-in
                     demo data and demo credentials).
  --cert PEM --key PEM
                     certificate (chain) and private key to serve. Without them a self-signed
                     certificate for IP 127.0.0.1 and DNS localhost is made at start; it is also a
                     CA, so clients can trust it directly.
  --cert-out PEM     write the certificate in use there (PEM), for a client's CA file.
  --control-port M   start the control server on 127.0.0.1:M (0 picks a free port); off without.
  --help             show this text.

When ready it prints, flushed: "port=<N>", then "control-port=<M>" (only with the control server),
then "ready". SIGTERM or SIGINT end it with exit code 0. Bad options or seed: exit code 2; other
start-up failures (port in use, bad certificate): exit code 1.

Seed file: a JSON object
  {"client_id":"...","client_secret":"...","codes":["..."],"lists":[...],"tasks":[...]}
  lists: {"id":1,"title":"...","revision":1}  (revision optional, default 1)
  tasks: {"id":101,"created_at":"2016-11-08T15:00:46.000Z","title":"...","list_id":1,
          "starred":false,"completed":false,"revision":1}
         (created_at, starred, completed, revision optional). Ids must be unique and every task's
         list must exist.

HTTPS API (HTTP/1.1, keep-alive; bodies up to 16 MiB, larger ones get 413):
  POST /oauth/access_token {"client_id","client_secret","code"}
        200 {"access_token":"<40 hex>"} with Set-Cookie sim_session=...; Path=/ when all three match
        (code one of "codes"); else 400 {"error":"invalid_grant"}. The last 1000 issued tokens
        stay valid.
  Every /api/v1/* request needs X-Client-ID = client_id and X-Access-Token = an issued token (401).
  GET    /api/v1/lists                                  200 array of lists
  GET    /api/v1/tasks?list_id=L&completed=true|false   200 array (completed defaults to false);
                                                        404 unknown list; 400 no list_id
  POST   /api/v1/tasks {list_id,title,starred?,completed?}
                                                        201 new task (id = max id + 1, revision 1);
                                                        404 unknown list; 400 bad body
  PATCH  /api/v1/tasks/ID {revision,title?,completed?,starred?,list_id?}
                                                        200 changed task, revision + 1; 409 stale
                                                        revision; 404 unknown task or list; 400
  DELETE /api/v1/tasks/ID?revision=R                    204; 409 stale; 404 unknown; 400 no revision
  GET    /oauth/authorize?client_id=..&redirect_uri=..&state=..
        200 consent page with the links "Allow" (id="allow", /oauth/authorize/allow?...) and "Deny"
        (id="deny", /oauth/authorize/deny?...). Allow answers 302 to redirect_uri?state=S&code=C
        (C the first of "codes"), Deny 302 to redirect_uri?state=S&error=access_denied. A wrong
        client_id or a redirect_uri that is no http(s) address gives a 400 page.
  Other paths 404; other methods 405. JSON answers carry Content-Type application/json;
  charset=utf-8, the pages text/html; charset=utf-8.

Control server (plain HTTP on 127.0.0.1, JSON in and out):
  GET    /requests  the requests received on the HTTPS port since start or the last clear (the
                    last 10000 of them), in arrival order: {"connection":n,"method":"GET",
                    "target":"/api/v1/lists","headers":[["Name","value"],...],"body":"..."}
                    (bytes that are not UTF-8 show as U+FFFD; a body over 64 KiB is cut there and
                    "body_size" tells its size)
  DELETE /requests  clear that record
  GET    /stats     {"tls_connections":n}: TLS handshakes completed since start or the last reset.
                    Connections are numbered 1, 2, ... in the same count.
  DELETE /stats     reset the counter (and so the numbering)
  POST   /faults    add a rule; answers {"id":n}
  DELETE /faults    remove all rules
  GET    /state     {"lists":[...],"tasks":[...]} the current data
  POST   /reset     restore the seed data (issued tokens stay valid), clear requests, stats and
                    faults

Fault rules (POST /faults), matched against each HTTPS request in the order added:
  "method":"GET"         the method must equal this (any when absent)
  "path":"/api/v1/tasks" the path (target without query) must equal this (any when absent)
  "query":"list_id=2&completed=true"
                         the raw query string must equal this (any when absent)
  "times":1              how many requests the rule serves (default 1; 0 = forever)
and at least one action:
  "stall_ms":N           wait N ms (at most 600000) before answering; other connections go on
  "drop":true            close the connection without any answer
  "status":N             answer with status N (200..999) instead of doing the request; the data
                         stays unchanged
  "reason":"text"        with "status": the reason phrase ("" for a status line without one)
  "body":"raw text"      the answer's body (default empty; status 200 when no status is given)
  "location":"/target"   answer 302 (or "status") with that Location header
  "cut":"close"          send the first half of the answer (all of its head), then close
  "cut":"hold"           send the first half of the answer, then nothing more until the client
                         gives up (at most 600000 ms)
The first matching rule is applied and its count taken down. A stall alone lets the request go on
normally afterwards. Unknown members are refused (400). Malformed answers, for example:
  {"method":"GET","path":"/api/v1/lists","status":200,"body":"[{\"id\":1"}
A client that reuses a connection may resend a request once when that connection is dropped;
use "times":2 or 0 to drop the retry too.
)";

// Prints the message and a hint to stderr, then exits with 2, the code the help text gives for bad
// options. It never returns, which lets ParsePort call it without a return value after the call.
[[noreturn]] void UsageError(const std::string& Message) {
    std::cerr << "kelvora-cloudsim: " << Message << "\nTry 'kelvora-cloudsim --help'.\n";
    std::exit(2);
}

// Accepts only plain decimal digits from 0 to 65535. from_chars into an unsigned refuses a sign
// and the end check refuses trailing text, so "80x", "-1" and "70000" all end in a usage error.
// Port 0 is allowed, so the system picks a free port.
std::uint16_t ParsePort(std::string_view Option, std::string_view Text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (Text.empty() || ec != std::errc() || end != Text.data() + Text.size() || value > 65535)
        UsageError(std::string(Option) + " needs a port number from 0 to 65535, not \"" + std::string(Text) +
                   "\"");
    return static_cast<std::uint16_t>(value);
}

// The command line as given, before any file is read; an empty string means the option was not
// given.
struct TOptions {
    // Port stays nullopt until --port is seen, so ParseOptions can tell a missing option from
    // "--port 0".
    std::optional<std::uint16_t> Port;
    // nullopt means no control server; the value is passed on to TSimServerOptions unchanged.
    std::optional<std::uint16_t> ControlPort;
    std::string Bind = "127.0.0.1";
    std::string Seed;
    std::string Cert;
    std::string Key;
    std::string CertOut;
};

// Every option except --help takes exactly one value, read from the next argument; if an option is
// repeated, the later value overwrites the earlier one.
TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help is acted on as soon as it is met: it prints and exits 0 before any argument after
        // it is checked, and before --port is required.
        if (arg == "--help" || arg == "-h") {
            std::fputs(CHelp, stdout);
            std::exit(0);
        }
        // A last argument with nothing after it: if it starts with "--" it is reported as an
        // option without a value, anything else as an unknown argument. A lone "--port" gives
        // "--port needs a value".
        if (i + 1 >= argc)
            UsageError(arg.rfind("--", 0) == 0 ? std::string(arg) + " needs a value"
                                               : "unknown argument \"" + std::string(arg) + "\"");
        // Advancing i here makes the loop skip the value whatever it looks like, so "--bind
        // --port" takes "--port" as the bind address.
        const std::string value = argv[++i];
        if (arg == "--port")
            options.Port = ParsePort(arg, value);
        else if (arg == "--control-port")
            options.ControlPort = ParsePort(arg, value);
        else if (arg == "--bind")
            options.Bind = value;
        else if (arg == "--seed")
            options.Seed = value;
        else if (arg == "--cert")
            options.Cert = value;
        else if (arg == "--key")
            options.Key = value;
        else if (arg == "--cert-out")
            options.CertOut = value;
        else
            UsageError("unknown option \"" + std::string(arg) + "\"");
    }
    // This is checked after the loop, so options may come in any order.
    if (!options.Port)
        UsageError("--port is required");
    // Both or neither: the certificate and the key are only usable together.
    if (options.Cert.empty() != options.Key.empty())
        UsageError("--cert and --key go together");
    return options;
}

} // namespace

// Exit codes follow the help text: 0 after a signal ends the server, 2 for bad options or a bad
// seed, 1 for any other start-up failure.
int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    // With SIGPIPE ignored, a write to a connection the client has closed fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The store is built inside its own try so that seed errors get exit code 2. It lives in an
    // optional so it can outlive that block and be handed to RunSimServer by reference.
    std::optional<TSimStore> store;
    try {
        // Without --seed the built-in demo seed is parsed; with it, the file's bytes are parsed. A
        // read error and a bad seed both land in the catch below.
        store.emplace(
            ParseSeed(options.Seed.empty() ? std::string(DemoSeedJson()) : ReadFileBytes(options.Seed)));
    } catch (const std::exception& e) {
        std::cerr << "kelvora-cloudsim: " << e.what() << "\n";
        return 2;
    }

    try {
        TSimServerOptions server;
        server.BindAddress = options.Bind;
        server.Port = *options.Port;
        server.ControlPort = options.ControlPort;
        // Without --cert and --key, a new self-signed pair is made on each start, so the
        // certificate differs from run to run; --cert-out is how a client gets hold of it.
        if (options.Cert.empty()) {
            TPemPair pem = MakeSelfSignedCertificate();
            server.CertificatePem = std::move(pem.Certificate);
            server.PrivateKeyPem = std::move(pem.PrivateKey);
        } else {
            server.CertificatePem = ReadFileBytes(options.Cert);
            server.PrivateKeyPem = ReadFileBytes(options.Key);
        }
        // The file is written before the server starts, so it already exists when "ready" is
        // printed; mode 0644 lets other users read the certificate.
        if (!options.CertOut.empty())
            WriteFileAtomic(options.CertOut, server.CertificatePem, 0644);
        // RunSimServer blocks until SIGTERM or SIGINT; returning from it is the normal end, with
        // exit code 0.
        RunSimServer(server, *store, [](std::uint16_t Port, std::optional<std::uint16_t> ControlPort) {
            std::printf("port=%u\n", static_cast<unsigned>(Port));
            if (ControlPort)
                std::printf("control-port=%u\n", static_cast<unsigned>(*ControlPort));
            std::printf("ready\n");
            // The flush matters when stdout is a pipe and so fully buffered; without it, a process
            // waiting for "ready" might not see it until the simulator exits.
            std::fflush(stdout);
        });
    } catch (const std::exception& e) {
        // Set-up failures such as an address already in use or an unusable certificate, and file
        // read or write errors in this block, give exit code 1.
        std::cerr << "kelvora-cloudsim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
