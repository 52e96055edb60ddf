// Stage 10, the thick sheet: its altitude, pass inputs and sunlight depth, the shading of one
// pixel (transparent parts, the afterglow), every pixel against a slow transcription of its
// definition, lanes against scalar noise, bad settings, and the dimming of the volumetric
// clouds' direct sunlight in a whole render.
#include "model/thick_sheet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/atmosphere.h"
#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_shading.h"
#include "model/clouds/noise.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::Clamp01;
using testing::CompareSheetPixels;
using testing::Direction;
using testing::PixelAt;
using testing::Plus;
using testing::Positive;
using testing::ReferenceHg;
using testing::ReferenceLights;
using testing::ReferenceSheetAmbient;
using testing::ReferenceSheetRay;
using testing::ReferenceStreak;
using testing::SheetLights;
using testing::SheetScene;
using testing::StreakAltitudeOf;
using testing::TraceReferenceSheetRay;

using testing::kInf;
using testing::kNaN;
// The reference formulas below use this value of pi rather than a constant from the model headers.
constexpr double kPiRef = 3.14159265358979323846;

// The smoothstep polynomial 3s^2 - 2s^3 maps 0 to 0, 0.5 to 0.5 and 1 to 1. It does not clamp, so
// callers clamp s first.
double Smooth(double s) {
    return s * s * (3 - 2 * s);
}

// The first argument of Direction is the elevation, whose sine is the direction's y. The sun at
// 1.0 rad and nonzero wind and time make the sheet drift off its origin.
SkySettings ThickDay(int resolution = 256) {
    SkySettings s;
    s.resolution = resolution;
    s.sunDir = Direction(1.0, 3.9);
    s.moonDir = Direction(0.4, 1.4);
    s.thickSheetCover = 0.7;
    s.thickSheetAltitude = 4500.0;
    s.windDirection = 0.8;
    s.windSpeed = 12.0;
    s.time = 300.0;
    s.seed = 5.0;
    s.cloudScale = 0.8;
    return s;
}

// The pass's own values, from its definition.
struct ThickReference {
    double altitude, cover, depthScale, sunSlope, afterglow;
    Vec3 sun, moon, ambient;
};

ThickReference MakeThickReference(const SheetScene& scene) {
    const SkySettings& s = scene.settings;
    const RenderQuantities& q = scene.q;
    ThickReference r;
    // A NaN setting fails the < 2000 test, and fmin(8000, NaN) returns 8000. This matches the NaN
    // case of ThickSheetAltitude. -inf gives 2000.
    r.altitude = s.thickSheetAltitude < 2000 ? 2000 : std::fmin(8000.0, s.thickSheetAltitude);
    r.cover = Clamp01(s.thickSheetCover);
    // For example, cover 1 gives 10, cover 0.5 gives 9.7 * 0.25 + 0.3 = 2.725, and cover near 0
    // gives 0.3.
    r.depthScale = 9.7 * r.cover * r.cover + 0.3;
    r.sunSlope = q.sun.y > 0.03 ? q.sun.y : 0.03;
    if (q.sunEl > -0.2) r.sun = LightAtSheetAltitude(r.altitude, q.haze, q.sun, 20.0);
    // The moon lights the sheet only when enabled and above -0.1 rad. The sun needs only to be
    // above -0.2 rad.
    if (q.moonOn && q.moonEl > -0.1) {
        r.moon = Mul(LightAtSheetAltitude(r.altitude, q.haze, q.moon, q.moonLight),
                     Vec3{1.0, 0.97, 0.93});
    }
    // The afterglow only applies while the sheet receives sunlight. With sun.y = 0 the clamped
    // argument is 0.5, giving 0.5. At sun.y <= -0.01 it is 1, and at sun.y >= 0.01 it is 0.
    r.afterglow = r.sun.x + r.sun.y + r.sun.z > 0 ? Smooth(Clamp01((q.sun.y - 0.01) / -0.02)) : 0;
    r.ambient = ReferenceSheetAmbient(q.skyView);
    return r;
}

double ThickPhaseReference(double mu) {
    // The weights 0.45 and 0.55 sum to 1, so the mix stays normalised if each lobe is.
    return 0.45 * ReferenceHg(mu, 0.6) + 0.55 * ReferenceHg(mu, 0.9);
}

// Colour (weighted by opacity) and opacity of a pixel of depth J.
struct SheetShade {
    Vec3 colour;
    double alpha;
};

