/*
 * Covers SampleSkyImage's lookups, FloatToRgbe's byte encoding, AppendRunLengthPlane's packets and
 * EncodeHdr's whole files. Sampling tests use a small image whose channels hold their own column
 * and row. That shows wrapping in u, clamping in v and black results for inconsistent images.
 * Encoder tests compare exact bytes against hand-built headers and packets. They also check that
 * refused or failing calls leave the output vector exactly as it was. The parallel overload must
 * reproduce the serial bytes and pass on allocation failure as std::bad_alloc.
 */
#include "model/sky_image_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/alloc_failure.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using Bytes = std::vector<uint8_t>;

// Pixels are row-major with three floats per pixel, all set to value.
SkyImage MakeImage(int width, int height, float value = 0.0f) {
    SkyImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<size_t>(width) * height * 3, value);
    return image;
}

void SetPixelXY(SkyImage& image, int col, int row, float r, float g, float b) {
    // The index is widened to size_t before multiplying, so large images cannot overflow int.
    float* p = &image.pixels[(static_cast<size_t>(row) * image.width + col) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// ---- sampling ----

class SampleSkyImageTest : public ::testing::Test {
  protected:
    // 4 x 2: red channel = column index, green = row index, blue = 1.
    void SetUp() override {
        image = MakeImage(4, 2);
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col) SetPixelXY(image, col, row, col, row, 1.0f);
    }
    SkyImage image;
};

TEST_F(SampleSkyImageTest, PixelCentresReadThePixel) {
    // u = 2.5/4 is column 2's centre and v = 0.25 is row 0's centre of two rows, so no neighbour
    // is blended in.
    const Vec3 c = SampleSkyImage(image, 2.5 / 4, 0.25);
    EXPECT_DOUBLE_EQ(c.x, 2.0);
    EXPECT_DOUBLE_EQ(c.y, 0.0);
    EXPECT_DOUBLE_EQ(c.z, 1.0);
}

TEST_F(SampleSkyImageTest, ColumnsWrap) {
    struct Case {
        double u, uSame;
    };
    // Each pair differs by a whole number of turns; the tiny negative u must wrap to the same
    // sample as 0.
    const Case cases[] = {{1.0, 0.0}, {-0.25, 0.75}, {3.25, 0.25}, {-1e-20, 0.0}};
    for (const auto& c : cases) {
        const Vec3 a = SampleSkyImage(image, c.u, 0.5);
        const Vec3 b = SampleSkyImage(image, c.uSame, 0.5);
        EXPECT_DOUBLE_EQ(a.x, b.x) << c.u;
        EXPECT_DOUBLE_EQ(a.y, b.y) << c.u;
    }
    // At u = 0 the sample lies half a pixel left of column 0's centre: an even blend of the
    // last column (3) and the first (0).
    EXPECT_DOUBLE_EQ(SampleSkyImage(image, 0.0, 0.25).x, 1.5);
}

TEST_F(SampleSkyImageTest, RowsClamp) {
    // v far outside [0, 1] behaves like the nearest edge row.
    EXPECT_DOUBLE_EQ(SampleSkyImage(image, 0.375, -3.0).y, 0.0);
    EXPECT_DOUBLE_EQ(SampleSkyImage(image, 0.375, 0.0).y, 0.0);  // only row 0
    EXPECT_DOUBLE_EQ(SampleSkyImage(image, 0.375, 1.0).y, 1.0);  // only row H - 1
    EXPECT_DOUBLE_EQ(SampleSkyImage(image, 0.375, 7.0).y, 1.0);
    // v = 0.5 lies midway between the row centres 0.25 and 0.75, giving an even blend of green 0
    // and 1.
    EXPECT_DOUBLE_EQ(SampleSkyImage(image, 0.375, 0.5).y, 0.5);
}

TEST(SampleSkyImage, UnusableImagesAreBlack) {
    SkyImage wrongCount = MakeImage(4, 2, 1.0f);
    // Removing one float leaves the pixel count short of width * height * 3.
    wrongCount.pixels.pop_back();
    SkyImage zeroWidth = MakeImage(4, 2, 1.0f);
    zeroWidth.width = 0;
    SkyImage negative = MakeImage(4, 2, 1.0f);
    negative.height = -2;
    for (const SkyImage* image : {&wrongCount, &zeroWidth, &negative}) {
        const Vec3 c = SampleSkyImage(*image, 0.5, 0.5);
        EXPECT_EQ(c.x, 0.0);
        EXPECT_EQ(c.y, 0.0);
        EXPECT_EQ(c.z, 0.0);
    }
}

// ---- RGBE ----

TEST(FloatToRgbe, Conversions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float r, g, b;
        uint8_t rgbe[4];
    };
    // For example 1.0 = 0.5 * 2^1 gives mantissa 0.5 * 256 = 128 and exponent 1 + 128 = 129; 0.5
    // and 0.25 share that scale, giving 64 and 32.
    const Case cases[] = {
        {1.0f, 0.5f, 0.25f, {128, 64, 32, 129}},
        {-1.0f, 0.5f, 0.25f, {0, 128, 64, 128}},  // negative counts as 0
        {nan, 0.5f, 0.25f, {0, 128, 64, 128}},    // NaN counts as 0
        {1.0f, inf, 0.25f, {0, 0, 0, 0}},
        {1e-33f, 1e-34f, 0.0f, {0, 0, 0, 0}},  // below 1e-32
        {0.0f, 0.0f, 0.0f, {0, 0, 0, 0}},
        {255.0f, 1.0f, 0.0f, {255, 1, 0, 136}},
        {3e38f, 0.0f, 0.0f, {225, 0, 0, 255}},  // exponent 128 + 128 caps at 255
        {1e-30f, 0.0f, 0.0f, {162, 0, 0, 29}},
    };
    for (const auto& c : cases) {
        uint8_t out[4];
        FloatToRgbe(c.r, c.g, c.b, out);
        EXPECT_EQ(std::memcmp(out, c.rgbe, 4), 0)
            << c.r << " " << c.g << " " << c.b << " -> " << int(out[0]) << " " << int(out[1]) << " "
            << int(out[2]) << " " << int(out[3]);
    }
}

