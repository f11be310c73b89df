#pragma once

#include "platform/Process.h"
#include "platform/ServiceManager.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// Runs a program with its arguments, without a shell, and returns its exit code and standard output;
// the default is RunCommand (platform/Process.h).
using TCommandRunner = std::function<TCommandOutput(const std::vector<std::string>& Argv)>;

// How long a systemctl call may take: a stuck D-Bus or service manager must not hang the caller.
inline constexpr int SystemctlTimeoutMs = CommandTimeoutMs;

// A word of a unit file line in double quotes, escaped so that systemd reads it back unchanged:
// backslash and quote get a backslash, "%" is doubled (specifiers) and, with ExpandsVariables (as
// in ExecStart=), "$" too.
std::string QuoteUnitWord(std::string_view Word, bool ExpandsVariables);

// The text of the unit file of a service, with the description when there is one (else the
// display name) and the data folder, when not empty, as its environment.
std::string UnitFileText(const TServiceConfig& Config, const std::string& Description,
                         const std::string& DataDir);

// The state from `systemctl show --property=LoadState,ActiveState`: activating = START_PENDING,
// active and reloading = RUNNING, deactivating = STOP_PENDING, inactive and failed = STOPPED. A
// unit that is not found is no service, unless it still runs after its file was removed. Nothing
// for output that cannot be read. systemd knows no checkpoints: they are always 0.
std::optional<TServiceStatus> StatusFromShow(std::string_view ShowOutput);

// The program path of ExecStart= in the output of `systemctl show --property=LoadState,ExecStart`,
// nothing when the unit is not found or has no ExecStart.
std::optional<std::string> ExecPathFromShow(std::string_view ShowOutput);

// The unit file from the output of `systemctl show --property=LoadState,FragmentPath`, nothing when
// the unit is not loaded from a file.
std::optional<std::string> FragmentPathFromShow(std::string_view ShowOutput);

// Unit names: ASCII letters, digits and ":_.@-", not beginning with "-".
bool IsValidUnitName(std::string_view Name);

// The services as systemd units "<name>.service" in /etc/systemd/system, driven through systemctl,
// which never asks for a password (a polkit prompt would hang the caller) and is given
// SystemctlTimeoutMs. Install writes the unit, reloads and enables it; delete disables and removes
// it and reloads (a unit that still runs stays until it stops). A unit whose file lies elsewhere (a
// package's, in /lib/systemd/system) is only disabled by delete. Start and stop do not wait for the
// job. A systemctl that cannot be run or does not finish is reported on standard error.
class TSystemdServiceManager : public TServiceManager {
public:
    TSystemdServiceManager();
    TSystemdServiceManager(std::string UnitDir, TCommandRunner Runner);

    std::string UnitName(const std::string& Name) const { return Name + ".service"; }
    std::string UnitFile(const std::string& Name) const { return FUnitDir + UnitName(Name); }

    bool GetServiceBinaryPath(const std::string& Name, std::string& Path) override;
    std::optional<TServiceStatus> QueryServiceStatus(const std::string& Name) override;
    bool StartService(const std::string& Name) override;
    TServiceControlAnswer StopService(const std::string& Name) override;
    bool CreateService(const TServiceConfig& Config) override;
    bool SetServiceDescription(const std::string& Name, const std::string& Description) override;
    bool DeleteService(const std::string& Name) override;

private:
    TCommandOutput Run(std::vector<std::string> Args);
    bool Systemctl(std::vector<std::string> Args);
    std::string FUnitDir;
    TCommandRunner FRunner;
};

} // namespace kelvora
