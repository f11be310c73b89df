/*
 * The client lives behind the writer mutex, while readers see only immutable copies of its lists,
 * swapped in under a second short mutex. A separate start flag with a condition variable lets
 * commands block until EndStart.
 */
#include "service/CloudCache.h"

namespace kelvora {

// An empty copy from the start keeps Snapshot non-null before any publication.
TCloudCache::TCloudCache() : FPublished(std::make_shared<const TLists>()) {}

TCloudCache::TWriter::TWriter(TCloudCache& Cache, bool PublishAtEnd)
    : FCache(Cache), FLock(Cache.FWriter), FPublishAtEnd(PublishAtEnd) {}

TCloudCache::TWriter::~TWriter() {
    if (!FPublishAtEnd)
        return;
    try {
        FCache.Publish();
    } catch (...) {
        // Only the copy's memory can run out here; readers keep the previous copy until the next
        // publication.
    }
}

void TCloudCache::TWriter::SetClient(std::unique_ptr<TCloudBackend> Client) {
    FCache.FClient = std::move(Client);
    FCache.Publish();
}

void TCloudCache::Publish() {
    // The copy is built before FPublishLock is taken, so readers wait only for the pointer swap.
    auto copy = FClient ? std::make_shared<const TLists>(FClient->Lists()) : std::make_shared<const TLists>();
    std::lock_guard<std::mutex> guard(FPublishLock);
    FPublished = std::move(copy);
    FPublishedClient = FClient != nullptr;
}

std::shared_ptr<const TLists> TCloudCache::Snapshot() const {
    std::lock_guard<std::mutex> guard(FPublishLock);
    return FPublished;
}

bool TCloudCache::HasClient() const {
    std::lock_guard<std::mutex> guard(FPublishLock);
    return FPublishedClient;
}

void TCloudCache::BeginStart() {
    std::lock_guard<std::mutex> guard(FStartLock);
    FStarting = true;
}

void TCloudCache::EndStart() {
    {
        std::lock_guard<std::mutex> guard(FStartLock);
        FStarting = false;
    }
    // Every waiter is woken; each rechecks FStarting under the lock through the wait predicate.
    FStartSignal.notify_all();
}

bool TCloudCache::Started() const {
    std::lock_guard<std::mutex> guard(FStartLock);
    return !FStarting;
}

void TCloudCache::WaitStarted() const {
    std::unique_lock<std::mutex> lock(FStartLock);
    FStartSignal.wait(lock, [this] { return !FStarting; });
}

} // namespace kelvora
