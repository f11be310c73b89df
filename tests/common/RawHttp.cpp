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

int Milliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The socket address of an IPv4 or IPv6 literal; returns its length.
socklen_t SocketAddress(const std::string& host, std::uint16_t port, sockaddr_storage& storage) {
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    return sizeof(sockaddr_in);
}

} // namespace

RawConnection::RawConnection(const std::string& host, std::uint16_t port, const std::string& source) {
    sockaddr_storage storage{};
    const socklen_t len = SocketAddress(host, port, storage);
    FFd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0)
        return;
    sockaddr_storage from{};
    if ((!source.empty() &&
         ::bind(FFd, reinterpret_cast<sockaddr*>(&from), SocketAddress(source, 0, from)) != 0) ||
        ::connect(FFd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        ::close(FFd);
        FFd = -1;
    }
}

RawConnection::~RawConnection() {
    if (FFd >= 0)
        ::close(FFd);
}

bool RawConnection::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (FFd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return FFd >= 0;
}

bool RawConnection::ReadSome(std::string& out, std::chrono::milliseconds timeout) {
    if (FFd < 0 || FClosed)
        return false;
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char buf[65536];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) {
        FClosed = true;
        return true;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string RawConnection::ReadToClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (!FClosed && ReadSome(out, std::chrono::milliseconds(Milliseconds(deadline)))) {
    }
    return out;
}

std::string RawConnection::ReadAtLeast(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    while (out.size() < count && !FClosed &&
           ReadSome(out, std::chrono::milliseconds(Milliseconds(deadline)))) {
    }
    return out;
}

bool RawConnection::WaitForClose(std::chrono::milliseconds timeout) {
    ReadToClose(timeout);
    return FClosed;
}

std::string Exchange(const std::string& host, std::uint16_t port, const std::string& request,
                     const std::string& source) {
    RawConnection connection(host, port, source);
    if (!connection.Connected())
        return "(connection refused)";
    connection.Send(request);
    std::string answer = connection.ReadToClose();
    if (!connection.ClosedByPeer())
        answer += "(connection left open)";
    return answer;
}

PortBlocker::PortBlocker() {
    FFd = ListenAnywhere(FPort);
}

PortBlocker::~PortBlocker() {
    ::close(FFd);
}

} // namespace kelvora::test