SheetShade ReferenceShade(const ThickReference& ref, const RenderQuantities& q, double J, double mu,
                          const Vec3& d) {
    // J/mu is the depth along the slanted view ray. J = 0 gives alpha 0, and a grazing mu such as
    // 0.02 makes even a thin part nearly opaque.
    const double alpha = 1 - std::exp(-J / mu);
    // The direct light fades as exp(-0.6 J). The light lost from it returns as a diffuse share,
    // weighted by the light's slope (floored at 0.03) and 1/(1 + 0.1125 J), over pi.
    const double direct = std::exp(-0.6 * J);
    const double diffuse = 1 / (1 + 0.1125 * J);
    Vec3 colour = 0.75 * alpha * ref.ambient;
    if (Positive(ref.sun)) {
        colour += alpha *
                  (ThickPhaseReference(Dot(d, q.sun)) * direct +
                   ref.sunSlope * diffuse * (1 - direct) / kPiRef) *
                  ref.sun;
    }
    if (Positive(ref.moon)) {
        colour += alpha *
                  (ThickPhaseReference(Dot(d, q.moon)) * direct +
                   std::max(0.03, q.moon.y) * diffuse * (1 - direct) / kPiRef) *
                  ref.moon;
    }
    if (ref.afterglow > 0)
        colour += (1 - std::exp(-3 * J)) * ref.afterglow * 0.3 / kPiRef * ref.sun;
    return {colour, alpha};
}

// The thick sheet over one pixel, transcribed from its definition.
Vec3 ReferenceThick(const SheetScene& scene, const ThickReference& ref, int row, int col,
                    const Vec3& before) {
    const SkySettings& s = scene.settings;
    // The ray is traced to the sheet at the clamped altitude, shifted by the wind's travel of 1.5
    // * windSpeed * time.
    const ReferenceSheetRay r = TraceReferenceSheetRay(s, scene.q.W, scene.q.H, row, col,
                                                       ref.altitude, 1.5 * s.windSpeed * s.time);
    if (!r.hit) return before;
    // The 0.05 floor keeps zero and negative scales from dividing by zero in the noise
    // coordinates.
    const double S = s.cloudScale > 0.05 ? s.cloudScale : 0.05;
    const double c = ref.cover;
    // The seed is truncated, then multiplied and offset in uint32, which wraps modulo 2^32. Seed 3
    // gives 604, the value checked in InputsOfThePass.
    const int32_t k = static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<int64_t>(std::trunc(s.seed))) * 197u + 13u);
    const float e = static_cast<float>(s.time * s.evolutionSpeed);
    const float patch = Fbm(static_cast<float>(r.P.x / (60000 * S)),
                            static_cast<float>(r.P.z / (60000 * S)), e * 0.02f, 3, k);
    // The large-scale patch noise decides where the sheet exists. With cover 0.7 the threshold is
    // 1 - 0.98 = 0.02, and m reaches its cap of 1 at patch 0.27.
    double m = (patch - (1 - 1.4 * c)) * 4;
    if (m < 0) return before;
    m = std::min(1.0, m);
    if (m == 0) return before;
    // Body and texture noise use seeds offset from k by 5 and 9. The texture's u and v scales,
    // 20000 against 2500, stretch it into streaks.
    const float body = Fbm(static_cast<float>(r.u / (12000 * S)),
                           static_cast<float>(r.v / (12000 * S)), e * 0.04f, 5, Plus(k, 5));
    const float texture = Fbm(static_cast<float>(r.u / (20000 * S)),
                              static_cast<float>(r.v / (2500 * S)), e * 0.05f, 3, Plus(k, 9));
    const double J =
        std::max(0.0, ((texture - 0.5) * 0.7 + (1.1 * body + 0.35)) * m) * ref.depthScale;
    const SheetShade shade = ReferenceShade(ref, scene.q, J, r.mu, r.d);
    // The sheet fades with distance: at t = 200 km, f is 1/e. The pixel keeps (1 - alpha f) of
    // what was behind the sheet.
    const double f = std::exp(-r.t / 200000);
    return shade.colour * scene.q.exposure * f + (1 - shade.alpha * f) * before;
}

TEST(ThickSheetAltitude, ClampedToTwoToEightKilometres) {
    struct Case {
        double setting, altitude;
    };
    const Case cases[] = {{1000, 2000},  {-3, 2000},   {2000, 2000}, {4500, 4500},  {8000, 8000},
                          {12000, 8000}, {1e30, 8000}, {kInf, 8000}, {-kInf, 2000}, {kNaN, 8000}};
    for (const Case& c : cases) {
        EXPECT_EQ(ThickSheetAltitude(c.setting), c.altitude) << c.setting;
        SkySettings s = ThickDay(64);
        s.thickSheetAltitude = c.setting;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto pass = PrepareThickSheet(s, scene.q, scene.image);
        ASSERT_TRUE(pass.has_value());
        // The sheet radius must be the ground radius 6360000 m plus the clamped altitude, so the
        // pass itself uses the clamp.
        EXPECT_EQ(pass->sheet.sheetRadius, 6360000.0 + c.altitude) << c.setting;
    }
}

