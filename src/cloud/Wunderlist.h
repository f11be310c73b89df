#pragma once

#include "cloud/JSONReader.h"
#include "shell/Settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

class THTTPClient;

struct TTask {
    std::int64_t ID = 0;
    std::string Title;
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

// The cloud client and its cache of lists and tasks. Not thread-safe: the owner serialises every
// operation and every access to Lists().
class TWunderlist {
public:
    // Create: keeps the authorization code and runs one Sync whose result is dropped. Only an error
    // that escapes that Sync makes construction fail.
    TWunderlist(std::string Authcode, TCloudSettings Config);
    virtual ~TWunderlist();
    TWunderlist(const TWunderlist&) = delete;
    TWunderlist& operator=(const TWunderlist&) = delete;

    TLists& Lists() { return FLists; }
    const TLists& Lists() const { return FLists; }
    const std::string& Token() const { return FToken; }

    // Each writes its outcome field by field into `Result` as it goes, so after an error that escapes
    // (TJSONError from Save's answer, std::bad_alloc) `Result` tells how far the operation came.
    void Sync(TWLResult& Result);
    // The task operations keep their established parameter names (aTitle, aListID, aStarred,
    // aTaskID), hence NOLINT.
    // NOLINTNEXTLINE(readability-identifier-naming)
    void NewTask(const std::string& aTitle, std::int64_t aListID, bool aStarred, TWLResult& Result);
    // NOLINTNEXTLINE(readability-identifier-naming)
    void Save(std::int64_t aTaskID, TWLResult& Result);
    // NOLINTNEXTLINE(readability-identifier-naming)
    void Delete(std::int64_t aTaskID, TWLResult& Result);

    TWLResult Sync();
    // NOLINTNEXTLINE(readability-identifier-naming)
    TWLResult NewTask(const std::string& aTitle, std::int64_t aListID, bool aStarred);
    // NOLINTNEXTLINE(readability-identifier-naming)
    TWLResult Save(std::int64_t aTaskID);
    // NOLINTNEXTLINE(readability-identifier-naming)
    TWLResult Delete(std::int64_t aTaskID);

    // A copy of the last cached task with that ID, or an empty record (ID 0).
    // NOLINTNEXTLINE(readability-identifier-naming)
    TTask FindTask(std::int64_t aTaskID) const;

private:
    // The guarded "Init SSL" step: on failure fills Result with Process, 900 and the message.
    static bool InitSSL(THTTPClient& Client, const char* Process, TWLResult& Result);

    TLists FLists;
    std::string FLogin;
    std::string FAuthcode;
    std::string FToken;
    std::string FDebug;
    TCloudSettings FConfig;
};

// Sets Code and Text to a progress marker of Sync (910 to 915), which survives only when an
// unexpected error escapes and then tells how far Sync came.
void SetSyncMarker(TWLResult& Result, std::int32_t Marker);

// Fills `Task` from the text of one JSON task object when its "type" is "task"; leaves it alone
// otherwise. Throws TJSONError on a reader error, after setting the fields read before it.
void TaskFromJSON(const std::string& Text, TTask& Task);

} // namespace kelvora
