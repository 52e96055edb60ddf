// Sky radiance and its tables: the multiple-scattering table against a plain transcription of
// its definition, the fast sky-view rows against SkyRadiance, the sampler, the process-wide
// cache (also with two renders at once), and the physics of the filled sky-view table.
#include "model/sky_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/atmosphere.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/byte_hash.h"
#include "tests/support/png_writer.h"
#include "tests/support/run_memo.h"
#include "tests/support/sanitizer.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace helio {
namespace {

using testing::ThreadPool;

using testing::kDeg;
using testing::kInf;
using testing::kNaN;

// Hands each loop item to the shared pool on its own (chunks of one). Most tests here run stage 1
// and stage 2 with this split.
ParallelForFn PoolOfSingleRows() {
    return ThreadPool::Shared().AsParallelFor(1);
}

// Weights red, green and blue by the Rec. 709 luminance coefficients, so brightness comparisons
// count green most and blue least.
double Luminance(const Vec3& c) {
    return 0.2126 * c.x + 0.7152 * c.y + 0.0722 * c.z;
}

// Divides each channel's difference by the larger of the two magnitudes and keeps the worst
// channel. For example, 1.0 against 1.000000001 gives about 1e-9. A channel where both values are
// below 1e-300 is skipped, so two zeros count as equal instead of dividing by zero.
double MaxRelativeDifference(const Vec3& a, const Vec3& b) {
    double worst = 0.0;
    for (auto [x, y] : {std::pair{a.x, b.x}, std::pair{a.y, b.y}, std::pair{a.z, b.z}}) {
        const double scale = std::max(std::abs(x), std::abs(y));
        if (scale > 1e-300) worst = std::max(worst, std::abs(x - y) / scale);
    }
    return worst;
}

// Takes elevation and azimuth in degrees. The moon always sits at 35 degrees elevation and 200
// degrees azimuth with phase 0.8, so across tests only whether it is enabled changes. Haze
// defaults to 1 and the resolution is fixed at 64.
SkySettings Sky(double sunElDeg, double sunAzDeg, bool moon = false, double haze = 1.0) {
    SkySettings s;
    s.sunDir = testing::Direction(sunElDeg * kDeg, sunAzDeg * kDeg);
    s.moonEnabled = moon;
    s.moonDir = testing::Direction(35.0 * kDeg, 200.0 * kDeg);
    s.moonPhase = 0.8;
    s.haze = haze;
    s.resolution = 64;
    return s;
}

// Stages 1 and 2 as the driver runs them, for the driver's quantities of these settings.
RenderQuantities RunTableStages(const SkySettings& settings) {
    // Stage 1 runs only when a light is up. Otherwise q.msTable stays empty, and stage 2 must
    // still succeed and leave a black table.
    RenderQuantities q = ComputeRenderQuantities(settings, 64, 32);
    if (q.sunUp || q.moonUp) ObtainMsTable(q, PoolOfSingleRows());
    EXPECT_TRUE(FillSkyViewTable(q, PoolOfSingleRows()));
    return q;
}

// Reads the row-major table with kColumns entries per row. The row is widened to size_t before the
// multiply. With 1024 columns, row 255 and column 3 give index 255 * 1024 + 3 = 261123.
const Vec3& Entry(const SkyViewTable& t, int row, int column) {
    return t.entries[static_cast<size_t>(row) * SkyViewTable::kColumns + column];
}

// ---------------------------------------------------------------------------------------------
// The multiple-scattering table.

// One entry straight from its definition: loops in the defined order, std::exp, the reference
// OpticalDepthToSpace.
Vec3 ReferenceMsEntry(int a, int i, double haze) {
    // Rows map to altitude quadratically, so low altitudes get most rows. Row 0 gives -1, which is
    // clamped to 1 m. Row 13 gives 60000 * (13/31)^2 - 1, about 10550 m. Row 31 gives 59999 m.
    const double fa = a / 31.0;
    const double ha = std::max(60000.0 * (fa * fa) - 1.0, 1.0);
    const Vec3 p0{0.0, 6360000.0 + ha, 0.0};
    // Columns map linearly to the sun's y component, from -1 at column 0 (sun at the nadir) to +1
    // at column 63 (sun at the zenith). The sun vector lies in the x-y plane with unit length.
    const double mu = 2.0 * i / 63.0 - 1.0;
    const Vec3 sun{std::sqrt(std::max(0.0, 1.0 - mu * mu)), mu, 0.0};
    // Only the haze scattering scales with haze. The Rayleigh and ozone coefficients are fixed per
    // channel, so haze 0 leaves pure Rayleigh and ozone.
    const double betaMs = 2.1e-5 * haze;
    const double betaR[3] = {5.802e-6, 1.3558e-5, 3.31e-5};
    const double betaO[3] = {1.5e-6, 1.881e-6, 8.5e-8};
    double l2[3] = {0, 0, 0};
    double f[3] = {0, 0, 0};
    // Spreads 64 directions over the sphere. Each y is the centre of one of 64 equal bands between
    // +1 and -1, and the azimuth advances by a fixed angle per k.
    for (int k = 0; k < 64; ++k) {
        const double y = 1.0 - (2.0 * k + 1.0) / 64.0;
        const double s = std::sqrt(std::max(0.0, 1.0 - y * y));
        const double phi = k * 2.3999632297286535;
        const Vec3 d{s * std::cos(phi), y, s * std::sin(phi)};
        // Intersects the ray with the sphere of squared radius 4.12164e13 around the origin. A
        // direction with no hit, or whose exit lies behind p0, adds nothing to either sum.
        const double b = Dot(p0, d);
        const double disc = b * b - (Dot(p0, p0) - 4.12164e13);
        if (disc < 0.0 || std::sqrt(disc) - b <= 0.0) continue;
        double tMax = std::sqrt(disc) - b;
        // A ray whose nearer root with the ground sphere lies ahead stops at the ground. For such
        // rays tMax is cut there, and the ground term below is added.
        const double gDisc = b * b - (Dot(p0, p0) - 6360000.0 * 6360000.0);
        const bool onGround = gDisc >= 0.0 && -b - std::sqrt(gDisc) > 0.0;
        if (onGround) tMax = -b - std::sqrt(gDisc);
        // Midpoint rule over 24 equal steps. The height is clamped at zero so a sample a rounding
        // error below the ground still counts as ground level.
        const double ds = tMax / 24.0;
        double tr[3] = {1, 1, 1};
        for (int j = 0; j < 24; ++j) {
            const Vec3 p = p0 + d * ((j + 0.5) * ds);
            const double h = std::max(Length(p) - 6360000.0, 0.0);
            double lr = 0, lm = 0, lo = 0;
            // A factor of zero or less means the sun is hidden from this sample, so the sun's
            // transmittance is zero for every channel.
            const double factor = OpticalDepthToSpace(p, sun, lr, lm, lo);
            const Vec3 tl = TransmittanceOfDepths(lr, lm, lo, haze);
            const double tSun[3] = {factor > 0 ? factor * tl.x : 0.0,
                                    factor > 0 ? factor * tl.y : 0.0,
                                    factor > 0 ? factor * tl.z : 0.0};
            // Ozone density is a tent that peaks at 1 at 25000 m and falls to zero 15000 m either
            // side. For example, it is 0.5 at 32500 m and 0 at 10000 m or 40000 m.
            const double ozone = std::max(0.0, 1.0 - std::abs(h - 25000.0) / 15000.0);
            for (int c = 0; c < 3; ++c) {
                const double sigmaS =
                    betaR[c] * std::exp(-h / 7994.0) + betaMs * std::exp(-h / 1200.0);
                // Extinction adds 1.11 times the haze scattering plus ozone absorption on top of
                // the Rayleigh term, so haze removes more light than it scatters.
                const double sigmaT = betaR[c] * std::exp(-h / 7994.0) +
                                      1.11 * betaMs * std::exp(-h / 1200.0) + betaO[c] * ozone;
                const double ts = std::exp(-sigmaT * ds);
                // Integrates transmittance across the step exactly as (1 - e^(-sigma ds)) / sigma.
                // Below 1e-12 it uses its limit ds, which avoids dividing by a near-zero
                // extinction.
                const double w = sigmaT > 1e-12 ? (1.0 - ts) / sigmaT : ds;
                // Both sums use the transmittance up to the start of this step. tr is only
                // attenuated afterwards, so reordering these three lines changes the entry.
                l2[c] += sigmaS * 0.07957747154594767 * tr[c] * tSun[c] * w;
                f[c] += tr[c] * sigmaS * w;
                tr[c] *= ts;
            }
        }
        // For rays that reach the ground, adds light reflected from the ground point when the sun
        // is above its local horizon. The weight is cosSun * 0.2 / kPi times the sun's
        // transmittance there and the transmittance back to p0. The optical depth starts one unit
        // out along the normal (g + n), just above the surface.
        if (onGround) {
            const Vec3 g = p0 + d * tMax;
            const Vec3 n = g / Length(g);
            const double cosSun = Dot(n, sun);
            if (cosSun > 0.0) {
                double lr = 0, lm = 0, lo = 0;
                const double factor = OpticalDepthToSpace(g + n, sun, lr, lm, lo);
                if (factor > 0.0) {
                    const Vec3 tl = TransmittanceOfDepths(lr, lm, lo, haze);
                    const double tg[3] = {tl.x, tl.y, tl.z};
                    for (int c = 0; c < 3; ++c)
                        l2[c] += tg[c] * tr[c] * factor * cosSun * 0.2 / kPi;
                }
            }
        }
    }
    double e[3];
    // Averages both sums over the 64 directions. It then divides by 1 - f/64, the sum of the
    // series 1 + x + x^2 + ..., with x capped at 0.95. That keeps the divisor at 0.05 or more, so
    // the gain is at most 20.
    for (int c = 0; c < 3; ++c) e[c] = (l2[c] / 64.0) / (1.0 - std::min(f[c] / 64.0, 0.95));
    return {e[0], e[1], e[2]};
}

// Runs each table test at haze 0, 1 and 3.
class MsTableTest : public ::testing::TestWithParam<double> {};

// The table holds 32 altitude rows of 64 sun columns (2048 entries), with entry a * 64 + i. It
// checks the first, second, a middle and the last row against the transcription to a relative
// 1e-9.
TEST_P(MsTableTest, MatchesItsDefinition) {
    const double haze = GetParam();
    MsTable table;
    BuildMsTable(table, haze, PoolOfSingleRows());
    ASSERT_EQ(table.entries.size(), 2048u);
    for (int a : {0, 1, 13, 31}) {
        for (int i = 0; i < 64; ++i) {
            const Vec3 ref = ReferenceMsEntry(a, i, haze);
            const Vec3& got = table.entries[a * 64 + i];
            EXPECT_LT(MaxRelativeDifference(got, ref), 1e-9) << "row " << a << " column " << i;
        }
    }
}

// Checks that every entry is finite and that red and blue are never negative. In every row, blue
// for the zenith sun (column 63) must exceed ten times blue for the nadir sun (column 0).
TEST_P(MsTableTest, EntriesArePositiveAndGrowWithTheSun) {
    MsTable table;
    BuildMsTable(table, GetParam(), PoolOfSingleRows());
    for (int a = 0; a < 32; ++a) {
        for (int i = 0; i < 64; ++i) {
            const Vec3& e = table.entries[a * 64 + i];
            ASSERT_TRUE(std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.z));
            EXPECT_GE(e.x, 0.0);
            EXPECT_GE(e.z, 0.0);
        }
        // The sun at the zenith lights the air far more than the sun at the nadir.
        EXPECT_GT(table.entries[a * 64 + 63].z, 10.0 * table.entries[a * 64 + 0].z) << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Haze, MsTableTest, ::testing::Values(0.0, 1.0, 3.0));

// Compares with EXPECT_EQ on doubles, not a tolerance. A serial build and a build in chunks of
// three must agree exactly in each channel of each entry.
TEST(MsTable, ThreadingDoesNotChangeABit) {
    const double haze = 1.5;
    MsTable serial;
    MsTable threaded;
    BuildMsTable(serial, haze, testing::SerialParallelFor());
    BuildMsTable(threaded, haze, ThreadPool::Shared().AsParallelFor(3));
    for (size_t k = 0; k < serial.entries.size(); ++k) {
        EXPECT_EQ(serial.entries[k].x, threaded.entries[k].x) << k;
        EXPECT_EQ(serial.entries[k].y, threaded.entries[k].y) << k;
        EXPECT_EQ(serial.entries[k].z, threaded.entries[k].z) << k;
    }
}

// Fingerprint of the haze-1 table as the build of one row per item made it (commit d2beb3c).
// The build hands out enough items for eight threads under a job system's chunks of 16, and
// no split of the rows over items or threads changes a bit.
TEST(MsTable, ColumnBlocksGiveThePinnedTable) {
    // FNV-1a 64 hash over the raw bytes of all 2048 entries. Barring a collision, a change to any
    // bit of any entry changes the hash.
    constexpr uint64_t kHaze1Table = 0x9773268ef6ed22deull;
    std::vector<int> loops;
    const ParallelForFn serial = testing::SerialParallelFor();
    // Records the item count of each loop the build starts, then runs the loop serially, so the
    // hash is also checked on an unthreaded build.
    const ParallelForFn counting = [&](int count, const ParallelBody& body) {
        loops.push_back(count);
        serial(count, body);
    };
    struct Case {
        const char* what;
        ParallelForFn parallelFor;
    };
    const Case cases[] = {{"serial", counting},
                          {"chunks of 16", ThreadPool::Shared().AsParallelFor(16)},
                          {"single items", ThreadPool::Shared().AsParallelFor(1)}};
    for (const Case& c : cases) {
        MsTable table;
        BuildMsTable(table, 1.0, c.parallelFor);
        ASSERT_EQ(table.entries.size(), 2048u);
        EXPECT_EQ(testing::Fnv1a64(table.entries.data(), table.entries.size() * sizeof(Vec3)),
                  kHaze1Table)
            << c.what;
    }
    ASSERT_FALSE(loops.empty());
    // Each loop must offer at least 8 * 16 = 128 items, enough for eight threads in chunks of 16.
    for (int count : loops) EXPECT_GE(count, 8 * 16);
}

TEST(MsTable, HazeChangesTheTable) {
    MsTable clear;
    MsTable hazy;
    BuildMsTable(clear, 0.0, PoolOfSingleRows());
    BuildMsTable(hazy, 2.0, PoolOfSingleRows());
    // Haze adds grey scattering: near the ground with a high sun, red gains most.
    const Vec3& c = clear.entries[0 * 64 + 60];
    const Vec3& h = hazy.entries[0 * 64 + 60];
    // Red's relative gain from haze must beat blue's. The second check confirms haze reaches red
    // at all.
    EXPECT_GT(h.x / c.x, h.z / c.z);
    EXPECT_NE(c.x, h.x);
}

// ---------------------------------------------------------------------------------------------
// SkyRadiance.

TEST(SkyRadiance, ScalesLinearlyWithTheLightIntensity) {
    MsTable table;
    BuildMsTable(table, 1.0, PoolOfSingleRows());
    // testing::Direction takes elevation and azimuth in radians; the azimuths 1.0 and 2.0 here are
    // radians.
    const Vec3 sun = testing::Direction(25.0 * kDeg, 1.0);
    for (double el : {0.0, 5.0, 45.0, 90.0}) {
        const Vec3 view = testing::Direction(el * kDeg, 2.0);
        const Vec3 one = SkyRadiance(view, sun, 1.0, 1.0, &table);
        const Vec3 four = SkyRadiance(view, sun, 4.0, 1.0, &table);
        // Exact equality works because multiplying by 4 is exact in binary floating point, as long
        // as the intensity acts as a plain factor on the result.
        EXPECT_EQ(four.x, 4.0 * one.x) << el;
        EXPECT_EQ(four.y, 4.0 * one.y) << el;
        EXPECT_EQ(four.z, 4.0 * one.z) << el;
        // Zero intensity must give exactly zero, not a tiny residue.
        EXPECT_EQ(SkyRadiance(view, sun, 0.0, 1.0, &table).z, 0.0);
    }
}

TEST(SkyRadiance, TheTableAddsMultipleScattering) {
    MsTable table;
    BuildMsTable(table, 1.0, PoolOfSingleRows());
    const Vec3 sun = testing::Direction(30.0 * kDeg, 0.0);
    for (double el : {1.0, 20.0, 70.0}) {
        const Vec3 view = testing::Direction(el * kDeg, 2.5);
        // A null table gives single scattering only. Passing the table must add to it, not replace
        // it.
        const Vec3 single = SkyRadiance(view, sun, 20.0, 1.0, nullptr);
        const Vec3 both = SkyRadiance(view, sun, 20.0, 1.0, &table);
        EXPECT_GT(single.z, 0.0);
        // A few to some tens of percent more, never orders of magnitude.
        EXPECT_GT(both.z, 1.01 * single.z) << el;
        EXPECT_LT(both.z, 3.0 * single.z) << el;
    }
}

TEST(SkyRadiance, AGroundViewEndsAtTheGround) {
    // Straight down from 50 m: single scattering over 50 m of air at most, bounded by the
    // coefficient times the phase times 50 m (density and transmittance are at most 1).
    const Vec3 sun = testing::Direction(30.0 * kDeg, 0.0);
    const Vec3 down{0.0, -1.0, 0.0};
    // Haze 0 leaves only Rayleigh scattering, so blue's bound uses kRayleighScattering.z and
    // RayleighPhase. The lower bound 0.3 times the bound shows the short path still carries most
    // of it.
    const Vec3 r = SkyRadiance(down, sun, 20.0, 0.0, nullptr);
    const double mu = Dot(down, sun);
    const double bound = 20.0 * kRayleighScattering.z * 2.5 * RayleighPhase(mu) * 50.0;
    EXPECT_GT(r.z, 0.3 * bound);
    EXPECT_LE(r.z, bound);
    // A grazing ground view is much longer and brighter, but stays finite and positive.
    const Vec3 grazing = SkyRadiance(testing::Direction(-1.0 * kDeg, 1.0), sun, 20.0, 0.0, nullptr);
    EXPECT_GT(grazing.z, 10.0 * r.z);
    EXPECT_TRUE(std::isfinite(grazing.z));
}

TEST(SkyRadiance, HazeZeroLeavesOnlyTheRayleighPhase) {
    // At the sun's elevation, 5 degrees from it against 90 degrees away: pure Rayleigh gives a
    // ratio near (1 + cos^2 5) / 1 = 2; any Mie term would bring its strong forward peak.
    const Vec3 sun = testing::Direction(20.0 * kDeg, 0.0);
    const Vec3 near = testing::Direction(20.0 * kDeg, 5.0 * kDeg);
    const Vec3 side = testing::Direction(20.0 * kDeg, 90.0 * kDeg);
    // Uses the red channel. With haze 1, the forward peak must push the ratio above 5, well
    // outside the clear-air range of 1.5 to 2.5.
    const double clearRatio =
        SkyRadiance(near, sun, 20.0, 0.0, nullptr).x / SkyRadiance(side, sun, 20.0, 0.0, nullptr).x;
    const double hazyRatio =
        SkyRadiance(near, sun, 20.0, 1.0, nullptr).x / SkyRadiance(side, sun, 20.0, 1.0, nullptr).x;
    EXPECT_GT(clearRatio, 1.5);
    EXPECT_LT(clearRatio, 2.5);
    EXPECT_GT(hazyRatio, 5.0);
}

// ---------------------------------------------------------------------------------------------
// The sky-view rows against SkyRadiance.

struct RowCase {
    std::string name;
    double sunElDeg;
    bool sunUp;
    bool moonUp;
    double haze;
    bool withTable;
};

class SkyViewRowTest : public ::testing::TestWithParam<RowCase> {};

// Each chosen row is filled alone through FillSkyViewRow and compared column by column with
// SkyRadiance at 20 for the sun. The moon uses moonLight, tinted by {1, 0.97, 0.93}.
TEST_P(SkyViewRowTest, EqualsSkyRadianceToOnePartInABillion) {
    const RowCase& c = GetParam();
    MsTable ms;
    if (c.withTable) BuildMsTable(ms, c.haze, PoolOfSingleRows());
    const MsTable* msPtr = c.withTable ? &ms : nullptr;
    const Vec3 sun = testing::Direction(c.sunElDeg * kDeg, 2.0);
    const Vec3 moon = testing::Direction(40.0 * kDeg, 4.0);
    const double moonLight = 3e-5;
    SkyViewTable table;
    // 262144 entries are 256 rows of 1024 columns; every row written here must fit inside them.
    table.entries.assign(262144, Vec3{});
    const FillSkyViewRow body{c.sunUp, c.moonUp, sun, moon, c.haze, msPtr, moonLight, table};
    for (int row : {0, 1, 40, 128, 254, 255}) {
        body(row);
        const double f = row / 255.0;
        // Rows map to elevation quadratically, dense near the horizon. Row 128 gives (128/255)^2 *
        // 90, about 22.7 degrees, and row 255 gives the zenith.
        const double el = f * f * kHalfPi;
        for (int col = 0; col < 1024; ++col) {
            const double az = col * kTwoPi / 1024.0;
            // Azimuth 0 points along +z and azimuth pi/2 along +x; y is up.
            const Vec3 dir{std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el)};
            Vec3 ref;
            if (c.sunUp) ref += SkyRadiance(dir, sun, 20.0, c.haze, msPtr);
            if (c.moonUp)
                ref += Mul(SkyRadiance(dir, moon, moonLight, c.haze, msPtr), Vec3{1.0, 0.97, 0.93});
            const Vec3& got = Entry(table, row, col);
            ASSERT_LT(MaxRelativeDifference(got, ref), 1e-9) << "row " << row << " col " << col;
            // With no light, the entries must be exactly zero, not just within the relative
            // tolerance.
            if (!c.sunUp && !c.moonUp) {
                ASSERT_EQ(got.x, 0.0);
            }
        }
    }
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Lights, SkyViewRowTest,
    ::testing::Values(RowCase{"noon", 60.0, true, false, 1.0, true},
                      RowCase{"sunset", 2.0, true, false, 1.0, true},
                      RowCase{"sunBelowHorizon", -10.0, true, false, 1.0, true},
                      RowCase{"sunAndMoon", 30.0, true, true, 1.0, true},
                      RowCase{"moonOnly", -30.0, false, true, 1.0, true},
                      RowCase{"clearAir", 15.0, true, false, 0.0, true},
                      RowCase{"thickHaze", 15.0, true, false, 4.0, true},
                      RowCase{"singleScatteringOnly", 15.0, true, false, 1.0, false},
                      RowCase{"noLight", 15.0, false, false, 1.0, true}),
    [](const ::testing::TestParamInfo<RowCase>& param) { return param.param.name; });

