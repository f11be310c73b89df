#include "RawTLSServer.h"

#include "platform/Files.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvora::test {

namespace {

// Adapts a C free function into a unique_ptr deleter, so each OpenSSL object and the FILE are
// released on every path, including the throws from Check.
template <class T_, void (*Free)(T_*)> struct TFree {
    void operator()(T_* Pointer) const { Free(Pointer); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TSSLContext = std::unique_ptr<SSL_CTX, TFree<SSL_CTX, SSL_CTX_free>>;
using TSSL = std::unique_ptr<SSL, TFree<SSL, SSL_free>>;
using TExtension = std::unique_ptr<X509_EXTENSION, TFree<X509_EXTENSION, X509_EXTENSION_free>>;
using TFile = std::unique_ptr<FILE, TFree<FILE, [](FILE* File) { std::fclose(File); }>>;

// Turns a failed set-up step into an exception that names the step.
void Check(bool Ok, const char* What) {
    if (!Ok)
        throw std::runtime_error(std::string("RawTLSServer: ") + What + " failed");
}

void AddExtension(X509* Cert, int Nid, const char* Value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both Cert, because the certificate signs itself.
    X509V3_set_ctx(&context, Cert, Cert, nullptr, nullptr, 0);
    const TExtension extension(X509V3_EXT_conf_nid(nullptr, &context, Nid, Value));
    Check(extension && X509_add_ext(Cert, extension.get(), -1) == 1, "X509_add_ext");
}

} // namespace

struct TRawTlsServer::TContext {
    TSSLContext Context;
};

TRawAnswer JSONAnswer(const std::string& Body, const std::string& StatusLine) {
    TRawAnswer answer;
    // Only Head is set: status line, JSON content type, and a Content-Length equal to the body's
    // byte count, followed by the body itself.
    answer.Head = StatusLine + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                  std::to_string(Body.size()) + "\r\n\r\n" + Body;
    return answer;
}

TRawTlsServer::TRawTlsServer(std::vector<TRawAnswer> Script)
    : FScript(std::move(Script)), FContext(std::make_unique<TContext>()) {
    FCertFile = FFolder.Path("cert.pem");

    // The same key signs the certificate and serves as the server's private key.
    const TKey key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "EVP_EC_gen");
    const TCert cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // Version value 2 means X.509 v3, which the extensions added below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day ahead, so a small clock skew does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    // CA:TRUE lets the client use this certificate as its trust anchor through CAFile, and the IP
    // entry matches connections to 127.0.0.1.
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
    {
        // The inner scope closes and flushes the file before any client reads it.
        const TFile out(std::fopen(FCertFile.c_str(), "w"));
        Check(out && PEM_write_X509(out.get(), cert.get()) == 1, "PEM_write_X509");
    }

    FContext->Context.reset(SSL_CTX_new(TLS_server_method()));
    Check(FContext->Context && SSL_CTX_use_certificate(FContext->Context.get(), cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(FContext->Context.get(), key.get()) == 1,
          "SSL_CTX set-up");

    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free one, which getsockname reads back into address.
    socklen_t length = sizeof(address);
    Check(FListener >= 0 && ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(FListener, 8) == 0 &&
              ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "listen");
    FPort = ntohs(address.sin_port);
    // A client that hangs up while an answer is written must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // The thread starts last, once every member it uses is ready.
    FThread = std::thread([this] { Serve(); });
}

TRawTlsServer::~TRawTlsServer() {
    // Shutting the listener down ends the blocked accept.
    ::shutdown(FListener, SHUT_RDWR);
    // Joining the accept thread first means FSockets and FConnectionThreads, which only that
    // thread fills, no longer change while they are walked below.
    FThread.join();
    ::close(FListener);
    // Shutting the connections down ends the reads that wait for a next request.
    for (const TFileHandle& socket : FSockets)
        ::shutdown(socket.Get(), SHUT_RDWR);
    for (std::thread& thread : FConnectionThreads)
        thread.join();
}

std::vector<std::string> TRawTlsServer::RequestLines() {
    const std::lock_guard guard(FLock);
    return FRequestLines;
}

void TRawTlsServer::Serve() {
    for (;;) {
        // accept4 fails once the destructor shuts the listener down, which ends the loop.
        TFileHandle socket(::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.Valid())
            return;
        const int descriptor = socket.Get();
        // The handle is kept here so the destructor can shut it down; the connection thread gets
        // only the descriptor number.
        FSockets.push_back(std::move(socket));
        FConnectionThreads.emplace_back([this, descriptor] {
            ServeConnection(descriptor);
            ::shutdown(descriptor, SHUT_RDWR);
        });
    }
}

// The next answer of the script, or nothing when it is used up.
const TRawAnswer* TRawTlsServer::NextAnswer(const std::string& RequestLine) {
    // Taking the answer and recording its request line under one lock keeps RequestLines in the
    // same order as the answers, even across connections.
    const std::lock_guard guard(FLock);
    if (FNext >= FScript.size())
        return nullptr;
    FRequestLines.push_back(RequestLine);
    return &FScript[FNext++];
}

bool TRawTlsServer::ScriptLeft() {
    const std::lock_guard guard(FLock);
    return FNext < FScript.size();
}

void TRawTlsServer::ServeConnection(int Socket) {
    // A connection made after the script is used up is dropped before the TLS handshake.
    if (!ScriptLeft())
        return;
    const TSSL session(SSL_new(FContext->Context.get()));
    if (!session || SSL_set_fd(session.get(), Socket) != 1 || SSL_accept(session.get()) != 1)
        return;
    std::string received;
    char buffer[16384];
    for (;;) {
        // Reads one request: its head, then as many body bytes as its Content-Length says.
        std::size_t headEnd;
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            const int got = SSL_read(session.get(), buffer, sizeof(buffer));
            if (got <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        std::size_t bodyLength = 0;
        const std::string head = received.substr(0, headEnd);
        // Only a header written exactly as "Content-Length: " is seen, and 16 skips that text;
        // without it the body is taken as empty.
        if (const auto at = head.find("Content-Length: "); at != std::string::npos)
            bodyLength = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        while (received.size() < headEnd + 4 + bodyLength) {
            const int got = SSL_read(session.get(), buffer, sizeof(buffer));
            if (got <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        // The request line is the first line of the head, e.g. "GET /api/v1/lists HTTP/1.1".
        const TRawAnswer* next = NextAnswer(head.substr(0, head.find("\r\n")));
        if (!next)
            return;
        const TRawAnswer& answer = *next;
        // Bytes past this request stay in received for the next pass, in case the client sent more
        // than one request at once.
        received.erase(0, headEnd + 4 + bodyLength);

        if (SSL_write(session.get(), answer.Head.data(), static_cast<int>(answer.Head.size())) <= 0)
            return;
        // Head goes out first, then Chunk Repeats times, so a 70 MiB chunked body needs only one 1
        // MiB string.
        for (std::size_t i = 0; i < answer.Repeats; ++i)
            if (SSL_write(session.get(), answer.Chunk.data(), static_cast<int>(answer.Chunk.size())) <= 0)
                return;
        // Close ends the connection after this answer, as the end of the script does; otherwise
        // the loop waits for the next request.
        if (answer.Close || !ScriptLeft())
            return;
    }
}

} // namespace kelvora::test
