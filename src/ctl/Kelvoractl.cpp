#include "ctl/Kelvoractl.h"

#include "control/Authorization.h"
#include "control/Diagnostics.h"
#include "control/ServiceActions.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "platform/Wait.h"
#include "schedule/Cleaner.h"
#include "schedule/Cron.h"
#include "shell/Ini.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"
#include "symcon/SymconInstaller.h"

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace kelvora {

namespace {

const char* const MainUsage = R"(Usage: kelvoractl VERB [ARGUMENTS]

Controls the Kelvora service and its settings on a server without a desktop.

Verbs:
  status                     whether Kelvora is installed and running
  install                    install the service: the kelvora program beside kelvoractl
  uninstall                  stop the service and remove it
  start                      start the service
  stop                       stop the service (waits up to about 66 seconds)
  settings [set KEY=VALUE...]
                             show the settings, or change them
  clean-now                  delete the completed tasks of the chosen lists now
  autoinclude on|off|status  include the PHP library in every IP-Symcon script, or not
  test-port [PORT]           whether something answers on the command port
  test-ssl                   whether the TLS libraries and the trusted roots can be loaded
  log [--follow]             print the log
  authorize                  get the authorization code through a browser

'kelvoractl VERB --help' tells more about a verb.

Exit codes: 0 success; 1 the operation failed; 2 wrong usage or a bad value (nothing was
changed); 3 status: installed but not running; 4 status: not installed; 5 an error, such as a
file that cannot be read or written.
)";

const char* const RestartNote = "* Service needs to be restarted to apply new settings";
const char* const MaskedText = "********";
const char* const CleanNowSyncingText = "Syncing with Wunderlist...";
const char* const CleanNowDoneText = "Done";
const char* const CloudErrorTitle = "Wunderlist Error";

class TCtlView : public TServiceControlView {
public:
    TCtlView(std::ostream& Out, std::ostream& Err) : FOut(Out), FErr(Err) {}
    void SetMessage(const std::string& Text) override { FErr << Text << '\n'; }
    // The console's two status labels, as lines. A pause state leaves the console's labels alone;
    // here there are no labels to keep, so it reads as installed and not running.
    void ShowServiceState(const TServiceStateInfo& Info) override {
        FOut << (Info.Installed ? "Kelvora is installed" : "Kelvora is not installed") << '\n'
             << (Info.Running ? "Kelvora is running" : "Kelvora is not running") << '\n';
    }

private:
    std::ostream& FOut;
    std::ostream& FErr;
};

struct TContext {
    std::vector<std::string> Args; // after the verb
    std::istream& In;
    std::ostream& Out;
    std::ostream& Err;
    std::string Verb;

    int Usage(const std::string& Message) const {
        Err << "kelvoractl: " << Verb << ": " << Message << "\nTry 'kelvoractl " << Verb << " --help'.\n";
        return CtlExitUsage;
    }
    int Fail(const std::string& Message) const {
        Err << "kelvoractl: " << Verb << ": " << Message << '\n';
        return CtlExitFailed;
    }
};

std::string WithLineFeeds(std::string_view Text) {
    std::string out;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            continue;
        out += Text[i];
    }
    return out;
}

void NoteRestart(const TContext& Ctx) {
    if (QueryServiceState().Running)
        Ctx.Err << RestartNote << '\n';
}

// Service control

int CmdStatus(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    const TServiceStateInfo info = QueryServiceState();
    TCtlView view(Ctx.Out, Ctx.Err);
    view.ShowServiceState(info);
    if (info.State == 0)
        return CtlExitNotInstalled;
    return info.Running ? CtlExitOK : CtlExitNotRunning;
}

int RunServiceOperation(TContext& Ctx, const std::function<bool(TServiceControlView&)>& Operation) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    TCtlView view(Ctx.Out, Ctx.Err);
    return Operation(view) ? CtlExitOK : CtlExitFailed;
}

int CmdInstall(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    const std::string program = ExtractFilePath(ExecutablePath()) + "kelvora";
    if (!FileExists(program))
        return Ctx.Fail("the program " + program + " was not found");
    return RunServiceOperation(Ctx,
                               [&](TServiceControlView& View) { return DoInstallService(View, program); });
}

int CmdUninstall(TContext& Ctx) {
    return RunServiceOperation(Ctx, DoUninstallService);
}

int CmdStart(TContext& Ctx) {
    return RunServiceOperation(Ctx, DoStartService);
}

