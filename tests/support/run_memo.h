// Results that the tests of one run compute again and again from the same inputs, computed once
// per run. The first process to need a result computes it and leaves it in the run's memo
// folder (memo/ in HELIO_TEST_OUTPUT_DIR, which a fixture of the test registration empties at
// the start of every run), keyed by the test program's build id and the inputs; later requests,
// from the same process or another of the run, read it back, checked on load (size, key,
// checksum). While one request computes a result, the others for it wait instead of computing
// it as well. Without that variable (a benchmark, say) every result is computed, and so it is
// while a ScopedMemoOff lives.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace helio::testing {

// What a result is made from: its kind and the bytes of every input.
class MemoKey {
  public:
    explicit MemoKey(std::string kind) : kind_(std::move(kind)) {}

    template <typename T>
    MemoKey& Add(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        return AddBytes(&value, sizeof value);
    }
    MemoKey& AddBytes(const void* data, size_t bytes);

    const std::string& Kind() const { return kind_; }
    const std::vector<unsigned char>& Bytes() const { return bytes_; }

  private:
    std::string kind_;
    std::vector<unsigned char> bytes_;
};

// Fills out[0, size) with the result for key: from the memo, or by compute(out), which must
// fill all of it, and then stored. An exception from compute leaves the memo as it was.
void Memoized(const MemoKey& key, void* out, size_t size,
              const std::function<void(void* out)>& compute);

// While one lives, Memoized computes every result and stores none: for the tests of what is
// memoized (how a result is computed, on which threads, what its allocation does).
class ScopedMemoOff {
  public:
    ScopedMemoOff();
    ~ScopedMemoOff();
    ScopedMemoOff(const ScopedMemoOff&) = delete;
    ScopedMemoOff& operator=(const ScopedMemoOff&) = delete;
};

// The run's memo folder; empty when there is none or it is switched off.
std::string MemoDirectory();

// The file that holds the result for key, `size` bytes long; empty without a memo folder.
std::string MemoPath(const MemoKey& key, size_t size);

}  // namespace helio::testing
