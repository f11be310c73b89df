#include "SimServer.h"
#include "SimSupport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace kelvora {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using TTcp = asio::ip::tcp;
using TTlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::uint64_t CBodyLimit = 16 * 1024 * 1024;
constexpr std::uint32_t CHeaderLimit = 64 * 1024;
// An idle keep-alive connection is closed after this long; a stalled peer cannot hold a session forever.
constexpr auto CIdleTimeout = std::chrono::seconds(60);
constexpr auto CIoTimeout = std::chrono::seconds(60);
constexpr auto CShutdownTimeout = std::chrono::seconds(5);

std::string ReasonPhrase(int Status) {
    const http::status known = http::int_to_status(static_cast<unsigned>(Status));
    return known == http::status::unknown ? std::string() : std::string(http::obsolete_reason(known));
}

// Answers are written by hand rather than by Beast's serializer, so that a fault can send any
// reason text, the empty one included.
std::string Serialize(const TSimAnswer& Answer, bool KeepAlive, bool Head) {
    std::string out = "HTTP/1.1 " + std::to_string(Answer.Status) + " " +
                      (Answer.Reason ? *Answer.Reason : ReasonPhrase(Answer.Status)) + "\r\n";
    for (const auto& [name, value] : Answer.Headers)
        out += name + ": " + value + "\r\n";
    out += "Server: kelvora-cloudsim\r\n";
    const bool bodiless = Answer.Status == 204 || Answer.Status == 304;
    if (!bodiless)
        out += "Content-Length: " + std::to_string(Answer.Body.size()) + "\r\n";
    if (!KeepAlive)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!bodiless && !Head)
        out += Answer.Body;
    return out;
}

// One connection, plain (control server) or TLS (API). Requests are handled one after the other;
// every handler runs on the thread of the connection's event loop.
template <class TStream> class TSession : public std::enable_shared_from_this<TSession<TStream>> {
    static constexpr bool CTls = std::is_same_v<TStream, TTlsStream>;

public:
    TSession(TTcp::socket&& Socket, TSimStore& Store) requires(!CTls)
        : FStream(std::move(Socket)), FTimer(FStream.get_executor()), FStore(Store) {
        SendAtOnce();
    }
    TSession(TTcp::socket&& Socket, ssl::context& Tls, TSimStore& Store) requires CTls
        : FStream(std::move(Socket), Tls),
          FTimer(FStream.get_executor()),
          FStore(Store) {
        SendAtOnce();
    }

    void Start() {
        if constexpr (CTls) {
            Lowest().expires_after(CIoTimeout);
            FStream.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code Ec) {
                                        if (Ec)
                                            return;
                                        self->FConnection = self->FStore.OpenConnection();
                                        self->ReadHeader();
                                    });
        } else {
            ReadHeader();
        }
    }

    auto Executor() { return FStream.get_executor(); }

