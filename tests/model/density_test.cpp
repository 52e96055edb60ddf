// The cloud density fields: the slab bounds, what storm, seed, scale and coverage do, the wind,
// inputs outside the domain, and a slice of the combined field for a person to look at.
#include "model/clouds/density.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/cloud_records.h"
#include "tests/support/cloud_reference.h"
#include "tests/support/png_writer.h"
#include "tests/support/sanitizer.h"

namespace helio {
namespace {

using DensityFn = std::function<float(const HSCloudParams&, float, float, float, float, bool)>;

// Each wrapper puts one density function behind the shared DensityFn signature, so the case tables
// and Count can treat the main, cell and combined fields alike.
const DensityFn kCloud = [](const HSCloudParams& P, float x, float y, float z, float alt,
                            bool detail) { return CloudDensity(P, x, y, z, alt, detail); };
const DensityFn kCell = [](const HSCloudParams& P, float x, float y, float z, float alt,
                           bool detail) { return CellCloudDensity(P, x, y, z, alt, detail); };
const DensityFn kCombined = [](const HSCloudParams& P, float x, float y, float z, float alt,
                               bool detail) { return CombinedDensity(P, x, y, z, alt, detail); };

// A 24 x 24 grid of horizontal positions 750 m apart, 18 km across: wide enough to cross
// several features of the 8 km cover field.
template <typename Body>
void ForGrid(Body body) {
    // x and z run from -8987 m to 8263 m in 750 m steps, so every pass over the grid makes exactly
    // 24 * 24 = 576 calls.
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 24; ++j) body(-9000.0f + 750.0f * i + 13.0f, -9000.0f + 750.0f * j);
    }
}

// Tally of one horizontal slice. max starts at 0, so it stays 0 when every sample is zero.
struct Census {
    int positive = 0;
    int total = 0;
    float max = 0.0f;
};

// Samples one field over the grid at a single altitude and checks that every value lies in [0, 1].
// Several tests call it only for that check and ignore the returned counts.
Census Count(const DensityFn& fn, const HSCloudParams& P, float alt, bool detail) {
    Census c;
    ForGrid([&](float x, float z) {
        // The altitude is passed as both y and alt, so the sample sits at the height that the
        // field is evaluated for.
        const float d = fn(P, x, alt, z, alt, detail);
        // A NaN fails both comparisons, so this check also rejects NaN densities.
        EXPECT_TRUE(d >= 0.0f && d <= 1.0f) << d << " at " << x << " " << alt << " " << z;
        ++c.total;
        // Only strictly positive densities count as cloud. An exact 0 counts as clear sky.
        if (d > 0.0f) ++c.positive;
        if (d > c.max) c.max = d;
    });
    return c;
}

// At every listed altitude and for both detail settings, each layer must show some cloud on the
// grid and must also leave some of the grid clear. A field that is empty everywhere or full
// everywhere fails.
TEST(CloudDensityTest, EachLayerHoldsCloudInsideItsSlab) {
    const HSCloudParams P = testing::MakeLayerCloudRecord();
    struct Case {
        const char* layer;
        const DensityFn* fn;
        float alt;
    };
    // The main layer is sampled at two heights, then the upper layer and the cell layer. The
    // combined field is sampled inside the cell layer, so it must show the cells.
    const Case kCases[] = {
        {"main, low", &kCloud, 1800.0f},
        {"main, middle", &kCloud, 2250.0f},
        {"upper", &kCloud, 3500.0f},
        {"cells", &kCell, 1700.0f},
        {"combined, cells", &kCombined, 1650.0f},
    };
    for (const Case& c : kCases) {
        for (bool detail : {false, true}) {
            const Census n = Count(*c.fn, P, c.alt, detail);
            EXPECT_GT(n.positive, 0) << c.layer << " detail " << detail;
            EXPECT_LT(n.positive, n.total) << c.layer << " detail " << detail;
        }
    }
}

// Every altitude below, between or above the two slabs, including the exact bounds, must give zero
// at all 576 points with and without detail.
TEST(CloudDensityTest, ZeroOutsideBothSlabsBoundsIncluded) {
    const HSCloudParams P = testing::MakeLayerCloudRecord();
    // The bounds themselves (h = 0, h = 1, hu = 0, hu = 1) count as outside.
    constexpr float kOutside[] = {-1e6f,   -100.0f, 0.0f,    1499.0f, 1500.0f, 3000.0f,
                                  3100.0f, 3300.0f, 3900.0f, 4500.0f, 1e7f};
    for (float alt : kOutside) {
        for (bool detail : {false, true}) {
            EXPECT_EQ(0, Count(kCloud, P, alt, detail).positive) << alt;
        }
    }
    // The cells live in (base, base + 450 m) only.
    constexpr float kOutsideCells[] = {1500.0f, 1950.0f, 2500.0f, 3500.0f, 1000.0f};
    // The cell field is checked only with detail on here.
    for (float alt : kOutsideCells) {
        EXPECT_EQ(0, Count(kCell, P, alt, true).positive) << alt;
    }
}

