/*
 * Implements the service manager on systemd. Each operation checks the name, runs systemctl
 * through the injected runner and reads the key=value output of `systemctl show` with small
 * parsers. Installation writes the unit file directly into FUnitDir and then reloads systemd. A
 * service counts as existing when its file lies in FUnitDir or systemd reports a state for it.
 * Start and stop query the state first and refuse unless it is STOPPED or RUNNING.
 */
#include "platform/SystemdServiceManager.h"

#include "platform/Files.h"
#include "platform/KeyValue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kelvora {

namespace {

// Doubles every '%' so that systemd's specifier expansion reads the text back unchanged; used for
// Description=, which is not quoted.
std::string EscapePercent(std::string_view Text) {
    std::string out;
    for (const char c : Text) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

} // namespace

std::string QuoteUnitWord(std::string_view Word, bool ExpandsVariables) {
    std::string out = "\"";
    for (const char c : Word) {
        // At most one escape per character: a"b%$ becomes "a\"b%%$$" with ExpandsVariables, and
        // "a\"b%%$" without it.
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%')
            out += '%';
        else if (c == '$' && ExpandsVariables)
            out += '$';
        out += c;
    }
    return out + "\"";
}

std::string UnitFileText(const TServiceConfig& Config, const std::string& Description,
                         const std::string& DataDir) {
    std::string execStart;
    // Each part is quoted anew, so a program path with blanks stays one word of ExecStart.
    for (const std::string& word : SplitBinaryPath(Config.BinaryPath)) {
        if (!execStart.empty())
            execStart += ' ';
        execStart += QuoteUnitWord(word, true);
    }
    std::string text = "[Unit]\n"
                       "Description=" +
                       EscapePercent(Description.empty() ? Config.DisplayName : Description) +
                       "\n"
                       "After=network-online.target\n"
                       "Wants=network-online.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=notify\n"
                       "ExecStart=" +
                       execStart + "\n";
    // Environment= is quoted without ExpandsVariables, so only backslash, quote and '%' are
    // escaped in the assignment.
    if (!DataDir.empty())
        text += "Environment=" + QuoteUnitWord("KELVORA_DATA_DIR=" + DataDir, false) + "\n";
    text += "NoNewPrivileges=yes\n"
            "ProtectSystem=full\n"
            "PrivateTmp=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n";
    return text;
}

std::optional<TServiceStatus> StatusFromShow(std::string_view ShowOutput) {
    const auto properties = ReadKeyValueLines(ShowOutput);
    const auto load = properties.find("LoadState");
    const auto active = properties.find("ActiveState");
    if (load == properties.end() || active == properties.end())
        return std::nullopt;
    const std::string& state = active->second;
    // A not-found unit in a running state still reports that state: a unit whose file was removed
    // while it ran exists until it stops. Any ActiveState not handled below gives nothing.
    if (load->second == "not-found" && (state == "inactive" || state == "failed"))
        return std::nullopt;
    if (state == "activating")
        return TServiceStatus{SERVICE_START_PENDING, 0};
    if (state == "active" || state == "reloading")
        return TServiceStatus{SERVICE_RUNNING, 0};
    if (state == "deactivating")
        return TServiceStatus{SERVICE_STOP_PENDING, 0};
    if (state == "inactive" || state == "failed")
        return TServiceStatus{SERVICE_STOPPED, 0};
    return std::nullopt;
}

std::optional<std::string> ExecPathFromShow(std::string_view ShowOutput) {
    const auto properties = ReadKeyValueLines(ShowOutput);
    const auto load = properties.find("LoadState");
    const auto exec = properties.find("ExecStart");
    if (load == properties.end() || load->second == "not-found" || exec == properties.end())
        return std::nullopt;
    const std::string& value = exec->second;
    // Takes the text between 'path=' and the next ' ;', or to the end when there is none; '{
    // path=/opt/x ; argv[]=/opt/x -v ; ... }' gives '/opt/x', without the arguments.
    const std::size_t path = value.find("path=");
    if (path == std::string::npos)
        return std::nullopt;
    const std::size_t start = path + 5;
    const std::size_t end = value.find(" ;", start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> FragmentPathFromShow(std::string_view ShowOutput) {
    const auto properties = ReadKeyValueLines(ShowOutput);
    const auto load = properties.find("LoadState");
    const auto fragment = properties.find("FragmentPath");
    // Only a unit loaded from a non-empty fragment file counts; a not-found or otherwise unloaded
    // unit gives nothing.
    if (load == properties.end() || load->second != "loaded" || fragment == properties.end() ||
        fragment->second.empty())
        return std::nullopt;
    return fragment->second;
}

bool IsValidUnitName(std::string_view Name) {
    // A leading '-' is refused because the name is passed to systemctl as an argument, where it
    // would read as an option.
    if (Name.empty() || Name.size() > 200 || Name.front() == '-')
        return false;
    for (const char c : Name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == ':' || c == '_' || c == '.' || c == '@' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

TSystemdServiceManager::TSystemdServiceManager()
    : TSystemdServiceManager("/etc/systemd/system/", [](const std::vector<std::string>& Argv) {
          return RunCommand(Argv, SystemctlTimeoutMs);
      }) {}

TSystemdServiceManager::TSystemdServiceManager(std::string UnitDir, TCommandRunner Runner)
    : FUnitDir(IncludeTrailingPathDelimiter(UnitDir)), FRunner(std::move(Runner)) {}

TCommandOutput TSystemdServiceManager::Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"systemctl", "--no-ask-password"});
    TCommandOutput output = FRunner(Args);
    // Only the runner's Error text is printed; a non-zero exit code alone prints nothing and is
    // left to the caller.
    if (!output.Error.empty())
        std::fprintf(stderr, "kelvora: %s\n", output.Error.c_str());
    return output;
}

bool TSystemdServiceManager::Systemctl(std::vector<std::string> Args) {
    return Run(std::move(Args)).ExitCode == 0;
}

bool TSystemdServiceManager::GetServiceBinaryPath(const std::string& Name, std::string& Path) {
    if (!IsValidUnitName(Name))
        return false;
    const TCommandOutput show = Run({"show", "--property=LoadState,ExecStart", UnitName(Name)});
    if (show.ExitCode != 0)
        return false;
    const std::optional<std::string> exec = ExecPathFromShow(show.Out);
    if (!exec)
        return false;
    Path = *exec;
    return true;
}

std::optional<TServiceStatus> TSystemdServiceManager::QueryServiceStatus(const std::string& Name) {
    if (!IsValidUnitName(Name))
        return std::nullopt;
    const TCommandOutput show = Run({"show", "--property=LoadState,ActiveState", UnitName(Name)});
    if (show.ExitCode != 0)
        return std::nullopt;
    return StatusFromShow(show.Out);
}

bool TSystemdServiceManager::StartService(const std::string& Name) {
    const std::optional<TServiceStatus> status = QueryServiceStatus(Name);
    // Refused unless a state was read and it is STOPPED; --no-block means true says the job was
    // queued, not that it finished.
    if (!status || status->CurrentState != SERVICE_STOPPED)
        return false;
    return Systemctl({"start", "--no-block", UnitName(Name)});
}

TServiceControlAnswer TSystemdServiceManager::StopService(const std::string& Name) {
    const std::optional<TServiceStatus> status = QueryServiceStatus(Name);
    if (!status)
        return {};
    // A refusal, whether by state or by systemctl, carries the queried status, so a caller can see
    // the service is already stopped.
    if (status->CurrentState != SERVICE_RUNNING || !Systemctl({"stop", "--no-block", UnitName(Name)}))
        return {false, status};
    // The state is not queried again; with --no-block the stop is only queued.
    return {true, TServiceStatus{SERVICE_STOP_PENDING, 0}};
}

bool TSystemdServiceManager::CreateService(const TServiceConfig& Config) {
    const std::string dataDir = DataDirInForce();
    // The existence check below also asks QueryServiceStatus, which finds units loaded from other
    // directories, so a package's unit of the same name blocks creation too.
    if (!IsValidUnitName(Config.Name) || SplitBinaryPath(Config.BinaryPath).empty() ||
        !IsPlainLine(Config.DisplayName) || !IsPlainLine(Config.BinaryPath) || !IsPlainLine(dataDir))
        return false;
    // A unit that still runs after its removal counts as existing, as its file does.
    if (FileExists(UnitFile(Config.Name)) || QueryServiceStatus(Config.Name))
        return false;
    try {
        WriteFileAtomic(UnitFile(Config.Name), UnitFileText(Config, {}, dataDir), 0644);
    } catch (const std::exception&) {
        return false;
    }
    // The reload comes before enable so that systemd knows the new unit, and demand-start services
    // skip enable; if either fails, the file is removed and systemd reloads again so no
    // half-installed unit remains.
    if (Systemctl({"daemon-reload"}) &&
        (Config.StartType != SERVICE_AUTO_START || Systemctl({"enable", UnitName(Config.Name)})))
        return true;
    ::unlink(UnitFile(Config.Name).c_str());
    Systemctl({"daemon-reload"});
    return false;
}

bool TSystemdServiceManager::SetServiceDescription(const std::string& Name, const std::string& Description) {
    if (!IsValidUnitName(Name) || !IsPlainLine(Description))
        return false;
    try {
        const std::string text = ReadFileBytes(UnitFile(Name));
        // Searches back from '\n[Service]' so only a Description in the [Unit] section is
        // replaced; without a [Service] header, the last Description line in the file is taken.
        const std::size_t line = text.rfind("\nDescription=", text.find("\n[Service]"));
        if (line == std::string::npos)
            return false;
        const std::size_t end = text.find('\n', line + 1);
        // The text from that line's newline on is kept; if the line has no newline, substr at npos
        // throws and the catch returns false.
        const std::string changed =
            text.substr(0, line + 1) + "Description=" + EscapePercent(Description) + text.substr(end);
        WriteFileAtomic(UnitFile(Name), changed, 0644);
    } catch (const std::exception&) {
        return false;
    }
    return Systemctl({"daemon-reload"});
}

bool TSystemdServiceManager::DeleteService(const std::string& Name) {
    if (!IsValidUnitName(Name))
        return false;
    if (!FileExists(UnitFile(Name))) {
        // A unit file elsewhere belongs to a package, which removes it with itself; here the unit
        // is only kept from starting at boot.
        const TCommandOutput show = Run({"show", "--property=LoadState,FragmentPath", UnitName(Name)});
        // True only when the unit is loaded from a file elsewhere and disabling it succeeds; that
        // file is left in place.
        return show.ExitCode == 0 && FragmentPathFromShow(show.Out) && Systemctl({"disable", UnitName(Name)});
    }
    // Disable runs while the unit file still exists, so systemctl can still resolve the unit; its
    // result is not checked.
    Systemctl({"disable", UnitName(Name)});
    // A failed unlink returns false before any reload.
    if (::unlink(UnitFile(Name).c_str()) != 0)
        return false;
    Systemctl({"daemon-reload"});
    return true;
}

} // namespace kelvora
