// Injects memory exhaustion: while armed, allocations through the global operator new of
// exactly the given size throw std::bad_alloc. Lets a test reach the guarded allocations of a
// render without exhausting the machine. Also counts the allocations of the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace helio::testing {

class ScopedAllocationFailure {
  public:
    // Fails the next `times` allocations of exactly `bytes` bytes (times < 0: every one).
    explicit ScopedAllocationFailure(std::size_t bytes, int times = 1);
    ~ScopedAllocationFailure();
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

    // How many allocations were failed so far.
    int Failed() const;
};

// How many times the global operator new (every form) has been called in this process.
int64_t AllocationCount();

}  // namespace helio::testing
