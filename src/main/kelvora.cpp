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

bool WantsConsole(int argc, char** argv) {
    bool console = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = kelvora::UpperAscii(argv[i]);
        if (arg == "-CONSOLE" || arg == "-C")
            console = true;
    }
    return console;
}

} // namespace

int main(int argc, char** argv) {
    kelvora::InitPaths();
    if (WantsConsole(argc, argv)) {
#ifdef KELVORA_WITH_CONSOLE
        kelvora::WriteLog(kelvora::LogFile(), "Console called");
        return kelvora::RunConsole(argc, argv);
#else
        std::fprintf(stderr, "kelvora: this build has no configuration console; use kelvoractl on servers "
                             "without a desktop.\n");
        return 2;
#endif
    }
    return kelvora::RunService();
}
