// EncodeHdr's files read back by an independent Radiance HDR reader (pfstools' pfsin, through
// a float PFM), pixel by pixel within RGBE precision.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/support/hdr_reader.h"

namespace helio {
namespace {

namespace fs = std::filesystem;

// Smooth gradients, runs of equal pixels, bright spots, black, tiny and negative values.
SkyImage TestImage(int width, int height, unsigned seed) {
    SkyImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            float* p = &image.pixels[(static_cast<size_t>(row) * width + col) * 3];
            // Pixels fall into bands five columns wide that shift by one per row, and kinds 3 to 5
            // all take the gradient branch. For example col 12, row 1 gives (2 + 1) % 6 = 3, a
            // gradient.
            const int kind = (col / 5 + row) % 6;
            if (kind == 0) {  // a run of one colour
                p[0] = 0.25f, p[1] = 0.5f, p[2] = 1.0f;
            } else if (kind == 1) {  // random HDR values over many octaves
                for (int c = 0; c < 3; ++c)
                    p[c] = uniform(rng) * std::pow(2.0f, uniform(rng) * 40 - 20);
            } else if (kind == 2) {
                // Zero, a negative value and a value below the 1e-32 cutoff in one pixel must all
                // read back as 0.
                p[0] = 0.0f, p[1] = -1.0f, p[2] = 1e-35f;
            } else {  // a gradient
                p[0] = 0.1f + col * 0.001f;
                p[1] = 0.2f + row * 0.01f;
                p[2] = 5000.0f * uniform(rng);
            }
        }
    }
    return image;
}

TEST(EncodeHdrRoundTrip, IndependentReaderAgreesWithinRgbePrecision) {
    // The process id in the name keeps concurrent runs from sharing a directory.
    const fs::path dir = fs::temp_directory_path() / ("helio_hdr_" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Case {
        int width, height;
    };
    // The widths go from the narrowest accepted width to a wide one. Some are not multiples of
    // 128, so lines mix literal and run packets.
    const Case cases[] = {{8, 3}, {17, 5}, {300, 7}, {4096, 6}};
    for (const auto& c : cases) {
        // Seeding with the width gives each case different but reproducible pixels.
        const SkyImage image = TestImage(c.width, c.height, static_cast<unsigned>(c.width));
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(EncodeHdr(image, bytes));
        const fs::path file = dir / ("w" + std::to_string(c.width) + ".hdr");
        // The temporary stream is flushed and closed at the end of this statement, before the
        // reader opens the file.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));

        testing::FloatImage pfm;
        ASSERT_TRUE(testing::ReadHdrWithPfstools(file.string(), pfm)) << "pfsin/pfsoutpfm failed for width " << c.width;
        ASSERT_EQ(pfm.width, c.width);
        ASSERT_EQ(pfm.height, c.height);
        int mismatches = 0;
        for (size_t px = 0; px < pfm.rgb.size() / 3; ++px) {
            const float* a = &image.pixels[px * 3];
            const float* b = &pfm.rgb[px * 3];
            float m = 0.0f;
            // m is the largest positive channel; negative values count as 0.
            for (int ch = 0; ch < 3; ++ch) m = std::max(m, a[ch] > 0.0f ? a[ch] : 0.0f);
            // Below 1e-32 the whole pixel is written black.
            if (m < 1e-32f) m = 0.0f;
            for (int ch = 0; ch < 3; ++ch) {
                const float expected = m > 0.0f && a[ch] > 0.0f ? a[ch] : 0.0f;
                // RGBE keeps 8 bits of the largest channel; the reader's XYZ trip adds a little.
                const float tolerance = m / 128.0f * 1.01f + 1e-30f;
                // Every mismatch is counted, but only the first five are reported.
                if (std::abs(b[ch] - expected) > tolerance && mismatches++ < 5)
                    ADD_FAILURE() << "width " << c.width << " pixel " << px << " channel " << ch
                                  << ": wrote " << a[ch] << ", read " << b[ch];
            }
        }
        EXPECT_EQ(mismatches, 0) << "width " << c.width;
    }
    // Reached only if no ASSERT above returned early.
    fs::remove_all(dir);
}

}  // namespace
}  // namespace helio
