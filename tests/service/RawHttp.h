#pragma once

#include "common/Ports.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvora::test {

// A plain TCP client connection (IPv4 or IPv6 literal host), closed when the object dies. A
// `source` address (of the same family) makes the connection come from there, for example from
// 127.0.0.2: loopback answers to the whole of 127.0.0.0/8.
class RawConnection {
public:
    RawConnection(const std::string& host, std::uint16_t port, const std::string& source = {});
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return FFd >= 0; }
    // False when the peer refused the bytes (for example after closing).
    bool Send(const std::string& bytes);
    // Reads until the server closes the connection or the time-out passes.
    std::string ReadToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads whatever arrives within the time-out, at least `count` bytes unless the peer closes.
    std::string ReadAtLeast(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when the server closed the connection within the time-out (data before that is dropped).
    bool WaitForClose(std::chrono::milliseconds timeout);
    bool ClosedByPeer() const { return FClosed; }

private:
    // Reads once within the time-out; appends to `out`. False on time-out.
    bool ReadSome(std::string& out, std::chrono::milliseconds timeout);
    int FFd = -1;
    bool FClosed = false;
};

// Sends the bytes and returns everything the server answers up to its close.
std::string Exchange(const std::string& host, std::uint16_t port, const std::string& request,
                     const std::string& source = {});

// Holds a port: listens on every address, like the server would.
class PortBlocker {
public:
    PortBlocker();
    ~PortBlocker();
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;
    std::uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    std::uint16_t FPort = 0;
};

} // namespace kelvora::test
