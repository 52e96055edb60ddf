/*
 * Exercises the stage that fills the upper half of an equirectangular night-sky image: Airglow's
 * elevation curve, PrepareSkyRows setting the projection and star-map gain, ComposeSkyRows writing
 * sky, airglow and map starlight row by row, SampleStarMap's interpolation, DrawPointStars' splat,
 * and full renders through RenderSkyImage. Expected values are rebuilt from the same pixel
 * conventions the renderer follows: elevation at the row centre, pi/2 - (row + 0.5) / H * pi;
 * azimuth at the column centre, ((col + 0.5) / W - 0.5) * 2pi; and the horizon at row H / 2.
 * RowScene runs PrepareSkyRows and then ComposeSkyRows on its own sky-view table, while Render
 * goes through the whole pipeline on the shared thread pool.
 */
#include "model/sky_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/airglow.h"
#include "model/astronomy.h"
#include "model/atmosphere.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_tables.h"
#include "model/stars.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::kDeg;
using testing::kNaN;

// A clear night without moon or ground: only sky rows, airglow and stars reach the image.
SkySettings ClearNightSettings(int resolution = 256) {
    SkySettings s;
    s.resolution = resolution;
    // DirectionFromAngles takes elevation and then azimuth, so the sun sits 40 degrees below the
    // horizon at azimuth 0.
    s.sunDir = DirectionFromAngles(-40 * kDeg, 0.0);
    s.moonEnabled = false;
    s.groundEnabled = false;
    // Angles are in radians: one test compares the latitude with a measured elevation, and another
    // finds that adding 2pi to the sidereal time leaves the image unchanged.
    s.latitude = 0.9;
    s.siderealTime = 1.3;
    return s;
}

// The image is returned even when RenderSkyImage reports failure; EXPECT records the failure
// without stopping, so the caller still checks whatever was written.
SkyImage Render(const SkySettings& s) {
    SkyImage image;
    EXPECT_TRUE(RenderSkyImage(s, image, testing::ThreadPool::Shared().AsParallelFor()));
    return image;
}

// The map holds exactly width * height * 3 floats, the count PrepareSkyRows needs to accept it.
// Its meanLuminance equals the texel value, so the per-texel light comes out as 1.2e-6 times the
// map brightness: value * 1.2e-6 / value.
std::shared_ptr<StarMap> UniformMap(int width, int height, float value) {
    auto map = std::make_shared<StarMap>();
    map->width = width;
    map->height = height;
    map->pixels.assign(static_cast<size_t>(width) * height * 3, value);
    map->meanLuminance = value;
    return map;
}

// Largest absolute difference relative to the largest value of a.
template <class A, class B>
double RelativeDifference(const A& a, const B& b) {
    // Differences are scaled by a's peak rather than element by element, so dim pixels are judged
    // against the brightest one; b is read at a's indices and must be at least as long.
    double diff = 0.0, peak = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - b[i]));
        peak = std::max(peak, std::fabs(static_cast<double>(a[i])));
    }
    return diff / peak;
}

// The sky rows stage alone, on a sky-view table filled with a known gradient.
struct RowScene {
    SkySettings settings;
    RenderQuantities q;
    SkyImage image;

    explicit RowScene(const SkySettings& s) : settings(s) {
        // Width is at least 64 and the image is half as tall as it is wide, so
        // ClearNightSettings(128) gives 128 x 64 with sky rows 0 to 31.
        const int W = std::max(64, s.resolution);
        q = ComputeRenderQuantities(settings, W, W / 2);
        // The sky-view table is replaced by a gradient in which red grows with the table row,
        // green is constant and blue grows with the column, so a lookup at the wrong row or column
        // changes the value the zenith and horizon test expects.
        q.skyView.entries.resize(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns);
        for (int r = 0; r < SkyViewTable::kRows; ++r) {
            for (int c = 0; c < SkyViewTable::kColumns; ++c) {
                q.skyView.entries[r * SkyViewTable::kColumns + c] =
                    Vec3{1e-7 * (1 + r), 2e-7, 1e-9 * c};
            }
        }
        // PrepareSkyRows sets the projection, halfH and star-map gain, as the tests below show,
        // before ComposeSkyRows writes the rows.
        PrepareSkyRows(settings, q);
        image.width = W;
        image.height = W / 2;
        // Every float starts at -1 so the coverage test can tell written pixels, which are
        // positive, from untouched ones.
        image.pixels.assign(static_cast<size_t>(W) * (W / 2) * 3, -1.0f);
        ComposeSkyRows(settings, q, image, testing::SerialParallelFor());
    }
    // Pixels are stored row by row with three floats each, and the pointer addresses the red,
    // green and blue of one pixel.
    const float* Pixel(int row, int col) const {
        return &image.pixels[(static_cast<size_t>(row) * image.width + col) * 3];
    }
};