int CmdStop(TContext& Ctx) {
    return RunServiceOperation(Ctx, DoStopService);
}

// Settings

enum TSettingTarget : std::uint8_t { stSettings, stCloud, stSymcon };

struct TSettingKey {
    const char* Name;
    TSettingTarget Target;
};

const TSettingKey SettingKeys[] = {
    {"Port", stSettings},      {"AuthCode", stSettings}, {"LogSize", stSettings}, {"Mode", stSettings},
    {"Time", stSettings},      {"Cron", stSettings},     {"Lists", stSettings},   {"ClientID", stCloud},
    {"ClientSecret", stCloud}, {"APIHost", stCloud},     {"AuthHost", stCloud},   {"AuthorizeHost", stCloud},
    {"RedirectURI", stCloud},  {"CAFile", stCloud},      {"Dir", stSymcon},
};

const TSettingKey* FindSettingKey(std::string_view Name) {
    for (const TSettingKey& key : SettingKeys)
        if (SameTextAscii(key.Name, Name))
            return &key;
    return nullptr;
}

std::optional<std::int32_t> IntegerIn(std::string_view Text, std::int32_t Low, std::int32_t High) {
    const std::optional<std::int32_t> value = StrToInt32(Text);
    if (!value || *value < Low || *value > High)
        return std::nullopt;
    return value;
}

std::optional<std::string> NormalizeTime(std::string_view Text) {
    const std::size_t colon = Text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || Text.size() != colon + 3)
        return std::nullopt;
    int hour = 0;
    int minute = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (i == colon)
            continue;
        if (Text[i] < '0' || Text[i] > '9')
            return std::nullopt;
        int& part = i < colon ? hour : minute;
        part = part * 10 + (Text[i] - '0');
    }
    if (hour > 23 || minute > 59)
        return std::nullopt;
    TDateTime time;
    time.Hour = hour;
    time.Minute = minute;
    // Stored the way the console stores a picked time: the long time format.
    return FormatLongTime(time);
}

std::string StripBlanksAndLineBreaks(std::string_view Text) {
    std::string out;
    for (const char c : Text)
        if (c != ' ' && c != '\r' && c != '\n')
            out += c;
    return out;
}

// The value to store, or the reason why it cannot be.
struct TCheckedValue {
    std::string Value;
    std::string Error;
};

TCheckedValue CheckSettingValue(const TSettingKey& Key, const std::string& Value) {
    const std::string name = Key.Name;
    // The console's list memo loses its line breaks and blanks the same way.
    const std::string value = name == "Lists" ? StripBlanksAndLineBreaks(Value) : Value;
    if (!IsPlainLine(value))
        return {{}, name + " must not contain control characters or line breaks"};
    if (name == "Port") {
        if (const auto port = IntegerIn(Value, 1, 65535))
            return {std::to_string(*port), {}};
        return {{}, "Port must be a whole number from 1 to 65535, not \"" + Value + "\""};
    }
    if (name == "LogSize") {
        if (const auto days = IntegerIn(Value, 1, 30))
            return {std::to_string(*days), {}};
        return {{}, "LogSize must be a whole number of days from 1 to 30, not \"" + Value + "\""};
    }
    if (name == "Mode") {
        static const char* const Modes[][2] = {{"0", "off"}, {"1", "time"}, {"2", "cron"}};
        for (const auto& mode : Modes)
            if (Value == mode[0] || SameTextAscii(Value, mode[1]))
                return {mode[0], {}};
        return {{}, "Mode must be 0, 1, 2, off, time or cron, not \"" + Value + "\""};
    }
    if (name == "Time") {
        if (const auto time = NormalizeTime(Value))
            return {*time, {}};
        return {{}, "Time must be a time of day as HH:MM, not \"" + Value + "\""};
    }
    if (name == "Cron") {
        try {
            // The matcher takes any such text; a value it can never match would quietly stop the
            // clean-up, so it is refused here, where someone types it.
            if (const std::string why = CronRangeError(Value); !why.empty())
                return {{}, "Cron \"" + Value + "\" never runs as meant: " + why};
        } catch (const std::exception& e) {
            return {{}, "Cron \"" + Value + "\" is no cron expression: " + e.what()};
        }
    }
    return {value, {}};
}

