// A small persistent thread pool with a parallel-for that keeps the ParallelForFn contract:
// every index exactly once, the caller works too, returns when all bodies have finished.
// It stands in for a host job system in tests and benchmarks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "model/sky_settings.h"
#include "tests/support/sky_view_memo.h"

namespace helio::testing {

class ThreadPool {
  public:
    // threads counts the caller: a pool of 1 runs everything on the calling thread.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int Threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Indices are handed out in chunks of grain. Calls from different threads are serialised.
    // An exception thrown by a body is rethrown on the caller once every body has finished.
    // Stage 2 of a render takes its sky-view table from the run's memo where it can
    // (tests/support/sky_view_memo.h).
    void ParallelFor(int count, int grain, const std::function<void(int)>& body);

    ParallelForFn AsParallelFor(int grain = 16) {
        return
            [this, grain](int count, const ParallelBody& body) { ParallelFor(count, grain, body); };
    }

    // The process-wide pool with one thread per hardware core.
    static ThreadPool& Shared();

    // For the thread census of the test programs: how often any pool has handed work to its
    // workers, how many workers all pools have started, and how many exist. Between hand-offs
    // a worker waits and touches nothing, so starting the shared pool (which the first test of
    // a process to ask for it does) shares nothing yet.
    static uint64_t HandOffs() { return handOffs_.load(std::memory_order_acquire); }
    static uint64_t WorkersStarted() { return workersStarted_.load(std::memory_order_acquire); }
    static int LiveWorkers() { return liveWorkers_.load(std::memory_order_acquire); }

  private:
    struct Job {
        int count = 0;
        int grain = 1;
        const std::function<void(int)>* body = nullptr;
        std::atomic<int> next{0};
        std::exception_ptr error;
        std::mutex errorMutex;
    };

    void RunLoop(int count, int grain, const std::function<void(int)>& body);
    void WorkerLoop();
    void RunChunks(Job& job);

    std::mutex callMutex_;  // one ParallelFor at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job* job_ = nullptr;
    uint64_t generation_ = 0;
    int busy_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;

    static inline std::atomic<uint64_t> handOffs_{0};
    static inline std::atomic<uint64_t> workersStarted_{0};
    static inline std::atomic<int> liveWorkers_{0};
};

// A ParallelForFn that runs everything on the calling thread, in order; stage 2 through the
// run's memo as on the pool.
inline ParallelForFn SerialParallelFor() {
    return [](int count, const ParallelBody& body) {
        const auto run = [&] {
            for (int i = 0; i < count; ++i) body(i);
        };
        if (!FillSkyViewRowsThroughMemo(count, body, run)) run();
    };
}

}  // namespace helio::testing
