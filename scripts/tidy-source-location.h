// Included by scripts/check-names only. clang-tidy 14 parses with Debian 12's libstdc++, whose
// <source_location> needs a compiler builtin that clang 14 lacks; this stand-in lets it read the
// files that use std::source_location. The compilers that build the program never see it.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
namespace std {
struct source_location {
    static constexpr source_location current() noexcept { return {}; }
    constexpr unsigned line() const noexcept { return 0; }
    constexpr unsigned column() const noexcept { return 0; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr const char* function_name() const noexcept { return ""; }
};
} // namespace std
#endif
