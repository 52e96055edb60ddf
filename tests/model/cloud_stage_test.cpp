// Stage 11's set-up: the record's byte layout, every scalar the stage writes, the lights and
// ambient terms, the sky-light map, and the choice between the external renderer and the CPU
// path with their buffer sizes and failure handling.
#include "model/clouds/cloud_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "model/airglow.h"
#include "model/atmosphere.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::Direction;
using testing::kDeg;

// Every entry of the sky-view table is filled with this value, so the sky ambient and sky-light
// map expectations below are this value plus airglow.
const Vec3 kSkyRadiance{0.02, 0.05, 0.11};  // a plausible clear-sky value for constant tables

// Widens a record's float triple to a Vec3 so expectations can be formed in double arithmetic from
// values the stage wrote.
Vec3 FromFloats(const float v[3]) {
    return {v[0], v[1], v[2]};
}

// The tolerance is relative per channel: expected 0.05 with relative 1e-6 allows 5e-8. The added
// 1e-30 keeps an expected zero from demanding an exactly equal float while still admitting
// essentially nothing else.
void ExpectNear(const Vec3& expected, const float actual[3], double relative, const char* what) {
    const double e[3] = {expected.x, expected.y, expected.z};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(e[c], actual[c], relative * std::abs(e[c]) + 1e-30) << what << " channel " << c;
    }
}

// Exact comparison: used where a light term must be switched off entirely, not merely small.
void ExpectZero(const float v[3], const char* what) {
    EXPECT_EQ(0.0f, v[0]) << what;
    EXPECT_EQ(0.0f, v[1]) << what;
    EXPECT_EQ(0.0f, v[2]) << what;
}

// A render's stage quantities with a constant sky-view table, so that every sample of the
// table is known: W x W/2 image, halfH = W/4.
class CloudStageTest : public ::testing::Test {
  protected:
    // Sun at 30 degrees elevation; Prepare(128) gives a 128 x 64 image with halfH 32.
    void SetUp() override {
        settings.cloudCover = 0.5;
        settings.sunDir = Direction(30.0 * kDeg, 2.0);
        Prepare(128);
    }

    // Must be rerun after any setting that feeds the render quantities (sun, moon, haze), since
    // `q` is derived once here. FillTable has to come after ComputeRenderQuantities, which
    // replaces the table.
    void Prepare(int32_t W) {
        q = ComputeRenderQuantities(settings, W, W / 2);
        q.halfH = q.H / 2;
        FillTable(kSkyRadiance);
    }

    void FillTable(const Vec3& value) {
        q.skyView.entries.assign(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns,
                                 value);
    }

    // The 0xA5 pattern makes any field the stage skips read as a garbage value rather than a lucky
    // zero. The layer geometry is recomputed from the current settings on every call.
    HSCloudParams Fill() {
        HSCloudParams P;
        std::memset(&P, 0xA5, sizeof P);  // the stage must not leave any byte unwritten
        FillCloudParams(settings, q, ComputeCloudLayerGeometry(settings), P);
        return P;
    }

    SkySettings settings;
    RenderQuantities q;
};

// Writes distinct values into scattered fields and reads them back at fixed byte offsets, so any
// reordering, resizing or padding change fails. skyLight[127][2] at 1800 is the record's last
// float (1800 + 4 = 1804), and (127 * 3 + 2) * 4 = 1532 puts skyLight's start at 268, right after
// mieWeight at 264.
TEST(CloudParamsTest, RecordIsAFlatByteImage) {
    HSCloudParams P{};
    P.sunDir[1] = 1.5f;
    P.coverage = 2.5f;
    P.rainBrightness = 3.5f;
    P.boltEnd[2] = 4.5f;
    P.azimuthSign = -1.0f;
    P.width = 2048;
    P.samplesPerAxis = -7;
    P.bouncePaths = 3;
    P.mieWeight = 5.5f;
    P.skyLight[127][2] = 6.5f;
    struct Field {
        size_t offset;
        float f;
        int32_t i;
        bool isInt;
    };
    // Each entry checks either the float or the int value, as isInt selects.
    const Field kFields[] = {
        {4, 1.5f, 0, false},    {84, 2.5f, 0, false},   {164, 3.5f, 0, false},
        {188, 4.5f, 0, false},  {204, -1.0f, 0, false}, {208, 0.0f, 2048, true},
        {228, 0.0f, -7, true},  {240, 0.0f, 3, true},   {264, 5.5f, 0, false},
        {1800, 6.5f, 0, false},
    };
    // Copying into a byte array and back reads each field by offset without aliasing the record
    // through another pointer type.
    unsigned char bytes[sizeof(HSCloudParams)];
    std::memcpy(bytes, &P, sizeof P);
    EXPECT_EQ(1804u, sizeof bytes);
    for (const Field& f : kFields) {
        if (f.isInt) {
            int32_t v = 0;
            std::memcpy(&v, bytes + f.offset, 4);
            EXPECT_EQ(f.i, v) << "offset " << f.offset;
        } else {
            float v = 0.0f;
            std::memcpy(&v, bytes + f.offset, 4);
            EXPECT_EQ(f.f, v) << "offset " << f.offset;
        }
    }
    // 20 bytes is five floats, the same five floats per texel that CloudBuffer counts.
    EXPECT_EQ(20u, sizeof(CloudTexel));
}

