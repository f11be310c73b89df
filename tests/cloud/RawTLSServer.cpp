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

template <class T, void (*Free)(T*)> struct TFree {
    void operator()(T* Pointer) const { Free(Pointer); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TSSLContext = std::unique_ptr<SSL_CTX, TFree<SSL_CTX, SSL_CTX_free>>;
using TSSL = std::unique_ptr<SSL, TFree<SSL, SSL_free>>;
using TExtension = std::unique_ptr<X509_EXTENSION, TFree<X509_EXTENSION, X509_EXTENSION_free>>;
using TFile = std::unique_ptr<FILE, TFree<FILE, [](FILE* File) { std::fclose(File); }>>;

void Check(bool Ok, const char* What) {
    if (!Ok)
        throw std::runtime_error(std::string("RawTLSServer: ") + What + " failed");
}

void AddExtension(X509* Cert, int Nid, const char* Value) {
    X509V3_CTX Context;
    X509V3_set_ctx_nodb(&Context);
    X509V3_set_ctx(&Context, Cert, Cert, nullptr, nullptr, 0);
    const TExtension Extension(X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value));
    Check(Extension && X509_add_ext(Cert, Extension.get(), -1) == 1, "X509_add_ext");
}

} // namespace

struct RawTLSServer::TContext {
    TSSLContext Context;
};

RawAnswer JSONAnswer(const std::string& Body, const std::string& StatusLine) {
    RawAnswer Answer;
    Answer.Head = StatusLine + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                  std::to_string(Body.size()) + "\r\n\r\n" + Body;
    return Answer;
}

RawTLSServer::RawTLSServer(std::vector<RawAnswer> Script)
    : FScript(std::move(Script)), FContext(std::make_unique<TContext>()) {
    FCertFile = FFolder.Path("cert.pem");

    const TKey Key(EVP_EC_gen("P-256"));
    Check(Key != nullptr, "EVP_EC_gen");
    const TCert Cert(X509_new());
    Check(Cert != nullptr, "X509_new");
    X509_set_version(Cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(Cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert.get()), 86400);
    X509_NAME* Name = X509_get_subject_name(Cert.get());
    X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(Cert.get(), Name);
    X509_set_pubkey(Cert.get(), Key.get());
    AddExtension(Cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(Cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    Check(X509_sign(Cert.get(), Key.get(), EVP_sha256()) > 0, "X509_sign");
    {
        const TFile Out(std::fopen(FCertFile.c_str(), "w"));
        Check(Out && PEM_write_X509(Out.get(), Cert.get()) == 1, "PEM_write_X509");
    }

    FContext->Context.reset(SSL_CTX_new(TLS_server_method()));
    Check(FContext->Context && SSL_CTX_use_certificate(FContext->Context.get(), Cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(FContext->Context.get(), Key.get()) == 1,
          "SSL_CTX set-up");

    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    Check(FListener >= 0 && ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
              ::listen(FListener, 8) == 0 &&
              ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length) == 0,
          "listen");
    FPort = ntohs(Address.sin_port);
    // A client that hangs up while an answer is written must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    FThread = std::thread([this] { Serve(); });
}

RawTLSServer::~RawTLSServer() {
    // Shutting the listener down ends the blocked accept.
    ::shutdown(FListener, SHUT_RDWR);
    FThread.join();
    ::close(FListener);
    // Shutting the connections down ends the reads that wait for a next request.
    for (const TFileHandle& Socket : FSockets)
        ::shutdown(Socket.Get(), SHUT_RDWR);
    for (std::thread& Thread : FConnectionThreads)
        Thread.join();
}

std::vector<std::string> RawTLSServer::RequestLines() {
    const std::lock_guard Guard(FLock);
    return FRequestLines;
}

void RawTLSServer::Serve() {
    for (;;) {
        TFileHandle Socket(::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!Socket.Valid())
            return;
        const int Descriptor = Socket.Get();
        FSockets.push_back(std::move(Socket));
        FConnectionThreads.emplace_back([this, Descriptor] {
            ServeConnection(Descriptor);
            ::shutdown(Descriptor, SHUT_RDWR);
        });
    }
}

// The next answer of the script, or nothing when it is used up.
const RawAnswer* RawTLSServer::NextAnswer(const std::string& RequestLine) {
    const std::lock_guard Guard(FLock);
    if (FNext >= FScript.size())
        return nullptr;
    FRequestLines.push_back(RequestLine);
    return &FScript[FNext++];
}

bool RawTLSServer::ScriptLeft() {
    const std::lock_guard Guard(FLock);
    return FNext < FScript.size();
}

void RawTLSServer::ServeConnection(int Socket) {
    if (!ScriptLeft())
        return;
    const TSSL Session(SSL_new(FContext->Context.get()));
    if (!Session || SSL_set_fd(Session.get(), Socket) != 1 || SSL_accept(Session.get()) != 1)
        return;
    std::string Received;
    char Buffer[16384];
    for (;;) {
        // Reads one request: its head, then as many body bytes as its Content-Length says.
        std::size_t HeadEnd;
        while ((HeadEnd = Received.find("\r\n\r\n")) == std::string::npos) {
            const int Got = SSL_read(Session.get(), Buffer, sizeof(Buffer));
            if (Got <= 0)
                return;
            Received.append(Buffer, static_cast<std::size_t>(Got));
        }
        std::size_t BodyLength = 0;
        const std::string Head = Received.substr(0, HeadEnd);
        if (const auto At = Head.find("Content-Length: "); At != std::string::npos)
            BodyLength = std::strtoul(Head.c_str() + At + 16, nullptr, 10);
        while (Received.size() < HeadEnd + 4 + BodyLength) {
            const int Got = SSL_read(Session.get(), Buffer, sizeof(Buffer));
            if (Got <= 0)
                return;
            Received.append(Buffer, static_cast<std::size_t>(Got));
        }
        const RawAnswer* Next = NextAnswer(Head.substr(0, Head.find("\r\n")));
        if (!Next)
            return;
        const RawAnswer& Answer = *Next;
        Received.erase(0, HeadEnd + 4 + BodyLength);

        if (SSL_write(Session.get(), Answer.Head.data(), static_cast<int>(Answer.Head.size())) <= 0)
            return;
        for (std::size_t I = 0; I < Answer.Repeats; ++I)
            if (SSL_write(Session.get(), Answer.Chunk.data(), static_cast<int>(Answer.Chunk.size())) <= 0)
                return;
        if (Answer.Close || !ScriptLeft())
            return;
    }
}

} // namespace kelvora::test
