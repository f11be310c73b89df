#pragma once

#include <string>

namespace kelvora {

struct TPemPair {
    std::string Certificate;
    std::string PrivateKey;
};

// A fresh EC key and a self-signed certificate for 127.0.0.1 and localhost. It is also marked as a
// CA, so a client can name the certificate itself as its trusted root. Throws std::runtime_error.
TPemPair MakeSelfSignedCertificate();

} // namespace kelvora