// Every case fits a factor of 1 + 2 * (1 - sin el) applied to the per-channel floor 1.2e-7 *
// {0.55, 0.75, 1.2}. That gives 1 at the zenith, 2 at pi/6 where sin is 0.5, 3 - sqrt(3) at pi/3
// and 3 at the horizon, and the factor stays at 3 below the horizon and for NaN. The 1e-20
// tolerance is absolute and far below the 1e-7 scale.
TEST(Airglow, ZenithFloorTriplesTowardTheHorizon) {
    const struct {
        double el, factor;
    } cases[] = {
        {kHalfPi, 1.0},
        {kPi / 6, 2.0},
        {0.0, 3.0},
        {-0.3, 3.0},
        {-kHalfPi, 3.0},
        {kNaN, 3.0},
        {kPi / 3, 3.0 - std::sqrt(3.0)},
    };
    for (const auto& c : cases) {
        const Vec3 g = Airglow(c.el);
        EXPECT_NEAR(g.x, 1.2e-7 * 0.55 * c.factor, 1e-20) << c.el;
        EXPECT_NEAR(g.y, 1.2e-7 * 0.75 * c.factor, 1e-20) << c.el;
        EXPECT_NEAR(g.z, 1.2e-7 * 1.2 * c.factor, 1e-20) << c.el;
    }
}

// Rotation passes straight into azimuthOffset, and mirror turns azimuthSign to -1; halfH is 75,
// half of the 150 rows, and the projection keeps the 300 x 150 size given to
// ComputeRenderQuantities.
TEST(PrepareSkyRows, ProjectionFollowsRotationAndMirror) {
    SkySettings s = ClearNightSettings();
    s.rotation = 0.75;
    s.mirror = true;
    RenderQuantities q = ComputeRenderQuantities(s, 300, 150);
    PrepareSkyRows(s, q);
    EXPECT_EQ(q.halfH, 75);
    EXPECT_EQ(q.projection.width, 300);
    EXPECT_EQ(q.projection.height, 150);
    EXPECT_EQ(q.projection.azimuthOffset, 0.75);
    EXPECT_EQ(q.projection.azimuthSign, -1.0);
}

// A map counts only when width and height are positive and pixels holds exactly width * height * 3
// floats. So 8 x 4 needs 96, and -8 x -4, whose product also gives 96, is still refused. The gain
// is 1.2e-6 / mean * brightness, for example 1.2e-6 / 0.5 * 2 = 4.8e-6. A zero or NaN mean is
// replaced by 1e-30, and a zero, negative or NaN brightness gives gain 0 while the map stays
// usable. A refused map leaves a null pointer and gain 0.
TEST(PrepareSkyRows, StarMapIsUsedOnlyWhenItsPixelsMatchItsSize) {
    const struct {
        std::string name;
        int width, height;
        size_t floats;
        double mean, brightness;
        bool usable;
        double scale;
    } cases[] = {
        {"normal", 8, 4, 96, 0.5, 2.0, true, 1.2e-6 / 0.5 * 2.0},
        {"one row", 8, 1, 24, 1.0, 1.0, true, 1.2e-6},
        {"one texel", 1, 1, 3, 1.0, 1.0, true, 1.2e-6},
        {"zero mean", 8, 4, 96, 0.0, 1.0, true, 1.2e-6 / 1e-30},
        {"NaN mean", 8, 4, 96, kNaN, 1.0, true, 1.2e-6 / 1e-30},
        {"brightness 0", 8, 4, 96, 1.0, 0.0, true, 0.0},
        {"negative brightness", 8, 4, 96, 1.0, -3.0, true, 0.0},
        {"NaN brightness", 8, 4, 96, 1.0, kNaN, true, 0.0},
        {"one float short", 8, 4, 95, 1.0, 1.0, false, 0.0},
        {"one float more", 8, 4, 97, 1.0, 1.0, false, 0.0},
        {"width 0", 0, 4, 0, 1.0, 1.0, false, 0.0},
        {"height 0", 8, 0, 0, 1.0, 1.0, false, 0.0},
        {"negative size", -8, -4, 96, 1.0, 1.0, false, 0.0},
    };
    for (const auto& c : cases) {
        SkySettings s = ClearNightSettings();
        auto map = std::make_shared<StarMap>();
        map->width = c.width;
        map->height = c.height;
        map->pixels.assign(c.floats, 1.0f);
        map->meanLuminance = c.mean;
        s.starMap = map;
        s.starMapBrightness = c.brightness;
        RenderQuantities q = ComputeRenderQuantities(s, 128, 64);
        PrepareSkyRows(s, q);
        EXPECT_EQ(q.starMap != nullptr, c.usable) << c.name;
        EXPECT_EQ(q.starMapScale, c.scale) << c.name;
    }
    // Without any map the pointer is likewise null and the gain 0.
    SkySettings none = ClearNightSettings();
    RenderQuantities q = ComputeRenderQuantities(none, 128, 64);
    PrepareSkyRows(none, q);
    EXPECT_EQ(q.starMap, nullptr);
    EXPECT_EQ(q.starMapScale, 0.0);
}

