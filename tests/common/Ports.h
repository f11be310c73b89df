#pragma once

#include <cstdint>

namespace kelvora::test {

// A socket listening on a free port of every address (IPv6 and IPv4); the port goes into `Port`.
// Throws std::runtime_error when there is none.
int ListenAnywhere(std::uint16_t& Port);

// A port that was free a moment ago on every address (bound and released again).
std::uint16_t FreePort();

} // namespace kelvora::test
