#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// The bare host name of a host text: a leading "\\" is dropped with everything from the next "\";
// then everything up to and including the first "//" goes, and everything from the next "/".
std::string ReduceHostName(std::string_view Host);

// True when a TCP connection to the host (reduced as above) and the low 16 bits of the port could
// be made within the time-out. Every address of the host is tried within that time; connection
// errors only mean the port is free.
bool PortIsOpen(std::string_view Host, int Port, int TimeoutMs);

// Loads the TLS libraries by name (libcrypto, then libssl; from $KELVORA_SSL_LIB_DIR instead of the
// loader's search path when set) and makes a TLS context. The loader's own error text when a
// library or one of its functions cannot be loaded; nothing otherwise, also when making the context
// fails for another reason.
std::optional<std::string> TestSSLLibraries();

} // namespace kelvora
