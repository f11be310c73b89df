#include "platform/NetTools.h"

#include "common/Sandbox.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvora::test {
namespace {

// Listens on 127.0.0.1 on a free port while it lives.
class Listener {
public:
    Listener() : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
    for (const auto& c : cases)
        EXPECT_EQ(ReduceHostName(c.Host), c.Bare) << c.Host;
}

TEST(NetToolsTest, APortIsOpenWhileSomethingListens) {
    Listener listener;
    const int port = listener.Port();
    EXPECT_TRUE(PortIsOpen("localhost", port, 1000));
    EXPECT_TRUE(PortIsOpen("127.0.0.1", port, 1000));
    EXPECT_TRUE(PortIsOpen("http://127.0.0.1/Help", port, 1000));
    // The port is taken as a 16-bit number.
    EXPECT_TRUE(PortIsOpen("localhost", port + 65536, 1000));

    listener.Close();
    EXPECT_FALSE(PortIsOpen("localhost", port, 1000));
    EXPECT_FALSE(PortIsOpen("", port, 1000));
    EXPECT_FALSE(PortIsOpen("no-such-host.invalid", port, 1000));
}

// The file the loader took libcrypto from; this program has it loaded through libcurl.
std::string LoadedCryptoPath() {
    void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return {};
    link_map* map = nullptr;
    ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
    std::string path = map != nullptr ? map->l_name : "";
    ::dlclose(handle);
    return path;
}

TEST(NetToolsTest, TheTLSTestReportsTheLoadersOwnError) {
    Sandbox box;
    EXPECT_EQ(TestSSLLibraries(), std::nullopt);

    ForceDirectories(box.Path("ssl"));
    ::setenv("KELVORA_SSL_LIB_DIR", box.Path("ssl").c_str(), 1);
    EXPECT_EQ(TestSSLLibraries(),
              box.Path("ssl/") + "libcrypto.so.3: cannot open shared object file: No such file or directory");

    box.WriteFile("ssl/libcrypto.so.3", "not a library");
    const std::optional<std::string> garbage = TestSSLLibraries();
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->rfind(box.Path("ssl/") + "libcrypto.so.3: ", 0), 0u) << *garbage;
    EXPECT_EQ(garbage->find("No such file"), std::string::npos) << *garbage;

    const std::string crypto = LoadedCryptoPath();
    if (!crypto.empty()) {
        ::unlink(box.Path("ssl/libcrypto.so.3").c_str());
        ASSERT_EQ(::symlink(crypto.c_str(), box.Path("ssl/libcrypto.so.3").c_str()), 0);
        EXPECT_EQ(TestSSLLibraries(),
                  box.Path("ssl/") +
                      "libssl.so.3: cannot open shared object file: No such file or directory");
    }
    ::unsetenv("KELVORA_SSL_LIB_DIR");
}

} // namespace
} // namespace kelvora::test