void PrintSettings(std::ostream& Out) {
    TSettings settings{};
    LoadSettings(settings);
    const TCloudSettings cloud = LoadCloudSettings();
    const auto masked = [](const std::string& Secret) { return Secret.empty() ? std::string() : MaskedText; };
    Out << "[Wunderlist]\n"
        << "Port=" << settings.Port << '\n'
        << "AuthCode=" << masked(settings.AuthCode) << '\n'
        << "LogSize=" << settings.LogSize << '\n'
        << "[Purgelot]\n"
        << "Mode=" << static_cast<int>(settings.CleanerMode) << '\n'
        << "Time=" << settings.CleanerTime << '\n'
        << "Cron=" << settings.CleanerCron << '\n'
        << "Lists=" << settings.CleanerLists << '\n'
        << "[Cloud]\n"
        << "ClientID=" << cloud.ClientID << '\n'
        << "ClientSecret=" << masked(cloud.ClientSecret) << '\n'
        << "APIHost=" << cloud.APIHost << '\n'
        << "AuthHost=" << cloud.AuthHost << '\n'
        << "AuthorizeHost=" << cloud.AuthorizeHost << '\n'
        << "RedirectURI=" << cloud.RedirectURI << '\n'
        << "CAFile=" << cloud.CAFile << '\n'
        << "[Symcon]\n"
        << "Dir=" << LoadSymconDir() << '\n';
}

void ApplySettings(const std::map<std::string, std::string>& Values) {
    const auto has = [&](TSettingTarget Target) {
        for (const auto& [name, value] : Values)
            if (FindSettingKey(name)->Target == Target)
                return true;
        return false;
    };
    if (has(stSettings)) {
        TSettings settings{};
        LoadSettings(settings);
        for (const auto& [name, value] : Values) {
            if (name == "Port")
                settings.Port = *StrToInt32(value);
            else if (name == "AuthCode")
                settings.AuthCode = value;
            else if (name == "LogSize")
                settings.LogSize = *StrToInt32(value);
            else if (name == "Mode")
                settings.CleanerMode = static_cast<TCleanerMode>(*StrToInt32(value));
            else if (name == "Time")
                settings.CleanerTime = value;
            else if (name == "Cron")
                settings.CleanerCron = value;
            else if (name == "Lists")
                settings.CleanerLists = value;
        }
        SaveSettings(settings);
    }
    if (has(stCloud)) {
        TCloudSettings cloud = LoadCloudSettings();
        const std::map<std::string, std::string*> fields = {{"ClientID", &cloud.ClientID},
                                                            {"ClientSecret", &cloud.ClientSecret},
                                                            {"APIHost", &cloud.APIHost},
                                                            {"AuthHost", &cloud.AuthHost},
                                                            {"AuthorizeHost", &cloud.AuthorizeHost},
                                                            {"RedirectURI", &cloud.RedirectURI},
                                                            {"CAFile", &cloud.CAFile}};
        for (const auto& [name, value] : Values)
            if (const auto field = fields.find(name); field != fields.end())
                *field->second = value;
        SaveCloudSettings(cloud);
    }
    if (has(stSymcon)) {
        // Read first so that an unreadable file fails the same way as the other sections.
        LoadSymconDir();
        TIniFile ini(SettingsFile());
        ini.WriteString("Symcon", "Dir", Values.at("Dir"));
        ini.UpdateFile(0600);
    }
}

int CmdSettings(TContext& Ctx) {
    if (Ctx.Args.empty()) {
        PrintSettings(Ctx.Out);
        return CtlExitOK;
    }
    if (Ctx.Args.front() != "set")
        return Ctx.Usage("unknown argument \"" + Ctx.Args.front() + "\"");
    if (Ctx.Args.size() == 1)
        return Ctx.Usage("set needs at least one KEY=VALUE");
    std::map<std::string, std::string> values;
    std::vector<std::string> errors;
    for (std::size_t i = 1; i < Ctx.Args.size(); ++i) {
        const std::string& arg = Ctx.Args[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            errors.push_back("\"" + arg + "\" is not KEY=VALUE");
            continue;
        }
        const TSettingKey* key = FindSettingKey(arg.substr(0, eq));
        if (key == nullptr) {
            errors.push_back("unknown setting \"" + arg.substr(0, eq) + "\"");
            continue;
        }
        std::string value = arg.substr(eq + 1);
        // A secret on the command line shows in ps and the shell's history; "-" reads it from
        // standard input instead, one line per secret in the order given.
        if (value == "-" &&
            (key->Name == std::string_view("AuthCode") || key->Name == std::string_view("ClientSecret"))) {
            if (!std::getline(Ctx.In, value)) {
                errors.push_back(std::string("no line on standard input for ") + key->Name);
                continue;
            }
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
        }
        TCheckedValue checked = CheckSettingValue(*key, value);
        if (!checked.Error.empty())
            errors.push_back(checked.Error);
        else
            values[key->Name] = std::move(checked.Value);
    }
    if (!errors.empty()) {
        for (const std::string& error : errors)
            Ctx.Err << "kelvoractl: settings: " << error << '\n';
        Ctx.Err << "kelvoractl: settings: nothing was changed\n";
        return CtlExitUsage;
    }
    ApplySettings(values);
    Ctx.Err << "Settings saved.\n";
    NoteRestart(Ctx);
    return CtlExitOK;
}