private:
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(FStream); }

    // As web servers do: every write leaves at once. TLS writes its session tickets after the
    // handshake, and with Nagle's algorithm the first answer of a connection then waited for the
    // client's delayed acknowledgement of them, about 40 ms.
    void SendAtOnce() {
        beast::error_code ignored;
        Lowest().socket().set_option(TTcp::no_delay(true), ignored);
    }

    void ReadHeader() {
        FParser.emplace();
        FParser->header_limit(CHeaderLimit);
        FParser->body_limit(CBodyLimit);
        Lowest().expires_after(CIdleTimeout);
        http::async_read_header(
            FStream, FBuffer, *FParser,
            [self = this->shared_from_this()](beast::error_code Ec, std::size_t) { self->OnHeader(Ec); });
    }

    void OnHeader(beast::error_code Ec) {
        if (Ec)
            return Fail(Ec);
        // Tell a client that waits for leave to send its body to go ahead.
        if (beast::iequals(FParser->get()[http::field::expect], "100-continue")) {
            static const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            Lowest().expires_after(CIoTimeout);
            asio::async_write(FStream, asio::buffer(proceed),
                              [self = this->shared_from_this()](beast::error_code Ec, std::size_t) {
                                  if (!Ec)
                                      self->ReadBody();
                              });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        Lowest().expires_after(CIoTimeout);
        http::async_read(
            FStream, FBuffer, *FParser,
            [self = this->shared_from_this()](beast::error_code Ec, std::size_t) { self->OnRequest(Ec); });
    }

    void OnRequest(beast::error_code Ec) {
        if (Ec)
            return Fail(Ec);
        http::request<http::string_body> message = FParser->release();
        FKeepAlive = message.keep_alive();
        FHead = message.method() == http::verb::head;
        FRequest = TSimRequest{std::string(message.method_string()),
                               std::string(message.target()),
                               {},
                               std::move(message.body())};
        for (const auto& field : message)
            FRequest.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if constexpr (!CTls) {
            Guarded([&] { return FStore.HandleControl(FRequest); });
        } else {
            try {
                FFault = FStore.Receive(FConnection, FRequest);
            } catch (const std::exception& e) {
                // No exception may leave a handler (see Guarded).
                FKeepAlive = false;
                return Send(SimErrorAnswer(500, "internal_error", e.what()));
            }
            if (FFault && FFault->StallMs > 0) {
                // A timer, not a sleep: the other connections go on meanwhile.
                FTimer.expires_after(std::chrono::milliseconds(FFault->StallMs));
                FTimer.async_wait([self = this->shared_from_this()](beast::error_code) { self->Answer(); });
                return;
            }
            Answer();
        }
    }

    void Answer() {
        if (FFault && FFault->Drop) {
            beast::error_code ignored;
            Lowest().socket().shutdown(TTcp::socket::shutdown_both, ignored);
            Lowest().socket().close(ignored);
            return;
        }
        if (FFault && FFault->Answers())
            return Send(FFault->Answer());
        Guarded([&] { return FStore.HandleApi(FRequest); });
    }

    // Half of the answer, then the connection is closed or falls silent.
    void SendCut(const TSimAnswer& Answer) {
        FOut = Serialize(Answer, false, FHead);
        // Half of the body; of the head when there is no body.
        const std::size_t head = FOut.find("\r\n\r\n") + 4;
        FOut.resize(head == FOut.size() ? head / 2 : head + (FOut.size() - head) / 2);
        asio::async_write(FStream, asio::buffer(FOut),
                          [self = this->shared_from_this()](beast::error_code Ec, std::size_t) {
                              if (Ec || self->FFault->Cut == "close") {
                                  beast::error_code ignored;
                                  self->Lowest().socket().close(ignored);
                                  return;
                              }
                              // The timer holds the connection open and silent.
                              self->FTimer.expires_after(std::chrono::milliseconds(sim::CMaxStallMs));
                              self->FTimer.async_wait([self](beast::error_code) {
                                  beast::error_code ignored;
                                  self->Lowest().socket().close(ignored);
                              });
                          });
    }

    // No exception may leave a handler: it would end the whole io_context.
    template <class TMake> void Guarded(TMake Make) {
        std::optional<TSimAnswer> answer;
        try {
            answer = Make();
        } catch (const std::exception& e) {
            FKeepAlive = false;
            answer = SimErrorAnswer(500, "internal_error", e.what());
        }
        Send(*answer);
    }

    // Bad requests get an answer and the connection is closed; broken connections just end.
    void Fail(beast::error_code Ec) {
        if (Ec == http::error::end_of_stream || Ec == http::error::partial_message)
            return;
        FKeepAlive = false;
        FHead = false;
        if (Ec == http::error::body_limit)
            return Send(SimErrorAnswer(413, "payload_too_large", "the body exceeds 16 MiB"));
        if (Ec == http::error::header_limit)
            return Send(SimErrorAnswer(431, "header_too_large"));
        if (Ec.category() == http::make_error_code(http::error::bad_method).category())
            return Send(SimErrorAnswer(400, "bad_request", Ec.message()));
    }

    void Send(const TSimAnswer& Answer) {
        if (FFault && !FFault->Cut.empty())
            return SendCut(Answer);
        FOut = Serialize(Answer, FKeepAlive, FHead);
        Lowest().expires_after(CIoTimeout);
        asio::async_write(FStream, asio::buffer(FOut),
                          [self = this->shared_from_this()](beast::error_code Ec, std::size_t) {
                              if (Ec)
                                  return;
                              if (self->FKeepAlive)
                                  self->ReadHeader();
                              else
                                  self->Close();
                          });
    }

    void Close() {
        if constexpr (CTls) {
            Lowest().expires_after(CShutdownTimeout);
            FStream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        } else {
            beast::error_code ignored;
            Lowest().socket().shutdown(TTcp::socket::shutdown_send, ignored);
        }
    }

    TStream FStream;
    asio::steady_timer FTimer;
    TSimStore& FStore;
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    TSimRequest FRequest;
    std::optional<TSimFault> FFault;
    std::string FOut;
    std::int64_t FConnection = 0;
    bool FKeepAlive = false;
    bool FHead = false;
};

