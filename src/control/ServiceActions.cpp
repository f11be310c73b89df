/*
 * Maps raw service states to what front ends show, and carries out install, start, stop, uninstall
 * and restart of KelvoraService on the local service manager, reporting through a
 * TServiceControlView. Each action calls the by-name helpers with an empty computer name and shows
 * the failure text if its step failed. It then refreshes the state on the view.
 */
#include "control/ServiceActions.h"

#include "control/ServiceWait.h"
#include "symcon/SymconInstaller.h"

namespace kelvora {

namespace {

// This is a std::string copy of the name, because the by-name helpers take const std::string&.
const std::string ServiceName(KelvoraServiceName);

} // namespace

TServiceStateInfo ServiceStateInfoOf(std::uint32_t State) {
    TServiceStateInfo info;
    info.State = State;
    // 0: not installed, or a state that cannot be read.
    info.Installed = State != 0;
    switch (State) {
    case 0:
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING:
        break;
    case SERVICE_START_PENDING:
    case SERVICE_RUNNING:
        info.Running = true;
        break;
    // Any other value, such as a pause state, leaves Changed false so the view keeps what it
    // showed. Installed is still true and Running false.
    default:
        info.Changed = false;
        break;
    }
    return info;
}

TServiceStateInfo QueryServiceState() {
    return ServiceStateInfoOf(GetServiceStateByName("", ServiceName));
}

bool UpdateServiceState(TServiceControlView& View) {
    const TServiceStateInfo info = QueryServiceState();
    View.ShowServiceState(info);
    return info.Running;
}

bool DoInstallService(TServiceControlView& View, const std::string& ProgramFile) {
    // The path is wrapped in double quotes here: /opt/kelvora/kelvora is registered as
    // "/opt/kelvora/kelvora".
    const bool installed =
        InstallServiceByName("", "\"" + ProgramFile + "\"", ServiceName, std::string(KelvoraDisplayName));
    if (installed) {
        // A description that cannot be written is not reported.
        if (TServiceManager* manager = ServiceManager())
            manager->SetServiceDescription(ServiceName, std::string(KelvoraDescription));
    } else {
        View.SetMessage(std::string(OperationFailedText));
    }
    UpdateServiceState(View);
    // This runs after the state update and whatever the install result was. An exception from it
    // propagates after the view already shows the new state.
    InstallPhpLibrary();
    return installed;
}

bool DoStartService(TServiceControlView& View) {
    const bool started = StartServiceByName("", ServiceName);
    if (!started)
        View.SetMessage(std::string(OperationFailedText));
    UpdateServiceState(View);
    return started;
}

bool DoStopService(TServiceControlView& View) {
    const bool stopped = StopServiceByName("", ServiceName, KelvoraStopTimeoutMs);
    if (!stopped)
        View.SetMessage(std::string(OperationFailedText));
    UpdateServiceState(View);
    return stopped;
}

bool DoUninstallService(TServiceControlView& View) {
    // The stop's result is ignored, so the delete is tried even when the service did not stop.
    StopServiceByName("", ServiceName, KelvoraStopTimeoutMs);
    const bool deleted = DeleteServiceByName("", ServiceName);
    if (!deleted)
        View.SetMessage(std::string(OperationFailedText));
    UpdateServiceState(View);
    return deleted;
}

void DoRestartService(TServiceControlView& View) {
    // The start is tried only when the stop was confirmed. A failed stop leaves the service as it
    // was, and the final update shows that.
    if (StopServiceByName("", ServiceName, KelvoraStopTimeoutMs)) {
        UpdateServiceState(View);
        StartServiceByName("", ServiceName);
    }
    UpdateServiceState(View);
}

} // namespace kelvora