// Each checked pixel is the gradient table sampled at the direction of the pixel centre, plus the
// airglow for that elevation, all scaled by the exposure. Row 0's centre lies pi / 256 below the
// zenith, so sin el = cos(pi / 256). Row 63's centre lies pi / 256 above the horizon, so sin el =
// sin(pi / 256). Both factors are therefore in the 1 + 2 * (1 - sin el) form.
TEST(ComposeSkyRow, ZenithAndHorizonRowsCarryTheSkyAndTheAirglow) {
    const RowScene scene(ClearNightSettings(256));
    const int W = 256, H = 128;
    const double exposure = scene.q.exposure;
    const struct {
        int row;
        double airglowFactor;
    } rows[] = {
        {0, 1.0 + 2.0 * (1.0 - std::cos(kPi / (2 * H)))},
        {H / 2 - 1, 1.0 + 2.0 * (1.0 - std::sin(kPi / (2 * H)))},  // nearly three times
    };
    for (const auto& r : rows) {
        const double el = kHalfPi - (r.row + 0.5) / H * kPi;
        for (int c : {0, 1, 100, W - 1}) {
            // Column 0 sits at about -pi and column W - 1 at about +pi, so both ends of the
            // azimuth range are checked.
            const double az = ((c + 0.5) / W - 0.5) * kTwoPi;
            const Vec3 sky = SampleSkyViewTable(scene.q.skyView, el, az);
            const Vec3 expected =
                (sky + 1.2e-7 * r.airglowFactor * Vec3{0.55, 0.75, 1.2}) * exposure;
            const float* p = scene.Pixel(r.row, c);
            EXPECT_FLOAT_EQ(p[0], static_cast<float>(expected.x)) << r.row << " " << c;
            EXPECT_FLOAT_EQ(p[1], static_cast<float>(expected.y)) << r.row << " " << c;
            EXPECT_FLOAT_EQ(p[2], static_cast<float>(expected.z)) << r.row << " " << c;
        }
    }
}

// At resolution 128 the image is 128 x 64. In rows 0 to 31 each channel is above 0 because the
// airglow floor is positive, even where the gradient's blue is 0 in the table's first column. Rows
// 32 to 63 keep the -1 fill.
TEST(ComposeSkyRow, WritesEveryUpperPixelAndNothingBelow) {
    const RowScene scene(ClearNightSettings(128));
    for (int row = 0; row < 64; ++row) {
        for (int c = 0; c < 128; ++c) {
            const float* p = scene.Pixel(row, c);
            for (int k = 0; k < 3; ++k) {
                if (row < 32) {
                    ASSERT_GT(p[k], 0.0f) << row << " " << c;  // airglow is never 0
                } else {
                    ASSERT_EQ(p[k], -1.0f) << row << " " << c;  // the ground rows are untouched
                }
            }
        }
    }
}