TEST(ThickSheetPass, InputsOfThePass) {
    struct Case {
        double cover, sunElevation, depthScale, afterglow;
        bool sunLit;
    };
    // Smooth(0.5) is exactly 0.5.
    const double smoothHalf = 0.5;
    const Case cases[] = {
        {1.0, 0.8, 10.0, 0.0, true},
        {0.5, 0.8, 9.7 * 0.25 + 0.3, 0.0, true},
        {1e-9, 0.8, 0.3, 0.0, true},
        {3.0, 0.8, 10.0, 0.0, true},
        {kInf, 0.8, 10.0, 0.0, true},
        // The sun on the horizon: sunDir.y = 0 is halfway into the afterglow.
        {0.6, 0.0, 9.7 * 0.36 + 0.3, smoothHalf, true},
        // Just below the horizon the sheet at 4500 m is still sunlit: full afterglow.
        {0.6, -0.015, 9.7 * 0.36 + 0.3, 1.0, true},
        {0.6, 0.02, 9.7 * 0.36 + 0.3, 0.0, true},
        // At -0.2 rad or below the sheet gets no sunlight, so no afterglow either.
        {0.6, -0.2, 9.7 * 0.36 + 0.3, 0.0, false},
    };
    for (const Case& c : cases) {
        SkySettings s = ThickDay(64);
        s.thickSheetCover = c.cover;
        s.sunDir = Direction(c.sunElevation, 2.0);
        s.windSpeed = 8.0;
        s.time = 40.0;
        s.evolutionSpeed = 0.5;
        s.seed = 3.0;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto pass = PrepareThickSheet(s, scene.q, scene.image);
        ASSERT_TRUE(pass.has_value()) << c.cover;
        const ThickReference ref = MakeThickReference(scene);
        EXPECT_NEAR(pass->depthScale, c.depthScale, 1e-12) << c.cover;
        EXPECT_NEAR(pass->afterglow, c.afterglow, 1e-9) << c.sunElevation;
        // sunSlope must be exactly max(0.03, sin(elevation)), with no tolerance.
        EXPECT_EQ(pass->sunSlope, std::max(0.03, std::sin(c.sunElevation)));
        EXPECT_EQ(Positive(pass->sheet.sunLight), c.sunLit) << c.sunElevation;
        EXPECT_EQ(pass->sheet.cover, Clamp01(c.cover));
        const SheetInputs& in = pass->sheet;
        EXPECT_DOUBLE_EQ(in.windOffset, 1.5 * 8.0 * 40.0);
        // Seed 3 gives 3 * 197 + 13 = 604, and evolution is time times evolutionSpeed, 40 * 0.5 =
        // 20.
        EXPECT_EQ(in.seed, 3 * 197 + 13);
        EXPECT_EQ(in.evolution, 20.0f);
        for (const auto& [got, want] :
             {std::pair{in.sunLight, ref.sun}, std::pair{in.moonLight, ref.moon},
              std::pair{in.ambient, ref.ambient}}) {
            EXPECT_NEAR(got.x, want.x, 1e-12 * std::abs(want.x));
            EXPECT_NEAR(got.y, want.y, 1e-12 * std::abs(want.y));
            EXPECT_NEAR(got.z, want.z, 1e-12 * std::abs(want.z));
        }
    }
    // No pass without cover.
    for (const double cover : {0.0, -1.0, kNaN, -kInf}) {
        SkySettings s = ThickDay(64);
        s.thickSheetCover = cover;
        SheetScene scene = testing::MakeSheetScene(s);
        EXPECT_FALSE(PrepareThickSheet(s, scene.q, scene.image).has_value()) << cover;
    }
}

