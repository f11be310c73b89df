/*
 * Implements kelvoractl, the console's counterpart for the command line. RunKelvoractl finds the
 * verb in the Verbs table and answers --help from that table. Otherwise it sets up the data paths
 * and a service manager scope, then calls the verb's handler with a TContext holding the remaining
 * arguments and the three streams. Handlers reuse the shared service actions, settings table,
 * diagnostics, clean-up and authorization code. They print results to Out and messages to Err and
 * map outcomes to the exit codes. An exception from setup or a handler becomes CtlExitError with
 * its message.
 */
#include "ctl/Kelvoractl.h"

#include "backends/CloudFactory.h"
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
#include <set>
#include <span>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace kelvora {

namespace {

// Printed to Err as a usage error when no verb is given, and to Out as a success for --help.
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
  test-cloud                 synchronise once with the cloud and print the lists found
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

// Shows the service actions in a terminal: messages go to the error stream, and the state goes to
// the output stream as two fixed lines.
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

// Holds what a handler gets: the arguments after the verb, the three streams, and the verb for its
// messages.
struct TContext {
    std::vector<std::string> Args; // after the verb
    std::istream& In;
    std::ostream& Out;
    std::ostream& Err;
    std::string Verb;

    // Usage returns CtlExitUsage and Fail returns CtlExitFailed, so a handler can return the call
    // directly. Both prefix the verb, as in "kelvoractl: status: takes no arguments".
    int Usage(const std::string& Message) const {
        Err << "kelvoractl: " << Verb << ": " << Message << "\nTry 'kelvoractl " << Verb << " --help'.\n";
        return CtlExitUsage;
    }
    int Fail(const std::string& Message) const {
        Err << "kelvoractl: " << Verb << ": " << Message << '\n';
        return CtlExitFailed;
    }
};

// Drops only a CR that directly precedes an LF, so each CR LF becomes LF and a lone CR stays: "a
// CR LF b CR" becomes "a LF b CR".
std::string WithLineFeeds(std::string_view Text) {
    std::string out;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n')
            continue;
        out += Text[i];
    }
    return out;
}

// The service reads its settings only when it starts, so the note is printed only while it is
// starting or running.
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
    // State 0 means not installed or unreadable. A pause state falls through to CtlExitNotRunning,
    // because its Running is false.
    if (info.State == 0)
        return CtlExitNotInstalled;
    return info.Running ? CtlExitOK : CtlExitNotRunning;
}

// Shared by the plain service verbs: it rejects any argument, then maps the action's bool to
// CtlExitOK or CtlExitFailed.
int RunServiceOperation(TContext& Ctx, const std::function<bool(TServiceControlView&)>& Operation) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    TCtlView view(Ctx.Out, Ctx.Err);
    return Operation(view) ? CtlExitOK : CtlExitFailed;
}

