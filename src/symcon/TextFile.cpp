#include "symcon/TextFile.h"

#include "platform/Codepage.h"
#include "platform/Files.h"
#include "symcon/Encodings.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view Utf16LEBom = "\xFF\xFE";
constexpr std::string_view Utf16BEBom = "\xFE\xFF";

std::string Utf16BytesToUtf8(std::string_view bytes, bool bigEndian) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto first = static_cast<unsigned char>(bytes[2 * i]);
        const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
        units[i] = static_cast<char16_t>(bigEndian ? (first << 8) | second : first | (second << 8));
    }
    return Utf16ToUtf8(units);
}

std::string Utf8ToUtf16Bytes(std::string_view text, bool bigEndian) {
    const std::u16string units = Utf8ToUtf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        const auto lo = static_cast<char>(unit & 0xFF);
        const auto hi = static_cast<char>(unit >> 8);
        bytes += bigEndian ? hi : lo;
        bytes += bigEndian ? lo : hi;
    }
    return bytes;
}

} // namespace

std::string JoinLines(const std::vector<std::string>& Lines) {
    std::string text;
    for (const std::string& line : Lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

TTextFile LoadTextFile(const std::string& FileName) {
    const std::string bytes = ReadFileBytes(FileName);
    const std::string_view view(bytes);
    TTextFile file;
    if (view.starts_with(Utf8Bom)) {
        // Text in memory is UTF-8 already; keeping the bytes keeps even malformed ones intact.
        file.Encoding = teUtf8;
        file.Lines = SplitLines(view.substr(Utf8Bom.size()));
    } else if (view.starts_with(Utf16LEBom) || view.starts_with(Utf16BEBom)) {
        const bool bigEndian = view.starts_with(Utf16BEBom);
        file.Encoding = bigEndian ? teUtf16BE : teUtf16LE;
        file.Lines = SplitLines(Utf16BytesToUtf8(view.substr(2), bigEndian));
    } else {
        file.Encoding = teAnsi;
        file.Lines = SplitLines(AnsiToUtf8Exact(view));
    }
    return file;
}

void SaveTextFile(const std::string& FileName, const TTextFile& File) {
    const std::string text = JoinLines(File.Lines);
    switch (File.Encoding) {
    case teUtf8:
        ReplaceFileContents(FileName, std::string(Utf8Bom) + text);
        break;
    case teUtf16LE:
        ReplaceFileContents(FileName, std::string(Utf16LEBom) + Utf8ToUtf16Bytes(text, false));
        break;
    case teUtf16BE:
        ReplaceFileContents(FileName, std::string(Utf16BEBom) + Utf8ToUtf16Bytes(text, true));
        break;
    case teAnsi:
        ReplaceFileContents(FileName, Utf8ToAnsiExact(text));
        break;
    }
}

void ReplaceFileContents(const std::string& FileName, std::string_view Bytes) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(FileName, ec);
    const std::string path = ec ? FileName : target.string();
    struct stat st {};
    const bool existed = ::stat(path.c_str(), &st) == 0;
    WriteFileAtomic(path, Bytes, existed ? st.st_mode & 07777 : 0644);
    // IP-Symcon may run as another user than the one installing, so the file goes back to its
    // owner. Only a privileged process may do that; otherwise the writer stays the owner.
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        [[maybe_unused]] const int rc = ::chown(path.c_str(), st.st_uid, st.st_gid);
    }
}

} // namespace kelvora
