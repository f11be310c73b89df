#pragma once

#include "shell/TextUtils.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// How a text file was stored: a byte order mark selects UTF-8 or UTF-16, anything else is the
// system ANSI code page. The file is written back the same way, with its byte order mark.
enum TTextEncoding { teAnsi, teUtf8, teUtf16LE, teUtf16BE };

// A text file as lines (UTF-8, without line ends; from UTF-16 an unpaired surrogate is carried as
// WTF-8), so that writing it back keeps every character as it was.
struct TTextFile {
    std::vector<std::string> Lines;
    TTextEncoding Encoding = teAnsi;
    // A last odd byte of a UTF-16 file, which forms no character, written back after the lines.
    std::string Trailing;
};

// Reads a text file. Raises std::runtime_error naming the file when it cannot be read.
TTextFile LoadTextFile(const std::string& FileName);
// Writes the lines, each followed by CR LF, in the file's encoding through ReplaceFileContents.
void SaveTextFile(const std::string& FileName, const TTextFile& File);

// Replaces a file's content through a temporary file in the same folder and a rename, so it is
// never left half written. The file lies in a folder that others may own (IP-Symcon's scripts), so
// a target that is a symbolic link or not a regular file is refused and left alone. An existing file
// keeps its mode and, where the process may set it, its owner; a new file gets mode 0644. Raises
// std::runtime_error naming the file on failure.
void ReplaceFileContents(const std::string& FileName, std::string_view Bytes);

} // namespace kelvora