// ---------------------------------------------------------------------------------------------
// SampleSkyViewTable on a table whose entries are (row, column, 1): bilinear reads are exact.

class SampleSkyViewTableTest : public ::testing::Test {
  protected:
    // Entry (r, c, 1) is linear in both coordinates, so bilinear sampling returns the fractional
    // row in x and the fractional column in y exactly. z stays 1 only if the weights sum to 1.
    void SetUp() override {
        table_.entries.resize(262144);
        for (int r = 0; r < 256; ++r)
            for (int c = 0; c < 1024; ++c) table_.entries[r * 1024 + c] = {double(r), double(c), 1};
    }
    // The elevation of row coordinate u, the azimuth of column coordinate v.
    static double ElevationOfRow(double u) { return (u / 255.0) * (u / 255.0) * kHalfPi; }
    static double AzimuthOfColumn(double v) { return v / 1024.0 * kTwoPi; }
    SkyViewTable table_;
};

TEST_F(SampleSkyViewTableTest, RowsAndColumns) {
    struct Case {
        std::string name;
        double elevation;
        double azimuth;
        double row;
        double column;
    };
    // Each case gives the elevation and azimuth to sample and the row and column coordinates the
    // sample must return.
    const Case cases[] = {
        {"horizon, column 0", 0.0, 0.0, 0.0, 0.0},
        {"negative elevation reads row 0", -0.3, AzimuthOfColumn(7.25), 0.0, 7.25},
        {"far below reads row 0", -kHalfPi, AzimuthOfColumn(100.0), 0.0, 100.0},
        {"zenith reads row 255", kHalfPi, AzimuthOfColumn(3.0), 255.0, 3.0},
        {"above the zenith reads row 255", 2.0, AzimuthOfColumn(3.0), 255.0, 3.0},
        {"between rows", ElevationOfRow(100.25), AzimuthOfColumn(512.0), 100.25, 512.0},
        {"seam blends 1023 into 0", 0.0, AzimuthOfColumn(1023.5), 0.0, 1023.0 * 0.5},
        {"NaN elevation reads the horizon", kNaN, AzimuthOfColumn(5.0), 0.0, 5.0},
        {"NaN azimuth reads column 0", ElevationOfRow(9.0), kNaN, 9.0, 0.0},
        {"infinite azimuth reads column 0", ElevationOfRow(9.0), kInf, 9.0, 0.0},
    };
    for (const Case& c : cases) {
        const Vec3 v = SampleSkyViewTable(table_, c.elevation, c.azimuth);
        EXPECT_NEAR(v.x, c.row, 1e-9) << c.name;
        EXPECT_NEAR(v.y, c.column, 1e-9) << c.name;
        EXPECT_NEAR(v.z, 1.0, 1e-12) << c.name;
    }
}