int CmdInstall(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    // The service program is the file kelvora beside this executable. A missing file fails here,
    // before the service manager is asked anything.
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

void PrintSettings(std::ostream& Out) {
    // Rows are printed in table order, with a [Section] header each time the section differs from
    // the previous row's.
    const TAllSettings all = LoadAllSettings();
    std::string_view section;
    for (const TSettingRow& row : SettingRows()) {
        if (section != row.Section) {
            section = row.Section;
            Out << '[' << section << "]\n";
        }
        const std::string value = SettingText(row, all);
        // A masked row shows the mask only when it has a value, so an unset secret stays visibly
        // empty.
        Out << row.Key << '=' << (row.Masked && !value.empty() ? MaskedText : value) << '\n';
    }
}

// The table's check, and for a cron expression also the clean-up's: the matcher takes any such
// text, and a value it can never match would quietly stop the clean-up, so it is refused here,
// where someone types it.
TCheckedValue CheckTypedValue(const TSettingRow& Row, const std::string& Value) {
    TCheckedValue checked = CheckSettingValue(Row, Value);
    if (!checked.Error.empty() || Row.Kind != skCron)
        return checked;
    // An empty text from CronRangeError means the expression is usable. Text that is no cron
    // expression throws. Both failures become an error with an empty value.
    try {
        if (const std::string why = CronRangeError(Value); !why.empty())
            return {{}, std::string(Row.Name) + " \"" + Value + "\" never runs as meant: " + why};
    } catch (const std::exception& e) {
        return {{}, std::string(Row.Name) + " \"" + Value + "\" is no cron expression: " + e.what()};
    }
    return checked;
}

// Each record that holds one of the values is saved as a whole, as the console saves it.
void ApplySettings(const std::map<const TSettingRow*, std::string>& Values) {
    // Everything is loaded once and all values are applied to that copy. Each touched group is
    // then saved once, so two keys of one group are written together; the set drops duplicate
    // groups.
    TAllSettings all = LoadAllSettings();
    std::set<TSettingGroup> groups;
    for (const auto& [row, value] : Values) {
        SetSettingText(*row, all, value);
        groups.insert(GroupOf(*row));
    }
    for (const TSettingGroup group : groups)
        SaveSettingGroup(all, group);
}

// Names joined the way the help lists them: "A", "A and B", "A, B and C".
std::string JoinNames(const std::vector<std::string>& Names) {
    std::string out;
    // The separator is empty before the first name, " and " before the last, and ", " otherwise:
    // A, B, C gives "A, B and C".
    for (std::size_t i = 0; i < Names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == Names.size() ? " and " : ", ") + Names[i];
    return out;
}

// The text broken into lines of at most Width characters at blanks.
std::string Wrap(std::string_view Text, std::size_t Width) {
    std::string out;
    std::size_t column = 0;
    for (const std::string& word : SplitText(Text, ' ', false)) {
        // A word that would pass Width starts a new line, and a word longer than Width stands
        // unbroken on its own line. With Width 10, "aaaa bbbb cccc" gives "aaaa bbbb", a line
        // break, then "cccc".
        if (column > 0 && column + 1 + word.size() > Width) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out + '\n';
}

std::string SettingsUsage() {
    // Each masked row is named twice in the help: once among the secrets and once in its KEY=-
    // form.
    std::vector<std::string> secrets;
    std::vector<std::string> dashes;
    for (const TSettingRow& row : SettingRows())
        if (row.Masked) {
            secrets.emplace_back(row.Name);
            dashes.push_back(std::string(row.Name) + "=-");
        }
    std::string usage = "Usage: kelvoractl settings\n       kelvoractl settings set KEY=VALUE...\n\n";
    // The prose paragraph is wrapped to 96 columns; the key list below it is laid out by hand.
    usage += Wrap("Without arguments prints the settings; " + JoinNames(secrets) +
                      " are masked. \"set\" changes the "
                      "named settings. " +
                      JoinNames(dashes) +
                      " read the value from a line of standard input "
                      "instead, so it shows neither in the process list nor in the shell's history.",
                  96);
    usage += "Keys, in any letter case:\n";
    const std::span<const TSettingRow> rows = SettingRows();
    for (std::size_t i = 0; i < rows.size();) {
        // Neighbours with the same help share its line.
        std::string names = rows[i].Name;
        std::size_t next = i + 1;
        // Rows share a line only when they are adjacent and their Help texts compare equal.
        for (; next < rows.size() && std::string_view(rows[next].Help) == rows[i].Help; ++next)
            names += std::string(", ") + rows[next].Name;
        constexpr std::size_t NameWidth = 11;
        // Names shorter than 11 characters are padded so the help starts at column 13 on the same
        // line. Longer ones put the help on the next line, indented to the same column. "Port"
        // gets seven blanks after it.
        if (names.size() < NameWidth)
            usage += "  " + names + std::string(NameWidth - names.size(), ' ') + rows[i].Help + '\n';
        else
            usage += "  " + names + "\n" + std::string(NameWidth + 2, ' ') + rows[i].Help + '\n';
        i = next;
    }
    usage +=
        "Every value is checked first; when one is bad nothing is changed and exit code 2 tells so. The\n"
        "service reads its settings only when it starts.\n";
    return usage;
}

int CmdSettings(TContext& Ctx) {
    if (Ctx.Args.empty()) {
        PrintSettings(Ctx.Out);
        return CtlExitOK;
    }
    // With arguments, the first must be exactly "set".
    if (Ctx.Args.front() != "set")
        return Ctx.Usage("unknown argument \"" + Ctx.Args.front() + "\"");
    if (Ctx.Args.size() == 1)
        return Ctx.Usage("set needs at least one KEY=VALUE");
    std::map<const TSettingRow*, std::string> values;
    std::vector<std::string> errors;
    // Every argument is checked before anything is written. The errors are collected so all of
    // them are reported at once, and any error leaves the settings untouched.
    for (std::size_t i = 1; i < Ctx.Args.size(); ++i) {
        const std::string& arg = Ctx.Args[i];
        // The split is at the first '=', so a value may contain '=' itself: "Dir=a=b" gives the
        // key Dir and the value "a=b".
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            errors.push_back("\"" + arg + "\" is not KEY=VALUE");
            continue;
        }
        const TSettingRow* row = FindSettingRow(arg.substr(0, eq));
        if (row == nullptr) {
            errors.push_back("unknown setting \"" + arg.substr(0, eq) + "\"");
            continue;
        }
        std::string value = arg.substr(eq + 1);
        // A secret on the command line shows in ps and the shell's history; "-" reads it from
        // standard input instead, one line per secret in the order given.
        if (value == "-" && row->Masked) {
            if (!std::getline(Ctx.In, value)) {
                errors.push_back(std::string("no line on standard input for ") + row->Name);
                continue;
            }
            // A CR left by a CR LF line end is dropped, so the secret does not end in it.
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
        }
        // A key given twice keeps the later value, because the map is keyed by row.
        TCheckedValue checked = CheckTypedValue(*row, value);
        if (!checked.Error.empty())
            errors.push_back(checked.Error);
        else
            values[row] = std::move(checked.Value);
    }
    if (!errors.empty()) {
        for (const std::string& error : errors)
            Ctx.Err << "kelvoractl: settings: " << error << '\n';
        Ctx.Err << "kelvoractl: settings: nothing was changed\n";
        // The exit is a usage error, since a bad value changed nothing.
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
    // std::endl flushes, so this line appears before the clean-up starts.
    Ctx.Err << CleanNowSyncingText << std::endl;
    // Each deleted task is printed and flushed as the clean-up reports it.
    const std::string error = CleanNow(settings, cloud, [&](const TTask& Task) {
        Ctx.Out << "Deleted task " << Task.ID << " of list " << Task.List << ": " << Task.Title << std::endl;
    });
    if (!error.empty()) {
        // CR LF line ends in the error text become LF for the terminal.
        Ctx.Err << CloudErrorTitle << ": " << WithLineFeeds(error) << '\n';
        return CtlExitFailed;
    }
    Ctx.Err << CleanNowDoneText << '\n';
    return CtlExitOK;
}

// The cloud

int CmdTestCloud(TContext& Ctx) {
    if (!Ctx.Args.empty())
        return Ctx.Usage("takes no arguments");
    TSettings settings{};
    LoadSettings(settings);
    const TCloudTest test = TestCloudConnection(settings, LoadCloudSettings());
    (test.Ok ? Ctx.Out : Ctx.Err) << CloudTestText(test) << '\n';
    return test.Ok ? CtlExitOK : CtlExitFailed;
}

// IP-Symcon

int CmdAutoinclude(TContext& Ctx) {
    if (Ctx.Args.size() != 1)
        return Ctx.Usage("needs one of on, off, status");
    // The argument is matched without regard to letter case, so "ON" counts as on; the error
    // repeats it as typed.
    const std::string what = LowerAscii(Ctx.Args.front());
    if (what != "on" && what != "off" && what != "status")
        return Ctx.Usage("needs one of on, off, status, not \"" + Ctx.Args.front() + "\"");
    // Without them IP-Symcon counts as not installed, whatever is there.
    if (!HasAdministratorRights())
        return Ctx.Fail("IP-Symcon's scripts can be changed only with administrator rights (run it as root)");
    // The checks run in order (rights, folder, file), and each fails with its own message before
    // anything is written.
    const std::optional<std::string> dir = FindSymconDir();
    if (!dir)
        return Ctx.Fail("IP-Symcon was not found (no service \"IPSServer\" and no setting Dir)");
    // AutoincludeFile is appended directly to the folder that was found.
    const std::string file = *dir + std::string(AutoincludeFile);
    if (!FileExists(file))
        return Ctx.Fail("IP-Symcon's script " + file + " does not exist");
    if (what == "on") {
        // The include block reads the library only when it is there; a packaged service never ran
        // "install", which used to be the one step that wrote it.
        InstallPhpLibrary();
        AddAutoinclude();
    } else if (what == "off")
        RemoveAutoinclude();
    // The state is read back for every choice, so "status" only reads, and "on" or "off" report
    // what the file holds afterwards.
    Ctx.Out << (IsAutoincludePresent() ? "Autoinclude is on" : "Autoinclude is off") << '\n';
    return CtlExitOK;
}

// Diagnostics

int ShowDiagnostic(TContext& Ctx, const TDiagnosticResult& Result) {
    // A failed diagnostic goes to Err with CtlExitFailed; one that passed goes to Out with
    // CtlExitOK.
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
    // Without an argument the port comes from the settings. A typed port must convert with
    // StrToInt32, or it is a usage error.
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
    // Tracks how far the log was printed: the byte offset after the last complete line, the file's
    // inode, and the last line's text. That text is used to find the place again after the file
    // was replaced or cut.
    explicit TLogFollower(std::ostream& Stream) : Out(Stream) {}

    std::ostream& Out;
    std::uint64_t Offset = 0;
    ino_t Inode = 0;
    std::string LastLine;

    // Prints the complete lines of a text; returns how many bytes they took.
    std::size_t PrintLines(std::string_view Text) {
        std::size_t start = 0;
        // Only lines ending in LF are printed. A trailing partial line is left for a later poll,
        // since the returned count stops before it: "a CR LF b" prints "a" and returns 3.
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
        // A log that does not exist or cannot be stat'ed prints nothing now; follow mode tries
        // again at the next poll.
        if (::stat(LogFile().c_str(), &st) != 0)
            return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The same inode and a size equal to the offset mean nothing changed, and the file is not
        // read.
        if (st.st_ino == Inode && size == Offset)
            return;
        std::string text;
        try {
            text = ReadFileBytes(LogFile());
        } catch (const std::exception&) {
            // A read error is handled the same way: Offset and Inode stay as they were.
            return;
        }
        std::size_t from = 0;
        // Growth of the same file continues at the saved offset. A new inode or a smaller file
        // instead searches from the end for the last printed line followed by CR LF and resumes
        // after it. If it is not found, or nothing was printed yet, everything is printed from the
        // start.
        if (st.st_ino == Inode && size > Offset) {
            from = static_cast<std::size_t>(Offset);
        } else if (!LastLine.empty()) {
            const std::string marker = LastLine + "\r\n";
            const std::size_t at = text.rfind(marker);
            if (at != std::string::npos)
                from = at + marker.size();
        }
        // The text read may be shorter than the size stat reported; an offset past its end starts
        // again at 0.
        if (from > text.size())
            from = 0;
        Inode = st.st_ino;
        // Offset ends after the last complete line printed rather than at the file's size, so a
        // partial last line is printed once it is complete.
        Offset = from + PrintLines(std::string_view(text).substr(from));
    }
};

// -f and --follow are the only arguments accepted, and repeating them is allowed; anything else is
// a usage error.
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
    // Follow mode polls every 300 ms until a shutdown is requested. Without it the log is printed
    // once.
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
    // Each of the three cloud settings must be non-empty before a state is made; the first empty
    // one is named in the error.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"ClientID", cloud.ClientID},
                                      {"AuthorizeHost", cloud.AuthorizeHost},
                                      {"RedirectURI", cloud.RedirectURI}})
        if (value.empty())
            return Ctx.Fail(std::string("the setting ") + name + " (section \"Cloud\") is empty");
    // A fresh state is made for each run, so only an address from this request passes
    // AuthResultOf.
    const std::string state = NewAuthState();
    // The address goes to Out and the prompt to Err, so a redirected Out carries only the address.
    Ctx.Out << AuthorizeURL(cloud, cloud.ClientID, state) << std::endl;
    Ctx.Err << "Open this address in a browser, log in and allow access. Then paste the address the browser "
               "was sent to, or the code, and press Enter:"
            << std::endl;
    std::string line;
    // A failed read leaves the line empty, which ParseAuthorizationAnswer reports as akEmpty.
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
    // Only the code is replaced; the other settings are saved as they were loaded.
    settings.AuthCode = answer.Value;
    SaveSettings(settings);
    Ctx.Err << "The authorization code was stored.\n";
    NoteRestart(Ctx);
    return CtlExitOK;
}

