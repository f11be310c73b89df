#include "service/CommandServer.h"

#include "service/ErrorLine.h"
#include "service/HandlerPool.h"
#include "shell/TextUtils.h"

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace kelvora {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using TTcp = asio::ip::tcp;
using TErrorCode = boost::system::error_code;

// After an error answer the rest of the request is read and dropped for this long, so that closing
// the socket does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds LingerTime{2};
// Pause before accepting again after the system refused a connection (out of descriptors).
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

constexpr std::string_view PlainText = "text/plain; charset=utf-8";

std::string_view ToStd(beast::string_view S) {
    return {S.data(), S.size()};
}

// %XX becomes the byte XX; an escape without two hexadecimal digits stays as it stands.
std::string PercentDecode(std::string_view Text, bool PlusAsBlank) {
    std::string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '+' && PlusAsBlank) {
            out += ' ';
        } else if (c == '%' && i + 2 < Text.size() && HexDigit(Text[i + 1]) >= 0 &&
                   HexDigit(Text[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool IsFormContent(std::string_view ContentType) {
    const std::string mediaType = Trim(ContentType.substr(0, ContentType.find(';')));
    return SameTextAscii(mediaType, "application/x-www-form-urlencoded");
}

// The number of parameters in a parameter text: its pieces between "&", a trailing "&" adding none.
std::size_t ParamCount(std::string_view Text) {
    if (Text.empty())
        return 0;
    return static_cast<std::size_t>(std::count(Text.begin(), Text.end(), '&')) + (Text.back() == '&' ? 0 : 1);
}

// The request as the handler sees it; nothing when it has more than `MaxParams` parameters, which
// is found out before any of them is split off.
std::optional<TCommandRequest> MakeCommandRequest(const http::request<http::string_body>& Req,
                                                  std::size_t MaxParams) {
    TCommandRequest request;
    request.Method = std::string(ToStd(Req.method_string()));
    const std::string_view target = ToStd(Req.target());
    const std::size_t question = target.find('?');
    request.Path = PercentDecode(target.substr(0, question), false);
    if (question != std::string_view::npos)
        request.Query = std::string(target.substr(question + 1));
    std::string paramText;
    if (Req.method() == http::verb::post && IsFormContent(ToStd(Req[http::field::content_type]))) {
        paramText = Req.body();
        if (!request.Query.empty()) {
            paramText += '&';
            paramText += request.Query;
        }
    } else {
        paramText = request.Query;
    }
    if (ParamCount(paramText) > MaxParams)
        return std::nullopt;
    for (const std::string& piece : SplitText(paramText, '&', false))
        request.Params.push_back(PercentDecode(piece, true));
    return request;
}

// The status line and the headers; the body is sent from where it lies, so a large answer is not
// copied once more.
std::string FormatHead(const TCommandResponse& Response, std::string_view ExtraHeaders) {
    std::string out;
    out.reserve(160);
    out += "HTTP/1.1 ";
    out += std::to_string(Response.Code);
    out += ' ';
    out += Response.Reason;
    out += "\r\n";
    if (!Response.ContentType.empty()) {
        out += "Content-Type: ";
        out += Response.ContentType;
        out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(Response.Body.Size());
    out += "\r\n";
    out += ExtraHeaders;
    out += "Connection: close\r\n\r\n";
    return out;
}

// The texts of an answer still to be sent: the head, then the body's pieces, without the first
// `Offset` bytes and without empty texts.
std::vector<std::string_view> PartsFrom(std::string_view Head, const TResponseBody& Body,
                                        std::size_t Offset) {
    std::vector<std::string_view> parts;
    const auto add = [&](std::string_view Part) {
        const std::size_t skipped = std::min(Offset, Part.size());
        Offset -= skipped;
        if (skipped < Part.size())
            parts.push_back(Part.substr(skipped));
    };
    add(Head);
    for (std::string_view piece : Body.Pieces())
        add(piece);
    return parts;
}

// Connections are bounded per peer: an IPv4 address, or the /64 network of an IPv6 address (a
// host usually has a whole one). An IPv4 address mapped into IPv6 counts as itself.
std::string PeerKey(const asio::ip::address& Address) {
    if (Address.is_v6()) {
        const asio::ip::address_v6 v6 = Address.to_v6();
        if (v6.is_v4_mapped())
            return PeerKey(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
        const auto bytes = v6.to_bytes();
        return std::string(bytes.begin(), bytes.begin() + 8);
    }
    const auto bytes = Address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// One listening socket with its I/O thread, its connections and its handler threads. Accepting and
// reading run on the I/O thread; a handler thread runs the handler and usually sends the answer and
// closes the connection itself, which keeps the I/O thread free for reading.
//
// Slow clients: a request must be complete within RequestTimeout of its connection's acceptance,
// however slowly it trickles in. One peer holds at most MaxConnectionsPerPeer connections and all
// together at most MaxConnections; at either bound a new connection ends the oldest connection (of
// that peer, or of all) that is still sending its request, so clients that never finish a request
// cannot lock out fresh ones. Only when there is none does the new connection go (at its peer's
// bound) or accepting pause until a connection ends (at the overall bound).
class TCommandServer::TListener {
public:
    TListener(TCommandHandler Handler, TCommandLaneOf LaneOf, TCommandAtHand AtHand,
              const TCommandServerLimits& Limits)
        : FHandler(std::move(Handler)), FLaneOf(std::move(LaneOf)), FAtHand(std::move(AtHand)),
          FLimits(Limits), FWork(asio::make_work_guard(FIo)), FAcceptor(FIo), FRetry(FIo), FSweep(FIo),
          FReaders(Limits.MaxHandlerThreads), FWriters(Limits.MaxWriterThreads) {}
    ~TListener() { Close(); }
    TListener(const TListener&) = delete;
    TListener& operator=(const TListener&) = delete;

    void Open(std::uint16_t Port);
    void Close();
    std::uint16_t BoundPort() const { return FPort; }

private:
    class TSession;
    using TClock = std::chrono::steady_clock;
    using TReadingList = std::list<TSession*>;

    struct TPeer {
        std::size_t Open = 0;
        TReadingList Reading; // its connections still reading their request, oldest first
    };

    void Bind(std::uint16_t Port);
    void Accept();
    void OnAccept(const TErrorCode& Ec, TTcp::socket Socket);
    // The session's request is complete (or refused): it can no longer be pushed out.
    void EndReading(TSession& Session);
    void EndReadingLocked(TSession& Session);
    // Takes the session off the books (the open connections, its peer's count, the lists of those
    // still reading) and hands back the owning pointer; nothing when it was off already. Under
    // FSessionsLock.
    std::shared_ptr<TSession> Unlink(TSession& Session);
    void Release(TSession& Session);
    void Sweep();

    // Declared first so that it goes last: sockets and timers must die before their context.
    asio::io_context FIo{1};
    TCommandHandler FHandler;
    TCommandLaneOf FLaneOf;
    TCommandAtHand FAtHand;
    const TCommandServerLimits FLimits;
    asio::executor_work_guard<asio::io_context::executor_type> FWork;
    TTcp::acceptor FAcceptor;
    asio::steady_timer FRetry;
    asio::steady_timer FSweep;
    std::mutex FSessionsLock;
    // Every open connection in the order accepted, those still reading their request (oldest
    // first) and the open connections of each peer; guarded by FSessionsLock, as is FPaused.
    std::list<std::shared_ptr<TSession>> FSessions;
    TReadingList FReading;
    std::unordered_map<std::string, TPeer> FPeers;
    bool FPaused = false;
    THandlerPool FReaders;
    THandlerPool FWriters;
    std::thread FThread;
    std::uint16_t FPort = 0;
    bool FClosing = false;
};

// One connection: read one request, answer it, close. The socket belongs to the I/O thread except
// while the handler runs; FSocketLock guards it against a close by the server in that time.
class TCommandServer::TListener::TSession : public std::enable_shared_from_this<TSession> {
public:
    TSession(TListener& Owner, TTcp::socket Socket, std::string PeerKey)
        : FOwner(Owner), FSocket(std::move(Socket)), FPeerKey(std::move(PeerKey)) {}

    void Start() {
        // The whole request must be there by then, however it trickles in.
        FDeadline = TClock::now() + FOwner.FLimits.RequestTimeout;
        FParser.emplace();
        FParser->header_limit(static_cast<std::uint32_t>(MaxHeaderBytes));
        FParser->body_limit(static_cast<std::uint64_t>(MaxBodyBytes));
        Read();
    }

    // Closes the connection at once; pending operations complete as aborted. The I/O thread, or the
    // handler thread that owns the socket while it runs.
    void Abort() {
        std::lock_guard<std::mutex> guard(FSocketLock);
        TErrorCode ignored;
        FSocket.close(ignored);
    }

    // The time by which the request must have arrived or the answer have gone; I/O thread only.
    TClock::time_point Deadline() const { return FDeadline; }

private:
    void Read() {
        http::async_read_some(
            FSocket, FBuffer, *FParser,
            [self = shared_from_this()](const TErrorCode& Ec, std::size_t) { self->OnRead(Ec); });
    }

    void OnRead(const TErrorCode& Ec) {
        if (Ec) {
            OnReadError(Ec);
            return;
        }
        if (!FHeaderChecked && FParser->is_header_done()) {
            FHeaderChecked = true;
            const http::verb method = FParser->get().method();
            if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
                Reject(405, "Method Not Allowed", "Allow: GET, HEAD, POST\r\n");
                return;
            }
            if (!FParser->is_done() && FParser->get().version() >= 11 &&
                beast::iequals(FParser->get()[http::field::expect], "100-continue")) {
                SendContinue();
                return;
            }
        }
        if (FParser->is_done()) {
            Dispatch();
            return;
        }
        Read();
    }

    void OnReadError(const TErrorCode& Ec) {
        static const TErrorCode httpError = http::make_error_code(http::error::end_of_stream);
        if (Ec == http::error::header_limit)
            Reject(431, "Request Header Fields Too Large");
        else if (Ec == http::error::body_limit)
            Reject(413, "Payload Too Large");
        else if (Ec.category() != httpError.category() || Ec == http::error::end_of_stream ||
                 Ec == http::error::partial_message)
            Finish(); // the client left, ran out of time, was pushed out or the connection failed
        else
            Reject(400, "Bad Request");
    }

    // Part of reading the request: its deadline stays.
    void SendContinue() {
        FOut = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(FSocket, asio::buffer(FOut),
                          [self = shared_from_this()](const TErrorCode& Ec, std::size_t) {
                              if (Ec)
                                  self->Finish();
                              else
                                  self->Read();
                          });
    }

    void Dispatch() {
        FOwner.EndReading(*this);
        std::optional<TCommandRequest> request = MakeCommandRequest(FParser->get(), FOwner.FLimits.MaxParams);
        if (!request) {
            Reject(400, "Bad Request");
            return;
        }
        const bool withBody = FParser->get().method() != http::verb::head;
        FParser.reset();
        FBuffer.clear();
        FBuffer.shrink_to_fit();
        FDeadline = TClock::time_point::max();
        if (AnswerAtHand(*request, withBody))
            return;
        bool writer = false;
        try {
            writer = FOwner.FLaneOf && FOwner.FLaneOf(*request) == TCommandLane::ClWriter;
        } catch (...) {
            // A lane that cannot be told is the readers' one.
        }
        auto job = [self = shared_from_this(), request = std::move(*request), withBody] {
            self->RunHandler(request, withBody);
        };
        if (!(writer ? FOwner.FWriters : FOwner.FReaders).Submit(std::move(job)))
            Reject(503, "Service Unavailable");
    }

    // On the I/O thread: answers at once when the answer is at hand, and tells whether it did.
    bool AnswerAtHand(const TCommandRequest& Request, bool WithBody) {
        if (!FOwner.FAtHand)
            return false;
        TCommandResponse response;
        try {
            if (!FOwner.FAtHand(Request, response))
                return false;
        } catch (...) {
            // A handler thread gives it another try.
            return false;
        }
        Respond(response, WithBody);
        return true;
    }

    // Runs on a handler thread. Whatever fails here ends this connection, never the thread.
    void RunHandler(const TCommandRequest& Request, bool WithBody) {
        TCommandResponse response;
        try {
            try {
                FOwner.FHandler(Request, response);
            } catch (...) {
                response.Code = 500;
                response.Reason = "Internal Server Error";
                response.ContentType = PlainText;
                response.Body = "Internal Server Error\r\n";
            }
        } catch (...) {
            // Not even the 500 answer could be made (memory exhausted).
            LogCurrentError();
            CloseFromHandler();
            return;
        }
        Respond(response, WithBody);
    }

    // Sends the answer, what the socket does not take at once through the I/O thread. Whatever
    // fails here ends this connection, never the thread.
    void Respond(TCommandResponse& Response, bool WithBody) {
        try {
            std::string head = FormatHead(Response, {});
            if (!WithBody)
                Response.Body.Clear();
            const std::size_t sent = SendNow(head, Response.Body);
            if (sent == head.size() + Response.Body.Size()) {
                Finish();
                return;
            }
            // The client does not take the whole answer at once: the I/O thread sends the rest.
            asio::post(FOwner.FIo,
                       [self = shared_from_this(), head = std::move(head), body = std::move(Response.Body),
                        sent]() mutable { self->Write(std::move(head), std::move(body), sent, false); });
        } catch (...) {
            // The answer could not be made or handed on (memory exhausted, a failing system call).
            LogCurrentError();
            CloseFromHandler();
        }
    }

    // Ends the connection from a handler thread, which owns the socket while it runs.
    void CloseFromHandler() noexcept {
        try {
            Finish();
        } catch (...) {
            // Nothing is left to try; the server goes on.
        }
    }

    // Sends what the socket takes of head and body without waiting. Returns the whole size when that
    // is all of it, or when the connection is gone.
    std::size_t SendNow(const std::string& Head, const TResponseBody& Body) {
        const std::size_t total = Head.size() + Body.Size();
        std::lock_guard<std::mutex> guard(FSocketLock);
        if (!FSocket.is_open())
            return total;
        std::size_t sent = 0;
        std::vector<iovec> parts;
        while (sent < total) {
            parts.clear();
            for (std::string_view part : PartsFrom(Head, Body, sent))
                parts.push_back({const_cast<char*>(part.data()), part.size()});
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = std::min<std::size_t>(parts.size(), IOV_MAX);
            const ssize_t n = ::sendmsg(FSocket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return sent;
                sent = total;
            }
        }
        return sent;
    }

    // An answer of the HTTP layer to a request that never reaches the handler.
    void Reject(int Code, std::string_view Reason, std::string_view ExtraHeaders = {}) {
        FOwner.EndReading(*this);
        FParser.reset();
        TCommandResponse response{Code, std::string(Reason), std::string(PlainText), {}};
        response.Body = std::string(Reason) + "\r\n";
        std::string head = FormatHead(response, ExtraHeaders);
        Write(std::move(head), std::move(response.Body), 0, true);
    }

    // Sends head and body from byte `Offset` of the two on; all of it within the request time.
    void Write(std::string Head, TResponseBody Body, std::size_t Offset, bool Linger) {
        FOut = std::move(Head);
        FOutBody = std::move(Body);
        FDeadline = TClock::now() + FOwner.FLimits.RequestTimeout;
        std::vector<asio::const_buffer> parts;
        for (std::string_view part : PartsFrom(FOut, FOutBody, Offset))
            parts.push_back(asio::buffer(part.data(), part.size()));
        asio::async_write(FSocket, parts,
                          [self = shared_from_this(), Linger](const TErrorCode& Ec, std::size_t) {
                              if (Ec || !Linger)
                                  self->Finish();
                              else
                                  self->Linger();
                          });
    }

    // The client may still be sending the rest of a refused request: signal the end of the answer,
    // then read and drop what comes until the client closes or the linger time is over, so the
    // close does not reset the connection before the client has read the answer.
    void Linger() {
        TErrorCode ignored;
        FSocket.shutdown(TTcp::socket::shutdown_send, ignored);
        FDeadline = TClock::now() + LingerTime;
        Discard();
    }

    void Discard() {
        FScratch.resize(4096);
        FSocket.async_read_some(asio::buffer(FScratch),
                                [self = shared_from_this()](const TErrorCode& Ec, std::size_t) {
                                    if (Ec)
                                        self->Finish();
                                    else
                                        self->Discard();
                                });
    }

    // The connection leaves the count before the client can see it end, so a client that connects
    // again at once does not find it still counted at the connection limit.
    void Finish() {
        FOwner.Release(*this);
        Abort();
    }

    friend class TListener;
    TListener& FOwner;
    TTcp::socket FSocket;
    std::mutex FSocketLock;
    const std::string FPeerKey;
    TClock::time_point FDeadline = TClock::time_point::max();
    beast::flat_buffer FBuffer;
    std::optional<http::request_parser<http::string_body>> FParser;
    std::string FOut;
    TResponseBody FOutBody;
    std::string FScratch;
    // Guarded by the owner's FSessionsLock.
    std::list<std::shared_ptr<TSession>>::iterator FSelf;
    TReadingList::iterator FReadingAt;
    TReadingList::iterator FPeerReadingAt;
    bool FReading = false;
    bool FReleased = false;
    bool FHeaderChecked = false;
};

void TCommandServer::TListener::Open(std::uint16_t Port) {
    Bind(Port);
    Accept();
    Sweep();
    FThread = std::thread([this] {
        for (;;) {
            try {
                FIo.run();
                return;
            } catch (...) {
                // One failed connection must not end the server; keep serving the others.
            }
        }
    });
}

void TCommandServer::TListener::Bind(std::uint16_t Port) {
    const auto fail = [Port](const TErrorCode& Ec) {
        return std::runtime_error("Cannot listen on port " + std::to_string(Port) + ": " + Ec.message());
    };
    TErrorCode ec;
    bool bound = false;
    FAcceptor.open(TTcp::v6(), ec);
    if (!ec)
        FAcceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
        FAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
        FAcceptor.bind(TTcp::endpoint(asio::ip::address_v6::any(), Port), ec);
        if (ec && ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL)
            throw fail(ec);
        bound = !ec;
    }
    if (!bound) {
        // No usable IPv6 on this machine: listen on every IPv4 address instead.
        TErrorCode ignored;
        FAcceptor.close(ignored);
        FAcceptor.open(TTcp::v4(), ec);
        if (!ec)
            FAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            FAcceptor.bind(TTcp::endpoint(asio::ip::address_v4::any(), Port), ec);
        if (ec)
            throw fail(ec);
    }
    FAcceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw fail(ec);
    FPort = FAcceptor.local_endpoint().port();
}

void TCommandServer::TListener::Accept() {
    FAcceptor.async_accept(
        [this](const TErrorCode& Ec, TTcp::socket Socket) { OnAccept(Ec, std::move(Socket)); });
}

void TCommandServer::TListener::OnAccept(const TErrorCode& Ec, TTcp::socket Socket) {
    if (FClosing || Ec == asio::error::operation_aborted)
        return;
    if (Ec) {
        FRetry.expires_after(AcceptRetryDelay);
        FRetry.async_wait([this](const TErrorCode& WaitError) {
            if (!WaitError && !FClosing)
                Accept();
        });
        return;
    }
    TErrorCode gone;
    const TTcp::endpoint peer = Socket.remote_endpoint(gone);
    if (gone) {
        // The client left before it was accepted.
        Accept();
        return;
    }
    // The list node is made outside the lock and only spliced in under it.
    std::list<std::shared_ptr<TSession>> node{
        std::make_shared<TSession>(*this, std::move(Socket), PeerKey(peer.address()))};
    const std::shared_ptr<TSession> session = node.front();
    std::shared_ptr<TSession> pushedOut;
    bool admitted = false;
    bool acceptMore = true;
    {
        std::lock_guard<std::mutex> guard(FSessionsLock);
        TPeer& owner = FPeers[session->FPeerKey];
        // At a bound the oldest connection still reading makes room: of this peer at its own
        // bound, of anybody at the overall one.
        TSession* victim = nullptr;
        bool room = true;
        if (owner.Open >= FLimits.MaxConnectionsPerPeer) {
            room = !owner.Reading.empty();
            victim = room ? owner.Reading.front() : nullptr;
        } else if (FSessions.size() >= FLimits.MaxConnections) {
            room = !FReading.empty();
            victim = room ? FReading.front() : nullptr;
        }
        if (room) {
            FSessions.splice(FSessions.end(), node);
            session->FSelf = std::prev(FSessions.end());
            ++owner.Open;
            session->FReading = true;
            session->FReadingAt = FReading.insert(FReading.end(), session.get());
            session->FPeerReadingAt = owner.Reading.insert(owner.Reading.end(), session.get());
            admitted = true;
            if (victim)
                pushedOut = Unlink(*victim);
        } else if (owner.Open == 0) {
            FPeers.erase(session->FPeerKey);
        }
        // Accept again unless every connection is taken and none of them can make room.
        acceptMore = FSessions.size() < FLimits.MaxConnections || !FReading.empty();
        FPaused = !acceptMore;
    }
    if (pushedOut)
        pushedOut->Abort();
    if (admitted)
        session->Start();
    else
        session->Abort();
    if (acceptMore)
        Accept();
}

void TCommandServer::TListener::EndReading(TSession& Session) {
    std::lock_guard<std::mutex> guard(FSessionsLock);
    EndReadingLocked(Session);
}

void TCommandServer::TListener::EndReadingLocked(TSession& Session) {
    if (!Session.FReading)
        return;
    Session.FReading = false;
    FReading.erase(Session.FReadingAt);
    const auto peer = FPeers.find(Session.FPeerKey);
    if (peer != FPeers.end())
        peer->second.Reading.erase(Session.FPeerReadingAt);
}

std::shared_ptr<TCommandServer::TListener::TSession> TCommandServer::TListener::Unlink(TSession& Session) {
    if (Session.FReleased)
        return nullptr;
    Session.FReleased = true;
    EndReadingLocked(Session);
    const auto peer = FPeers.find(Session.FPeerKey);
    if (peer != FPeers.end() && --peer->second.Open == 0)
        FPeers.erase(peer);
    std::shared_ptr<TSession> owned = std::move(*Session.FSelf);
    FSessions.erase(Session.FSelf);
    return owned;
}

void TCommandServer::TListener::Release(TSession& Session) {
    bool resume = false;
    std::shared_ptr<TSession> gone;
    {
        std::lock_guard<std::mutex> guard(FSessionsLock);
        gone = Unlink(Session);
        resume = gone && FPaused && FSessions.size() < FLimits.MaxConnections;
        if (resume)
            FPaused = false;
    }
    if (resume)
        asio::post(FIo, [this] {
            if (!FClosing)
                Accept();
        });
}

// Drops the connections whose request or answer is overdue.
void TCommandServer::TListener::Sweep() {
    const auto interval = std::clamp<std::chrono::milliseconds>(
        FLimits.RequestTimeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    FSweep.expires_after(interval);
    FSweep.async_wait([this](const TErrorCode& Ec) {
        if (Ec || FClosing)
            return;
        const auto now = TClock::now();
        std::vector<std::shared_ptr<TSession>> expired;
        {
            std::lock_guard<std::mutex> guard(FSessionsLock);
            for (const auto& session : FSessions)
                if (session->Deadline() <= now)
                    expired.push_back(session);
        }
        for (const auto& session : expired)
            session->Abort();
        Sweep();
    });
}

void TCommandServer::TListener::Close() {
    if (!FThread.joinable())
        return;
    std::promise<void> closed;
    asio::post(FIo, [this, &closed] {
        FClosing = true;
        TErrorCode ignored;
        FAcceptor.close(ignored);
        FRetry.cancel();
        FSweep.cancel();
        std::vector<std::shared_ptr<TSession>> open;
        {
            std::lock_guard<std::mutex> guard(FSessionsLock);
            open.assign(FSessions.begin(), FSessions.end());
        }
        for (const auto& session : open)
            session->Abort();
        closed.set_value();
    });
    closed.get_future().wait();
    FReaders.Stop();
    FWriters.Stop();
    FWork.reset();
    FIo.stop();
    FThread.join();
    std::lock_guard<std::mutex> guard(FSessionsLock);
    FSessions.clear();
    FReading.clear();
    FPeers.clear();
}

TResponseBody& TResponseBody::operator=(std::string_view Text) {
    FPieces.clear();
    FPieces.emplace_back(std::string(Text));
    return *this;
}

TResponseBody& TResponseBody::operator+=(std::string_view Text) {
    Tail() += Text;
    return *this;
}

std::string& TResponseBody::Tail() {
    if (FPieces.empty() || !std::holds_alternative<std::string>(FPieces.back()))
        FPieces.emplace_back(std::string());
    return std::get<std::string>(FPieces.back());
}

void TResponseBody::AppendShared(std::shared_ptr<const std::string> Text) {
    FPieces.emplace_back(std::move(Text));
}

void TResponseBody::AppendFixed(std::string_view Text) {
    FPieces.emplace_back(Text);
}

std::size_t TResponseBody::Size() const {
    std::size_t size = 0;
    for (std::string_view piece : Pieces())
        size += piece.size();
    return size;
}

std::vector<std::string_view> TResponseBody::Pieces() const {
    std::vector<std::string_view> pieces;
    pieces.reserve(FPieces.size());
    for (const auto& piece : FPieces)
        pieces.push_back(std::visit(
            [](const auto& Text) -> std::string_view {
                if constexpr (std::is_same_v<std::decay_t<decltype(Text)>,
                                             std::shared_ptr<const std::string>>)
                    return *Text;
                else
                    return Text;
            },
            piece));
    return pieces;
}

std::string TResponseBody::Text() const {
    std::string text;
    text.reserve(Size());
    for (std::string_view piece : Pieces())
        text += piece;
    return text;
}

TCommandServer::TCommandServer(TCommandHandler Handler, TCommandLaneOf LaneOf, TCommandAtHand AtHand)
    : FHandler(std::move(Handler)), FLaneOf(std::move(LaneOf)), FAtHand(std::move(AtHand)) {}

TCommandServer::~TCommandServer() {
    Deactivate();
}

void TCommandServer::Activate(std::uint16_t Port) {
    if (FListener)
        throw std::runtime_error("The command server is already active.");
    auto listener = std::make_unique<TListener>(FHandler, FLaneOf, FAtHand, FLimits);
    listener->Open(Port);
    FListener = std::move(listener);
}

void TCommandServer::Deactivate() {
    if (!FListener)
        return;
    FListener->Close();
    FListener.reset();
}

bool TCommandServer::Active() const {
    return FListener != nullptr;
}

std::uint16_t TCommandServer::Port() const {
    return FListener ? FListener->BoundPort() : 0;
}

void TCommandServer::SetLimits(const TCommandServerLimits& Limits) {
    FLimits = Limits;
}

} // namespace kelvora
