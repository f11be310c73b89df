#pragma once

#include "SimStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kelvora {

struct TSimServerOptions {
    std::string BindAddress = "127.0.0.1";
    std::uint16_t Port = 0;
    std::optional<std::uint16_t> ControlPort; // nullopt: no control server
    std::string CertificatePem;
    std::string PrivateKeyPem;
    int Threads = 4;
};

// Called once both servers listen, with the ports they got.
using TSimReady = std::function<void(std::uint16_t Port, std::optional<std::uint16_t> ControlPort)>;

// Serves the HTTPS API and the control server until SIGTERM or SIGINT. Throws on set-up errors
// (unusable certificate, address in use).
void RunSimServer(const TSimServerOptions& Options, TSimStore& Store, const TSimReady& Ready);

} // namespace kelvora
