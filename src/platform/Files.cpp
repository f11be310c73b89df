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

std::runtime_error FileError(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " \"" + path + "\": " + std::strerror(err));
}

// Temporary files of `path` are named this, then the writer's pid, a dot and a unique part.
std::string TemporaryPrefix(const std::string& path) {
    return path + ".kelvora-tmp.";
}

// Root hands the file open at `fd`, which is (or is about to replace) `path`, to whoever it belongs
// to there: the owner of the plain file it replaces, else the owner of the folder. Whoever owns the
// folder may put files of their own there anyway, so a link or a second name they planted at
// `path` gains them nothing. The owner is set on the descriptor, never through a name. Other
// users cannot give files away and need not. False when that fails.
bool GiveToOwnerAt(int fd, const std::string& path, bool replacing) {
    if (::geteuid() != 0)
        return true;
    struct stat st {};
    if (!replacing || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        const std::string folder = ExtractFilePath(path);
        if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0)
            return false;
    }
    return ::fchown(fd, st.st_uid, st.st_gid) == 0;
}

} // namespace

std::string TemporaryStem(const std::string& path) {
    // The writer's pid in the name tells a later run whether the file is a leftover.
    return TemporaryPrefix(path) + std::to_string(::getpid()) + ".";
}

TFileHandle::~TFileHandle() {
    if (FFd >= 0)
        ::close(FFd);
}

TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
        if (FFd >= 0)
            ::close(FFd);
        FFd = other.Release();
    }
    return *this;
}

void WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
    TAtomicFile file(path, mode);
    file.Write(bytes);
    file.Commit();
}

TAtomicFile::TAtomicFile(std::string path, mode_t mode) : FPath(std::move(path)) {
    std::string tmpl = TemporaryStem(FPath) + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FFile = TFileHandle(::mkostemp(name.data(), O_CLOEXEC));
    if (!FFile.Valid())
        throw FileError("Cannot create temporary file for", FPath, errno);
    FTemp = name.data();
    if (!GiveToOwnerAt(FFile.Get(), FPath, true))
        Fail("Cannot set owner of", errno);
    if (::fchmod(FFile.Get(), mode) != 0)
        Fail("Cannot set mode of", errno);
}

TAtomicFile::~TAtomicFile() {
    if (!FCommitted && !FTemp.empty())
        ::unlink(FTemp.c_str());
}

void TAtomicFile::Write(std::string_view bytes) {
    if (FBuffer.size() + bytes.size() < WriteChunk) {
        FBuffer.append(bytes);
        return;
    }
    Flush();
    WriteAll(bytes);
}

void TAtomicFile::Flush() {
    WriteAll(FBuffer);
    FBuffer.clear();
}

void TAtomicFile::WriteAll(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(FFile.Get(), bytes.data() + done, bytes.size() - done);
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

void TAtomicFile::Fail(const char* what, int err) {
    throw FileError(what, FPath, err);
}

void RemoveStaleTemporaries(const std::string& path) {
    const std::string folder = ExtractFilePath(path);
    const std::string prefix = ExtractFileName(TemporaryPrefix(path));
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

TFileHandle OpenCreating(const std::string& path, int flags, mode_t mode) {
    if (::geteuid() != 0)
        return TFileHandle(::open(path.c_str(), flags | O_CREAT, mode));
    // Root writes into folders that others own: it hands what it creates to them, follows no link
    // planted there and waits for no reader of a FIFO. A file removed between the two tries is
    // created again, a few times at most.
    for (int attempt = 1;; ++attempt) {
        TFileHandle created(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
        if (created.Valid()) {
            // A log line or an empty settings file is still worth having under the wrong owner.
            GiveToOwnerAt(created.Get(), path, false);
            return created;
        }
        if (errno != EEXIST || (flags & O_EXCL) != 0)
            return created;
        TFileHandle existing(::open(path.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK, mode));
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

std::string ReadFileBytes(const std::string& path) {
    std::optional<std::string> bytes = ReadFileIfExists(path);
    if (!bytes)
        throw FileError("Cannot open", path, ENOENT);
    return std::move(*bytes);
}

std::optional<std::string> ReadFileIfExists(const std::string& path) {
    TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw FileError("Cannot open", path, errno);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileError("Cannot read", path, errno);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ForceDirectories(const std::string& path, mode_t mode) {
    if (path.empty())
        return false;
    std::string_view target = path;
    while (target.size() > 1 && target.back() == '/')
        target.remove_suffix(1);
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = target.find('/', pos);
        const bool last = next == std::string_view::npos;
        const std::string current(target.substr(0, last ? target.size() : next));
        // Only the folder asked for gets `mode`; a parent made on the way is an ordinary folder.
        if (!current.empty() && ::mkdir(current.c_str(), last ? mode : 0755) != 0 && errno != EEXIST)
            return false;
        if (last)
            break;
        pos = next + 1;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFilePath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
    if (!path.empty() && path.back() == '/')
        return path;
    return path + "/";
}

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

} // namespace kelvora