// ---- run-length planes ----

TEST(AppendRunLengthPlane, Packets) {
    struct Case {
        const char* name;
        Bytes in, out;
    };
    Bytes zeros300(300, 0);
    Bytes literal130(130);
    for (int i = 0; i < 130; ++i) literal130[i] = static_cast<uint8_t>(i);
    // 128 literals, then the last two as a literal packet of 2.
    Bytes literal130Out(literal130.begin(), literal130.end());
    // The 128 count goes before the first byte. Index 129 (one count byte plus 128 data bytes) is
    // where the count of the final two bytes goes.
    literal130Out.insert(literal130Out.begin(), 128);
    literal130Out.insert(literal130Out.begin() + 129, 2);
    // Run packets are 128 plus the length, at most 127. Three hundred zeros split as 127 + 127 +
    // 46, giving 255, 255, 174. Even a run of two is written as a run (130).
    const Case cases[] = {
        {"eight equal", Bytes(8, 9), {136, 9}},
        {"300 zeros", zeros300, {255, 0, 255, 0, 174, 0}},
        {"short run before a run", {5, 5, 7, 7, 7, 7, 7}, {130, 5, 133, 7}},
        {"three equal only", {4, 4, 4}, {131, 4}},
        {"literals then run", {1, 2, 3, 6, 6, 6, 6}, {3, 1, 2, 3, 132, 6}},
        {"single byte", {42}, {1, 42}},
        {"literal split at 128", literal130, literal130Out},
        {"run then literals", {8, 8, 8, 8, 1, 2}, {132, 8, 2, 1, 2}},
    };
    for (const auto& c : cases) {
        Bytes out;
        AppendRunLengthPlane(c.in.data(), static_cast<int>(c.in.size()), out);
        EXPECT_EQ(out, c.out) << c.name;
    }
}

// ---- whole files ----

std::string HeaderOf(const Bytes& file) {
    const std::string text(file.begin(), file.end());
    // Everything up to "+X" is the text header plus the start of the resolution line.
    return text.substr(0, text.find("+X"));
}

TEST(EncodeHdr, HeaderOfA2048By1024Image) {
    const SkyImage image = MakeImage(2048, 1024, 0.5f);
    Bytes out;
    ASSERT_TRUE(EncodeHdr(image, out));
    const std::string expected =
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=Helioscape\n\n-Y 1024 +X 2048\n";
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + expected.size()), expected);
    // The first scanline header follows: 2, 2, W >> 8, W & 255.
    const Bytes scan(out.begin() + expected.size(), out.begin() + expected.size() + 4);
    // 2048 = 8 * 256 + 0, so the width bytes are 8 and 0.
    EXPECT_EQ(scan, (Bytes{2, 2, 8, 0}));
}

TEST(EncodeHdr, WholeFileOfAnEightPixelImage) {
    SkyImage image = MakeImage(8, 1, 0.0f);
    for (int col = 0; col < 8; ++col) SetPixelXY(image, col, 0, 1.0f, 0.5f, 0.25f);
    Bytes out;
    ASSERT_TRUE(EncodeHdr(image, out));
    std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=Helioscape\n\n-Y 1 +X 8\n";
    Bytes expected(header.begin(), header.end());
    // Each of the four planes R, G, B, E is one run of 8 (136). The run values are 128, 64, 32 and
    // 129, the RGBE bytes of (1, 0.5, 0.25).
    expected.insert(expected.end(), {2, 2, 0, 8, 136, 128, 136, 64, 136, 32, 136, 129});
    EXPECT_EQ(out, expected);
}

