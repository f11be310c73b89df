#include "platform/SystemdServiceManager.h"

#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelvora {

namespace {

std::map<std::string, std::string, std::less<>> ShowProperties(std::string_view Output) {
    std::map<std::string, std::string, std::less<>> properties;
    std::size_t start = 0;
    while (start < Output.size()) {
        std::size_t end = Output.find('\n', start);
        if (end == std::string_view::npos)
            end = Output.size();
        const std::string_view line = Output.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            properties.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        start = end + 1;
    }
    return properties;
}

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

TCommandOutput RunCommand(const std::vector<std::string>& Argv) {
    TCommandOutput output;
    if (Argv.empty())
        return output;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return output;
    TFileHandle readEnd(fds[0]);
    TFileHandle writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = Argv;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    writeEnd = TFileHandle();
    if (rc != 0)
        return output;

    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.Out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return output;
    }
    if (WIFEXITED(status))
        output.ExitCode = WEXITSTATUS(status);
    return output;
}

std::string QuoteUnitWord(std::string_view Word, bool ExpandsVariables) {
    std::string out = "\"";
    for (const char c : Word) {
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
    const auto properties = ShowProperties(ShowOutput);
    const auto load = properties.find("LoadState");
    const auto active = properties.find("ActiveState");
    if (load == properties.end() || active == properties.end())
        return std::nullopt;
    const std::string& state = active->second;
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
    const auto properties = ShowProperties(ShowOutput);
    const auto load = properties.find("LoadState");
    const auto exec = properties.find("ExecStart");
    if (load == properties.end() || load->second == "not-found" || exec == properties.end())
        return std::nullopt;
    const std::string& value = exec->second;
    const std::size_t path = value.find("path=");
    if (path == std::string::npos)
        return std::nullopt;
    const std::size_t start = path + 5;
    const std::size_t end = value.find(" ;", start);
    return value.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool IsValidUnitName(std::string_view Name) {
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
    : TSystemdServiceManager("/etc/systemd/system/", RunCommand) {}

TSystemdServiceManager::TSystemdServiceManager(std::string UnitDir, TCommandRunner Runner)
    : FUnitDir(IncludeTrailingPathDelimiter(UnitDir)), FRunner(std::move(Runner)) {}

bool TSystemdServiceManager::Systemctl(std::vector<std::string> Args) {
    Args.insert(Args.begin(), "systemctl");
    return FRunner(Args).ExitCode == 0;
}

bool TSystemdServiceManager::GetServiceBinaryPath(const std::string& Name, std::string& Path) {
    if (!IsValidUnitName(Name))
        return false;
    const TCommandOutput show =
        FRunner({"systemctl", "show", "--property=LoadState,ExecStart", UnitName(Name)});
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
    const TCommandOutput show =
        FRunner({"systemctl", "show", "--property=LoadState,ActiveState", UnitName(Name)});
    if (show.ExitCode != 0)
        return std::nullopt;
    return StatusFromShow(show.Out);
}

bool TSystemdServiceManager::StartService(const std::string& Name) {
    const std::optional<TServiceStatus> status = QueryServiceStatus(Name);
    if (!status || status->CurrentState != SERVICE_STOPPED)
        return false;
    return Systemctl({"start", "--no-block", UnitName(Name)});
}

TServiceControlAnswer TSystemdServiceManager::StopService(const std::string& Name) {
    const std::optional<TServiceStatus> status = QueryServiceStatus(Name);
    if (!status)
        return {};
    if (status->CurrentState != SERVICE_RUNNING || !Systemctl({"stop", "--no-block", UnitName(Name)}))
        return {false, status};
    return {true, TServiceStatus{SERVICE_STOP_PENDING, 0}};
}

bool TSystemdServiceManager::CreateService(const TServiceConfig& Config) {
    const std::string dataDir = DataDirInForce();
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
        const std::size_t line = text.rfind("\nDescription=", text.find("\n[Service]"));
        if (line == std::string::npos)
            return false;
        const std::size_t end = text.find('\n', line + 1);
        const std::string changed =
            text.substr(0, line + 1) + "Description=" + EscapePercent(Description) + text.substr(end);
        WriteFileAtomic(UnitFile(Name), changed, 0644);
    } catch (const std::exception&) {
        return false;
    }
    return Systemctl({"daemon-reload"});
}

bool TSystemdServiceManager::DeleteService(const std::string& Name) {
    if (!IsValidUnitName(Name) || !FileExists(UnitFile(Name)))
        return false;
    Systemctl({"disable", UnitName(Name)});
    if (::unlink(UnitFile(Name).c_str()) != 0)
        return false;
    Systemctl({"daemon-reload"});
    return true;
}

} // namespace kelvora
