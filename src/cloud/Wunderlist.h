#pragma once

#include "cloud/CloudBackend.h"
#include "cloud/JSONReader.h"
#include "shell/Settings.h"

#include <cstdint>
#include <string>

namespace kelvora {

class THTTPClient;

// The Wunderlist-style cloud client (REST API v1, OAuth) and its cache of lists and tasks. Every
// Sync first trades the authorization code for an access token.
class TWunderlist : public TCloudBackend {
public:
    // Create: keeps the authorization code and runs one Sync whose result is dropped. Only an error
    // that escapes that Sync makes construction fail.
    TWunderlist(std::string Authcode, TCloudSettings Config);
    ~TWunderlist() override;

    TLists& Lists() override { return FLists; }
    const TLists& Lists() const override { return FLists; }
    const std::string& Token() const { return FToken; }

    // The outcome of an error that escapes (TJSONError from Save's answer, std::bad_alloc) is in
    // `Result` as far as the operation came; a Sync's progress markers (910 to 915) tell where.
    void Sync(TWLResult& Result) override;
    void NewTask(const std::string& ATitle, std::int64_t AListId, bool AStarred, TWLResult& Result) override;
    void Save(std::int64_t ATaskId, TWLResult& Result) override;
    void Delete(std::int64_t ATaskId, TWLResult& Result) override;
    using TCloudBackend::Delete;
    using TCloudBackend::NewTask;
    using TCloudBackend::Save;
    using TCloudBackend::Sync;

private:
    // Sync without the clean-up of the memory its transfers leave behind.
    void Fetch(TWLResult& Result);
    // The guarded "Init SSL" step: on failure fills Result with Process, 900 and the message.
    static bool InitSSL(THTTPClient& Client, const char* Process, TWLResult& Result);

    TLists FLists;
    std::string FLogin;
    std::string FAuthcode;
    std::string FToken;
    std::string FDebug;
    TCloudSettings FConfig;
};

// Fills `Task` from the text of one JSON task object when its "type" is "task"; leaves it alone
// otherwise. Throws TJSONError on a reader error, after setting the fields read before it.
void TaskFromJSON(const std::string& Text, TTask& Task);

} // namespace kelvora