// Rendering the same scene with and without the map and subtracting isolates the map's light,
// since the sky and airglow are the same in both. A uniform 0.25 map at its 0.25 mean yields
// 1.2e-6 per texel. That is multiplied by brightness 3, by the blue transmittance to space along
// the row's elevation at azimuth 0 with haze 0.5, and by the exposure. The expected value depends
// on the row alone, so one transmittance serves columns 0, 64 and 127.
TEST(ComposeSkyRow, UniformStarMapAddsTheRowsExtinctionTimesItsGain) {
    SkySettings s = ClearNightSettings(128);
    s.starMap = UniformMap(16, 8, 0.25f);  // at its mean: the gain is 1.2e-6 per channel
    s.starMapBrightness = 3.0;
    s.haze = 0.5;
    const RowScene withMap(s);
    s.starMap.reset();
    const RowScene without(s);
    for (int row : {0, 10, 31}) {
        const double el = kHalfPi - (row + 0.5) / 64 * kPi;
        // For rows 0 to 31 of a 64-row image the smallest elevation is pi / 128, about 0.0245, so
        // the 0.002 floor leaves e equal to el here.
        const double e = std::max(el, 0.002);
        const Vec3 T = TransmittanceToSpace({0.0, std::sin(e), std::cos(e)}, 0.5);
        for (int c : {0, 64, 127}) {
            const double expected = 0.25 * 1.2e-6 / 0.25 * 3.0 * T.z * withMap.q.exposure;
            EXPECT_NEAR(withMap.Pixel(row, c)[2] - without.Pixel(row, c)[2], expected,
                        1e-4 * expected)  // a difference of two floats
                << row << " " << c;
        }
    }
}

// The renders with and without the map differ only by the map's green light, which comes from the
// texel row at the top of the map. Weighting each pixel's direction by that light and by cos el,
// which is proportional to a pixel's solid angle in this projection, gives the centre of the
// bright cap. That centre must sit at an elevation equal to the latitude and at azimuth 0, for
// both sidereal times, within 0.01 radian.
TEST(ComposeSkyRow, CelestialPoleStandsDueNorthAtTheLatitude) {
    // A map bright only in its top row (declination near +90 degrees).
    auto map = UniformMap(64, 32, 0.0f);
    // Offsets c * 3 + 1 are the green floats of row 0; meanLuminance is then set by hand because
    // UniformMap set it to 0.
    for (int c = 0; c < 64; ++c) map->pixels[c * 3 + 1] = 1.0f;
    map->meanLuminance = 1.0;
    for (double latitude : {0.5, 0.9, 1.2}) {
        for (double sidereal : {0.0, 2.0}) {
            SkySettings s = ClearNightSettings(512);
            s.latitude = latitude;
            s.siderealTime = sidereal;
            const RowScene dark(s);
            s.starMap = map;
            const RowScene lit(s);
            // The centroid of the bright cap around the pole, by solid angle.
            Vec3 centroid;
            // At resolution 512 the image is 512 x 256, so rows 0 to 127 are the sky.
            for (int row = 0; row < 128; ++row) {
                const double el = kHalfPi - (row + 0.5) / 256 * kPi;
                for (int c = 0; c < 512; ++c) {
                    const double star = lit.Pixel(row, c)[1] - dark.Pixel(row, c)[1];
                    const double az = ((c + 0.5) / 512 - 0.5) * kTwoPi;
                    centroid += DirectionFromAngles(el, az) * (star * std::cos(el));
                }
            }
            const double el = std::atan2(centroid.y, std::hypot(centroid.x, centroid.z));
            const double az = std::atan2(centroid.x, centroid.z);
            EXPECT_NEAR(el, latitude, 0.01) << latitude << " " << sidereal;
            EXPECT_NEAR(az, 0.0, 0.01) << latitude << " " << sidereal;
        }
    }
}

