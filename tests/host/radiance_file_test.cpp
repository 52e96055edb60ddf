/*
 * Tests LoadRadianceFile, which reads a Radiance RGBE image from a FILE* of known size into a
 * HostBitmap of three float channels. Test files are built from a text header plus pixel bytes and
 * read through fmemopen. The checks cover value decoding, agreement with stb_image on files
 * written by helio::EncodeHdr, failure of every truncated copy and of damaged run-length data with
 * the bitmap left empty, size checks made before the pixels are allocated, and which header
 * variants are accepted.
 */
#include "host/radiance_file.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/support/alloc_failure.h"

namespace standin {
namespace {

using Bytes = std::vector<uint8_t>;

// Magic line, header lines, a blank line ending the header, then the resolution line.
Bytes Header(const std::string& resolution, const std::string& lines = "FORMAT=32-bit_rle_rgbe\n") {
    const std::string text = "#?RADIANCE\n" + lines + "\n" + resolution + "\n";
    return Bytes(text.begin(), text.end());
}
// a is taken by value, so it can be extended and returned without changing the caller's bytes.
Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads bytes as a file of their size.
int32_t Load(HostBitmap& bitmap, const Bytes& bytes) {
    // The cast is needed only for fmemopen's signature; the "rb" mode reads. -99 tells a failed
    // setup apart from any loader result.
    std::FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
    if (file == nullptr) return -99;
    const int32_t result = LoadRadianceFile(bitmap, file, bytes.size());
    std::fclose(file);
    return result;
}

// Copies the pixel bytes into floats with memcpy instead of reinterpreting the byte buffer.
std::vector<float> Floats(const HostBitmap& b) {
    std::vector<float> out(b.bytes.size() / sizeof(float));
    std::memcpy(out.data(), b.bytes.data(), out.size() * sizeof(float));
    return out;
}

// A pattern sky of the system's own encoding (run-length coded scanlines).
Bytes OwnFile(int width, int height) {
    helio::SkyImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Every ninth column is bright and the rest dim, scaled by row + 1. Blue grows with x,
            // so neighbouring pixels differ.
            const float v = (x % 9 == 0 ? 3.0f : 0.01f) * static_cast<float>(1 + y);
            image.pixels.insert(image.pixels.end(), {v, 0.5f * v, 0.25f + x * 0.001f});
        }
    }
    Bytes bytes;
    EXPECT_TRUE(helio::EncodeHdr(image, bytes));
    return bytes;
}

// Worked: widths below 8 are flat at 4 bytes per pixel (7 gives 28). Otherwise the minimum is a
// 4-byte marker plus one 2-byte run per 127 pixels in each of 4 planes: 8 and 127 give 4 + 8 = 12,
// 128 gives 20, and 32767 needs 259 runs for 4 + 4 x 259 x 2 = 2076. Width 32768 falls back to
// flat, 131072.
TEST(MinRadianceScanlineBytes, RunsWhereTheFormatHasThemElseFlat) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {1, 4}, {7, 28}, {8, 12}, {127, 12}, {128, 20}, {32767, 2076}, {32768, 131072}};
    for (auto [width, bytes] : cases) EXPECT_EQ(MinRadianceScanlineBytes(width), bytes) << width;
}

struct ValueCase {
    const char* name;
    Bytes file;
    int32_t width;
    int32_t height;
    std::vector<float> rgb;
};

