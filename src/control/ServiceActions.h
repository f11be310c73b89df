#pragma once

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

// What a state means for the front ends; how they show it (texts, colours) is theirs.
struct TServiceStateInfo {
    std::uint32_t State = 0;
    // False for the pause states: a front end keeps what it showed.
    bool Changed = true;
    // Any state but 0.
    bool Installed = false;
    // Starting or running.
    bool Running = false;
};

TServiceStateInfo ServiceStateInfoOf(std::uint32_t State);

// Where the service actions show what happened: the console's message line and status labels,
// kelvoractl's output.
class TServiceControlView {
public:
    virtual ~TServiceControlView() = default;
    virtual void SetMessage(const std::string& Text) = 0;
    virtual void ShowServiceState(const TServiceStateInfo& Info) = 0;
};

// The state of KelvoraService.
TServiceStateInfo QueryServiceState();
// Asks for the state of KelvoraService and shows it; true when it is starting or running.
bool UpdateServiceState(TServiceControlView& View);

// The service actions. Each shows "Operation failed..." when its step fails, then the state, and
// returns whether its step succeeded. The caller shows a busy cursor around them.
//
// Registers the program (its full path is quoted here) with the display name and description, then
// installs the PHP library whether or not that worked; an error of the library's goes to the caller.
bool DoInstallService(TServiceControlView& View, const std::string& ProgramFile);
bool DoStartService(TServiceControlView& View);
bool DoStopService(TServiceControlView& View);
// Stops the service (a failure is not looked at), then deletes it.
bool DoUninstallService(TServiceControlView& View);
// The restart after changed settings: stops the service and, once it is seen stopped, starts it
// again; the state is shown after each step. Tells no failure: the state shows the outcome.
void DoRestartService(TServiceControlView& View);

} // namespace kelvora
