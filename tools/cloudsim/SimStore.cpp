#include "SimStore.h"

#include "SimSupport.h"

namespace kelvora {

using namespace sim;

TSimAnswer SimErrorAnswer(int status, std::string_view error, std::string_view message) {
    TJson body = {{"error", error}};
    if (!message.empty())
        body["message"] = message;
    return JsonAnswer(status, body);
}

TSimStore::TSimStore(TSimSeed seed) : FSeed(std::move(seed)), FLists(FSeed.Lists), FTasks(FSeed.Tasks) {}

std::int64_t TSimStore::OpenConnection() {
    std::lock_guard lock(FLock);
    return ++FTlsConnections;
}

std::optional<TSimFault> TSimStore::Receive(std::int64_t connection, const TSimRequest& request) {
    std::string_view path, query;
    SplitTarget(request.Target, path, query);
    TRecord record{connection, request, std::nullopt};
    if (record.Request.Body.size() > SimRecordBodyLimit) {
        record.FullBodySize = record.Request.Body.size();
        record.Request.Body.resize(SimRecordBodyLimit);
    }
    std::lock_guard lock(FLock);
    FRecords.push_back(std::move(record));
    if (FRecords.size() > SimRecordLimit)
        FRecords.pop_front();
    for (auto it = FFaults.begin(); it != FFaults.end(); ++it) {
        if ((it->Method && *it->Method != request.Method) || (it->Path && *it->Path != path) ||
            (it->Query && *it->Query != query))
            continue;
        TSimFault fault = *it;
        if (it->Times == 1)
            FFaults.erase(it);
        else if (it->Times > 1)
            --it->Times;
        return fault;
    }
    return std::nullopt;
}

TSimList* TSimStore::FindList(std::int64_t id) {
    const auto it = std::find_if(FLists.begin(), FLists.end(), [&](const TSimList& l) { return l.ID == id; });
    return it == FLists.end() ? nullptr : &*it;
}

TSimTask* TSimStore::FindTask(std::int64_t id) {
    const auto it = std::find_if(FTasks.begin(), FTasks.end(), [&](const TSimTask& t) { return t.ID == id; });
    return it == FTasks.end() ? nullptr : &*it;
}

} // namespace kelvora