// Worked: {128,64,32,129} scales by 2^(129-136) = 1/128, giving 1, 0.5, 0.25. {255,1,0,136} scales
// by 1, giving 255, 1, 0. An exponent of 0 is black whatever the mantissas.
TEST(LoadRadianceFile, ValuesAreMantissaTimesTwoToTheExponentLess136) {
    const ValueCase cases[] = {
        {"flat, two pixels",
         Join(Header("-Y 1 +X 2"), {128, 64, 32, 129, 255, 1, 0, 136}),
         2,
         1,
         {1.0f, 0.5f, 0.25f, 255.0f, 1.0f, 0.0f}},
        {"a zero exponent is black",
         Join(Header("-Y 1 +X 1"), {200, 200, 200, 0}),
         1,
         1,
         {0.0f, 0.0f, 0.0f}},
        // Red as one run of 8, green as one dump of 8, blue as a run of 3 and a dump of 5,
        // exponents 129 (x 2^-7) as a run.
        {"run-length coded",
         Join(Header("-Y 1 +X 8"), {2,       2,   0,  8,                        //
                                    128 + 8, 128,                               //
                                    8,       0,   16, 32, 48, 64, 80, 96, 112,  //
                                    128 + 3, 64,  5,  1,  2,  3,  4,  5,        //
                                    128 + 8, 129}),
         8,
         1,
         {1.0f,   0.0f,       0.5f,   1.0f,       0.125f,     0.5f, 1.0f,       0.25f,
          0.5f,   1.0f,       0.375f, 1 / 128.0f, 1.0f,       0.5f, 2 / 128.0f, 1.0f,
          0.625f, 3 / 128.0f, 1.0f,   0.75f,      4 / 128.0f, 1.0f, 0.875f,     5 / 128.0f}},
        // Each scanline is coded on its own: a flat one, then a coded one.
        {"flat and coded scanlines",
         Join(Join(Header("-Y 2 +X 8", "#comment\r\nEXPOSURE=2\nFORMAT=32-bit_rle_rgbe\r\n"),
                   {128, 0, 0, 129, 128, 0, 0, 129, 128, 0, 0, 129, 128, 0, 0, 129,
                    128, 0, 0, 129, 128, 0, 0, 129, 128, 0, 0, 129, 128, 0, 0, 130}),
              {2, 2, 0, 8, 136, 64, 136, 0, 136, 0, 136, 130}),
         8,
         2,
         {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0,
          1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}},
    };
    for (const ValueCase& c : cases) {
        HostBitmap bitmap;
        ASSERT_EQ(Load(bitmap, c.file), IMAGERESULT_OK) << c.name;
        EXPECT_EQ(bitmap.width, c.width) << c.name;
        EXPECT_EQ(bitmap.height, c.height) << c.name;
        EXPECT_EQ(bitmap.channels, 3);
        EXPECT_EQ(bitmap.sample, HostBitmap::Sample::kFloat);
        EXPECT_EQ(Floats(bitmap), c.rgb) << c.name;
    }
}

// Compared for exact float equality with stb_image's decoding of the same bytes into 3 channels.
TEST(LoadRadianceFile, OwnFilesReadAsAnotherDecoderReadsThem) {
    for (const auto& [width, height] : {std::pair{70, 33}, std::pair{8, 2}, std::pair{300, 4}}) {
        const Bytes bytes = OwnFile(width, height);
        HostBitmap bitmap;
        ASSERT_EQ(Load(bitmap, bytes), IMAGERESULT_OK);
        int w = 0, h = 0, n = 0;
        float* reference =
            stbi_loadf_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 3);
        ASSERT_NE(reference, nullptr);
        EXPECT_EQ(w, bitmap.width);
        EXPECT_EQ(h, bitmap.height);
        EXPECT_EQ(Floats(bitmap),
                  std::vector<float>(reference, reference + static_cast<size_t>(w) * h * 3));
        stbi_image_free(reference);
    }
}

// Every prefix, from empty up to one byte short, must fail. The same bitmap is reused after a
// successful load, so its bytes must be emptied on each failure.
TEST(LoadRadianceFile, EveryCutShortCopyFails) {
    const Bytes whole = OwnFile(64, 32);
    HostBitmap bitmap;
    ASSERT_EQ(Load(bitmap, whole), IMAGERESULT_OK);
    for (size_t keep = 0; keep < whole.size(); ++keep) {
        const int32_t result = Load(bitmap, Bytes(whole.begin(), whole.begin() + keep));
        ASSERT_TRUE(result == IMAGERESULT_FILESTRUCTURE || result == IMAGERESULT_WRONGTYPE)
            << keep << " of " << whole.size() << ": " << result;
        ASSERT_TRUE(bitmap.bytes.empty());
    }
}

struct DamageCase {
    const char* name;
    Bytes scanline;  // of the 8 x 1 picture
};

