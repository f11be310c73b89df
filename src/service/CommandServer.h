#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

struct TCommandResponse {
    int Code = 200;
    std::string Reason;
    std::string ContentType;
    std::string Body;
};

using TCommandHandler = std::function<void(const TCommandRequest&, TCommandResponse&)>;

// The plain-text HTTP command server. One thread reads and writes every connection
// asynchronously, so idle or slow clients cost no thread; only a complete request takes one of a
// bounded set of handler threads. Every answer closes its connection.
class TCommandServer {
public:
    // Threads that may run the handler at once.
    static constexpr std::size_t MaxHandlerThreads = 128;
    // Open connections at most; beyond this, new ones wait in the listen queue.
    static constexpr std::size_t MaxConnections = 4096;
    static constexpr std::size_t MaxHeaderBytes = 8 * 1024;
    static constexpr std::size_t MaxBodyBytes = 1024 * 1024;

    explicit TCommandServer(TCommandHandler Handler);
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

    // How long a client may stay silent while its request is read or its answer is sent (30 s).
    // Takes effect at the next Activate.
    void SetIdleTimeout(std::chrono::milliseconds Timeout);

private:
    class TListener;
    TCommandHandler FHandler;
    std::chrono::milliseconds FIdleTimeout{30000};
    std::unique_ptr<TListener> FListener;
};

} // namespace kelvora
