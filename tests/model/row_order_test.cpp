// The rows of a pass in their spread order: each once, and a chunk over the whole pass.
#include "model/row_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

}  // namespace
}  // namespace helio