// Texel float i holds the value i, and raOf and decOf give the right ascension and declination of
// a texel centre. Right ascension falls as the column grows and declination falls as the row
// grows: column 0 is at 7pi/8 and row 0 at 3pi/8. At texel centres the sample equals the texel.
TEST(SampleStarMap, TexelCentresGiveTheirValuesAndColumnsWrap) {
    auto map = UniformMap(8, 4, 0.0f);
    for (size_t i = 0; i < map->pixels.size(); ++i) map->pixels[i] = static_cast<float>(i);
    auto raOf = [](double col) { return (0.5 - (col + 0.5) / 8.0) * kTwoPi; };
    auto decOf = [](double row) { return (0.5 - (row + 0.5) / 4.0) * kPi; };
    auto texel = [&](int row, int col, int k) { return map->pixels[(row * 8 + col) * 3 + k]; };
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 8; ++col) {
            const Vec3 v = SampleStarMap(*map, raOf(col), decOf(row));
            EXPECT_NEAR(v.x, texel(row, col, 0), 1e-9) << row << " " << col;
            EXPECT_NEAR(v.z, texel(row, col, 2), 1e-9) << row << " " << col;
        }
    }
    // Halfway between the last and the first column.
    const Vec3 seam = SampleStarMap(*map, raOf(7.5), decOf(1));
    EXPECT_NEAR(seam.y, 0.5 * (texel(1, 7, 1) + texel(1, 0, 1)), 1e-9);
    // A right ascension a turn away is the same point.
    const Vec3 turned = SampleStarMap(*map, raOf(2.3) + kTwoPi, decOf(1.6));
    const Vec3 base = SampleStarMap(*map, raOf(2.3), decOf(1.6));
    EXPECT_NEAR(turned.x, base.x, 1e-9);
    // Beyond the first and last row centres the edge rows hold.
    EXPECT_NEAR(SampleStarMap(*map, raOf(3), kHalfPi).x, texel(0, 3, 0), 1e-9);
    EXPECT_NEAR(SampleStarMap(*map, raOf(3), -kHalfPi).x, texel(3, 3, 0), 1e-9);
}

// A 4 x 1 map holds 1 to 4 in red. Column 1's centre reads 2, and right ascension 0, halfway
// between columns 1 and 2, reads 2.5, at any declination. In a 1 x 2 map the row centres are at
// plus and minus pi/4, so declination 0 weights red 0 and red 1 equally, giving 0.5. A NaN or
// infinite right ascension, or a NaN declination, returns 0.
TEST(SampleStarMap, OneRowOneColumnAndNonFiniteAnglesStayInsideTheMap) {
    // One row: blended along the row only, the same at every declination.
    auto row = UniformMap(4, 1, 0.0f);
    for (int c = 0; c < 4; ++c) row->pixels[c * 3] = static_cast<float>(c + 1);
    for (double dec : {-kHalfPi, -0.3, 0.0, 1.0, kHalfPi}) {
        EXPECT_NEAR(SampleStarMap(*row, (0.5 - 1.5 / 4.0) * kTwoPi, dec).x, 2.0, 1e-12) << dec;
        EXPECT_NEAR(SampleStarMap(*row, (0.5 - 2.0 / 4.0) * kTwoPi, dec).x, 2.5, 1e-12) << dec;
    }
    // One texel.
    auto one = UniformMap(1, 1, 0.75f);
    EXPECT_NEAR(SampleStarMap(*one, 1.0, 0.3).y, 0.75, 1e-7);
    // One column of two rows.
    auto column = UniformMap(1, 2, 0.0f);
    column->pixels[3] = 1.0f;
    EXPECT_NEAR(SampleStarMap(*column, 2.0, 0.0).x, 0.5, 1e-12);
    // Non-finite angles give black.
    for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
        const Vec3 v = SampleStarMap(*one, bad, 0.0);
        EXPECT_EQ(v.x, 0.0);
        const Vec3 w = SampleStarMap(*one, 0.0, kNaN);
        EXPECT_EQ(w.x, 0.0);
    }
}

// A usable map replaces the point stars, so with a uniform map the green channel of each sky row
// must be constant to one part in a million of its first pixel. A 64 x 1 map also exercises the
// single-row lookup at every declination of the sky.
TEST(RenderSkyImage, SingleRowStarMapRendersWithoutReadingOutside) {
    SkySettings s = ClearNightSettings(128);
    s.starMap = UniformMap(64, 1, 2.0f);
    const SkyImage image = Render(s);
    // The map replaces the point stars: every row is uniform (the map is uniform).
    for (int row = 0; row < 32; ++row) {
        for (int c = 1; c < 128; ++c) {
            ASSERT_NEAR(image.pixels[(row * 128 + c) * 3 + 1], image.pixels[row * 128 * 3 + 1],
                        1e-6 * image.pixels[row * 128 * 3 + 1]);
        }
    }
}

