#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::test {

// One plain HTTP request as the front read it.
struct TFrontRequest {
    std::string Method;
    std::string Target;
    std::vector<std::string> HeaderLines;
    std::string Body;
    // The value of the first header of that name (letter case ignored); "" when there is none.
    std::string Header(const std::string& Name) const;
};

// How the front misbehaves for one plain HTTP request it intercepts: it sends `Bytes` at once (a
// whole answer, or the start of one), then keeps the connection, closes it, goes silent, or sends
// one more byte every two seconds without ever finishing (slower than any reader's stall limit).
struct TFrontFault {
    enum class TAfter { Keep, Close, Hold, Trickle };
    std::string Bytes;
    TAfter After = TAfter::Keep;
};

// A loopback TCP server in front of a real server, for the faults a real server does not make.
// Forward passes every connection through to the target port; Stall accepts and reads but never
// answers; Drop closes each connection as soon as a request arrives; Answer serves plain HTTP
// itself through a handler that returns the whole raw answer; Intercept passes plain HTTP requests
// one by one to the target and fails those its interceptor picks. It counts the connections it
// accepts and, for plain HTTP passed through or answered, records the request lines.
class TTcpFront {
public:
    enum class TMode { Forward, Stall, Drop, Answer, Intercept };
    using THandler = std::function<std::string(const TFrontRequest&)>;
    // The fault for a request, or nullopt to pass it to the target.
    using TInterceptor = std::function<std::optional<TFrontFault>(const TFrontRequest&)>;

    // `Address` is the loopback address to listen on (127.0.0.1, or 127.0.0.2 for "another host").
    explicit TTcpFront(int TargetPort = 0, std::string Address = "127.0.0.1");
    ~TTcpFront();
    TTcpFront(const TTcpFront&) = delete;
    TTcpFront& operator=(const TTcpFront&) = delete;

    int Port() const { return FPort; }
    std::string Origin(const std::string& Scheme = "http") const;
    void SetMode(TMode NewMode, THandler Answer = {});
    void Intercept(TInterceptor Interceptor);
    int Connections() const { return FConnections; }
    // "METHOD target" of every plain HTTP request seen, in order.
    std::vector<std::string> RequestLines();
    std::vector<TFrontRequest> Requests();
    void ClearRecord();

private:
    void Accept();
    void Serve(int Client);
    void Pipe(int From, int To, bool Record);
    // False when the connection to the client is to end.
    bool Relay(int Client, const TFrontRequest& Request);
    bool Misbehave(int Client, const TFrontFault& Fault);
    void Record(const TFrontRequest& Request);

    int FTargetPort;
    std::string FAddress;
    int FListener = -1;
    int FPort = 0;
    std::atomic<int> FConnections{0};
    std::atomic<bool> FStop{false};
    std::mutex FLock;
    TMode FMode = TMode::Forward;
    THandler FHandler;
    TInterceptor FInterceptor;
    std::vector<TFrontRequest> FRequests;
    std::vector<int> FSockets;
    std::vector<std::thread> FThreads;
    std::thread FAcceptor;
};

// A loopback port whose listener never accepts and whose queue is full: a connection to it is
// neither refused nor made, as with a server behind a firewall that drops packets.
class TBlackHole {
public:
    TBlackHole();
    ~TBlackHole();
    TBlackHole(const TBlackHole&) = delete;
    TBlackHole& operator=(const TBlackHole&) = delete;
    int Port() const { return FPort; }

private:
    int FListener = -1;
    int FPort = 0;
    std::vector<int> FQueued;
};

// A whole HTTP/1.1 answer with Content-Length, the connection kept open.
std::string HttpAnswer(const std::string& StatusLine, const std::string& ContentType, const std::string& Body,
                       const std::vector<std::string>& ExtraHeaders = {});

} // namespace kelvora::test
