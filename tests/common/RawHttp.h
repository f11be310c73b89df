#pragma once

#include "common/Ports.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvora::test {

// A plain TCP client connection (IPv4 or IPv6 literal host), closed when the object dies. A
// `Source` address (of the same family) makes the connection come from there, for example from
// 127.0.0.2: loopback answers to the whole of 127.0.0.0/8.
class TRawConnection {
public:
    TRawConnection(const std::string& Host, std::uint16_t Port, const std::string& Source = {});
    ~TRawConnection();
    TRawConnection(const TRawConnection&) = delete;
    TRawConnection& operator=(const TRawConnection&) = delete;

    bool Connected() const { return FFd >= 0; }
    // False when the peer refused the bytes (for example after closing).
    bool Send(const std::string& Bytes);
    // Reads until the server closes the connection or the time-out passes.
    std::string ReadToClose(std::chrono::milliseconds Timeout = std::chrono::seconds(10));
    // Reads whatever arrives within the time-out, at least `Count` bytes unless the peer closes.
    std::string ReadAtLeast(std::size_t Count, std::chrono::milliseconds Timeout = std::chrono::seconds(10));
    // True when the server closed the connection within the time-out (data before that is dropped).
    bool WaitForClose(std::chrono::milliseconds Timeout);
    bool ClosedByPeer() const { return FClosed; }

private:
    // Reads once within the time-out; appends to `Out`. False on time-out.
    bool ReadSome(std::string& Out, std::chrono::milliseconds Timeout);
    int FFd = -1;
    bool FClosed = false;
};

// Sends the bytes and returns everything the server answers up to its close.
std::string Exchange(const std::string& Host, std::uint16_t Port, const std::string& Request,
                     const std::string& Source = {});

// Holds a port: listens on every address, like the server would.
class TPortBlocker {
public:
    TPortBlocker();
    ~TPortBlocker();
    TPortBlocker(const TPortBlocker&) = delete;
    TPortBlocker& operator=(const TPortBlocker&) = delete;
    std::uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    std::uint16_t FPort = 0;
};

} // namespace kelvora::test
