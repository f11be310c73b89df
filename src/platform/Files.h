#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvora {

// Writes a whole file through a temporary file in the same folder that is then renamed over the
// target, so a crash never leaves the target truncated. The new file gets `mode`, and, written by
// root, the owner of the plain file it replaces (else that of the folder). Throws
// std::runtime_error naming the file on failure.
void WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Reads a whole file. Throws std::runtime_error naming the file on failure.
std::string ReadFileBytes(const std::string& path);

bool FileExists(const std::string& path);
// Creates a folder and its missing parents; returns false when that fails.
bool ForceDirectories(const std::string& path, mode_t mode = 0755);
// The folder part of a path, with its trailing "/" ("" when there is none).
std::string ExtractFilePath(const std::string& path);
// The name part of a path, after the last "/".
std::string ExtractFileName(const std::string& path);
std::string IncludeTrailingPathDelimiter(const std::string& path);
// Full path of the running executable.
std::string ExecutablePath();

// An open file descriptor, closed when it goes out of scope.
class TFileHandle {
public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : FFd(fd) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& other) noexcept : FFd(other.Release()) {}
    TFileHandle& operator=(TFileHandle&& other) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

private:
    int FFd = -1;
};

// open(2) of a file that is created when missing (`flags` may add O_EXCL, O_TRUNC, O_APPEND, ...).
// A file that root creates gets the owner and group of its folder: the data folder belongs to the
// service's own user, who must go on writing what the console or kelvoractl created there. Root
// opens an existing file only when it is a plain file, never through a symbolic link; a folder's
// owner could put anything at that name.
TFileHandle OpenCreating(const std::string& path, int flags, mode_t mode);

} // namespace kelvora