// A 200 m main layer caps the cell layer. Cells must appear at 1600 m and vanish at 1700 m and
// 1800 m, although 1700 m holds cells with the default thickness.
TEST(CloudDensityTest, ThinMainLayerBoundsTheCells) {
    HSCloudParams P = testing::MakeLayerCloudRecord();
    P.mainThickness = 200.0f;  // the cells fill the whole 200 m
    EXPECT_GT(Count(kCell, P, 1600.0f, false).positive, 0);
    EXPECT_EQ(0, Count(kCell, P, 1700.0f, false).positive);
    EXPECT_EQ(0, Count(kCell, P, 1800.0f, false).positive);
}

// With storm at 1, the upper-layer heights and the cell height must be empty for both detail
// settings, while the middle of the main layer still holds cloud.
TEST(CloudDensityTest, FullStormRemovesUpperLayerAndCells) {
    HSCloudParams P = testing::MakeLayerCloudRecord();
    P.storm = 1.0f;
    for (bool detail : {false, true}) {
        EXPECT_EQ(0, Count(kCloud, P, 3500.0f, detail).positive);
        EXPECT_EQ(0, Count(kCloud, P, 3700.0f, detail).positive);
        EXPECT_EQ(0, Count(kCell, P, 1700.0f, detail).positive);
        // The main layer itself stays.
        EXPECT_GT(Count(kCloud, P, 2250.0f, detail).positive, 0);
    }
    // Once the cells are gone, the combined field at the cell height must equal the main field
    // exactly. Comparing bit patterns also tells -0 from +0 and catches a NaN, which == would not.
    ForGrid([&](float x, float z) {
        EXPECT_EQ(std::bit_cast<uint32_t>(CloudDensity(P, x, 0, z, 1700.0f, true)),
                  std::bit_cast<uint32_t>(CombinedDensity(P, x, 0, z, 1700.0f, true)));
    });
}

// Combined must be the exact maximum of the main and cell fields. Setting cellAmount to 0 must
// reduce it to the main field alone.
TEST(CloudDensityTest, CombinedIsTheLargerOfBothFields) {
    const HSCloudParams P = testing::MakeLayerCloudRecord();
    HSCloudParams noCells = P;
    noCells.cellAmount = 0.0f;
    // The altitudes cover the cell layer, the main layer above the cells, and 2500 m.
    for (float alt : {1550.0f, 1700.0f, 1900.0f, 2500.0f}) {
        ForGrid([&](float x, float z) {
            const float main = CloudDensity(P, x, 0, z, alt, true);
            const float cell = CellCloudDensity(P, x, 0, z, alt, true);
            EXPECT_EQ(main > cell ? main : cell, CombinedDensity(P, x, 0, z, alt, true));
            EXPECT_EQ(main, CombinedDensity(noCells, x, 0, z, alt, true));
        });
    }
}

// Bit patterns of the combined field on the grid at a few altitudes, with and without detail.
std::vector<uint32_t> Fingerprint(const HSCloudParams& P) {
    // 4 altitudes x 2 detail settings x 576 points gives 4608 words in a fixed order, so two
    // fingerprints compare element by element.
    std::vector<uint32_t> bits;
    for (float alt : {1650.0f, 2000.0f, 2600.0f, 3500.0f}) {
        for (bool detail : {false, true}) {
            ForGrid([&](float x, float z) {
                bits.push_back(std::bit_cast<uint32_t>(CombinedDensity(P, x, 0, z, alt, detail)));
            });
        }
    }
    return bits;
}

// Builds a copy of the test record that differs only in seed, so any change in a fingerprint comes
// from the seed alone.
HSCloudParams WithSeed(float seed) {
    HSCloudParams P = testing::MakeLayerCloudRecord();
    P.seed = seed;
    return P;
}

// Builds a copy of the test record that differs only in scale.
HSCloudParams WithScale(float scale) {
    HSCloudParams P = testing::MakeLayerCloudRecord();
    P.scale = scale;
    return P;
}

