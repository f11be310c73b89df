#include "shell/Ini.h"

#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <cerrno>
#include <stdexcept>

namespace kelvora {

namespace {

constexpr std::size_t MaxValueChars = 2047;

std::string TrimBlanks(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    return std::string(s.substr(b, e - b));
}

// The section name of a "[name]" line, if it is one.
bool SectionOf(const std::string& line, std::string& name) {
    const std::string t = TrimBlanks(line);
    if (t.empty() || t.front() != '[')
        return false;
    const std::size_t close = t.find(']');
    name = TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

bool KeyOf(const std::string& line, std::string& key) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = TrimBlanks(line.substr(0, eq));
    return true;
}

bool HasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Cuts a UTF-8 text after `limit` characters.
std::string CutChars(const std::string& s, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == limit)
                return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

} // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {
    // Only a missing file reads as empty: an image of a file that could not be read would drop
    // its other sections at the next write.
    if (const std::optional<std::string> bytes = ReadFileIfExists(FFileName))
        FLines = SplitLines(AnsiToUtf8(*bytes));
}

long TIniFile::FindKey(const std::string& section, const std::string& key) const {
    bool inSection = false;
    std::string name;
    for (std::size_t i = 0; i < FLines.size(); ++i) {
        if (SectionOf(FLines[i], name)) {
            if (inSection)
                return -1;
            inSection = SameTextAscii(name, section);
            continue;
        }
        if (inSection && KeyOf(FLines[i], name) && SameTextAscii(name, key))
            return static_cast<long>(i);
    }
    return -1;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return FindKey(section, key) >= 0;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    const long at = FindKey(section, key);
    if (at < 0)
        return def;
    const std::string& line = FLines[static_cast<std::size_t>(at)];
    std::string value = TrimBlanks(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return CutChars(value, MaxValueChars);
}

std::int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                                   std::int32_t def) const {
    const std::optional<std::int64_t> value = kelvora::ReadInteger(ReadString(section, key, ""), IniInteger);
    return value ? static_cast<std::int32_t>(*value) : def;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // Lines are the file's structure: a line break would add keys or sections of its own.
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument("Cannot write \"" + section + "\"/\"" + key + "\" to \"" + FFileName +
                                    "\": " + why);
    };
    if (HasLineBreak(section) || HasLineBreak(key))
        refuse("the name holds a line break");
    if (HasLineBreak(value))
        refuse("the value holds a line break");
    if (section.find(']') != std::string::npos)
        refuse("the section name holds \"]\"");
    if (key.find('=') != std::string::npos || key.starts_with('['))
        refuse("the key name holds \"=\" or starts with \"[\"");
    const std::string line = key + "=" + value;
    const long at = FindKey(section, key);
    if (at >= 0) {
        FLines[static_cast<std::size_t>(at)] = line;
        return;
    }
    // Find the section; the new key goes after its last non-empty line.
    std::string name;
    bool found = false;
    std::size_t insertAt = FLines.size();
    for (std::size_t i = 0; i < FLines.size(); ++i) {
        if (SectionOf(FLines[i], name)) {
            if (found)
                break;
            if (SameTextAscii(name, section)) {
                found = true;
                insertAt = i + 1;
            }
            continue;
        }
        if (found && !TrimBlanks(FLines[i]).empty())
            insertAt = i + 1;
    }
    if (!found) {
        FLines.push_back("[" + section + "]");
        FLines.push_back(line);
        return;
    }
    FLines.insert(FLines.begin() + static_cast<long>(insertAt), line);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, std::int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::UpdateFile(unsigned mode) {
    WriteFileAtomic(FFileName, Utf8ToAnsi(JoinLines(FLines)), static_cast<mode_t>(mode));
}

} // namespace kelvora