TEST(ThickSheetSunDepth, SlantOfTheSunsPathAndItsFade) {
    struct Case {
        double cover, sunElevation, depth;
    };
    const double y5 = std::sin(0.5);
    // Each expected depth is min(1, 1.4 c) times depthScale over the sun's slope, times
    // Smooth(elevation / 0.07) clamped. Cover 1 at 0.5 rad gives 10 / 0.479, about 20.9.
    const Case cases[] = {
        {1.0, 0.5, 10.0 / y5},                               // high sun: 10 / sunSlope
        {1.0, 1.5, 10.0 / std::sin(1.5)},                    //
        {0.5, 0.5, 0.7 * (9.7 * 0.25 + 0.3) / y5},           // 1.4 c below 1
        {0.8, 0.5, 1.0 * (9.7 * 0.64 + 0.3) / y5},           // 1.4 c clamped to 1
        {1.0, 0.035, 10.0 / std::sin(0.035) * Smooth(0.5)},  // halfway through the fade
        {1.0, 0.02, 10.0 / 0.03 * Smooth(0.02 / 0.07)},      // the slope floor
        {1.0, 0.0, 0.0},                                     // the sun on the horizon
        {1.0, -0.1, 0.0},                                    // below it
    };
    for (const Case& c : cases) {
        SkySettings s = ThickDay(64);
        s.thickSheetCover = c.cover;
        s.sunDir = Direction(c.sunElevation, 1.0);
        SheetScene scene = testing::MakeSheetScene(s);
        const auto pass = PrepareThickSheet(s, scene.q, scene.image);
        ASSERT_TRUE(pass.has_value());
        EXPECT_NEAR(ThickSheetSunDepth(*pass, scene.q.sunEl), c.depth, 1e-9 * (1 + c.depth))
            << c.cover << " " << c.sunElevation;

        // The stage hands it on to the cloud stage.
        scene.q.thickSheetSunDepth = -7.0;
        BlendThickSheet(s, scene.q, scene.image, testing::SerialParallelFor());
        EXPECT_NEAR(scene.q.thickSheetSunDepth, c.depth, 1e-9 * (1 + c.depth));
    }
    SkySettings s = ThickDay(64);
    s.thickSheetCover = 0.0;
    SheetScene scene = testing::MakeSheetScene(s);
    scene.q.thickSheetSunDepth = 3.0;
    const PixelBuffer before = scene.image.pixels;
    BlendThickSheet(s, scene.q, scene.image, testing::SerialParallelFor());
    // Without cover the stage must reset a stale depth (here 3) to 0 and leave every pixel as it
    // was.
    EXPECT_EQ(scene.q.thickSheetSunDepth, 0.0);
    EXPECT_EQ(scene.image.pixels, before);
}

TEST(ThickSheetPhase, TwoForwardLobes) {
    // The step 0.125 is exact in binary, so the loop reaches 1.0 exactly and checks 17 values of
    // mu.
    for (double mu = -1.0; mu <= 1.0; mu += 0.125) {
        const double hg = ThickPhaseReference(mu);
        EXPECT_NEAR(ThickSheetPhase(mu), hg, 1e-13 * hg) << mu;
    }
}

