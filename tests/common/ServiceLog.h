#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::test {

// The messages of the service's log, without their time stamps, oldest first.
std::vector<std::string> LogMessages();

// A GET to the command server on loopback; it waits as long as the command does (a command that
// talks to the cloud takes as long as the cloud).
std::string CommandAnswer(std::uint16_t Port, const std::string& Target);

} // namespace kelvora::test
