#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvora {

namespace {

std::runtime_error FileError(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " \"" + path + "\": " + std::strerror(err));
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
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    TFileHandle fd(::mkstemp(name.data()));
    if (!fd.Valid())
        throw FileError("Cannot create temporary file for", path, errno);
    const std::string tmp(name.data());
    auto fail = [&](const char* what) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw FileError(what, path, err);
    };
    if (!GiveToOwnerAt(fd.Get(), path, true))
        fail("Cannot set owner of");
    if (::fchmod(fd.Get(), mode) != 0)
        fail("Cannot set mode of");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.Get()) != 0)
        fail("Cannot write");
    if (::close(fd.Release()) != 0)
        fail("Cannot write");
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        fail("Cannot replace");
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
    TFileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        throw FileError("Cannot open", path, errno);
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
    std::string current;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t next = path.find('/', pos);
        const std::size_t end = next == std::string::npos ? path.size() : next;
        current = path.substr(0, end);
        if (!current.empty()) {
            if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST)
                return false;
        }
        if (next == std::string::npos)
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
