#include "platform/Files.h"

#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvora {

namespace {

// Data is handed to the kernel in pieces of this size.
constexpr std::size_t WriteChunk = 64 * 1024;

std::runtime_error FileError(const std::string& What, const std::string& Path, int Err) {
    return std::runtime_error(What + " \"" + Path + "\": " + std::strerror(Err));
}

// Temporary files of `Path` are named this, then the writer's pid, a dot and a unique part.
std::string TemporaryPrefix(const std::string& Path) {
    return Path + ".kelvora-tmp.";
}

// Root hands the file open at `fd`, which is (or is about to replace) `Path`, to whoever it belongs
// to there: the owner of the plain file it replaces, else the owner of the folder. Whoever owns the
// folder may put files of their own there anyway, so a link or a second name they planted at
// `Path` gains them nothing. The owner is set on the descriptor, never through a name. Other
// users cannot give files away and need not. False when that fails.
bool GiveToOwnerAt(int Fd, const std::string& Path, bool Replacing) {
    if (::geteuid() != 0)
        return true;
    struct stat st {};
    if (!Replacing || ::lstat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        const std::string folder = ExtractFilePath(Path);
        if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0)
            return false;
    }
    return ::fchown(Fd, st.st_uid, st.st_gid) == 0;
}

} // namespace

std::string TemporaryStem(const std::string& Path) {
    // The writer's pid in the name tells a later run whether the file is a leftover.
    return TemporaryPrefix(Path) + std::to_string(::getpid()) + ".";
}

TFileHandle::~TFileHandle() {
    if (FFd >= 0)
        ::close(FFd);
}

TFileHandle& TFileHandle::operator=(TFileHandle&& Other) noexcept {
    if (this != &Other) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = Other.Release();
    }
    return *this;
}

void WriteFileAtomic(const std::string& Path, std::string_view Bytes, mode_t Mode) {
    TAtomicFile file(Path, Mode);
    file.Write(Bytes);
    file.Commit();
}

TAtomicFile::TAtomicFile(std::string Path, mode_t Mode) : FPath(std::move(Path)) {
    std::string tmpl = TemporaryStem(FPath) + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FFile = TFileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (!FFile.Valid())
        throw FileError("Cannot create temporary file for", FPath, errno);
    FTemp = name.data();
    if (!GiveToOwnerAt(FFile.Get(), FPath, true))
        Fail("Cannot set owner of", errno);
    if (::fchmod(FFile.Get(), Mode) != 0)
        Fail("Cannot set mode of", errno);
}

TAtomicFile::~TAtomicFile() {
    if (!FCommitted && !FTemp.empty())
        ::unlink(FTemp.c_str());
}

void TAtomicFile::Write(std::string_view Bytes) {
    if (FBuffer.size() + Bytes.size() < WriteChunk) {
        FBuffer.append(Bytes);
        return;
    }
    Flush();
    WriteAll(Bytes);
}

void TAtomicFile::Flush() {
    WriteAll(FBuffer);
    FBuffer.clear();
}

void TAtomicFile::WriteAll(std::string_view Bytes) {
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = ::write(FFile.Get(), Bytes.data() + done, Bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("Cannot write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void TAtomicFile::Commit() {
    Flush();
    if (::fsync(FFile.Get()) != 0)
        Fail("Cannot write", errno);
    if (::close(FFile.Release()) != 0)
        Fail("Cannot write", errno);
    if (::rename(FTemp.c_str(), FPath.c_str()) != 0)
        Fail("Cannot replace", errno);
    FCommitted = true;
    // The rename itself lasts a power loss only once the folder is on disk too. Some file systems
    // cannot sync a folder; the new file is in place either way.
    const std::string folder = ExtractFilePath(FPath);
    const TFileHandle dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid())
        ::fsync(dir.Get());
}

void TAtomicFile::Fail(const char* What, int Err) {
    throw FileError(What, FPath, Err);
}

void RemoveStaleTemporaries(const std::string& Path) {
    const std::string folder = ExtractFilePath(Path);
    const std::string prefix = ExtractFileName(TemporaryPrefix(Path));
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                  ::closedir);
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix))
            continue;
        // "<pid>.XXXXXX" follows the prefix.
        const std::string_view rest = name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min(dot, rest.size()), pid);
        if (dot == std::string_view::npos || ec != std::errc() || end != rest.data() + dot || pid <= 0 ||
            rest.size() - dot - 1 != 6)
            continue;
        if (!ProcessAlive(pid, 0))
            ::unlink((folder + std::string(name)).c_str());
    }
}

TFileHandle OpenCreating(const std::string& Path, int Flags, mode_t Mode) {
    if (::geteuid() != 0)
        return TFileHandle(::open(Path.c_str(), Flags | O_CREAT, Mode));
    // Root writes into folders that others own: it hands what it creates to them, follows no link
    // planted there and waits for no reader of a FIFO. A file removed between the two tries is
    // created again, a few times at most.
    for (int attempt = 1;; ++attempt) {
        TFileHandle created(::open(Path.c_str(), Flags | O_CREAT | O_EXCL, Mode));
        if (created.Valid()) {
            // A log line or an empty settings file is still worth having under the wrong owner.
            GiveToOwnerAt(created.Get(), Path, false);
            return created;
        }
        if (errno != EEXIST || (Flags & O_EXCL) != 0)
            return created;
        TFileHandle existing(::open(Path.c_str(), (Flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK, Mode));
        if (!existing.Valid()) {
            if (errno == ENOENT && attempt < 3)
                continue;
            return existing;
        }
        struct stat st {};
        if (::fstat(existing.Get(), &st) != 0)
            return TFileHandle();
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return TFileHandle();
        }
        const int status = ::fcntl(existing.Get(), F_GETFL);
        if (status < 0 || ::fcntl(existing.Get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return TFileHandle();
        return existing;
    }
}

std::string ReadFileBytes(const std::string& Path) {
    std::optional<std::string> bytes = ReadFileIfExists(Path);
    if (!bytes)
        throw FileError("Cannot open", Path, ENOENT);
    return std::move(*bytes);
}

std::optional<std::string> ReadFileIfExists(const std::string& Path) {
    TFileHandle fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw FileError("Cannot open", Path, errno);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError("Cannot read", Path, errno);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool FileExists(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ForceDirectories(const std::string& Path, mode_t Mode) {
    if (Path.empty())
        return false;
    std::string_view target = Path;
    while (target.size() > 1 && target.back() == '/')
        target.remove_suffix(1);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = target.find('/', pos);
        const bool last = next == std::string_view::npos;
        const std::string current(target.substr(0, last ? target.size() : next));
        // Only the folder asked for gets `Mode`; a parent made on the way is an ordinary folder.
        if (!current.empty() && ::mkdir(current.c_str(), last ? Mode : 0755) != 0 && errno != EEXIST)
            return false;
        if (last)
            break;
        pos = next + 1;
    }
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFilePath(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string IncludeTrailingPathDelimiter(const std::string& Path) {
    if (!Path.empty() && Path.back() == '/')
        return Path;
    return Path + "/";
}

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

} // namespace kelvora
