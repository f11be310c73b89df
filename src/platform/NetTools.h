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

// The TLS libraries this program is linked against, directly or through its libraries (libcurl), as
// the dynamic sections of the loaded objects name them: "libcrypto.so.3", "libssl.so.3". Empty names
// when it is not linked against them.
struct TTLSLibraryNames {
    std::string Crypto;
    std::string SSL;
};
TTLSLibraryNames LinkedTLSLibraries();

// Loads the TLS libraries by the names the program is linked against (from $KELVORA_SSL_LIB_DIR
// instead of the loader's search path when set), makes a TLS context and loads the trusted roots
// into it: the file CAFile when it is set, else the system's (OpenSSL's default file, or
// $SSL_CERT_FILE). What fails, in the loader's or the library's words; nothing when all went well.
std::optional<std::string> TestSSLLibraries(const std::string& CAFile);

} // namespace kelvora
