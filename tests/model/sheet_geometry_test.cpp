// What the three sheets share: the ray against a sheet sphere (horizon, zenith, misses), the
// wind frame and its drift, the block geometry against the per-pixel ray, the noise
// coordinates' rounding, the seed and the ambient mean.
#include "model/sheet_geometry.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "model/render_quantities.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/test_constants.h"

namespace helio {
namespace {

using testing::kInf;
using testing::kNaN;

TEST(SheetRayHit, HorizonAndZenith) {
    // A horizontal ray meets a sheet at 9000 m after about 337.5 km, grazing it.
    const SheetHit horizon = SheetRayHit(6360050.0, 6369000.0, 1.0, 0.0, 0.0);
    ASSERT_TRUE(horizon.hit);
    const double t = std::sqrt(6369000.0 * 6369000.0 - 6360050.0 * 6360050.0);
    EXPECT_NEAR(horizon.t, t, 1e-6);
    EXPECT_NEAR(horizon.t, 337.5e3, 100.0);
    EXPECT_NEAR(horizon.mu, t / 6369000.0, 1e-12);  // the sheet's normal against the ray
    EXPECT_NEAR(horizon.mu, 0.053, 5e-4);
    EXPECT_NEAR(std::exp(-horizon.t / 150000.0), 0.105, 1e-3);  // the streak fade
    EXPECT_NEAR(horizon.px, t, 1e-6);
    EXPECT_EQ(horizon.py, 6360050.0);

    // Straight up the distance is the altitude minus the eye's 50 m.
    for (const double altitude : {2000.0, 4500.0, 9000.0}) {
        const SheetHit zenith = SheetRayHit(6360050.0, 6360000.0 + altitude, 0.0, 1.0, 0.0);
        ASSERT_TRUE(zenith.hit);
        EXPECT_NEAR(zenith.t, altitude - 50.0, 1e-6) << altitude;
        EXPECT_NEAR(zenith.mu, 1.0, 1e-15);
    }

    // A steep ray sees the sheet almost face on; a ray toward the ground still meets the
    // sphere above the eye from inside.
    const double el = 0.5;
    const SheetHit slant = SheetRayHit(6360050.0, 6365000.0, std::cos(el), std::sin(el), 0.0);
    EXPECT_NEAR(slant.mu, std::sin(el), 2e-3);
    EXPECT_GT(slant.mu, std::sin(el));
    EXPECT_TRUE(SheetRayHit(6360050.0, 6365000.0, std::cos(-0.3), std::sin(-0.3), 0.0).hit);
}

TEST(SheetRayHit, GrazingSlantFloorAndMisses) {
    // The eye outside a (too small) sphere: a horizontal ray passes above it.
    EXPECT_FALSE(SheetRayHit(6360050.0, 6360000.0, 1.0, 0.0, 0.0).hit);
    // Radii so large that the distance overflows, or a NaN direction: no hit.
    EXPECT_FALSE(SheetRayHit(6360050.0, kInf, 0.0, 1.0, 0.0).hit);
    EXPECT_FALSE(SheetRayHit(6360050.0, 1e200, 0.6, 0.8, 0.0).hit);
    EXPECT_FALSE(SheetRayHit(6360050.0, 6369000.0, kNaN, kNaN, kNaN).hit);
    // A very large but finite sheet is hit far away with a finite slant factor.
    const SheetHit far = SheetRayHit(6360050.0, 1e30, 0.6, 0.8, 0.0);
    EXPECT_TRUE(far.hit);
    EXPECT_GE(far.mu, 0.02);
    EXPECT_LE(far.mu, 1.0);
    // From the planet's centre every ray is normal to the sphere; a ray tangent to the
    // observer's own sphere grazes a sheet just above it at the slant floor.
    EXPECT_NEAR(SheetRayHit(0.0, 6369000.0, 0.6, 0.0, 0.8).mu, 1.0, 1e-15);
    EXPECT_EQ(SheetRayHit(6360050.0, 6360050.001, 1.0, 0.0, 0.0).mu, 0.02);
}

TEST(SheetWindFrame, DriftTowardTheWindsAzimuth) {
    SheetInputs in;
    const double direction = 2.2;  // rad, from north through east
    in.windSin = std::sin(direction);
    in.windCos = std::cos(direction);
    const double px = 1234.0, pz = -5678.0;
    double u0, v0;
    SheetWindFrame(in, px, pz, u0, v0);
    EXPECT_DOUBLE_EQ(u0, px * in.windSin + pz * in.windCos);
    EXPECT_DOUBLE_EQ(v0, pz * in.windSin - px * in.windCos);
    // After a drift of D metres the pattern that was at P lies at P + D (sin, 0, cos).
    in.windOffset = 9000.0;
    double u1, v1;
    SheetWindFrame(in, px + 9000.0 * in.windSin, pz + 9000.0 * in.windCos, u1, v1);
    EXPECT_NEAR(u1, u0, 1e-9);
    EXPECT_NEAR(v1, v0, 1e-9);
}

// The block geometry gives, lane by lane, the ray of the per-pixel reference; lanes past the
// last column are marked as no hit.
TEST(SheetBlockGeometry, MatchesThePerPixelRay) {
    SkySettings s;
    s.resolution = 200;  // 200 = 12 blocks of 16 and one of 8
    s.rotation = 0.7;
    s.mirror = true;
    s.windDirection = 1.1;
    testing::SheetScene scene = testing::MakeSheetScene(s);
    SheetInputs in = MakeSheetInputs(s, scene.q, scene.image, 2.0, 131u, 7u);
    in.sheetRadius = 6360000.0 + 7000.0;
    in.windOffset = 333.0;
    for (const int row : {0, 13, 49}) {
        const SheetRowFrame f = MakeSheetRowFrame(in, row);
        for (int i0 = 0; i0 < in.W; i0 += kSheetLanes) {
            SheetBlock g;
            EXPECT_TRUE(SheetBlockGeometry(in, f, i0, g));
            for (int k = 0; k < kSheetLanes; ++k) {
                const int col = i0 + k;
                if (col >= in.W) {
                    EXPECT_FALSE(g.hit[k]) << col;
                    continue;
                }
                const testing::ReferenceSheetRay r =
                    testing::TraceReferenceSheetRay(s, in.W, in.H, row, col, 7000.0, 333.0);
                ASSERT_TRUE(r.hit);
                EXPECT_TRUE(g.hit[k]);
                EXPECT_NEAR(g.dx[k], r.d.x, 1e-14);
                EXPECT_NEAR(f.sinEl, r.d.y, 1e-14);
                EXPECT_NEAR(g.dz[k], r.d.z, 1e-14);
                EXPECT_NEAR(g.t[k], r.t, 1e-9 * r.t);
                EXPECT_NEAR(g.px[k], r.P.x, 1e-9 * r.t);
                EXPECT_NEAR(g.pz[k], r.P.z, 1e-9 * r.t);
                EXPECT_NEAR(g.mu[k], r.mu, 1e-12);
                EXPECT_NEAR(g.u[k], r.u, 1e-9 * r.t);
                EXPECT_NEAR(g.v[k], r.v, 1e-9 * r.t);
            }
        }
    }
}

TEST(SheetNoiseCoordinate, RoundsToFloatLikeIeee) {
    const double values[] = {0.0, -0.0, 1.0, 0.1, -123456.789, 1e-40, 3e38, -3e38, 1e20};
    for (const double v : values) {
        EXPECT_EQ(SheetNoiseCoordinate(v), static_cast<float>(v)) << v;
    }
    // Beyond the float range: FLT_MAX up to half a step above it, infinity from there on.
    EXPECT_EQ(SheetNoiseCoordinate(0x1.fffffefp127), FLT_MAX);
    EXPECT_EQ(SheetNoiseCoordinate(-0x1.fffffefp127), -FLT_MAX);
    EXPECT_EQ(SheetNoiseCoordinate(0x1.ffffffp127), std::numeric_limits<float>::infinity());
    EXPECT_EQ(SheetNoiseCoordinate(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(SheetNoiseCoordinate(kInf), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(SheetNoiseCoordinate(kNaN)));
}

TEST(SheetSeed, TruncatedWrappedTimesStridePlusOffset) {
    struct Case {
        double seed;
        uint32_t stride, offset;
        int32_t expected;
    };
    const Case cases[] = {
        {0.0, 131, 7, 7},
        {5.99, 131, 7, 5 * 131 + 7},
        {-5.99, 131, 7, -5 * 131 + 7},
        {20000000.0, 197, 13, static_cast<int32_t>(20000000u * 197u + 13u)},  // wraps
        {4294967296.0 + 2.0, 197, 13, 2 * 197 + 13},
        {-4294967296.0 - 2.0, 197, 13, -2 * 197 + 13},
        {kNaN, 131, 7, 7},
        {1e30, 131, 7, 7},
        {-kInf, 197, 13, 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SheetSeed(c.seed, c.stride, c.offset), c.expected) << c.seed;
    }
}

// With a table linear in the row index and in the column index, each sample is known exactly:
// elevation e reads row coordinate 255 sqrt(e / (pi/2)), azimuth (j + 0.5)/16 of the circle
// reads column 64 j + 32.
TEST(SheetAmbient, MeanOfEightBySixteenSamples) {
    SkyViewTable table;
    table.entries.resize(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns);
    for (int a = 0; a < SkyViewTable::kRows; ++a) {
        for (int i = 0; i < SkyViewTable::kColumns; ++i) {
            table.entries[static_cast<size_t>(a) * SkyViewTable::kColumns + i] = {
                static_cast<double>(a), static_cast<double>(i), 2.0};
        }
    }
    double rows = 0.0;
    for (int i = 0; i < 8; ++i) rows += 255.0 * std::sqrt((i + 0.5) / 8.0);
    const Vec3 ambient = SheetAmbient(table);
    EXPECT_NEAR(ambient.x, rows / 8.0, 1e-9);
    EXPECT_NEAR(ambient.y, 64.0 * 7.5 + 32.0, 1e-9);
    EXPECT_NEAR(ambient.z, 2.0, 1e-12);
}

}  // namespace
}  // namespace helio
