// Stage 9, the streak and ripple sheets: the stage's gates and pass inputs, the phase
// function, every pixel of both sheets against a slow transcription of their definitions,
// drift, the blend, lanes against scalar noise, and bad settings.
#include "model/cloud_sheets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/clouds/noise.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::CompareSheetPixels;
using testing::Direction;
using testing::PixelAt;
using testing::Positive;
using testing::ReferenceHg;
using testing::ReferenceLights;
using testing::ReferenceRipple;
using testing::ReferenceSheetAmbient;
using testing::ReferenceSheetRay;
using testing::ReferenceStreak;
using testing::ScaleOf;
using testing::SheetLights;
using testing::SheetScene;
using testing::SheetSeedOf;
using testing::StreakAltitudeOf;
using testing::TraceReferenceSheetRay;

using testing::kInf;
using testing::kNaN;

// A day with the sun in the south-west at 40 degrees and the full moon up in the east.
SkySettings SheetDay(int resolution = 256) {
    // Both covers are above zero, so both passes run. Seed 3 gives a sheet seed of 3 * 131 + 7 =
    // 400. With resolution 64 the passes see a 64 by 32 image.
    SkySettings s;
    s.resolution = resolution;
    s.sunDir = Direction(0.7, 3.9);
    s.moonDir = Direction(0.4, 1.4);
    s.moonPhase = 1.0;
    s.streakSheetCover = 0.6;
    s.rippleSheetCover = 0.7;
    s.windDirection = 0.8;
    s.windSpeed = 12.0;
    s.time = 300.0;
    s.seed = 3.0;
    s.cloudScale = 0.8;
    return s;
}

// Returns the test support's serial ParallelForFn, so the stage's row loops run one after another
// and every run gives the same pixels.
ParallelForFn Serial() {
    return testing::SerialParallelFor();
}

// Runs the stage over the scene's image, serially.
void RunStage(SheetScene& scene) {
    // Reads scene.settings, not the settings the scene was built from, so a test can change covers
    // on scene.settings after MakeSheetScene and the stage will see them.
    BlendCloudSheets(scene.settings, scene.q, scene.image, Serial());
}

// The phase is a 0.75 / 0.25 mix of two ReferenceHg lobes with parameters 0.75 and -0.2. It peaks
// forward at about 1.682, has a shallow minimum at the side and a small back lobe. Checked at
// three rounded points, then to a relative 1e-14 against the mix itself.
TEST(SheetPhase, ForwardSideAndBack) {
    EXPECT_NEAR(SheetPhase(1.0), 1.682, 1e-3);
    EXPECT_NEAR(SheetPhase(0.0), 0.031, 1e-3);
    EXPECT_NEAR(SheetPhase(-1.0), 0.042, 1e-3);
    // 0.125 is exact in binary, so the loop reaches exactly 1.0 and checks 17 cosines from -1 to
    // 1.
    for (double mu = -1.0; mu <= 1.0; mu += 0.125) {
        const double hg = 0.75 * ReferenceHg(mu, 0.75) + 0.25 * ReferenceHg(mu, -0.2);
        EXPECT_NEAR(SheetPhase(mu), hg, 1e-14 * hg) << mu;
    }
}

// The streak sheet is floored at 3000 m, and any lower, negative or NaN setting gives 3000. The
// ripple sheet always sits 500 m below the streak sheet. At 1e30 the 500 m is far below one double
// step (about 1.4e14), so 1e30 - 500 compares equal to 1e30.
TEST(CloudSheetAltitudes, FloorsOfBothSheets) {
    struct Case {
        double setting, streak, ripple;
    };
    const Case cases[] = {{9000, 9000, 8500},      {3000, 3000, 2500}, {2000, 3000, 2500},
                          {-50, 3000, 2500},       {kNaN, 3000, 2500}, {3200, 3200, 2700},
                          {1e30, 1e30, 1e30 - 500}};
    for (const Case& c : cases) {
        EXPECT_EQ(StreakSheetAltitude(c.setting), c.streak) << c.setting;
        EXPECT_EQ(RippleSheetAltitude(StreakSheetAltitude(c.setting)), c.ripple) << c.setting;

        SkySettings s = SheetDay(64);
        s.streakSheetAltitude = c.setting;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto passes = PrepareCloudSheets(s, scene.q, scene.image);
        ASSERT_EQ(passes.size(), 2u);
        // Pass 0 is always the streak sheet and pass 1 the ripple sheet. Their radius is the
        // altitude added to 6360000 m.
        EXPECT_EQ(passes[0].inputs.sheetRadius, 6360000.0 + c.streak) << c.setting;
        EXPECT_EQ(passes[1].inputs.sheetRadius, 6360000.0 + c.ripple) << c.setting;
    }
}