// Truncation toward zero maps 3.9 to 3, -0.5 to 0 and -2.99 to -2. Flooring would map -0.5 to -1
// and -2.99 to -3, and these pairs would then differ.
TEST(CloudDensityTest, SeedIsTruncatedTowardZero) {
    EXPECT_EQ(Fingerprint(WithSeed(3.0f)), Fingerprint(WithSeed(3.9f)));
    EXPECT_EQ(Fingerprint(WithSeed(0.0f)), Fingerprint(WithSeed(-0.5f)));
    EXPECT_EQ(Fingerprint(WithSeed(-2.0f)), Fingerprint(WithSeed(-2.99f)));
    EXPECT_NE(Fingerprint(WithSeed(3.0f)), Fingerprint(WithSeed(4.0f)));
    EXPECT_NE(Fingerprint(WithSeed(-1.0f)), Fingerprint(WithSeed(1.0f)));
}

TEST(CloudDensityTest, BaseSeedWrapsThroughTwosComplement) {
    struct Case {
        float seed;
        uint32_t base;
    };
    const Case kCases[] = {
        {0.0f, 0u},
        {3.9f, 303u},
        {-0.5f, 0u},
        {-1.0f, 0xFFFFFFFFu * 101u},
        {1e12f, static_cast<uint32_t>(999999995904ull) * 101u},  // 1e12 as a float
        {-1e12f, static_cast<uint32_t>(-999999995904ll) * 101u},
        {std::numeric_limits<float>::quiet_NaN(), 0u},
        {std::numeric_limits<float>::infinity(), 0u},
        {1e30f, 0u},
    };
    for (const Case& c : kCases) {
        // Value-initialised, so seed is the only field that is set.
        HSCloudParams P{};
        P.seed = c.seed;
        EXPECT_EQ(c.base, BaseSeed(P)) << c.seed;
    }
}

