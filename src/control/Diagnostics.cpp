/*
 * Runs the port and TLS checks that the console and kelvoractl share, and turns each outcome into
 * a TDiagnosticResult carrying a fixed text or the library's own words.
 */
#include "control/Diagnostics.h"

#include "platform/NetTools.h"
#include "shell/Settings.h"
#include "shell/TextUtils.h"

namespace kelvora {

namespace {

// The state is asked once, before the port is taken.
template <class TPort> TDiagnosticResult TestPortWhenStopped(TServiceControlView& View, TPort Port) {
    // A starting or running service is the port's expected holder, so the test is refused rather
    // than reported as in use.
    if (UpdateServiceState(View))
        return {true, std::string(PortCheckStopServiceText)};
    if (PortIsOpen("localhost", Port(), 1000))
        return {true, std::string(PortInUseText)};
    return {false, std::string(PortFreeText)};
}

} // namespace

TDiagnosticResult DoTestPort(TServiceControlView& View, std::int32_t Port) {
    return TestPortWhenStopped(View, [Port] { return Port; });
}

TDiagnosticResult DoTestTypedPort(TServiceControlView& View, std::string_view PortText) {
    // The conversion happens inside the lambda, after the state check, so a bad number raises only
    // when the service is stopped.
    return TestPortWhenStopped(View, [PortText] { return StrToInt32OrThrow(PortText); });
}

TDiagnosticResult DoTestSSL() {
    if (const std::optional<std::string> error = TestSSLLibraries(LoadCloudSettings().CAFile))
        return {true, *error};
    return {false, std::string(SSLOkText)};
}

} // namespace kelvora
