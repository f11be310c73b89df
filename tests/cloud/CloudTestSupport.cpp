#include "CloudTestSupport.h"

#include "platform/Files.h"

#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace kelvora::test {

int ClosedPort() {
    // Binding port 0 picks a free port; closing the socket leaves it free and unlistened.
    const TFileHandle Socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (!Socket.Valid() ||
        ::bind(Socket.Get(), reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        ::getsockname(Socket.Get(), reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(Address.sin_port);
}

} // namespace kelvora::test