TEST(LoadRadianceFile, DamagedRunsFail) {
    // Respectively: a run of 9 and a dump of 9 overflow width 8, the marker claims width 9, only
    // three planes are present, and 8 flat bytes hold just 2 of the 8 pixels.
    const DamageCase cases[] = {
        // The count 0 makes no progress: a decoder that takes it loops for ever.
        {"count 0", {2, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"run past the width", {2, 2, 0, 8, 128 + 9, 1, 136, 1, 136, 1, 136, 1}},
        {"dump past the width", {2, 2, 0, 8, 136, 1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 136, 1, 136, 1}},
        {"marker of another width", {2, 2, 0, 9, 136, 1, 136, 1, 136, 1, 136, 1}},
        {"a plane missing", {2, 2, 0, 8, 136, 1, 136, 1, 136, 1}},
        {"flat pixels missing", {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const DamageCase& c : cases) {
        HostBitmap bitmap;
        EXPECT_EQ(Load(bitmap, Join(Header("-Y 1 +X 8"), c.scanline)), IMAGERESULT_FILESTRUCTURE)
            << c.name;
        EXPECT_TRUE(bitmap.bytes.empty());
    }
}

struct SizeCase {
    const char* resolution;
    int32_t result;
};

// Worked: 8192 x 16384 pixels x 3 floats x 4 bytes = 1610612736 bytes still passes the size check,
// so the 116 bytes of data decide. One more row is refused as out of memory. 10000 x 8192 is under
// that limit but cannot fit in 116 bytes, so it fails on structure.
TEST(LoadRadianceFile, DeclaredSizesAreCheckedBeforeAnythingIsAllocated) {
    const SizeCase cases[] = {
        {"-Y 10000 +X 8192", IMAGERESULT_FILESTRUCTURE},  // 116 bytes cannot hold 82 megapixels
        {"-Y 8192 +X 16384", IMAGERESULT_FILESTRUCTURE},  // at the byte limit: the data decides
        {"-Y 8193 +X 16384", IMAGERESULT_OUTOFMEMORY},    // past the byte limit
        {"-Y 16384 +X 16384", IMAGERESULT_OUTOFMEMORY},
        {"-Y 70000 +X 70000", IMAGERESULT_OUTOFMEMORY},
        {"-Y 1 +X 2147483647", IMAGERESULT_OUTOFMEMORY},
    };
    for (const SizeCase& c : cases) {
        Bytes file = Header(c.resolution);
        // Pads the file to 116 bytes of 0x80, so data exists but is far too short for any declared
        // size.
        file.resize(116, 0x80);
        const uint64_t width = std::stoull(std::strchr(c.resolution, 'X') + 1);
        // Reads the height just after "-Y ", three characters in, and the width just after 'X'.
        const uint64_t height = std::stoull(c.resolution + 3);
        helio::testing::ScopedAllocationFailure pixels(width * height * 3 * sizeof(float), -1);
        HostBitmap bitmap;
        EXPECT_EQ(Load(bitmap, file), c.result) << c.resolution;
        // The guard is set for the pixel buffer's byte size; per the check, Failed() must stay 0.
        EXPECT_EQ(pixels.Failed(), 0) << c.resolution;  // the pixels were never asked for
    }
}

struct HeaderCase {
    std::string text;
    int32_t result;
};

TEST(LoadRadianceFile, HeadersThisHostDoesNotRead) {
    const Bytes pixel = {128, 128, 128, 129};
    // Accepted: the "#?RGBE" magic, CRLF line ends and extra spaces. Wrong type: another magic, no
    // FORMAT, xyze data, or an orientation other than -Y +X. Structure error: zero height, an
    // oversized width, trailing junk, and a header that ends or runs 100000 bytes without
    // finishing.
    const HeaderCase cases[] = {
        {"#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", IMAGERESULT_OK},
        {"#?RADIANCE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 1 +X 1\r\n", IMAGERESULT_OK},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y  1  +X  1 \n", IMAGERESULT_OK},
        {"#?RADIANCE\n\n-Y 1 +X 1\n", IMAGERESULT_WRONGTYPE},  // no FORMAT
        {"#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n", IMAGERESULT_WRONGTYPE},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 1 +X 1\n", IMAGERESULT_WRONGTYPE},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 -X 1\n", IMAGERESULT_WRONGTYPE},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 0 +X 1\n", IMAGERESULT_FILESTRUCTURE},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 99999999999\n", IMAGERESULT_FILESTRUCTURE},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1 junk\n", IMAGERESULT_FILESTRUCTURE},
        {"#?PICTURE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", IMAGERESULT_WRONGTYPE},
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", IMAGERESULT_FILESTRUCTURE},  // ends in the header
        {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + std::string(100000, 'x'),
         IMAGERESULT_FILESTRUCTURE},
    };
    for (const HeaderCase& c : cases) {
        HostBitmap bitmap;
        // Each header is followed by one flat pixel, so headers that are accepted load a 1 x 1
        // image.
        EXPECT_EQ(Load(bitmap, Join(Bytes(c.text.begin(), c.text.end()), pixel)), c.result)
            << c.text.substr(0, 60);
    }
}

}  // namespace
}  // namespace standin
