// Injects memory exhaustion: while armed, allocations through the global operator new of
// exactly the given size throw std::bad_alloc. Lets a test reach the guarded allocations of a
// render without exhausting the machine.
#pragma once

#include <cstddef>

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

}  // namespace helio::testing
