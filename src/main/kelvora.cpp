// kelvora: the service (no arguments) or, with -C / -CONSOLE, the configuration console.
#include "service/ServiceHost.h"
#ifdef KELVORA_WITH_CONSOLE
#include "console/Console.h"
#endif
#include "shell/Log.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <cstdio>

namespace {

// Every argument is compared case-insensitively, so "-c", "-Console" or "-CONSOLE" anywhere on the
// command line selects the console, and other arguments are ignored rather than rejected.
bool WantsConsole(int argc, char** argv) {
    bool console = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = kelvora::UpperAscii(argv[i]);
        if (arg == "-CONSOLE" || arg == "-C")
            console = true;
    }
    return console;
}

// An administrator trying "kelvora --help" gets this text instead of a service running in the
// terminal as root.
bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = kelvora::UpperAscii(argv[i]);
        if (arg == "--HELP" || arg == "-H")
            return true;
    }
    return false;
}

constexpr const char* HelpText =
    "Usage: kelvora            the service KelvoraService, which a service manager starts\n"
    "       kelvora -C         the configuration console (also -Console)\n"
    "\n"
    "The service runs in the foreground until it is stopped; start it through the service manager\n"
    "with 'kelvoractl start' (or 'systemctl start KelvoraService'), after setting up the cloud with\n"
    "'kelvoractl settings set'. 'man kelvora' describes the command protocol, the settings and the\n"
    "files; 'kelvoractl --help' the command-line companion.\n";

} // namespace

int main(int argc, char** argv) {
    // Help is checked before InitPaths, so printing usage needs no paths, and it wins over -C:
    // "kelvora -c -h" prints the help text.
    if (WantsHelp(argc, argv)) {
        std::fputs(HelpText, stdout);
        return 0;
    }
    // Paths are set before the console check, because both the console's log line and the service
    // depend on them.
    kelvora::InitPaths();
    if (WantsConsole(argc, argv)) {
#ifdef KELVORA_WITH_CONSOLE
        kelvora::WriteLog(kelvora::LogFile(), "Console called");
        return kelvora::RunConsole(argc, argv);
#else
        std::fprintf(stderr, "kelvora: this build has no configuration console; use kelvoractl on servers "
                             "without a desktop.\n");
        // Returns 2, the same value kelvoractl uses for usage errors.
        return 2;
#endif
    }
    // Without a console or help flag, any other arguments are ignored and the process becomes the
    // service.
    return kelvora::RunService();
}