// Assign(7, 3) gives 105 floats. Reassigning to 2 x 2 after filling with 1.0 must yield 20 zeros,
// so Assign clears the buffer rather than only resizing it.
TEST(CloudParamsTest, BufferAssignsZeroedTexels) {
    CloudBuffer buffer;
    buffer.Assign(7, 3);
    EXPECT_EQ(7 * 3 * 5u, buffer.floats.size());
    buffer.floats.assign(buffer.floats.size(), 1.0f);
    buffer.Assign(2, 2);
    EXPECT_EQ(std::vector<float>(20, 0.0f), buffer.floats);
    // Texels are five floats laid out row by row: texel (1, 1) of a width-2 buffer starts at (1 *
    // 2 + 1) * 5 = 15.
    EXPECT_EQ(buffer.Data() + (1 * 2 + 1) * 5, buffer.Texel(1, 1));
    // A zero or negative dimension gives no floats. The largest width times 4 times 5 must come
    // out in full, without 32-bit overflow.
    EXPECT_EQ(0u, CloudBuffer::FloatCount(0, 5));
    EXPECT_EQ(0u, CloudBuffer::FloatCount(5, -1));
    EXPECT_EQ(2147483647ull * 4 * 5, CloudBuffer::FloatCount(2147483647, 4));
    buffer.Release();
    EXPECT_TRUE(buffer.floats.empty());
    EXPECT_EQ(0, buffer.width);
}

// The remap is piecewise linear between knots. For example, 0.3 lies between (0.24, 0.2) and
// (0.43, 0.3), giving 0.2 + 0.1 * 0.06 / 0.19. Covers below 0 or above 1 clamp, and NaN maps to 0.
TEST(CoverageRemapTest, KnotsAndSegments) {
    struct Case {
        double cover, coverage;
    };
    const Case kCases[] = {
        {-1.0, 0.0},  {0.0, 0.0},    {0.055, 0.05},
        {0.11, 0.1},  {0.24, 0.2},   {0.3, 0.2 + 0.1 * 0.06 / 0.19},
        {0.43, 0.3},  {0.69, 0.4},   {0.92, 0.5},
        {0.995, 0.6}, {0.9975, 0.8}, {1.0, 1.0},
        {2.0, 1.0},
    };
    for (const Case& c : kCases) {
        EXPECT_NEAR(c.coverage, CoverageRemap(c.cover), 1e-12) << c.cover;
    }
    EXPECT_EQ(0.0, CoverageRemap(std::numeric_limits<double>::quiet_NaN()));
}