// Clean now

int CmdCleanNow(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    TSettings settings{};
    LoadSettings(settings);
    const TCloudSettings cloud = LoadCloudSettings();
    Ctx.Err << CleanNowSyncingText << std::endl;
    const std::string error = CleanNow(settings, cloud, [&](const TTask& Task) {
        Ctx.Out << "Deleted task " << Task.ID << " of list " << Task.List << ": " << Task.Title << std::endl;
    });
    if (!error.empty()) {
        Ctx.Err << CloudErrorTitle << ": " << WithLineFeeds(error) << '\n';
        return CtlExitFailed;
    }
    Ctx.Err << CleanNowDoneText << '\n';
    return CtlExitOK;
}

// IP-Symcon

int CmdAutoinclude(TContext& Ctx) {
    if (Ctx.Args.size() != 1)
        return Ctx.Usage("needs one of on, off, status");
    const std::string what = LowerAscii(Ctx.Args.front());
    if (what != "on" && what != "off" && what != "status")
        return Ctx.Usage("needs one of on, off, status, not \"" + Ctx.Args.front() + "\"");
    // Without them IP-Symcon counts as not installed, whatever is there.
    if (!HasAdministratorRights())
        return Ctx.Fail("IP-Symcon's scripts can be changed only with administrator rights (run it as root)");
    const std::optional<std::string> dir = FindSymconDir();
    if (!dir)
        return Ctx.Fail("IP-Symcon was not found (no service \"IPSServer\" and no setting Dir)");
    const std::string file = *dir + std::string(AutoincludeFile);
    if (!FileExists(file))
        return Ctx.Fail("IP-Symcon's script " + file + " does not exist");
    if (what == "on")
        AddAutoinclude();
    else if (what == "off")
        RemoveAutoinclude();
    Ctx.Out << (IsAutoincludePresent() ? "Autoinclude is on" : "Autoinclude is off") << '\n';
    return CtlExitOK;
}

// Diagnostics

int ShowDiagnostic(TContext& Ctx, const TDiagnosticResult& Result) {
    if (Result.Failed) {
        Ctx.Err << Result.Text << '\n';
        return CtlExitFailed;
    }
    Ctx.Out << Result.Text << '\n';
    return CtlExitOK;
}

int CmdTestPort(TContext& Ctx) {
    if (Ctx.Args.size() > 1)
        return Ctx.Usage("takes at most one port");
    std::int32_t port = 0;
    if (Ctx.Args.empty()) {
        TSettings settings{};
        LoadSettings(settings);
        port = settings.Port;
    } else {
        const std::optional<std::int32_t> typed = StrToInt32(Ctx.Args.front());
        if (!typed)
            return Ctx.Usage("'" + Ctx.Args.front() + "' is not a valid integer value");
        port = *typed;
    }
    // The state lines are the console's labels; here only the verdict is wanted.
    std::ostringstream stateLines;
    TCtlView view(stateLines, Ctx.Err);
    return ShowDiagnostic(Ctx, DoTestPort(view, port));
}

int CmdTestSSL(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    return ShowDiagnostic(Ctx, DoTestSSL());
}

// Log

struct TLogFollower {
    explicit TLogFollower(std::ostream& Stream) : Out(Stream) {}

    std::ostream& Out;
    std::uint64_t Offset = 0;
    ino_t Inode = 0;
    std::string LastLine;

    // Prints the complete lines of a text; returns how many bytes they took.
    std::size_t PrintLines(std::string_view Text) {
        std::size_t start = 0;
        for (std::size_t end; (end = Text.find('\n', start)) != std::string_view::npos; start = end + 1) {
            std::string_view line = Text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            LastLine = std::string(line);
            Out << AnsiToUtf8(line) << '\n';
        }
        Out.flush();
        return start;
    }

