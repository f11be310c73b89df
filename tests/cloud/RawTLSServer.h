#pragma once

#include "common/TempDir.h"
#include "platform/Files.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvora::test {

// One scripted answer: Head, then Chunk written Repeats times, then the connection is closed when
// Close is set (else it stays open for the next request).
struct TRawAnswer {
    std::string Head;
    std::string Chunk;
    std::size_t Repeats = 0;
    bool Close = false;
};

// A TLS server on 127.0.0.1 that answers the requests it gets, in the order they come and whatever
// the connection (each is served by a thread of its own), with the scripted bytes as they stand: for answers
// no well-behaved service sends (invalid UTF-8, HTTP/1.0, endless chunked bodies, answers that break off).
// Its self-signed certificate (IP 127.0.0.1) is written to CertFile() for a client's CA file. When the script
// is used up, further connections are closed at once.
class TRawTlsServer {
public:
    explicit TRawTlsServer(std::vector<TRawAnswer> Script);
    ~TRawTlsServer();
    TRawTlsServer(const TRawTlsServer&) = delete;
    TRawTlsServer& operator=(const TRawTlsServer&) = delete;

    int Port() const { return FPort; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }
    const std::string& CertFile() const { return FCertFile; }
    // The request line of every request received so far.
    std::vector<std::string> RequestLines();

private:
    void Serve();
    void ServeConnection(int Socket);
    const TRawAnswer* NextAnswer(const std::string& RequestLine);
    bool ScriptLeft();

    std::vector<TRawAnswer> FScript;
    TTempDir FFolder{"kelvora-rawtls"};
    std::string FCertFile;
    struct TContext;
    std::unique_ptr<TContext> FContext;
    int FListener = -1;
    int FPort = 0;
    std::mutex FLock;
    std::size_t FNext = 0;
    std::vector<std::string> FRequestLines;
    std::thread FThread;
    // Only the accepting thread adds to these; the destructor reads them once it has ended.
    std::vector<TFileHandle> FSockets;
    std::vector<std::thread> FConnectionThreads;
};

// A complete answer with Content-Length, kept open for more requests.
TRawAnswer JSONAnswer(const std::string& Body, const std::string& StatusLine = "HTTP/1.1 200 OK");

} // namespace kelvora::test