// Pixels that hold more than their row's airglow floor: the stars.
int LitPixels(const SkyImage& image) {
    // A pixel counts as lit when its blue exceeds the row's smallest blue by more than 1%, so
    // background changes of under 1% along a row are not counted; only the upper height / 2 rows
    // are scanned.
    const int W = image.width, halfH = image.height / 2;
    int lit = 0;
    for (int row = 0; row < halfH; ++row) {
        float floor = image.pixels[row * W * 3 + 2];
        for (int c = 0; c < W; ++c) floor = std::min(floor, image.pixels[(row * W + c) * 3 + 2]);
        for (int c = 0; c < W; ++c) lit += image.pixels[(row * W + c) * 3 + 2] > floor * 1.01f;
    }
    return lit;
}

// Point stars appear only when starBrightness is a positive number and no usable map is set. An
// unusable map, one float short or with width 0, falls back to the point stars and must give
// exactly the default image. A usable map suppresses the point stars even when its own gain is 0
// and starBrightness is 5. Because a uniform map adds the same light across each row, LitPixels
// finds nothing.
TEST(RenderSkyImage, PointStarsOnlyWithoutAUsableMapAndWithPositiveBrightness) {
    SkySettings s = ClearNightSettings(256);
    const SkyImage stars = Render(s);
    EXPECT_GT(LitPixels(stars), 1000);  // several thousand stars above the horizon

    const struct {
        std::string name;
        std::shared_ptr<StarMap> map;
        double starBrightness, mapBrightness;
        bool sameAsStars, noStars;
    } cases[] = {
        {"brightness 0", nullptr, 0.0, 1.0, false, true},
        {"brightness NaN", nullptr, kNaN, 1.0, false, true},
        {"brightness negative", nullptr, -1.0, 1.0, false, true},
        {"map one float short",
         [] {
             auto m = UniformMap(64, 32, 1.0f);
             m->pixels.pop_back();
             return m;
         }(),
         1.0, 1.0, true, false},
        {"map width 0",
         [] {
             auto m = UniformMap(64, 32, 1.0f);
             m->width = 0;
             return m;
         }(),
         1.0, 1.0, true, false},
        {"uniform map", UniformMap(64, 32, 1.0f), 1.0, 1.0, false, true},
        {"uniform map, brightness 0", UniformMap(64, 32, 1.0f), 0.0, 1.0, false, true},
        {"map gain 0", UniformMap(64, 32, 1.0f), 5.0, 0.0, false, true},
    };
    for (const auto& c : cases) {
        SkySettings v = s;
        v.starMap = c.map;
        v.starBrightness = c.starBrightness;
        v.starMapBrightness = c.mapBrightness;
        const SkyImage image = Render(v);
        if (c.sameAsStars) {
            EXPECT_EQ(image.pixels, stars.pixels) << c.name;
        }
        if (c.noStars) {
            EXPECT_EQ(LitPixels(image), 0) << c.name;
        }
    }
}

TEST(RenderSkyImage, StarFieldTurnsWithSiderealTimeAndRotation) {
    const int W = 256;
    SkySettings s = ClearNightSettings(W);
    const SkyImage base = Render(s);

    SkySettings turned = s;
    turned.siderealTime += kTwoPi;
    // Adding a full turn to the sidereal time must reproduce the image to 1e-5 relative.
    EXPECT_LT(RelativeDifference(base.pixels, Render(turned).pixels), 1e-5);

    // Rotating by eight columns' worth of azimuth moves every star eight columns.
    SkySettings rotated = s;
    // 8 * 2pi / W is exactly eight columns of azimuth. The rolled copy takes column c from base
    // column c + 8 modulo W, so a positive rotation moves the picture toward lower columns.
    rotated.rotation = 8 * kTwoPi / W;
    const SkyImage r = Render(rotated);
    std::vector<float> rolled(base.pixels.size());
    for (int row = 0; row < W / 2; ++row) {
        for (int c = 0; c < W; ++c) {
            const int from = (c + 8) % W;
            for (int k = 0; k < 3; ++k) {
                rolled[(row * W + c) * 3 + k] = base.pixels[(row * W + from) * 3 + k];
            }
        }
    }
    EXPECT_LT(RelativeDifference(rolled, r.pixels), 1e-4);

    // Mirroring reverses the columns.
    SkySettings mirrored = s;
    mirrored.mirror = true;
    const SkyImage m = Render(mirrored);
    std::vector<float> reversed(base.pixels.size());
    for (int row = 0; row < W / 2; ++row) {
        for (int c = 0; c < W; ++c) {
            for (int k = 0; k < 3; ++k) {
                reversed[(row * W + c) * 3 + k] = base.pixels[(row * W + (W - 1 - c)) * 3 + k];
            }
        }
    }
    EXPECT_LT(RelativeDifference(reversed, m.pixels), 1e-4);
    EXPECT_GT(RelativeDifference(base.pixels, m.pixels), 0.1);  // but not the same picture
}

