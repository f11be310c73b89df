#include "shell/Paths.h"

#include "platform/BuildVersion.h"
#include "platform/Files.h"

#include <cstdlib>
#include <sys/stat.h>

namespace kelvora {

namespace {

struct TPaths {
    std::string DataDir;
    std::string SettingsFile;
    std::string LogFile;
    std::string LockFile;
};

TPaths Paths;

// A value of the string type in a desktop entry: backslash and the control characters a line
// cannot hold are escaped.
std::string EscapeDesktopString(const std::string& Text) {
    std::string out;
    for (char c : Text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One argument of a desktop entry's Exec key: quoted, with the characters special inside quotes
// escaped, "%" doubled so that it starts no field code, and then escaped as any string value.
std::string QuoteExecArgument(const std::string& Arg) {
    std::string out = "\"";
    for (char c : Arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
        if (c == '%')
            out += '%';
    }
    return EscapeDesktopString(out + "\"");
}

} // namespace

void InitPaths() {
    InitDataPaths();
    const std::string exe = ExecutablePath();
    if (exe.empty())
        return;
    const std::string folder = IncludeTrailingPathDelimiter(ExtractFilePath(exe));
    if (WantsConsoleShortcut(folder))
        CreateLink("Kelvora Console", folder, exe, "-Console", "");
}

bool WantsConsoleShortcut(const std::string& ProgramFolder) {
    const std::string folder = IncludeTrailingPathDelimiter(ProgramFolder);
    struct stat st {};
    return ::stat((folder + "Kelvora" + " Console.desktop").c_str(), &st) != 0 &&
           ::stat((folder + "../share/applications/kelvora.desktop").c_str(), &st) != 0;
}

void InitDataPaths() {
    const char* env = std::getenv("KELVORA_DATA_DIR");
    std::string dir = env && *env ? std::string(env) : std::string("/var/lib/kelvora");
    dir = IncludeTrailingPathDelimiter(dir);
    ForceDirectories(dir, 0750);
    Paths.DataDir = dir;
    Paths.LogFile = dir + "Kelvora" + ".log";
    Paths.LockFile = dir + "Kelvora" + ".lock";
    Paths.SettingsFile = dir + "Settings.cfg";
    // What a writer that died in the middle of a rewrite left behind.
    RemoveStaleTemporaries(Paths.SettingsFile);
    RemoveStaleTemporaries(Paths.LogFile);
}

const std::string& DataDir() {
    return Paths.DataDir;
}
const std::string& SettingsFile() {
    return Paths.SettingsFile;
}
const std::string& LogFile() {
    return Paths.LogFile;
}
const std::string& LockFile() {
    return Paths.LockFile;
}

void CreateLink(const std::string& Name, const std::string& Folder, const std::string& Target,
                const std::string& Arguments, const std::string& Description) {
    try {
        const std::string file = IncludeTrailingPathDelimiter(Folder) + Name + ".desktop";
        std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=" +
                            Name + "\n";
        if (!Description.empty())
            entry += "Comment=" + Description + "\n";
        entry += "Exec=" + QuoteExecArgument(Target);
        if (!Arguments.empty())
            entry += " " + Arguments;
        entry += "\nPath=" + EscapeDesktopString(ExtractFilePath(Target)) + "\nTerminal=false\n";
        WriteFileAtomic(file, entry, 0755);
    } catch (...) {
        // A read-only program folder simply gets no shortcut.
    }
}

std::string FormatVersionText(std::uint16_t Major, std::uint16_t Minor, std::uint16_t Release,
                              std::uint16_t /*build*/) {
    std::string text = std::to_string(Major) + "." + std::to_string(Minor);
    const unsigned shownRelease = Release & 0xFFu;
    if (shownRelease != 0)
        text += "." + std::to_string(shownRelease);
    return text;
}

std::string GetFileVersionText(const std::string& FileName) {
    // Only the running program carries a version (supplied by the build). Its path as the system
    // names it stands for it even after the file was replaced on disk (an upgrade while it runs).
    if (FileName.empty())
        return {};
    if (FileName != ExecutablePath()) {
        struct stat a {};
        struct stat b {};
        if (::stat(FileName.c_str(), &a) != 0 || ::stat("/proc/self/exe", &b) != 0)
            return {};
        if (a.st_dev != b.st_dev || a.st_ino != b.st_ino)
            return {};
    }
    return FormatVersionText(KELVORA_VERSION_MAJOR, KELVORA_VERSION_MINOR, KELVORA_VERSION_RELEASE,
                             KELVORA_VERSION_BUILD);
}

} // namespace kelvora