// A pass exists only for a cover above zero, so zero, negative and NaN drop it. A cover is clamped
// to 1, which turns 3, 1e30 and inf into 1.0. The streak pass comes before the ripple pass
// whenever both are present.
TEST(CloudSheetPasses, CoversGateAndClampEachPass) {
    struct Case {
        double streak, ripple;
        std::vector<CloudSheetKind> kinds;
        std::vector<double> covers;
    };
    const Case cases[] = {
        {0.0, 0.0, {}, {}},
        {-1.0, kNaN, {}, {}},
        {0.4, 0.0, {CloudSheetKind::kStreak}, {0.4}},
        {0.0, 0.3, {CloudSheetKind::kRipple}, {0.3}},
        {-0.5, 0.3, {CloudSheetKind::kRipple}, {0.3}},
        {3.0, 1e30, {CloudSheetKind::kStreak, CloudSheetKind::kRipple}, {1.0, 1.0}},
        {kInf, 0.5, {CloudSheetKind::kStreak, CloudSheetKind::kRipple}, {1.0, 0.5}},
    };
    for (const Case& c : cases) {
        SkySettings s = SheetDay(64);
        s.streakSheetCover = c.streak;
        s.rippleSheetCover = c.ripple;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto passes = PrepareCloudSheets(s, scene.q, scene.image);
        ASSERT_EQ(passes.size(), c.kinds.size()) << c.streak << " " << c.ripple;
        for (size_t i = 0; i < passes.size(); ++i) {
            EXPECT_EQ(passes[i].kind, c.kinds[i]);
            EXPECT_EQ(passes[i].inputs.cover, c.covers[i]);
        }

        // The stage runs one loop over the sky rows per pass and touches nothing otherwise.
        const PixelBuffer before = scene.image.pixels;
        // Counts the calls to the parallel-for, which should be one per surviving pass.
        int loops = 0;
        // Runs the body inline for rows 0..n-1 and checks that n is the number of sky rows, halfH,
        // not the full image height.
        const ParallelForFn counting = [&](int n, const ParallelBody& body) {
            ++loops;
            EXPECT_EQ(n, scene.q.halfH);
            for (int i = 0; i < n; ++i) body(i);
        };
        BlendCloudSheets(s, scene.q, scene.image, counting);
        EXPECT_EQ(loops, static_cast<int>(c.kinds.size()));
        // With no pass the stage must not write any pixel at all, not even the same value.
        if (c.kinds.empty()) {
            EXPECT_EQ(scene.image.pixels, before);
        }
    }
}

