#pragma once

#include "service/CommandFrame.h"
#include "service/CommandServer.h"
#include "shell/Settings.h"

#include <cstdint>
#include <memory>

namespace kelvora {

// The service module: the settings loaded at start and the command server. ServiceStart and
// ServiceStop run on the service thread; the command handler runs on the server's threads.
class TKelvoraService {
public:
    TKelvoraService();
    ~TKelvoraService();
    TKelvoraService(const TKelvoraService&) = delete;
    TKelvoraService& operator=(const TKelvoraService&) = delete;

    // Logs the start, loads the settings, cuts the log and opens the command server on the low 16
    // bits of Port. A failed log cut or a port that cannot be bound raise.
    void ServiceStart();
    // Logs the stop and closes the command server.
    void ServiceStop();

    const TSettings& Settings() const { return FSettings; }
    // The port the command server listens on while it is active.
    std::uint16_t ServerPort() const { return HTTPServer.Port(); }

private:
    void HTTPServerCommand(const TCommandRequest& Request, TCommandResponse& Response);

    TSettings FSettings;
    // The six cloud commands; absent while there is no cloud client, so they answer 500.
    std::unique_ptr<TCloudCommands> FCloudCommands;
    // Declared last so that it closes before the members its handler uses go away.
    TCommandServer HTTPServer;
};

} // namespace kelvora
