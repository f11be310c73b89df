#include "service/HandlerPool.h"

#include <system_error>

namespace kelvora {

THandlerPool::THandlerPool(std::size_t MaxThreads) : FMaxThreads(MaxThreads) {
    FWorkers.reserve(MaxThreads);
}

THandlerPool::~THandlerPool() {
    Stop();
}

bool THandlerPool::Submit(TJob Job) {
    std::unique_lock<std::mutex> lock(FLock);
    if (FStopping)
        return false;
    if (!FIdle.empty()) {
        TWorker* worker = FIdle.back();
        FIdle.pop_back();
        worker->Job = std::move(Job);
        lock.unlock();
        worker->Wake.notify_one();
        return true;
    }
    if (FWorkers.size() < FMaxThreads) {
        try {
            // The new thread takes its first job once this lock is released.
            auto worker = std::make_unique<TWorker>();
            TWorker* self = worker.get();
            worker->Thread = std::thread([this, self] { Work(*self); });
            worker->Job = std::move(Job);
            FWorkers.push_back(std::move(worker));
            return true;
        } catch (const std::system_error&) {
            if (FWorkers.empty())
                return false;
        }
    }
    FQueue.push_back(std::move(Job));
    return true;
}

void THandlerPool::Stop() {
    std::deque<TJob> dropped;
    std::vector<std::unique_ptr<TWorker>> workers;
    std::vector<TWorker*> idle;
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
        dropped.swap(FQueue);
        workers.swap(FWorkers);
        idle.swap(FIdle);
    }
    for (TWorker* worker : idle)
        worker->Wake.notify_one();
    for (const auto& worker : workers)
        worker->Thread.join();
}

void THandlerPool::Work(TWorker& Self) {
    std::unique_lock<std::mutex> lock(FLock);
    TJob job = std::move(Self.Job);
    for (;;) {
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job handles its own failures; this thread must serve the next one regardless.
        }
        job = nullptr;
        lock.lock();
        if (FStopping)
            return;
        if (!FQueue.empty()) {
            job = std::move(FQueue.front());
            FQueue.pop_front();
            continue;
        }
        FIdle.push_back(&Self);
        Self.Wake.wait(lock, [&] { return Self.Job || FStopping; });
        // Woken with a job, or without one when the pool stops.
        if (!Self.Job)
            return;
        job = std::move(Self.Job);
    }
}

} // namespace kelvora