TEST(ShadeThickSheet, OpacityLightsAndAfterglow) {
    struct Case {
        const char* name;
        double sunElevation;
        bool moon;
        double J, mu;
    };
    const Case cases[] = {{"noon", 1.0, false, 2.0, 0.7},
                          {"noon thin", 1.0, true, 0.05, 1.0},
                          {"grazing", 0.4, true, 0.3, 0.02},
                          {"afterglow", -0.015, false, 0.01, 1.0},
                          {"afterglow thick", -0.012, true, 4.0, 0.3},
                          {"night", -0.5, true, 1.0, 0.5}};
    const Vec3 d = Direction(0.6, 3.5);
    for (const Case& c : cases) {
        SkySettings s = ThickDay(64);
        s.sunDir = Direction(c.sunElevation, 3.0);
        s.moonEnabled = c.moon;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto pass = PrepareThickSheet(s, scene.q, scene.image);
        const ThickReference ref = MakeThickReference(scene);
        const SheetShade want = ReferenceShade(ref, scene.q, c.J, c.mu, d);
        // Alpha never exceeds 1, so an absolute tolerance suffices for it. The colours use a
        // relative one.
        const ThickSheetShade got = ShadeThickSheet(*pass, c.J, c.mu, d);
        EXPECT_NEAR(got.alpha, want.alpha, 1e-14) << c.name;
        EXPECT_NEAR(got.colour.x, want.colour.x, 1e-12 * want.colour.x) << c.name;
        EXPECT_NEAR(got.colour.y, want.colour.y, 1e-12 * want.colour.y) << c.name;
        EXPECT_NEAR(got.colour.z, want.colour.z, 1e-12 * want.colour.z) << c.name;
    }

    // Just after sunset the afterglow adds 0.3/pi (1 - exp(-3 J)) of the sunlight, not
    // weighted by the opacity: for a thin part about 0.29 J against an opacity of about J.
    SkySettings s = ThickDay(64);
    s.sunDir = Direction(-0.015, 3.0);
    s.moonEnabled = false;
    SheetScene scene = testing::MakeSheetScene(s);
    auto pass = PrepareThickSheet(s, scene.q, scene.image);
    // Elevation -0.015 is past the end of the fade, so the afterglow is exactly 1.
    ASSERT_EQ(pass->afterglow, 1.0);
    const Vec3 sun = pass->sheet.sunLight;
    ASSERT_TRUE(Positive(sun));
    const ThickSheetShade glow = ShadeThickSheet(*pass, 0.01, 1.0, d);
    // Turning the afterglow off on the same pass isolates its term, leaving alpha unchanged.
    pass->afterglow = 0.0;
    const ThickSheetShade plain = ShadeThickSheet(*pass, 0.01, 1.0, d);
    const double term = 0.3 / kPiRef * (1 - std::exp(-0.03));
    EXPECT_NEAR(glow.colour.x - plain.colour.x, term * sun.x, 1e-12 * sun.x);
    EXPECT_NEAR(glow.colour.z - plain.colour.z, term * sun.z, 1e-12 * sun.z);
    EXPECT_EQ(glow.alpha, plain.alpha);
    // Here the term is about 0.0028, against alpha = 1 - exp(-0.01), about 0.00995.
    EXPECT_GT(term, 0.25 * glow.alpha);

    // Transparent parts (J = 0) add nothing and hide nothing.
    for (const Case& c : cases) {
        SkySettings t = ThickDay(64);
        t.sunDir = Direction(c.sunElevation, 3.0);
        SheetScene sc = testing::MakeSheetScene(t);
        const ThickSheetShade none =
            ShadeThickSheet(*PrepareThickSheet(t, sc.q, sc.image), 0.0, c.mu, d);
        EXPECT_EQ(none.alpha, 0.0) << c.name;
        EXPECT_EQ(none.colour.x, 0.0) << c.name;
        EXPECT_EQ(none.colour.y, 0.0) << c.name;
        EXPECT_EQ(none.colour.z, 0.0) << c.name;
        float pixel[3] = {0.3f, 1e4f, 7.0f};
        // With zero colour and weight 1 - 0 * 0.8 = 1, even values such as 1e4 must keep their
        // exact bits.
        BlendSheetPixel(pixel, none.colour, sc.q.exposure, 0.8, 1.0 - none.alpha * 0.8);
        EXPECT_EQ(pixel[0], 0.3f);
        EXPECT_EQ(pixel[1], 1e4f);
        EXPECT_EQ(pixel[2], 7.0f);
    }
}

TEST(ThickSheet, EveryPixelMatchesTheDefinition) {
    struct Case {
        const char* name;
        double sunElevation, cover, altitude, time, rotation;
        bool mirror;
    };
    // Altitudes 1000 and 12000 exercise both clamps, and rotation and mirror change which ray each
    // pixel traces.
    const Case cases[] = {{"noon", 1.0, 0.7, 4500, 300, 0.0, false},
                          {"noon later", 1.0, 0.7, 4500, 2300, 0.0, false},
                          {"afterglow", -0.015, 0.6, 6000, 0, 0.4, true},
                          {"moonlit", -0.5, 0.9, 1000, 50, 0.0, false},
                          {"full cover", 0.3, 1.0, 12000, 10, 2.0, false}};
    for (const Case& c : cases) {
        SkySettings s = ThickDay(256);
        s.sunDir = Direction(c.sunElevation, 3.9);
        s.thickSheetCover = c.cover;
        s.thickSheetAltitude = c.altitude;
        s.time = c.time;
        s.rotation = c.rotation;
        s.mirror = c.mirror;
        SheetScene scene = testing::MakeSheetScene(s);
        const SkyImage before = scene.image;
        BlendThickSheet(s, scene.q, scene.image, testing::SerialParallelFor());
        const ThickReference ref = MakeThickReference(scene);
        const auto cmp =
            CompareSheetPixels(scene, before, scene.image, [&](int row, int col, const Vec3& b) {
                return ReferenceThick(scene, ref, row, col, b);
            });
        EXPECT_EQ(cmp.failures, 0) << c.name << cmp.firstFailures;
        // At least a twentieth of the pixels above the horizon must change, so an agreement where
        // nothing changed does not pass.
        EXPECT_GT(cmp.changed, scene.q.halfH * scene.q.W / 20) << c.name;
    }
}

