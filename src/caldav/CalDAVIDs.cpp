#include "caldav/CalDAVIDs.h"

#include "platform/Files.h"
#include "shell/Log.h"
#include "shell/Paths.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

constexpr int FileFormat = 1;

// The exclusive lock on the lock file beside the ID file, released on every path. Made by root
// (the console, kelvoractl), it still belongs to the data folder's owner, the service's user.
// The lock file also remembers whether IDs were ever handed out: it is created empty and marked
// once the ID file holds an ID, so that a missing ID file can tell a first start from a lost file.
class TFileLock {
public:
    explicit TFileLock(const std::string& Path) : FFile(OpenCreating(Path, O_RDWR | O_CLOEXEC, 0600)) {
        if (!FFile.Valid())
            throw std::runtime_error("Cannot open the lock file \"" + Path + "\": " + std::strerror(errno));
        while (::flock(FFile.Get(), LOCK_EX) != 0)
            if (errno != EINTR)
                throw std::runtime_error("Cannot lock \"" + Path + "\": " + std::strerror(errno));
    }

    bool Marked() const {
        struct stat info {};
        return ::fstat(FFile.Get(), &info) == 0 && info.st_size > 0;
    }

    // Best effort: without the mark a later loss of the ID file goes unreported, nothing worse.
    void Mark() const {
        constexpr std::string_view Text = "IDs handed out\n";
        [[maybe_unused]] const ssize_t written = ::pwrite(FFile.Get(), Text.data(), Text.size(), 0);
    }

private:
    TFileHandle FFile;
};

bool SameTime(const timespec& A, const timespec& B) {
    return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

} // namespace

TCalDAVIDs::TCalDAVIDs(std::string Path) : FPath(std::move(Path)) {}

void TCalDAVIDs::Update(const std::function<void()>& Work) {
    const TFileLock lock(FPath + ".lock");
    // What a process killed while writing the file left behind.
    if (!FLoaded)
        RemoveStaleTemporaries(FPath);
    const bool handedOutBefore = lock.Marked();
    Load(handedOutBefore);
    FChanged = false;
    Work();
    if (FChanged)
        Save();
    if (!handedOutBefore && FNext > 1 && FileExists(FPath))
        lock.Mark();
}

std::int32_t TCalDAVIDs::List(const std::string& Key) {
    return Assign(FLists, Key);
}

std::int32_t TCalDAVIDs::Task(const std::string& Key) {
    return Assign(FTasks, Key);
}

std::int32_t TCalDAVIDs::KnownTask(const std::string& Key) const {
    const auto found = FTasks.find(Key);
    return found == FTasks.end() ? 0 : found->second;
}

std::int32_t TCalDAVIDs::Assign(std::unordered_map<std::string, std::int32_t>& Map, const std::string& Key) {
    if (const auto found = Map.find(Key); found != Map.end())
        return found->second;
    if (FNext > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Every CalDAV ID up to 2147483647 has been handed out (" + FPath + ")");
    const auto id = static_cast<std::int32_t>(FNext++);
    Map.emplace(Key, id);
    FChanged = true;
    return id;
}

void TCalDAVIDs::KeepOnly(const std::unordered_set<std::string>& Lists,
                          const std::unordered_set<std::string>& Tasks) {
    const auto prune = [&](std::unordered_map<std::string, std::int32_t>& Map,
                           const std::unordered_set<std::string>& Keep) {
        for (auto it = Map.begin(); it != Map.end();) {
            if (Keep.count(it->first)) {
                ++it;
            } else {
                it = Map.erase(it);
                FChanged = true;
            }
        }
    };
    prune(FLists, Lists);
    prune(FTasks, Tasks);
}

void TCalDAVIDs::Load(bool HandedOutBefore) {
    struct stat info {};
    if (::stat(FPath.c_str(), &info) != 0) {
        const int error = errno;
        // The IDs this process holds are the best record left; they are written back below.
        if (FLoaded)
            return;
        FLoaded = true;
        // On a first start there were no IDs to lose.
        if (error == ENOENT && HandedOutBefore)
            WriteLog(LogFile(), "CalDAV: no ID file at " + FPath +
                                    ": every list and task gets a new ID (check the clean-up's list IDs)");
        else if (error != ENOENT)
            WriteLog(LogFile(), "CalDAV: the ID file " + FPath + " cannot be read (" + std::strerror(error) +
                                    "): every list and task gets a new ID (check the clean-up's list IDs)");
        FChanged = true;
        return;
    }
    if (FLoaded && info.st_ino == FInode && info.st_size == FSize && SameTime(info.st_mtim, FModified))
        return;
    try {
        const nlohmann::json file = nlohmann::json::parse(ReadFileBytes(FPath));
        if (file.at("format").get<int>() != FileFormat)
            throw std::runtime_error("unknown format " + file.at("format").dump());
        std::int64_t next = file.at("next").get<std::int64_t>();
        std::unordered_map<std::string, std::int32_t> lists;
        std::unordered_map<std::string, std::int32_t> tasks;
        const auto readMap = [&](const nlohmann::json& Object,
                                 std::unordered_map<std::string, std::int32_t>& Map) {
            for (const auto& [Key, Value] : Object.items()) {
                const auto id = Value.get<std::int64_t>();
                if (id < 1 || id >= next)
                    throw std::runtime_error("ID " + std::to_string(id) + " lies outside 1 to " +
                                             std::to_string(next - 1));
                Map.emplace(Key, static_cast<std::int32_t>(id));
            }
        };
        readMap(file.at("lists"), lists);
        readMap(file.at("tasks"), tasks);
        // Another process may have handed out IDs this one has not seen; neither may be reused.
        FNext = std::max(FNext, next);
        FLists = std::move(lists);
        FTasks = std::move(tasks);
    } catch (const std::exception& error) {
        if (!FLoaded)
            WriteLog(LogFile(), "CalDAV: the ID file " + FPath + " cannot be read (" + error.what() +
                                    "): every list and task gets a new ID (check the clean-up's list IDs)");
        FChanged = true;
    }
    FLoaded = true;
    FInode = info.st_ino;
    FSize = info.st_size;
    FModified = info.st_mtim;
}

void TCalDAVIDs::Save() {
    nlohmann::json file = {{"format", FileFormat}, {"next", FNext}};
    file["lists"] = nlohmann::json::object();
    file["tasks"] = nlohmann::json::object();
    for (const auto& [Key, ID] : FLists)
        file["lists"][Key] = ID;
    for (const auto& [Key, ID] : FTasks)
        file["tasks"][Key] = ID;
    WriteFileAtomic(FPath, file.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
    struct stat info {};
    if (::stat(FPath.c_str(), &info) == 0) {
        FInode = info.st_ino;
        FSize = info.st_size;
        FModified = info.st_mtim;
    }
}

} // namespace kelvora
