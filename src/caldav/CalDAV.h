#pragma once

#include "caldav/CalDAVIDs.h"
#include "cloud/CloudBackend.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvora {

class TDAVSession;

// The "CalDAV" settings, and where the lasting IDs live.
struct TCalDAVConfig {
    // https://host[:port]/path: the server root, a principal, a calendar home or one collection.
    // Plain http only to a loopback address.
    std::string URL;
    std::string User;
    std::string Password;
    // PEM file of trusted roots instead of the system's; empty: the system's.
    std::string CAFile;
    // The ID file in the data folder.
    std::string IDFile;
};

// The task lists of a CalDAV server (VTODO collections) as a cloud back-end, with the same results
// as TWunderlist, so that the service, the commands and the clean-up cannot tell them apart.
// A list is a calendar collection that supports VTODO; a task is one calendar object resource.
// Not thread-safe: the owner serialises every operation and every access to Lists().
class TCalDAV : public TCloudBackend {
public:
    // Makes no request: the first Sync finds the lists.
    explicit TCalDAV(TCalDAVConfig Config);
    ~TCalDAV() override;

    TLists& Lists() override { return FLists; }
    const TLists& Lists() const override { return FLists; }

    // Each writes its outcome field by field into `Result` as it goes, as TWunderlist's do.
    // Sync rebuilds the cache: lists in ID order, each with its tasks in ID order. Only the first
    // Sync of a collection reads all of it; later ones ask what changed since (sync-collection, or
    // ETags compared) and fetch only that.
    void Sync(TWLResult& Result) override;
    // PUT of a new resource, refused by the server when the name exists. The cache is unchanged;
    // the task comes with the next Sync.
    void NewTask(const std::string& ATitle, std::int64_t AListId, bool AStarred, TWLResult& Result) override;
    // Sends the cached record as the caller changed it: its title, star and completion into the
    // resource (everything else of it stays), and a changed List moves it to that list. Refused
    // (412) when the resource changed at the server since the last Sync.
    void Save(std::int64_t ATaskId, TWLResult& Result) override;
    // DELETE, refused (412) when the resource changed at the server since the last Sync. The cache
    // is unchanged.
    void Delete(std::int64_t ATaskId, TWLResult& Result) override;
    using TCloudBackend::Delete;
    using TCloudBackend::NewTask;
    using TCloudBackend::Save;
    using TCloudBackend::Sync;

private:
    // One calendar object resource as last read.
    struct TResource {
        std::string Href; // as the server wrote it
        std::string ETag; // empty: unknown, read it again before changing it
        std::string Data;
        bool IsTask = false;
        std::string UID;
        TTask Task;
    };
    // One task list: a calendar collection and what this client holds of it.
    struct TCollection {
        std::string Path; // decoded path, the list's key
        std::string URL;
        std::string Title;
        std::int32_t ID = 0;
        bool Read = false; // its resources were read completely at least once
        // As of the last complete read; empty when the server offers none.
        std::string SyncToken;
        std::string CTag;
        // As the list of collections showed them in this Sync.
        std::string ListedToken;
        std::string ListedCTag;
        std::map<std::string, TResource> Resources; // by decoded path
    };

    using TResources = std::map<std::string, TResource>;

    std::unique_ptr<TDAVSession> Connect(const char* InitProcess, TWLResult& Result) const;
    bool Discover(TDAVSession& Session, TWLResult& Result);
    bool ListCollections(TDAVSession& Session, std::vector<TCollection>& Found, TWLResult& Result);
    bool ReadCollection(TDAVSession& Session, TCollection& Collection, TWLResult& Result);
    bool ReadChanges(TDAVSession& Session, TCollection& Collection, bool& Expired, TWLResult& Result);
    bool ReadByETags(TDAVSession& Session, TCollection& Collection, TWLResult& Result);
    bool ReadAll(TDAVSession& Session, TCollection& Collection, TWLResult& Result);
    // calendar-multiget of `Hrefs` into `Into`, in batches.
    bool Fetch(TDAVSession& Session, const TCollection& Collection, const std::vector<std::string>& Hrefs,
               TResources& Into, TWLResult& Result);
    // Turns one response with calendar-data into a resource of `Into`.
    void Take(const TCollection& Collection, const std::string& Href, const std::string& ETag,
              const std::string& Data, TResources& Into);
    // Reads one resource again (GET) when its ETag is unknown.
    bool Refresh(TDAVSession& Session, TCollection& Collection, const std::string& Key, TWLResult& Result);
    void AssignTaskIDs(bool Complete);
    void Publish(std::size_t Complete);
    TCollection* CollectionByID(std::int64_t ID);
    // The collection and key of the task with this ID, or nullptr.
    TCollection* LocateTask(std::int64_t ID, std::string& Key);
    std::string ResourceKey(const TCollection& Collection, const std::string& Href) const;

    TCalDAVConfig FConfig;
    TLists FLists;
    std::vector<TCollection> FCollections; // in ID order
    // Where discovery found the collections: a calendar home, or one collection URL.
    std::string FHomeURL;
    bool FSingleCollection = false;
    // Which change marks the list of collections asks for: both until the server showed which it
    // offers, then the sync-token alone where there is one, else the collection tag alone.
    bool FAskSyncToken = true;
    bool FAskCTag = true;
    TCalDAVIDs FIDs;
};

} // namespace kelvora
