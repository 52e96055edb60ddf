// The stand-in host's job system: a fixed set of worker threads serving any number of
// concurrent parallel loops. Each loop hands out chunks of its index range dynamically; the
// calling thread works on its own loop too, so nested loops and loops started from worker
// threads always make progress.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "host/sdk/host_api.h"

namespace standin {

class JobSystem {
  public:
    // workers excludes the callers; 0 runs every loop on its caller. Threads start on first use.
    explicit JobSystem(int workers);
    ~JobSystem();
    JobSystem(const JobSystem&) = delete;
    JobSystem& operator=(const JobSystem&) = delete;

    int Workers() const { return workerCount_; }

    // body(user, i) exactly once for every i in [0, count); returns when every call finished.
    void ParallelFor(int32_t count, int32_t granularity, HostLoopBody body, void* user);

    // One worker per hardware thread beside the caller.
    static int DefaultWorkers();

  private:
    struct Loop {
        int32_t count = 0;
        int32_t granularity = 1;
        HostLoopBody body = nullptr;
        void* user = nullptr;
        int32_t next = 0;     // first index not handed out; guarded by mutex_
        int32_t running = 0;  // chunks being run; guarded by mutex_
    };

    void StartWorkers();
    void WorkerLoop();
    // Claims the next chunk of loop under the lock; false when the range is exhausted.
    static bool Claim(Loop& loop, int32_t& begin, int32_t& end);

    const int workerCount_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::list<Loop*> open_;  // loops with indices left to hand out
    bool stop_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace standin
