#pragma once

#include "platform/Files.h"
#include "platform/ServiceManager.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kelvora {

// A registration of the built-in service manager.
struct TServiceRegistration {
    std::string DisplayName;
    std::string Description;
    std::string BinaryPath; // as registered, quotes included
    std::uint32_t StartType = SERVICE_AUTO_START;
    std::string DataDir; // "" = the service's default
    bool DeletePending = false;
};

// What the running service last reported, and which process it is.
struct TServiceStatusRecord {
    std::uint32_t State = SERVICE_STOPPED;
    std::uint32_t CheckPoint = 0;
    pid_t Pid = 0;
    // The process's start time in clock ticks after boot; 0 when unknown. A pid that was reused by
    // another process has another start time, so that process is never taken for the service.
    std::uint64_t StartTime = 0;
};

std::string FormatRegistration(const TServiceRegistration& Registration);
std::optional<TServiceRegistration> ParseRegistration(std::string_view Text);
std::string FormatStatusRecord(const TServiceStatusRecord& Record);
std::optional<TServiceStatusRecord> ParseStatusRecord(std::string_view Text);

// The registry folder in force, with its trailing "/": $KELVORA_SERVICE_DIR, else
// /var/lib/kelvora-services/.
std::string BuiltinServiceDir();

// The project's own service manager for machines without systemd. Its registry folder holds, per
// service, the registration "<name>.service" and the status file "<name>.status" that the running
// service writes; "registry.lock" serialises the changes of several managers.
// Start spawns the binary detached (own session, standard streams on /dev/null, working folder /)
// with KELVORA_DATA_DIR from the registration and KELVORA_SERVICE_DIR and KELVORA_SERVICE_NAME
// telling it where to report; stop sends SIGTERM. Start at boot is not offered.
class TBuiltinServiceManager : public TServiceManager {
public:
    TBuiltinServiceManager();
    explicit TBuiltinServiceManager(const std::string& RegistryDir);

    const std::string& RegistryDir() const { return FDir; }
    std::string RegistrationFile(const std::string& Name) const { return FDir + Name + ".service"; }
    std::string StatusFile(const std::string& Name) const { return FDir + Name + ".status"; }
    std::string LockFile() const { return FDir + "registry.lock"; }

    bool GetServiceBinaryPath(const std::string& Name, std::string& Path) override;
    std::optional<TServiceStatus> QueryServiceStatus(const std::string& Name) override;
    bool StartService(const std::string& Name) override;
    TServiceControlAnswer StopService(const std::string& Name) override;
    bool CreateService(const TServiceConfig& Config) override;
    bool SetServiceDescription(const std::string& Name, const std::string& Description) override;
    bool DeleteService(const std::string& Name) override;

    std::optional<TServiceRegistration> ReadRegistration(const std::string& Name) const;
    // The status file as written, without the liveness check.
    std::optional<TServiceStatusRecord> ReadStatusRecord(const std::string& Name) const;

private:
    // The state with the liveness check; finishes a pending deletion once the service is gone, after
    // which the service no longer exists. The caller holds the lock.
    std::optional<TServiceStatusRecord> CurrentStatus(const std::string& Name);
    bool RemoveService(const std::string& Name);
    bool Spawn(const std::string& Name, const TServiceRegistration& Registration);

    std::string FDir;
};

// Whether a name can name a service: not empty, at most 256 characters, no "/", no control
// characters, not "." or "..".
bool IsValidServiceName(std::string_view Name);

// Holds an exclusive lock on a file (flock) until destroyed; the file is created when missing. Not
// locked when the file can be neither created nor opened (no rights).
class TFileLock {
public:
    explicit TFileLock(const std::string& Path);
    bool Locked() const { return FLocked; }

private:
    TFileHandle FFile;
    bool FLocked = false;
};

} // namespace kelvora
