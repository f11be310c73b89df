#include "shell/Log.h"

#include "platform/BuiltinServiceManager.h"
#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Wait.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelvora {

namespace {

constexpr mode_t LogFileMode = 0640;
// A writer gives up on a busy lock after this long (ten rounds of 20 ms).
constexpr std::uint64_t LockBudgetMs = 200;
// After releasing the lock a process pauses this long before it takes it again, so a writer of
// another process that waits for the lock gets its turn.
constexpr std::uint64_t ReacquirePauseMs = 2;
// The cut waits this often, this long each time, for a lock held by another process.
constexpr int CutLockWaits = 11;
constexpr int CutLockWaitMs = 2000;
// Text before the first blank of a line that is longer than this is no date stamp, so the cut
// never holds more of a line than this.
constexpr std::size_t MaxHeadBytes = 4096;
// The cut reads the log in pieces of this size.
constexpr std::size_t CutReadChunk = 64 * 1024;

// Held by whoever touches the log file in this process: the flushing writer, the cut or the clear.
std::mutex FileLock;
std::uint64_t LastRelease = 0;

// Whether a TLogLock of this process holds the lock file, to tell a lock of this process from one
// that a former run with the same pid left behind.
std::atomic<int> HeldHere{0};

struct TPendingLine {
    std::string Path;
    std::string Bytes;
    bool Done = false;
};

std::mutex QueueLock;
std::condition_variable QueueSignal;
std::deque<std::shared_ptr<TPendingLine>> Queue;
bool Flushing = false;

// Whatever happens in a flush: its lines count as done and the next writer may flush.
class TFlushEnd {
public:
    explicit TFlushEnd(const std::deque<std::shared_ptr<TPendingLine>>& Batch) : FBatch(Batch) {}
    ~TFlushEnd() {
        {
            std::lock_guard<std::mutex> guard(QueueLock);
            for (const auto& line : FBatch)
                line->Done = true;
            Flushing = false;
        }
        QueueSignal.notify_all();
    }
    TFlushEnd(const TFlushEnd&) = delete;
    TFlushEnd& operator=(const TFlushEnd&) = delete;

private:
    const std::deque<std::shared_ptr<TPendingLine>>& FBatch;
};

struct TSelf {
    pid_t Pid;
    std::uint64_t StartTime;
};

// This process as a lock file names it.
TSelf Self() {
    static std::mutex lock;
    static TSelf self{0, 0};
    std::lock_guard<std::mutex> guard(lock);
    if (self.Pid != ::getpid())
        self = TSelf{::getpid(), ProcessStartTime(::getpid())};
    return self;
}

std::string OwnerRecord(const TSelf& Self) {
    return std::to_string(Self.Pid) + " " + std::to_string(Self.StartTime) + "\n";
}

// Reads "<pid> <start time>" with an optional line end.
bool ParseOwnerRecord(std::string_view Text, pid_t& Pid, std::uint64_t& Start) {
    if (Text.ends_with('\n'))
        Text.remove_suffix(1);
    const std::size_t blank = Text.find(' ');
    if (blank == std::string_view::npos)
        return false;
    const char* const end = Text.data() + Text.size();
    const auto [pidEnd, pidErr] = std::from_chars(Text.data(), Text.data() + blank, Pid);
    const auto [startEnd, startErr] = std::from_chars(Text.data() + blank + 1, end, Start);
    return pidErr == std::errc() && pidEnd == Text.data() + blank && startErr == std::errc() &&
           startEnd == end && Pid > 0;
}

bool SameFile(const TLogLock::TOwner& A, const TLogLock::TOwner& B) {
    return A.Device == B.Device && A.Inode == B.Inode && A.Known == B.Known && A.Pid == B.Pid &&
           A.StartTime == B.StartTime;
}

// Whether the process that the lock file names still works on the log.
bool OwnerRuns(const TLogLock::TOwner& Owner) {
    const TSelf self = Self();
    if (Owner.Pid == self.Pid && Owner.StartTime == self.StartTime)
        return HeldHere.load() > 0;
    return ProcessAlive(Owner.Pid, Owner.StartTime);
}

// Removes the lock file when it is still `Seen` and `Abandoned` says so. Waiters of all processes
// do this under one folder lock, so two of them never remove each other's fresh lock. True when
// the lock file is gone.
template <class TAbandoned> bool RemoveIfAbandoned(const TLogLock::TOwner& Seen, TAbandoned Abandoned) {
    const TFileLock folder(ExtractFilePath(LockFile()));
    if (!folder.Locked())
        return false;
    const std::optional<TLogLock::TOwner> now = TLogLock::ReadOwner();
    if (!now)
        return true;
    if (!SameFile(*now, Seen) || !Abandoned(*now))
        return false;
    return ::unlink(LockFile().c_str()) == 0 || errno == ENOENT;
}

// Takes the lock for one append: polls a busy lock until the budget is spent. A writer that gave
// up removes a lock file that named no owner and stayed the same all along.
bool AcquireWriterLock(TLogLock& Lock) {
    const std::uint64_t sincePrevious = TickCount() - LastRelease;
    if (sincePrevious < ReacquirePauseMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(ReacquirePauseMs - sincePrevious));
    const std::uint64_t deadline = TickCount() + LockBudgetMs;
    for (;;) {
        if (Lock.TryAcquire())
            return true;
        if (Lock.Error() != EEXIST || ShutdownRequested())
            return false;
        if (TickCount() >= deadline) {
            Lock.RemoveUnowned();
            return false;
        }
        // Not the event loop: this thread is in the middle of a flush.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

bool AppendToFile(const std::string& Path, const std::string& Bytes) {
    TFileHandle fd = OpenCreating(Path, O_WRONLY | O_APPEND | O_CLOEXEC, LogFileMode);
    if (!fd.Valid())
        return false;
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t n = ::write(fd.Get(), Bytes.data() + done, Bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes a batch of lines, one lock hold per log path.
void FlushBatch(const std::deque<std::shared_ptr<TPendingLine>>& Batch) {
    std::lock_guard<std::mutex> guard(FileLock);
    const TNoPumping work;
    std::size_t i = 0;
    while (i < Batch.size()) {
        const std::string& path = Batch[i]->Path;
        std::string bytes;
        std::size_t j = i;
        for (; j < Batch.size() && Batch[j]->Path == path; ++j)
            bytes += Batch[j]->Bytes;
        try {
            ForceDirectories(ExtractFilePath(path), 0750);
            TLogLock lock;
            if (AcquireWriterLock(lock))
                AppendToFile(path, bytes);
        } catch (...) {
            // A line that cannot be written is lost.
        }
        LastRelease = TickCount();
        i = j;
    }
}

std::string Stamp(const TDateTime& T) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%d %02d:%02d:%02d ->   ", T.Day, T.Month, T.Year, T.Hour,
                  T.Minute, T.Second);
    return buf;
}

// Reads "d.m.y" (decimal numbers) as a calendar date.
bool ParseStampDate(const std::string& Text, int& Day, int& Month, int& Year) {
    int parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t digits = 0;
    for (char c : Text) {
        if (c >= '0' && c <= '9') {
            if (++digits > 9)
                return false;
            parts[count] = parts[count] * 10 + (c - '0');
        } else if (c == '.') {
            if (digits == 0 || count == 2)
                return false;
            ++count;
            digits = 0;
        } else {
            return false;
        }
    }
    if (count != 2 || digits == 0)
        return false;
    Day = parts[0];
    Month = parts[1];
    Year = parts[2];
    return IsValidDate(Year, Month, Day);
}

// Copies the lines of the log that carry a date stamp not older than the limit to the new log,
// each ended by CR LF. The log comes in pieces; a line is decided at its first blank, so only the
// text before it is ever held.
class TCutFilter {
public:
    TCutFilter(std::int64_t Limit, TAtomicFile& Out) : FLimit(Limit), FOut(Out) {}

    void Feed(std::string_view Bytes) {
        std::size_t i = 0;
        while (i < Bytes.size()) {
            const char c = Bytes[i];
            if (FAfterCR) {
                FAfterCR = false;
                if (c == '\n') {
                    ++i;
                    continue;
                }
            }
            if (c == '\r' || c == '\n') {
                EndLine();
                FAfterCR = c == '\r';
                ++i;
                continue;
            }
            if (!FDecided) {
                if (c == ' ')
                    Decide();
                else if (FHead.size() < MaxHeadBytes)
                    FHead += c;
                else
                    FDecided = true;
                ++i;
                continue;
            }
            const std::size_t end = std::min(Bytes.find_first_of("\r\n", i), Bytes.size());
            if (FKeep)
                FOut.Write(Bytes.substr(i, end - i));
            i = end;
        }
    }

    // The last line may lack its line end.
    void Finish() { EndLine(); }

private:
    void Decide() {
        int d, m, y;
        FDecided = true;
        FKeep = ParseStampDate(Trim(FHead), d, m, y) && FLimit <= DaysFromCivil(y, m, d) * 86400;
        if (FKeep) {
            FOut.Write(FHead);
            FOut.Write(" ");
        }
        FHead.clear();
    }

    // A line without a blank has no stamp and goes.
    void EndLine() {
        if (FKeep)
            FOut.Write("\r\n");
        FHead.clear();
        FDecided = false;
        FKeep = false;
    }

    const std::int64_t FLimit;
    TAtomicFile& FOut;
    std::string FHead;
    bool FDecided = false;
    bool FKeep = false;
    bool FAfterCR = false;
};

void CutOpenLog(int Days) {
    const std::string& path = LogFile();
    const TFileHandle in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid())
        throw std::runtime_error("Cannot open \"" + path + "\": " + std::strerror(errno));
    const std::int64_t limit = LocalSerialSeconds(Clock().Now()) - static_cast<std::int64_t>(Days) * 86400;
    TAtomicFile out(path, LogFileMode);
    TCutFilter filter(limit, out);
    std::string chunk(CutReadChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(in.Get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Cannot read \"" + path + "\": " + std::strerror(errno));
        }
        if (n == 0)
            break;
        filter.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    filter.Finish();
    out.Commit();
}

std::string HolderText() {
    const std::optional<TLogLock::TOwner> owner = TLogLock::ReadOwner();
    if (owner && owner->Known)
        return "process " + std::to_string(owner->Pid);
    return "another process";
}

} // namespace

TLogLock::~TLogLock() {
    Release();
}

std::optional<TLogLock::TOwner> TLogLock::ReadOwner() {
    TOwner owner;
    const TFileHandle fd(::open(LockFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid()) {
        // Present but not readable as a file (a link, no right to read): it names no owner.
        if (::lstat(LockFile().c_str(), &st) != 0)
            return std::nullopt;
        owner.Device = st.st_dev;
        owner.Inode = st.st_ino;
        return owner;
    }
    if (::fstat(fd.Get(), &st) != 0)
        return owner;
    owner.Device = st.st_dev;
    owner.Inode = st.st_ino;
    char buf[64];
    ssize_t n;
    do
        n = ::read(fd.Get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        owner.Known =
            ParseOwnerRecord(std::string_view(buf, static_cast<std::size_t>(n)), owner.Pid, owner.StartTime);
    return owner;
}

bool TLogLock::TryAcquire() {
    if (FHeld)
        return true;
    // A lock that was abandoned and removed lets the next round take it.
    for (int round = 0; round < 3; ++round) {
        TFileHandle fd(::open(LockFile().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640));
        if (fd.Valid()) {
            const std::string record = OwnerRecord(Self());
            struct stat st {};
            if (::write(fd.Get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
                ::fstat(fd.Get(), &st) != 0) {
                FError = errno != 0 ? errno : EIO;
                ::unlink(LockFile().c_str());
                return false;
            }
            FDevice = st.st_dev;
            FInode = st.st_ino;
            FHeld = true;
            ++HeldHere;
            return true;
        }
        FError = errno;
        if (FError != EEXIST)
            return false;
        const std::optional<TOwner> owner = ReadOwner();
        if (!owner)
            continue;
        if (!FFirstSeen)
            FFirstSeen = owner;
        if (!owner->Known || OwnerRuns(*owner))
            return false;
        RemoveIfAbandoned(*owner, [](const TOwner& Now) { return Now.Known && !OwnerRuns(Now); });
    }
    return false;
}

bool TLogLock::RemoveUnowned() {
    if (FHeld || !FFirstSeen || FFirstSeen->Known)
        return FHeld;
    return RemoveIfAbandoned(*FFirstSeen, [](const TOwner& Now) { return !Now.Known; });
}

void TLogLock::Release() {
    if (!FHeld)
        return;
    FHeld = false;
    --HeldHere;
    const std::optional<TOwner> now = ReadOwner();
    const TSelf self = Self();
    if (now && now->Device == FDevice && now->Inode == FInode && now->Known && now->Pid == self.Pid &&
        now->StartTime == self.StartTime)
        ::unlink(LockFile().c_str());
}

void WriteLog(const std::string& LogPath, std::string_view Message) {
    try {
        auto item = std::make_shared<TPendingLine>();
        item->Path = LogPath;
        item->Bytes = Stamp(Clock().Now()) + Utf8ToAnsi(Message) + "\r\n";
        std::unique_lock<std::mutex> lock(QueueLock);
        Queue.push_back(item);
        while (!item->Done) {
            if (Flushing) {
                QueueSignal.wait(lock);
                continue;
            }
            Flushing = true;
            std::deque<std::shared_ptr<TPendingLine>> batch;
            batch.swap(Queue);
            lock.unlock();
            {
                const TFlushEnd end(batch);
                FlushBatch(batch);
            }
            lock.lock();
        }
    } catch (...) {
        // Logging never raises.
    }
}

void CutLog(int Days) {
    std::unique_lock<std::mutex> held(FileLock);
    TLogLock lock;
    for (int waits = 0; !lock.TryAcquire(); ++waits) {
        if (lock.Error() != EEXIST)
            throw std::runtime_error("Cannot create the lock file \"" + LockFile() +
                                     "\": " + std::strerror(lock.Error()));
        if (waits == CutLockWaits) {
            // A lock file that names nobody is taken after the whole wait; a running owner's is not.
            if (lock.RemoveUnowned() && lock.TryAcquire())
                break;
            throw std::runtime_error("The log is locked by " + HolderText() + " (\"" + LockFile() + "\")");
        }
        // This process's writers go on while the cut waits for another process.
        held.unlock();
        WaitPumping(CutLockWaitMs);
        held.lock();
    }
    const TNoPumping work;
    try {
        CutOpenLog(Days);
    } catch (...) {
        lock.Release();
        LastRelease = TickCount();
        throw;
    }
    lock.Release();
    LastRelease = TickCount();
}

bool ClearLog() {
    {
        const std::lock_guard<std::mutex> held(FileLock);
        const TNoPumping work;
        TLogLock lock;
        if (!lock.TryAcquire()) {
            if (lock.Error() == EEXIST)
                return false;
            throw std::runtime_error("Cannot create the file \"" + LockFile() +
                                     "\": " + std::strerror(lock.Error()));
        }
        WriteFileAtomic(LogFile(), "", LogFileMode);
    }
    // After the lock is gone: the writer takes it itself.
    WriteLog(LogFile(), "Logfile cleared.");
    return true;
}

} // namespace kelvora
