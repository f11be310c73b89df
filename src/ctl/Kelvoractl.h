#pragma once

#include <istream>
#include <ostream>

namespace kelvora {

// Exit codes of kelvoractl.
inline constexpr int CtlExitOK = 0;
inline constexpr int CtlExitFailed = 1;       // the operation failed; the message says so
inline constexpr int CtlExitUsage = 2;        // unknown verb or option, missing or bad value
inline constexpr int CtlExitNotRunning = 3;   // status: installed, not running
inline constexpr int CtlExitNotInstalled = 4; // status: not installed
inline constexpr int CtlExitError = 5;        // an error was raised, e.g. a file that cannot be written

// kelvoractl: the console's service control, settings, clean-up, diagnostics, log and
// authorization for servers without a desktop. Results go to `Out`, messages to `Err`; `In` answers
// the authorization. Uses the service manager in force, else the machine's.
int RunKelvoractl(int argc, char** argv, std::istream& In, std::ostream& Out, std::ostream& Err);
} // namespace kelvora