// The streak sheet under the thick sheet in a whole render: every sky pixel is the bare
// render's, with the streak sheet drawn over it by its transcription and the thick sheet over
// that. A night whose moon, 5.4 degrees below the horizon, lies below the 5 degrees from which
// the render builds the sky's tables (so it integrates no atmosphere) but above the 0.1 rad down
// to which it lights the sheets: it lights a streak sheet 60 km up, and the thick sheet, below
// the moon's horizon, only hides the streaks behind it.
TEST(ThickSheet, DrawnOverTheStreakSheetInTheRender) {
    SkySettings s = ThickDay(128);
    s.sunDir = Direction(-0.5, 3.9);
    s.moonDir = Direction(-0.095, 1.4);
    s.streakSheetCover = 0.8;
    s.streakSheetAltitude = 60000.0;
    s.brightness = 1000.0;  // night pixels far above the comparison's absolute floor
    SkySettings bare = s;
    // The bare render has both sheets off, and is the background both references are drawn over.
    bare.streakSheetCover = bare.thickSheetCover = 0.0;
    const ParallelForFn pf = testing::ThreadPool::Shared().AsParallelFor();
    SkyImage before, after;
    ASSERT_TRUE(RenderSkyImage(bare, before, pf));
    ASSERT_TRUE(RenderSkyImage(s, after, pf));

    SheetScene scene;
    scene.settings = s;
    scene.q = ComputeRenderQuantities(s, after.width, after.height);
    // Neither light counts as up, which the scenario described above needs.
    ASSERT_FALSE(scene.q.sunUp || scene.q.moonUp);
    ASSERT_TRUE(FillSkyViewTable(scene.q, pf));
    PrepareSkyRows(s, scene.q);
    const SheetLights lights = ReferenceLights(scene, StreakAltitudeOf(s));
    ASSERT_TRUE(Positive(lights.moon));
    const ThickReference ref = MakeThickReference(scene);
    const auto cmp = CompareSheetPixels(scene, before, after, [&](int row, int col, const Vec3& b) {
        const Vec3 streaked = ReferenceStreak(scene, lights, row, col, b);
        // The streak result is rounded to float, as the image stores it, before the thick sheet is
        // drawn over it.
        const Vec3 stored{static_cast<float>(streaked.x), static_cast<float>(streaked.y),
                          static_cast<float>(streaked.z)};
        return ReferenceThick(scene, ref, row, col, stored);
    });
    EXPECT_EQ(cmp.failures, 0) << cmp.firstFailures;
    EXPECT_GT(cmp.changed, scene.q.halfH * scene.q.W / 4);
}

// Lane noise and scalar noise give the same bits, also with a partial last block, small
// features far out, and coordinates beyond the lattice's range or NaN.
TEST(ThickSheet, LaneRowsEqualScalarRows) {
    for (const testing::SheetLaneCase& c : testing::SheetLaneCases(777.0)) {
        SkySettings s = ThickDay(c.W);
        s.time = c.time;
        s.windSpeed = c.windSpeed;
        s.cloudScale = c.scale;
        SheetScene scene = testing::MakeSheetScene(s);
        const auto pass = PrepareThickSheet(s, scene.q, scene.image);
        SkyImage lanes = scene.image;
        SkyImage scalar = scene.image;
        // Each copy of the pass points at its own image, so the lane and scalar rows write
        // separately and their results can be compared.
        ThickSheetInputs laneInputs = *pass;
        ThickSheetInputs scalarInputs = *pass;
        laneInputs.sheet.image = &lanes;
        scalarInputs.sheet.image = &scalar;
        for (int row = 0; row < scene.q.halfH; ++row) {
            ThickSheetRow(laneInputs, row, SheetNoise::kLanes);
            ThickSheetRow(scalarInputs, row, SheetNoise::kScalar);
        }
        EXPECT_EQ(lanes.pixels, scalar.pixels) << c.W << " " << c.time;
        // When a case expects the sheet to be drawn, the image must also differ from the input, so
        // two untouched images cannot pass as equal.
        if (c.drawn) {
            EXPECT_NE(lanes.pixels, scene.image.pixels) << c.W << " " << c.time;
        }
    }
}

