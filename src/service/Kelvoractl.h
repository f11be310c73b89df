#pragma once

#include "shell/Settings.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvora {

// Exit codes of kelvoractl.
inline constexpr int CtlExitOK = 0;
inline constexpr int CtlExitFailed = 1;       // the operation failed; the message says so
inline constexpr int CtlExitUsage = 2;        // unknown verb or option, missing or bad value
inline constexpr int CtlExitNotRunning = 3;   // status: installed, not running
inline constexpr int CtlExitNotInstalled = 4; // status: not installed
inline constexpr int CtlExitError = 5;        // an error was raised, e.g. a file that cannot be written

// kelvoractl: the console's service control, settings, clean-up, diagnostics, log and
// authorization for servers without a desktop. Results go to `out`, messages to `err`; `in` answers
// the authorization. Uses the service manager in force, else the machine's.
int RunKelvoractl(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

// What a pasted answer to the authorization request holds.
enum TAuthorizationKind : std::uint8_t {
    akCode,    // Value is the code
    akRefused, // the address carries this request's state and an error; Value is the error
    akForeign, // an address without this request's state: not the answer to this request
    akNoCode,  // this request's address, but neither a code nor an error yet
    akEmpty,   // nothing, or a bare text that cannot be a code
};
struct TAuthorizationAnswer {
    TAuthorizationKind Kind = akEmpty;
    std::string Value;
};
// An address is read as the authorization window reads it (AuthResultOf). On top of that a value
// after "error=" is a refusal, an empty code or an address of this request without either is no code
// yet, another address is foreign, and a text without blanks that is no address is the bare code.
TAuthorizationAnswer ParseAuthorizationAnswer(std::string_view Input, std::string_view State);

} // namespace kelvora
