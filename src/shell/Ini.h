#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

// An INI file with the rules of the Windows private-profile functions: section and key names
// match without letter case, values are trimmed and lose one pair of enclosing quotes, at most 2047
// characters are returned, writes replace a key in place or add it at the end of its section, and
// every other line is kept. The file is read at construction (ANSI code page, missing = empty;
// any other read error throws std::runtime_error) and written by UpdateFile, atomically.
class TIniFile {
public:
    explicit TIniFile(std::string FileName);

    std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Def) const;
    // The value read in IniInteger (shell/TextUtils.h): decimal with optional sign, or hexadecimal
    // after "$" or "0x"; anything else gives `Def`.
    std::int32_t ReadInteger(const std::string& Section, const std::string& Key, std::int32_t Def) const;
    // Throws std::invalid_argument for a line break in a name or the value, a "]" in the section
    // name, and a key name that holds "=" or starts with "[": they would change the file's structure.
    void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Key, std::int32_t Value);
    bool ValueExists(const std::string& Section, const std::string& Key) const;

    // Writes the lines back with CR LF through a temporary file and a rename, mode `Mode`.
    void UpdateFile(unsigned Mode = 0600);
    const std::string& FileName() const { return FFileName; }

private:
    // Index of the key line, or -1.
    long FindKey(const std::string& Section, const std::string& Key) const;
    std::string FFileName;
    std::vector<std::string> FLines; // UTF-8
};

} // namespace kelvora