TEST(EncodeHdr, WidthLimits) {
    struct Case {
        int width;
        bool ok;
    };
    // Each pair sits on either side of a width boundary: 7 and 8 at the low end, 32767 and 32768
    // at the high end.
    const Case cases[] = {{7, false}, {8, true}, {32767, true}, {32768, false}};
    for (const auto& c : cases) {
        const SkyImage image = MakeImage(c.width, 1);
        // The prefilled bytes reveal any write made before a refusal.
        Bytes out = {1, 2, 3};
        EXPECT_EQ(EncodeHdr(image, out), c.ok) << c.width;
        if (!c.ok) {
            EXPECT_EQ(out, (Bytes{1, 2, 3})) << "output touched for " << c.width;
        }
    }
}

TEST(EncodeHdr, UnusableImagesAreRefusedWithTheOutputUntouched) {
    SkyImage wrongCount = MakeImage(16, 8);
    wrongCount.pixels.resize(10);
    SkyImage zeroHeight = MakeImage(16, 8);
    zeroHeight.height = 0;
    SkyImage empty;
    for (const SkyImage* image : {&wrongCount, &zeroHeight, &empty}) {
        Bytes out = {7};
        EXPECT_FALSE(EncodeHdr(*image, out));
        EXPECT_EQ(out, Bytes{7});
    }
}

TEST(EncodeHdr, ReplacesWhatTheOutputHeld) {
    const SkyImage image = MakeImage(8, 2, 1.0f);
    // The 1000 bytes of 0xAB must disappear rather than be appended to.
    Bytes fresh, reused(1000, 0xAB);
    ASSERT_TRUE(EncodeHdr(image, fresh));
    ASSERT_TRUE(EncodeHdr(image, reused));
    EXPECT_EQ(fresh, reused);
    EXPECT_EQ(HeaderOf(fresh), "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=Helioscape\n\n-Y 2 ");
}

// The parallel encoder works in bands of rows: heights inside one band, at its end and past
// it, and widths that give literal packets, runs and both, give the serial encoder's bytes.
TEST(EncodeHdr, ParallelBandsGiveTheSerialBytes) {
    struct Case {
        int width, height;
    };
    // Heights 511, 512 and 513 sit just under, at and just over 512 rows.
    const Case cases[] = {{8, 1}, {300, 511}, {40, 512}, {129, 513}, {1030, 1025}};
    const ParallelForFn pool = testing::ThreadPool::Shared().AsParallelFor(16);
    for (const Case& c : cases) {
        SkyImage image = MakeImage(c.width, c.height);
        // A fixed xorshift seed makes the image deterministic, so both encoders see the same
        // pixels.
        uint32_t x = 2463534242u;
        for (int row = 0; row < c.height; ++row) {
            for (int col = 0; col < c.width; ++col) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                // The top 24 bits of x times 2^-24 give a float in [0, 1).
                const float noise = static_cast<float>(x >> 8) * (1.0f / 16777216.0f);
                const bool run = (col / 7 + row) % 3 == 0;  // runs of equal pixels
                SetPixelXY(image, col, row, run ? 0.5f : noise * 40.0f, run ? 0.25f : noise,
                           run ? 2.0f : 1e-3f * row);
            }
        }
        Bytes serial;
        // Starting from {9, 9} also checks that the parallel overload replaces earlier content.
        Bytes parallel = {9, 9};
        ASSERT_TRUE(EncodeHdr(image, serial));
        ASSERT_TRUE(EncodeHdr(image, parallel, pool));
        EXPECT_EQ(parallel, serial) << c.width << " x " << c.height;
    }
}

TEST(EncodeHdr, ParallelEncoderRefusesAsTheSerialOne) {
    const ParallelForFn pool = testing::ThreadPool::Shared().AsParallelFor(16);
    SkyImage narrow = MakeImage(7, 3);
    SkyImage wrongCount = MakeImage(16, 8);
    wrongCount.pixels.pop_back();
    for (const SkyImage* image : {&narrow, &wrongCount}) {
        Bytes out = {7};
        EXPECT_FALSE(EncodeHdr(*image, out, pool));
        EXPECT_EQ(out, Bytes{7});
    }
    Bytes out = {7};
    // An empty ParallelForFn is rejected by throwing, and the output still stays untouched.
    EXPECT_THROW(EncodeHdr(MakeImage(8, 1), out, ParallelForFn{}), std::invalid_argument);
    EXPECT_EQ(out, Bytes{7});
}

// The row scratch (W * 4 bytes) cannot be had: both encoders leave with the exception.
TEST(EncodeHdr, MemoryExhaustionLeavesAsAnException) {
    const SkyImage image = MakeImage(1000, 3, 0.5f);
    const ParallelForFn pool = testing::ThreadPool::Shared().AsParallelFor(16);
    for (bool parallel : {false, true}) {
        Bytes out;
        // The guard's size is 1000 pixels times 4 bytes. Failed() == 1 confirms that exactly one
        // request of that kind was refused.
        testing::ScopedAllocationFailure fail(1000 * 4);
        EXPECT_THROW(parallel ? EncodeHdr(image, out, pool) : EncodeHdr(image, out),
                     std::bad_alloc)
            << parallel;
        EXPECT_EQ(fail.Failed(), 1);
    }
}

}  // namespace
}  // namespace helio
