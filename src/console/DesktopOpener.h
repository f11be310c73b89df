#pragma once

#include "console/ConsoleDialogs.h"

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvora {

using TEnvironment = std::map<std::string, std::string>;

// The desktop user on whose behalf a console running as root was started (through sudo or pkexec),
// with what his programs need to reach his desktop session.
struct TDesktopUser {
    uid_t Uid = 0;
    std::string Name;
    std::string Home;
    // /run/user/<uid> and the session bus in it, each empty when it does not exist.
    std::string RuntimeDir;
    std::string SessionBus;
    bool operator==(const TDesktopUser&) const = default;
};

// The user that a process with this effective user and environment acts for: SUDO_UID (or SUDO_USER
// without it), else PKEXEC_UID. Nothing unless the process runs as root and that user is known and
// is not root.
std::optional<TDesktopUser> DesktopUserOf(uid_t EffectiveUser, const TEnvironment& Environment);

// The command line that opens an address with an opener program: the opener itself, or for a desktop
// user the opener run as him through runuser, in a fresh environment that reaches his display and his
// session bus. Root has no session bus under sudo, and a browser must not run as root.
std::vector<std::string> OpenerCommand(const std::string& Opener, const std::string& Address,
                                       const std::optional<TDesktopUser>& User,
                                       const TEnvironment& Environment);

// The process's own environment.
TEnvironment CurrentEnvironment();

// Opens addresses with the desktop's opener program, as the desktop user when the console runs as root
// for one. An address counts as opened when the opener ends with success, or is still at work after
// `PatienceMs` (it then runs the browser in the foreground and is left to it).
class TDesktopOpener : public TAddressOpener {
public:
    explicit TDesktopOpener(std::string Opener = "xdg-open", int PatienceMs = 5000)
        : FOpener(std::move(Opener)), FPatienceMs(PatienceMs) {}
    bool Open(const std::string& Address) override;

private:
    std::string FOpener;
    int FPatienceMs;
};

} // namespace kelvora