// Every field both passes share, taken from non-default wind, time, evolution, altitude and haze.
// This checks how each is derived, then checks the gates on the lights.
TEST(CloudSheetPasses, SharedInputs) {
    SkySettings s = SheetDay(64);
    s.windDirection = 2.0;
    s.windSpeed = 7.0;
    s.time = 50.0;
    s.evolutionSpeed = 0.3;
    s.streakSheetAltitude = 7000.0;
    s.haze = 1.5;
    SheetScene scene = testing::MakeSheetScene(s);
    const auto passes = PrepareCloudSheets(s, scene.q, scene.image);
    ASSERT_EQ(passes.size(), 2u);
    const SheetLights lights = ReferenceLights(scene, 7000.0);
    // Both lights must be non-zero here, or the closeness checks below would pass trivially.
    ASSERT_TRUE(Positive(lights.sun));
    ASSERT_TRUE(Positive(lights.moon));
    for (const CloudSheetPass& pass : passes) {
        const SheetInputs& in = pass.inputs;
        EXPECT_EQ(in.image, &scene.image);
        EXPECT_EQ(in.W, 64);
        EXPECT_EQ(in.H, 32);
        // The observer sits 50 m above the 6360000 m base radius.
        EXPECT_EQ(in.observerRadius, 6360050.0);
        EXPECT_DOUBLE_EQ(in.windSin, std::sin(2.0));
        EXPECT_DOUBLE_EQ(in.windCos, std::cos(2.0));
        // The wind offset is 2 * speed * time: 2 * 7 * 50 = 700.
        EXPECT_DOUBLE_EQ(in.windOffset, 2 * 7.0 * 50.0);
        // Evolution is time times evolution speed, stored as a float: 50 * 0.3 = 15.
        EXPECT_EQ(in.evolution, 15.0f);
        EXPECT_EQ(in.seed, 3 * 131 + 7);
        EXPECT_EQ(in.scale, 0.8);
        EXPECT_EQ(in.exposure, scene.q.exposure);
        // Both sheets use the lights at the streak altitude.
        for (const auto& [got, want] :
             {std::pair{in.sunLight, lights.sun}, std::pair{in.moonLight, lights.moon},
              std::pair{in.ambient, lights.ambient}}) {
            EXPECT_NEAR(got.x, want.x, 1e-12 * std::abs(want.x));
            EXPECT_NEAR(got.y, want.y, 1e-12 * std::abs(want.y));
            EXPECT_NEAR(got.z, want.z, 1e-12 * std::abs(want.z));
        }
    }

    // The lights' gates: the sun at or below -0.3 rad, the moon at or below -0.1 rad.
    s.sunDir = Direction(-0.3, 1.0);
    // These two directions sit exactly on the gates, and a light at its gate counts as set.
    s.moonDir = Direction(-0.1, 1.0);
    SheetScene dark = testing::MakeSheetScene(s);
    const auto unlit = PrepareCloudSheets(s, dark.q, dark.image);
    EXPECT_FALSE(Positive(unlit[0].inputs.sunLight));
    EXPECT_FALSE(Positive(unlit[0].inputs.moonLight));

    // Above the gate the sun lights them wherever its light reaches the streak altitude: at
    // -0.11 rad it still reaches 30 km (the path passes less than 20 km below the ground).
    s.sunDir = Direction(-0.11, 1.0);
    s.streakSheetAltitude = 30000.0;
    SheetScene high = testing::MakeSheetScene(s);
    const SheetLights highLights = ReferenceLights(high, 30000.0);
    ASSERT_TRUE(Positive(highLights.sun));
    // Each pass must carry the sun light found at 30 km, not zero.
    for (const CloudSheetPass& pass : PrepareCloudSheets(s, high.q, high.image)) {
        const Vec3& got = pass.inputs.sunLight;
        EXPECT_NEAR(got.x, highLights.sun.x, 1e-12 * highLights.sun.x);
        EXPECT_NEAR(got.y, highLights.sun.y, 1e-12 * highLights.sun.y);
        EXPECT_NEAR(got.z, highLights.sun.z, 1e-12 * highLights.sun.z);
    }
}

// Seeds are cut toward zero to an int32, times 131, plus 7. So 3.9 gives 400 and -2.7 gives -255.
// 2^32 + 1 wraps to 1, giving 138. NaN and 1e30 come out as 0, giving 7.
TEST(CloudSheetPasses, SeedsAndScale) {
    struct Case {
        double seed;
        int32_t expected;
    };
    const Case cases[] = {{0.0, 7},
                          {3.9, 3 * 131 + 7},
                          {-2.7, -2 * 131 + 7},
                          {4294967297.0, 131 + 7},  // 2^32 + 1 wraps to 1
                          {kNaN, 7},
                          {1e30, 7}};
    for (const Case& c : cases) {
        SkySettings s = SheetDay(64);
        s.seed = c.seed;
        SheetScene scene = testing::MakeSheetScene(s);
        EXPECT_EQ(PrepareCloudSheets(s, scene.q, scene.image)[0].inputs.seed, c.expected) << c.seed;
    }
    // The scale is floored at 0.05. Zero, negative, NaN and the floor itself all give 0.05, and
    // 2.5 passes through.
    for (const auto& [setting, scale] :
         {std::pair{0.0, 0.05}, std::pair{-3.0, 0.05}, std::pair{0.05, 0.05}, std::pair{kNaN, 0.05},
          std::pair{2.5, 2.5}}) {
        SkySettings s = SheetDay(64);
        s.cloudScale = setting;
        SheetScene scene = testing::MakeSheetScene(s);
        EXPECT_EQ(PrepareCloudSheets(s, scene.q, scene.image)[0].inputs.scale, scale) << setting;
    }
}

