/*
 * Keeps the INI file as a vector of UTF-8 lines, read once at construction. Reads and writes find
 * their line through FindKey. Writes only change that vector, and nothing reaches the disk until
 * UpdateFile writes every line back.
 */
#include "shell/Ini.h"

#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/TextUtils.h"

#include <cerrno>
#include <stdexcept>

namespace kelvora {

namespace {

// Counted in characters, not bytes: CutChars counts UTF-8 lead bytes.
constexpr std::size_t MaxValueChars = 2047;

std::string TrimBlanks(std::string_view S) {
    std::size_t b = 0;
    std::size_t e = S.size();
    while (b < e && (S[b] == ' ' || S[b] == '\t'))
        ++b;
    while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t'))
        --e;
    return std::string(S.substr(b, e - b));
}

// The section name of a "[name]" line, if it is one.
bool SectionOf(const std::string& Line, std::string& Name) {
    const std::string t = TrimBlanks(Line);
    if (t.empty() || t.front() != '[')
        return false;
    const std::size_t close = t.find(']');
    // Without a "]", the rest of the line is the name; "[ Main ] junk" gives close = 7, the
    // substring " Main " and the name "Main".
    Name = TrimBlanks(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return true;
}

// The key is the trimmed text before the first "=", so "a = b=c" has the key "a"; a line without
// "=" is not a key line.
bool KeyOf(const std::string& Line, std::string& Key) {
    const std::size_t eq = Line.find('=');
    if (eq == std::string::npos)
        return false;
    Key = TrimBlanks(Line.substr(0, eq));
    return true;
}

bool HasLineBreak(std::string_view Text) {
    return Text.find_first_of("\r\n") != std::string_view::npos;
}

// Cuts a UTF-8 text after `Limit` characters.
std::string CutChars(const std::string& S, std::size_t Limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < S.size(); ++i) {
        // Only bytes outside 10xxxxxx start a character, so the cut falls before the (Limit+1)th
        // lead byte and never splits a character: with Limit 2, "aéb" becomes "aé".
        if ((static_cast<unsigned char>(S[i]) & 0xC0) != 0x80) {
            if (chars == Limit)
                return S.substr(0, i);
            ++chars;
        }
    }
    return S;
}

} // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {
    // Only a missing file reads as empty: an image of a file that could not be read would drop
    // its other sections at the next write.
    if (const std::optional<std::string> bytes = ReadFileIfExists(FFileName))
        FLines = SplitLines(AnsiToUtf8(*bytes));
}

long TIniFile::FindKey(const std::string& Section, const std::string& Key) const {
    bool inSection = false;
    std::string name;
    for (std::size_t i = 0; i < FLines.size(); ++i) {
        if (SectionOf(FLines[i], name)) {
            // A header after the matching section ends the search, so only the first section of a
            // name counts and later duplicates are ignored; keys above any header are never found.
            if (inSection)
                return -1;
            inSection = SameTextAscii(name, Section);
            continue;
        }
        if (inSection && KeyOf(FLines[i], name) && SameTextAscii(name, Key))
            return static_cast<long>(i);
    }
    return -1;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
    return FindKey(Section, Key) >= 0;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Def) const {
    const long at = FindKey(Section, Key);
    if (at < 0)
        return Def;
    const std::string& line = FLines[static_cast<std::size_t>(at)];
    // This is the same first "=" that KeyOf split on, so the value may itself hold "=".
    std::string value = TrimBlanks(line.substr(line.find('=') + 1));
    // One pair is removed, and only when both ends match: "'a\"" keeps its quotes, and "\"\""
    // gives an empty value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return CutChars(value, MaxValueChars);
}

std::int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key,
                                   std::int32_t Def) const {
    const std::optional<std::int64_t> value = kelvora::ReadInteger(ReadString(Section, Key, ""), IniInteger);
    // A missing key reads as an empty text, which the IniInteger rule turns into Def.
    return value ? static_cast<std::int32_t>(*value) : Def;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
    // Lines are the file's structure: a line break would add keys or sections of its own.
    const auto refuse = [&](const std::string& Why) {
        throw std::invalid_argument("Cannot write \"" + Section + "\"/\"" + Key + "\" to \"" + FFileName +
                                    "\": " + Why);
    };
    if (HasLineBreak(Section) || HasLineBreak(Key))
        refuse("the name holds a line break");
    if (HasLineBreak(Value))
        refuse("the value holds a line break");
    if (Section.find(']') != std::string::npos)
        refuse("the section name holds \"]\"");
    if (Key.find('=') != std::string::npos || Key.starts_with('['))
        refuse("the key name holds \"=\" or starts with \"[\"");
    const std::string line = Key + "=" + Value;
    // A found key keeps its place in the file. Through FindKey's first-section rule, a key that
    // lives only in a later duplicate section is added to the first one instead.
    const long at = FindKey(Section, Key);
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
            if (SameTextAscii(name, Section)) {
                found = true;
                insertAt = i + 1;
            }
            continue;
        }
        // Blank lines do not move insertAt: for "[A]", "x=1", "", "[B]" it stays 2, so the new key
        // goes before the blank line.
        if (found && !TrimBlanks(FLines[i]).empty())
            insertAt = i + 1;
    }
    // A missing section is appended to the end of the file, with its header and the key.
    if (!found) {
        FLines.push_back("[" + Section + "]");
        FLines.push_back(line);
        return;
    }
    FLines.insert(FLines.begin() + static_cast<long>(insertAt), line);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, std::int32_t Value) {
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::UpdateFile(unsigned Mode) {
    // Until this call, writes exist only in FLines.
    WriteFileAtomic(FFileName, Utf8ToAnsi(JoinLines(FLines)), static_cast<mode_t>(Mode));
}

} // namespace kelvora
