#include "symcon/TextFile.h"

#include "platform/Codepage.h"
#include "platform/Files.h"
#include "symcon/Encodings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view Utf16LEBom = "\xFF\xFE";
constexpr std::string_view Utf16BEBom = "\xFE\xFF";

// Unpaired surrogates survive the way through WTF-8, so the file comes back as it was.
std::string Utf16BytesToText(std::string_view Bytes, bool BigEndian) {
    std::u16string units(Bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto first = static_cast<unsigned char>(Bytes[2 * i]);
        const auto second = static_cast<unsigned char>(Bytes[2 * i + 1]);
        units[i] = static_cast<char16_t>(BigEndian ? (first << 8) | second : first | (second << 8));
    }
    return Utf16ToWtf8(units);
}

std::string TextToUtf16Bytes(std::string_view Text, bool BigEndian) {
    const std::u16string units = Wtf8ToUtf16(Text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        const auto lo = static_cast<char>(unit & 0xFF);
        const auto hi = static_cast<char>(unit >> 8);
        bytes += BigEndian ? hi : lo;
        bytes += BigEndian ? lo : hi;
    }
    return bytes;
}

std::runtime_error WriteError(const std::string& FileName, const std::string& Reason) {
    return std::runtime_error("Cannot write \"" + FileName + "\": " + Reason);
}

std::runtime_error WriteError(const std::string& FileName, int Error) {
    return WriteError(FileName, std::strerror(Error));
}

// A temporary file beside the target, made only where no entry of that name is (links included).
TFileHandle CreateTemporary(int Dir, const std::string& Name, std::string& TemporaryName) {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 35);
    for (int attempt = 0; attempt < 100; ++attempt) {
        TemporaryName = TemporaryStem(Name);
        for (int i = 0; i < 6; ++i) {
            const int d = digit(random);
            TemporaryName += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        }
        TFileHandle fd(
            ::openat(Dir, TemporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Valid() || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return TFileHandle();
}

bool WriteAll(int Fd, std::string_view Bytes) {
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = ::write(Fd, Bytes.data() + done, Bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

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
        const std::string_view units = view.substr(2);
        file.Encoding = bigEndian ? teUtf16BE : teUtf16LE;
        file.Lines = SplitLines(Utf16BytesToText(units, bigEndian));
        file.Trailing = std::string(units.substr(units.size() - units.size() % 2));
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
        ReplaceFileContents(FileName,
                            std::string(Utf16LEBom) + TextToUtf16Bytes(text, false) + File.Trailing);
        break;
    case teUtf16BE:
        ReplaceFileContents(FileName, std::string(Utf16BEBom) + TextToUtf16Bytes(text, true) + File.Trailing);
        break;
    case teAnsi:
        ReplaceFileContents(FileName, Utf8ToAnsiExact(text));
        break;
    }
}

void ReplaceFileContents(const std::string& FileName, std::string_view Bytes) {
    // Everything happens relative to the opened folder: whoever owns the folder may swap its
    // entries, so the target's name is never followed, and what this process creates and sets up
    // is its own temporary file, which is then renamed over the name.
    const std::string folder = ExtractFilePath(FileName);
    const std::string name = ExtractFileName(FileName);
    const TFileHandle dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid())
        throw WriteError(FileName, errno);
    struct stat st {};
    bool existed = true;
    if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throw WriteError(FileName, errno);
        existed = false;
    } else if (S_ISLNK(st.st_mode)) {
        throw WriteError(FileName, "it is a symbolic link, which is not followed");
    } else if (!S_ISREG(st.st_mode)) {
        throw WriteError(FileName, "it is not a regular file");
    }

    std::string temporary;
    TFileHandle file = CreateTemporary(dir.Get(), name, temporary);
    if (!file.Valid())
        throw WriteError(FileName, errno);
    const auto fail = [&](int Error) {
        ::unlinkat(dir.Get(), temporary.c_str(), 0);
        return WriteError(FileName, Error);
    };
    // IP-Symcon may run as another user than the one installing, so the file keeps its owner. Only
    // a privileged process may give it away; otherwise the writer stays the owner. The owner comes
    // first, since a change of owner clears the set-id bits of the mode.
    if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        [[maybe_unused]] const int rc = ::fchown(file.Get(), st.st_uid, st.st_gid);
    }
    if (::fchmod(file.Get(), existed ? st.st_mode & 07777 : 0644) != 0 || !WriteAll(file.Get(), Bytes) ||
        ::fsync(file.Get()) != 0)
        throw fail(errno);
    if (::close(file.Release()) != 0)
        throw fail(errno);
    if (::renameat(dir.Get(), temporary.c_str(), dir.Get(), name.c_str()) != 0)
        throw fail(errno);
    // The new name is lasting only once the folder is on disk too.
    ::fsync(dir.Get());
}

} // namespace kelvora