TEST(ThickSheet, BadSettingsKeepTheImageFinite) {
    struct Case {
        const char* name;
        void (*apply)(SkySettings&);
    };
    const Case cases[] = {
        {"cover NaN", [](SkySettings& s) { s.thickSheetCover = kNaN; }},
        {"cover inf", [](SkySettings& s) { s.thickSheetCover = kInf; }},
        {"cover 1e30", [](SkySettings& s) { s.thickSheetCover = 1e30; }},
        {"cover negative", [](SkySettings& s) { s.thickSheetCover = -0.5; }},
        {"altitude NaN", [](SkySettings& s) { s.thickSheetAltitude = kNaN; }},
        {"altitude inf", [](SkySettings& s) { s.thickSheetAltitude = kInf; }},
        {"altitude -inf", [](SkySettings& s) { s.thickSheetAltitude = -kInf; }},
        {"altitude 1e30", [](SkySettings& s) { s.thickSheetAltitude = 1e30; }},
        {"wind speed 1e9", [](SkySettings& s) { s.windSpeed = 1e9; }},
        {"wind speed NaN", [](SkySettings& s) { s.windSpeed = kNaN; }},
        {"time 1e9", [](SkySettings& s) { s.time = 1e9; }},
        {"time NaN", [](SkySettings& s) { s.time = kNaN; }},
        {"time and wind 1e9", [](SkySettings& s) { s.time = s.windSpeed = 1e9; }},
        {"scale 0", [](SkySettings& s) { s.cloudScale = 0; }},
        {"scale negative", [](SkySettings& s) { s.cloudScale = -1; }},
        {"scale inf", [](SkySettings& s) { s.cloudScale = kInf; }},
        {"seed NaN", [](SkySettings& s) { s.seed = kNaN; }},
        {"sun at the horizon",
         [](SkySettings& s) {
             // The sun lies exactly on the horizon, with y = 0.
             s.sunDir = {1, 0, 0};
         }},
    };
    for (const Case& c : cases) {
        SkySettings s = ThickDay(128);
        c.apply(s);
        SheetScene scene = testing::MakeSheetScene(s);
        BlendThickSheet(s, scene.q, scene.image, testing::SerialParallelFor());
        // Besides the pixels, the depth handed on to the cloud stage must be finite and not
        // negative for every bad setting.
        EXPECT_TRUE(std::isfinite(scene.q.thickSheetSunDepth)) << c.name;
        EXPECT_GE(scene.q.thickSheetSunDepth, 0.0) << c.name;
        for (size_t i = 0; i < scene.image.pixels.size(); ++i) {
            ASSERT_TRUE(std::isfinite(scene.image.pixels[i])) << c.name << " at " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The dimming of the volumetric clouds' direct sunlight.

// Cumulus at noon under a thin thick sheet high above them; the renderer's record is captured
// from a stand-in external renderer that declines, so the CPU renders with the same record.
struct CloudRender {
    SkyImage image;
    HSCloudParams record;
};

CloudRender RenderCumulus(double thickCover, int resolution = 256) {
    SkySettings s;
    s.resolution = resolution;
    s.sunDir = Direction(0.9, 3.2);
    s.moonEnabled = false;
    s.cloudCover = 0.5;
    s.shaftStrength = 0.0;
    s.haze = 0.0;  // no light shafts: the clouds' radiance is then linear in the sunlight
    s.thickSheetCover = thickCover;
    s.thickSheetAltitude = 7000.0;
    CloudRender out;
    // Zeroing the record keeps its bytes defined even if the renderer never calls back.
    std::memset(&out.record, 0, sizeof out.record);
    // The callback copies the parameters and returns false. The CPU then renders the clouds from
    // the same record.
    s.cloudRenderer = [&out](const HSCloudParams& P, float*) {
        out.record = P;
        return false;
    };
    EXPECT_TRUE(RenderSkyImage(s, out.image, testing::ThreadPool::Shared().AsParallelFor()));
    return out;
}

// Width, height and step counts are overridden on a copy of the record. Each texel holds 5 floats:
// colour in 0 to 2 and transmittance in 3.
std::vector<float> CpuCloudBuffer(HSCloudParams P) {
    P.width = 128;
    P.height = 32;
    P.viewSteps = 48;
    P.lightSteps = 4;
    P.samplesPerAxis = 1;
    std::vector<float> buffer(static_cast<size_t>(P.width) * P.height * 5, 0.0f);
    testing::ThreadPool::Shared().ParallelFor(
        P.height, 1, [&](int row) { RenderCloudRowCpu(P, buffer.data(), row); });
    return buffer;
}

TEST(ThickSheetDimming, CloudsSunlitSideDarkensByTheSheetsDepth) {
    const double cover = 0.25;
    const CloudRender clear = RenderCumulus(0.0);
    const CloudRender dimmed = RenderCumulus(cover);

    // The record the external renderer receives carries the sunlight times exp(-depth).
    const double sunY = std::sin(0.9);
    // With cover 0.25: 0.35 * (9.7 * 0.0625 + 0.3) / sin(0.9) is about 0.405, so k is about 0.667.
    const double depth = Clamp01(1.4 * cover) * (9.7 * cover * cover + 0.3) / sunY;
    const double k = std::exp(-depth);
    ASSERT_GT(depth, 0.1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(dimmed.record.sunLightLow[c], clear.record.sunLightLow[c] * k,
                    2e-7 * clear.record.sunLightLow[c]);
        EXPECT_NEAR(dimmed.record.sunLightTop[c], clear.record.sunLightTop[c] * k,
                    2e-7 * clear.record.sunLightTop[c]);
        // Only the sunlight is dimmed: the moonlight and sky ambient must match bit for bit.
        EXPECT_EQ(dimmed.record.moonLight[c], clear.record.moonLight[c]);
        EXPECT_EQ(dimmed.record.skyAmbient[c], clear.record.skyAmbient[c]);
    }

    // The CPU renderer's clouds: their sunlit part scales by k, the rest stays.
    HSCloudParams dark = clear.record;
    // A record with no sunlight gives the part of the clouds that does not come from the sun. Lit
    // minus unlit is then the sunlit share, which is linear in the sunlight because haze is 0.
    for (int c = 0; c < 3; ++c) dark.sunLightLow[c] = dark.sunLightTop[c] = 0.0f;
    const std::vector<float> lit = CpuCloudBuffer(clear.record);
    const std::vector<float> dim = CpuCloudBuffer(dimmed.record);
    const std::vector<float> unlit = CpuCloudBuffer(dark);
    double sunPart = 0.0, dimPart = 0.0;
    for (size_t i = 0; i < lit.size(); i += 5) {
        for (int c = 0; c < 3; ++c) {
            const double full = lit[i + c] - unlit[i + c];
            const double part = dim[i + c] - unlit[i + c];
            ASSERT_NEAR(part, k * full, 1e-4 * std::abs(lit[i + c]) + 1e-6) << i / 5;
            sunPart += full;
            dimPart += part;
        }
        ASSERT_EQ(dim[i + 3], lit[i + 3]);  // the same transmittance
    }
    ASSERT_GT(sunPart, 0.0);
    EXPECT_NEAR(dimPart / sunPart, k, 1e-4);

    // In the image, cloud pixels facing the sun's light (looking away from the sun, where
    // the sunlit faces show) are clearly darker, by no more than the direct share allows.
    const SkyImage& a = clear.image;
    const SkyImage& b = dimmed.image;
    double sumA = 0.0, sumB = 0.0, litSum = 0.0, dimSum = 0.0;
    int n = 0;
    const int halfH = a.height / 2;
    for (int row = halfH / 2; row < halfH; ++row) {
        for (int col = 0; col < a.width; ++col) {
            const double az = ((col + 0.5) / a.width - 0.5) * 2 * kPiRef;
            // 3.2 is the sun's azimuth, so cos <= -0.5 keeps only columns at least 120 degrees
            // from it.
            if (std::cos(az - 3.2) > -0.5) continue;  // the anti-solar third of the sky
            // The row and column are scaled down to the 32 by 128 cloud buffer.
            const int cr = row * 32 / halfH;          // the cloud buffer's texel
            const int cc = col * 128 / a.width;
            const size_t texel = (static_cast<size_t>(cr) * 128 + cc) * 5;
            // Only texels with transmittance at most 0.2 are kept, where the cloud hides most of
            // the sky behind it.
            if (lit[texel + 3] > 0.2f) continue;
            litSum += lit[texel] + lit[texel + 1] + lit[texel + 2];
            dimSum += dim[texel] + dim[texel + 1] + dim[texel + 2];
            const Vec3 pa = PixelAt(a, row, col);
            const Vec3 pb = PixelAt(b, row, col);
            sumA += pa.x + pa.y + pa.z;
            sumB += pb.x + pb.y + pb.z;
            ++n;
        }
    }
    ASSERT_GT(n, 50);
    const double ratio = sumB / sumA;
    // The ratio must lie between k and 0.9. It stays above k because the light that does not come
    // from the sun is not dimmed.
    EXPECT_LT(ratio, 0.9);
    EXPECT_GT(ratio, k);
    // It follows the cloud buffer's own ratio there; the sky seen through thin edges and the
    // sheet itself behind them account for the rest.
    EXPECT_NEAR(ratio, dimSum / litSum, 0.05);
}

}  // namespace
}  // namespace helio
