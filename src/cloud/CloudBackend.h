#pragma once

#include "cloud/CompactText.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

// A cached task: 32 bytes plus its title, which a Sync stores in one block with the other titles of
// its answer, since a cache holds every task for hours.
struct TTask {
    std::int64_t ID = 0;
    TCompactText Title;
    std::int64_t List = 0;
    bool Starred = false;
    bool Completed = false;
    std::int32_t Revision = 0;
};

struct TList {
    std::int64_t ID = 0;
    std::string Title;
    std::vector<TTask> Tasks;
};

using TLists = std::vector<TList>;

// The outcome of one client operation: the operation or failing step, the HTTP status (or -1, 900,
// 910..915), and the status line, an error message or a progress marker text.
struct TWLResult {
    std::string Process;
    std::int32_t Code = 0;
    std::string Text;
};

// Sets Code and Text to a progress marker of Sync (910 to 915), which survives only when an
// unexpected error escapes and then tells how far Sync came.
void SetSyncMarker(TWLResult& Result, std::int32_t Marker);

// A cloud back-end: one account's lists and tasks, cached, and the operations on them. The service,
// its commands, the clean-up, "Clean now" and the front ends know the cloud only through this, so
// they cannot tell the back-ends apart; MakeCloudBackend picks one from the settings.
//
// Successes answer as the Wunderlist-style API does (Sync 200, a new task 201, a save 200, a
// deletion 204). Not thread-safe: the owner serialises every operation and every access to Lists().
class TCloudBackend {
public:
    virtual ~TCloudBackend() = default;

    // The cache as the last Sync left it. A caller edits a task here, then saves it.
    virtual TLists& Lists() = 0;
    virtual const TLists& Lists() const = 0;

    // Each writes its outcome field by field into `Result` as it goes, so after an error that
    // escapes, `Result` tells how far the operation came.
    //
    // Rebuilds the cache from the cloud.
    virtual void Sync(TWLResult& Result) = 0;
    virtual void NewTask(const std::string& Title, std::int64_t ListID, bool Starred, TWLResult& Result) = 0;
    // Sends the cached task with this ID as the caller changed it; a changed List moves it.
    virtual void Save(std::int64_t TaskID, TWLResult& Result) = 0;
    virtual void Delete(std::int64_t TaskID, TWLResult& Result) = 0;

    // The same, answering the outcome.
    TWLResult Sync();
    TWLResult NewTask(const std::string& Title, std::int64_t ListID, bool Starred);
    TWLResult Save(std::int64_t TaskID);
    TWLResult Delete(std::int64_t TaskID);

    // A copy of the last cached task with that ID, or an empty record (ID 0).
    TTask FindTask(std::int64_t TaskID) const;

protected:
    TCloudBackend() = default;
    TCloudBackend(const TCloudBackend&) = delete;
    TCloudBackend& operator=(const TCloudBackend&) = delete;
};

} // namespace kelvora
