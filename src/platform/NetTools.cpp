#include "platform/NetTools.h"

#include "platform/Files.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace kelvora {

namespace {

struct TAddrInfoFree {
    void operator()(addrinfo* Info) const { ::freeaddrinfo(Info); }
};

struct TLibraryClose {
    void operator()(void* Handle) const { ::dlclose(Handle); }
};
using TLibrary = std::unique_ptr<void, TLibraryClose>;

// One connection attempt with what is left of the time; true when it was made.
bool ConnectWithin(const addrinfo& Address, std::chrono::steady_clock::time_point Deadline) {
    TFileHandle fd(
        ::socket(Address.ai_family, Address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, Address.ai_protocol));
    if (!fd.Valid())
        return false;
    if (::connect(fd.Get(), Address.ai_addr, Address.ai_addrlen) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd.Get(), POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

// The first of the names that loads; the loader's error for the first name when none does.
TLibrary LoadFirst(const std::string& Dir, const std::vector<std::string>& Names, std::string& Error) {
    std::string firstError;
    for (const std::string& name : Names) {
        TLibrary library(::dlopen((Dir + name).c_str(), RTLD_NOW | RTLD_LOCAL));
        if (library)
            return library;
        const char* error = ::dlerror();
        if (firstError.empty() && error != nullptr)
            firstError = error;
    }
    Error = firstError;
    return nullptr;
}

template <typename TFunction> TFunction Resolve(void* Library, const char* Name, std::string& Error) {
    ::dlerror();
    void* symbol = ::dlsym(Library, Name);
    if (symbol == nullptr) {
        const char* error = ::dlerror();
        Error = error != nullptr ? error : std::string("undefined symbol: ") + Name;
        return nullptr;
    }
    return reinterpret_cast<TFunction>(symbol);
}

} // namespace

std::string ReduceHostName(std::string_view Host) {
    std::string host(Host);
    if (host.starts_with("\\\\")) {
        host.erase(0, 2);
        host = host.substr(0, host.find('\\'));
    }
    const std::size_t scheme = host.find("//");
    if (scheme != std::string::npos) {
        host.erase(0, scheme + 2);
        host = host.substr(0, host.find('/'));
    }
    return host;
}

bool PortIsOpen(std::string_view Host, int Port, int TimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    const std::string host = ReduceHostName(Host);
    const std::string port = std::to_string(static_cast<std::uint16_t>(Port & 0xFFFF));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, TAddrInfoFree> addresses(found);
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next)
        if (ConnectWithin(*address, deadline))
            return true;
    return false;
}

std::optional<std::string> TestSSLLibraries() {
    const char* dirSetting = std::getenv("KELVORA_SSL_LIB_DIR");
    const std::string dir =
        dirSetting != nullptr && *dirSetting != '\0' ? IncludeTrailingPathDelimiter(dirSetting) : "";
    std::string error;
    const TLibrary crypto = LoadFirst(dir, {"libcrypto.so.3", "libcrypto.so.1.1", "libcrypto.so"}, error);
    if (!crypto)
        return error;
    const TLibrary ssl = LoadFirst(dir, {"libssl.so.3", "libssl.so.1.1", "libssl.so"}, error);
    if (!ssl)
        return error;

    using TInitSSL = int (*)(std::uint64_t, const void*);
    using TMethod = const void* (*)();
    using TContextNew = void* (*)(const void*);
    using TContextFree = void (*)(void*);
    const auto initSSL = Resolve<TInitSSL>(ssl.get(), "OPENSSL_init_ssl", error);
    const auto method = initSSL ? Resolve<TMethod>(ssl.get(), "TLS_method", error) : nullptr;
    const auto contextNew = method ? Resolve<TContextNew>(ssl.get(), "SSL_CTX_new", error) : nullptr;
    const auto contextFree = contextNew ? Resolve<TContextFree>(ssl.get(), "SSL_CTX_free", error) : nullptr;
    if (!contextFree)
        return error;
    // Whether the context can be made does not matter: only a library that cannot be loaded counts.
    initSSL(0, nullptr);
    if (void* context = contextNew(method()))
        contextFree(context);
    return std::nullopt;
}

} // namespace kelvora