// Every pixel of each sheet against the transcription: by day with sun and moon, at two times
// (the wind drift), mirrored and rotated, with the moon alone, and with a negative seed.
TEST(CloudSheets, EveryPixelMatchesTheDefinition) {
    // A case sets time, wind speed, view rotation, mirroring, sun elevation, seed and streak
    // altitude. In "moonlit" the sun at -0.5 is below its -0.3 gate, so only the moon and ambient
    // light the sheet. Its 2000 m altitude is floored to 3000 m.
    struct Case {
        const char* name;
        double time, windSpeed, rotation;
        bool mirror;
        double sunElevation, seed, altitude;
    };
    const Case cases[] = {{"day", 300.0, 12.0, 0.0, false, 0.7, 3.0, 9000.0},
                          {"day later", 2300.0, 12.0, 0.0, false, 0.7, 3.0, 9000.0},
                          {"mirrored", 300.0, 12.0, 1.3, true, 0.2, 3.0, 6000.0},
                          {"moonlit", 0.0, 0.0, 0.0, false, -0.5, -17.0, 2000.0}};
    for (const Case& c : cases) {
        SkySettings s = SheetDay(256);
        s.time = c.time;
        s.windSpeed = c.windSpeed;
        s.rotation = c.rotation;
        s.mirror = c.mirror;
        s.sunDir = Direction(c.sunElevation, 3.9);
        s.seed = c.seed;
        s.streakSheetAltitude = c.altitude;
        // Each sheet is run alone by zeroing the other cover on scene.settings, so each one can be
        // compared with its own reference.
        for (const bool streak : {true, false}) {
            SheetScene scene = testing::MakeSheetScene(s);
            scene.settings.streakSheetCover = streak ? 0.6 : 0.0;
            scene.settings.rippleSheetCover = streak ? 0.0 : 0.7;
            const SkyImage before = scene.image;
            RunStage(scene);
            // Both sheets take their lights at the streak altitude, so the ripple reference uses
            // the same A.
            const double A = StreakAltitudeOf(s);
            const SheetLights lights = ReferenceLights(scene, A);
            const std::string what = std::string(c.name) + (streak ? " streak" : " ripple");
            const auto cmp =
                CompareSheetPixels(scene, before, scene.image, [&](int row, int col, const Vec3& b) {
                    return streak ? ReferenceStreak(scene, lights, row, col, b)
                                  : ReferenceRipple(scene, lights, row, col, b);
                });
            EXPECT_EQ(cmp.failures, 0) << what << cmp.firstFailures;
            const int pixels = scene.q.halfH * scene.q.W;
            // More than a twentieth of the sky and fewer than all of its pixels must change. This
            // keeps the comparison from passing on an empty or fully covered sheet.
            EXPECT_GT(cmp.changed, pixels / 20) << what;
            EXPECT_LT(cmp.changed, pixels) << what;
        }
    }
}

// With both covers on, the stage's result must equal the reference streak drawn over the untouched
// image, with the reference ripple drawn over that. This fixes the order of the passes.
TEST(CloudSheets, BothSheetsTogetherRippleOverStreak) {
    SheetScene scene = testing::MakeSheetScene(SheetDay(128));
    const SkyImage before = scene.image;
    RunStage(scene);
    // 9000 m is the streak altitude these settings give (see the altitude cases), and both sheets
    // use the lights found there.
    const SheetLights lights = ReferenceLights(scene, 9000.0);
    SkyImage streaked = before;
    for (int row = 0; row < scene.q.halfH; ++row) {
        for (int col = 0; col < scene.q.W; ++col) {
            const Vec3 v = ReferenceStreak(scene, lights, row, col, PixelAt(before, row, col));
            // Pixels are interleaved RGB floats, row-major over width W. The reference is rounded
            // to float here just as the stage stores it.
            float* p = &streaked.pixels[(static_cast<size_t>(row) * scene.q.W + col) * 3];
            p[0] = static_cast<float>(v.x);
            p[1] = static_cast<float>(v.y);
            p[2] = static_cast<float>(v.z);
        }
    }
    const auto cmp =
        CompareSheetPixels(scene, streaked, scene.image, [&](int row, int col, const Vec3& b) {
            return ReferenceRipple(scene, lights, row, col, b);
        });
    EXPECT_EQ(cmp.failures, 0) << "ripple over streak" << cmp.firstFailures;
}