    // Prints what was added since the last look. A log that was rewritten (cut) continues after the
    // last line printed, or from its start when that line is gone.
    void Poll() {
        struct stat st {};
        if (::stat(LogFile().c_str(), &st) != 0)
            return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (st.st_ino == Inode && size == Offset)
            return;
        std::string text;
        try {
            text = ReadFileBytes(LogFile());
        } catch (const std::exception&) {
            return;
        }
        std::size_t from = 0;
        if (st.st_ino == Inode && size > Offset) {
            from = static_cast<std::size_t>(Offset);
        } else if (!LastLine.empty()) {
            const std::string marker = LastLine + "\r\n";
            const std::size_t at = text.rfind(marker);
            if (at != std::string::npos)
                from = at + marker.size();
        }
        if (from > text.size())
            from = 0;
        Inode = st.st_ino;
        Offset = from + PrintLines(std::string_view(text).substr(from));
    }
};

int CmdLog(TContext& Ctx) {
    bool follow = false;
    for (const std::string& arg : Ctx.Args) {
        if (arg == "--follow" || arg == "-f")
            follow = true;
        else
            return Ctx.Usage("unknown argument \"" + arg + "\"");
    }
    TLogFollower follower(Ctx.Out);
    follower.Poll();
    while (follow && !ShutdownRequested()) {
        WaitPumping(300);
        follower.Poll();
    }
    return CtlExitOK;
}

// Authorization

int CmdAuthorize(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    const TCloudSettings cloud = LoadCloudSettings();
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"ClientID", cloud.ClientID},
                                      {"AuthorizeHost", cloud.AuthorizeHost},
                                      {"RedirectURI", cloud.RedirectURI}})
        if (value.empty())
            return Ctx.Fail(std::string("the setting ") + name + " (section \"Cloud\") is empty");
    const std::string state = NewAuthState();
    Ctx.Out << AuthorizeURL(cloud, cloud.ClientID, state) << std::endl;
    Ctx.Err << "Open this address in a browser, log in and allow access. Then paste the address the browser "
               "was sent to, or the code, and press Enter:"
            << std::endl;
    std::string line;
    std::getline(Ctx.In, line);
    const TAuthorizationAnswer answer = ParseAuthorizationAnswer(line, state);
    switch (answer.Kind) {
    case akRefused:
        return Ctx.Fail("the access was refused (" + answer.Value + "); nothing was stored");
    case akForeign:
        return Ctx.Fail(
            "that address does not answer this request (its state is missing); nothing was stored");
    case akNoCode:
        return Ctx.Fail("that address carries no code yet; nothing was stored");
    case akEmpty:
        return Ctx.Fail("no code was entered; nothing was stored");
    case akCode:
        break;
    }
    TSettings settings{};
    LoadSettings(settings);
    settings.AuthCode = answer.Value;
    SaveSettings(settings);
    Ctx.Err << "The authorization code was stored.\n";
    NoteRestart(Ctx);
    return CtlExitOK;
}

using TVerbHandler = int (*)(TContext&);

struct TVerb {
    const char* Name;
    TVerbHandler Handler;
    const char* Usage;
};

