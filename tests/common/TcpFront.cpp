/*
 * Implements a loopback HTTP test front and a black-hole port. TTcpFront's constructor binds a
 * listener and starts an acceptor thread, which polls every 100 ms and starts one thread per
 * connection. Each of those threads copies the mode, handler and interceptor under FLock when it
 * starts, so a mode change affects only later connections. TakeRequest parses requests from raw
 * bytes, and they are recorded under the same lock. The destructor sets FStop, which every
 * ReadSome loop checks within 100 ms, and joins all threads before closing the listener.
 */
#include "common/TcpFront.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelvora::test {

namespace {

bool SendAll(int Socket, const std::string& Bytes) {
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = ::send(Socket, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
        // An error or a zero-byte send gives false, which callers take to mean the peer is gone.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits for data up to 100 ms at a time so that the front can stop; false at the end of the stream.
bool ReadSome(int Socket, std::string& Into, const std::atomic<bool>& Stop) {
    while (!Stop) {
        pollfd p{Socket, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        // EINTR and the 100 ms time-out both loop back to check Stop.
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char buffer[16384];
        const ssize_t n = ::recv(Socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        Into.append(buffer, static_cast<std::size_t>(n));
        // A single recv of up to 16384 bytes per call; callers loop.
        return true;
    }
    // Reached once Stop is set. It reports an end of stream, so every caller's loop unwinds.
    return false;
}

// Takes one complete request off the front of `Buffer`; false while it is incomplete.
bool TakeRequest(std::string& Buffer, TFrontRequest& Request) {
    // The header ends at the first empty line. Nothing is consumed until both the header and the
    // whole body have arrived.
    const std::size_t end = Buffer.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    const std::string head = Buffer.substr(0, end);
    TFrontRequest parsed;
    std::size_t length = 0;
    std::size_t start = 0;
    bool first = true;
    // The <= lets the last header line, which has no CRLF after it within head, be visited too.
    while (start <= head.size()) {
        std::size_t stop = head.find("\r\n", start);
        if (stop == std::string::npos)
            stop = head.size();
        const std::string line = head.substr(start, stop - start);
        if (first) {
            const std::size_t space = line.find(' ');
            parsed.Method = line.substr(0, space);
            // Target is the text between the first and the last space: for "GET /a HTTP/1.1" that
            // is "/a".
            parsed.Target = line.substr(space + 1, line.rfind(' ') - space - 1);
            first = false;
        } else {
            parsed.HeaderLines.push_back(line);
            if (strncasecmp(line.c_str(), "content-length:", 15) == 0)
                length = std::stoul(line.substr(15));
        }
        start = stop + 2;
    }
    // For example, a header ending at offset 40 with Content-Length 5 needs 40 + 4 + 5 = 49 bytes
    // buffered.
    if (Buffer.size() < end + 4 + length)
        return false;
    parsed.Body = Buffer.substr(end + 4, length);
    // Only this request is erased, so a pipelined next request stays at the front of Buffer.
    Buffer.erase(0, end + 4 + length);
    Request = std::move(parsed);
    return true;
}

// A connection to the target on loopback; -1 when it cannot be made.
int ConnectTo(int Port) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(Port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives -1, and the caller gives up on the client.
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return server;
    ::close(server);
    return -1;
}

} // namespace

std::string TFrontRequest::Header(const std::string& Name) const {
    for (const std::string& line : HeaderLines) {
        const std::size_t colon = line.find(':');
        // The colon must come right after the name, so "Host" does not match "Hostname: x".
        if (colon == Name.size() && strncasecmp(line.c_str(), Name.c_str(), Name.size()) == 0) {
            std::size_t value = colon + 1;
            while (value < line.size() && line[value] == ' ')
                ++value;
            return line.substr(value);
        }
    }
    return {};
}

std::string HttpAnswer(const std::string& StatusLine, const std::string& ContentType, const std::string& Body,
                       const std::vector<std::string>& ExtraHeaders) {
    // Content-Length is Body's byte count. Extra headers follow it, then the blank line ends the
    // head.
    std::string answer = StatusLine + "\r\nContent-Type: " + ContentType +
                         "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n";
    for (const std::string& line : ExtraHeaders)
        answer += line + "\r\n";
    return answer + "\r\n" + Body;
}

TBlackHole::TBlackHole() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // A backlog of 0 queues one connection; once it is taken, the kernel drops every further SYN.
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(FListener, 0) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("the black hole cannot listen");
    FPort = ntohs(addr.sin_port);
    // Two non-blocking connects take up the listener's queue, so later connections find it full.
    for (int i = 0; i < 2; ++i) {
        const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        FQueued.push_back(queued);
    }
    // Until the queued connections are made, a new one could still slip in.
    for (const int queued : FQueued) {
        // Waits up to 200 ms per socket for it to become writable, which shows that its handshake
        // completed.
        pollfd p{queued, POLLOUT, 0};
        ::poll(&p, 1, 200);
    }
}

TBlackHole::~TBlackHole() {
    for (const int queued : FQueued)
        ::close(queued);
    ::close(FListener);
}

TTcpFront::TTcpFront(int TargetPort, std::string Address)
    : FTargetPort(TargetPort), FAddress(std::move(Address)) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, FAddress.c_str(), &addr.sin_addr);
    socklen_t length = sizeof addr;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(FListener, 64) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("the TCP front cannot listen on " + FAddress);
    // Reads back the port the kernel picked.
    FPort = ntohs(addr.sin_port);
    // The acceptor starts last, once FPort is known and the listener is listening.
    FAcceptor = std::thread([this] { Accept(); });
}

TTcpFront::~TTcpFront() {
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    // The acceptor is joined first, so no thread is added to FThreads while they are being joined.
    FAcceptor.join();
    for (std::thread& thread : FThreads)
        thread.join();
    ::close(FListener);
}

std::string TTcpFront::Origin(const std::string& Scheme) const {
    return Scheme + "://" + FAddress + ":" + std::to_string(FPort);
}

void TTcpFront::SetMode(TMode NewMode, THandler Answer) {
    // One lock for both fields, so a connection starting now sees the mode and handler of the same
    // call.
    std::lock_guard lock(FLock);
    FMode = NewMode;
    FHandler = std::move(Answer);
}

void TTcpFront::Intercept(TInterceptor Interceptor) {
    std::lock_guard lock(FLock);
    FMode = TMode::Intercept;
    FInterceptor = std::move(Interceptor);
}

std::vector<std::string> TTcpFront::RequestLines() {
    std::lock_guard lock(FLock);
    std::vector<std::string> lines;
    for (const TFrontRequest& request : FRequests)
        lines.push_back(request.Method + " " + request.Target);
    return lines;
}

std::vector<TFrontRequest> TTcpFront::Requests() {
    std::lock_guard lock(FLock);
    return FRequests;
}

void TTcpFront::ClearRecord() {
    std::lock_guard lock(FLock);
    FRequests.clear();
    // The connection count is reset along with the recorded requests.
    FConnections = 0;
}

void TTcpFront::Record(const TFrontRequest& Request) {
    std::lock_guard lock(FLock);
    FRequests.push_back(Request);
}

void TTcpFront::Accept() {
    while (!FStop) {
        pollfd p{FListener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Counted before the thread starts, so Connections() already includes a connection that is
        // not yet served.
        ++FConnections;
        std::lock_guard lock(FLock);
        FThreads.emplace_back([this, client] { Serve(client); });
    }
}

void TTcpFront::Serve(int Client) {
    // Copies taken under the lock, so SetMode or Intercept during this connection change nothing
    // for it.
    TMode current;
    THandler answer;
    TInterceptor interceptor;
    {
        std::lock_guard lock(FLock);
        current = FMode;
        answer = FHandler;
        interceptor = FInterceptor;
    }
    std::string buffer;
    // Stall reads until the client closes or the front stops, and never sends anything.
    if (current == TMode::Stall) {
        while (ReadSome(Client, buffer, FStop)) {
        }
    } else if (current == TMode::Drop) {
        // Drop reads once, which returns as soon as any bytes arrive, then closes the connection
        // below.
        ReadSome(Client, buffer, FStop);
    } else if (current == TMode::Answer) {
        while (ReadSome(Client, buffer, FStop)) {
            TFrontRequest request;
            // One read may bring several pipelined requests or part of one. Complete ones are
            // answered in order, and the rest waits in buffer.
            while (TakeRequest(buffer, request)) {
                Record(request);
                // A failed send leaves only the inner loop; the next ReadSome then sees that the
                // client has closed.
                if (!SendAll(Client, answer(request)))
                    break;
            }
        }
    } else if (current == TMode::Intercept) {
        bool open = true;
        while (open && ReadSome(Client, buffer, FStop)) {
            TFrontRequest request;
            while (open && TakeRequest(buffer, request)) {
                Record(request);
                const std::optional<TFrontFault> fault = interceptor(request);
                // Relay always returns false, so a passed-through request ends the client
                // connection. A fault with Keep leaves it open for the next request.
                open = fault ? Misbehave(Client, *fault) : Relay(Client, request);
            }
        }
    } else {
        // Forward runs two pumps, this thread toward the target and a helper thread back. Only the
        // client-to-target bytes are parsed for the record.
        const int server = ConnectTo(FTargetPort);
        if (server >= 0) {
            std::thread back([this, server, Client] { Pipe(server, Client, false); });
            Pipe(Client, server, true);
            // Each Pipe half-closes its destination when its source ends. Joining waits for the
            // target's side to finish too.
            back.join();
            ::close(server);
        }
    }
    ::close(Client);
}

// One request on a connection of its own that the target closes after its answer, so that the
// answer's end needs no parsing; the client is told so and opens a new connection for the next.
bool TTcpFront::Relay(int Client, const TFrontRequest& Request) {
    const int server = ConnectTo(FTargetPort);
    if (server < 0)
        return false;
    std::string head = Request.Method + " " + Request.Target + " HTTP/1.1\r\n";
    for (const std::string& line : Request.HeaderLines)
        if (strncasecmp(line.c_str(), "connection:", 11) != 0)
            head += line + "\r\n";
    std::string answer;
    if (SendAll(server, head + "Connection: close\r\n\r\n" + Request.Body))
        while (ReadSome(server, answer, FStop)) {
        }
    ::close(server);
    // The answer goes out unchanged. Returning false then ends the client connection after this
    // single answer.
    SendAll(Client, answer);
    return false;
}

bool TTcpFront::Misbehave(int Client, const TFrontFault& Fault) {
    if (!SendAll(Client, Fault.Bytes))
        return false;
    std::string ignored;
    switch (Fault.After) {
    case TFrontFault::TAfter::Keep:
        return true;
    case TFrontFault::TAfter::Close:
        return false;
    case TFrontFault::TAfter::Hold:
        while (ReadSome(Client, ignored, FStop)) {
        }
        return false;
    case TFrontFault::TAfter::Trickle:
        while (!FStop) {
            // Twenty 100 ms sleeps make the two-second pause and still notice FStop within 100 ms.
            for (int i = 0; i < 20 && !FStop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!SendAll(Client, " "))
                break;
        }
        return false;
    }
    // Reached only with a value outside the four enumerators.
    return false;
}

void TTcpFront::Pipe(int From, int To, bool RecordRequests) {
    std::string buffer;
    std::string pending;
    while (ReadSome(From, buffer, FStop)) {
        if (!SendAll(To, buffer))
            break;
        if (RecordRequests) {
            // Parsing works on a separate copy in pending, so forwarded bytes stay unchanged and a
            // request split across reads is joined. Pending is dropped when it exceeds 1 MiB or
            // does not start with an upper-case letter.
            pending += buffer;
            TFrontRequest request;
            while (TakeRequest(pending, request))
                Record(request);
            // TLS bytes never form a request; they are not kept.
            if (pending.size() > (1u << 20) ||
                (!pending.empty() && !std::isupper(static_cast<unsigned char>(pending[0]))))
                pending.clear();
        }
        // ReadSome appends, so the buffer is emptied after each forward and only new bytes are
        // sent next time.
        buffer.clear();
    }
    ::shutdown(To, SHUT_WR);
}

} // namespace kelvora::test