// Without wind speed or without time the wind-frame fields stay put; the coverage fields use
// the hit point itself and never drift, so the pixels they leave bare stay bare at any time.
TEST(CloudSheets, DriftOnlyWithWindAndTime) {
    // Covers of 0.3 leave much of both sheets bare, which the second half of the test needs.
    auto sparse = [] {
        SkySettings s = SheetDay(128);
        s.streakSheetCover = 0.3;
        s.rippleSheetCover = 0.3;
        return s;
    };
    auto render = [&](double windSpeed, double time) {
        SkySettings s = sparse();
        // With evolution off, wind drift is the only thing that changes over time.
        s.evolutionSpeed = 0.0;
        s.windSpeed = windSpeed;
        s.time = time;
        SheetScene scene = testing::MakeSheetScene(s);
        RunStage(scene);
        return scene.image.pixels;
    };
    const PixelBuffer still = render(0.0, 0.0);
    // Speed without time, or time without speed, must give bits identical to the still sky.
    EXPECT_EQ(render(0.0, 5000.0), still);
    EXPECT_EQ(render(25.0, 0.0), still);
    const PixelBuffer drifted = render(25.0, 5000.0);
    EXPECT_NE(drifted, still);

    // Pixels outside every patch of both sheets are untouched, drifted or not.
    const SkySettings s = sparse();
    SheetScene scene = testing::MakeSheetScene(s);
    // This rebuilds both coverage fields with no drift. The streak field is 3-octave Fbm at 45000
    // * S with seed k + 23, at 9000 m. The ripple field is the same at 30000 * S with seed k + 53,
    // at 8500 m.
    const double S = ScaleOf(s);
    const int32_t k = SheetSeedOf(s.seed);
    int bare = 0;
    for (int row = 0; row < scene.q.halfH; ++row) {
        for (int col = 0; col < scene.q.W; ++col) {
            const ReferenceSheetRay streak =
                TraceReferenceSheetRay(s, scene.q.W, scene.q.H, row, col, 9000.0, 0.0);
            const ReferenceSheetRay ripple =
                TraceReferenceSheetRay(s, scene.q.W, scene.q.H, row, col, 8500.0, 0.0);
            const float ps = Fbm(static_cast<float>(streak.P.x / (45000 * S)),
                                 static_cast<float>(streak.P.z / (45000 * S)), 0.0f, 3, k + 23);
            const float pr = Fbm(static_cast<float>(ripple.P.x / (30000 * S)),
                                 static_cast<float>(ripple.P.z / (30000 * S)), 0.0f, 3, k + 53);
            // A pixel is bare only if neither field passes its threshold. With cover 0.3 the
            // streak needs Fbm above 1 - 0.33 = 0.67 and the ripple above 1 - 0.24 = 0.76.
            if (ps - (1 - 1.1 * 0.3) > 0 || pr - (1 - 0.8 * 0.3) > 0) continue;
            ++bare;
            const size_t i = (static_cast<size_t>(row) * scene.q.W + col) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                // The check uses the same scene settings as still, but freshly rendered: bare
                // pixels must match in both the drifted and the still image.
                ASSERT_EQ(drifted[i + ch], scene.image.pixels[i + ch]) << row << " " << col;
                ASSERT_EQ(still[i + ch], scene.image.pixels[i + ch]) << row << " " << col;
            }
        }
    }
    // At least 100 bare pixels, so the check covers real ground.
    EXPECT_GT(bare, 100);
}

