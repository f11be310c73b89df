#include "service/ServiceControl.h"

#include "platform/NetTools.h"
#include "service/Services.h"
#include "shell/TextUtils.h"
#include "symcon/SymconInstaller.h"

namespace kelvora {

namespace {

const std::string ServiceName(KelvoraServiceName);

constexpr std::int32_t SyncOK = 200;
constexpr std::int32_t SyncBadRequest = 400;

// The state is asked once, before the port is taken.
template <class TPort> TDiagnosticResult TestPortWhenStopped(TServiceControlView& View, TPort Port) {
    if (UpdateServiceState(View))
        return {true, std::string(PortCheckStopServiceText)};
    if (PortIsOpen("localhost", Port(), 1000))
        return {true, std::string(PortInUseText)};
    return {false, std::string(PortFreeText)};
}

} // namespace

TServiceStateInfo ServiceStateInfoOf(std::uint32_t State) {
    TServiceStateInfo info;
    info.State = State;
    switch (State) {
    case 0:
        info.InstalledText = "Kelvora is not installed";
        info.RunningText = "Kelvora is not running";
        break;
    case SERVICE_STOPPED:
    case SERVICE_STOP_PENDING:
        info.InstalledText = "Kelvora is installed";
        info.InstalledGreen = true;
        info.RunningText = "Kelvora is not running";
        break;
    case SERVICE_START_PENDING:
    case SERVICE_RUNNING:
        info.InstalledText = "Kelvora is installed";
        info.InstalledGreen = true;
        info.RunningText = "Kelvora is running";
        info.RunningGreen = true;
        info.Result = true;
        break;
    default:
        info.Changed = false;
        break;
    }
    return info;
}

bool UpdateServiceState(TServiceControlView& View) {
    const TServiceStateInfo info = ServiceStateInfoOf(GetServiceStateByName("", ServiceName));
    View.ShowServiceState(info);
    return info.Result;
}

bool DoInstallService(TServiceControlView& View, const std::string& ProgramFile) {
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
    StopServiceByName("", ServiceName, KelvoraStopTimeoutMs);
    const bool deleted = DeleteServiceByName("", ServiceName);
    if (!deleted)
        View.SetMessage(std::string(OperationFailedText));
    UpdateServiceState(View);
    return deleted;
}

std::string CleanNow(const TSettings& Settings, const TCloudSettings& Cloud,
                     const TCleanerProgress& OnDeleted) {
    TWunderlist client(Settings.AuthCode, Cloud);
    const TWLResult synced = client.Sync();
    if (synced.Code == SyncOK) {
        const TCleanerResult cleaned = RunCleaner(client, Settings, OnDeleted);
        return cleaned.Code == SyncOK ? std::string() : cleaned.Msg;
    }
    if (synced.Code == SyncBadRequest)
        return std::string(BadRequestText);
    return std::string(CloudErrorText) + synced.Text;
}

TDiagnosticResult DoTestPort(TServiceControlView& View, std::int32_t Port) {
    return TestPortWhenStopped(View, [Port] { return Port; });
}

TDiagnosticResult DoTestTypedPort(TServiceControlView& View, std::string_view PortText) {
    return TestPortWhenStopped(View, [PortText] { return StrToInt32OrThrow(PortText); });
}

TDiagnosticResult DoTestSSL() {
    if (const std::optional<std::string> error = TestSSLLibraries(LoadCloudSettings().CAFile))
        return {true, *error};
    return {false, std::string(SSLOkText)};
}

} // namespace kelvora
