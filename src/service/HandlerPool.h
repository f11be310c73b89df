#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvora {

// Threads that run the command handler for complete requests. Threads are made on demand up to the
// bound; further jobs wait in the queue for a free thread. The thread that became idle last is woken
// first, and it is woken outside the lock, so handing over a job costs one wake-up. A job handles
// its own failures: what it raises is dropped, and its thread serves the next job.
class THandlerPool {
public:
    using TJob = std::function<void()>;

    explicit THandlerPool(std::size_t MaxThreads);
    // Stops the pool.
    ~THandlerPool();
    THandlerPool(const THandlerPool&) = delete;
    THandlerPool& operator=(const THandlerPool&) = delete;

    // False when the job cannot run: the pool stops, or not even one thread could be made.
    bool Submit(TJob Job);
    // Drops the jobs that have not started and waits for the running ones. Later jobs are refused.
    void Stop();

private:
    struct TWorker {
        TJob Job;
        std::condition_variable Wake;
        std::thread Thread;
    };

    void Work(TWorker& Self);

    const std::size_t FMaxThreads;
    std::mutex FLock;
    std::deque<TJob> FQueue;
    std::vector<std::unique_ptr<TWorker>> FWorkers;
    std::vector<TWorker*> FIdle;
    bool FStopping = false;
};

} // namespace kelvora
