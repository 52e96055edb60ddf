#include "model/clouds/cloud_composite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "model/airglow.h"
#include "model/clouds/cloud_params.h"

namespace helio {
namespace {

SkyImage MakeImage(int W) {
    SkyImage image;
    image.width = W;
    image.height = W / 2;
    image.pixels.assign(static_cast<size_t>(W) * (W / 2) * 3, 0.0f);
    return image;
}

void SetPixel(SkyImage& image, int row, int col, float r, float g, float b) {
    float* p = image.pixels.data() + (static_cast<size_t>(row) * image.width + col) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

const float* Pixel(const SkyImage& image, int row, int col) {
    return image.pixels.data() + (static_cast<size_t>(row) * image.width + col) * 3;
}

// ---------------------------------------------------------------------------------------------
// Row medians

TEST(SkyRowMedian, ConstantRowGivesEightTimesItsValue) {
    SkyImage image = MakeImage(64);
    for (int i = 0; i < 64; ++i) SetPixel(image, 5, i, 0.25f, 1.5f, 3e-6f);
    RowMedianTable table{std::vector<float>(32 * 3, -1.0f)};
    SkyRowMedian(image, table, 5);
    EXPECT_EQ(table.entries[15], 2.0f);
    EXPECT_EQ(table.entries[16], 12.0f);
    EXPECT_EQ(table.entries[17], 3e-6f * 8.0f);
    // Other rows' entries are not touched.
    EXPECT_EQ(table.entries[14], -1.0f);
    EXPECT_EQ(table.entries[18], -1.0f);
}

TEST(SkyRowMedian, BrightDiscDoesNotRaiseTheMedian) {
    SkyImage image = MakeImage(128);
    for (int i = 0; i < 128; ++i) SetPixel(image, 0, i, 0.1f, 0.2f, 0.3f);
    SetPixel(image, 0, 77, 1e6f, 1e6f, 1e6f);  // a sun disc
    RowMedianTable table{std::vector<float>(64 * 3, 0.0f)};
    SkyRowMedian(image, table, 0);
    EXPECT_EQ(table.entries[0], 0.1f * 8.0f);
    EXPECT_EQ(table.entries[1], 0.2f * 8.0f);
    EXPECT_EQ(table.entries[2], 0.3f * 8.0f);
}

TEST(SkyRowMedian, EvenWidthTakesTheUpperMiddleValue) {
    // Values 0 .. 63 in a scrambled order: rank 32 (0-based) is 32, not the mean 31.5.
    SkyImage image = MakeImage(64);
    for (int i = 0; i < 64; ++i) {
        const float v = static_cast<float>((i * 37) % 64);
        SetPixel(image, 3, i, v, 63.0f - v, v * 0.5f);
    }
    RowMedianTable table{std::vector<float>(32 * 3, 0.0f)};
    SkyRowMedian(image, table, 3);
    EXPECT_EQ(table.entries[9], 32.0f * 8.0f);
    EXPECT_EQ(table.entries[10], 32.0f * 8.0f);  // 63 - v also runs over 0 .. 63
    EXPECT_EQ(table.entries[11], 16.0f * 8.0f);
}

TEST(SkyRowMedian, NanPixelNeitherCrashesNorWinsAFiniteMedian) {
    SkyImage image = MakeImage(64);
    for (int i = 0; i < 64; ++i) SetPixel(image, 1, i, 0.5f, 0.5f, 0.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SetPixel(image, 1, 0, nan, nan, nan);
    SetPixel(image, 1, 40, nan, 0.5f, nan);
    RowMedianTable table{std::vector<float>(32 * 3, 0.0f)};
    SkyRowMedian(image, table, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(table.entries[3 + c], 4.0f) << c;
}

// ---------------------------------------------------------------------------------------------
// Horizon smoothing

TEST(CloudSmoothingRadius, IsOneTwentiethOfTheWidthAtLeastOne) {
    const struct {
        int32_t width;
        int32_t radius;
    } cases[] = {{1, 1}, {19, 1}, {40, 2}, {64, 3}, {1024, 51}, {2048, 102}, {4096, 204}};
    for (const auto& c : cases) EXPECT_EQ(CloudSmoothingRadius(c.width), c.radius) << c.width;
}

TEST(HorizonSmoothWeight, OnlyRowsWithin006RadAreBlended) {
    const struct {
        int32_t height;
        int blendedRows;
    } cases[] = {{512, 20}, {256, 10}, {16, 1}};
    for (const auto& c : cases) {
        int blended = 0;
        for (int y = 0; y < c.height; ++y) {
            const double el = (1.0 - (y + 0.5) / c.height) * kHalfPi;
            const double w = HorizonSmoothWeight(c.height, y);
            if (el > 0.06) {
                EXPECT_EQ(w, 0.0) << c.height << " row " << y;
            } else {
                EXPECT_GT(w, 0.0) << c.height << " row " << y;
                ++blended;
            }
        }
        EXPECT_EQ(blended, c.blendedRows) << c.height;
        // The blended rows are the last ones, and the weight grows toward the horizon.
        for (int y = c.height - c.blendedRows + 1; y < c.height; ++y) {
            EXPECT_GT(HorizonSmoothWeight(c.height, y), HorizonSmoothWeight(c.height, y - 1));
        }
    }
    // Horizon row of a 512-row buffer: elevation pi/2048.
    EXPECT_GT(HorizonSmoothWeight(512, 511), 0.99);
    EXPECT_LT(HorizonSmoothWeight(512, 511), 1.0);
}

struct SmoothFixture {
    int32_t width = 64;
    int32_t height = 512;
    std::vector<float> cloud;

    SmoothFixture() : cloud(static_cast<size_t>(64) * 512 * 5, 0.0f) {}
    float* Texel(int x, int y) { return cloud.data() + (static_cast<size_t>(y) * width + x) * 5; }
};

TEST(SmoothCloudHorizonRow, RowsAbove006RadAreUntouched) {
    SmoothFixture f;
    const int rowAbove = 491;  // first blended row of 512 is 492
    for (int x = 0; x < f.width; ++x) {
        for (int k = 0; k < 5; ++k) f.Texel(x, rowAbove)[k] = static_cast<float>(x * 5 + k);
    }
    const std::vector<float> before = f.cloud;
    SmoothCloudHorizonRow(f.cloud.data(), f.width, f.height, CloudSmoothingRadius(f.width),
                          rowAbove);
    EXPECT_EQ(f.cloud, before);
}

TEST(SmoothCloudHorizonRow, BlursAllFiveChannelsAcrossTheSeam) {
    SmoothFixture f;
    const int y = f.height - 1;
    const int32_t r = CloudSmoothingRadius(f.width);  // 3
    ASSERT_EQ(r, 3);
    // A spike in the first column, a constant elsewhere in every channel.
    for (int x = 0; x < f.width; ++x) {
        for (int k = 0; k < 5; ++k) f.Texel(x, y)[k] = 0.25f * (k + 1);
    }
    for (int k = 0; k < 5; ++k) f.Texel(0, y)[k] = 0.25f * (k + 1) + 7.0f;
    SmoothCloudHorizonRow(f.cloud.data(), f.width, f.height, r, y);

    const double w = HorizonSmoothWeight(f.height, y);
    for (int x = 0; x < f.width; ++x) {
        // Columns 61..63 and 1..3 see the spike through the wrapped window.
        const int dist = std::min(x, f.width - x);
        const double inWindow = dist <= r ? 1.0 : 0.0;
        for (int k = 0; k < 5; ++k) {
            const double base = 0.25 * (k + 1);
            const double old = base + (x == 0 ? 7.0 : 0.0);
            const double mean = base + inWindow * 7.0 / 7.0;
            EXPECT_NEAR(f.Texel(x, y)[k], old + w * (mean - old), 1e-5) << x << " " << k;
        }
    }
    // The last column's window runs over columns 60..63 and 0..2: it holds the spike.
    EXPECT_GT(f.Texel(f.width - 1, y)[0], 0.25f + 0.9f);
    EXPECT_EQ(f.Texel(f.width - 1 - r - 1, y)[0], 0.25f);
}

TEST(SmoothCloudHorizonRow, ConstantRowStaysConstantAndOtherRowsAreUntouched) {
    SmoothFixture f;
    for (int y = f.height - 3; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            const float t[5] = {0.1f, 0.2f, 0.3f, 0.75f, 0.5f};
            for (int k = 0; k < 5; ++k) f.Texel(x, y)[k] = t[k];
        }
    }
    const std::vector<float> before = f.cloud;
    SmoothCloudHorizonRow(f.cloud.data(), f.width, f.height, 3, f.height - 2);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(f.cloud[i], before[i], 1e-7) << i;
}

// ---------------------------------------------------------------------------------------------
// Composite

TEST(CompositeCloudChannel, WorkedChannel) {
    // Cloud 0.1, T 0.5, F 0.2, sky 0.3, table entry 0.24, pixel 0.4, exposure 1, no glow:
    // haze 0.24, Wt = 0.24 * 0.2 + 0.5 * 0.4 = 0.248, pixel 0.348.
    const float v = CompositeCloudChannel(0.1f, 0.5f, 0.2f, 0.3, 0.24f, 0.4f, 0.0f, 1.0);
    EXPECT_FLOAT_EQ(v, 0.348f);
    // The sky below the cap is used as it is: haze 0.2, Wt = 0.04 + 0.2.
    EXPECT_FLOAT_EQ(CompositeCloudChannel(0.1f, 0.5f, 0.2f, 0.2, 0.24f, 0.4f, 0.0f, 1.0), 0.34f);
}

TEST(CompositeCloudChannel, Cases) {
    const struct {
        const char* what;
        float cloud, T, F;
        double sky;
        float median, pixel, glow;
        double exposure;
        float expected;
    } cases[] = {
        {"clear texel leaves the pixel", 0.0f, 1.0f, 0.0f, 5.0, 1.0f, 0.7f, 0.0f, 2.0, 0.7f},
        {"clear texel adds the glow", 0.0f, 1.0f, 0.0f, 5.0, 1.0f, 0.7f, 0.25f, 2.0, 0.95f},
        {"opaque texel hides the background", 0.5f, 0.0f, 1.0f, 0.3, 0.2f, 9.0f, 0.0f, 2.0,
         0.5f * 2.0f + 0.2f},
        {"opaque, sky below the cap", 0.5f, 0.0f, 1.0f, 0.1, 0.2f, 9.0f, 0.0f, 2.0, 1.1f},
        {"negative radiance floors at half", -10.0f, 0.5f, 0.2f, 0.3, 0.24f, 0.4f, 0.0f, 1.0,
         0.124f},
        {"exposure scales only the cloud", 0.1f, 0.5f, 0.2f, 0.3, 0.24f, 0.4f, 0.0f, 10.0,
         1.0f + 0.248f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(
            CompositeCloudChannel(c.cloud, c.T, c.F, c.sky, c.median, c.pixel, c.glow, c.exposure),
            c.expected)
            << c.what;
    }
}

TEST(HorizonGlow, FiguresAndAzimuthWrap) {
    const double strength = 2.0;
    const double flash = 1.0;
    // At the flash azimuth on the horizon: (0.25 + 1) * 0.1 * strength.
    EXPECT_FLOAT_EQ(HorizonGlow(strength, flash, 0.0, flash), static_cast<float>(0.125 * strength));
    // Below the horizon the elevation counts as 0.
    EXPECT_EQ(HorizonGlow(strength, flash, -0.3, flash), HorizonGlow(strength, flash, 0.0, flash));
    // 0.35 rad to either side: exp(-1) of the peak.
    const double peak = 0.125 * strength;
    EXPECT_FLOAT_EQ(HorizonGlow(strength, flash, 0.0, flash + 0.35),
                    static_cast<float>(peak * std::exp(-1.0)));
    EXPECT_FLOAT_EQ(HorizonGlow(strength, flash, 0.0, flash - 0.35),
                    static_cast<float>(peak * std::exp(-1.0)));
    // Elevation falls off with both scales.
    EXPECT_FLOAT_EQ(HorizonGlow(strength, flash, 0.3, flash),
                    static_cast<float>((0.25 * std::exp(-1.0) + std::exp(-3.0)) * 0.2));
    // No glow at 0.8 rad and above, nor at or below the minimum strength.
    EXPECT_GT(HorizonGlow(strength, flash, 0.7999, flash), 0.0f);
    EXPECT_EQ(HorizonGlow(strength, flash, 0.8, flash), 0.0f);
    EXPECT_EQ(HorizonGlow(strength, flash, 1.2, flash), 0.0f);
    EXPECT_EQ(HorizonGlow(0.0, flash, 0.0, flash), 0.0f);
    EXPECT_EQ(HorizonGlow(1e-4, flash, 0.0, flash), 0.0f);
    EXPECT_EQ(HorizonGlow(std::numeric_limits<double>::quiet_NaN(), flash, 0.0, flash), 0.0f);
    // Either side of north: a flash at 0.1 rad seen from 2 pi - 0.1 is 0.2 rad away.
    EXPECT_FLOAT_EQ(HorizonGlow(strength, 0.1, 0.0, kTwoPi - 0.1),
                    HorizonGlow(strength, 0.1, 0.0, 0.3));
    EXPECT_FLOAT_EQ(HorizonGlow(strength, kTwoPi - 0.1, 0.0, 0.1),
                    HorizonGlow(strength, 0.1, 0.0, 0.3));
    // Opposite the flash the glow is negligible but finite.
    EXPECT_LT(HorizonGlow(strength, flash, 0.0, flash + kPi), 1e-30f);
}

// A composite over an image with a chosen cloud buffer; the sky-view table and row medians are
// zero so that the haze term drops out unless a test sets the medians.
struct CompositeFixture {
    SkyImage image;
    std::vector<float> cloud;
    RowMedianTable medians;
    SkyViewTable skyView;
    CloudCompositeInputs in;

    CompositeFixture(int W, int32_t cw, int32_t ch) : image(MakeImage(W)) {
        cloud.assign(static_cast<size_t>(cw) * ch * 5, 0.0f);
        medians.entries.assign(static_cast<size_t>(W / 4) * 3, 0.0f);
        skyView.entries.assign(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns,
                               Vec3{});
        in.cloudWidth = cw;
        in.cloudHeight = ch;
        in.medians = &medians;
        in.skyView = &skyView;
        in.projection = SkyProjection{W, W / 2, 0.0, 1.0};
        in.exposure = 1.0;
    }
    float* Texel(int x, int y) {
        return cloud.data() + (static_cast<size_t>(y) * in.cloudWidth + x) * 5;
    }
    void Run() {
        in.cloud = cloud.data();
        for (int a = 0; a < image.height / 2; ++a) CompositeCloudsRow(in, image, a);
    }
};

TEST(CompositeCloudsRow, ClearBufferLeavesTheImageAndAddsTheGlow) {
    CompositeFixture f(128, 64, 16);
    for (int x = 0; x < 64; ++x) {
        for (int y = 0; y < 16; ++y) f.Texel(x, y)[3] = 1.0f;
    }
    for (size_t i = 0; i < f.image.pixels.size(); ++i) f.image.pixels[i] = 0.001f * (i % 97);
    const PixelBuffer before = f.image.pixels;
    f.Run();
    EXPECT_EQ(f.image.pixels, before);

    f.image.pixels = before;
    f.in.horizonGlowStrength = 3.0;
    f.in.horizonGlowAzimuth = 0.5;
    f.Run();
    for (int a = 0; a < 32; ++a) {
        const double el = f.in.projection.RowToElevation(a);
        for (int i = 0; i < 128; ++i) {
            const float S = HorizonGlow(3.0, 0.5, el, f.in.projection.ColumnToAzimuth(i));
            const size_t p = (static_cast<size_t>(a) * 128 + i) * 3;
            for (int k = 0; k < 3; ++k) {
                EXPECT_FLOAT_EQ(f.image.pixels[p + k], before[p + k] + kHorizonGlowTint[k] * S)
                    << a << " " << i << " " << k;
            }
        }
    }
    // Lower hemisphere untouched.
    for (size_t p = 32 * 128 * 3; p < f.image.pixels.size(); ++p) {
        ASSERT_EQ(f.image.pixels[p], before[p]);
    }
}

TEST(CompositeCloudsRow, FullSizeBufferMapsTexelToPixel) {
    // W x H/2 buffer: image row a reads buffer row a and column i reads texel i.
    const int W = 64;
    CompositeFixture f(W, W, W / 4);
    for (int y = 0; y < W / 4; ++y) {
        for (int x = 0; x < W; ++x) f.Texel(x, y)[0] = static_cast<float>(y * 1000 + x);
    }
    f.Run();
    for (int a = 0; a < W / 4; ++a) {
        for (int i = 0; i < W; ++i) {
            EXPECT_NEAR(Pixel(f.image, a, i)[0], a * 1000 + i, 1e-3) << a << " " << i;
        }
    }
}

TEST(CompositeCloudsRow, HalfSizeBufferInterpolatesAndWrapsColumns) {
    // CPU size (W/2 x H/4): radiance varies linearly along rows and columns except across
    // the seam. Pixel centre i maps to x = (i + 0.5) / 2 - 0.5, row a to (a + 0.5) / 2 - 0.5.
    const int W = 128;
    const int32_t cw = 64, ch = 16;
    CompositeFixture f(W, cw, ch);
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            f.Texel(x, y)[0] = static_cast<float>(x);
            f.Texel(x, y)[1] = static_cast<float>(y);
        }
    }
    f.Run();
    for (int a = 0; a < 32; ++a) {
        const double yc = std::clamp((a + 0.5) / 2.0 - 0.5, 0.0, ch - 1.0);
        for (int i = 0; i < W; ++i) {
            const double xc = (i + 0.5) / 2.0 - 0.5;
            double expectedR = xc;
            if (xc < 0.0) expectedR = (cw - 1) * (-xc);         // between the last and first
            if (xc > cw - 1) expectedR = (cw - 1) * (cw - xc);  // ... texel, across the seam
            EXPECT_NEAR(Pixel(f.image, a, i)[0], expectedR, 1e-4) << a << " " << i;
            EXPECT_NEAR(Pixel(f.image, a, i)[1], yc, 1e-5) << a << " " << i;
        }
    }
}

TEST(CompositeCloudsRow, HazeIsTheSkyCappedByTheRowMedian) {
    // A fully faded, opaque, dark cloud shows only the haze: the sky colour (table plus
    // airglow, times the exposure) where the row median allows it, the median where not.
    const int W = 64;
    CompositeFixture f(W, 64, 16);
    for (auto& e : f.skyView.entries) e = Vec3{0.3, 0.3, 0.3};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            f.Texel(x, y)[3] = 0.0f;
            f.Texel(x, y)[4] = 1.0f;
        }
    }
    for (int a = 0; a < 16; ++a) {
        f.medians.entries[a * 3 + 0] = 0.2f;   // below the sky: caps
        f.medians.entries[a * 3 + 1] = 5.0f;   // above: the sky shows
        f.medians.entries[a * 3 + 2] = 0.25f;  // below
    }
    f.in.exposure = 2.0;
    f.Run();
    for (int a = 0; a < 16; ++a) {
        const double el = f.in.projection.RowToElevation(a);
        const float sky = static_cast<float>((0.3 + Airglow(el).y) * 2.0);
        for (int i = 0; i < W; ++i) {
            EXPECT_EQ(Pixel(f.image, a, i)[0], 0.2f) << a << " " << i;
            EXPECT_FLOAT_EQ(Pixel(f.image, a, i)[1], sky) << a << " " << i;
            EXPECT_EQ(Pixel(f.image, a, i)[2], 0.25f) << a << " " << i;
        }
    }
}

TEST(CompositeCloudsRow, OpaqueTexelAndNegativeRadiance) {
    const int W = 64;
    CompositeFixture f(W, 64, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 64; ++x) {
            float* t = f.Texel(x, y);
            t[0] = 0.5f;
            t[1] = -100.0f;
            t[2] = 0.0f;
            t[3] = 0.0f;
            t[4] = 1.0f;
        }
    }
    for (auto& p : f.image.pixels) p = 3.0f;
    f.in.exposure = 2.0;
    f.Run();
    // Haze is min(median 0, sky >= 0) = 0, so red = cloud * exposure, green floors at half of
    // Wt = 0, blue stays 0: the background of 3 has vanished.
    for (int a = 0; a < 16; ++a) {
        for (int i = 0; i < W; ++i) {
            EXPECT_FLOAT_EQ(Pixel(f.image, a, i)[0], 1.0f);
            EXPECT_EQ(Pixel(f.image, a, i)[1], 0.0f);
            EXPECT_EQ(Pixel(f.image, a, i)[2], 0.0f);
        }
    }
}

}  // namespace
}  // namespace helio
