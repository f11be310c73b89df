#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvora {

// One request as the command handler sees it.
struct TCommandRequest {
    std::string Method;
    // The document part of the target, percent-decoded to bytes.
    std::string Path;
    // The raw text after the first "?".
    std::string Query;
    // The parameter pieces in request order: "+" became a blank and %XX the byte XX. The bytes are
    // kept as they arrived; the handler decides how to read them as text.
    std::vector<std::string> Params;
};

// The body of an answer: texts sent one after the other, with the header, from where they lie. Text
// the handler writes is held by the body; a shared text (a page rendered once for many answers) and
// a fixed text are only referenced, so a large page costs no copy per answer.
class TResponseBody {
public:
    TResponseBody() = default;
    // The body becomes a copy of the text alone.
    TResponseBody& operator=(std::string_view Text);
    TResponseBody& operator+=(std::string_view Text);

    // The owned text at the end of the body, to append to in place.
    std::string& Tail();
    // Appends a text that nobody changes any more; the body holds it until it is sent.
    void AppendShared(std::shared_ptr<const std::string> Text);
    // Appends a text that lasts as long as the program (a literal, a static page).
    void AppendFixed(std::string_view Text);
    void Clear() { FPieces.clear(); }

    std::size_t Size() const;
    // The texts in order; valid while the body is neither changed nor moved.
    std::vector<std::string_view> Pieces() const;
    // The whole text in one string.
    std::string Text() const;

private:
    std::vector<std::variant<std::string, std::shared_ptr<const std::string>, std::string_view>> FPieces;
};

struct TCommandResponse {
    int Code = 200;
    std::string Reason;
    std::string ContentType;
    TResponseBody Body;
};

using TCommandHandler = std::function<void(const TCommandRequest&, TCommandResponse&)>;

// Which handler threads run a request: requests that may wait for the cloud run on a small share
// of their own, so that however many of them wait, the others still find a thread.
enum class TCommandLane { ClReader, ClWriter };
using TCommandLaneOf = std::function<TCommandLane(const TCommandRequest&)>;

// Answers a request on the I/O thread itself when the answer is at hand (a page rendered before),
// sparing the hand-off to a handler thread; false hands the request on as usual. Must never wait.
using TCommandAtHand = std::function<bool(const TCommandRequest&, TCommandResponse&)>;

// The bounds of the command server; the defaults are the service's.
struct TCommandServerLimits {
    // A request's header and body must have arrived this long after its connection was accepted;
    // an answer must have been sent whole within this long again.
    std::chrono::milliseconds RequestTimeout{30000};
    // Open connections at most.
    std::size_t MaxConnections = 4096;
    // Open connections of one peer address at most (of an IPv6 peer: of its /64 network).
    std::size_t MaxConnectionsPerPeer = 512;
    // Threads that may run the handler at once for reading requests, and for writing ones.
    std::size_t MaxHandlerThreads = 128;
    std::size_t MaxWriterThreads = 16;
    // Parameters of one request at most; a request with more is refused with 400.
    std::size_t MaxParams = 1000;
};

// The plain-text HTTP command server. One thread reads and writes every connection
// asynchronously, so idle or slow clients cost no thread; only a complete request takes one of a
// bounded set of handler threads. Every answer closes its connection.
class TCommandServer {
public:
    static constexpr std::size_t MaxHeaderBytes = 8 * 1024;
    static constexpr std::size_t MaxBodyBytes = 1024 * 1024;

    // Without `LaneOf` every request runs on the reader threads; without `AtHand` every request
    // goes to a handler thread.
    explicit TCommandServer(TCommandHandler Handler, TCommandLaneOf LaneOf = {}, TCommandAtHand AtHand = {});
    ~TCommandServer();
    TCommandServer(const TCommandServer&) = delete;
    TCommandServer& operator=(const TCommandServer&) = delete;

    // Listens on every IPv6 and IPv4 address ([::] with IPv4 mapped, 0.0.0.0 without IPv6). Port 0
    // takes a free port. Throws std::runtime_error naming the port when it cannot be bound.
    void Activate(std::uint16_t Port);
    // Stops listening, closes the open connections and waits for the handlers that are running.
    void Deactivate();
    bool Active() const;
    // The bound port while active.
    std::uint16_t Port() const;

    // Takes effect at the next Activate.
    void SetLimits(const TCommandServerLimits& Limits);
    const TCommandServerLimits& Limits() const { return FLimits; }

private:
    class TListener;
    TCommandHandler FHandler;
    TCommandLaneOf FLaneOf;
    TCommandAtHand FAtHand;
    TCommandServerLimits FLimits;
    std::unique_ptr<TListener> FListener;
};

} // namespace kelvora
