#pragma once

#include "platform/ServiceManager.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvora {

// The service manager's operations as the console and kelvoractl use them, over the service manager
// in force. Each takes first the computer whose manager is meant; only the local one ("") can be
// reached, any other name fails like an unreachable manager. Nothing is kept between calls.

// The wait between two looks at a service's state.
using TServiceWait = std::function<void(int Milliseconds)>;
// Installs the wait (nullptr restores the default, WaitPumping) so tests can shorten the 3000 ms steps.
void SetServiceWait(TServiceWait Wait);

// The service's current state, or 0 when it is not installed or its state cannot be read.
std::uint32_t GetServiceStateByName(std::string_view Computer, const std::string& Service);

// Asks for a start, then looks every 3000 ms until the service runs. True when it was seen running.
// The wait ends when the state cannot be read, when the checkpoint goes back, or when the service is
// seen stopped, since a start that ended in the stopped state will not go on. Once the process is
// shutting down (the console closed during the wait) it ends at once with false; so does a stop.
bool StartServiceByName(std::string_view Computer, const std::string& Service);

// Sends the stop control, then looks every 3000 ms until the service is stopped, the checkpoint goes
// back, the state cannot be read or more than TimeoutMs have passed since the first look. True when
// the last status seen, the one sent with a refused control included, shows it stopped.
bool StopServiceByName(std::string_view Computer, const std::string& Service, std::uint32_t TimeoutMs);

// Registers the service (own process, automatic start). False when it exists already.
bool InstallServiceByName(std::string_view Computer, const std::string& Path, const std::string& Service,
                          const std::string& Display);

// True when the service manager accepted the deletion; a running service goes once it stops.
bool DeleteServiceByName(std::string_view Computer, const std::string& Service);

} // namespace kelvora