using TVerbHandler = int (*)(TContext&);

// Holds a verb's name, its handler and its help: either the fixed text in Usage, or MakeUsage,
// which builds the text and is used instead whenever it is set.
struct TVerb {
    const char* Name;
    TVerbHandler Handler;
    const char* Usage;
    // A usage made from a table instead.
    std::string (*MakeUsage)() = nullptr;
};

// FindVerb looks verbs up here by exact, case-sensitive name.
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
    {"settings", CmdSettings, nullptr, SettingsUsage},
    {"clean-now", CmdCleanNow, R"(Usage: kelvoractl clean-now

Synchronises with the cloud and deletes the completed tasks of the lists in the setting Lists
(all lists when it is empty), printing a line for each deleted task. Exit code 1 with the cloud's
or the clean-up's error.
)"},
    {"test-cloud", CmdTestCloud, R"(Usage: kelvoractl test-cloud

Synchronises once with the cloud the settings choose (Backend: the Wunderlist-style API with the
stored authorization code, or the CalDAV server) and prints the lists found, one a line with its
ID. Exit code 1 with the failing step and the server's status line (or -1 and the transport's
error) when the synchronisation fails.
)"},
    {"autoinclude", CmdAutoinclude, R"(Usage: kelvoractl autoinclude on|off|status

Adds the include lines for the PHP helper library to IP-Symcon's scripts/__autoinclude.inc.php
(on), removes them (off), or tells whether they are there (status). "on" also writes the library,
scripts/__Nesko.inc.php, when it is missing there or older than this program's. Needs
administrator rights. Exit code 1 without them, or when IP-Symcon or its autoinclude file is not
found. IP-Symcon's folder is the setting Dir, else that of the program of the service IPSServer.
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

int RunKelvoractl(int argc, char** argv, std::istream& In, std::ostream& Out, std::ostream& Err) {
    // argv[0] is skipped when present. The min covers argc 0, which gives an empty list.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) {
        Err << MainUsage;
        return CtlExitUsage;
    }
    // Help is recognised here only as the first word; after a verb it asks for that verb's help.
    if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
        Out << MainUsage;
        return CtlExitOK;
    }
    TContext ctx{std::vector<std::string>(args.begin() + 1, args.end()), In, Out, Err, args.front()};
    const TVerb* verb = FindVerb(ctx.Verb);
    if (verb == nullptr) {
        Err << "kelvoractl: unknown verb \"" << ctx.Verb << "\"\nTry 'kelvoractl --help'.\n";
        return CtlExitUsage;
    }
    // --help or -h anywhere after the verb prints that verb's help and runs nothing, even when
    // other arguments come first.
    for (const std::string& arg : ctx.Args) {
        if (arg == "--help" || arg == "-h") {
            Out << (verb->MakeUsage ? verb->MakeUsage() : verb->Usage);
            return CtlExitOK;
        }
    }
    // Paths and the service manager are set up only for a real run, after the help and
    // unknown-verb cases are handled. The manager scope lasts until the handler returns.
    try {
        InitDataPaths();
        const TServiceManagerScope manager;
        return verb->Handler(ctx);
    } catch (const std::exception& e) {
        Err << "kelvoractl: " << ctx.Verb << ": " << e.what() << '\n';
        return CtlExitError;
    }
}

} // namespace kelvora
