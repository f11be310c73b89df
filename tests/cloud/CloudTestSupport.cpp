#include "CloudTestSupport.h"

#include "platform/Files.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace kelvora::test {

int ClosedPort() {
    // Binding port 0 picks a free port; closing the socket leaves it free and unlistened.
    const TFileHandle socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!socket.Valid() ||
        ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(address.sin_port);
}

} // namespace kelvora::test
