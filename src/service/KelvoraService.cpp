#include "service/KelvoraService.h"

#include "shell/Log.h"
#include "shell/Paths.h"

namespace kelvora {

TKelvoraService::TKelvoraService()
    : HTTPServer([this](const TCommandRequest& Request, TCommandResponse& Response) {
          HTTPServerCommand(Request, Response);
      }) {}

TKelvoraService::~TKelvoraService() = default;

void TKelvoraService::ServiceStart() {
    WriteLog(LogFile(), "Service started");
    // A fresh record of zeros, so an unknown cleaner mode number leaves cmOff.
    TSettings settings{};
    LoadSettings(settings);
    FSettings = settings;
    CutLog(FSettings.LogSize);
    HTTPServer.Activate(static_cast<std::uint16_t>(FSettings.Port & 0xFFFF));
}

void TKelvoraService::ServiceStop() {
    WriteLog(LogFile(), "Service stopped");
    HTTPServer.Deactivate();
}

void TKelvoraService::HTTPServerCommand(const TCommandRequest& Request, TCommandResponse& Response) {
    HTTPServerCommandGet(Request, Response, FCloudCommands.get());
}

} // namespace kelvora
