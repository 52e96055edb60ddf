/*
 * Tests the ground stage of the sky image. SkyIrradiance integrates the sky rows into a horizontal
 * irradiance, and HorizonWindowRadius sizes a column window around one degree. ClampRowToMedian
 * limits the last sky row to a median over that window, which wraps across the seam. FillGround
 * writes the rows from halfH down. The GroundStage fixture runs FillGround once in SetUp on a
 * 2048-wide sky-like image. Each test then reads pixels back and compares them with groundColor
 * times E over pi.
 */
#include "model/ground.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model/render_quantities.h"
#include "tests/support/sky_fixtures.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

// halfH is integer division, so a height of 360 gives 180, and the ground starts at row 180.
RenderQuantities QuantitiesFor(const SkyImage& image) {
    RenderQuantities q;
    q.W = image.width;
    q.H = image.height;
    q.halfH = image.height / 2;
    return q;
}

// A uniform sky of radiance L has the horizontal irradiance pi * L.
TEST(SkyIrradiance, UniformSkyGivesPiTimesRadiance) {
    SkyImage image;
    image.width = 720;
    image.height = 360;
    image.pixels.assign(720u * 360u * 3u, 0.0f);
    // Only the upper 180 rows get radiance and the rest stay zero. pi * L is then expected only if
    // SkyIrradiance stops at the halfH passed in.
    for (size_t i = 0; i < 720u * 180u * 3u; i += 3) {
        image.pixels[i] = 1.0f;
        image.pixels[i + 1] = 2.0f;
        image.pixels[i + 2] = 0.5f;
    }
    const Vec3 E = SkyIrradiance(image, 180);
    EXPECT_NEAR(E.x, kPi, 1e-4);
    EXPECT_NEAR(E.y, 2 * kPi, 2e-4);
    EXPECT_NEAR(E.z, 0.5 * kPi, 1e-4);
}

TEST(HorizonWindowRadius, AboutOneDegreeAtLeastTwo) {
    // Pairs of width and expected radius: ceil(width / 360) with a floor of 2. For example, 721 /
    // 360 = 2.003 gives 3, 2048 gives 6, and 64 gives 0.18, which is raised to 2.
    const int cases[][2] = {{64, 2}, {720, 2}, {721, 3}, {2048, 6}, {4096, 12}, {32767, 92}};
    for (const auto& c : cases) EXPECT_EQ(HorizonWindowRadius(c[0]), c[1]) << c[0];
}

class GroundStage : public ::testing::Test {
  protected:
    void SetUp() override {
        image = testing::MakeSkyLikeImage(2048);
        q = QuantitiesFor(image);
        settings.groundColor = {0.2, 0.3, 0.4};
        FillGround(settings, q, image, testing::ThreadPool::Shared().AsParallelFor());
    }
    const float* Pixel(int row, int col) const {
        return &image.pixels[(static_cast<size_t>(row) * image.width + col) * 3];
    }
    Vec3 GroundRadiance() const {
        // Built from a fresh image, because the fixture's image already has FillGround's output in
        // its lower rows.
        SkyImage sky = testing::MakeSkyLikeImage(2048);
        return Mul(SkyIrradiance(sky, q.halfH), settings.groundColor) / kPi;
    }

    SkyImage image;
    RenderQuantities q;
    SkySettings settings;
};

TEST_F(GroundStage, UniformGroundRadianceHalfADegreeBelowTheHorizon) {
    const Vec3 g = GroundRadiance();
    // Rows whose centre lies 0.5 degrees or more below the horizon.
    int firstUniform = -1;
    for (int row = q.halfH; row < image.height; ++row) {
        // d is the angle of the row centre below the horizon, in radians. 0.008726646... is half a
        // degree (pi / 360).
        const double d = (row + 0.5) / image.height * kPi - kHalfPi;
        if (d >= 0.008726646259971648) {
            firstUniform = row;
            break;
        }
    }
    // Fails if the very first ground row is already uniform, which would leave no fade band to
    // test.
    ASSERT_GT(firstUniform, q.halfH);
    // Strides of 7 rows and 13 columns sample the region rather than checking every pixel.
    for (int row = firstUniform; row < image.height; row += 7) {
        for (int col = 0; col < image.width; col += 13) {
            const float* p = Pixel(row, col);
            EXPECT_FLOAT_EQ(p[0], static_cast<float>(g.x));
            EXPECT_FLOAT_EQ(p[1], static_cast<float>(g.y));
            EXPECT_FLOAT_EQ(p[2], static_cast<float>(g.z));
        }
    }
}

