#include "symcon/SymconInstaller.h"

#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "shell/Settings.h"
#include "shell/TextUtils.h"
#include "symcon/PhpLibrary.h"
#include "symcon/TextFile.h"

#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace kelvora {

namespace {

std::mutex RightsLock;
std::function<bool()> RightsCheck;

// The autoinclude file when IP-Symcon is found and the file exists.
std::optional<std::string> FindAutoincludeFile() {
    const std::optional<std::string> dir = FindSymconDir();
    if (!dir)
        return std::nullopt;
    std::string path = *dir + std::string(AutoincludeFile);
    if (!FileExists(path))
        return std::nullopt;
    return path;
}

// Where the include block starts in the joined text, compared in upper-case ASCII.
std::size_t FindBlock(const std::string& Text) {
    return UpperAscii(Text).find(UpperAscii(AutoincludeText));
}

// One pass from left to right; a replaced run is not looked at again.
std::string ReplaceTripleLineEnds(const std::string& Text) {
    constexpr std::string_view Triple = "\r\n\r\n\r\n";
    std::string out;
    std::size_t from = 0;
    for (std::size_t hit = Text.find(Triple); hit != std::string::npos; hit = Text.find(Triple, from)) {
        out.append(Text, from, hit - from);
        out += "\r\n\r\n";
        from = hit + Triple.size();
    }
    out.append(Text, from);
    return out;
}

// The index of the line in front of which the block runs as PHP: the one holding the last "?>"
// when PHP is closed there for good, else the end.
std::size_t InsertionLine(const std::string& Path, const std::vector<std::string>& Lines) {
    for (std::size_t i = Lines.size(); i-- > 0;) {
        const std::size_t open = Lines[i].rfind("<?");
        const std::size_t close = Lines[i].rfind("?>");
        if (close != std::string::npos && (open == std::string::npos || close > open))
            return i;
        if (open != std::string::npos)
            return Lines.size();
    }
    throw std::runtime_error("\"" + Path +
                             "\" holds no PHP code (no \"<?\"), so the include block would be printed " +
                             "instead of run");
}

} // namespace

bool HasAdministratorRights() {
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> guard(RightsLock);
        check = RightsCheck;
    }
    return check ? check() : ::geteuid() == 0;
}

void SetAdministratorRightsCheck(std::function<bool()> Check) {
    std::lock_guard<std::mutex> guard(RightsLock);
    RightsCheck = std::move(Check);
}

std::optional<std::string> FindSymconDir() {
    if (!HasAdministratorRights())
        return std::nullopt;
    std::string folder = LoadSymconDir();
    if (folder.empty()) {
        std::string binaryPath;
        if (!GetServiceBinaryPath("IPSServer", binaryPath))
            return std::nullopt;
        // The program may stand in quotes, followed by its arguments.
        const std::vector<std::string> program = SplitBinaryPath(binaryPath);
        if (program.empty())
            return std::nullopt;
        folder = ExtractFilePath(program.front());
    }
    // A folder relative to wherever the console was started is never IP-Symcon's.
    if (!folder.starts_with('/'))
        return std::nullopt;
    return IncludeTrailingPathDelimiter(folder);
}

bool IsIpsInstalled() {
    return FindSymconDir().has_value();
}

void InstallPhpLibrary() {
    const std::optional<std::string> dir = FindSymconDir();
    if (!dir)
        return;
    const std::string target = *dir + std::string(PhpLibraryFile);
    RemoveStaleTemporaries(target);
    const std::uint32_t installed = InstalledLibraryVersion(target);
    const std::uint32_t embedded = LibraryVersionOfStream(*OpenNeskoIncStream());
    if (embedded > installed)
        ReplaceFileContents(target, NeskoIncResource());
}

void AddAutoinclude() {
    const std::optional<std::string> path = FindAutoincludeFile();
    if (!path)
        return;
    RemoveStaleTemporaries(*path);
    TTextFile file = LoadTextFile(*path);
    if (FindBlock(JoinLines(file.Lines)) != std::string::npos)
        return;
    if (file.Lines.empty())
        throw std::out_of_range("List index out of bounds (-1)");
    // A block outside PHP would be printed by every script instead of run.
    const std::size_t line = InsertionLine(*path, file.Lines);
    if (line < file.Lines.size()) {
        // As one line of its own, so an empty line follows it in front of the closing tag.
        file.Lines.insert(file.Lines.begin() + static_cast<std::ptrdiff_t>(line),
                          std::string(AutoincludeText));
    } else {
        // At the end the block is the file's last two lines, and removing it gives the file back.
        for (const std::string& blockLine : SplitLines(AutoincludeText))
            file.Lines.push_back(blockLine);
    }
    SaveTextFile(*path, file);
}

void RemoveAutoinclude() {
    const std::optional<std::string> path = FindAutoincludeFile();
    if (!path)
        return;
    RemoveStaleTemporaries(*path);
    TTextFile file = LoadTextFile(*path);
    std::string text = JoinLines(file.Lines);
    const std::size_t block = FindBlock(text);
    if (block == std::string::npos)
        return;
    text.erase(block, AutoincludeText.size());
    // The block left an empty line after it when it was added; where one stood before it as well,
    // one of the two goes.
    text = ReplaceTripleLineEnds(JoinLines(SplitLines(text)));
    file.Lines = SplitLines(text);
    SaveTextFile(*path, file);
}

bool IsAutoincludePresent() {
    const std::optional<std::string> path = FindAutoincludeFile();
    if (!path)
        return true;
    return FindBlock(JoinLines(LoadTextFile(*path).Lines)) != std::string::npos;
}

} // namespace kelvora
