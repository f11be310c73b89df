/*
 * Tests ReduceHostName, which strips UNC and URL decoration down to the host part. PortIsOpen is
 * checked against a loopback listener while it listens and after it has closed.
 */
#include "platform/NetTools.h"

#include "platform/Files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// Listens on 127.0.0.1 on a free port while it lives.
class TListener {
public:
    // Binding port 0 lets the kernel choose a free port; getsockname then reads which one it
    // chose.
    TListener() : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(FSocket.Get(), 4) != 0 ||
            ::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        FPort = ntohs(address.sin_port);
    }
    int Port() const { return FPort; }
    // Assigning an empty handle closes the socket, so the port stops accepting.
    void Close() { FSocket = TFileHandle(); }

private:
    TFileHandle FSocket;
    int FPort = 0;
};

TEST(NetToolsTest, TheHostIsReducedToABareName) {
    const struct {
        const char* Host;
        const char* Bare;
    } cases[] = {
        {"localhost", "localhost"},
        {"\\\\server\\share\\x", "server"},
        {"\\\\server", "server"},
        {"http://127.0.0.1:1218/Help", "127.0.0.1:1218"},
        {"//host/path/more", "host"},
        {"a//b//c/d", "b"},
        {"\\\\srv\\x//y", "srv"},
        {"\\single\\backslash", "\\single\\backslash"},
        {"", ""},
    };
    // In the cases, the first double slash or double backslash starts the host and the next slash
    // or backslash ends it. Text with neither, such as a single backslash, is kept whole, and a
    // port stays attached.
    for (const auto& c : cases)
        EXPECT_EQ(ReduceHostName(c.Host), c.Bare) << c.Host;
}

TEST(NetToolsTest, APortIsOpenWhileSomethingListens) {
    TListener listener;
    const int port = listener.Port();
    EXPECT_TRUE(PortIsOpen("localhost", port, 1000));
    EXPECT_TRUE(PortIsOpen("127.0.0.1", port, 1000));
    EXPECT_TRUE(PortIsOpen("http://127.0.0.1/Help", port, 1000));
    // The port is taken as a 16-bit number.
    EXPECT_TRUE(PortIsOpen("localhost", port + 65536, 1000));

    listener.Close();
    EXPECT_FALSE(PortIsOpen("localhost", port, 1000));
    // An empty host and a name in the reserved .invalid domain both report closed rather than
    // failing the test.
    EXPECT_FALSE(PortIsOpen("", port, 1000));
    EXPECT_FALSE(PortIsOpen("no-such-host.invalid", port, 1000));
}

} // namespace
} // namespace kelvora::test