TEST_F(GroundStage, FadesFromTheFilteredHorizonRow) {
    const Vec3 g = GroundRadiance();
    // The first ground row lies 0.5 px below the horizon, well inside the fade: it is a blend
    // of the horizon colour and g, strictly between them where the two differ.
    const int row = q.halfH;
    const double d = (row + 0.5) / image.height * kPi - kHalfPi;
    // t is the share of the half-degree fade covered. s = 3t^2 - 2t^3 is the smoothstep weight;
    // for example, t = 0.1 gives s = 0.028.
    const double t = d / 0.008726646259971648;
    const double s = t * t * (3 - 2 * t);
    ASSERT_GT(s, 0.0);
    ASSERT_LT(s, 1.0);
    for (int col : {0, 100, 1500, 2047}) {
        const float* sky = Pixel(q.halfH - 1, col);  // unfiltered: smooth here, so equal
        const float* p = Pixel(row, col);
        const double gc[3] = {g.x, g.y, g.z};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p[c], sky[c] + (gc[c] - sky[c]) * s, 1e-5 * std::abs(sky[c])) << col;
    }
}

TEST(ClampRowToMedian, ABrightHorizonPixelDoesNotReachTheGround) {
    SkyImage image;
    image.width = 256;
    image.height = 128;
    image.pixels.assign(256u * 128u * 3u, 0.0f);
    const int halfH = 64;
    for (int col = 0; col < 256; ++col)
        for (int c = 0; c < 3; ++c)
            image.pixels[(static_cast<size_t>(halfH - 1) * 256 + col) * 3 + c] =
                0.5f + 0.001f * col;
    // A single 1e6 spike in the last sky row at column 40.
    float* sun = &image.pixels[(static_cast<size_t>(halfH - 1) * 256 + 40) * 3];
    sun[0] = sun[1] = sun[2] = 1e6f;

    std::vector<float> horizon(256 * 3);
    // A width of 256 gives the minimum radius 2, so column 40 takes its median over columns 38 to
    // 42.
    const int r = HorizonWindowRadius(256);
    for (int col = 0; col < 256; ++col) ClampRowToMedian(image, halfH, r, col, horizon.data());
    // Window 38..42 without the bright one: 0.538, 0.539, 0.541, 0.542; the median is 0.541.
    EXPECT_FLOAT_EQ(horizon[40 * 3], 0.5f + 0.001f * 41);
    EXPECT_FLOAT_EQ(horizon[41 * 3], 0.5f + 0.001f * 41);  // dimmer ones pass unchanged

    // Across the column seam: the window of column 0 wraps to the last columns.
    float* last = &image.pixels[(static_cast<size_t>(halfH - 1) * 256 + 255) * 3];
    last[1] = 1e6f;
    // Column 255's window is 253 to 1, so it wraps to the first columns and the green spike is
    // clamped.
    ClampRowToMedian(image, halfH, r, 255, horizon.data());
    EXPECT_LT(horizon[255 * 3 + 1], 1.0f);

    SkySettings s;
    RenderQuantities q;
    q.W = 256;
    q.H = 128;
    q.halfH = halfH;
    // With default settings, the loop asserts that no ground pixel picks up the spike.
    FillGround(s, q, image, testing::SerialParallelFor());
    for (int row = halfH; row < 128; ++row)
        for (int col = 0; col < 256; ++col)
            ASSERT_LT(image.pixels[(static_cast<size_t>(row) * 256 + col) * 3], 10.0f) << row;
}

TEST(ClampRowToMedian, NaNPassesUnchanged) {
    SkyImage image;
    image.width = 64;
    image.height = 32;
    image.pixels.assign(64u * 32u * 3u, 1.0f);
    // Puts NaN in the red channel of row 15 (halfH - 1), column 10. In the one-row horizon buffer,
    // indices 30 and 31 are that column's red and green.
    image.pixels[(15 * 64 + 10) * 3] = std::nanf("");
    std::vector<float> horizon(64 * 3);
    ClampRowToMedian(image, 16, 2, 10, horizon.data());
    EXPECT_TRUE(std::isnan(horizon[30]));
    EXPECT_EQ(horizon[31], 1.0f);
}

}  // namespace
}  // namespace helio
