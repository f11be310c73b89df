#pragma once

#include "cloud/Wunderlist.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelvora {

// The service's cloud client with its cache, shared by the connection threads, the timers and
// the service thread. Every operation that uses the client or changes its cache runs under the
// writer lock; readers never take it and read the last published copy of the cache instead, so a
// slow cloud never stalls them.
class TCloudCache {
public:
    TCloudCache();

    // Held for a whole operation on the client.
    std::unique_lock<std::mutex> LockWriter() { return std::unique_lock<std::mutex>(FWriter); }

    // The client, or nullptr when there is none. Only with the writer lock held.
    TWunderlist* Client() const { return FClient.get(); }
    // Replaces the client (nullptr frees it) and publishes its cache. Only with the writer lock held.
    void SetClient(std::unique_ptr<TWunderlist> client);
    // Publishes a copy of the client's current cache (an empty cache without a client). Only with
    // the writer lock held.
    void Publish();

    // The last published cache; never null.
    std::shared_ptr<const TLists> Snapshot() const;
    // Whether a client exists, as of the last publication.
    bool HasClient() const;

    // Commands that arrive while the service starts wait until the start has finished.
    void BeginStart();
    void EndStart();
    void WaitStarted() const;

private:
    std::mutex FWriter;
    std::unique_ptr<TWunderlist> FClient;

    mutable std::mutex FPublishLock;
    std::shared_ptr<const TLists> FPublished;
    bool FPublishedClient = false;

    mutable std::mutex FStartLock;
    mutable std::condition_variable FStartSignal;
    bool FStarting = false;
};

} // namespace kelvora
