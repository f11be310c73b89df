/*
 * A file-based service manager in which each service has a registration and a status record, both
 * stored as key=value lines and written with WriteFileAtomic, in a registry directory taken from
 * KELVORA_SERVICE_DIR or a fixed default. Every changing operation first takes an exclusive flock
 * on a shared lock file. It then reads the registration and asks CurrentStatus for the state,
 * which treats a recorded process that is no longer alive as stopped. CurrentStatus also removes a
 * stopped service that is marked DeletePending. Spawn records START_PENDING for the detached
 * child, and StopService only sends SIGTERM.
 */
#include "platform/BuiltinServiceManager.h"

#include "platform/KeyValue.h"
#include "platform/Process.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kelvora {

namespace {

// Only text that is wholly a number in range is accepted: "12" gives 12, while "", "12x", " 12",
// "+1", "-1" for an unsigned type, or a value that overflows TNumber all give nullopt.
template <typename TNumber> std::optional<TNumber> ParseNumber(std::string_view Text) {
    TNumber value{};
    const auto [end, ec] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    if (Text.empty() || ec != std::errc() || end != Text.data() + Text.size())
        return std::nullopt;
    return value;
}

// A missing key and an unparsable value both give nullopt, so a caller's value_or default covers
// both cases.
template <typename TNumber>
std::optional<TNumber> NumberField(const TKeyValues& Fields, std::string_view Key) {
    const auto it = Fields.find(Key);
    if (it == Fields.end())
        return std::nullopt;
    return ParseNumber<TNumber>(it->second);
}

// A missing key reads as an empty string, the same as a key with an empty value.
std::string FieldOr(const TKeyValues& Fields, std::string_view Key) {
    const auto it = Fields.find(Key);
    return it == Fields.end() ? std::string() : it->second;
}

// The environment a spawned service gets: the spawner's, without what would mislead the service,
// then where to find its data and where to report.
std::vector<std::string> ServiceEnvironment(const std::string& Dir, const std::string& Name,
                                            const std::string& DataDir) {
    // Inherited values for the registry, name and data directory are dropped so the ones appended
    // below are the only ones. The systemd notification and socket-activation variables describe
    // the spawner's process, not the child's.
    static const std::string_view dropped[] = {
        "KELVORA_DATA_DIR", "KELVORA_SERVICE_DIR", "KELVORA_SERVICE_NAME", "NOTIFY_SOCKET",
        "LISTEN_FDS",       "LISTEN_PID",          "LISTEN_FDNAMES"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' makes find return npos, so the whole entry is taken as the key.
        const std::string_view key = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const std::string_view name : dropped)
            drop = drop || key == name;
        if (!drop)
            env.emplace_back(entry);
    }
    // An empty DataDir leaves the variable out entirely, because any inherited value has already
    // been dropped above.
    if (!DataDir.empty())
        env.push_back("KELVORA_DATA_DIR=" + DataDir);
    env.push_back("KELVORA_SERVICE_DIR=" + Dir);
    env.push_back("KELVORA_SERVICE_NAME=" + Name);
    return env;
}

} // namespace

// Values are written as they are, one per line; CreateService and SetServiceDescription pass them
// through IsPlainLine before they get here.
std::string FormatRegistration(const TServiceRegistration& Registration) {
    return "DisplayName=" + Registration.DisplayName + "\nDescription=" + Registration.Description +
           "\nBinaryPath=" + Registration.BinaryPath +
           "\nStartType=" + std::to_string(Registration.StartType) + "\nDataDir=" + Registration.DataDir +
           "\nDeletePending=" + (Registration.DeletePending ? "1" : "0") + "\n";
}

