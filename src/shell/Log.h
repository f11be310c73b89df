#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kelvora {

// Appends one stamped line ("dd.mm.yyyy hh:nn:ss ->   message", CR LF, ANSI code page) to the log
// under the lock-file protocol shared with other processes. Never throws; a line that cannot be
// written is lost. Writers of one process are serialised so they never drop each other's lines.
void WriteLog(const std::string& LogPath, std::string_view Message);

// Removes the lines of LogFile() older than `Days` days (and every line without a date stamp).
// Waits up to 11 x 2000 ms for a lock held by another process without keeping this process's
// writers waiting. Throws std::runtime_error when the lock or the log cannot be created, read or
// written, and when a running process still holds the lock after the wait.
void CutLog(int Days);

// "Clear logfile": empties LogFile() under the lock and then logs "Logfile cleared.". False, with
// nothing changed, when another process holds the lock; throws std::runtime_error naming the file
// when the lock or the log cannot be written.
bool ClearLog();

// The log's lock file LockFile(), shared by every process that writes the log: it exists while
// its owner works on the log and holds the owner's process id and start time. Only the owner
// removes it; the lock of a process that has ended is taken over, and a lock file that names no
// owner (one made by hand, or by a writer that does not record itself) is removed by a waiter
// that saw it unchanged for its whole wait.
class TLogLock {
public:
    TLogLock() = default;
    ~TLogLock();
    TLogLock(const TLogLock&) = delete;
    TLogLock& operator=(const TLogLock&) = delete;

    // One attempt; true when the lock is now held. When false, Error() tells why: EEXIST when
    // another process holds it, else the error of creating the file.
    bool TryAcquire();
    // Removes the lock file when it names no owner and is the very file that the first failed
    // TryAcquire of this object found; true when the lock is free now.
    bool RemoveUnowned();
    // Removes the lock file if it is still this object's own.
    void Release();

    bool Held() const { return FHeld; }
    int Error() const { return FError; }

    // What the lock file says about its owner (for messages and tests).
    struct TOwner {
        bool Known = false; // the file names a process
        pid_t Pid = 0;
        std::uint64_t StartTime = 0;
        dev_t Device = 0;
        ino_t Inode = 0;
    };
    // The lock file's owner record; nullopt when there is no lock file.
    static std::optional<TOwner> ReadOwner();

private:
    bool FHeld = false;
    int FError = 0;
    dev_t FDevice = 0;
    ino_t FInode = 0;
    std::optional<TOwner> FFirstSeen;
};

} // namespace kelvora
