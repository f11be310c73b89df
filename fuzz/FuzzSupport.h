#pragma once

#include "platform/Clock.h"
#include "platform/Files.h"
#include "shell/Paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kelvora::fuzz {

// A data folder of the target's own, removed when the run ends normally, the ANSI code page the
// tests use, and the paths fixed on it. Called by each target on its first input.
inline const std::string& PrepareDataDir() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            std::abort();
        ::setenv("KELVORA_DATA_DIR", tmpl.c_str(), 1);
        ::setenv("KELVORA_ANSI_CODEPAGE", "WINDOWS-1252", 0);
        InitDataPaths();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(DataDir(), ignored);
        });
        return IncludeTrailingPathDelimiter(tmpl);
    }();
    return dir;
}

// Fails the run: the fuzzer reports the input that led here.
[[noreturn]] inline void Violated(const char* What) {
    std::fprintf(stderr, "invariant violated: %s\n", What);
    std::abort();
}

} // namespace kelvora::fuzz
