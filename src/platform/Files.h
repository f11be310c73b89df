#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvora {

// Writes a whole file through a temporary file in the same folder that is then renamed over the
// target, so a crash never leaves the target truncated. The new file gets `Mode`, and, written by
// root, the owner of the plain file it replaces (else that of the folder). Throws
// std::runtime_error naming the file on failure.
void WriteFileAtomic(const std::string& Path, std::string_view Bytes, mode_t Mode = 0644);

// The start of the name of a temporary file that this process writes in place of `Path`: six
// characters of the writer's own complete it. RemoveStaleTemporaries knows such names.
std::string TemporaryStem(const std::string& Path);

// Removes the temporary files that WriteFileAtomic, TAtomicFile or another TemporaryStem writer left beside
// `Path` when their writer died before the rename (the writer's process no longer runs).
void RemoveStaleTemporaries(const std::string& Path);

// Reads a whole file. Throws std::runtime_error naming the file on failure.
std::string ReadFileBytes(const std::string& Path);
// The same, but std::nullopt when the file does not exist; every other failure throws.
std::optional<std::string> ReadFileIfExists(const std::string& Path);

bool FileExists(const std::string& Path);
// Creates a folder and its missing parents; returns false when that fails. The folder itself gets
// `Mode`, parents that had to be made 0755 (both less the umask).
bool ForceDirectories(const std::string& Path, mode_t Mode = 0755);
// The folder part of a path, with its trailing "/" ("" when there is none).
std::string ExtractFilePath(const std::string& Path);
// The name part of a path, after the last "/".
std::string ExtractFileName(const std::string& Path);
std::string IncludeTrailingPathDelimiter(const std::string& Path);
// Full path of the running executable.
std::string ExecutablePath();

// An open file descriptor, closed when it goes out of scope.
class TFileHandle {
public:
    TFileHandle() = default;
    explicit TFileHandle(int Fd) : FFd(Fd) {}
    ~TFileHandle();
    TFileHandle(TFileHandle&& Other) noexcept : FFd(Other.Release()) {}
    TFileHandle& operator=(TFileHandle&& Other) noexcept;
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

// A file written piece by piece through a temporary file in the same folder, renamed over the
// target by Commit; readers see the old file or the new one, never a part. Without Commit (an
// error, an exception) the temporary file is removed again. Throws std::runtime_error naming the
// file on failure.
class TAtomicFile {
public:
    TAtomicFile(std::string Path, mode_t Mode);
    ~TAtomicFile();
    TAtomicFile(const TAtomicFile&) = delete;
    TAtomicFile& operator=(const TAtomicFile&) = delete;

    void Write(std::string_view Bytes);
    // Makes the new contents durable and puts them in place of the target.
    void Commit();

private:
    void Flush();
    void WriteAll(std::string_view Bytes);
    [[noreturn]] void Fail(const char* What, int Err);

    std::string FPath;
    std::string FTemp;
    TFileHandle FFile;
    std::string FBuffer;
    bool FCommitted = false;
};

// open(2) of a file that is created when missing (`Flags` may add O_EXCL, O_TRUNC, O_APPEND, ...).
// A file that root creates gets the owner and group of its folder: the data folder belongs to the
// service's own user, who must go on writing what the console or kelvoractl created there. Root
// opens an existing file only when it is a plain file, never through a symbolic link; a folder's
// owner could put anything at that name.
TFileHandle OpenCreating(const std::string& Path, int Flags, mode_t Mode);

} // namespace kelvora
