/*
 * Runs parallel loops over a shared queue of open loops guarded by one mutex. ParallelFor
 * publishes its stack-held Loop and claims chunks itself, while workers, started on first shared
 * use, take chunks from the front loop. A loop leaves the queue once its last index is handed out,
 * and its caller waits on finished_ until running reaches zero, so the Loop outlives every
 * worker's use of it.
 */
#include "host/job_system.h"

#include <algorithm>

namespace standin {

JobSystem::JobSystem(int workers) : workerCount_(std::max(0, workers)) {}

JobSystem::~JobSystem() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

int JobSystem::DefaultWorkers() {
    const unsigned hardware = std::thread::hardware_concurrency();
    // 8 hardware threads give 7 workers; 1, or 0 when the count is unknown, gives none.
    return hardware > 1 ? static_cast<int>(hardware) - 1 : 0;
}

void JobSystem::StartWorkers() {
    started_ = true;
    threads_.reserve(static_cast<size_t>(workerCount_));
    for (int i = 0; i < workerCount_; ++i) threads_.emplace_back([this] { WorkerLoop(); });
}

bool JobSystem::Claim(Loop& loop, int32_t& begin, int32_t& end) {
    if (loop.next >= loop.count) return false;
    begin = loop.next;
    end = loop.count - begin > loop.granularity ? begin + loop.granularity : loop.count;
    loop.next = end;
    ++loop.running;
    return true;
}

void JobSystem::WorkerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !open_.empty(); });
        if (stop_) return;
        Loop& loop = *open_.front();
        int32_t begin = 0;
        int32_t end = 0;
        if (!Claim(loop, begin, end)) {
            open_.pop_front();
            continue;
        }
        // Removes the loop as soon as its last chunk is claimed, so no worker picks it up again.
        if (loop.next >= loop.count) open_.pop_front();
        lock.unlock();
        for (int32_t i = begin; i < end; ++i) loop.body(loop.user, i);
        lock.lock();
        if (--loop.running == 0 && loop.next >= loop.count) finished_.notify_all();
    }
}

void JobSystem::ParallelFor(int32_t count, int32_t granularity, HostLoopBody body, void* user) {
    if (count <= 0 || body == nullptr) return;
    Loop loop;
    loop.count = count;
    loop.granularity = std::max<int32_t>(1, granularity);
    loop.body = body;
    loop.user = user;
    // A loop that fits in one chunk, or a system without workers, runs entirely on the caller
    // without touching the queue or starting threads.
    const bool share = workerCount_ > 0 && count > loop.granularity;
    std::unique_lock lock(mutex_);
    if (share) {
        if (!started_) StartWorkers();
        open_.push_back(&loop);
        work_.notify_all();
    }
    for (;;) {
        int32_t begin = 0;
        int32_t end = 0;
        if (!Claim(loop, begin, end)) break;
        if (share && loop.next >= loop.count) open_.remove(&loop);
        lock.unlock();
        for (int32_t i = begin; i < end; ++i) body(user, i);
        lock.lock();
        --loop.running;
    }
    if (share) open_.remove(&loop);
    // The Loop lives on this stack, so the caller waits for chunks still running on workers before
    // returning.
    finished_.wait(lock, [&] { return loop.running == 0; });
}

}  // namespace standin