// The blend keeps 1 - a of what was drawn before: the result is linear in the old pixel with a
// slope in [exp(-0.66/mu) fade, 1]. At night without the moon the sheet's own colour is 0.9
// times the ambient.
TEST(CloudSheets, PlainAlphaBlendOfTheAmbientAtNight) {
    // The sun at -0.31 is just under its -0.3 gate and the moon is off, so only the ambient lights
    // the sheet. The ripple is off, so only the streak blends.
    SkySettings s = SheetDay(128);
    s.sunDir = Direction(-0.31, 1.0);
    s.moonEnabled = false;
    s.brightness = 1e-4;  // an exposure near 0.16, so that the pixels' float steps stay small
    s.rippleSheetCover = 0.0;
    s.streakSheetCover = 1.0;
    // Renders over a flat grey of the given level. The level-0 result is then the sheet's own
    // contribution, a times its colour.
    auto render = [&](float level) {
        SheetScene scene = testing::MakeSheetScene(s);
        std::fill(scene.image.pixels.begin(), scene.image.pixels.end(), level);
        RunStage(scene);
        return scene;
    };
    const SheetScene zero = render(0.0f);
    const SheetScene one = render(1.0f);
    const SheetScene two = render(2.0f);
    const Vec3 ambient = ReferenceSheetAmbient(zero.q.skyView) * 0.9 * zero.q.exposure;
    int covered = 0;
    for (int row = 0; row < zero.q.halfH; ++row) {
        const ReferenceSheetRay r = TraceReferenceSheetRay(s, zero.q.W, zero.q.H, row, 0, 9000, 0);
        // The keep factor can drop no lower than exp(-0.4 * 1.65 / mu) = exp(-0.66 / mu) for the
        // row's mu, taken from column 0. The 0.999 gives room for float rounding.
        const double minKeep = std::exp(-0.4 * 1.65 / r.mu) * 0.999;
        for (int col = 0; col < zero.q.W; ++col) {
            const Vec3 p0 = PixelAt(zero.image, row, col);
            const Vec3 p1 = PixelAt(one.image, row, col);
            const Vec3 p2 = PixelAt(two.image, row, col);
            // keep is the slope from level 0 to 1. The next line checks that the slope from 1 to 2
            // matches, which shows the blend is linear in the old pixel.
            const double keep = p1.y - p0.y;
            ASSERT_NEAR(p2.y - p1.y, keep, 1e-6);
            ASSERT_GE(keep, minKeep);
            ASSERT_LE(keep, 1.0);
            const double a = 1.0 - keep;
            // Pixels with under 0.1% coverage are skipped, since their a is mostly rounding noise.
            if (a < 1e-3) continue;
            ++covered;
            // a comes from two float pixels near 1: good to about 2.4e-7.
            EXPECT_NEAR(p0.x, ambient.x * a, 5e-7 * ambient.x + 1e-8);
            EXPECT_NEAR(p0.y, ambient.y * a, 5e-7 * ambient.y + 1e-8);
            EXPECT_NEAR(p0.z, ambient.z * a, 5e-7 * ambient.z + 1e-8);
        }
    }
    EXPECT_GT(covered, 50);
}

// The rows with lane noise give the same bits as with scalar noise: for a width that leaves a
// partial block at the end of each row, for small features far out, and for coordinates
// beyond the lattice's range or NaN.
TEST(CloudSheets, LaneRowsEqualScalarRows) {
    // Each case sets a width, time, wind speed and scale from the support table. Each pass then
    // runs every sky row twice, on separate copies of the image, once with lane noise and once
    // with scalar noise.
    for (const testing::SheetLaneCase& c : testing::SheetLaneCases(1234.5)) {
        SkySettings s = SheetDay(c.W);
        s.time = c.time;
        s.windSpeed = c.windSpeed;
        s.cloudScale = c.scale;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto passes = PrepareCloudSheets(s, scene.q, scene.image);
        ASSERT_EQ(passes.size(), 2u);
        for (const CloudSheetPass& pass : passes) {
            SkyImage lanes = scene.image;
            SkyImage scalar = scene.image;
            // The inputs are copied and each copy is pointed at its own image, so the two noise
            // paths never write to the same buffer.
            SheetInputs laneInputs = pass.inputs;
            SheetInputs scalarInputs = pass.inputs;
            laneInputs.image = &lanes;
            scalarInputs.image = &scalar;
            for (int row = 0; row < scene.q.halfH; ++row) {
                if (pass.kind == CloudSheetKind::kStreak) {
                    StreakSheetRow(laneInputs, row, SheetNoise::kLanes);
                    StreakSheetRow(scalarInputs, row, SheetNoise::kScalar);
                } else {
                    RippleSheetRow(laneInputs, row, SheetNoise::kLanes);
                    RippleSheetRow(scalarInputs, row, SheetNoise::kScalar);
                }
            }
            EXPECT_EQ(lanes.pixels, scalar.pixels) << c.W << " " << c.time;
            // For cases marked drawn, the sheet must change something, so equal buffers can't come
            // from two empty rows.
            if (c.drawn) {
                EXPECT_NE(lanes.pixels, scene.image.pixels) << c.W << " " << c.time;
            }
        }
    }
}

