/*
 * Reads the version number of the PHP helper library, either from a stream or from an installed
 * file. LibraryVersionOfStream finds the "//Version" line with TStreamSearch and reads the raw
 * bytes up to CR LF. InstalledLibraryVersion loads the file as text and reads from its first line.
 * Both remove dots before converting, so "0.91" gives 91.
 */
#include "symcon/PhpLibrary.h"

#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/TextUtils.h"
#include "symcon/StreamSearch.h"
#include "symcon/TextFile.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace kelvora {

namespace {

constexpr std::string_view VersionMark = "//Version";

std::string WithoutDots(std::string Text) {
    // Erase-remove idiom: shifts the kept characters forward, then cuts off the tail.
    Text.erase(std::remove(Text.begin(), Text.end(), '.'), Text.end());
    return Text;
}

} // namespace

std::unique_ptr<std::istream> OpenNeskoIncStream() {
    return std::make_unique<std::istringstream>(std::string(NeskoIncResource()),
                                                std::ios::in | std::ios::binary);
}

std::uint32_t LibraryVersionOfStream(std::istream& Stream) {
    TStreamSearch search;
    search.SetStream(&Stream);
    if (!search.FindFirst(VersionMark, 0, vEncANSI, {}))
        return 0;
    // Byte position just past the mark, where the number begins.
    const std::int64_t start = search.FoundStart() + static_cast<std::int64_t>(VersionMark.size());
    if (!search.FindFirst("\r\n", start, vEncANSI, {}))
        return 0;
    std::string bytes(static_cast<std::size_t>(search.FoundStart() - start), '\0');
    // The search leaves the stream's flags and position behind, so they are cleared before seeking
    // back.
    Stream.clear();
    Stream.seekg(start);
    Stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Shrinks to the bytes actually read if the stream ended early.
    bytes.resize(static_cast<std::size_t>(Stream.gcount()));
    const std::optional<std::int32_t> version = StrToInt32(Trim(WithoutDots(bytes)));
    return static_cast<std::uint32_t>(version.value_or(std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t InstalledLibraryVersion(const std::string& FileName) {
    if (!FileExists(FileName))
        return 0;
    try {
        const TTextFile file = LoadTextFile(FileName);
        if (file.Lines.empty())
            return 0;
        // The mark is looked up in the whole text but the number is read from the first line, at
        // the 9th character when the mark is missing. Positions count characters (UTF-16 units, as
        // the text's length does), not bytes.
        const std::u16string text = Wtf8ToUtf16(JoinLines(file.Lines));
        const std::u16string firstLine = Wtf8ToUtf16(file.Lines.front());
        const std::size_t found = text.find(u"//Version");
        // With the mark at index 0 this gives 0 + 1 + 9 - 1 = 9, just past the mark.
        const std::size_t from = (found == std::u16string::npos ? 0 : found + 1) + VersionMark.size() - 1;
        const std::string number =
            from < firstLine.size() ? Utf16ToUtf8(firstLine.substr(from)) : std::string();
        return static_cast<std::uint32_t>(StrToInt32(WithoutDots(Trim(number))).value_or(0));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace kelvora
