#pragma once

#include "cloud/CloudBackend.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelvora {

// The service's cloud client with its cache, shared by the connection threads, the timers and
// the service thread. Every operation that uses the client or changes its cache runs under the
// writer lock, held by a TWriter; readers never take it and read the last published copy of the
// cache instead, so a slow cloud never stalls them.
class TCloudCache {
public:
    TCloudCache();

    // The writer lock for one whole operation on the client; only a writer reaches the client.
    class TWriter {
    public:
        // A publishing writer publishes the client's cache once more here, also when the operation
        // raised, so that readers see what the client holds after every change.
        ~TWriter();
        TWriter(const TWriter&) = delete;
        TWriter& operator=(const TWriter&) = delete;

        // The client, or nullptr when there is none.
        TCloudBackend* Client() const { return FCache.FClient.get(); }
        // Replaces the client (nullptr frees it) and publishes its cache.
        void SetClient(std::unique_ptr<TCloudBackend> Client);
        // Publishes a copy of the client's current cache (an empty cache without a client).
        void Publish() { FCache.Publish(); }

    private:
        friend class TCloudCache;
        TWriter(TCloudCache& Cache, bool PublishAtEnd);

        TCloudCache& FCache;
        std::unique_lock<std::mutex> FLock;
        const bool FPublishAtEnd;
    };

    // For an operation that leaves the cache as it is: a new task, a deletion, the clean-up.
    TWriter Writer() { return TWriter(*this, false); }
    // For an operation that changes the cache: a Sync, an edit.
    TWriter PublishingWriter() { return TWriter(*this, true); }

    // The last published cache; never null.
    std::shared_ptr<const TLists> Snapshot() const;
    // Whether a client exists, as of the last publication.
    bool HasClient() const;

    // Commands that arrive while the service starts wait until the start has finished.
    void BeginStart();
    void EndStart();
    void WaitStarted() const;
    // Whether the start has finished, without waiting for it.
    bool Started() const;

private:
    // Only with the writer lock held.
    void Publish();

    std::mutex FWriter;
    std::unique_ptr<TCloudBackend> FClient;

    mutable std::mutex FPublishLock;
    std::shared_ptr<const TLists> FPublished;
    bool FPublishedClient = false;

    mutable std::mutex FStartLock;
    mutable std::condition_variable FStartSignal;
    bool FStarting = false;
};

} // namespace kelvora
