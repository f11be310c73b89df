#pragma once

#include <cstdint>

namespace kelvora::test {

// A port that was free a moment ago on every address (bound and released again).
std::uint16_t FreePort();

} // namespace kelvora::test
