#include "model/discs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/astronomy.h"
#include "model/moon_albedo_table.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "tests/support/sky_fixtures.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::kDeg;
using testing::kNaN;

// The moon and sun stages on an otherwise black image, with the driver's quantities.
struct DiscScene {
    SkySettings settings;
    RenderQuantities q;
    SkyImage image;

    DiscScene(const SkySettings& s, int W) : settings(s) {
        q = ComputeRenderQuantities(settings, W, W / 2);
        PrepareSkyRows(settings, q);
        image = testing::BlackSkyImage(W);
    }
    DiscScene& Sun() {
        DrawSun(settings, q, image);
        return *this;
    }
    DiscScene& Moon() {
        DrawMoon(settings, q, image);
        return *this;
    }

    // Radiant intensity of what was drawn: each pixel's radiance times its solid angle.
    Vec3 TotalLight() const {
        const int W = image.width, H = image.height;
        Vec3 total;
        for (int row = 0; row < H; ++row) {
            const double el = kHalfPi - (row + 0.5) / H * kPi;
            const double dOmega = std::cos(el) * (kPi / H) * (kTwoPi / W);
            for (int c = 0; c < W; ++c) {
                const float* p = &image.pixels[(static_cast<size_t>(row) * W + c) * 3];
                total += Vec3{p[0], p[1], p[2]} * dOmega;
            }
        }
        return total;
    }
    float At(int row, int col, int channel = 0) const {
        return image.pixels[(static_cast<size_t>(row) * image.width + col) * 3 + channel];
    }
};

SkySettings SunAt(double el, double az) {
    SkySettings s;
    s.sunDir = DirectionFromAngles(el, az);
    s.moonEnabled = false;
    return s;
}

SkySettings MoonAt(double el, double az, double phase) {
    SkySettings s;
    s.sunDir = DirectionFromAngles(-30 * kDeg, az + kPi);  // night, opposite the moon
    s.moonDir = DirectionFromAngles(el, az);
    s.moonPhase = phase;
    return s;
}

