#include "shell/Log.h"

#include "platform/Clock.h"
#include "platform/Codepage.h"
#include "platform/Files.h"
#include "shell/Paths.h"
#include "shell/TextUtils.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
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

std::mutex ShutdownLock;
std::condition_variable ShutdownSignal;
std::atomic<bool> ShutdownFlag{false};

std::mutex PumpLock;
std::function<void(int)> PumpRunner;
std::thread::id PumpThread;

// Held by whoever touches the log file in this process: the flushing writer or the cut.
std::mutex FileLock;
std::uint64_t LastRelease = 0;

struct TPendingLine {
    std::string Path;
    std::string Bytes;
    bool Done = false;
};

std::mutex QueueLock;
std::condition_variable QueueSignal;
std::deque<std::shared_ptr<TPendingLine>> Queue;
bool Flushing = false;

bool LockFileExists() {
    struct stat st {};
    return ::lstat(LockFile().c_str(), &st) == 0;
}

void RemoveLockFile() {
    if (LockFileExists())
        ::unlink(LockFile().c_str());
}

bool TryCreateLock() {
    TFileHandle fd(::open(LockFile().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640));
    return fd.Valid();
}

// Short pause that still keeps the console's event loop running when called there.
void PauseBriefly() {
    if (ShutdownRequested())
        return;
    {
        std::lock_guard<std::mutex> guard(PumpLock);
        if (PumpRunner && std::this_thread::get_id() == PumpThread) {
            PumpRunner(1);
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// Takes the lock by exclusive creation; polls for its release until the budget is spent.
bool AcquireWriterLock() {
    const std::uint64_t sincePrevious = TickCount() - LastRelease;
    if (sincePrevious < ReacquirePauseMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(ReacquirePauseMs - sincePrevious));
    const std::uint64_t deadline = TickCount() + LockBudgetMs;
    for (;;) {
        if (TryCreateLock())
            return true;
        if (errno != EEXIST)
            return false;
        if (TickCount() >= deadline || ShutdownRequested())
            return false;
        PauseBriefly();
    }
}

bool AppendToFile(const std::string& path, const std::string& bytes) {
    TFileHandle fd = OpenCreating(path, O_WRONLY | O_APPEND | O_CLOEXEC, LogFileMode);
    if (!fd.Valid())
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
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
void FlushBatch(const std::deque<std::shared_ptr<TPendingLine>>& batch) {
    std::lock_guard<std::mutex> guard(FileLock);
    std::size_t i = 0;
    while (i < batch.size()) {
        const std::string& path = batch[i]->Path;
        std::string bytes;
        std::size_t j = i;
        for (; j < batch.size() && batch[j]->Path == path; ++j)
            bytes += batch[j]->Bytes;
        try {
            ForceDirectories(ExtractFilePath(path), 0750);
            if (AcquireWriterLock())
                AppendToFile(path, bytes);
        } catch (...) {
            // A line that cannot be written is lost.
        }
        RemoveLockFile();
        LastRelease = TickCount();
        i = j;
    }
}

std::string Stamp(const TDateTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%d %02d:%02d:%02d ->   ", t.Day, t.Month, t.Year, t.Hour,
                  t.Minute, t.Second);
    return buf;
}

// Reads "d.m.y" (decimal numbers) as a calendar date.
bool ParseStampDate(const std::string& text, int& day, int& month, int& year) {
    int parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t digits = 0;
    for (char c : text) {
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
    day = parts[0];
    month = parts[1];
    year = parts[2];
    return IsValidDate(year, month, day);
}

} // namespace

void WriteLog(const std::string& logPath, std::string_view message) {
    try {
        auto item = std::make_shared<TPendingLine>();
        item->Path = logPath;
        item->Bytes = Stamp(Clock().Now()) + Utf8ToAnsi(message) + "\r\n";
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
            FlushBatch(batch);
            lock.lock();
            for (auto& line : batch)
                line->Done = true;
            Flushing = false;
            QueueSignal.notify_all();
        }
    } catch (...) {
        // Logging never raises.
    }
}

void CutLog(int days) {
    std::lock_guard<std::mutex> guard(FileLock);
    bool locked = false;
    for (int waits = 0; waits <= 11; ++waits) {
        if (TryCreateLock()) {
            locked = true;
            break;
        }
        if (errno != EEXIST || waits == 11)
            break;
        WaitPumping(2000);
    }
    if (!locked) {
        // After the last wait the lock is taken anyway; a lock file that cannot be made is an error.
        TFileHandle fd(::open(LockFile().c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0640));
        if (!fd.Valid())
            throw std::runtime_error("Cannot create lock file \"" + LockFile() + "\"");
    }
    try {
        const std::vector<std::string> lines = SplitLines(ReadFileBytes(LogFile()));
        const TDateTime now = Clock().Now();
        const std::int64_t limit = LocalSerialSeconds(now) - static_cast<std::int64_t>(days) * 86400;
        std::string kept;
        for (const std::string& line : lines) {
            const std::size_t blank = line.find(' ');
            const std::string head = blank == std::string::npos ? std::string() : Trim(line.substr(0, blank));
            int d, m, y;
            if (!ParseStampDate(head, d, m, y))
                continue;
            if (limit > DaysFromCivil(y, m, d) * 86400)
                continue;
            kept += line;
            kept += "\r\n";
        }
        WriteFileAtomic(LogFile(), kept, LogFileMode);
    } catch (...) {
        RemoveLockFile();
        LastRelease = TickCount();
        throw;
    }
    RemoveLockFile();
    LastRelease = TickCount();
}

void WaitPumping(int ms) {
    if (ms <= 0)
        return;
    const std::uint64_t deadline = TickCount() + static_cast<std::uint64_t>(ms);
    std::function<void(int)> runner;
    {
        std::lock_guard<std::mutex> guard(PumpLock);
        if (PumpRunner && std::this_thread::get_id() == PumpThread)
            runner = PumpRunner;
    }
    if (runner) {
        for (;;) {
            const std::uint64_t now = TickCount();
            if (now >= deadline || ShutdownRequested())
                return;
            runner(static_cast<int>(deadline - now));
        }
    }
    std::unique_lock<std::mutex> lock(ShutdownLock);
    ShutdownSignal.wait_for(lock, std::chrono::milliseconds(ms), [] { return ShutdownFlag.load(); });
}

void RequestShutdown() {
    {
        std::lock_guard<std::mutex> guard(ShutdownLock);
        ShutdownFlag = true;
    }
    ShutdownSignal.notify_all();
}

bool ShutdownRequested() {
    return ShutdownFlag.load();
}

void ResetShutdown() {
    std::lock_guard<std::mutex> guard(ShutdownLock);
    ShutdownFlag = false;
}

void SetPumpHook(std::function<void(int)> runner) {
    std::lock_guard<std::mutex> guard(PumpLock);
    PumpRunner = std::move(runner);
    PumpThread = std::this_thread::get_id();
}

} // namespace kelvora
