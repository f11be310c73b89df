/*
 * Keeps the simulator's shared state behind one mutex: it numbers TLS connections, logs each
 * incoming API request in a bounded record, hands back the first fault rule that matches the
 * request, and finds lists and tasks by id. Receive logs a request before any fault is applied, so
 * requests that are made to fail still show in the record.
 */
#include "SimStore.h"

#include "SimSupport.h"

namespace kelvora {

using namespace sim;

TSimAnswer SimErrorAnswer(int Status, std::string_view Error, std::string_view Message) {
    TJson body = {{"error", Error}};
    if (!Message.empty())
        body["message"] = Message;
    return JsonAnswer(Status, body);
}

// FSeed is declared before FLists and FTasks, so it is already built when they copy its lists and
// tasks.
TSimStore::TSimStore(TSimSeed Seed) : FSeed(std::move(Seed)), FLists(FSeed.Lists), FTasks(FSeed.Tasks) {}

std::int64_t TSimStore::OpenConnection() {
    std::lock_guard lock(FLock);
    return ++FTlsConnections;
}

std::optional<TSimFault> TSimStore::Receive(std::int64_t Connection, const TSimRequest& Request) {
    std::string_view path, query;
    SplitTarget(Request.Target, path, query);
    TRecord record{Connection, Request, std::nullopt};
    // The body is cut before the lock is taken, which keeps the locked part short; a 70 KiB body
    // keeps its first 64 KiB and its full size.
    if (record.Request.Body.size() > SimRecordBodyLimit) {
        record.FullBodySize = record.Request.Body.size();
        record.Request.Body.resize(SimRecordBodyLimit);
    }
    std::lock_guard lock(FLock);
    FRecords.push_back(std::move(record));
    if (FRecords.size() > SimRecordLimit)
        FRecords.pop_front();
    // Rules are tried in the order they were added. The copy is taken before erase, which
    // invalidates the iterator. A Times of 0 is neither erased nor counted down.
    for (auto it = FFaults.begin(); it != FFaults.end(); ++it) {
        if ((it->Method && *it->Method != Request.Method) || (it->Path && *it->Path != path) ||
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

TSimList* TSimStore::FindList(std::int64_t Id) {
    const auto it = std::find_if(FLists.begin(), FLists.end(), [&](const TSimList& L) { return L.ID == Id; });
    return it == FLists.end() ? nullptr : &*it;
}

TSimTask* TSimStore::FindTask(std::int64_t Id) {
    const auto it = std::find_if(FTasks.begin(), FTasks.end(), [&](const TSimTask& T) { return T.ID == Id; });
    return it == FTasks.end() ? nullptr : &*it;
}

} // namespace kelvora
