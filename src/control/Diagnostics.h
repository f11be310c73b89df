#pragma once

#include "control/ServiceActions.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr std::string_view PortCheckStopServiceText = "Please stop service for port check";
inline constexpr std::string_view PortInUseText = "Port is in use.";
inline constexpr std::string_view PortFreeText = "Port seems okay to me.";
inline constexpr std::string_view SSLOkText = "SSL lib returned no errors.";

// The verdict of a diagnostic and whether it is a failure (the console shows it with the error icon).
struct TDiagnosticResult {
    bool Failed = false;
    std::string Text;
};

// "Test Port": refuses while the service is starting or running (it would hold the port), else
// tells whether something answers on the port at localhost within 1000 ms.
TDiagnosticResult DoTestPort(TServiceControlView& View, std::int32_t Port);
// The same for the port as typed: the state is asked first, then the text is converted (text that
// is no whole number raises, and nothing is tested).
TDiagnosticResult DoTestTypedPort(TServiceControlView& View, std::string_view PortText);
// "Test SSL": loads the TLS libraries the program is linked against, makes a TLS context and loads
// the trusted roots the cloud client uses (the setting CAFile, else the system's); what fails, in
// the loader's or the library's words. Raises when the settings cannot be read.
TDiagnosticResult DoTestSSL();

} // namespace kelvora