const TVerb Verbs[] = {
    {"status", CmdStatus, R"(Usage: kelvoractl status

Prints whether Kelvora is installed and whether it is running ("Kelvora is installed",
"Kelvora is running"). A service that is still starting counts as running.
Exit code 0 when it is starting or running, 3 when it is installed but not running, 4 when it
is not installed.
)"},
    {"install", CmdInstall, R"(Usage: kelvoractl install

Installs the service KelvoraService (display name "Kelvora", description "Wunderlist data
provider") for the program kelvora in kelvoractl's own folder, with the data folder in force
(KELVORA_DATA_DIR when set). Then writes the PHP helper library into IP-Symcon's scripts folder
when IP-Symcon is found, also when the service was installed before. The service is not started.
Exit code 1 with "Operation failed..." when the service cannot be installed (it exists already,
or rights are missing).
)"},
    {"uninstall", CmdUninstall, R"(Usage: kelvoractl uninstall

Stops the service (waiting up to about 66 seconds) and removes it. A service that does not stop
in time is removed once it stops. Exit code 1 with "Operation failed..." when it cannot be removed.
)"},
    {"start", CmdStart, R"(Usage: kelvoractl start

Starts the service and waits until it runs: every 3 seconds as long as it reports progress.
Exit code 1 with "Operation failed..." when it does not run, for example because it runs already.
)"},
    {"stop", CmdStop, R"(Usage: kelvoractl stop

Stops the service and waits until it has stopped, at most about 66 seconds. Stopping a stopped
service succeeds. Exit code 1 with "Operation failed..." when it is not seen stopped.
)"},
    {"settings", CmdSettings, R"(Usage: kelvoractl settings
       kelvoractl settings set KEY=VALUE...

Without arguments prints the settings; the authorization code and the client secret are masked.
"set" changes the named settings. AuthCode=- and ClientSecret=- read the value from a line of
standard input instead, so it shows neither in the process list nor in the shell's history.
Keys, in any letter case:
  Port       the command server's port, 1 to 65535
  AuthCode   the authorization code
  LogSize    days the log keeps, 1 to 30
  Mode       the clean-up: 0 or off, 1 or time (daily at Time), 2 or cron (when Cron matches)
  Time       the daily clean-up time, HH:MM
  Cron       a cron expression: minutes hours days months weekdays
  Lists      the list IDs to clean, separated by commas (blanks are removed); empty = all lists
  ClientID, ClientSecret, APIHost, AuthHost, AuthorizeHost, RedirectURI, CAFile
             the cloud connection (section "Cloud")
  Dir        IP-Symcon's folder (section "Symcon")
Every value is checked first; when one is bad nothing is changed and exit code 2 tells so. The
service reads its settings only when it starts.
)"},
    {"clean-now", CmdCleanNow, R"(Usage: kelvoractl clean-now

Synchronises with the cloud and deletes the completed tasks of the lists in the setting Lists
(all lists when it is empty), printing a line for each deleted task. Exit code 1 with the cloud's
or the clean-up's error.
)"},
    {"autoinclude", CmdAutoinclude, R"(Usage: kelvoractl autoinclude on|off|status

Adds the include lines for the PHP helper library to IP-Symcon's scripts/__autoinclude.inc.php
(on), removes them (off), or tells whether they are there (status). Needs administrator rights.
Exit code 1 without them, or when IP-Symcon or its autoinclude file is not found.
)"},
    {"test-port", CmdTestPort, R"(Usage: kelvoractl test-port [PORT]

Tells whether something answers on the port (default: the setting Port) at localhost within one
second. Refused while the service is starting or running, since it holds the port itself.
Exit code 0 when the port is free, 1 when it is in use or the service runs.
)"},
    {"test-ssl", CmdTestSSL, R"(Usage: kelvoractl test-ssl

Loads the OpenSSL libraries the program is linked against, makes a TLS context and loads the
trusted roots the cloud client uses: the file of the setting CAFile, else the system's.
KELVORA_SSL_LIB_DIR names a folder to load the libraries from instead of the system's.
Exit code 1 with the loader's or the library's error when a step fails.
)"},
    {"log", CmdLog, R"(Usage: kelvoractl log [--follow]

Prints the log. With --follow it keeps printing new lines until interrupted.
)"},
    {"authorize", CmdAuthorize, R"(Usage: kelvoractl authorize

Prints the address of the cloud's authorization page. Open it in a browser, log in and allow
access, then paste the address the browser was sent to (or the bare code) and press Enter.
The code is stored in the settings; the service uses it from its next start.
Exit code 1 when the access was refused or nothing usable was entered.
)"},
};

const TVerb* FindVerb(std::string_view Name) {
    for (const TVerb& verb : Verbs)
        if (Name == verb.Name)
            return &verb;
    return nullptr;
}

} // namespace

int RunKelvoractl(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        err << MainUsage;
        return CtlExitUsage;
    }
    if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
        out << MainUsage;
        return CtlExitOK;
    }
    TContext ctx{std::vector<std::string>(args.begin() + 1, args.end()), in, out, err, args.front()};
    const TVerb* verb = FindVerb(ctx.Verb);
    if (verb == nullptr) {
        err << "kelvoractl: unknown verb \"" << ctx.Verb << "\"\nTry 'kelvoractl --help'.\n";
        return CtlExitUsage;
    }
    for (const std::string& arg : ctx.Args) {
        if (arg == "--help" || arg == "-h") {
            out << verb->Usage;
            return CtlExitOK;
        }
    }
    try {
        InitDataPaths();
        const TServiceManagerScope manager;
        return verb->Handler(ctx);
    } catch (const std::exception& e) {
        err << "kelvoractl: " << ctx.Verb << ": " << e.what() << '\n';
        return CtlExitError;
    }
}

} // namespace kelvora
