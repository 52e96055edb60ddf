// The order in which a stage hands the rows of a pass to the host's parallel loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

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

// The rows [0, cost.size()) by their cost, the highest first; rows of equal cost in their own
// order.
inline std::vector<int> CostliestRowsFirst(const std::vector<double>& cost) {
    std::vector<int> rows(cost.size());
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(rows.begin(), rows.end(), [&cost](int a, int b) {
        return cost[static_cast<size_t>(a)] > cost[static_cast<size_t>(b)];
    });
    return rows;
}

// Rows drawn in a given order by whichever body of a parallel loop starts next, instead of a
// fixed row per index. The host hands each thread 16 consecutive indices at a time; with the
// costliest rows first, all threads work on the costliest rows left, and the rows left when
// the threads fall idle one by one at the end are the cheapest. The loop calls the body once
// per index, so each row is drawn exactly once, and as the rows are independent of each other
// the order changes no bit.
class RowQueue {
  public:
    explicit RowQueue(std::vector<int> order) : order_(std::move(order)) {}
    RowQueue(const RowQueue&) = delete;
    RowQueue& operator=(const RowQueue&) = delete;

    // The next row of the order; called at most once per row.
    int Next() { return order_[next_.fetch_add(1, std::memory_order_relaxed)]; }

  private:
    std::vector<int> order_;
    std::atomic<size_t> next_{0};
};

}  // namespace helio
