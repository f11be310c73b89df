/*
 * Gives tests a blocking TCP client and a listener that holds a port. TRawConnection opens its
 * socket in the constructor, optionally bound to a source address. On any failure it leaves FFd at
 * -1, which every later call checks. Reads go through ReadSome, which waits with poll and sets
 * FClosed when recv reports the end of the stream. ReadToClose, ReadAtLeast and WaitForClose loop
 * over ReadSome against one shared deadline, and Exchange combines them into one request and its
 * whole answer.
 */
#include "common/RawHttp.h"

#include "common/Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvora::test {

namespace {

// Clamped to 0 once the deadline has passed, because a negative poll time-out would wait without
// end.
int Milliseconds(std::chrono::steady_clock::time_point Deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The socket address of an IPv4 or IPv6 literal; returns its length.
socklen_t SocketAddress(const std::string& Host, std::uint16_t Port, sockaddr_storage& Storage) {
    if (Host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&Storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(Port);
        ::inet_pton(AF_INET6, Host.c_str(), &a->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&Storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(Port);
    ::inet_pton(AF_INET, Host.c_str(), &a->sin_addr);
    return sizeof(sockaddr_in);
}

} // namespace

TRawConnection::TRawConnection(const std::string& Host, std::uint16_t Port, const std::string& Source) {
    sockaddr_storage storage{};
    const socklen_t len = SocketAddress(Host, Port, storage);
    FFd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0)
        return;
    sockaddr_storage from{};
    // Port 0 for the source lets the kernel pick the local port. A failing bind or connect closes
    // the socket, so Connected() reports false.
    if ((!Source.empty() &&
         ::bind(FFd, reinterpret_cast<sockaddr*>(&from), SocketAddress(Source, 0, from)) != 0) ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        ::close(FFd);
        FFd = -1;
    }
}

TRawConnection::~TRawConnection() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TRawConnection::Send(const std::string& Bytes) {
    std::size_t done = 0;
    while (FFd >= 0 && done < Bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE to
        // the test process.
        const ssize_t n = ::send(FFd, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return FFd >= 0;
}

bool TRawConnection::ReadSome(std::string& Out, std::chrono::milliseconds Timeout) {
    if (FFd < 0 || FClosed)
        return false;
    pollfd p{FFd, POLLIN, 0};
    // A time-out returns false without setting FClosed, so callers can tell a quiet peer from a
    // closed one.
    if (::poll(&p, 1, static_cast<int>(Timeout.count())) <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    // Zero bytes means the peer closed in order, and an error counts the same. It returns true so
    // that loops end through FClosed rather than as a time-out.
    if (n <= 0) {
        FClosed = true;
        return true;
    }
    Out.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string TRawConnection::ReadToClose(std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    std::string out;
    // Each round polls only for the time left. For example, 10 s with a read after 3 s leaves 7 s
    // for the next poll.
    while (!FClosed && ReadSome(out, std::chrono::milliseconds(Milliseconds(deadline)))) {
    }
    return out;
}

std::string TRawConnection::ReadAtLeast(std::size_t Count, std::chrono::milliseconds Timeout) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    std::string out;
    while (out.size() < Count && !FClosed &&
           ReadSome(out, std::chrono::milliseconds(Milliseconds(deadline)))) {
    }
    return out;
}

bool TRawConnection::WaitForClose(std::chrono::milliseconds Timeout) {
    // Received data is discarded; only whether the close came in time matters.
    ReadToClose(Timeout);
    return FClosed;
}

std::string Exchange(const std::string& Host, std::uint16_t Port, const std::string& Request,
                     const std::string& Source) {
    TRawConnection connection(Host, Port, Source);
    if (!connection.Connected())
        return "(connection refused)";
    connection.Send(Request);
    std::string answer = connection.ReadToClose();
    if (!connection.ClosedByPeer())
        answer += "(connection left open)";
    return answer;
}

TPortBlocker::TPortBlocker() {
    // ListenAnywhere throws when it gets no port, so a constructed blocker always holds an open
    // listener.
    FFd = ListenAnywhere(FPort);
}

TPortBlocker::~TPortBlocker() {
    ::close(FFd);
}

} // namespace kelvora::test
