#include "cloud/CloudBackend.h"

namespace kelvora {

void SetSyncMarker(TWLResult& Result, std::int32_t Marker) {
    Result.Code = Marker;
    // The misspelling is the text callers have always been shown.
    Result.Text = "Error: Unexpexted (" + std::to_string(Marker) + ")";
}

TWLResult TCloudBackend::Sync() {
    TWLResult result;
    Sync(result);
    return result;
}

TWLResult TCloudBackend::NewTask(const std::string& Title, std::int64_t ListID, bool Starred) {
    TWLResult result;
    NewTask(Title, ListID, Starred, result);
    return result;
}

TWLResult TCloudBackend::Save(std::int64_t TaskID) {
    TWLResult result;
    Save(TaskID, result);
    return result;
}

TWLResult TCloudBackend::Delete(std::int64_t TaskID) {
    TWLResult result;
    Delete(TaskID, result);
    return result;
}

TTask TCloudBackend::FindTask(std::int64_t TaskID) const {
    TTask found;
    for (const TList& list : Lists())
        for (const TTask& task : list.Tasks)
            if (task.ID == TaskID)
                found = task;
    return found;
}

} // namespace kelvora
