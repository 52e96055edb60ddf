/*
 * Pins the moon albedo table, read row-major through At, with exact values, and checks its
 * brightness pattern with region means from MeanOver. Runs of bytes and the unique minimum and
 * maximum fix single entries. Means of the whole grid, the middle half of the columns and the
 * outer quarters fix its large-scale balance. Band and cap means are then compared with the whole
 * mean.
 */
#include "model/moon_albedo_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace helio {
namespace {

int At(int row, int col) {
    return MoonAlbedoTable[row * kMoonAlbedoColumns + col];
}

// Both bounds are inclusive, so rows 0..7 by columns 0..255 average 8 x 256 = 2048 entries; an
// empty range leaves n at 0 and returns 0/0, a NaN.
double MeanOver(int row0, int row1, int col0, int col1) {  // inclusive bounds
    double sum = 0.0;
    int n = 0;
    for (int r = row0; r <= row1; ++r) {
        for (int c = col0; c <= col1; ++c) {
            sum += At(r, c);
            ++n;
        }
    }
    return sum / n;
}

TEST(MoonAlbedoTable, RowStartsAndTheCentralRowHoldTheirBytes) {
    const struct {
        int row, col0;
        std::vector<int> bytes;
    } runs[] = {
        {0, 0, {127, 128, 129, 130}},
        {127, 0, {148, 148, 147, 147}},
        {64, 120, {69, 71, 82, 92, 85, 81, 70, 68, 81, 89, 102, 99, 101, 105, 105, 108, 104}},
    };
    for (const auto& run : runs) {
        for (size_t i = 0; i < run.bytes.size(); ++i) {
            EXPECT_EQ(At(run.row, run.col0 + static_cast<int>(i)), run.bytes[i])
                << "row " << run.row << " column " << run.col0 + i;
        }
    }
}

TEST(MoonAlbedoTable, ExtremesAreUniqueAndWhereTheyBelong) {
    const auto minIt = std::min_element(MoonAlbedoTable.begin(), MoonAlbedoTable.end());
    const auto maxIt = std::max_element(MoonAlbedoTable.begin(), MoonAlbedoTable.end());
    EXPECT_EQ(*minIt, 48);
    EXPECT_EQ(*maxIt, 161);
    // Offsets are written as row * 256 + column, the same 256-column rows the MeanOver bounds
    // assume.
    EXPECT_EQ(minIt - MoonAlbedoTable.begin(), 54 * 256 + 143);
    EXPECT_EQ(maxIt - MoonAlbedoTable.begin(), 52 * 256 + 253);
    EXPECT_EQ(std::count(MoonAlbedoTable.begin(), MoonAlbedoTable.end(), 48), 1);
    EXPECT_EQ(std::count(MoonAlbedoTable.begin(), MoonAlbedoTable.end(), 161), 1);
}

TEST(MoonAlbedoTable, MeansOfTheWholeAndOfBothHalves) {
    const double all = MeanOver(0, 127, 0, 255);
    const double facing = MeanOver(0, 127, 64, 191);
    const double far = (MeanOver(0, 127, 0, 63) + MeanOver(0, 127, 192, 255)) / 2.0;
    EXPECT_NEAR(all, 104.77, 0.005);
    EXPECT_NEAR(facing, 100.0, 0.05);
    EXPECT_NEAR(far, 109.5, 0.05);
}

TEST(MoonAlbedoTable, DarkMariaFaceTheEarthAndThePolesAreBright) {
    const double all = MeanOver(0, 127, 0, 255);
    // Maria: the facing side's equatorial band (+-30 degrees) is the darkest part.
    const double facingBand = MeanOver(43, 84, 96, 159);
    // The far band is split across the row ends, columns 0..31 and 224..255, and its two halves
    // are averaged with equal weight.
    const double farBand = (MeanOver(43, 84, 0, 31) + MeanOver(43, 84, 224, 255)) / 2.0;
    const double northCap = MeanOver(0, 7, 0, 255);
    const double southCap = MeanOver(120, 127, 0, 255);
    EXPECT_LT(facingBand, all - 10.0);
    EXPECT_GT(farBand, all);
    EXPECT_GT(northCap, all + 10.0);
    EXPECT_GT(southCap, all + 10.0);
    // The disc centre, between columns 127 and 128 just south of the equator, is mare.
    EXPECT_EQ(At(64, 127), 68);
    EXPECT_EQ(At(64, 128), 81);
}

}  // namespace
}  // namespace helio