// Connections are spread over one event loop per thread, each run by that thread alone: a
// connection's reads, handler and writes then stay on one thread, where a loop shared by all threads
// would hand every event to another thread and wake it, costing each request several context
// switches and keeping the server from answering at the pace of its clients.
class TSimServer {
public:
    TSimServer(const TSimServerOptions& Options, TSimStore& Store)
        : FStore(Store), FApi(FMain), FControl(FMain), FSignals(FMain, SIGINT, SIGTERM) {
        FTls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        FTls.use_certificate_chain(asio::buffer(Options.CertificatePem));
        FTls.use_private_key(asio::buffer(Options.PrivateKeyPem), ssl::context::pem);
        Listen(FApi, TTcp::endpoint(asio::ip::make_address(Options.BindAddress), Options.Port));
        if (Options.ControlPort)
            // The control server changes data and faults without any credentials: loopback only.
            Listen(FControl, TTcp::endpoint(asio::ip::address_v4::loopback(), *Options.ControlPort));
        for (int i = 1; i < std::max(1, Options.Threads); ++i)
            FWorkers.push_back(std::make_unique<asio::io_context>());
    }

    std::uint16_t Port() const { return FApi.local_endpoint().port(); }
    std::optional<std::uint16_t> ControlPort() const {
        return FControl.is_open() ? std::optional(FControl.local_endpoint().port()) : std::nullopt;
    }

    void Run() {
        FSignals.async_wait([this](beast::error_code Ec, int) {
            if (Ec)
                return;
            FMain.stop();
        });
        AcceptApi();
        if (FControl.is_open())
            AcceptControl();
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
        std::vector<std::jthread> threads;
        for (const auto& worker : FWorkers) {
            // Keeps a loop running while it has no connection.
            idle.push_back(asio::make_work_guard(*worker));
            threads.emplace_back([&io = *worker] { io.run(); });
        }
        try {
            FMain.run();
        } catch (...) {
            StopWorkers();
            throw;
        }
        StopWorkers();
    }

private:
    // The threads are joined once their loops stop.
    void StopWorkers() {
        for (const auto& worker : FWorkers)
            worker->stop();
    }

    static void Listen(TTcp::acceptor& Acceptor, const TTcp::endpoint& Endpoint) {
        Acceptor.open(Endpoint.protocol());
        Acceptor.set_option(asio::socket_base::reuse_address(true));
        Acceptor.bind(Endpoint);
        Acceptor.listen(asio::socket_base::max_listen_connections);
    }

    // The loop of the next connection, in turn: the listening loop first, then each worker's.
    asio::io_context& NextLoop() {
        const std::size_t turn = FTurn++ % (FWorkers.size() + 1);
        return turn == 0 ? FMain : *FWorkers[turn - 1];
    }

    // A session's loop is the only thread that touches it, its start included.
    template <class TSessionPtr> static void StartOnItsLoop(TSessionPtr Session) {
        asio::post(Session->Executor(), [Session] { Session->Start(); });
    }

    void AcceptApi() {
        FApi.async_accept(NextLoop(), [this](beast::error_code Ec, TTcp::socket Socket) {
            if (!Ec)
                StartOnItsLoop(std::make_shared<TSession<TTlsStream>>(std::move(Socket), FTls, FStore));
            AcceptAgain(Ec, [this] { AcceptApi(); });
        });
    }

    void AcceptControl() {
        FControl.async_accept(NextLoop(), [this](beast::error_code Ec, TTcp::socket Socket) {
            if (!Ec)
                StartOnItsLoop(std::make_shared<TSession<beast::tcp_stream>>(std::move(Socket), FStore));
            AcceptAgain(Ec, [this] { AcceptControl(); });
        });
    }

    // After a failed accept (out of descriptors, say) wait a moment instead of spinning.
    template <class TNext> void AcceptAgain(beast::error_code Ec, TNext Next) {
        if (Ec == asio::error::operation_aborted)
            return;
        if (!Ec)
            return Next();
        auto timer = std::make_shared<asio::steady_timer>(FMain, std::chrono::milliseconds(50));
        timer->async_wait([timer, Next](beast::error_code) { Next(); });
    }

    TSimStore& FStore;
    // Declared first, so they go last: an accept still waiting on FMain holds a socket of theirs.
    std::vector<std::unique_ptr<asio::io_context>> FWorkers;
    // The acceptors, the signals and a share of the connections.
    asio::io_context FMain;
    std::size_t FTurn = 0;
    ssl::context FTls{ssl::context::tls_server};
    TTcp::acceptor FApi;
    TTcp::acceptor FControl;
    asio::signal_set FSignals;
};

} // namespace

void RunSimServer(const TSimServerOptions& Options, TSimStore& Store, const TSimReady& Ready) {
    TSimServer server(Options, Store);
    Ready(server.Port(), server.ControlPort());
    server.Run();
}

} // namespace kelvora
