// What the model benchmarks share: the image width most of them run at, and their worker pools,
// made once for the whole benchmark binary.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "tests/support/thread_pool.h"

namespace helio::bench {

// 4096, or HELIO_BENCH_RESOLUTION (at least 64) for a quicker look (a profile, a count).
inline int32_t BenchResolution() {
    const char* r = std::getenv("HELIO_BENCH_RESOLUTION");
    const int v = r ? std::atoi(r) : 0;
    return v >= 64 ? v : 4096;
}

// A pool of one worker thread for threads == 1, else of eight.
inline testing::ThreadPool& BenchPool(int threads) {
    static testing::ThreadPool one(1);
    static testing::ThreadPool eight(8);
    return threads == 1 ? one : eight;
}

}  // namespace helio::bench