// Absurd settings: the stage finishes and every pixel stays finite.
TEST(CloudSheets, BadSettingsKeepTheImageFinite) {
    // Each case applies one mutation to the base day at resolution 128. The stage must then finish
    // with every float in the image finite.
    struct Case {
        const char* name;
        void (*apply)(SkySettings&);
    };
    const Case cases[] = {
        {"covers NaN", [](SkySettings& s) { s.streakSheetCover = s.rippleSheetCover = kNaN; }},
        {"covers inf", [](SkySettings& s) { s.streakSheetCover = s.rippleSheetCover = kInf; }},
        {"covers 1e30", [](SkySettings& s) { s.streakSheetCover = s.rippleSheetCover = 1e30; }},
        {"covers negative", [](SkySettings& s) { s.streakSheetCover = s.rippleSheetCover = -2; }},
        {"altitude NaN", [](SkySettings& s) { s.streakSheetAltitude = kNaN; }},
        {"altitude inf", [](SkySettings& s) { s.streakSheetAltitude = kInf; }},
        {"altitude -inf", [](SkySettings& s) { s.streakSheetAltitude = -kInf; }},
        {"altitude negative", [](SkySettings& s) { s.streakSheetAltitude = -9000; }},
        {"altitude 1e30", [](SkySettings& s) { s.streakSheetAltitude = 1e30; }},
        {"altitude 1e200", [](SkySettings& s) { s.streakSheetAltitude = 1e200; }},
        {"wind speed 1e9", [](SkySettings& s) { s.windSpeed = 1e9; }},
        {"wind speed NaN", [](SkySettings& s) { s.windSpeed = kNaN; }},
        {"wind speed inf", [](SkySettings& s) { s.windSpeed = kInf; }},
        {"wind direction NaN", [](SkySettings& s) { s.windDirection = kNaN; }},
        {"time 1e9", [](SkySettings& s) { s.time = 1e9; }},
        {"time NaN", [](SkySettings& s) { s.time = kNaN; }},
        {"time and wind 1e9", [](SkySettings& s) { s.time = s.windSpeed = 1e9; }},
        {"evolution 1e30", [](SkySettings& s) { s.evolutionSpeed = 1e30; }},
        {"scale 0", [](SkySettings& s) { s.cloudScale = 0; }},
        {"scale negative", [](SkySettings& s) { s.cloudScale = -4; }},
        {"scale inf", [](SkySettings& s) { s.cloudScale = kInf; }},
        {"seed NaN", [](SkySettings& s) { s.seed = kNaN; }},
        {"seed 1e30", [](SkySettings& s) { s.seed = -1e30; }},
        {"rotation NaN", [](SkySettings& s) { s.rotation = kNaN; }},
    };
    // This checks every float in the buffer, including the rows below the sky, which the stage's
    // loop never visits.
    for (const Case& c : cases) {
        SkySettings s = SheetDay(128);
        c.apply(s);
        SheetScene scene = testing::MakeSheetScene(s);
        RunStage(scene);
        for (size_t i = 0; i < scene.image.pixels.size(); ++i) {
            ASSERT_TRUE(std::isfinite(scene.image.pixels[i])) << c.name << " at " << i;
        }
    }
}

}  // namespace
}  // namespace helio