std::optional<TServiceRegistration> ParseRegistration(std::string_view Text) {
    const TKeyValues fields = ReadKeyValueLines(Text);
    // BinaryPath is the only required key. A missing or bad StartType becomes SERVICE_AUTO_START,
    // and DeletePending is true only for exactly "1".
    if (!fields.contains("BinaryPath"))
        return std::nullopt;
    TServiceRegistration registration;
    registration.DisplayName = FieldOr(fields, "DisplayName");
    registration.Description = FieldOr(fields, "Description");
    registration.BinaryPath = FieldOr(fields, "BinaryPath");
    registration.StartType = NumberField<std::uint32_t>(fields, "StartType").value_or(SERVICE_AUTO_START);
    registration.DataDir = FieldOr(fields, "DataDir");
    registration.DeletePending = FieldOr(fields, "DeletePending") == "1";
    return registration;
}

std::string FormatStatusRecord(const TServiceStatusRecord& Record) {
    return "State=" + std::to_string(Record.State) + "\nCheckPoint=" + std::to_string(Record.CheckPoint) +
           "\nPid=" + std::to_string(Record.Pid) + "\nStartTime=" + std::to_string(Record.StartTime) + "\n";
}

std::optional<TServiceStatusRecord> ParseStatusRecord(std::string_view Text) {
    const TKeyValues fields = ReadKeyValueLines(Text);
    // State is the only required key; the other fields default to 0, so "State=4" alone gives Pid
    // 0 and StartTime 0.
    const auto state = NumberField<std::uint32_t>(fields, "State");
    if (!state)
        return std::nullopt;
    TServiceStatusRecord record;
    record.State = *state;
    record.CheckPoint = NumberField<std::uint32_t>(fields, "CheckPoint").value_or(0);
    record.Pid = NumberField<pid_t>(fields, "Pid").value_or(0);
    record.StartTime = NumberField<std::uint64_t>(fields, "StartTime").value_or(0);
    return record;
}

std::string BuiltinServiceDir() {
    // A non-empty KELVORA_SERVICE_DIR overrides the default; an empty value counts as unset.
    const char* dir = std::getenv("KELVORA_SERVICE_DIR");
    if (dir != nullptr && *dir != '\0')
        return IncludeTrailingPathDelimiter(dir);
    return "/var/lib/kelvora-services/";
}

bool IsValidServiceName(std::string_view Name) {
    // The name becomes part of file names in the registry directory, so an empty name, ".", "..",
    // any '/', and names over 256 characters are refused.
    return !Name.empty() && Name.size() <= 256 && Name != "." && Name != ".." &&
           Name.find('/') == std::string_view::npos && IsPlainLine(Name);
}

