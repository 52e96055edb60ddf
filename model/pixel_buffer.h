// Storage of a sky image's pixels: a vector of floats that behaves like std::vector<float> in
// every operation, and can also grow without writing the new floats, so that a render zeroes
// a fresh image in its parallel loop and the pages are first touched by the worker threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace helio {

// std::allocator, except that an element constructed without arguments is default-initialised
// (for float: left unwritten) instead of value-initialised. Allocation goes through the global
// operator new of the exact byte count, as std::allocator's does.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const DefaultInitAllocator<T>&, const DefaultInitAllocator<U>&) noexcept {
    return true;
}

// The pixel vector of a SkyImage. Every std::vector<float> operation keeps its meaning (resize
// fills with zeros); it converts to and from std::vector<float> and compares with one, so
// code written against a plain float vector keeps working. Only ResizeForOverwrite leaves new
// floats unwritten.
class PixelBuffer : public std::vector<float, DefaultInitAllocator<float>> {
    using Base = std::vector<float, DefaultInitAllocator<float>>;

  public:
    PixelBuffer() = default;
    PixelBuffer(size_type n, float value) : Base(n, value) {}
    explicit PixelBuffer(size_type n) : Base(n, 0.0f) {}
    PixelBuffer(std::initializer_list<float> values) : Base(values) {}
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    PixelBuffer(It first, It last) : Base(first, last) {}
    explicit PixelBuffer(const std::vector<float>& v) : Base(v.begin(), v.end()) {}

    PixelBuffer& operator=(const std::vector<float>& v) {
        assign(v.begin(), v.end());
        return *this;
    }
    PixelBuffer& operator=(std::initializer_list<float> values) {
        assign(values);
        return *this;
    }

    explicit operator std::vector<float>() const { return std::vector<float>(begin(), end()); }

    using Base::resize;
    void resize(size_type n) { Base::resize(n, 0.0f); }

    // Resizes to n floats without writing the ones beyond the old size: the caller writes
    // every one of them before it reads any. Storage too small for n is released before the
    // new storage is allocated (nothing is copied), so at no time are both held; the vector
    // is then empty when the allocation throws.
    void ResizeForOverwrite(size_type n) {
        if (n > capacity()) Base().swap(*this);
        Base::resize(n);
    }

    friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const PixelBuffer& a, const std::vector<float>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
};

// Asks the platform to back [data, data + bytes) with large pages (transparent huge pages on
// Linux) before it is first touched: fewer page faults and TLB misses on a large image.
// Only whole pages inside the range are advised; a no-op where the platform has no such
// advice or the range is small. Contents and results are unchanged either way.
void AdviseLargePages(void* data, std::size_t bytes) noexcept;

}  // namespace helio
