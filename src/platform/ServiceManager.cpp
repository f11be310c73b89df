/*
 * Keeps the process-wide service manager pointer, picks the machine's back-end and parses or
 * checks registration text. The TServiceManager base gives each optional operation a failing
 * default, so a back-end overrides only what it offers. The pointer carries no ownership;
 * TServiceManagerScope creates a back-end, owns it, and installs it only while no manager is
 * installed.
 */
#include "platform/ServiceManager.h"

#include "platform/BuiltinServiceManager.h"
#include "platform/SystemdServiceManager.h"

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>

namespace kelvora {

namespace {

// Not owning: the atomic only makes each read and write of the pointer whole across threads.
std::atomic<TServiceManager*> CurrentManager{nullptr};

bool IsBlank(char C) {
    return C == ' ' || C == '\t';
}

} // namespace

std::optional<TServiceStatus> TServiceManager::QueryServiceStatus(const std::string&) {
    return std::nullopt;
}

bool TServiceManager::StartService(const std::string&) {
    return false;
}

TServiceControlAnswer TServiceManager::StopService(const std::string&) {
    return {};
}

bool TServiceManager::CreateService(const TServiceConfig&) {
    return false;
}

bool TServiceManager::SetServiceDescription(const std::string&, const std::string&) {
    return false;
}

bool TServiceManager::DeleteService(const std::string&) {
    return false;
}

TServiceManager* ServiceManager() {
    return CurrentManager.load();
}

void SetServiceManager(TServiceManager* Manager) {
    CurrentManager.store(Manager);
}

bool GetServiceBinaryPath(const std::string& Name, std::string& Path) {
    TServiceManager* manager = ServiceManager();
    return manager != nullptr && manager->GetServiceBinaryPath(Name, Path);
}

std::unique_ptr<TServiceManager> CreateServiceManager() {
    const char* dir = std::getenv("KELVORA_SERVICE_DIR");
    struct stat st {};
    // An empty KELVORA_SERVICE_DIR counts as unset; systemd is chosen only when no directory is
    // given and /run/systemd/system is a directory.
    if ((dir == nullptr || *dir == '\0') && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode))
        return std::make_unique<TSystemdServiceManager>();
    return std::make_unique<TBuiltinServiceManager>();
}

TServiceManagerScope::TServiceManagerScope() {
    // A manager that is already installed wins; FOwned then stays empty, and the destructor leaves
    // the slot alone.
    if (ServiceManager() != nullptr)
        return;
    FOwned = CreateServiceManager();
    SetServiceManager(FOwned.get());
}

TServiceManagerScope::~TServiceManagerScope() {
    // Clears the slot only if it still holds this scope's manager; a manager installed over it in
    // the meantime stays in force.
    if (FOwned && ServiceManager() == FOwned.get())
        SetServiceManager(nullptr);
}

std::vector<std::string> SplitBinaryPath(std::string_view BinaryPath) {
    std::size_t pos = 0;
    while (pos < BinaryPath.size() && IsBlank(BinaryPath[pos]))
        ++pos;
    std::vector<std::string> parts;
    if (pos == BinaryPath.size())
        return parts;
    // Unquoted: the rest is one program path with trailing blanks trimmed, so ' /opt/my app/run '
    // gives '/opt/my app/run'.
    if (BinaryPath[pos] != '"') {
        std::size_t end = BinaryPath.size();
        while (end > pos && IsBlank(BinaryPath[end - 1]))
            --end;
        parts.emplace_back(BinaryPath.substr(pos, end - pos));
        return parts;
    }
    // From the opening quote on, every blank outside quotes ends a part.
    std::string part;
    bool quoted = false;
    bool inPart = false;
    for (; pos < BinaryPath.size(); ++pos) {
        const char c = BinaryPath[pos];
        // Quotes are dropped but mark a part as started, so a bare pair of quotes yields an empty
        // part; "/opt/a b" -x "c d" gives /opt/a b, -x and c d.
        if (c == '"') {
            quoted = !quoted;
            inPart = true;
        } else if (IsBlank(c) && !quoted) {
            if (inPart)
                parts.push_back(std::move(part));
            part.clear();
            inPart = false;
        } else {
            part += c;
            inPart = true;
        }
    }
    if (inPart)
        parts.push_back(std::move(part));
    return parts;
}

std::string DataDirInForce() {
    const char* dir = std::getenv("KELVORA_DATA_DIR");
    return dir != nullptr ? std::string(dir) : std::string();
}

// Bytes 0x80 and up pass, so UTF-8 text is accepted; tab and newline are refused along with the
// other control characters.
bool IsPlainLine(std::string_view Text) {
    for (const char c : Text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace kelvora
