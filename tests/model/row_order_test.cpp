// The rows of a pass in their spread order: each once, and a chunk over the whole pass; rows
// by their cost, and drawn from a queue by the bodies of a parallel loop.
#include "model/row_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "tests/support/thread_pool.h"

namespace helio {
namespace {

TEST(SpreadRows, EachRowOnceAndAChunkSpreadOverThePass) {
    for (int n : {1, 2, 3, 16, 17, 32, 75, 256, 512, 1000, 1024, 2048, 4096, 8192}) {
        const SpreadRows rowOf(n);
        std::vector<int> seen(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            const int row = rowOf(i);
            ASSERT_GE(row, 0) << n;
            ASSERT_LT(row, n) << n;
            ++seen[static_cast<size_t>(row)];
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n) << n;
    }
    // The 16 indices of a chunk reach from the first sixteenth of the rows to the last.
    const int n = 1024;
    const SpreadRows rowOf(n);
    for (int chunk = 0; chunk < n; chunk += 16) {
        int low = n, high = -1;
        for (int i = chunk; i < chunk + 16; ++i) {
            low = std::min(low, rowOf(i));
            high = std::max(high, rowOf(i));
        }
        EXPECT_LT(low, n / 16 + 16) << chunk;
        EXPECT_GT(high, n - n / 16 - 16) << chunk;
    }
}

TEST(CostliestRowsFirst, HighestCostFirstAndTiesInRowOrder) {
    const struct {
        std::vector<double> cost;
        std::vector<int> rows;
    } cases[] = {
        {{}, {}},
        {{1.0}, {0}},
        {{1.0, 3.0, 2.0}, {1, 2, 0}},
        {{2.0, 5.0, 2.0, 5.0, 0.5, 2.0}, {1, 3, 0, 2, 5, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(CostliestRowsFirst(c.cost), c.rows);
}

// Bodies on eight threads, each drawing one row: every row of the order is drawn exactly once.
TEST(RowQueue, EachRowOnceOnEightThreads) {
    const int n = 1000;
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = (i * 7) % n;
    RowQueue queue(order);
    std::vector<std::atomic<int>> drawn(n);
    testing::ThreadPool pool(8);
    pool.ParallelFor(n, 16, [&](int) { drawn[static_cast<size_t>(queue.Next())].fetch_add(1); });
    for (int r = 0; r < n; ++r) EXPECT_EQ(drawn[static_cast<size_t>(r)].load(), 1) << r;
}

}  // namespace
}  // namespace helio