// Worked cases: the extent runs from the cloud base to the top of the highest active layer, e.g.
// 4000 + 600 - 1500 = 3100. An upper base under the main top is lifted to 300 m above it (3000 +
// 300 = 3300). Storm blends the base toward 700 and the thickness toward 8500 (half storm: 1100
// and 5000). Rain brightness falls as 1 - 0.7 x storm. Thickness is at least 50, base at least 0,
// scale at least 0.05, and NaN settings fall to these floors.
TEST_F(CloudStageTest, LayerGeometry) {
    struct Case {
        const char* what;
        double storm, base, thickness, upperCover, upperAltitude, cloudScale;
        float cloudBase, mainThickness, upperAmount, upperBase, cloudExtent, scale, stormOut,
            rainBrightness;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case kCases[] = {
        {"defaults", 0, 1500, 1500, 0, 4000, 1, 1500, 1500, 0, 4000, 1500, 1, 0, 1},
        {"upper layer raises the extent", 0, 1500, 1500, 0.5, 4000, 1, 1500, 1500, 0.5f, 4000, 3100,
         1, 0, 1},
        {"upper base at least 300 m above the top", 0, 1500, 1500, 1, 2000, 2, 1500, 1500, 1, 3300,
         2400, 2, 0, 1},
        {"full storm", 1, 3000, 200, 1, 9000, 1, 700, 8500, 0, 9500, 8500, 1, 1, 0.3f},
        {"storm beyond 1 is clamped", 5, 3000, 200, 1, 9000, 1, 700, 8500, 0, 9500, 8500, 1, 1,
         0.3f},
        {"half storm", 0.5, 1500, 1500, 1, 4000, 1, 1100, 5000, 0.5f, 6400, 5900, 1, 0.5f, 0.65f},
        {"thin layer, negative base, no scale", 0, -100, 20, 0, 4000, 0, 0, 50, 0, 4000, 50, 0.05f,
         0, 1},
        {"NaN settings", nan, nan, nan, nan, 4000, nan, 0, 50, 0, 4000, 50, 0.05f, 0, 1},
    };
    // Each case sets all six inputs, so no value leaks from the previous case.
    for (const Case& c : kCases) {
        settings.storm = c.storm;
        settings.cloudBaseHeight = c.base;
        settings.cloudThickness = c.thickness;
        settings.upperCover = c.upperCover;
        settings.upperAltitude = c.upperAltitude;
        settings.cloudScale = c.cloudScale;
        const HSCloudParams P = Fill();
        EXPECT_EQ(c.cloudBase, P.cloudBase) << c.what;
        EXPECT_EQ(c.mainThickness, P.mainThickness) << c.what;
        EXPECT_EQ(c.upperAmount, P.upperAmount) << c.what;
        EXPECT_EQ(c.upperBase, P.upperBase) << c.what;
        EXPECT_EQ(600.0f, P.upperThickness) << c.what;
        EXPECT_EQ(c.cloudExtent, P.cloudExtent) << c.what;
        EXPECT_EQ(c.scale, P.scale) << c.what;
        EXPECT_EQ(c.stormOut, P.storm) << c.what;
        EXPECT_FLOAT_EQ(c.rainBrightness, P.rainBrightness) << c.what;
    }
}

// Coverage goes through CoverageRemap (0.85 gives 0.4 + 0.1 * 0.16 / 0.23). Overcast reads as
// (cover - 0.7) / 0.3 clamped: 0.85 gives 0.5, and 0.7 is the edge giving 0. Cell cover and rain
// clamp to [0, 1], while density and shaft strength clamp negatives to 0.
TEST_F(CloudStageTest, CoverAndWeatherScalars) {
    struct Case {
        double cover, cellCover, density, rain, shaft;
        float coverage, overcast, cellAmount, densityOut, rainOut, shaftOut;
    };
    const Case kCases[] = {
        {0.5, 0.0, 1.0, 0.0, 1.0, static_cast<float>(0.3 + 0.1 * 0.07 / 0.26), 0, 0, 1, 0, 1},
        {0.85, 0.3, 2.0, 0.4, 0.5, static_cast<float>(0.4 + 0.1 * 0.16 / 0.23), 0.5f, 0.3f, 2, 0.4f,
         0.5f},
        {1.0, 1.5, -1.0, 3.0, -2.0, 1, 1, 1, 0, 1, 0},
        {0.0, -1.0, 0.0, -1.0, 0.0, 0, 0, 0, 0, 0, 0},
        {0.7, 0.0, 1.0, 0.0, 1.0, static_cast<float>(0.4 + 0.1 * 0.01 / 0.23), 0, 0, 1, 0, 1},
    };
    for (const Case& c : kCases) {
        settings.cloudCover = c.cover;
        settings.cellCover = c.cellCover;
        settings.cloudDensity = c.density;
        settings.rain = c.rain;
        settings.shaftStrength = c.shaft;
        const HSCloudParams P = Fill();
        EXPECT_FLOAT_EQ(c.coverage, P.coverage) << c.cover;
        EXPECT_FLOAT_EQ(c.overcast, P.overcast) << c.cover;
        EXPECT_EQ(c.cellAmount, P.cellAmount) << c.cellCover;
        EXPECT_EQ(c.densityOut, P.density) << c.density;
        EXPECT_EQ(c.rainOut, P.rain) << c.rain;
        EXPECT_EQ(c.shaftOut, P.shaftStrength) << c.shaft;
    }
}

// Prepare is rerun because haze feeds the render quantities. Fade distance is 35000 / haze capped
// at 350000 (haze 0.05 would give 700000, and 0 or less gives the cap). Extinction is haze x
// 2.1e-5 x 2.5, or 0 for non-positive haze.
TEST_F(CloudStageTest, HazeScalars) {
    struct Case {
        double haze;
        float fadeDistance, hazeExtinction;
    };
    const Case kCases[] = {
        {0.0, 350000.0f, 0.0f},
        {-3.0, 350000.0f, 0.0f},
        {0.05, 350000.0f, static_cast<float>(0.05 * 2.1e-5 * 2.5)},
        {1.0, 35000.0f, static_cast<float>(2.1e-5 * 2.5)},
        {4.0, 8750.0f, static_cast<float>(4.0 * 2.1e-5 * 2.5)},
    };
    for (const Case& c : kCases) {
        settings.haze = c.haze;
        Prepare(128);
        const HSCloudParams P = Fill();
        EXPECT_EQ(c.fadeDistance, P.fadeDistance) << c.haze;
        EXPECT_EQ(c.hazeExtinction, P.hazeExtinction) << c.haze;
    }
}

// Drift is speed x time = 12 x 50 = 600 m along the wind direction, and evolution is time x
// evolution speed = 50 x 0.3 = 15. Mirroring flips the azimuth sign to -1.
TEST_F(CloudStageTest, WindEvolutionSeedAndViewFrame) {
    settings.windDirection = kPi / 2;  // toward +x
    settings.windSpeed = 12.0;
    settings.time = 50.0;
    settings.evolutionSpeed = 0.3;
    settings.seed = 17.0;
    settings.rotation = 1.25;
    settings.mirror = true;
    HSCloudParams P = Fill();
    EXPECT_EQ(600.0f, P.windX);
    // The cosine of the float kPi / 2 is about 6e-17, not zero, so this component is only near
    // zero.
    EXPECT_NEAR(0.0f, P.windZ, 1e-10f);
    EXPECT_EQ(15.0f, P.evolution);
    EXPECT_EQ(17.0f, P.seed);
    EXPECT_EQ(1.25f, P.azimuthOffset);
    EXPECT_EQ(-1.0f, P.azimuthSign);
    EXPECT_EQ(250000.0f, P.maxDistance);

    settings.windDirection = kPi;  // toward -z
    settings.mirror = false;
    P = Fill();
    EXPECT_EQ(-600.0f, P.windZ);
    EXPECT_EQ(1.0f, P.azimuthSign);
}

// These fields do not depend on the settings used here. The Mie constants are checked to a
// tolerance, and mieGDraine also bit for bit against its float rounding.
TEST_F(CloudStageTest, FixedFieldsAndDropletPhase) {
    const HSCloudParams P = Fill();
    EXPECT_NEAR(0.99461f, P.mieGHG, 1e-5f);
    EXPECT_NEAR(0.59379f, P.mieGDraine, 1e-5f);
    EXPECT_NEAR(27.1137f, P.mieAlpha, 1e-3f);
    EXPECT_NEAR(0.49816f, P.mieWeight, 1e-5f);
    EXPECT_EQ(static_cast<float>(std::exp(-0.5212285727550774)), P.mieGDraine);
    EXPECT_EQ(1.0f, P.skyLightScale);
    EXPECT_EQ(0, P.bouncePaths);
    EXPECT_EQ(0.14f, P.bounceExtinction);
    EXPECT_EQ(1.0f, P.bounceScale);
    ExpectZero(P.boltStart, "boltStart");
    ExpectZero(P.boltEnd, "boltEnd");
    EXPECT_EQ(0.0f, P.boltGlow);
    EXPECT_EQ(0.0f, P.boltRadius);
    // Sizes belong to the renderer attempt, not to the set-up.
    EXPECT_EQ(0, P.width);
    EXPECT_EQ(0, P.height);
    EXPECT_EQ(0, P.finalQuality);
    ExpectNear(q.sun, P.sunDir, 1e-7, "sunDir");
    ExpectNear(q.moon, P.moonDir, 1e-7, "moonDir");
}

// Sun light is taken at two heights: low at base + 0.3 x thickness = 1950 m, top at 4600 m. Both
// are dimmed by exp(-thickSheetSunDepth), e.g. about 0.223 at depth 1.5. The -0.19 elevation is
// included to check the low-sun path against LightAtAltitude too.
TEST_F(CloudStageTest, SunlightAtTheCloudLevels) {
    settings.upperCover = 0.5;  // the cloud top is the upper layer's top: 4600 m
    const double elevations[] = {-0.19, 0.05, 0.6, 1.4};
    for (double el : elevations) {
        settings.sunDir = Direction(el, 0.7);
        for (double depth : {0.0, 1.5}) {
            Prepare(128);
            q.thickSheetSunDepth = depth;
            const HSCloudParams P = Fill();
            const double k = std::exp(-depth);
            ExpectNear(LightAtAltitude(q.sun, 20.0, 1500.0 + 0.3 * 1500.0, q.haze) * k,
                       P.sunLightLow, 1e-6, "sunLightLow");
            ExpectNear(LightAtAltitude(q.sun, 20.0, 4600.0, q.haze) * k, P.sunLightTop, 1e-6,
                       "sunLightTop");
            if (el > 0.0) {
                EXPECT_GT(P.sunLightTop[0], 0.0f) << el;
            }
        }
    }
}

// Both sun terms must be exactly zero here, not just tiny.
TEST_F(CloudStageTest, SunWellBelowTheHorizonGivesNoDirectLight) {
    settings.sunDir = Direction(-0.25, 1.0);
    settings.groundColor = {1.0, 1.0, 1.0};
    Prepare(128);
    const HSCloudParams P = Fill();
    ExpectZero(P.sunLightLow, "sunLightLow");
    ExpectZero(P.sunLightTop, "sunLightTop");
    // No direct-sun term: with a white ground the ground term is the sky ambient itself, which
    // exceeds the horizon term 0.24 x the horizon sky here.
    ExpectNear(FromFloats(P.skyAmbient), P.groundAmbient, 1e-6, "groundAmbient");
}

// Moonlight is evaluated at mid-layer, 1500 + 750 = 2250 m, and tinted by (1, 0.97, 0.93). A moon
// at -0.05 rad still lights, and one at -0.15 does not. A disabled moon or phase 0 gives zero. The
// phase reaches the expectation only through q.moonLight.
TEST_F(CloudStageTest, MoonlightAtMidLayer) {
    struct Case {
        bool enabled;
        double phase, elevation;
        bool lit;
    };
    const Case kCases[] = {{true, 1.0, 0.5, true},
                           {true, 0.4, -0.05, true},
                           {true, 1.0, -0.15, false},
                           {false, 1.0, 0.5, false},
                           {true, 0.0, 0.5, false}};
    for (const Case& c : kCases) {
        settings.moonEnabled = c.enabled;
        settings.moonPhase = c.phase;
        settings.moonDir = Direction(c.elevation, -2.0);
        Prepare(128);
        q.thickSheetSunDepth = 2.0;  // dims the sun only
        const HSCloudParams P = Fill();
        if (!c.lit) {
            ExpectZero(P.moonLight, "moonLight");
            continue;
        }
        const Vec3 light = Mul(LightAtAltitude(q.moon, q.moonLight, 1500.0 + 750.0, q.haze),
                               Vec3{1.0, 0.97, 0.93});
        ExpectNear(light, P.moonLight, 1e-6, "moonLight");
        EXPECT_GT(P.moonLight[2], 0.0f);
    }
}

// For a constant table, the weighted mean is the constant itself, so only airglow at 0.5 is added.
TEST_F(CloudStageTest, SkyAmbientIsTheWeightedTableMeanPlusAirglow) {
    const HSCloudParams P = Fill();
    ExpectNear(kSkyRadiance + Airglow(0.5), P.skyAmbient, 1e-6, "constant table");

    // The horizon row carries almost no weight (sin e cos e vanishes there).
    FillTable({0.0, 0.0, 0.0});
    // Row 0 is the horizon row: only its columns are lit, and the result must stay within 1e-6 of
    // pure airglow.
    for (int c = 0; c < SkyViewTable::kColumns; ++c) q.skyView.entries[c] = {1.0, 1.0, 1.0};
    const HSCloudParams horizonOnly = Fill();
    EXPECT_LT(horizonOnly.skyAmbient[0] - Airglow(0.5).x, 1e-6);
}

// Shade is 1 - 0.8 x max(cloud cover, 0.8 x cell cover): 0.5 gives 0.6, and max(0.2, 0.4) gives
// 0.68. In the last case, 0.8 x 2 = 1.6 is held at 1, giving 0.2, as is the full-cover case.
TEST_F(CloudStageTest, GroundAmbientWithTheSunHigh) {
    struct Case {
        double sunEl, cloudCover, cellCover, shade;
    };
    // The sunlit ground is shaded by 0.8 x the larger of the cloud cover and 0.8 x cell cover.
    const Case kCases[] = {{0.5, 0.5, 0.0, 0.6},
                           {0.3, 0.2, 0.5, 0.68},
                           {1.2, 1.0, 1.0, 0.2},
                           {13.0 * kDeg, 0.0, 2.0, 0.2}};
    for (const Case& c : kCases) {
        settings.sunDir = Direction(c.sunEl, 0.3);
        settings.cloudCover = c.cloudCover;
        settings.cellCover = c.cellCover;
        settings.groundColor = {0.3, 0.2, 0.1};
        Prepare(128);
        const HSCloudParams P = Fill();
        const Vec3 sky = FromFloats(P.skyAmbient);
        // q.sun.y is the sine of the sun's elevation, so the direct term scales with the sun's
        // height. The ground color then weights each channel, and the result is divided by pi.
        const Vec3 G = sky * kPi + TransmittanceToSpace(q.sun, q.haze) * (20.0 * q.sun.y * c.shade);
        // Above 12 degrees the horizon term is gone: the ground term alone.
        ExpectNear(Mul(G, settings.groundColor) / kPi, P.groundAmbient, 1e-6, "groundAmbient");
    }
}

// With a black ground the ground term vanishes, leaving 0.24 x the constant sky x a fade: 1 below
// the horizon and at 3 degrees, 0.5 at 7.5 degrees, 0 at 12.5 degrees.
TEST_F(CloudStageTest, GroundAmbientNeverBelowTheHorizonTermAtLowSun) {
    settings.groundColor = {0.0, 0.0, 0.0};  // only the horizon term remains
    struct Case {
        double sunEl, fade;
    };
    const Case kCases[] = {{-0.1, 1.0}, {3.0 * kDeg, 1.0}, {7.5 * kDeg, 0.5}, {12.5 * kDeg, 0.0}};
    for (const Case& c : kCases) {
        settings.sunDir = Direction(c.sunEl, 0.0);
        Prepare(128);
        const HSCloudParams P = Fill();
        ExpectNear(kSkyRadiance * (0.24 * c.fade), P.groundAmbient, 1e-6, "horizon term");
    }
}

// The map has 8 elevation rows of 16 azimuth cells (128 entries). Each row's airglow is the mean
// of 4 sub-elevations, ((r + (i + 0.5) / 4) / 8) x pi / 2; row 0's first one is about 0.0245 rad.
TEST_F(CloudStageTest, SkyLightMapIsTheSkyWithAirglowCapped) {
    HSCloudParams P = Fill();
    for (int r = 0; r < 8; ++r) {
        Vec3 glow;
        for (int i = 0; i < 4; ++i) glow += Airglow((r + (i + 0.5) / 4) / 8 * kHalfPi);
        const Vec3 expected = kSkyRadiance + glow / 4.0;
        for (int c = 0; c < 16; ++c) ExpectNear(expected, P.skyLight[r * 16 + c], 1e-6, "cell");
    }

    // A bright aureole in the first 32 table columns (azimuth 0 to 11 degrees): the cells that
    // sample it are capped at 2.5 x the sky ambient, the cells opposite are not.
    for (int a = 0; a < SkyViewTable::kRows; ++a) {
        // The cap is taken from the new skyAmbient, which the bright columns also raise. Cell 8
        // lies half way round the 16 cells from cell 0, so it does not sample the aureole.
        for (int c = 0; c < 32; ++c) {
            q.skyView.entries[static_cast<size_t>(a) * SkyViewTable::kColumns + c] =
                kSkyRadiance * 1000.0;
        }
    }
    P = Fill();
    const Vec3 cap = FromFloats(P.skyAmbient) * 2.5;
    for (int r = 0; r < 8; ++r) {
        ExpectNear(cap, P.skyLight[r * 16 + 0], 1e-6, "capped cell");
        EXPECT_LT(P.skyLight[r * 16 + 8][2], cap.z * 0.5) << r;
    }
}

// The external renderer's view of one attempt.
struct Attempt {
    // Counts invocations; `seen` keeps the last record, and `zeroed` stays true only if every
    // float was 0 on entry.
    int calls = 0;
    HSCloudParams seen{};
    bool zeroed = true;
};

// The Attempt is captured by reference and must outlive every call. The renderer reads width x
// height x 5 floats and writes 42 into the last one, so a buffer shorter than the record's sizes
// would be overrun.
CloudRenderFn Recording(Attempt& a, bool result) {
    return [&a, result](const HSCloudParams& P, float* buffer) {
        ++a.calls;
        a.seen = P;
        const size_t n = static_cast<size_t>(P.width) * P.height * 5;
        for (size_t i = 0; i < n; ++i) a.zeroed = a.zeroed && buffer[i] == 0.0f;
        buffer[n - 1] = 42.0f;  // the last float of the buffer: ASan reports any shortfall
        return result;
    };
}

// The external buffer is W x halfH. The CPU buffer is W / 2 x halfH / 2, at least 64 x 16: W 130
// gives 65 x 16, and W 64 gives 64 x 16.
TEST_F(CloudStageTest, BufferSizesOfBothPaths) {
    struct Case {
        int32_t W;
        int32_t gpuWidth, gpuHeight, cpuWidth, cpuHeight;
    };
    const Case kCases[] = {{64, 64, 16, 64, 16},
                           {130, 130, 32, 65, 16},
                           {256, 256, 64, 128, 32},
                           {2048, 2048, 512, 1024, 256}};
    settings.cloudCover = 0.0;  // no cover in the record: the CPU renderer's samples end at once
    for (const Case& c : kCases) {
        Prepare(c.W);
        Attempt gpu;
        settings.cloudRenderer = Recording(gpu, true);
        HSCloudParams P = Fill();
        CloudBuffer buffer;
        bool onGpu = false;
        // One ParallelFor serves the external path and the shared pool serves the CPU path, so
        // both kinds of callback are exercised.
        ASSERT_TRUE(RenderCloudBuffer(settings, q, testing::SerialParallelFor(), P, buffer, onGpu));
        EXPECT_TRUE(onGpu);
        EXPECT_EQ(1, gpu.calls);
        EXPECT_TRUE(gpu.zeroed);
        EXPECT_EQ(c.gpuWidth, gpu.seen.width) << c.W;
        EXPECT_EQ(c.gpuHeight, gpu.seen.height) << c.W;
        EXPECT_EQ(CloudBuffer::FloatCount(c.gpuWidth, c.gpuHeight), buffer.floats.size());
        EXPECT_EQ(42.0f, buffer.floats.back());  // what the renderer wrote is kept

        // A null renderer forces the CPU path. The same buffer is reused and must be resized to
        // the CPU count.
        settings.cloudRenderer = nullptr;
        P = Fill();
        ASSERT_TRUE(RenderCloudBuffer(settings, q, testing::ThreadPool::Shared().AsParallelFor(), P,
                                      buffer, onGpu));
        EXPECT_FALSE(onGpu);
        EXPECT_EQ(c.cpuWidth, P.width) << c.W;
        EXPECT_EQ(c.cpuHeight, P.height) << c.W;
        EXPECT_EQ(CloudBuffer::FloatCount(c.cpuWidth, c.cpuHeight), buffer.floats.size());
    }
}

// A successful renderer gets 128 view steps, 6 light steps, and 4 samples per axis at positive
// final quality (else 1). The CPU path uses 48, 4, and 2 or 1. The record's finalQuality stays 1
// only when a renderer was present; without one it reads 0 even at quality 1.
TEST_F(CloudStageTest, StepCountsAndQualityOfEachPath) {
    struct Case {
        bool renderer, rendererSucceeds;
        int32_t finalQuality;
        int32_t viewSteps, lightSteps, samplesPerAxis, finalOut;
        bool onGpu;
    };
    settings.cloudCover = 0.0;  // sizes only: keep the CPU renderer's work trivial
    const Case kCases[] = {
        {true, true, 0, 128, 6, 1, 0, true},    {true, true, 1, 128, 6, 4, 1, true},
        {true, false, 0, 48, 4, 1, 0, false},   {true, false, 1, 48, 4, 2, 1, false},
        {false, false, 0, 48, 4, 1, 0, false},  {false, false, 1, 48, 4, 2, 0, false},
        {false, false, -1, 48, 4, 1, 0, false},
    };
    for (const Case& c : kCases) {
        settings.finalQuality = c.finalQuality;
        Attempt gpu;
        settings.cloudRenderer = c.renderer ? Recording(gpu, c.rendererSucceeds) : nullptr;
        HSCloudParams P = Fill();
        CloudBuffer buffer;
        // Starting from the opposite value proves the call writes onGpu.
        bool onGpu = !c.onGpu;
        ASSERT_TRUE(RenderCloudBuffer(settings, q, testing::SerialParallelFor(), P, buffer, onGpu));
        EXPECT_EQ(c.onGpu, onGpu);
        EXPECT_EQ(c.viewSteps, P.viewSteps);
        EXPECT_EQ(c.lightSteps, P.lightSteps);
        EXPECT_EQ(c.samplesPerAxis, P.samplesPerAxis);
        EXPECT_EQ(c.finalOut, P.finalQuality);
        if (c.renderer) {
            // After a failed attempt the record has been rewritten for the CPU, yet the renderer
            // saw the external step count.
            EXPECT_EQ(128, gpu.seen.viewSteps);
            EXPECT_EQ(c.finalQuality > 0 ? 4 : 1, gpu.seen.samplesPerAxis);
        }
    }
}

// gpuBytes is 256 x 64 x 5 x 4 = 327680, and the CPU fallback holds 128 x 32 x 5 = 20480 floats.
TEST_F(CloudStageTest, OutOfMemoryInTheExternalAttemptFallsBackToTheCpu) {
    settings.cloudCover = 0.0;
    Prepare(256);
    const size_t gpuBytes = CloudBuffer::FloatCount(256, 64) * sizeof(float);
    const size_t cpuFloats = CloudBuffer::FloatCount(128, 32);

    // The renderer itself throws std::bad_alloc.
    int calls = 0;
    settings.cloudRenderer = [&calls](const HSCloudParams&, float*) -> bool {
        ++calls;
        throw std::bad_alloc();
    };
    HSCloudParams P = Fill();
    CloudBuffer buffer;
    bool onGpu = true;
    ASSERT_TRUE(RenderCloudBuffer(settings, q, testing::SerialParallelFor(), P, buffer, onGpu));
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(onGpu);
    EXPECT_EQ(128, P.width);
    EXPECT_EQ(cpuFloats, buffer.floats.size());

    // The external-size buffer cannot be allocated: the renderer is never called.
    calls = 0;
    Attempt gpu;
    settings.cloudRenderer = Recording(gpu, true);
    P = Fill();
    CloudBuffer fresh;
    {
        // Fails one allocation of exactly the external buffer's size while in scope; the scope
        // ends before the checks.
        testing::ScopedAllocationFailure failure(gpuBytes, 1);
        ASSERT_TRUE(RenderCloudBuffer(settings, q, testing::SerialParallelFor(), P, fresh, onGpu));
        EXPECT_EQ(1, failure.Failed());
    }
    EXPECT_EQ(0, gpu.calls);
    EXPECT_FALSE(onGpu);
    EXPECT_EQ(cpuFloats, fresh.floats.size());
}

// Only std::bad_alloc turns into a fallback; other exceptions leave RenderCloudBuffer.
TEST_F(CloudStageTest, OtherExceptionsOfTheRendererPassThrough) {
    settings.cloudRenderer = [](const HSCloudParams&, float*) -> bool {
        throw std::runtime_error("device lost");
    };
    HSCloudParams P = Fill();
    CloudBuffer buffer;
    bool onGpu = false;
    EXPECT_THROW(RenderCloudBuffer(settings, q, testing::SerialParallelFor(), P, buffer, onGpu),
                 std::runtime_error);
}

// When the CPU buffer cannot be had, the stage returns false, leaves the buffer empty and reports
// onGpu false. The renderer is never called.
TEST_F(CloudStageTest, OutOfMemoryForTheCpuBufferFailsTheStage) {
    struct Case {
        int32_t W;
        bool renderer;
        int failures;  // allocations of the CPU buffer's size that fail
    };
    // At width 64 both buffers have the same size: the external attempt fails first, then the
    // CPU buffer.
    const Case kCases[] = {{256, false, 1}, {64, true, 2}};
    for (const Case& c : kCases) {
        Prepare(c.W);
        Attempt gpu;
        settings.cloudRenderer = c.renderer ? Recording(gpu, true) : nullptr;
        HSCloudParams P = Fill();
        CloudBuffer buffer;
        bool onGpu = true;
        // Mirrors the CPU buffer's minimum of 64 x 16; at W 64 this is 64 x 16 x 5 x 4 = 20480
        // bytes, the external size too.
        const size_t cpuBytes = CloudBuffer::FloatCount(c.W / 2 > 64 ? c.W / 2 : 64,
                                                        q.halfH / 2 > 16 ? q.halfH / 2 : 16) *
                                sizeof(float);
        testing::ScopedAllocationFailure failure(cpuBytes, c.failures);
        EXPECT_FALSE(
            RenderCloudBuffer(settings, q, testing::SerialParallelFor(), P, buffer, onGpu));
        EXPECT_EQ(c.failures, failure.Failed());
        EXPECT_EQ(0, gpu.calls);
        EXPECT_FALSE(onGpu);
        EXPECT_TRUE(buffer.floats.empty());
    }
}

// Whole renders with the sun far below the horizon and no moon, so that the sky tables cost
// next to nothing and the cloud stage is what runs.
SkySettings NightSettings(int32_t resolution) {
    SkySettings settings;
    settings.resolution = resolution;
    // An elevation of -0.6 rad keeps the sun well below the horizon.
    settings.sunDir = Direction(-0.6, 1.0);
    settings.moonEnabled = false;
    settings.starBrightness = 0.0;
    return settings;
}

// Any one of the three covers runs the stage. A renderer that reports failure is still called
// once, but the image records the clouds as off the GPU.
TEST(CloudStageRenderTest, CloudsOnGpuFollowsTheRenderer) {
    struct Case {
        double cloudCover, upperCover, cellCover;
        bool rendererSucceeds;
        int calls;
        bool onGpu;
    };
    const Case kCases[] = {
        {0.0, 0.0, 0.0, true, 0, false},  // no cover: no cloud stage at all
        {0.4, 0.0, 0.0, true, 1, true},  {0.4, 0.0, 0.0, false, 1, false},
        {0.0, 0.3, 0.0, true, 1, true},  {0.0, 0.0, 0.3, true, 1, true},
    };
    for (const Case& c : kCases) {
        SkySettings settings = NightSettings(64);
        settings.cloudCover = c.cloudCover;
        settings.upperCover = c.upperCover;
        settings.cellCover = c.cellCover;
        Attempt gpu;
        settings.cloudRenderer = Recording(gpu, c.rendererSucceeds);
        SkyImage image;
        ASSERT_TRUE(RenderSkyImage(settings, image, testing::ThreadPool::Shared().AsParallelFor()));
        EXPECT_EQ(c.calls, gpu.calls);
        EXPECT_EQ(c.onGpu, image.cloudsOnGpu);
        if (c.calls > 0) {
            // Upper or cell cover alone runs the stage with coverage 0.
            EXPECT_EQ(c.cloudCover > 0.0, gpu.seen.coverage > 0.0f);
            EXPECT_EQ(64, gpu.seen.width);
            EXPECT_EQ(16, gpu.seen.height);
        }
    }
}

TEST(CloudStageRenderTest, CpuBufferOutOfMemoryFailsTheRender) {
    SkySettings settings = NightSettings(256);
    settings.cloudCover = 0.5;
    // Resolution 256 gives a CPU buffer of 128 x 32 texels. With no renderer set, that allocation
    // is the first try, and its failure must fail the whole render.
    testing::ScopedAllocationFailure failure(CloudBuffer::FloatCount(128, 32) * sizeof(float), 1);
    SkyImage image;
    EXPECT_FALSE(RenderSkyImage(settings, image, testing::ThreadPool::Shared().AsParallelFor()));
    EXPECT_EQ(1, failure.Failed());
}

}  // namespace
}  // namespace helio
