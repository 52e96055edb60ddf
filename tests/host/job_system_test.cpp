/*
 * Tests JobSystem::ParallelFor. It calls a plain function with a user pointer once for each index
 * from 0 to count - 1, handing out indices in chunks whose size is set by the granularity. The
 * checks cover several worker counts and granularities with every index run exactly once, zero and
 * negative counts that call nothing, bodies that overlap on more than one thread, and loops
 * started from several threads or from inside a body, all of which must finish.
 */
#include "host/job_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace standin {
namespace {

// One atomic counter per index. Atomics can be neither copied nor moved, so the vector is sized
// once in the constructor and never grows.
struct Counts {
    explicit Counts(int n) : hits(static_cast<size_t>(n)) {}
    std::vector<std::atomic<int>> hits;
};

// The loop body: records one visit of index i in the Counts behind user.
void CountIndex(void* user, int32_t i) {
    static_cast<Counts*>(user)->hits[static_cast<size_t>(i)].fetch_add(1);
}

// Stops at the first index that was missed or run twice.
void ExpectEachOnce(const Counts& counts) {
    for (size_t i = 0; i < counts.hits.size(); ++i) {
        ASSERT_EQ(counts.hits[i].load(), 1) << "index " << i;
    }
}

struct LoopCase {
    int workers;
    int32_t count;
    int32_t granularity;
};

class JobSystemLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(JobSystemLoop, RunsEveryIndexExactlyOnce) {
    const LoopCase c = GetParam();
    JobSystem jobs(c.workers);
    Counts counts(c.count);
    jobs.ParallelFor(c.count, c.granularity, CountIndex, &counts);
    ExpectEachOnce(counts);
}

// Cases: zero workers; counts of 1, 16 and 17 around a granularity of 16, where 17 leaves a chunk
// of one; many small chunks; granularity 0; and a granularity larger than the count.
INSTANTIATE_TEST_SUITE_P(Ranges, JobSystemLoop,
                         ::testing::Values(LoopCase{0, 100, 16}, LoopCase{3, 1, 16},
                                           LoopCase{3, 16, 16}, LoopCase{3, 17, 16},
                                           LoopCase{3, 1000, 16}, LoopCase{7, 4096, 1},
                                           LoopCase{3, 50, 0}, LoopCase{3, 50, 1000}));

TEST(JobSystem, NonPositiveCountCallsNothing) {
    JobSystem jobs(2);
    Counts counts(1);
    jobs.ParallelFor(0, 16, CountIndex, &counts);
    jobs.ParallelFor(-5, 16, CountIndex, &counts);
    EXPECT_EQ(counts.hits[0].load(), 0);
}

TEST(JobSystem, SpreadsWorkOverWorkers) {
    JobSystem jobs(3);
    struct Seen {
        std::atomic<int> inside{0};
        std::atomic<int> peak{0};
    } seen;
    // Tracks how many bodies run at once. A peak above 1 proves at least two bodies overlapped.
    jobs.ParallelFor(
        64, 1,
        [](void* user, int32_t) {
            auto& s = *static_cast<Seen*>(user);
            const int now = s.inside.fetch_add(1) + 1;
            int peak = s.peak.load();
            // Raises peak to now unless another thread already stored something higher. A failed
            // compare_exchange_weak reloads peak, and the loop retries while now is still larger.
            while (now > peak && !s.peak.compare_exchange_weak(peak, now)) {
            }
            // Long enough that a second thread picks up a chunk meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            s.inside.fetch_sub(1);
        },
        &seen);
    EXPECT_GT(seen.peak.load(), 1);
}

// Loops started from several threads at once, and a loop started from inside a body, all
// complete: callers work on their own loops.
TEST(JobSystem, ConcurrentAndNestedLoopsComplete) {
    JobSystem jobs(3);
    constexpr int kCallers = 4;
    constexpr int32_t kOuter = 40;
    constexpr int32_t kInner = 33;
    // The body only receives the user pointer, so the JobSystem travels inside the same struct as
    // the per-index counters.
    struct Nested {
        JobSystem* jobs;
        std::unique_ptr<Counts> inner[kOuter];
    };
    // Each caller's work lives on the heap, so the pointers handed to the caller threads stay
    // valid while the threads run.
    std::vector<std::unique_ptr<Nested>> work(kCallers);
    for (auto& w : work) {
        w = std::make_unique<Nested>();
        w->jobs = &jobs;
        for (auto& c : w->inner) c = std::make_unique<Counts>(kInner);
    }
    std::vector<std::thread> callers;
    for (auto& w : work) {
        callers.emplace_back([&jobs, n = w.get()] {
            jobs.ParallelFor(
                kOuter, 4,
                [](void* user, int32_t i) {
                    auto& nested = *static_cast<Nested*>(user);
                    // Each of the 40 outer indices starts its own 33-index inner loop. With 4
                    // callers that makes 4 x 40 x 33 = 5280 body calls, each checked to run once.
                    nested.jobs->ParallelFor(kInner, 8, CountIndex, nested.inner[i].get());
                },
                n);
        });
    }
    for (std::thread& t : callers) t.join();
    for (auto& w : work) {
        for (auto& c : w->inner) ExpectEachOnce(*c);
    }
}

}  // namespace
}  // namespace standin
