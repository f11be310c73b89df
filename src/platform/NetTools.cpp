/*
 * Probes whether a TCP port answers and checks that the TLS libraries the running program is
 * linked against can really be used. PortIsOpen resolves the host and tries each address with a
 * non-blocking connect, all attempts sharing one deadline. LinkedTLSLibraries walks the dynamic
 * section of every loaded object for its needed-library names. TestSSLLibraries loads those names
 * with dlopen, resolves the OpenSSL functions it calls into a TTLSFunctions table, builds a
 * context, loads the trusted roots into it, and reports the first failure as text. Handles and the
 * context are released by unique_ptr deleters when the check returns, the context first.
 */
#include "platform/NetTools.h"

#include "platform/Files.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace kelvora {

namespace {

// Frees the getaddrinfo result list on every return path of PortIsOpen.
struct TAddrInfoFree {
    void operator()(addrinfo* Info) const { ::freeaddrinfo(Info); }
};

// Closes dlopen handles; TestSSLLibraries declares crypto before ssl, so ssl is closed first.
struct TLibraryClose {
    void operator()(void* Handle) const { ::dlclose(Handle); }
};
using TLibrary = std::unique_ptr<void, TLibraryClose>;

// One connection attempt with what is left of the time; true when it was made.
bool ConnectWithin(const addrinfo& Address, std::chrono::steady_clock::time_point Deadline) {
    // Non-blocking so that connect returns at once and poll can hold the deadline; the socket is
    // closed when fd leaves scope.
    TFileHandle fd(
        ::socket(Address.ai_family, Address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, Address.ai_protocol));
    if (!fd.Valid())
        return false;
    if (::connect(fd.Get(), Address.ai_addr, Address.ai_addrlen) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    for (;;) {
        // Recomputed on each pass so an interrupted poll does not stretch the wait; a deadline
        // already used up by earlier addresses gives up without polling.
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
        // Writable only means the attempt ended; SO_ERROR tells whether it succeeded, 0 when
        // connected, ECONNREFUSED when nothing listens.
        int error = 0;
        socklen_t size = sizeof error;
        return ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
}

// Collects the DT_NEEDED names of every loaded object.
int CollectNeeded(dl_phdr_info* Info, std::size_t, void* Data) {
    // Data is the vector that LinkedTLSLibraries passes to dl_iterate_phdr.
    auto& names = *static_cast<std::vector<std::string>*>(Data);
    for (int i = 0; i < Info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = Info->dlpi_phdr[i];
        if (header.p_type != PT_DYNAMIC)
            continue;
        // The dynamic table lies at the object's load base plus the segment's virtual address.
        const auto* dynamic = reinterpret_cast<const ElfW(Dyn)*>(Info->dlpi_addr + header.p_vaddr);
        ElfW(Addr) strings = 0;
        std::vector<ElfW(Xword)> needed;
        // Offsets are gathered first because DT_STRTAB may come after the DT_NEEDED entries.
        for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_STRTAB)
                strings = entry->d_un.d_ptr;
            else if (entry->d_tag == DT_NEEDED)
                needed.push_back(entry->d_un.d_val);
        }
        if (strings == 0)
            continue;
        // The loader relocates the table's address in place where the section is writable; where
        // it is not, the address is still relative to the object's base.
        if (strings < Info->dlpi_addr)
            strings += Info->dlpi_addr;
        // Each DT_NEEDED value is an offset into the string table, giving a NUL-terminated name
        // such as "libssl.so.3".
        for (const ElfW(Xword) offset : needed)
            names.emplace_back(reinterpret_cast<const char*>(strings + offset));
    }
    // Returning 0 makes dl_iterate_phdr go on to the next object.
    return 0;
}

TLibrary Load(const std::string& Path, std::string& Error) {
    // RTLD_NOW resolves every symbol at load, so a library with unmet symbols fails here;
    // RTLD_LOCAL keeps its symbols out of the global scope.
    TLibrary library(::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        const char* error = ::dlerror();
        Error = error != nullptr ? error : Path + ": cannot be loaded";
    }
    return library;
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

// The functions of libssl and libcrypto the check uses, resolved from the loaded libraries.
struct TTLSFunctions {
    int (*InitSSL)(std::uint64_t, const void*) = nullptr;
    const void* (*Method)() = nullptr;
    void* (*ContextNew)(const void*) = nullptr;
    void (*ContextFree)(void*) = nullptr;
    int (*LoadVerifyLocations)(void*, const char*, const char*) = nullptr;
    unsigned long (*GetError)() = nullptr;
    void (*ErrorString)(unsigned long, char*, std::size_t) = nullptr;
    void (*ClearError)() = nullptr;
    const char* (*DefaultCertFile)() = nullptr;
    const char* (*DefaultCertFileEnv)() = nullptr;

    bool ResolveAll(void* SSL, void* Crypto, std::string& Error) {
        // The chain stops at the first name that does not resolve, leaving its message in Error;
        // ssl functions come from libssl, error and X509 ones from libcrypto.
        return (InitSSL = Resolve<decltype(InitSSL)>(SSL, "OPENSSL_init_ssl", Error)) &&
               (Method = Resolve<decltype(Method)>(SSL, "TLS_method", Error)) &&
               (ContextNew = Resolve<decltype(ContextNew)>(SSL, "SSL_CTX_new", Error)) &&
               (ContextFree = Resolve<decltype(ContextFree)>(SSL, "SSL_CTX_free", Error)) &&
               (LoadVerifyLocations =
                    Resolve<decltype(LoadVerifyLocations)>(SSL, "SSL_CTX_load_verify_locations", Error)) &&
               (GetError = Resolve<decltype(GetError)>(Crypto, "ERR_get_error", Error)) &&
               (ErrorString = Resolve<decltype(ErrorString)>(Crypto, "ERR_error_string_n", Error)) &&
               (ClearError = Resolve<decltype(ClearError)>(Crypto, "ERR_clear_error", Error)) &&
               (DefaultCertFile =
                    Resolve<decltype(DefaultCertFile)>(Crypto, "X509_get_default_cert_file", Error)) &&
               (DefaultCertFileEnv =
                    Resolve<decltype(DefaultCertFileEnv)>(Crypto, "X509_get_default_cert_file_env", Error));
    }

    // The library's queued errors in its own words, oldest first.
    std::string Errors() const {
        std::string text;
        // ERR_get_error removes each code from the queue and returns 0 once it is empty, so the
        // loop drains it.
        while (const unsigned long code = GetError()) {
            char buffer[256];
            // ERR_error_string_n cuts the text to fit the buffer, NUL included.
            ErrorString(code, buffer, sizeof buffer);
            text += text.empty() ? "" : "; ";
            text += buffer;
        }
        return text.empty() ? "no reason given" : text;
    }
};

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
    // The deadline is fixed before resolving, so time spent in getaddrinfo is taken from the
    // connection attempts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    const std::string host = ReduceHostName(Host);
    // Only the low 16 bits count: 65616 becomes 80. AI_NUMERICSERV spares a service-name lookup.
    const std::string port = std::to_string(static_cast<std::uint16_t>(Port & 0xFFFF));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, TAddrInfoFree> addresses(found);
    // Addresses are tried in the order getaddrinfo gives them; one that hangs can use the whole
    // time and leave none for the rest.
    for (const addrinfo* address = found; address != nullptr; address = address->ai_next)
        if (ConnectWithin(*address, deadline))
            return true;
    return false;
}

TTLSLibraryNames LinkedTLSLibraries() {
    std::vector<std::string> needed;
    ::dl_iterate_phdr(CollectNeeded, &needed);
    TTLSLibraryNames names;
    for (const std::string& name : needed) {
        // The first name of each kind wins, in the order the loaded objects and their DT_NEEDED
        // entries come.
        if (names.Crypto.empty() && name.starts_with("libcrypto.so"))
            names.Crypto = name;
        if (names.SSL.empty() && name.starts_with("libssl.so"))
            names.SSL = name;
    }
    return names;
}

std::optional<std::string> TestSSLLibraries(const std::string& CAFile) {
    const TTLSLibraryNames names = LinkedTLSLibraries();
    if (names.Crypto.empty() || names.SSL.empty())
        return std::string("This program is not linked against the OpenSSL libraries (libssl, libcrypto)");
    // An empty variable counts as unset, so the loader's own search path is used.
    const char* dirSetting = std::getenv("KELVORA_SSL_LIB_DIR");
    const std::string dir =
        dirSetting != nullptr && *dirSetting != '\0' ? IncludeTrailingPathDelimiter(dirSetting) : "";
    std::string error;
    // Error receives the loader's message for the first library that fails.
    const TLibrary crypto = Load(dir + names.Crypto, error);
    if (!crypto)
        return error;
    const TLibrary ssl = Load(dir + names.SSL, error);
    if (!ssl)
        return error;
    TTLSFunctions tls;
    if (!tls.ResolveAll(ssl.get(), crypto.get(), error))
        return error;

    tls.InitSSL(0, nullptr);
    // The queue is emptied after initialising so that Errors reports only what the context and
    // root loading leave.
    tls.ClearError();
    // The context is declared after the libraries, so it is freed while their code is still
    // loaded.
    const std::unique_ptr<void, void (*)(void*)> context(tls.ContextNew(tls.Method()), tls.ContextFree);
    if (!context)
        return "The TLS library cannot make a TLS context: " + tls.Errors();
    // The roots the cloud client trusts: the configured file instead of the system's.
    std::string roots = CAFile;
    std::string what = "The CA file \"" + CAFile + "\" (setting CAFile of section \"Cloud\")";
    if (roots.empty()) {
        // DefaultCertFileEnv gives the name of the environment variable, and a non-empty value of
        // it replaces the built-in default file.
        const char* fromEnvironment = std::getenv(tls.DefaultCertFileEnv());
        roots =
            fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : tls.DefaultCertFile();
        what = "The system's trusted roots \"" + roots + "\"";
    }
    // SSL_CTX_load_verify_locations returns 1 on success; anything else is reported with the
    // queued errors.
    if (tls.LoadVerifyLocations(context.get(), roots.c_str(), nullptr) != 1)
        return what + " cannot be loaded: " + tls.Errors();
    return std::nullopt;
}

} // namespace kelvora