// Pixel position of a star for rotation 0, without the wrap.
struct StarSpot {
    // x and y are pixel coordinates with pixel centres on integers; up means the direction's y is
    // above 0.1, about 5.7 degrees of elevation.
    double x, y;
    bool up;
};
// Azimuth from atan2(x, z) is moved into 0 to 2pi, so x runs from W / 2 - 0.5 to just under 1.5 W
// - 0.5, and callers compare positions with std::remainder over W.
StarSpot SpotOf(const Star& star, const SkySettings& s, int W, int H) {
    const Vec3 d =
        EquatorialToHorizontal(star.rightAscension, star.declination, s.siderealTime, s.latitude);
    double az = std::atan2(d.x, d.z);
    if (az < 0.0) az += kTwoPi;
    return {W * (az / kTwoPi + 0.5) - 0.5, (kHalfPi - std::asin(d.y)) / kPi * H - 0.5, d.y > 0.1};
}

// The chosen star is placed a quarter pixel left of the seam, so column 0 gets weight 0.75 and
// column W - 1 gets 0.25, a ratio of 1 to 3. Vertically, rows y0 and y0 + 1 share the star as 1 -
// fy and fy, each divided by the cosine of its row's elevation. Radiance times pixel solid angle,
// summed over the four pixels, must then return 5e-10 times exposure, flux, blue colour and
// transmittance.
TEST(DrawPointStars, StarOnTheSeamSplitsItsLightAcrossBothEdges) {
    const int W = 512, H = 256;
    SkySettings s = ClearNightSettings(W);
    // The brightest star well above the horizon with no other star within four pixels.
    const std::vector<Star>& stars = StarCatalogue();
    std::vector<StarSpot> spots;
    for (const Star& st : stars) spots.push_back(SpotOf(st, s, W, H));
    int chosen = -1;
    for (size_t i = 0; i < stars.size(); ++i) {
        // Stars below the cutoff, or no brighter than the current pick, are skipped, so the loop
        // ends with the brightest isolated star; std::remainder lets neighbours across the seam
        // count against isolation.
        if (!spots[i].up || (chosen >= 0 && stars[i].flux <= stars[chosen].flux)) continue;
        bool alone = true;
        for (size_t j = 0; j < stars.size() && alone; ++j) {
            if (j == i || spots[j].y < 0.0) continue;
            const double dx = std::remainder(spots[j].x - spots[i].x, W);
            alone = std::fabs(dx) > 4.0 || std::fabs(spots[j].y - spots[i].y) > 4.0;
        }
        if (alone) chosen = static_cast<int>(i);
    }
    ASSERT_GE(chosen, 0);
    const Star& star = stars[chosen];
    const Vec3 d =
        EquatorialToHorizontal(star.rightAscension, star.declination, s.siderealTime, s.latitude);
    double az = std::atan2(d.x, d.z);
    if (az < 0.0) az += kTwoPi;
    // Put it a quarter pixel left of the seam: x = -0.25.
    s.rotation = az + kPi - 0.25 / W * kTwoPi;

    // Only PrepareSkyRows and DrawPointStars run, on a black image without ComposeSkyRows, so
    // every nonzero pixel belongs to a star's splat.
    auto stage = [&](double brightness) {
        SkySettings v = s;
        v.starBrightness = brightness;
        RenderQuantities q = ComputeRenderQuantities(v, W, H);
        PrepareSkyRows(v, q);
        SkyImage image;
        image.width = W;
        image.height = H;
        image.pixels.assign(static_cast<size_t>(W) * H * 3, 0.0f);
        if (brightness > 0.0) DrawPointStars(v, q, image);
        return std::make_pair(image, q);
    };
    const auto [image, q] = stage(1.0);
    const double el = std::asin(d.y);
    const double y = (kHalfPi - el) / kPi * H - 0.5;
    // y0 is the sky row just above the star's centre, and fy is the fraction of the way toward the
    // next row.
    const int y0 = static_cast<int>(std::floor(y));
    const double fy = y - y0;

    const float* px = image.pixels.data();
    auto at = [&](int row, int col) { return static_cast<double>(px[(row * W + col) * 3 + 2]); };
    EXPECT_GT(at(y0, 0), 0.0);
    EXPECT_GT(at(y0, W - 1), 0.0);
    EXPECT_NEAR(at(y0, W - 1) / at(y0, 0), 0.25 / 0.75, 1e-3);
    EXPECT_NEAR(at(y0 + 1, 0) / at(y0, 0),
                fy / (1 - fy) * std::cos(kHalfPi - (y0 + 0.5) / H * kPi) /
                    std::cos(kHalfPi - (y0 + 1.5) / H * kPi),
                1e-3);

    // The footprint's radiance times the pixels' solid angles is the star's intensity.
    const Vec3 T = TransmittanceToSpace(d, q.haze);
    const double expected = 5e-10 * q.exposure * star.flux * star.color.z * T.z;
    double total = 0.0;
    for (int row : {y0, y0 + 1}) {
        const double e = kHalfPi - (row + 0.5) / H * kPi;
        for (int col : {W - 1, 0}) total += at(row, col) * std::cos(e) * (kPi / H) * (kTwoPi / W);
    }
    EXPECT_NEAR(total, expected, 1e-6 * expected);
}

