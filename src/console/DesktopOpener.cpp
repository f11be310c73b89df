/*
 * Opens an address with the desktop's opener program, and runs the opener as the sudo or pkexec
 * user when the console runs as root on that user's behalf. Open finds the program and reads the
 * process environment. DesktopUserOf picks the user, OpenerCommand builds the command line, and
 * Spawn starts it in a session of its own. Open then polls up to the patience time for the
 * opener's exit status, with the windows kept painting through RunPumping. An opener still running
 * at the deadline counts as success and is reaped by a detached thread.
 */
#include "console/DesktopOpener.h"

#include "console/PumpingServiceManager.h"
#include "platform/KeyValue.h"

#include <QStandardPaths>
#include <QString>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here because Spawn hands the whole process environment to posix_spawn and
// CurrentEnvironment reads it.
extern char** environ;

namespace kelvora {

namespace {

// What a desktop program of the user needs from the console's environment, when it is there.
constexpr const char* DesktopVariables[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "LANG"};

// A missing name and a name set to an empty value both give "", so every caller treats them alike.
std::string ValueOf(const TEnvironment& Environment, const std::string& Name) {
    const auto found = Environment.find(Name);
    return found == Environment.end() ? std::string() : found->second;
}

// Accepts only a whole unsigned decimal number, because from_chars must consume every character.
// "1000" gives 1000, while "", "10x", "-1" or a value too large for uid_t give nothing.
std::optional<uid_t> UidOf(const std::string& Text) {
    uid_t uid = 0;
    const char* end = Text.data() + Text.size();
    const auto [at, error] = std::from_chars(Text.data(), end, uid);
    if (Text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return uid;
}

// The account of a user id or name; nothing when there is none.
std::optional<TDesktopUser> Account(const std::optional<uid_t>& Uid, const std::string& Name) {
    // The lookup copies the entry's strings into this buffer. They are copied again into the
    // result before the buffer goes away. A lookup that finds no account, or fails, leaves found
    // null.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (Uid)
        ::getpwuid_r(*Uid, &entry, buffer.data(), buffer.size(), &found);
    else
        ::getpwnam_r(Name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr)
        return std::nullopt;
    TDesktopUser user;
    user.Uid = found->pw_uid;
    user.Name = found->pw_name;
    user.Home = found->pw_dir;
    return user;
}

bool IsDirectory(const std::string& Path) {
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsSocket(const std::string& Path) {
    struct stat info {};
    return ::stat(Path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The opener as a path: one with a "/" as it is, else looked up on PATH; "" when not found.
std::string ProgramPath(const std::string& Opener) {
    // A name such as "xdg-open" is searched on PATH, while "./open" or "/usr/bin/xdg-open" is used
    // as written. Either way the file must be executable by this process, else the result is empty
    // and Open fails without spawning.
    const std::string path =
        Opener.find('/') != std::string::npos
            ? Opener
            : QStandardPaths::findExecutable(QString::fromStdString(Opener)).toStdString();
    return !path.empty() && ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Starts a program in a session of its own (a Ctrl+C at the console's terminal does not reach the
// browser), with standard input on /dev/null; -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& Command) {
    // argv points into the strings of Command, so Command must outlive the posix_spawn call. The
    // list ends with the null entry that posix_spawn requires.
    std::vector<char*> argv;
    for (const std::string& arg : Command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // the console had blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    // Only posix_spawn's own result is judged here. A program that starts and then fails shows up
    // later, in its exit status.
    return rc == 0 ? pid : -1;
}

} // namespace

std::optional<TDesktopUser> DesktopUserOf(uid_t EffectiveUser, const TEnvironment& Environment) {
    // Only root acts for someone else; any other effective user opens as itself.
    if (EffectiveUser != 0)
        return std::nullopt;
    std::optional<TDesktopUser> user;
    const std::string sudoUid = ValueOf(Environment, "SUDO_UID");
    const std::string sudoUser = ValueOf(Environment, "SUDO_USER");
    const std::string pkexecUid = ValueOf(Environment, "PKEXEC_UID");
    // SUDO_UID takes precedence over SUDO_USER, and PKEXEC_UID is read only when both sudo
    // variables are empty. With SUDO_UID="1000", uid 1000 is used even if PKEXEC_UID is also set.
    // A SUDO_UID that is no number gives no user rather than a fallback.
    if (!sudoUid.empty()) {
        if (const std::optional<uid_t> uid = UidOf(sudoUid))
            user = Account(uid, "");
    } else if (!sudoUser.empty()) {
        user = Account(std::nullopt, sudoUser);
    } else if (const std::optional<uid_t> uid = UidOf(pkexecUid)) {
        user = Account(uid, "");
    }
    // An unknown account, or a sudo by root itself, gives nothing, so the opener then runs as the
    // console itself does.
    if (!user || user->Uid == 0)
        return std::nullopt;
    // For uid 1000 this checks /run/user/1000 and the socket /run/user/1000/bus, which gives the
    // bus address unix:path=/run/user/1000/bus.
    const std::string runtime = "/run/user/" + std::to_string(user->Uid);
    if (IsDirectory(runtime)) {
        user->RuntimeDir = runtime;
        if (IsSocket(runtime + "/bus"))
            user->SessionBus = "unix:path=" + runtime + "/bus";
    }
    return user;
}

std::vector<std::string> OpenerCommand(const std::string& Opener, const std::string& Address,
                                       const std::optional<TDesktopUser>& User,
                                       const TEnvironment& Environment) {
    // Without a desktop user the command is just the opener and the address, run with the
    // console's own environment.
    if (!User)
        return {Opener, Address};
    // env -i drops everything the command inherits, so the opener sees only the variables added
    // here and below. PATH is fixed rather than taken over from root.
    std::vector<std::string> command = {"/usr/sbin/runuser",
                                        "-u",
                                        User->Name,
                                        "--",
                                        "/usr/bin/env",
                                        "-i",
                                        "HOME=" + User->Home,
                                        "USER=" + User->Name,
                                        "LOGNAME=" + User->Name,
                                        "PATH=/usr/local/bin:/usr/bin:/bin"};
    // Desktop variables that are unset or empty are left out rather than passed as empty
    // assignments.
    for (const char* name : DesktopVariables) {
        const std::string value = ValueOf(Environment, name);
        if (!value.empty())
            command.push_back(std::string(name) + "=" + value);
    }
    if (!User->RuntimeDir.empty())
        command.push_back("XDG_RUNTIME_DIR=" + User->RuntimeDir);
    if (!User->SessionBus.empty())
        command.push_back("DBUS_SESSION_BUS_ADDRESS=" + User->SessionBus);
    // The opener and the address come after all assignments, because env takes its first argument
    // that is not NAME=value as the program.
    command.push_back(Opener);
    command.push_back(Address);
    return command;
}

TEnvironment CurrentEnvironment() {
    TEnvironment environment;
    // Entries that SplitKeyValue rejects are skipped. For a duplicate name, emplace keeps the
    // first value.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (const auto pair = SplitKeyValue(*entry))
            environment.emplace(pair->first, pair->second);
    return environment;
}

bool TDesktopOpener::Open(const std::string& Address) {
    const std::string program = ProgramPath(FOpener);
    if (program.empty())
        return false;
    const TEnvironment environment = CurrentEnvironment();
    const pid_t pid =
        Spawn(OpenerCommand(program, Address, DesktopUserOf(::geteuid(), environment), environment));
    if (pid < 0)
        return false;
    // The opener's verdict comes within moments; the windows keep painting meanwhile.
    bool opened = false;
    RunPumping([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FPatienceMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int result = 0;
            // WNOHANG makes waitpid return 0 while the opener is still running, and without
            // WUNTRACED a stopped child is not reported. So only an exit or a killing signal ends
            // the wait early.
            const pid_t ended = ::waitpid(pid, &result, WNOHANG);
            if (ended == pid) {
                // Only a normal exit with status 0 counts as opened; death by a signal or a
                // nonzero status is a failure.
                opened = WIFEXITED(result) && WEXITSTATUS(result) == 0;
                return;
            }
            // An interrupted wait is retried. Any other wait error gives up with opened still
            // false.
            if (ended < 0 && errno != EINTR)
                return;
            // At 20 ms per poll, the default patience of 5000 ms allows about 250 checks.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still at work: it runs the browser itself, and is reaped whenever it ends.
        std::thread([pid] {
            int result = 0;
            ::waitpid(pid, &result, 0);
        }).detach();
        opened = true;
    });
    return opened;
}

} // namespace kelvora