// Any scale at or below 0.05, including 0, negative values and NaN, must give the same fingerprint
// as 0.05. Scale 0.06 must differ, which pins the floor at 0.05.
TEST(CloudDensityTest, ScaleAtOrBelowTheMinimumActsAsTheMinimum) {
    const std::vector<uint32_t> minimum = Fingerprint(WithScale(0.05f));
    EXPECT_EQ(minimum, Fingerprint(WithScale(0.0f)));
    EXPECT_EQ(minimum, Fingerprint(WithScale(-3.0f)));
    EXPECT_EQ(minimum, Fingerprint(WithScale(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_NE(minimum, Fingerprint(WithScale(0.06f)));
}

// Zero coverage must still leave some main-layer cloud across the three heights. Coverage 0.5 must
// give more than twice as many positive samples.
TEST(CloudDensityTest, ZeroCoverageStillLeavesSparseMainCloud) {
    HSCloudParams sparse = testing::MakeLayerCloudRecord();
    sparse.coverage = 0.0f;
    HSCloudParams fuller = testing::MakeLayerCloudRecord();
    fuller.coverage = 0.5f;
    int sparseCount = 0, fullerCount = 0;
    for (float alt : {1800.0f, 2100.0f, 2400.0f}) {
        sparseCount += Count(kCloud, sparse, alt, false).positive;
        fullerCount += Count(kCloud, fuller, alt, false).positive;
    }
    EXPECT_GT(sparseCount, 0);
    EXPECT_LT(2 * sparseCount, fullerCount);
}

// A wind of (120, -40) m must equal moving the sample point by (+120, -40) with no wind. The
// different y shows that y is ignored.
TEST(CloudDensityTest, WindShiftsTheHorizontalCoordinates) {
    const HSCloudParams P = testing::MakeLayerCloudRecord();  // wind (120, -40) m
    HSCloudParams still = P;
    still.windX = 0.0f;
    still.windZ = 0.0f;
    // The three heights lie in the cell layer, the main layer and the upper layer.
    for (float alt : {1700.0f, 2300.0f, 3500.0f}) {
        ForGrid([&](float x, float z) {
            // x + 120 and z - 40 are exact on this grid, so the fields agree bit for bit;
            // the y coordinate is not read.
            EXPECT_EQ(CombinedDensity(P, x, 0.0f, z, alt, true),
                      CombinedDensity(still, x + 120.0f, 12345.0f, z - 40.0f, alt, true));
        });
    }
}

// Raising evolution to 4 must change at least one of the 4608 fingerprint values.
TEST(CloudDensityTest, EvolutionChangesTheShapes) {
    HSCloudParams later = testing::MakeLayerCloudRecord();
    later.evolution = 4.0f;
    EXPECT_NE(Fingerprint(testing::MakeLayerCloudRecord()), Fingerprint(later));
}

// The main layer thickens with storm, to 5000 m at storm 0.5 and 8500 m at storm 1. The sampled
// altitudes therefore reach deep into the thickened slab.
TEST(CloudDensityTest, StormAndOvercastKeepTheRange) {
    struct Case {
        float storm, overcast, coverage;
    };
    const Case kCases[] = {
        {0.5f, 0.0f, 0.3f}, {1.0f, 1.0f, 1.0f}, {0.2f, 1.0f, 0.6f}, {0.0f, 1.0f, 1.0f}};
    for (const Case& c : kCases) {
        HSCloudParams P = testing::MakeLayerCloudRecord();
        P.storm = c.storm;
        P.overcast = c.overcast;
        P.coverage = c.coverage;
        P.mainThickness = 1500.0f + 7000.0f * c.storm;
        for (float alt : {1510.0f, 1600.0f, 2500.0f, 5000.0f, 8500.0f}) {
            // The Census is discarded: the range check inside Count is the test.
            for (bool detail : {false, true}) Count(kCombined, P, alt, detail);  // checks range
        }
    }
}

TEST(CloudDensityTest, InputsOutsideTheDomainGiveFiniteDensities) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Position {
        float x, z, alt;
    };
    const Position kPositions[] = {
        {1e7f, -1e7f, 2000.0f},  {-1e7f, 1e7f, 1700.0f}, {nan, 0.0f, 2000.0f},
        {0.0f, nan, 1700.0f},    {0.0f, 0.0f, nan},      {inf, -inf, 2000.0f},
        {1e30f, 1e30f, 3500.0f}, {0.0f, 0.0f, inf},
    };
    // Record 0 is the unchanged record. The others carry a huge seed, a scale of zero or below, a
    // near-zero thickness, or both slabs of zero thickness.
    auto records = std::vector<HSCloudParams>(6, testing::MakeLayerCloudRecord());
    records[1].seed = 1e12f;
    records[2].scale = 0.0f;
    records[3].scale = -5.0f;
    records[4].mainThickness = 1e-30f;
    records[5].mainThickness = 0.0f;
    records[5].upperThickness = 0.0f;
    for (const HSCloudParams& P : records) {
        for (const Position& p : kPositions) {
            for (bool detail : {false, true}) {
                // Every field is checked at every position, for both detail settings, against
                // every record. NaN densities fail the range check.
                for (const DensityFn* fn : {&kCloud, &kCell, &kCombined}) {
                    const float d = (*fn)(P, p.x, 0.0f, p.z, p.alt, detail);
                    EXPECT_TRUE(d >= 0.0f && d <= 1.0f)
                        << d << " at " << p.x << " " << p.z << " " << p.alt;
                }
            }
        }
    }
    // A huge wind offset (1e9 m/s for 1e9 s) pushes every lattice cell beyond int32.
    HSCloudParams windy = testing::MakeLayerCloudRecord();
    // Huge wind and evolution values feed the horizontal offset. Count still range-checks all
    // points.
    windy.windX = 1e18f;
    windy.evolution = 3e8f;
    const Census n = Count(kCombined, windy, 2000.0f, true);
    // 576 confirms that the whole grid was evaluated.
    EXPECT_EQ(n.total, 576);
}

// The renderer's fields against the literal transcription of their formulas in
// tests/support/cloud_reference.cpp, on the records the cloud stage builds for a spread of
// settings, at points spread over the main slab, the upper slab and the cell layer, with and
// without detail. The noise is bit-exact and the formulas are evaluated in the order written,
// so every value is expected bit for bit; a few last-place differences are tolerated.
TEST(CloudDensityTest, AgreesWithTheReferenceOnTheStagesRecords) {
    // The skip message is taken from kValuesInTheOptimisedBuild.
    if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kValuesInTheOptimisedBuild;
    constexpr int kPoints = 3000;
    for (const testing::DriverCloudRecord& record : testing::DriverCloudRecords()) {
        const HSCloudParams& P = record.P;
        reference::Agreement cloud, cell, combined;
        // The point stream is seeded from the record's name length, so each record draws the same
        // points on every run.
        reference::PointStream pick(0x5eed0u + static_cast<uint32_t>(record.name.size()));
        for (int i = 0; i < kPoints; ++i) {
            const float x = pick.In(-30000.0f, 30000.0f);
            const float z = pick.In(-30000.0f, 30000.0f);
            const float slab = pick.Next();
            float alt = 0.0f;
            // About 30% of the points go to the upper slab when it has cloud, and 30% to the cell
            // layer when it has cells. The rest go to the main slab. Each range extends 10 m past
            // the slab so the bounds get sampled.
            if (P.upperAmount > 0.0f && slab < 0.3f) {
                alt = pick.In(P.upperBase - 10.0f, P.upperBase + P.upperThickness + 10.0f);
            } else if (P.cellAmount > 0.0f && slab > 0.7f) {
                // This range covers the 450 m cell layer plus 10 m on each side.
                alt = pick.In(P.cloudBase - 10.0f, P.cloudBase + 460.0f);
            } else {
                alt = pick.In(P.cloudBase - 10.0f, P.cloudBase + P.mainThickness + 10.0f);
            }
            const float y = alt + 17.0f;  // the fields read the altitude, not y
            // Odd indices use detail, so each setting gets 1500 of the 3000 points.
            const bool detail = (i & 1) != 0;
            const std::string where = record.name + " at (" + std::to_string(x) + ", " +
                                      std::to_string(alt) + ", " + std::to_string(z) + ")" +
                                      (detail ? " detail" : "");
            const reference::Vec3f pos{x, y, z};
            cloud.Add(reference::CloudDensity(P, pos, alt, detail),
                      CloudDensity(P, x, y, z, alt, detail), where);
            cell.Add(reference::CellCloudDensity(P, pos, alt, detail),
                     CellCloudDensity(P, x, y, z, alt, detail), where);
            combined.Add(reference::CombinedDensity(P, pos, alt, detail),
                         CombinedDensity(P, x, y, z, alt, detail), where);
        }
        // The names follow the order of the loop below, and field advances once per pass.
        const char* names[] = {"CloudDensity", "CellCloudDensity", "CombinedDensity"};
        int field = 0;
        for (const auto* a : {&cloud, &cell, &combined}) {
            // Within 1e-5 of the value (1e-7 of the mean density for values near 0).
            const reference::Agreement::Result r = a->Check(1e-5, 1e-6);
            const std::string what = record.name + " " + names[field++] + ": " + r.Summary();
            // With 3000 points, at most 6 may fall outside the tolerance, and at least 2970 must
            // match exactly.
            EXPECT_LE(r.outside, r.total / 500) << what;
            EXPECT_GE(r.exact, r.total * 99 / 100) << what;
            if (a == &cloud) {
                // These guard against a vacuous pass on all-zero fields. The main field needs more
                // than 150 nonzero values, and the cells need more than 75 when the record has
                // cells.
                EXPECT_GT(r.nonZero, kPoints / 20) << what;
            }
            if (a == &cell && P.cellAmount > 0.0f) {
                EXPECT_GT(r.nonZero, kPoints / 40) << what;
            }
        }
    }
}

// Grey slice (square root of the density) of the combined field 100 m above the cloud base,
// inside the cell layer and the lowest part of the main layer: 16 km x 16 km, north up.
TEST(CloudDensityTest, WritesSliceAboveTheCloudBase) {
    const std::string dir = testing::TestOutputDirectory();
    // Writing the image is opt-in. The test is skipped when no output directory is configured.
    if (dir.empty()) GTEST_SKIP() << "HELIO_TEST_OUTPUT_DIR not set";
    HSCloudParams P = testing::MakeLayerCloudRecord();
    P.coverage = 0.4f;
    constexpr int kSize = 256;
    constexpr float kSpan = 16000.0f;  // m
    // Taking y = alt again keeps the slice at exactly 100 m above the base.
    const float alt = P.cloudBase + 100.0f;
    std::vector<uint8_t> grey(static_cast<size_t>(kSize) * kSize);
    int positive = 0;
    for (int row = 0; row < kSize; ++row) {
        // Rows run from +z at the top to -z at the bottom. Row 0 maps to z = (0.5 - 0.5/256) *
        // 16000 = 7968.75 m, which puts north up.
        const float z = (0.5f - (row + 0.5f) / kSize) * kSpan;
        for (int col = 0; col < kSize; ++col) {
            const float x = ((col + 0.5f) / kSize - 0.5f) * kSpan;
            const float d = CombinedDensity(P, x, alt, z, alt, true);
            if (d > 0.0f) ++positive;
            // The square root lifts thin cloud. For example, d = 0.25 gives 255 * 0.5 = 127.5,
            // which lround turns into 128. Densities in [0, 1] map to 0..255.
            grey[static_cast<size_t>(row) * kSize + col] =
                static_cast<uint8_t>(std::lround(255.0f * std::sqrt(d)));
        }
    }
    // The slice must contain some cloud, and WritePng must report success.
    EXPECT_GT(positive, 0);
    EXPECT_TRUE(testing::WritePng(dir + "/cloud_density_slice.png", kSize, kSize, 1, grey));
}

}  // namespace
}  // namespace helio
