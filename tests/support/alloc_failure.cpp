/*
 * Replaces every global operator new and delete form with malloc and free wrappers, so that each
 * allocation first passes through ShouldFail, which counts it and decides whether to refuse it.
 * ScopedAllocationFailure arms that decision for its lifetime through shared atomics. While armed,
 * the throwing forms throw std::bad_alloc and the nothrow forms return null.
 */
#include "tests/support/alloc_failure.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// A size of 0 leaves the hook disarmed, since ShouldFail never fails a zero-byte request;
// gFailTimes counts the failures left, and a negative value never runs out.
std::atomic<std::size_t> gFailBytes{0};
std::atomic<int> gFailTimes{0};
std::atomic<int> gFailed{0};
std::atomic<int64_t> gAllocations{0};

bool ShouldFail(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (n == 0 || gFailBytes.load(std::memory_order_relaxed) != n) return false;
    int times = gFailTimes.load(std::memory_order_relaxed);
    while (times != 0) {
        // A negative count fails without being spent. Otherwise the compare-exchange spends one
        // failure, and on a lost race it reloads the count and tries again, so two threads never
        // spend the same one.
        if (times < 0 || gFailTimes.compare_exchange_weak(times, times - 1)) {
            gFailed.fetch_add(1);
            return true;
        }
    }
    return false;
}

}  // namespace

void* operator new(std::size_t n) {
    if (ShouldFail(n)) throw std::bad_alloc();
    // A zero-byte request still gets a distinct one-byte block.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
// The non-throwing forms share the same allocator, so that what they return is freed by the
// deletes above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (ShouldFail(n)) return nullptr;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return ::operator new(n, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace helio::testing {

ScopedAllocationFailure::ScopedAllocationFailure(std::size_t bytes, int times) {
    gFailed.store(0);
    gFailTimes.store(times);
    gFailBytes.store(bytes);
}

ScopedAllocationFailure::~ScopedAllocationFailure() {
    gFailBytes.store(0);
    gFailTimes.store(0);
}

int ScopedAllocationFailure::Failed() const {
    return gFailed.load();
}

int64_t AllocationCount() {
    return gAllocations.load();
}

}  // namespace helio::testing