TFileLock::TFileLock(const std::string& Path) {
    // The lock file is created if needed. If it cannot be opened for writing, it is opened
    // read-only, which flock still accepts.
    FFile = TFileHandle(::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!FFile.Valid())
        FFile = TFileHandle(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!FFile.Valid())
        return;
    int rc;
    // flock is retried when a signal interrupts it; if no descriptor could be opened or flock
    // fails, FLocked stays false.
    do
        rc = ::flock(FFile.Get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    FLocked = rc == 0;
}

TBuiltinServiceManager::TBuiltinServiceManager() : FDir(BuiltinServiceDir()) {}

TBuiltinServiceManager::TBuiltinServiceManager(const std::string& RegistryDir)
    : FDir(IncludeTrailingPathDelimiter(RegistryDir)) {}

std::optional<TServiceRegistration> TBuiltinServiceManager::ReadRegistration(const std::string& Name) const {
    // An invalid name is refused before any file is touched. Any exception from reading, such as a
    // missing file, counts as no registration.
    if (!IsValidServiceName(Name))
        return std::nullopt;
    try {
        return ParseRegistration(ReadFileBytes(RegistrationFile(Name)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TServiceStatusRecord> TBuiltinServiceManager::ReadStatusRecord(const std::string& Name) const {
    // The name is not checked here; its only caller, CurrentStatus, has already validated it
    // through ReadRegistration.
    try {
        return ParseStatusRecord(ReadFileBytes(StatusFile(Name)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool TBuiltinServiceManager::GetServiceBinaryPath(const std::string& Name, std::string& Path) {
    const std::optional<TServiceRegistration> registration = ReadRegistration(Name);
    if (!registration)
        return false;
    Path = registration->BinaryPath;
    return true;
}

std::optional<TServiceStatusRecord> TBuiltinServiceManager::CurrentStatus(const std::string& Name) {
    const std::optional<TServiceRegistration> registration = ReadRegistration(Name);
    if (!registration)
        return std::nullopt;
    TServiceStatusRecord record;
    // With no status file the default record is used, which counts as stopped; a status file that
    // exists but cannot be parsed makes the whole status unknown.
    if (FileExists(StatusFile(Name))) {
        const std::optional<TServiceStatusRecord> written = ReadStatusRecord(Name);
        if (!written)
            return std::nullopt;
        record = *written;
    }
    // A service that died without saying so reads as stopped.
    if (record.State != SERVICE_STOPPED && !ProcessAlive(record.Pid, record.StartTime))
        record = TServiceStatusRecord{};
    // A deletion deferred by DeleteService finishes here once the service is stopped. The caller
    // then gets nullopt, just as for a service that was never registered.
    if (record.State == SERVICE_STOPPED && registration->DeletePending) {
        RemoveService(Name);
        return std::nullopt;
    }
    return record;
}

std::optional<TServiceStatus> TBuiltinServiceManager::QueryServiceStatus(const std::string& Name) {
    // Without the right to lock (an ordinary user) the state can still be read.
    const TFileLock lock(LockFile());
    const std::optional<TServiceStatusRecord> record = CurrentStatus(Name);
    if (!record)
        return std::nullopt;
    return TServiceStatus{record->State, record->CheckPoint};
}

bool TBuiltinServiceManager::StartService(const std::string& Name) {
    const TFileLock lock(LockFile());
    // Start needs the lock, a registration not marked for deletion, and a stopped state; a running
    // or start-pending service makes it return false.
    if (!lock.Locked())
        return false;
    const std::optional<TServiceRegistration> registration = ReadRegistration(Name);
    if (!registration || registration->DeletePending)
        return false;
    const std::optional<TServiceStatusRecord> record = CurrentStatus(Name);
    if (!record || record->State != SERVICE_STOPPED)
        return false;
    return Spawn(Name, *registration);
}

bool TBuiltinServiceManager::Spawn(const std::string& Name, const TServiceRegistration& Registration) {
    std::vector<std::string> args = SplitBinaryPath(Registration.BinaryPath);
    // A binary path that splits into nothing cannot be started.
    if (args.empty())
        return false;
    // Recorded before the service may run, so its own reports always come after this one.
    const TDetachedStart started = StartDetached(
        std::move(args), ServiceEnvironment(FDir, Name, Registration.DataDir), [&](pid_t Service) {
            const TServiceStatusRecord record{SERVICE_START_PENDING, 0, Service, ProcessStartTime(Service)};
            try {
                WriteFileAtomic(StatusFile(Name), FormatStatusRecord(record), 0644);
            } catch (const std::exception&) {
                return false;
            }
            return true;
        });
    // If exec fails, the START_PENDING record written for the child is replaced by a stopped
    // record.
    if (started == TDetachedStart::ExecFailed) {
        try {
            WriteFileAtomic(StatusFile(Name), FormatStatusRecord(TServiceStatusRecord{}), 0644);
        } catch (const std::exception&) {
            // The dead pid reads as stopped all the same.
        }
    }
    // Only Started counts as success; any other outcome reports false.
    return started == TDetachedStart::Started;
}

TServiceControlAnswer TBuiltinServiceManager::StopService(const std::string& Name) {
    const TFileLock lock(LockFile());
    // A failed lock or an unknown status gives a default-constructed answer.
    if (!lock.Locked())
        return {};
    const std::optional<TServiceStatusRecord> record = CurrentStatus(Name);
    if (!record)
        return {};
    const TServiceStatus status{record->State, record->CheckPoint};
    // Only a running service is signalled; a start-pending or stop-pending service gets false with
    // its current status.
    if (record->State != SERVICE_RUNNING)
        return {false, status};
    if (::kill(record->Pid, SIGTERM) != 0) {
        // ESRCH means the recorded process is already gone, so the answer reports stopped.
        if (errno == ESRCH)
            return {false, TServiceStatus{SERVICE_STOPPED, 0}};
        return {false, status};
    }
    // Success means only that SIGTERM was sent; the stop itself is seen later through the
    // service's own record or its death.
    return {true, TServiceStatus{SERVICE_STOP_PENDING, record->CheckPoint}};
}

bool TBuiltinServiceManager::CreateService(const TServiceConfig& Config) {
    TServiceRegistration registration;
    registration.DisplayName = Config.DisplayName;
    registration.BinaryPath = Config.BinaryPath;
    registration.StartType = Config.StartType;
    // The data directory in force is stored now, so that Spawn later gives the service this
    // directory whatever is in force then.
    registration.DataDir = DataDirInForce();
    if (!IsValidServiceName(Config.Name) || SplitBinaryPath(Config.BinaryPath).empty() ||
        !IsPlainLine(registration.DisplayName) || !IsPlainLine(registration.BinaryPath) ||
        !IsPlainLine(registration.DataDir))
        return false;
    if (!ForceDirectories(FDir, 0755))
        return false;
    const TFileLock lock(LockFile());
    if (!lock.Locked())
        return false;
    // An existing registration blocks creation unless it is marked for deletion and CurrentStatus
    // removes it, returning nullopt.
    if (FileExists(RegistrationFile(Config.Name))) {
        // A service marked for deletion that died without reporting its stop is gone: its
        // registration goes now rather than at some later look at its state.
        const std::optional<TServiceRegistration> existing = ReadRegistration(Config.Name);
        if (!existing || !existing->DeletePending || CurrentStatus(Config.Name))
            return false;
    }
    try {
        WriteFileAtomic(RegistrationFile(Config.Name), FormatRegistration(registration), 0644);
    } catch (const std::exception&) {
        return false;
    }
    ::unlink(StatusFile(Config.Name).c_str());
    return true;
}

bool TBuiltinServiceManager::SetServiceDescription(const std::string& Name, const std::string& Description) {
    // The description is validated before the lock is taken, and the whole registration is then
    // rewritten with only the description changed.
    if (!IsPlainLine(Description))
        return false;
    const TFileLock lock(LockFile());
    if (!lock.Locked())
        return false;
    std::optional<TServiceRegistration> registration = ReadRegistration(Name);
    if (!registration)
        return false;
    registration->Description = Description;
    try {
        WriteFileAtomic(RegistrationFile(Name), FormatRegistration(*registration), 0644);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool TBuiltinServiceManager::DeleteService(const std::string& Name) {
    const TFileLock lock(LockFile());
    if (!lock.Locked())
        return false;
    std::optional<TServiceRegistration> registration = ReadRegistration(Name);
    // A second delete of a service already marked for deletion fails.
    if (!registration || registration->DeletePending)
        return false;
    const std::optional<TServiceStatusRecord> record = CurrentStatus(Name);
    if (!record)
        return false;
    // A stopped service is removed at once. Otherwise it is only marked, and CurrentStatus removes
    // it after it stops.
    if (record->State == SERVICE_STOPPED)
        return RemoveService(Name);
    registration->DeletePending = true;
    try {
        WriteFileAtomic(RegistrationFile(Name), FormatRegistration(*registration), 0644);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool TBuiltinServiceManager::RemoveService(const std::string& Name) {
    ::unlink(StatusFile(Name).c_str());
    return ::unlink(RegistrationFile(Name).c_str()) == 0;
}

} // namespace kelvora
