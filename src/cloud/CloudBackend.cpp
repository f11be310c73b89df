#include "cloud/CloudBackend.h"

namespace kelvora {

void SetSyncMarker(TWLResult& Result, std::int32_t Marker) {
    Result.Code = Marker;
    // The misspelling is the text callers have always been shown.
    Result.Text = "Error: Unexpexted (" + std::to_string(Marker) + ")";
}

TWLResult TCloudBackend::Sync() {
    TWLResult Result;
    Sync(Result);
    return Result;
}

TWLResult TCloudBackend::NewTask(const std::string& Title, std::int64_t ListID, bool Starred) {
    TWLResult Result;
    NewTask(Title, ListID, Starred, Result);
    return Result;
}

TWLResult TCloudBackend::Save(std::int64_t TaskID) {
    TWLResult Result;
    Save(TaskID, Result);
    return Result;
}

TWLResult TCloudBackend::Delete(std::int64_t TaskID) {
    TWLResult Result;
    Delete(TaskID, Result);
    return Result;
}

TTask TCloudBackend::FindTask(std::int64_t TaskID) const {
    TTask Found;
    for (const TList& List : Lists())
        for (const TTask& Task : List.Tasks)
            if (Task.ID == TaskID)
                Found = Task;
    return Found;
}

} // namespace kelvora
