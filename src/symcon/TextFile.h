#pragma once

#include "shell/TextUtils.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// How a text file was stored: a byte order mark selects UTF-8 or UTF-16, anything else is the
// system ANSI code page. The file is written back the same way, with its byte order mark.
enum TTextEncoding { teAnsi, teUtf8, teUtf16LE, teUtf16BE };

// A text file as lines (UTF-8, without line ends).
struct TTextFile {
    std::vector<std::string> Lines;
    TTextEncoding Encoding = teAnsi;
};

// Every line followed by CR LF.
std::string JoinLines(const std::vector<std::string>& Lines);

// Reads a text file. Raises std::runtime_error naming the file when it cannot be read.
TTextFile LoadTextFile(const std::string& FileName);
// Writes the lines, each followed by CR LF, in the file's encoding through ReplaceFileContents.
void SaveTextFile(const std::string& FileName, const TTextFile& File);

// Replaces a file's content through a temporary file and a rename, so it is never left half
// written. A symbolic link is followed; an existing file keeps its mode and, where the process may
// set it, its owner; a new file gets mode 0644. Raises std::runtime_error naming the file on failure.
void ReplaceFileContents(const std::string& FileName, std::string_view Bytes);

} // namespace kelvora
