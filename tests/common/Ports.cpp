/*
 * Opens a TCP listener on a port the kernel picks, taking both IPv6 and IPv4, and gets a free port
 * number by opening such a listener and closing it again.
 */
#include "common/Ports.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvora::test {

int ListenAnywhere(std::uint16_t& Port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Clearing IPV6_V6ONLY lets the IPv6 socket take IPv4 connections as well, so the port is held
    // on both families.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    // Port 0 asks the kernel for any free port; getsockname reads back which one it gave.
    addr.sin6_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on a free port");
    }
    Port = ntohs(addr.sin6_port);
    return fd;
}

std::uint16_t FreePort() {
    std::uint16_t port = 0;
    ::close(ListenAnywhere(port));
    return port;
}

} // namespace kelvora::test
