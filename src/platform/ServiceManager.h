#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// The current-state values of a service. 0 stands for no state: not installed or not readable.
// They and the start types keep the names the service manager has always given them, hence NOLINT.
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Start types a registration records.
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
// NOLINTEND(readability-identifier-naming)

struct TServiceStatus {
    std::uint32_t CurrentState = 0;
    // Rises while a start or stop makes progress; a value lower than the last one means it gave up.
    std::uint32_t CheckPoint = 0;
    bool operator==(const TServiceStatus&) const = default;
};

// The answer to a stop control. A refused control still carries the service's status whenever the
// service could be asked, so a stop of a stopped service can tell that it is stopped.
struct TServiceControlAnswer {
    bool Accepted = false;
    std::optional<TServiceStatus> Status;
};

struct TServiceConfig {
    std::string Name;
    std::string DisplayName;
    // As the caller gives it: the program, in double quotes when it has blanks, then its arguments.
    std::string BinaryPath;
    std::uint32_t StartType = SERVICE_AUTO_START;
};

// The machine's service manager as the program sees it. Back-ends (systemd, the built-in registry)
// implement it; the one in force is chosen at start and installed with SetServiceManager. Every call
// stands alone: nothing is held open between calls. The operations a back-end does not offer fail.
class TServiceManager {
public:
    virtual ~TServiceManager() = default;
    // The binary path a service runs, exactly as registered. False when the service does not exist
    // or its configuration cannot be read.
    virtual bool GetServiceBinaryPath(const std::string& Name, std::string& Path) = 0;
    // Nothing when the service does not exist or its state cannot be read.
    virtual std::optional<TServiceStatus> QueryServiceStatus(const std::string& Name);
    // Asks for a start and returns without waiting for it. Refused unless the service is stopped.
    virtual bool StartService(const std::string& Name);
    // Sends the stop control. Refused unless the service is running.
    virtual TServiceControlAnswer StopService(const std::string& Name);
    // Registers a service and records the data folder in force (KELVORA_DATA_DIR when set) so the
    // service starts with it. False when a service of that name exists, even one marked for deletion
    // that still runs.
    virtual bool CreateService(const TServiceConfig& Config);
    virtual bool SetServiceDescription(const std::string& Name, const std::string& Description);
    // Removes the service at once when it is stopped, else once it stops. False when it does not
    // exist or is marked for deletion already.
    virtual bool DeleteService(const std::string& Name);
};

// The service manager in force, or nullptr when there is none.
TServiceManager* ServiceManager();
// Installs a service manager (nullptr removes it). The caller keeps it alive while installed.
void SetServiceManager(TServiceManager* Manager);

// Asks the service manager in force; false when there is none.
bool GetServiceBinaryPath(const std::string& Name, std::string& Path);

// The back-end of this machine: the built-in manager in $KELVORA_SERVICE_DIR when that is set (an
// explicit choice wins), systemd when /run/systemd/system exists, else the built-in manager in
// /var/lib/kelvora-services/.
std::unique_ptr<TServiceManager> CreateServiceManager();

// Installs the machine's back-end for its own lifetime unless a service manager is in force already.
class TServiceManagerScope {
public:
    TServiceManagerScope();
    ~TServiceManagerScope();
    TServiceManagerScope(const TServiceManagerScope&) = delete;
    TServiceManagerScope& operator=(const TServiceManagerScope&) = delete;

private:
    std::unique_ptr<TServiceManager> FOwned;
};

// A registered binary path as a program and its arguments. A path that begins with a double quote
// runs to the next one and what follows is split at blanks (double quotes group an argument); an
// unquoted path is the program as a whole, blanks included, since Linux paths may hold them.
std::vector<std::string> SplitBinaryPath(std::string_view BinaryPath);

// The data folder an installed service is to use: $KELVORA_DATA_DIR when set and not empty, else
// "" (the service's default).
std::string DataDirInForce();

// Whether a text can be stored in a registration or unit file line: no control characters.
bool IsPlainLine(std::string_view Text);

} // namespace kelvora
