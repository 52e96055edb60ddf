// The order in which a stage hands the rows of a pass to the host's parallel loop.
#pragma once

#include <cstdint>
#include <numeric>

namespace helio {

// A row's cost depends on where it lies (toward the oval, near the horizon, where a sheet's
// patches are), and the host hands out consecutive indices in chunks of 16, so rows in their
// own order would put the costly ones into a few chunks and leave threads idle at the end.
// Index i draws row (i * stride) mod n instead: a bijection, the stride being coprime to n,
// and a stride near n/16 puts the 16 indices of one chunk 1/16 of the rows apart. Each row is
// independent of the others, so the order changes no bit.
class SpreadRows {
  public:
    explicit SpreadRows(int n) : n_(n), stride_(StrideFor(n)) {}

    int operator()(int i) const {
        return static_cast<int>(static_cast<int64_t>(i) * stride_ % n_);
    }

  private:
    static int StrideFor(int n) {
        int stride = n / 16 + 1;
        while (std::gcd(stride, n) != 1) ++stride;
        return stride;
    }

    int n_;
    int stride_;
};

}  // namespace helio
