#pragma once

#include <string>
#include <vector>

namespace kelvora {

// Whether a server's certificate chain (DER, the server's own certificate first) verifies for
// `Host` (a name or an IP address) against the trusted roots of the PEM file `CAFile`, with the
// checks a TLS client makes: signatures up to a root of that file, validity dates, use for a server
// and the host name. False for an empty chain, an unreadable CA file or any failed check.
bool ChainVerifiesAgainst(const std::vector<std::string>& DerChain, const std::string& Host,
                          const std::string& CAFile);

} // namespace kelvora