TEST(DrawPointStars, NothingLandsOnTheGroundRows) {
    SkySettings s = ClearNightSettings(256);
    // With the ground off, every float from row 64 of the 256 x 128 image onward must stay exactly
    // 0 even though stars cross the horizon.
    s.latitude = 0.0;  // stars rise and set everywhere along the horizon
    const SkyImage image = Render(s);
    for (size_t i = 256 * 64 * 3; i < image.pixels.size(); ++i) ASSERT_EQ(image.pixels[i], 0.0f);
    // The row just above the horizon does receive star light.
    int lit = 0;
    float floorValue = image.pixels[(63 * 256) * 3 + 2];
    for (int c = 0; c < 256; ++c)
        floorValue = std::min(floorValue, image.pixels[(63 * 256 + c) * 3 + 2]);
    // Row 63, the last sky row, must have some pixel above its minimum blue, so star light is
    // drawn right down to the horizon.
    for (int c = 0; c < 256; ++c) lit += image.pixels[(63 * 256 + c) * 3 + 2] > floorValue;
    EXPECT_GT(lit, 0);
}

TEST(RenderSkyImage, ConcurrentRendersShareTheCatalogueAndAgree) {
    // Two renders of the same settings run at once on separate threads, each with a serial
    // parallel-for. Both must succeed, give identical pixels and show more than 500 lit pixels.
    const SkySettings s = ClearNightSettings(128);
    SkyImage images[2];
    std::thread other(
        [&] { EXPECT_TRUE(RenderSkyImage(s, images[1], testing::SerialParallelFor())); });
    EXPECT_TRUE(RenderSkyImage(s, images[0], testing::SerialParallelFor()));
    other.join();
    EXPECT_EQ(images[0].pixels, images[1].pixels);
    EXPECT_GT(LitPixels(images[0]), 500);
}

TEST(RenderSkyImage, BadSkyAnglesNeverFault) {
    // Extreme or non-finite sidereal time, latitude and rotation, with and without a map, must
    // still produce an image that Usable accepts; Render also expects RenderSkyImage to return
    // true.
    const struct {
        std::string name;
        double sidereal, latitude, rotation;
    } cases[] = {
        {"sidereal NaN", kNaN, 0.9, 0.0},
        {"latitude NaN", 1.0, kNaN, 0.0},
        {"latitude 3", 1.0, 3.0, 0.0},
        {"latitude -7", 1.0, -7.0, 0.0},
        {"rotation NaN", 1.0, 0.9, kNaN},
        {"rotation inf", 1.0, 0.9, std::numeric_limits<double>::infinity()},
        {"sidereal 1e9", 1e9, 0.9, 0.0},
        {"rotation -1e12", 1.0, 0.9, -1e12},
    };
    for (const auto& c : cases) {
        for (bool withMap : {false, true}) {
            SkySettings s = ClearNightSettings(128);
            s.siderealTime = c.sidereal;
            s.latitude = c.latitude;
            s.rotation = c.rotation;
            if (withMap) s.starMap = UniformMap(32, 16, 1.0f);
            const SkyImage image = Render(s);
            EXPECT_TRUE(image.Usable()) << c.name;
        }
    }
}

}  // namespace
}  // namespace helio
