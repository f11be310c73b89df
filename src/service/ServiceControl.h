#pragma once

#include "cloud/Wunderlist.h"
#include "schedule/Cleaner.h"
#include "shell/Settings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

// The service's identity.
inline constexpr std::string_view KelvoraServiceName = "KelvoraService";
inline constexpr std::string_view KelvoraDisplayName = "Kelvora";
inline constexpr std::string_view KelvoraDescription = "Wunderlist data provider";
// The time a stop may take, from its first look at the state.
inline constexpr std::uint32_t KelvoraStopTimeoutMs = 60000;

inline constexpr std::string_view OperationFailedText = "Operation failed...";

// What the two status labels show for a state, and whether the service counts as running.
struct TServiceStateInfo {
    std::uint32_t State = 0;
    // False for the pause states: the labels keep what they showed.
    bool Changed = true;
    std::string InstalledText;
    bool InstalledGreen = false; // else maroon
    std::string RunningText;
    bool RunningGreen = false;
    // Starting or running.
    bool Result = false;
};

TServiceStateInfo ServiceStateInfoOf(std::uint32_t State);

// Where the service operations show what happened: the console's message line and status labels,
// kelvoractl's output.
class TServiceControlView {
public:
    virtual ~TServiceControlView() = default;
    virtual void SetMessage(const std::string& Text) = 0;
    virtual void ShowServiceState(const TServiceStateInfo& Info) = 0;
};

// Asks for the state of KelvoraService and shows it; true when it is starting or running.
bool UpdateServiceState(TServiceControlView& View);

// The four service buttons. Each shows "Operation failed..." when its step fails, then the state,
// and returns whether its step succeeded. The caller shows the busy cursor around them.
//
// Registers the program (its full path is quoted here) with the display name and description, then
// installs the PHP library whether or not that worked; an error of the library's goes to the caller.
bool DoInstallService(TServiceControlView& View, const std::string& ProgramFile);
bool DoStartService(TServiceControlView& View);
bool DoStopService(TServiceControlView& View);
// Stops the service (a failure is not looked at), then deletes it.
bool DoUninstallService(TServiceControlView& View);

// "Clean now"
inline constexpr std::string_view CleanNowSyncingText = "Syncing with Wunderlist...";
inline constexpr std::string_view CleanNowDoneText = "Done";
inline constexpr std::string_view WunderlistErrorTitle = "Wunderlist Error";
inline constexpr std::string_view BadRequestText =
    "Wunderlist returned a bad request. This could mean a bad login. "
    "Please check your uthentification code.";
inline constexpr std::string_view CloudErrorText = "Wunderlist returned an Error: \r\n";

// Creates a client with the settings' authorization code (it synchronises once by itself),
// synchronises it and, when that gives 200, runs the clean-up, telling each deleted task. Returns
// the error text to show under WunderlistErrorTitle, "" when everything went well. Errors raised by
// the client go to the caller; the client is freed in every case.
std::string CleanNow(const TSettings& Settings, const TCloudSettings& Cloud,
                     const TCleanerProgress& OnDeleted);

// Diagnostics
inline constexpr std::string_view PortCheckTitle = "Port check";
inline constexpr std::string_view PortCheckStopServiceText = "Please stop service for port check";
inline constexpr std::string_view PortInUseText = "Port is in use.";
inline constexpr std::string_view PortFreeText = "Port seems okay to me.";
inline constexpr std::string_view SSLTestTitle = "SSL Test";
inline constexpr std::string_view SSLOkText = "SSL lib returned no errors.";

// A message box's text and whether it carries the error icon.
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