TEST_F(SampleSkyViewTableTest, AzimuthWraps) {
    const double el = ElevationOfRow(42.5);
    // Each pair must sample the same place: whole turns added or removed, and negative azimuths,
    // land on the same column.
    const std::pair<double, double> same[] = {
        {kTwoPi, 0.0},
        {-kHalfPi, 3.0 * kHalfPi},
        {-kTwoPi + 0.3, 0.3},
        {5.0 * kTwoPi + 1.0, 1.0},
    };
    for (auto [a, b] : same) {
        const Vec3 va = SampleSkyViewTable(table_, el, a);
        const Vec3 vb = SampleSkyViewTable(table_, el, b);
        EXPECT_NEAR(va.x, vb.x, 1e-9) << a;
        EXPECT_NEAR(va.y, vb.y, 1e-9) << a;
    }
    // A tiny negative azimuth lies just before the seam, a hair from column 0: column 1023
    // blended almost wholly into column 0.
    const Vec3 v = SampleSkyViewTable(table_, el, -1e-9);
    EXPECT_GT(v.y, 0.0);
    EXPECT_LT(v.y, 1e-3);
}

TEST_F(SampleSkyViewTableTest, AnUnfilledTableReadsBlack) {
    // A default table has no entries, and sampling it must return black instead of reading out of
    // range.
    const SkyViewTable empty;
    const Vec3 v = SampleSkyViewTable(empty, 0.5, 0.5);
    EXPECT_EQ(v.x, 0.0);
    EXPECT_EQ(v.z, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Stages 1 and 2 and the cache. Tests share a process with others, so counts are compared
// before and after, with haze values no other test uses.

void Render(const SkySettings& settings, const ParallelForFn& parallelFor) {
    // An ASSERT here aborts only this helper; the calling test goes on after a failed render, with
    // the failure recorded.
    SkyImage image;
    ASSERT_TRUE(RenderSkyImage(settings, image, parallelFor));
}

TEST(MsTableCache, OneTablePerHazeValueAtATime) {
    const ParallelForFn pf = PoolOfSingleRows();
    // MsTableBuildCount is process-wide, so only its change across the calls is checked. Haze
    // 0.6101 keeps other tests' builds from sharing this table.
    const uint64_t start = MsTableBuildCount();
    Render(Sky(40.0, 0.0, false, 0.6101), pf);
    EXPECT_EQ(MsTableBuildCount(), start + 1);
    const std::shared_ptr<const MsTable> first = CachedMsTable();
    ASSERT_TRUE(first);
    // The cache is keyed on haze alone: a different sun, or the moon, reuses the table.
    Render(Sky(10.0, 90.0, true, 0.6101), pf);  // same haze, other lights: no build
    EXPECT_EQ(MsTableBuildCount(), start + 1);
    EXPECT_EQ(CachedMsTable(), first);

    // Stage 1 alone from here on: another haze replaces the table, going back builds anew
    // (the cache holds one table, not one per value).
    RenderQuantities other = ComputeRenderQuantities(Sky(40.0, 0.0, false, 0.6102), 64, 32);
    ObtainMsTable(other, pf);
    EXPECT_EQ(MsTableBuildCount(), start + 2);
    EXPECT_EQ(CachedMsTable(), other.msTable);
    RenderQuantities back = ComputeRenderQuantities(Sky(40.0, 0.0, false, 0.6101), 64, 32);
    ObtainMsTable(back, pf);
    EXPECT_EQ(MsTableBuildCount(), start + 3);
    // Going back to 0.6101 makes a new object, so the first table was dropped from the cache. It
    // still lives through the shared_ptr held in first.
    EXPECT_NE(back.msTable, first);
    // The first table is alive through this test's reference, and the new one equals it.
    ASSERT_EQ(first->entries.size(), 2048u);
    EXPECT_EQ(first->entries[1000].z, back.msTable->entries[1000].z);
}

// A table stored from outside (a copy of one built earlier) serves stage 1 as one it built
// would, without a build; storing none empties the cache, and stage 1 builds again.
TEST(MsTableCache, AStoredTableServesStageOneUntilTheCacheIsEmptied) {
    auto stored = std::make_shared<MsTable>();
    // Built before start is read, so this build is not counted in the later comparisons.
    BuildMsTable(*stored, 0.6701, PoolOfSingleRows());
    const uint64_t start = MsTableBuildCount();
    StoreMsTable(0.6701, stored);
    EXPECT_EQ(CachedMsTable(), stored);
    RenderQuantities q = ComputeRenderQuantities(Sky(30, 0, false, 0.6701), 64, 32);
    ObtainMsTable(q, PoolOfSingleRows());
    EXPECT_EQ(MsTableBuildCount(), start);
    // The render receives the same object that was stored, not a copy.
    EXPECT_EQ(q.msTable, stored);

    StoreMsTable(0.6701, nullptr);
    EXPECT_FALSE(CachedMsTable());
    RenderQuantities again = ComputeRenderQuantities(Sky(30, 0, false, 0.6701), 64, 32);
    ObtainMsTable(again, PoolOfSingleRows());
    EXPECT_EQ(MsTableBuildCount(), start + 1);
    EXPECT_NE(again.msTable, stored);
    EXPECT_EQ(CachedMsTable(), again.msTable);
}

TEST(MsTableCache, ARenderKeepsItsTableWhenTheCacheMovesOn) {
    // Haze 0.6201 then 0.6202: the second build replaces the first in the cache.
    RenderQuantities a = ComputeRenderQuantities(Sky(30, 0, false, 0.6201), 64, 32);
    ObtainMsTable(a, PoolOfSingleRows());
    const MsTable copy = *a.msTable;
    RenderQuantities b = ComputeRenderQuantities(Sky(30, 0, false, 0.6202), 64, 32);
    ObtainMsTable(b, PoolOfSingleRows());
    EXPECT_NE(a.msTable, b.msTable);
    EXPECT_EQ(CachedMsTable(), b.msTable);
    // A use count of 1 means the cache released its reference once b's table replaced it. The
    // entries still match the copy taken before.
    EXPECT_EQ(a.msTable.use_count(), 1);  // only this render holds it now
    EXPECT_EQ(a.msTable->entries[777].z, copy.entries[777].z);
}

TEST(MsTableCache, NeitherSunNorMoonUpBuildsNothingAndLeavesTheSkyBlack) {
    const uint64_t start = MsTableBuildCount();
    // The sun is at -25 degrees and the moon is off, so neither light is up.
    SkySettings settings = Sky(-25.0, 0.0, false, 0.6301);
    RenderQuantities q = RunTableStages(settings);
    EXPECT_FALSE(q.msTable);
    // Stage 2 still fills the table, and every entry must be exactly zero.
    for (const Vec3& e : q.skyView.entries) {
        ASSERT_EQ(e.x, 0.0);
        ASSERT_EQ(e.y, 0.0);
        ASSERT_EQ(e.z, 0.0);
    }
    // A moon that is on but dark, or below -5 degrees, does not light the sky either.
    settings.moonEnabled = true;
    settings.moonPhase = 0.0;
    Render(settings, PoolOfSingleRows());
    settings.moonPhase = 1.0;
    settings.moonDir = testing::Direction(-6.0 * kDeg, 0.0);
    Render(settings, PoolOfSingleRows());
    // Neither dark-moon render, nor the neither-up run before them, may build a table.
    EXPECT_EQ(MsTableBuildCount(), start);
}

TEST(MsTableCache, AFailedBuildStoresNothing) {
    // Fills the cache with the 0.6401 table so the test can show a failed build leaves it in
    // place.
    RenderQuantities warm = ComputeRenderQuantities(Sky(30, 0, false, 0.6401), 64, 32);
    ObtainMsTable(warm, PoolOfSingleRows());
    const uint64_t start = MsTableBuildCount();
    // Throws at the first parallel loop, before any row is built.
    const ParallelForFn failing = [](int, const ParallelBody&) {
        throw std::runtime_error("job system gone");
    };
    RenderQuantities q = ComputeRenderQuantities(Sky(30, 0, false, 0.6402), 64, 32);
    // The exception must leave ObtainMsTable unchanged. Afterwards the count, the cached table and
    // q.msTable all show that nothing was stored.
    EXPECT_THROW(ObtainMsTable(q, failing), std::runtime_error);
    EXPECT_EQ(MsTableBuildCount(), start);
    EXPECT_EQ(CachedMsTable(), warm.msTable);
    EXPECT_FALSE(q.msTable);
}

// Stage 1 of two renders that wait for each other at their first parallel loop, the table
// build: both have missed, both build, both store.
TEST(MsTableCache, TwoRendersMissingTogetherBothBuild) {
    const SkySettings settings = Sky(35.0, 120.0, true, 0.6501);
    const uint64_t start = MsTableBuildCount();
    // Each thread's first parallel loop waits here until both arrive. That loop is the table
    // build, so both threads have already looked in the cache and missed before either stores.
    std::latch bothBuilding(2);
    RenderQuantities q[2];
    std::thread threads[2];
    for (int k = 0; k < 2; ++k) {
        threads[k] = std::thread([&, k] {
            // Each thread owns its pool of two. first is local to the thread, so only its first
            // loop waits at the latch.
            ThreadPool pool(2);
            bool first = true;
            const ParallelForFn pf = [&](int n, const ParallelBody& body) {
                if (first) bothBuilding.arrive_and_wait();
                first = false;
                pool.ParallelFor(n, 1, body);
            };
            q[k] = ComputeRenderQuantities(settings, 64, 32);
            ObtainMsTable(q[k], pf);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(MsTableBuildCount(), start + 2);
    ASSERT_TRUE(q[0].msTable && q[1].msTable);
    EXPECT_NE(q[0].msTable, q[1].msTable);  // each went on with its own
    const std::shared_ptr<const MsTable> cached = CachedMsTable();
    // Both threads stored, so the cache holds whichever table was stored last.
    EXPECT_TRUE(cached == q[0].msTable || cached == q[1].msTable);
    // Both builds must agree exactly in every entry's blue channel.
    for (size_t k = 0; k < 2048; ++k) {
        ASSERT_EQ(q[0].msTable->entries[k].z, q[1].msTable->entries[k].z) << k;
    }
}

TEST(MsTableCache, TwoWholeRendersAtOnceAgreeWithOneAlone) {
    const testing::ScopedMemoOff everyStageRuns;  // both renders fill their sky-view tables at once
    // Haze 0.6601 belongs only to this test. Both renders may build and store at once.
    const SkySettings settings = Sky(25.0, 300.0, true, 0.6601);
    SkyImage images[2];
    std::thread threads[2];
    std::atomic<int> failures{0};
    for (int k = 0; k < 2; ++k) {
        threads[k] = std::thread([&, k] {
            ThreadPool pool(3);
            // A failed render is counted instead of asserted, because a gtest ASSERT on a thread
            // other than the test's own does not stop the test.
            if (!RenderSkyImage(settings, images[k], pool.AsParallelFor(2))) ++failures;
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    SkyImage alone;
    // A render alone with a different split of items must give the same pixels exactly.
    ASSERT_TRUE(RenderSkyImage(settings, alone, PoolOfSingleRows()));
    ASSERT_EQ(images[0].pixels.size(), alone.pixels.size());
    ASSERT_EQ(images[1].pixels.size(), alone.pixels.size());
    for (size_t k = 0; k < alone.pixels.size(); ++k) {
        ASSERT_EQ(images[0].pixels[k], alone.pixels[k]) << k;
        ASSERT_EQ(images[1].pixels[k], alone.pixels[k]) << k;
    }
}

// Every row of stage 2 is the same to the last bit whichever thread computes it (what lets a
// run's memo hand one render's table to another). A comparison of values: under a sanitizer
// every render's own fill checks stage 2's memory and threads.
TEST(FillSkyViewTable, OneAndEightThreadsFillTheSameTable) {
    // Under a sanitizer, the test skips with testing::kValuesInTheOptimisedBuild as its message.
    if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kValuesInTheOptimisedBuild;
    const testing::ScopedMemoOff rowsRun;
    RenderQuantities q = ComputeRenderQuantities(Sky(14.0, 250.0, true), 64, 32);
    ObtainMsTable(q, PoolOfSingleRows());
    ThreadPool one(1);
    ThreadPool eight(8);
    // Fills once on a single thread, keeps a copy, then refills the same quantities on eight
    // threads with one row per item.
    ASSERT_TRUE(FillSkyViewTable(q, one.AsParallelFor()));
    const std::vector<Vec3> alone = q.skyView.entries;
    ASSERT_TRUE(FillSkyViewTable(q, eight.AsParallelFor(1)));
    ASSERT_EQ(q.skyView.entries.size(), alone.size());
    // Compares bytes, not doubles, so even the signs of zeros must match.
    EXPECT_EQ(std::memcmp(q.skyView.entries.data(), alone.data(), alone.size() * sizeof(Vec3)), 0);
}

TEST(FillSkyViewTable, RunningOutOfMemoryFailsTheRender) {
    // The size of a full sky-view table. The allocation of that size fails, and Failed must count
    // exactly one.
    const size_t bytes = 262144 * sizeof(Vec3);
    RenderQuantities q = ComputeRenderQuantities(Sky(30.0, 0.0), 64, 32);
    ObtainMsTable(q, PoolOfSingleRows());
    {
        testing::ScopedAllocationFailure fail(bytes);
        EXPECT_FALSE(FillSkyViewTable(q, PoolOfSingleRows()));
        EXPECT_EQ(fail.Failed(), 1);
    }
    // The failure must leave the table empty and drop the render's table reference. The cache's
    // own reference is not affected.
    EXPECT_TRUE(q.skyView.entries.empty());
    EXPECT_FALSE(q.msTable);  // the render's reference is released
    {
        testing::ScopedAllocationFailure fail(bytes);
        SkyImage image;
        // The same failure through a whole render must make RenderSkyImage return false.
        EXPECT_FALSE(RenderSkyImage(Sky(30.0, 0.0), image, PoolOfSingleRows()));
    }
}

// ---------------------------------------------------------------------------------------------
// Physics of the filled sky-view table for the driver's quantities.

double BlueOverRed(const Vec3& c) {
    // Higher means bluer. The tests compare this ratio between two places in the sky.
    return c.z / c.x;
}

TEST(SkyViewPhysics, AtNoonTheZenithIsBluerThanTheHorizon) {
    const RenderQuantities q = RunTableStages(Sky(60.0, 180.0));
    // Elevation pi/2 is the last row, so the azimuth does not matter there.
    const Vec3 zenith = SampleSkyViewTable(q.skyView, kHalfPi, 0.0);
    for (double az : {0.0, 90.0, 270.0}) {
        const Vec3 horizon = SampleSkyViewTable(q.skyView, 1.0 * kDeg, az * kDeg);
        EXPECT_GT(BlueOverRed(zenith), BlueOverRed(horizon)) << az;
    }
    EXPECT_GT(zenith.z, zenith.x);  // a blue sky
}

TEST(SkyViewPhysics, ALowSunReddensTheSkyAroundIt) {
    // 5 degrees above the sun, at 2 degrees and at 60 degrees elevation.
    const RenderQuantities low = RunTableStages(Sky(2.0, 90.0));
    const RenderQuantities noon = RunTableStages(Sky(60.0, 90.0));
    const Vec3 nearLow = SampleSkyViewTable(low.skyView, 7.0 * kDeg, kHalfPi);
    const Vec3 nearNoon = SampleSkyViewTable(noon.skyView, 65.0 * kDeg, kHalfPi);
    EXPECT_LT(BlueOverRed(nearLow), BlueOverRed(nearNoon));
    EXPECT_GT(nearLow.x, nearLow.z);  // sunset glow: more red than blue
}

// Rows of stage 2 for the driver's quantities, with the lights switched by hand.
struct RowFill {
    // Runs stage 1 once. ms is a raw pointer into the table that q.msTable owns, so it stays valid
    // as long as q does.
    explicit RowFill(const SkySettings& settings) : q(ComputeRenderQuantities(settings, 64, 32)) {
        ObtainMsTable(q, PoolOfSingleRows());
        ms = q.msTable.get();
        q.skyView.entries.assign(262144, Vec3{});
    }
    // Refills the same five rows on every call with the lights set as given. It copies them out,
    // since the next call overwrites them.
    std::vector<Vec3> Rows(bool sunUp, bool moonUp, double moonLight) {
        const FillSkyViewRow body{sunUp, moonUp, q.sun, q.moon, q.haze, ms, moonLight, q.skyView};
        std::vector<Vec3> out;
        for (int row : kRows) {
            body(row);
            out.insert(out.end(), &Entry(q.skyView, row, 0), &Entry(q.skyView, row, 0) + 1024);
        }
        return out;
    }
    static constexpr int kRows[] = {0, 3, 90, 200, 255};
    RenderQuantities q;
    const MsTable* ms = nullptr;
};

TEST(SkyViewPhysics, RadianceScalesLinearlyWithTheMoonlight) {
    RowFill fill(Sky(-30.0, 0.0, true));
    ASSERT_TRUE(fill.q.moonUp);
    // moonLight is passed by hand, so the whole moon term must scale with it.
    const std::vector<Vec3> once = fill.Rows(false, true, fill.q.moonLight);
    const std::vector<Vec3> twice = fill.Rows(false, true, 2.0 * fill.q.moonLight);
    for (size_t k = 0; k < once.size(); ++k) {
        // Doubling is exact in binary floating point, so the moon term must enter as a plain
        // factor.
        ASSERT_EQ(twice[k].x, 2.0 * once[k].x) << k;
        ASSERT_EQ(twice[k].z, 2.0 * once[k].z) << k;
    }
    // Index 3 * 1024 is the first column of kRows[3], row 200.
    EXPECT_GT(once[3 * 1024].x, 0.0);
}

TEST(SkyViewPhysics, SunAndMoonAddUp) {
    RowFill fill(Sky(20.0, 45.0, true));
    ASSERT_TRUE(fill.q.sunUp && fill.q.moonUp);
    const std::vector<Vec3> sun = fill.Rows(true, false, fill.q.moonLight);
    const std::vector<Vec3> moon = fill.Rows(false, true, fill.q.moonLight);
    const std::vector<Vec3> both = fill.Rows(true, true, fill.q.moonLight);
    for (size_t k = 0; k < both.size(); ++k) {
        const Vec3 sum = sun[k] + moon[k];
        // Exact equality needs each light's term computed on its own and then added, with no cross
        // terms.
        ASSERT_EQ(both[k].x, sum.x) << k;
        ASSERT_EQ(both[k].z, sum.z) << k;
    }
}

TEST(SkyViewPhysics, MoreHazeBrightensTheHorizonAroundTheSun) {
    // Starts at zero, so even the clear sky must light the horizon.
    double previous = 0.0;
    for (double haze : {0.0, 1.0, 3.0}) {
        const RenderQuantities q = RunTableStages(Sky(10.0, 90.0, false, haze));
        double sum = 0.0;
        for (double daz : {-10.0, 0.0, 10.0}) {
            // Sums three samples at 2 degrees elevation: the sun's azimuth and 10 degrees either
            // side of it.
            sum += Luminance(SampleSkyViewTable(q.skyView, 2.0 * kDeg, (90.0 + daz) * kDeg));
        }
        EXPECT_GT(sum, previous) << haze;
        previous = sum;
    }
}

TEST(SkyViewPhysics, TheSkyIsSymmetricAboutTheSunsAzimuthAndBrightestTowardIt) {
    // The sun due east (azimuth 90 degrees, column 256): columns 256 + k and 256 - k see the
    // same sky, and along the sun's elevation the brightest column is the sun's.
    const RenderQuantities q = RunTableStages(Sky(10.0, 90.0));
    // Inverts the row mapping: sqrt(10/90) * 255 = 85, the row nearest 10 degrees elevation.
    const int sunRow = static_cast<int>(std::lround(std::sqrt(10.0 / 90.0) * 255.0));
    for (int row : {0, sunRow, 150, 255}) {
        for (int k : {1, 17, 100, 255, 256, 400}) {
            const Vec3& a = Entry(q.skyView, row, 256 + k);
            // Adds 1024 before the modulo so the mirror column never goes negative. k = 256 pairs
            // column 512 with column 0.
            const Vec3& b = Entry(q.skyView, row, (256 - k + 1024) % 1024);
            ASSERT_LT(MaxRelativeDifference(a, b), 1e-9) << row << " " << k;
        }
    }
    int brightest = 0;
    // Strict greater keeps the lowest column among equals, so the sun's column must be brighter
    // than all others, not just tied.
    for (int col = 0; col < 1024; ++col) {
        if (Entry(q.skyView, sunRow, col).x > Entry(q.skyView, sunRow, brightest).x)
            brightest = col;
    }
    EXPECT_EQ(brightest, 256);
}

// ---------------------------------------------------------------------------------------------
// The same physics through whole renders (no stars; the sun disc is kept away from every
// pixel read).

constexpr int kRenderWidth = 256;

SkyImage RenderClearSky(double sunElDeg, double sunAzDeg, double haze) {
    // Turns the stars off and raises the width to 256.
    SkySettings settings = Sky(sunElDeg, sunAzDeg, false, haze);
    settings.starBrightness = 0.0;
    settings.resolution = kRenderWidth;
    SkyImage image;
    EXPECT_TRUE(RenderSkyImage(settings, image, PoolOfSingleRows()));
    return image;
}

// The pixel nearest to elevation el and azimuth az (rotation 0, not mirrored).
Vec3 PixelAt(const SkyImage& image, double elDeg, double azDeg) {
    const int W = image.width;
    const int H = image.height;
    // Row 0 is elevation 90 and the last row is -90, clamped into the image. For example,
    // elevation 0 falls at H/2.
    const int row = std::clamp(static_cast<int>((90.0 - elDeg) / 180.0 * H), 0, H - 1);
    // Shifts by a half turn so azimuth 0 lands in the middle column. Taking the fraction, then the
    // double modulo, wraps any azimuth into range. With W = 256, azimuth 90 gives u = 0.75 and
    // column 192.
    const double u = azDeg / 360.0 + 0.5;
    const int col = (static_cast<int>(std::floor((u - std::floor(u)) * W)) % W + W) % W;
    // Pixels are interleaved float RGB, three per pixel.
    const float* p = &image.pixels[(static_cast<size_t>(row) * W + col) * 3];
    return {p[0], p[1], p[2]};
}

// HDR and tone-mapped copies for a person to look at, when the output directory is set.
void WriteForInspection(const SkyImage& image, const std::string& name) {
    const std::string dir = testing::TestOutputDirectory();
    // With no output directory set, nothing is written.
    if (!dir.empty()) testing::WriteSkyLook(image, dir + "/" + name, 1.0);
}

TEST(RenderedSky, NoonZenithIsBluerThanTheHorizonAndSunsetRedderNearTheSun) {
    const SkyImage noon = RenderClearSky(60.0, 90.0, 1.0);
    const SkyImage sunset = RenderClearSky(2.0, 90.0, 1.0);
    WriteForInspection(noon, "sky_tables_noon");
    WriteForInspection(sunset, "sky_tables_sunset");
    // Elevation 89 at noon stays well away from the sun, which is at 60 degrees elevation.
    const Vec3 zenith = PixelAt(noon, 89.0, 0.0);
    for (double az : {-90.0, 0.0, 180.0}) {
        EXPECT_GT(BlueOverRed(zenith), BlueOverRed(PixelAt(noon, 1.0, az))) << az;
    }
    // 8 degrees above the sun in both skies.
    EXPECT_LT(BlueOverRed(PixelAt(sunset, 10.0, 90.0)), BlueOverRed(PixelAt(noon, 68.0, 90.0)));
    for (const SkyImage* image : {&noon, &sunset}) {
        // Every channel of every pixel in both images must be finite and not negative.
        for (float v : image->pixels) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f);
    }
}

TEST(RenderedSky, MoreHazeBrightensTheHorizonAroundTheSun) {
    // The sun is at 10 degrees elevation and azimuth 0. Haze 0.2 and 2.5 are compared at 2 degrees
    // elevation within 12 degrees of the sun's azimuth.
    const SkyImage clear = RenderClearSky(10.0, 0.0, 0.2);
    const SkyImage hazy = RenderClearSky(10.0, 0.0, 2.5);
    for (double az : {-12.0, 0.0, 12.0}) {
        EXPECT_GT(Luminance(PixelAt(hazy, 2.0, az)), Luminance(PixelAt(clear, 2.0, az))) << az;
    }
}

// ---------------------------------------------------------------------------------------------
// Bad input: nothing crashes and no NaN reaches the table or the image.

struct BadInput {
    std::string name;
    // A plain function pointer; the captureless lambdas below convert to it.
    void (*change)(SkySettings&);
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, RendersWithoutNaN) {
    // Starts with the sun at 20 degrees and the moon enabled, so each change hits a sky that both
    // lights reach.
    SkySettings settings = Sky(20.0, 0.0, true);
    GetParam().change(settings);
    SkyImage image;
    // The render must still report success and every channel of every pixel must be finite and not
    // negative.
    ASSERT_TRUE(RenderSkyImage(settings, image, PoolOfSingleRows()));
    for (float v : image.pixels) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GE(v, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BadInputTest,
    ::testing::Values(BadInput{"negativeHaze", [](SkySettings& s) { s.haze = -3.0; }},
                      BadInput{"nanHaze", [](SkySettings& s) { s.haze = kNaN; }},
                      BadInput{"hugeHaze", [](SkySettings& s) { s.haze = 1e300; }},
                      BadInput{"largestHaze",
                               [](SkySettings& s) { s.haze = std::numeric_limits<double>::max(); }},
                      BadInput{"infiniteHaze", [](SkySettings& s) { s.haze = kInf; }},
                      BadInput{"zeroSunDirection",
                               [](SkySettings& s) {
                                   s.sunDir = {0.0, 0.0, 0.0};
                               }},
                      BadInput{"nanSunDirection",
                               [](SkySettings& s) {
                                   s.sunDir = {kNaN, 0.5, 0.5};
                               }},
                      BadInput{"nanMoonDirection",
                               [](SkySettings& s) {
                                   s.moonDir = {0.1, kNaN, 0.0};
                               }},
                      BadInput{"zeroMoonDirection",
                               [](SkySettings& s) {
                                   s.moonDir = {0.0, 0.0, 0.0};
                               }}),
    [](const ::testing::TestParamInfo<BadInput>& param) { return param.param.name; });

}  // namespace
}  // namespace helio
