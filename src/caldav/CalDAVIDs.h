#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>

namespace kelvora {

// The lasting IDs of the CalDAV lists and tasks, kept in one file of the data folder so that a
// list or task keeps its ID across syncs, restarts and moves, and scripts and the clean-up's list
// setting can rely on it. IDs are small positive integers below 2^31, handed out in rising order
// and never again once handed out; the file is JSON, mode 0600, replaced atomically. A list's key
// is its collection's path; a task's key is its UID (so a move keeps it), with the collection's
// path added for a second resource that carries the same UID.
class TCalDAVIDs {
public:
    explicit TCalDAVIDs(std::string Path);

    // Runs `Work` on the current IDs under an exclusive lock shared with every other process that
    // uses the same file (the service, the console, kelvoractl): the file is read again when
    // another process changed it, and written back when `Work` handed out or forgot an ID. A
    // missing or unreadable file starts the numbering afresh and logs one line saying so, unless it
    // is missing because no ID was ever handed out (a first start). Throws
    // std::runtime_error when the lock or the file cannot be written.
    void Update(const std::function<void()>& Work);

    // The ID of the list or task with this key; a new one on first sight. Only within Update.
    std::int32_t List(const std::string& Key);
    std::int32_t Task(const std::string& Key);
    // The task ID of this key, 0 when it has none. Only within Update.
    std::int32_t KnownTask(const std::string& Key) const;
    // Forgets every key not among these. Only within Update.
    void KeepOnly(const std::unordered_set<std::string>& Lists, const std::unordered_set<std::string>& Tasks);

private:
    std::int32_t Assign(std::unordered_map<std::string, std::int32_t>& Map, const std::string& Key);
    void Load(bool HandedOutBefore);
    void Save();

    std::string FPath;
    std::int64_t FNext = 1;
    std::unordered_map<std::string, std::int32_t> FLists;
    std::unordered_map<std::string, std::int32_t> FTasks;
    bool FLoaded = false;
    bool FChanged = false;
    // The file as last read or written by this process, to see another process's change.
    ino_t FInode = 0;
    timespec FModified{};
    off_t FSize = -1;
};

} // namespace kelvora
