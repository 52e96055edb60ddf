/*
 * Tests three index helpers used by the table look-ups, in double and float. ClampedCell floors a
 * coordinate and clamps it into the range 0 to the last lower cell. ClampOrLow clamps a value into
 * a range. WrappedCell folds a floored column into a periodic row of columns. Infinities, NaN and
 * values beyond the int range are all covered, and NaN always ends at the low end or cell 0.
 */
#include "model/table_index.h"
#include "tests/support/test_constants.h"

#include <gtest/gtest.h>

#include <limits>

namespace helio {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
using testing::kInf;
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// The cells of a table of 32 rows (last lower cell 30, as the bilinear look-ups use it), in
// double and in float.
TEST(ClampedCell, FloorWithinTheTableForEveryCoordinate) {
    struct Case {
        double coord;
        int cell;
    };
    // 2^32 lies beyond the int range: it is clamped before any conversion.
    const Case cases[] = {
        {0.0, 0},   {-0.0, 0},  {0.999, 0}, {1.0, 1},           {17.5, 17}, {29.999, 29},
        {30.0, 30}, {30.5, 30}, {31.0, 30}, {1e300, 30},        {-0.5, 0},  {-1e300, 0},
        {kInf, 30}, {-kInf, 0}, {kNan, 0},  {4294967296.0, 30},
    };
    for (const Case& c : cases) {
        // Each case runs in double and again narrowed to float. 1e300 becomes float infinity and
        // still gives 30, and 4294967296 is exact in float.
        EXPECT_EQ(ClampedCell(c.coord, 30), c.cell) << c.coord;
        const auto f = static_cast<float>(c.coord);
        EXPECT_EQ(ClampedCell(f, 30), c.cell) << f;
    }
    // With last cell 0, every coordinate gives cell 0.
    EXPECT_EQ(ClampedCell(5.0, 0), 0);
    EXPECT_EQ(ClampedCell(kNanF, 7), 0);
    EXPECT_EQ(ClampedCell(kInfF, 7), 7);
}

TEST(ClampOrLow, ClampsAndSendsNanToTheLowEnd) {
    struct Case {
        double v, out;
    };
    // The bounds themselves pass through unchanged: 1.0 stays 1.0 and 0.0 stays 0.0.
    const Case cases[] = {{0.25, 0.25}, {-1.0, 0.0}, {2.0, 1.0}, {kInf, 1.0},
                          {-kInf, 0.0}, {kNan, 0.0}, {1.0, 1.0}, {0.0, 0.0}};
    for (const Case& c : cases) {
        EXPECT_EQ(ClampOrLow(c.v, 0.0, 1.0), c.out) << c.v;
        EXPECT_EQ(ClampOrLow(static_cast<float>(c.v), 0.0f, 1.0f), static_cast<float>(c.out))
            << c.v;
    }
}

TEST(WrappedCell, PeriodicCellsOfSixteenColumns) {
    struct Case {
        float floored;
        int cell;
    };
    const Case cases[] = {
        {0.0f, 0},    {15.0f, 15}, {16.0f, 0},        {-1.0f, 15},      {-16.0f, 0},
        {-17.0f, 15}, {35.0f, 3},  {16777215.0f, 15}, {16777216.0f, 0}, {-3e9f, 0},
        {kInfF, 0},   {-kInfF, 0}, {kNanF, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(WrappedCell(c.floored, 16), c.cell) << c.floored;
}

}  // namespace
}  // namespace helio
