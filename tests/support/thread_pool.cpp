/*
 * Runs a loop's indices in chunks on the calling thread plus threads - 1 workers, which claim
 * chunks from a shared atomic counter. ParallelFor first offers the loop to the sky-view memo.
 * RunLoop publishes one stack-held Job at a time and bumps generation_ so that each worker joins
 * it once. It then works alongside the workers and waits until busy_ reaches zero, so the Job
 * outlives every worker's use of it. The first exception from any chunk is kept and rethrown on
 * the calling thread.
 */
#include "tests/support/thread_pool.h"

#include <algorithm>

#include "tests/support/sky_view_memo.h"

namespace helio::testing {

ThreadPool::ThreadPool(int threads) {
    // The caller runs chunks too, so threads - 1 workers are started; a count of 1 or less starts
    // none, and every loop then runs on the caller.
    for (int i = 1; i < threads; ++i) {
        workersStarted_.fetch_add(1, std::memory_order_acq_rel);
        liveWorkers_.fetch_add(1, std::memory_order_acq_rel);
        workers_.emplace_back([this] { WorkerLoop(); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    liveWorkers_.fetch_sub(static_cast<int>(workers_.size()), std::memory_order_acq_rel);
}

ThreadPool& ThreadPool::Shared() {
    static ThreadPool pool(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

void ThreadPool::RunChunks(Job& job) {
    for (;;) {
        // Chunks are claimed by adding grain to the counter: count 10 with grain 4 gives [0, 4),
        // [4, 8) and [8, 10), and the next claim, 12, ends the loop.
        const int begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
        if (begin >= job.count) return;
        const int end = std::min(job.count, begin + job.grain);
        try {
            for (int i = begin; i < end; ++i) (*job.body)(i);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
    }
}

void ThreadPool::WorkerLoop() {
    uint64_t seen = 0;
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            // Comparing generations keeps a worker from joining a job it has already run.
            wake_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
            if (stop_) return;
            seen = generation_;
            job = job_;
            // busy_ rises under the same lock RunLoop takes to clear job_, so any worker that took
            // the job is counted before the caller waits.
            ++busy_;
        }
        RunChunks(*job);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        done_.notify_all();
    }
}

void ThreadPool::ParallelFor(int count, int grain, const std::function<void(int)>& body) {
    if (FillSkyViewRowsThroughMemo(count, body, [&] { RunLoop(count, grain, body); })) return;
    RunLoop(count, grain, body);
}

void ThreadPool::RunLoop(int count, int grain, const std::function<void(int)>& body) {
    if (count <= 0) return;
    // job_ holds a single job, so callMutex_ lets only one loop use the pool at a time.
    std::lock_guard call(callMutex_);
    Job job;
    job.count = count;
    job.grain = std::max(1, grain);
    job.body = &body;
    // A loop that fits in one chunk, or a pool without workers, runs inline with no handoff.
    if (!workers_.empty() && count > job.grain) {
        handOffs_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::lock_guard lock(mutex_);
            job_ = &job;
            ++generation_;
        }
        wake_.notify_all();
        RunChunks(job);
        std::unique_lock lock(mutex_);
        job_ = nullptr;  // late wakers see no job
        // The Job lives on this stack, so the caller does not return until no worker is still
        // inside RunChunks.
        done_.wait(lock, [&] { return busy_ == 0; });
    } else {
        RunChunks(job);
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace helio::testing
