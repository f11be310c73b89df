#include "symcon/SymconInstaller.h"

#include "platform/Files.h"
#include "platform/ServiceManager.h"
#include "shell/Settings.h"
#include "shell/TextUtils.h"
#include "symcon/PhpLibrary.h"
#include "symcon/TextFile.h"

#include <stdexcept>

namespace kelvora {

namespace {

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
std::size_t FindBlock(const std::string& text) {
    return UpperAscii(text).find(UpperAscii(AutoincludeText));
}

// One pass from left to right; a replaced run is not looked at again.
std::string ReplaceTripleLineEnds(const std::string& text) {
    constexpr std::string_view triple = "\r\n\r\n\r\n";
    std::string out;
    std::size_t from = 0;
    for (std::size_t hit = text.find(triple); hit != std::string::npos; hit = text.find(triple, from)) {
        out.append(text, from, hit - from);
        out += "\r\n\r\n";
        from = hit + triple.size();
    }
    out.append(text, from);
    return out;
}

} // namespace

std::optional<std::string> FindSymconDir() {
    const std::string dir = LoadSymconDir();
    if (!dir.empty())
        return IncludeTrailingPathDelimiter(dir);
    std::string binaryPath;
    if (!GetServiceBinaryPath("IPSServer", binaryPath))
        return std::nullopt;
    return ExtractFilePath(binaryPath);
}

bool IsIpsInstalled() {
    return FindSymconDir().has_value();
}

void InstallPhpLibrary() {
    const std::optional<std::string> dir = FindSymconDir();
    if (!dir)
        return;
    const std::string target = *dir + std::string(PhpLibraryFile);
    const std::uint32_t installed = InstalledLibraryVersion(target);
    const std::uint32_t embedded = LibraryVersionOfStream(*OpenNeskoIncStream());
    if (embedded > installed)
        ReplaceFileContents(target, NeskoIncResource());
}

void AddAutoinclude() {
    const std::optional<std::string> path = FindAutoincludeFile();
    if (!path)
        return;
    TTextFile file = LoadTextFile(*path);
    if (FindBlock(JoinLines(file.Lines)) != std::string::npos)
        return;
    // Before the last line there is nothing to insert in front of in an empty file, and a block
    // outside any PHP tag would be printed by every script instead of run.
    if (file.Lines.empty())
        throw std::out_of_range("List index out of bounds (-1)");
    file.Lines.insert(file.Lines.end() - 1, std::string(AutoincludeText));
    SaveTextFile(*path, file);
}

void RemoveAutoinclude() {
    const std::optional<std::string> path = FindAutoincludeFile();
    if (!path)
        return;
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
