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
        struct stat Info {};
        return ::fstat(FFile.Get(), &Info) == 0 && Info.st_size > 0;
    }

    // Best effort: without the mark a later loss of the ID file goes unreported, nothing worse.
    void Mark() const {
        constexpr std::string_view Text = "IDs handed out\n";
        [[maybe_unused]] const ssize_t Written = ::pwrite(FFile.Get(), Text.data(), Text.size(), 0);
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
    const TFileLock Lock(FPath + ".lock");
    // What a process killed while writing the file left behind.
    if (!FLoaded)
        RemoveStaleTemporaries(FPath);
    const bool HandedOutBefore = Lock.Marked();
    Load(HandedOutBefore);
    FChanged = false;
    Work();
    if (FChanged)
        Save();
    if (!HandedOutBefore && FNext > 1 && FileExists(FPath))
        Lock.Mark();
}

std::int32_t TCalDAVIDs::List(const std::string& Key) {
    return Assign(FLists, Key);
}

std::int32_t TCalDAVIDs::Task(const std::string& Key) {
    return Assign(FTasks, Key);
}

std::int32_t TCalDAVIDs::KnownTask(const std::string& Key) const {
    const auto Found = FTasks.find(Key);
    return Found == FTasks.end() ? 0 : Found->second;
}

std::int32_t TCalDAVIDs::Assign(std::unordered_map<std::string, std::int32_t>& Map, const std::string& Key) {
    if (const auto Found = Map.find(Key); Found != Map.end())
        return Found->second;
    if (FNext > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Every CalDAV ID up to 2147483647 has been handed out (" + FPath + ")");
    const auto ID = static_cast<std::int32_t>(FNext++);
    Map.emplace(Key, ID);
    FChanged = true;
    return ID;
}

void TCalDAVIDs::KeepOnly(const std::unordered_set<std::string>& Lists,
                          const std::unordered_set<std::string>& Tasks) {
    const auto Prune = [&](std::unordered_map<std::string, std::int32_t>& Map,
                           const std::unordered_set<std::string>& Keep) {
        for (auto It = Map.begin(); It != Map.end();) {
            if (Keep.count(It->first)) {
                ++It;
            } else {
                It = Map.erase(It);
                FChanged = true;
            }
        }
    };
    Prune(FLists, Lists);
    Prune(FTasks, Tasks);
}

void TCalDAVIDs::Load(bool HandedOutBefore) {
    struct stat Info {};
    if (::stat(FPath.c_str(), &Info) != 0) {
        const int Error = errno;
        // The IDs this process holds are the best record left; they are written back below.
        if (FLoaded)
            return;
        FLoaded = true;
        // On a first start there were no IDs to lose.
        if (Error == ENOENT && HandedOutBefore)
            WriteLog(LogFile(), "CalDAV: no ID file at " + FPath +
                                    ": every list and task gets a new ID (check the clean-up's list IDs)");
        else if (Error != ENOENT)
            WriteLog(LogFile(), "CalDAV: the ID file " + FPath + " cannot be read (" + std::strerror(Error) +
                                    "): every list and task gets a new ID (check the clean-up's list IDs)");
        FChanged = true;
        return;
    }
    if (FLoaded && Info.st_ino == FInode && Info.st_size == FSize && SameTime(Info.st_mtim, FModified))
        return;
    try {
        const nlohmann::json File = nlohmann::json::parse(ReadFileBytes(FPath));
        if (File.at("format").get<int>() != FileFormat)
            throw std::runtime_error("unknown format " + File.at("format").dump());
        std::int64_t Next = File.at("next").get<std::int64_t>();
        std::unordered_map<std::string, std::int32_t> Lists;
        std::unordered_map<std::string, std::int32_t> Tasks;
        const auto ReadMap = [&](const nlohmann::json& Object,
                                 std::unordered_map<std::string, std::int32_t>& Map) {
            for (const auto& [Key, Value] : Object.items()) {
                const auto ID = Value.get<std::int64_t>();
                if (ID < 1 || ID >= Next)
                    throw std::runtime_error("ID " + std::to_string(ID) + " lies outside 1 to " +
                                             std::to_string(Next - 1));
                Map.emplace(Key, static_cast<std::int32_t>(ID));
            }
        };
        ReadMap(File.at("lists"), Lists);
        ReadMap(File.at("tasks"), Tasks);
        // Another process may have handed out IDs this one has not seen; neither may be reused.
        FNext = std::max(FNext, Next);
        FLists = std::move(Lists);
        FTasks = std::move(Tasks);
    } catch (const std::exception& Error) {
        if (!FLoaded)
            WriteLog(LogFile(), "CalDAV: the ID file " + FPath + " cannot be read (" + Error.what() +
                                    "): every list and task gets a new ID (check the clean-up's list IDs)");
        FChanged = true;
    }
    FLoaded = true;
    FInode = Info.st_ino;
    FSize = Info.st_size;
    FModified = Info.st_mtim;
}

void TCalDAVIDs::Save() {
    nlohmann::json File = {{"format", FileFormat}, {"next", FNext}};
    File["lists"] = nlohmann::json::object();
    File["tasks"] = nlohmann::json::object();
    for (const auto& [Key, ID] : FLists)
        File["lists"][Key] = ID;
    for (const auto& [Key, ID] : FTasks)
        File["tasks"][Key] = ID;
    WriteFileAtomic(FPath, File.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
    struct stat Info {};
    if (::stat(FPath.c_str(), &Info) == 0) {
        FInode = Info.st_ino;
        FSize = Info.st_size;
        FModified = Info.st_mtim;
    }
}

} // namespace kelvora