TEST(SunLimbDarkening, FullAtTheCentreFortyPercentAtTheLimbNothingOutside) {
    const struct {
        double x, y, expected;
    } cases[] = {
        {0.0, 0.0, 1.0},
        {0.5, 0.0, 1.0 - 0.6 * (1.0 - std::sqrt(0.75))},
        {0.0, -0.8, 1.0 - 0.6 * (1.0 - 0.6)},
        {0.999999, 0.0, 0.4 + 0.6 * std::sqrt(1.0 - 0.999999 * 0.999999)},
        {0.6, 0.8, -1.0},  // on the rim
        {1.5, 0.0, -1.0},
        {kNaN, 0.0, -1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(SunLimbDarkening(c.x, c.y), c.expected, 1e-12) << c.x << " " << c.y;
    }
}

TEST(SunDiscHorizonScale, GrowsTowardTheHorizonAndIsOneFromTwentyDegrees) {
    const struct {
        double elevation, enlargement, expected;
    } cases[] = {
        {0.0, 0.0, 1.0},       {0.0, -1.0, 1.0},
        {0.0, kNaN, 1.0},      {0.0, 1.0, 2.0},
        {-0.5, 1.0, 2.0},      {0.0, 2.5, 3.5},
        {10 * kDeg, 1.0, 1.5}, {20 * kDeg, 1.0, 1.0},
        {60 * kDeg, 3.0, 1.0}, {5 * kDeg, 1.0, 1.0 + (1.0 - 0.25 * 0.25 * (3 - 0.5))},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(SunDiscHorizonScale(c.elevation, c.enlargement), c.expected, 1e-12)
            << c.elevation << " " << c.enlargement;
    }
}

TEST(MoonAlbedo, TableTexelCentresGiveTheirBytes) {
    const struct {
        int row, col;
    } texels[] = {{64, 127}, {64, 128}, {54, 143}, {52, 253}, {30, 0}, {90, 255}, {1, 7}};
    for (const auto& t : texels) {
        const double lon = ((t.col + 0.5) / 256.0 - 0.5) * kTwoPi;
        const double lat = (0.5 - (t.row + 0.5) / 128.0) * kPi;
        EXPECT_NEAR(MoonAlbedo(nullptr, lon, lat), MoonAlbedoTable[t.row * 256 + t.col] * 0.01,
                    1e-12)
            << t.row << " " << t.col;
    }
}

TEST(MoonAlbedo, TableBlendsAcrossTheCentreWrapsInLongitudeAndHoldsAtThePoles) {
    auto A = [](int row, int col) { return MoonAlbedoTable[row * 256 + col] * 0.01; };
    // The disc centre sits between rows 63, 64 and columns 127, 128 (bytes 68 and 81 below).
    const double centre = MoonAlbedo(nullptr, 0.0, 0.0);
    EXPECT_NEAR(centre, 0.25 * (A(63, 127) + A(63, 128) + A(64, 127) + A(64, 128)), 1e-12);
    // Longitude +-pi is the seam between columns 255 and 0.
    const double lat = (0.5 - 40.5 / 128.0) * kPi;
    EXPECT_NEAR(MoonAlbedo(nullptr, kPi, lat), 0.5 * (A(40, 255) + A(40, 0)), 1e-12);
    EXPECT_NEAR(MoonAlbedo(nullptr, -kPi, lat), MoonAlbedo(nullptr, kPi, lat), 1e-12);
    EXPECT_NEAR(MoonAlbedo(nullptr, 3 * kPi, lat), MoonAlbedo(nullptr, kPi, lat), 1e-12);
    // Poles: both rows are the edge row, at any latitude beyond.
    const double lon0 = ((3 + 0.5) / 256.0 - 0.5) * kTwoPi;
    EXPECT_NEAR(MoonAlbedo(nullptr, lon0, kHalfPi), A(0, 3), 1e-12);
    EXPECT_NEAR(MoonAlbedo(nullptr, lon0, 2.0), A(0, 3), 1e-12);
    EXPECT_NEAR(MoonAlbedo(nullptr, lon0, -kHalfPi), A(127, 3), 1e-12);
}

TEST(MoonAlbedo, MapTexelRelativeToItsMeanRaisedToSevenTenths) {
    auto map = std::make_shared<StarMap>();
    map->width = 4;
    map->height = 2;
    map->meanLuminance = 0.5;
    map->pixels.assign(4 * 2 * 3, 0.5f);  // grey at the mean
    // Texel (row 1, column 2): twice the mean; texel (0, 0): black.
    for (int k = 0; k < 3; ++k) {
        map->pixels[(1 * 4 + 2) * 3 + k] = 1.0f;
        map->pixels[k] = 0.0f;
    }
    auto lonOf = [](int col) { return ((col + 0.5) / 4.0 - 0.5) * kTwoPi; };
    auto latOf = [](int row) { return (0.5 - (row + 0.5) / 2.0) * kPi; };
    EXPECT_NEAR(MoonAlbedo(map.get(), lonOf(1), latOf(0)), 1.0, 1e-12);
    EXPECT_NEAR(MoonAlbedo(map.get(), lonOf(2), latOf(1)), std::pow(2.0, 0.7), 1e-12);
    EXPECT_NEAR(MoonAlbedo(map.get(), lonOf(0), latOf(0)), std::pow(1e-6, 0.7), 1e-15);
    // Nearest texel, not blended: just inside texel 2.
    EXPECT_NEAR(MoonAlbedo(map.get(), lonOf(2) - 0.7, latOf(1) + 0.7), std::pow(2.0, 0.7), 1e-12);
    // The pole and the seam stay inside the map.
    EXPECT_NEAR(MoonAlbedo(map.get(), kPi, -kHalfPi), 1.0, 1e-12);
    // Channel weights are Rec. 709's.
    for (int k = 0; k < 3; ++k) map->pixels[(1 * 4 + 3) * 3 + k] = 0.0f;
    map->pixels[(1 * 4 + 3) * 3 + 1] = 1.0f;  // pure green
    EXPECT_NEAR(MoonAlbedo(map.get(), lonOf(3), latOf(1)), std::pow(0.7152 / 0.5, 0.7), 1e-6);
    // A mean of 0 counts as 1e-6.
    map->meanLuminance = 0.0;
    EXPECT_NEAR(MoonAlbedo(map.get(), lonOf(1), latOf(0)), std::pow(0.5 / 1e-6, 0.7), 1e-6);
}

TEST(MoonAlbedo, UnusableMapsFallBackToTheTable) {
    const struct {
        std::string name;
        int width, height;
        size_t floats;
    } cases[] = {
        {"width 0", 0, 8, 0},   {"width 0 with pixels", 0, 8, 24},
        {"height 0", 8, 0, 0},  {"one float short", 8, 4, 8 * 4 * 3 - 1},
        {"no pixels", 8, 4, 0}, {"negative width", -8, 4, 96},
    };
    for (const auto& c : cases) {
        StarMap map;
        map.width = c.width;
        map.height = c.height;
        map.pixels.assign(c.floats, 5.0f);
        for (double lon : {-3.0, 0.0, 1.0, 3.1}) {
            for (double lat : {-1.5, 0.0, 0.7}) {
                EXPECT_EQ(MoonAlbedo(&map, lon, lat), MoonAlbedo(nullptr, lon, lat)) << c.name;
            }
        }
    }
}

// Points of the unit disc on a grid, with z the cosine toward the observer.
template <typename F>
void ForDiscPoints(F f) {
    for (double x = -0.95; x <= 0.95; x += 0.05) {
        for (double y = -0.95; y <= 0.95; y += 0.05) {
            if (x * x + y * y < 0.999) f(x, y);
        }
    }
}

// The albedo the moon's profile reads at (x, y) of its disc.
double SurfaceAlbedo(const MoonFrame& f, double x, double y) {
    const double z = std::sqrt(1.0 - x * x - y * y);
    const Vec3 N = x * f.right + y * f.up + z * f.V;
    return MoonAlbedo(f.map, std::atan2(Dot(N, f.east), Dot(N, f.V)),
                      std::asin(std::clamp(Dot(N, f.north), -1.0, 1.0)));
}

TEST(ShadeMoonDisc, FullMoonIsLitEverywhereWithoutEarthshine) {
    const Vec3 moon = DirectionFromAngles(30 * kDeg, 2.0);
    const Vec3 sun = DirectionFromAngles(-30 * kDeg, 2.0 + kPi);
    const MoonFrame f = MakeMoonFrame(moon, sun, 1.0, 0.9, nullptr);
    EXPECT_EQ(f.earthshine, 0.0);
    EXPECT_EQ(f.surge, 1.0);
    ForDiscPoints([&](double x, double y) { EXPECT_GT(ShadeMoonDisc(f, x, y), 0.0); });
    // At the centre the sunlight and the view coincide: albedo times 1/2.
    EXPECT_NEAR(ShadeMoonDisc(f, 0.0, 0.0), MoonAlbedo(nullptr, 0.0, 0.0) / 2.0, 1e-12);
    EXPECT_EQ(ShadeMoonDisc(f, 1.0, 0.0), -1.0);
    EXPECT_EQ(ShadeMoonDisc(f, 0.8, -0.7), -1.0);
}

TEST(ShadeMoonDisc, HalfMoonIsLitTowardTheSunAndShowsEarthshineOnTheDarkHalf) {
    const Vec3 moon = DirectionFromAngles(40 * kDeg, 1.0);
    const Vec3 sun = DirectionFromAngles(10 * kDeg, 1.0 + kHalfPi);
    const MoonFrame f = MakeMoonFrame(moon, sun, 0.5, 0.9, nullptr);
    const double earthshine = 5e-4 * std::pow(0.5, 1.5);  // 1.7678e-4
    EXPECT_NEAR(f.earthshine, earthshine, 1e-15);
    // The sun's side on the disc in disc coordinates.
    const Vec3 p = sun - Dot(sun, moon) * moon;
    const double sx = Dot(p, f.right), sy = Dot(p, f.up);
    const double n = std::hypot(sx, sy);
    int lit = 0, dark = 0;
    ForDiscPoints([&](double x, double y) {
        const double toward = (x * sx + y * sy) / n;
        const double a = SurfaceAlbedo(f, x, y);
        const double v = ShadeMoonDisc(f, x, y);
        if (toward < -1e-9) {
            EXPECT_NEAR(v / a, earthshine, 1e-12) << x << " " << y;
            ++dark;
        } else if (toward > 0.05) {
            EXPECT_GT(v / a, 0.01) << x << " " << y;
            ++lit;
        }
    });
    EXPECT_GT(lit, 100);
    EXPECT_GT(dark, 100);
}

TEST(ShadeMoonDisc, SunOppositeTheMoonLightsTheRightSide) {
    const Vec3 moon = DirectionFromAngles(35 * kDeg, 0.5);
    const MoonFrame f = MakeMoonFrame(moon, -moon, 0.5, 0.9, nullptr);
    EXPECT_GT(ShadeMoonDisc(f, 0.5, 0.1), 0.01);
    EXPECT_NEAR(ShadeMoonDisc(f, -0.5, 0.1), SurfaceAlbedo(f, -0.5, 0.1) * f.earthshine, 1e-15);
}

TEST(ShadeMoonDisc, CrescentIsDimmerThanFullByTheSurgeAndItsArea) {
    const Vec3 moon = DirectionFromAngles(30 * kDeg, 2.0);
    const Vec3 sun = DirectionFromAngles(0.0, 0.5);
    double previous = std::numeric_limits<double>::infinity();
    for (double phase : {1.0, 0.9, 0.6, 0.3, 0.1}) {
        const MoonFrame f = MakeMoonFrame(moon, sun, phase, 0.9, nullptr);
        double sum = 0.0;
        ForDiscPoints([&](double x, double y) { sum += std::max(0.0, ShadeMoonDisc(f, x, y)); });
        EXPECT_LT(sum, previous) << phase;
        previous = sum;
        EXPECT_LE(f.surge, 1.0);
        EXPECT_GT(f.surge, 1.0 / 1.35 - 1e-12);
    }
}

TEST(DrawSun, DiscCarriesTheSunsLightWhateverItsSize) {
    // Limb darkening averages 0.8 over the disc, so the disc's light is 20 x exposure x T.
    for (double enlargement : {0.0, 1.0, 3.0}) {
        for (double size : {4.0, 8.0}) {
            SkySettings s = SunAt(10 * kDeg, 1.0);
            s.sunSize = size;
            s.horizonEnlargement = enlargement;
            DiscScene scene(s, 1024);
            scene.Sun();
            const Vec3 T = ApparentTransmittance(scene.q.sun, scene.q.haze);
            const Vec3 total = scene.TotalLight();
            EXPECT_NEAR(total.x / (20.0 * scene.q.exposure * T.x), 1.0, 0.03)
                << "enlargement " << enlargement << " size " << size;
            EXPECT_NEAR(total.z / total.x, T.z / T.x, 1e-3);  // no tint but the air's
        }
    }
}

TEST(DrawMoon, FullMoonCarriesTheMoonlightAndGrowsWithItsArea) {
    SkySettings s = MoonAt(10 * kDeg, 4.0, 1.0);
    s.moonSize = 8.0;
    DiscScene normal(s, 1024);
    normal.Moon();
    const Vec3 T = ApparentTransmittance(normal.q.moon, normal.q.haze);
    const Vec3 total = normal.TotalLight();
    // Lommel-Seeliger at full moon averages half the albedo, the gain of 2 restores it: the
    // disc carries the moonlight 5e-5 times the mean albedo of the facing side (about 1).
    EXPECT_NEAR(total.x / (5e-5 * normal.q.exposure * T.x), 1.0, 0.15);
    EXPECT_NEAR(total.y / total.x, 0.96 * T.y / T.x, 1e-3);
    EXPECT_NEAR(total.z / total.x, 0.9 * T.z / T.x, 1e-3);

    // At 10 degrees with enlargement 1 the radius grows by 1.5; the radiance per pixel stays,
    // so the light grows by 2.25.
    s.horizonEnlargement = 1.0;
    DiscScene grown(s, 1024);
    grown.Moon();
    EXPECT_NEAR(grown.TotalLight().x / total.x, 2.25, 0.05);
}

TEST(Discs, EnlargementLeavesDiscsFromTwentyDegreesUnchanged) {
    for (double el : {20 * kDeg, 45 * kDeg}) {
        SkySettings s = MoonAt(el, 1.0, 0.7);
        s.sunDir = DirectionFromAngles(el, 3.0);
        DiscScene plain(s, 512);
        plain.Moon().Sun();
        s.horizonEnlargement = 2.0;
        DiscScene enlarged(s, 512);
        enlarged.Moon().Sun();
        EXPECT_EQ(plain.image.pixels, enlarged.image.pixels) << el;
    }
}

TEST(Discs, AtTheHorizonEnlargementOneDoublesTheDrawnWidth) {
    for (bool moon : {false, true}) {
        auto widthOf = [&](double enlargement) {
            SkySettings s = moon ? MoonAt(0.0, 1.0, 1.0) : SunAt(0.0, 1.0);
            s.sunSize = s.moonSize = 6.0;
            s.horizonEnlargement = enlargement;
            DiscScene scene(s, 2048);
            moon ? scene.Moon() : scene.Sun();
            int widest = 0;
            for (int row = 0; row < 512; ++row) {
                int lit = 0;
                for (int c = 0; c < 2048; ++c) lit += scene.At(row, c) > 0.0f;
                widest = std::max(widest, lit);
            }
            return widest;
        };
        const int normal = widthOf(0.0), doubled = widthOf(1.0);
        EXPECT_NEAR(static_cast<double>(doubled) / normal, 2.0, 0.15) << (moon ? "moon" : "sun");
    }
}

TEST(Discs, DrawNothingBelowTheHorizonRows) {
    // A large sun sitting on the horizon: its lower half falls on the ground rows.
    SkySettings s = SunAt(0.0, 2.0);
    s.sunSize = 10.0;
    DiscScene scene(s, 512);
    scene.Sun();
    for (int row = 128; row < 256; ++row) {
        for (int c = 0; c < 512; ++c) ASSERT_EQ(scene.At(row, c), 0.0f) << row << " " << c;
    }
    EXPECT_GT(scene.TotalLight().x, 0.0);
    // More than its radius below the apparent horizon it is not drawn at all.
    SkySettings low = SunAt(-3 * kDeg, 2.0);
    DiscScene none(low, 512);
    none.Sun();
    EXPECT_EQ(none.TotalLight().x, 0.0);
}

TEST(DrawDisc, LandsWhereTheProjectionPutsTheRefractedBody) {
    const struct {
        double el, az, rotation;
        bool mirror;
    } cases[] = {
        {30 * kDeg, 1.0, 0.0, false}, {30 * kDeg, 1.0, 0.0, true}, {5 * kDeg, 4.0, 1.3, false},
        {60 * kDeg, 5.5, -2.0, true}, {1 * kDeg, 0.2, 0.7, false},
    };
    const int W = 1024, H = 512;
    for (const auto& c : cases) {
        const SkyProjection proj{W, H, c.rotation, c.mirror ? -1.0 : 1.0};
        std::vector<float> pixels(static_cast<size_t>(W) * H * 3, 0.0f);
        DrawDisc(pixels, proj, DirectionFromAngles(c.el, c.az), 0.01, {1, 1, 1}, SunLimbDarkening);
        const size_t brightest =
            (std::max_element(pixels.begin(), pixels.end()) - pixels.begin()) / 3;
        const double col = static_cast<double>(brightest % W);
        const double row = static_cast<double>(brightest / W);
        double expectedCol = proj.AzimuthToColumn(c.az);
        if (expectedCol - col > W / 2) expectedCol -= W;
        EXPECT_NEAR(col, expectedCol, 1.0) << c.el << " " << c.az;
        EXPECT_NEAR(row, proj.ElevationToRow(ApparentAltitude(c.el)), 1.0) << c.el << " " << c.az;
    }
}

TEST(DrawDisc, DiscAcrossTheColumnSeamIsDrawnOnBothSides) {
    const int W = 512, H = 256;
    const SkyProjection proj{W, H, 0.0, 1.0};
    std::vector<float> pixels(static_cast<size_t>(W) * H * 3, 0.0f);
    // Azimuth pi (south) is the seam with rotation 0.
    DrawDisc(pixels, proj, DirectionFromAngles(20 * kDeg, kPi), 0.04, {1, 1, 1}, SunLimbDarkening);
    double left = 0.0, right = 0.0;
    for (int row = 0; row < H / 2; ++row) {
        for (int c = 0; c < 16; ++c) left += pixels[(row * W + c) * 3];
        for (int c = W - 16; c < W; ++c) right += pixels[(row * W + c) * 3];
    }
    EXPECT_GT(left, 0.0);
    EXPECT_NEAR(left / right, 1.0, 0.1);
    double elsewhere = 0.0;
    for (size_t i = 0; i < pixels.size(); i += 3) {
        const size_t c = (i / 3) % W;
        if (c >= 16 && c < static_cast<size_t>(W - 16)) elsewhere += pixels[i];
    }
    EXPECT_EQ(elsewhere, 0.0);
}

TEST(DrawDisc, NearTheZenithEachColumnIsVisitedOncePerRow) {
    const int W = 256, H = 128;
    const SkyProjection proj{W, H, 0.3, 1.0};
    const DiscProfileFn flat = [](double x, double y) { return x * x + y * y < 1.0 ? 1.0 : -1.0; };
    for (const Vec3& d : {Vec3{0.0, 1.0, 0.0}, DirectionFromAngles(89.9 * kDeg, 2.0)}) {
        std::vector<float> pixels(static_cast<size_t>(W) * H * 3, 0.0f);
        DrawDisc(pixels, proj, d, 0.1, {1, 1, 1}, flat);
        // A subsample adds at most 1/16: a pixel visited once holds at most 1.
        for (float v : pixels) ASSERT_LE(v, 1.0f);
        // The top row lies wholly inside the disc: every column got all 16 subsamples.
        for (int c = 0; c < W; ++c) EXPECT_EQ(pixels[c * 3], 1.0f) << c;
    }
}

TEST(DrawDisc, ExtremeSizesAndWrongBuffersDrawNothingOrStayInside) {
    const int W = 128, H = 64;
    const SkyProjection proj{W, H, 0.0, 1.0};
    const Vec3 d = DirectionFromAngles(30 * kDeg, 1.0);
    for (double r : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
        std::vector<float> pixels(static_cast<size_t>(W) * H * 3, 0.0f);
        DrawDisc(pixels, proj, d, r, {1, 1, 1}, SunLimbDarkening);
        for (float v : pixels) ASSERT_EQ(v, 0.0f) << r;
    }
    // A disc larger than the sky fills the upper rows once and stays inside the image.
    std::vector<float> pixels(static_cast<size_t>(W) * H * 3, 0.0f);
    DrawDisc(pixels, proj, d, 1e6, {1, 1, 1}, [](double, double) { return 1.0; });
    for (float v : pixels) ASSERT_LE(v, 1.0f);
    // A buffer of the wrong size is left alone.
    std::vector<float> small(10, 0.0f);
    DrawDisc(small, proj, d, 0.1, {1, 1, 1}, SunLimbDarkening);
    for (float v : small) EXPECT_EQ(v, 0.0f);
    // A non-finite rotation places the disc nowhere.
    std::vector<float> lost(static_cast<size_t>(W) * H * 3, 0.0f);
    DrawDisc(lost, SkyProjection{W, H, kNaN, 1.0}, d, 0.1, {1, 1, 1}, SunLimbDarkening);
    for (float v : lost) ASSERT_EQ(v, 0.0f);
}

TEST(DrawMoon, MoonMapsWithoutTexelsAreTheBuiltInTable) {
    SkySettings s = MoonAt(40 * kDeg, 2.0, 0.8);
    s.moonSize = 5.0;
    DiscScene table(s, 512);
    table.Moon();
    for (int width : {0, 7}) {
        auto map = std::make_shared<StarMap>();
        map->width = width;
        map->height = 4;  // 0 texels, or a pixel count that does not match 7 x 4
        map->pixels.assign(12, 1.0f);
        s.moonMap = map;
        DiscScene mapped(s, 512);
        mapped.Moon();
        EXPECT_EQ(mapped.image.pixels, table.image.pixels) << width;
    }
}

TEST(DrawMoon, HugeOrNaNSettingsDoNotFault) {
    for (double v : {kNaN, 1e300, -1e300, std::numeric_limits<double>::infinity()}) {
        SkySettings s = MoonAt(40 * kDeg, 2.0, 0.8);
        s.moonSize = v;
        s.sunSize = v;
        s.moonBrightness = v;
        s.sunIntensity = v;
        s.horizonEnlargement = v;
        s.sunDir = DirectionFromAngles(50 * kDeg, 1.0);
        DiscScene scene(s, 256);
        scene.Moon().Sun();
        SUCCEED();
    }
}

TEST(RenderSkyImage, MoonOfPhaseZeroIsNotDrawn) {
    SkySettings s = MoonAt(40 * kDeg, 2.0, 0.0);
    s.resolution = 128;
    s.starBrightness = 0.0;
    const auto pf = testing::ThreadPool::Shared().AsParallelFor();
    SkyImage dark, off;
    ASSERT_TRUE(RenderSkyImage(s, dark, pf));
    s.moonEnabled = false;
    ASSERT_TRUE(RenderSkyImage(s, off, pf));
    EXPECT_EQ(dark.pixels, off.pixels);
}

// ---------------------------------------------------------------------------------------------
// Disc size, radiance and orientation against the drawing rules written out again here

// The 4 x 4 subsamples of the image that fall inside a disc of angular radius r about the unit
// direction d: each subsample's direction is its (apparent) pixel position with Bennett's
// refraction taken off, and it is inside when it lies within r of d.
struct DiscSubsample {
    int row, col;
    Vec3 s;
};

std::vector<DiscSubsample> SubsamplesInside(const SkyProjection& proj, const Vec3& d, double r) {
    std::vector<DiscSubsample> inside;
    const int W = proj.width, H = proj.height;
    const double el = std::asin(std::clamp(d.y, -1.0, 1.0));
    const double dRow = kPi / H;
    const int centre = static_cast<int>((kHalfPi - el) / kPi * H);
    const int reach = static_cast<int>(r / dRow) + 4;
    const double cosR = std::cos(r);
    for (int row = std::max(0, centre - reach); row <= std::min(H - 1, centre + reach); ++row) {
        for (int col = 0; col < W; ++col) {
            for (int i = 0; i < 4; ++i) {
                const double t = (row + (i + 0.5) * 0.25) / H;
                if (t > 0.5) continue;
                const double elS = kHalfPi - t * kPi;
                const double h = std::max(elS * 180.0 / kPi, -1.0);
                const double R =
                    h > 89.0 ? 0.0
                             : std::max(1.0 / std::tan((h + 7.31 / (h + 4.4)) * kPi / 180.0), 0.0) /
                                   60.0 * kPi / 180.0;
                const double e = elS - R;
                for (int j = 0; j < 4; ++j) {
                    const double azS =
                        ((col + (j + 0.5) * 0.25) / W - 0.5) * proj.azimuthSign * kTwoPi +
                        proj.azimuthOffset;
                    const Vec3 sv{std::cos(e) * std::sin(azS), std::sin(e),
                                  std::cos(e) * std::cos(azS)};
                    if (sv.x * d.x + sv.y * d.y + sv.z * d.z >= cosR) {
                        inside.push_back({row, col, sv});
                    }
                }
            }
        }
    }
    return inside;
}

// The disc's tangent axes: right = (0, 1, 0) x d normalised, up = d x right.
void DiscAxes(const Vec3& d, Vec3& right, Vec3& up) {
    const double n = std::hypot(d.z, d.x);
    right = {d.z / n, 0.0, -d.x / n};
    up = {d.y * right.z - d.z * right.y, d.z * right.x - d.x * right.z,
          d.x * right.y - d.y * right.x};
    const double u = std::sqrt(up.x * up.x + up.y * up.y + up.z * up.z);
    up = {up.x / u, up.y / u, up.z / u};
}

double DotV(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Every pixel of the footprint and nothing else lit, each with its expected red value.
void ExpectDisc(const DiscScene& scene, const std::map<std::pair<int, int>, double>& expected,
                const std::string& what) {
    int lit = 0, wrong = 0;
    for (int row = 0; row < scene.image.height; ++row) {
        for (int col = 0; col < scene.image.width; ++col) {
            const float got = scene.At(row, col);
            const auto it = expected.find({row, col});
            if (got != 0.0f) ++lit;
            const double want = it == expected.end() ? 0.0 : it->second;
            if (!(std::fabs(got - want) <= 1e-5 * want)) {
                if (++wrong <= 5) {
                    ADD_FAILURE() << what << ": pixel (" << row << ", " << col << ") " << got
                                  << ", expected " << want;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << what;
    EXPECT_EQ(lit, static_cast<int>(expected.size())) << what;
}

// At 2048 x 1024 a pixel row spans pi/1024 = 0.00307 rad: the sun of size 1 (radius 0.004652
// rad) is 1.52 rows in radius, the moon of size 1 (0.00452 rad) 1.47 rows; size 4 makes them
// 6.07 and 5.89 rows. Each disc must light exactly the pixels whose subsamples fall within
// that radius, with the radiance its size gives: the sun 20 x 1.25 x exposure / (pi r^2) times
// the limb darkening, the full moon 5e-5 / (pi r0^2) x 2 x exposure times half the albedo (a
// uniform moon map of albedo 1).
TEST(Discs, RadiiAndRadianceAtAKnownResolution) {
    constexpr int W = 2048;
    for (double size : {1.0, 4.0}) {
        {
            SkySettings s = SunAt(40 * kDeg, 100 * kDeg);
            s.sunSize = size;
            DiscScene scene(s, W);
            scene.Sun();
            const Vec3 d = scene.q.sun;
            const double r = 0.004652 * size;
            EXPECT_NEAR(r / (kPi / (W / 2)), size * 1.516, 0.01 * size);
            const Vec3 T = ApparentTransmittance(d, scene.q.haze);
            const double colour = 20.0 / (kPi * r * r) * 1.25 * scene.q.exposure * T.x;
            Vec3 right, up;
            DiscAxes(d, right, up);
            std::map<std::pair<int, int>, double> expected;
            for (const DiscSubsample& ss : SubsamplesInside(scene.q.projection, d, r)) {
                const double x = DotV(ss.s, right) / std::sin(r);
                const double y = DotV(ss.s, up) / std::sin(r);
                const double limb =
                    1.0 - 0.6 * (1.0 - std::sqrt(std::max(0.0, 1.0 - x * x - y * y)));
                expected[{ss.row, ss.col}] += limb * 0.0625 * colour;
            }
            ExpectDisc(scene, expected, "sun of size " + std::to_string(size));
        }
        {
            SkySettings s = MoonAt(40 * kDeg, 260 * kDeg, 1.0);
            s.moonSize = size;
            auto map = std::make_shared<StarMap>();
            map->width = 64;
            map->height = 32;
            map->pixels.assign(64 * 32 * 3, 0.5f);
            map->meanLuminance = 0.5;
            s.moonMap = map;
            DiscScene scene(s, W);
            scene.Moon();
            const Vec3 d = scene.q.moon;
            const double r = 0.00452 * size;
            EXPECT_NEAR(r / (kPi / (W / 2)), size * 1.473, 0.01 * size);
            const Vec3 T = ApparentTransmittance(d, scene.q.haze);
            const double colour = 5e-5 / (kPi * r * r) * 2.0 * scene.q.exposure * T.x;
            std::map<std::pair<int, int>, double> expected;
            for (const DiscSubsample& ss : SubsamplesInside(scene.q.projection, d, r)) {
                expected[{ss.row, ss.col}] += 0.5 * 0.0625 * colour;
            }
            ExpectDisc(scene, expected, "moon of size " + std::to_string(size));
        }
    }
}

// A moon map that is grey (albedo 1) except for one bright cap of 12 degrees radius around a
// selenographic point: the disc shows the cap where the moon's own frame puts that point.
std::shared_ptr<StarMap> MarkedMoonMap(double markLongitude, double markLatitude) {
    auto map = std::make_shared<StarMap>();
    map->width = 360;
    map->height = 180;
    map->meanLuminance = 0.5;
    map->pixels.assign(360 * 180 * 3, 0.5f);
    const Vec3 mark = DirectionFromAngles(markLatitude, markLongitude);
    for (int y = 0; y < 180; ++y) {
        for (int x = 0; x < 360; ++x) {
            const double lon = ((x + 0.5) / 360 - 0.5) * kTwoPi;
            const double lat = (0.5 - (y + 0.5) / 180) * kPi;
            if (DotV(DirectionFromAngles(lat, lon), mark) < std::cos(12 * kDeg)) continue;
            for (int c = 0; c < 3; ++c)
                map->pixels[(static_cast<size_t>(y) * 360 + x) * 3 + c] = 4.0f;
        }
    }
    return map;
}

// The moon's selenographic north is the direction toward the celestial pole (0, sin lat,
// cos lat) on the sky, east = north x moon (both seen from the observer), and a surface point
// at longitude lon and latitude lat lies on the disc at cos(lat) sin(lon) east + sin(lat) north
// times the disc radius. A north mark and an east mark on the map must land there, for a moon
// rising in the east and one setting in the west, 51.6 degrees north.
TEST(DrawMoon, MarkedMapShowsNorthAndEastWhereTheMoonsFramePutsThem) {
    constexpr int W = 2048;
    constexpr double kLatitude = 0.9;
    struct Mark {
        const char* name;
        double longitude, latitude;
    };
    const Mark marks[] = {{"north", 0.0, 50 * kDeg}, {"east", 45 * kDeg, 0.0}};
    for (double azimuth : {90 * kDeg, 270 * kDeg}) {
        for (const Mark& mark : marks) {
            SkySettings s = MoonAt(30 * kDeg, azimuth, 1.0);
            s.latitude = kLatitude;
            s.moonSize = 12.0;  // 0.0542 rad, 17.7 rows
            s.moonMap = MarkedMoonMap(mark.longitude, mark.latitude);
            DiscScene scene(s, W);
            scene.Moon();
            const Vec3 d = scene.q.moon;
            const double r = 0.00452 * 12.0;

            // Where the mark's centre must appear.
            const Vec3 pole{0.0, std::sin(kLatitude), std::cos(kLatitude)};
            Vec3 north = pole - d * DotV(pole, d);
            north = north * (1.0 / std::sqrt(DotV(north, north)));
            const Vec3 east{north.y * d.z - north.z * d.y, north.z * d.x - north.x * d.z,
                            north.x * d.y - north.y * d.x};
            const Vec3 offset = east * (std::cos(mark.latitude) * std::sin(mark.longitude)) +
                                north * std::sin(mark.latitude);
            const double sinR = std::sin(r);
            const Vec3 m = d * std::sqrt(1.0 - sinR * sinR * DotV(offset, offset)) + offset * sinR;
            const double mEl = ApparentAltitude(std::asin(m.y));
            const double mAz = std::atan2(m.x, m.z);
            const double wantRow = scene.q.projection.ElevationToRow(mEl);
            const double wantCol = scene.q.projection.AzimuthToColumn(mAz);

            // Where it appears: the centroid of the light above the grey disc's level.
            std::vector<float> values;
            for (float v : scene.image.pixels) {
                if (v > 0.0f) values.push_back(v);
            }
            ASSERT_FALSE(values.empty());
            std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
            const double grey = values[values.size() / 2];
            double sum = 0.0, sumRow = 0.0, sumCol = 0.0;
            for (int row = 0; row < scene.image.height / 2; ++row) {
                for (int col = 0; col < W; ++col) {
                    const double excess = scene.At(row, col) - 1.3 * grey;
                    if (excess <= 0.0) continue;
                    sum += excess;
                    sumRow += excess * row;
                    sumCol += excess * col;
                }
            }
            ASSERT_GT(sum, 0.0);
            const std::string what =
                std::string(mark.name) + " mark, moon at azimuth " + std::to_string(azimuth / kDeg);
            EXPECT_NEAR(sumRow / sum, wantRow, 0.6) << what;
            EXPECT_NEAR(sumCol / sum, wantCol, 0.6) << what;
            // The mark lies 0.77 (north) or 0.71 (east) disc radii from the centre.
            const double centreRow =
                scene.q.projection.ElevationToRow(ApparentAltitude(std::asin(d.y)));
            const double centreCol = scene.q.projection.AzimuthToColumn(std::atan2(d.x, d.z));
            EXPECT_GT(std::hypot(wantRow - centreRow, wantCol - centreCol), 10.0) << what;
            if (mark.latitude > 0.0) {
                // Seen from the north, the moon's north points up toward the pole: up and to the
                // left (north) for a rising moon, up and to the right for a setting one.
                EXPECT_LT(sumRow / sum, centreRow - 5.0) << what;
                if (azimuth < kPi) {
                    EXPECT_LT(sumCol / sum, centreCol - 3.0) << what;
                } else {
                    EXPECT_GT(sumCol / sum, centreCol + 3.0) << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace helio
