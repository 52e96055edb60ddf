/*
 * Tests how the plug-in loads, caches and reports moon and star maps through the host's bitmap
 * API. Maps come from two kinds of host. A virtual bitmap replaces the HostApi callbacks, so that
 * images of any declared size exist without a file. Real PNG, JPEG, TIFF, HDR and other files are
 * written into a temporary folder. The tests cover the power-of-two reduction while reading, the
 * star reductions to a sky width, the latitude-weighted mean luminance, one cache per loader, the
 * two console lines of a failed load, allocation failures, non-finite texels and the German
 * wording. SkyMapsTest clears the map caches around each test, and the callbacks are installed
 * before Connect.
 */
#include "plugin/moon_star_maps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"
#include "tests/plugin/connected_host.h"
#include "tests/support/alloc_failure.h"

namespace helio::testing {
namespace {

// A bitmap that exists only in the host's table: its declared size and a pixel rule, so that
// maps far beyond test-sized files load without a file or a full-size decode.
struct VirtualImage {
    // The size that getBitmapSize reports. Tests change it between loads to declare another image.
    int32_t width = 0;
    int32_t height = 0;
    // Counts loadBitmapFile calls, so a test can tell a cache hit from a new load.
    int loads = 0;
};
// A single global, because the callbacks are captureless lambdas and can reach state only through
// globals.
VirtualImage virtualImage;

// Small integers: every sum and mean of the reductions is exact in float.
float VirtualRed(int64_t x) {
    // Red depends only on the column and green only on the row, so each channel checks the
    // averaging along one axis.
    return static_cast<float>(x % 7);
}
float VirtualGreen(int64_t y) {
    return static_cast<float>(y % 5);
}
// Blue is the same everywhere, so every mean of it must stay exactly 1.
constexpr float kVirtualBlue = 1.0f;

// The widest virtual image whose rows are read.
constexpr int64_t kVirtualRowLimit = 32768;
// loadBitmapFile ignores the name, so this path and every other one load the same virtual image.
constexpr const char* kVirtualPath = "virtual://sky";

// Rows come from one template per green value, so that gigapixel images read fast. Built when a
// test connects the virtual images, before it injects an allocation failure: a template's growth
// passes through sizes that such a failure names.
const std::vector<std::vector<float>>& VirtualRowTemplates() {
    // Built once per process: five rows of kVirtualRowLimit texels with 3 floats each. Row y uses
    // template y % 5, because VirtualGreen(g) equals VirtualGreen(y) when g is y % 5.
    static const std::vector<std::vector<float>> templates = [] {
        std::vector<std::vector<float>> t(5);
        for (int g = 0; g < 5; ++g) {
            for (int64_t i = 0; i < kVirtualRowLimit; ++i) {
                t[g].insert(t[g].end(), {VirtualRed(i), VirtualGreen(g), kVirtualBlue});
            }
        }
        return t;
    }();
    return templates;
}

void UseVirtualBitmaps(HostApi& api) {
    VirtualRowTemplates();
    virtualImage.loads = 0;
    // Every allocation hands out the same global, so freeing has nothing to release.
    api.allocBitmap = [](HostContext*) { return reinterpret_cast<HostBitmap*>(&virtualImage); };
    api.freeBitmap = [](HostContext*, HostBitmap*) {};
    api.loadBitmapFile = [](HostContext*, HostBitmap*, const char*, int32_t) -> int32_t {
        ++virtualImage.loads;
        return IMAGERESULT_OK;
    };
    api.getBitmapSize = [](HostContext*, const HostBitmap*, int32_t* w, int32_t* h) {
        *w = virtualImage.width;
        *h = virtualImage.height;
    };
    // Copies count texels from column x of the template for row y. Any span past kVirtualRowLimit
    // reports failure (0) and writes nothing.
    api.readBitmapRow = [](HostContext*, const HostBitmap*, int32_t x, int32_t y, int32_t count,
                           void* buffer, int32_t, int32_t) -> int32_t {
        const std::vector<std::vector<float>>& rows = VirtualRowTemplates();
        // The sum is taken in 64 bits, so a large x plus count cannot overflow int32_t.
        if (x < 0 || count < 0 || int64_t{x} + count > kVirtualRowLimit) return 0;
        std::memcpy(buffer, rows[y % 5].data() + 3 * static_cast<size_t>(x),
                    3 * sizeof(float) * static_cast<size_t>(count));
        return 1;
    };
}

// Mean of the factor x factor virtual texels behind texel (x, y) of a map reduced by factor.
std::array<float, 3> VirtualMean(int64_t x, int64_t y, int64_t factor) {
    // Red depends only on x and green only on y, so the mean over the factor × factor block equals
    // the mean of factor values along one axis. For example, factor 2 and x = 1 give red (2 + 3) /
    // 2 = 2.5.
    double red = 0.0;
    double green = 0.0;
    for (int64_t i = 0; i < factor; ++i) {
        red += VirtualRed(factor * x + i);
        green += VirtualGreen(factor * y + i);
    }
    return {static_cast<float>(red / factor), static_cast<float>(green / factor), kVirtualBlue};
}

void ExpectVirtualTexels(const StarMap& map, int64_t factor) {
    // Samples the corners, the second row and column, column 3 and the middle, instead of every
    // texel.
    for (int32_t y : {0, 1, map.height / 2, map.height - 1}) {
        for (int32_t x : {0, 1, 3, map.width / 3, map.width - 1}) {
            // The index is computed in size_t, because at gigapixel sizes y * width would overflow
            // int.
            const float* texel = map.pixels.data() + (static_cast<size_t>(y) * map.width + x) * 3;
            const auto expected = VirtualMean(x, y, factor);
            EXPECT_EQ(texel[0], expected[0]) << x << "," << y;
            EXPECT_EQ(texel[1], expected[1]) << x << "," << y;
            EXPECT_EQ(texel[2], expected[2]) << x << "," << y;
        }
    }
}

class SkyMapsTest : public ConnectedHost {
  protected:
    // The caches live for the whole process, so a map kept by an earlier test would otherwise be
    // handed out here.
    void SetUp() override { ResetSkyMapCaches(); }
    // The caches are cleared before the base class tears down its host.
    void TearDown() override {
        ResetSkyMapCaches();
        ConnectedHost::TearDown();
    }
    // The size must be set before Connect, and UseVirtualBitmaps resets the load counter.
    void ConnectVirtual(int32_t width, int32_t height) {
        virtualImage.width = width;
        virtualImage.height = height;
        UseVirtualBitmaps(api);
        ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    }
    void ConnectFiles() { ASSERT_EQ(Connect(), ENTRYRESULT_OK); }

    static HostFilename File(const std::string& path) { return HostFilename(HostString(path)); }
    std::vector<std::string> Console() const { return standin::ConsoleLines(host); }

    // A grey-level PNG of width x height with one colour everywhere.
    std::string WriteUniformPng(const std::string& name, int width, int height, uint8_t r,
                                uint8_t g, uint8_t b) {
        std::vector<uint8_t> rgb;
        // width * height texels, each given r, g and b.
        for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
        const std::string path = folder / name;
        EXPECT_TRUE(WritePngFile(path, width, height, 3, rgb));
        return path;
    }

    TempFolder folder;
};

// Declared image size, expected map size and the block factor the texels are averaged over.
struct LoadReductionCase {
    int32_t width;
    int32_t height;
    int32_t mapWidth;
    int32_t mapHeight;
    int32_t factor;
};

// For example, 16385 × 67 needs factor 2: 16385 / 2 keeps 8192 columns and 67 / 2 keeps 33 rows,
// so the last column and row are dropped. 32768 × 128 divided by 4 gives 8192 × 32.
TEST_F(SkyMapsTest, WideImagesAreReducedByAPowerOfTwoWhileRead) {
    // Wider than 8192 halves until it fits; columns and rows past factor x size are dropped.
    const LoadReductionCase cases[] = {
        {8192, 64, 8192, 64, 1},  {8193, 64, 4096, 32, 2},   {16384, 64, 8192, 32, 2},
        {16385, 67, 8192, 33, 2}, {32768, 128, 8192, 32, 4}, {3000, 1500, 3000, 1500, 1},
    };
    // One connection serves all cases. Each case changes the declared size and clears the caches,
    // so the same path is loaded anew.
    ConnectVirtual(0, 0);
    for (const LoadReductionCase& c : cases) {
        virtualImage.width = c.width;
        virtualImage.height = c.height;
        ResetSkyMapCaches();
        const auto map = GetMoonMap(File(kVirtualPath));
        ASSERT_NE(map, nullptr) << c.width;
        EXPECT_EQ(map->width, c.mapWidth);
        EXPECT_EQ(map->height, c.mapHeight);
        ASSERT_EQ(map->pixels.size(), static_cast<size_t>(c.mapWidth) * c.mapHeight * 3);
        ExpectVirtualTexels(*map, c.factor);
    }
}

TEST_F(SkyMapsTest, FullSizeStarMapLoadsHalvedAndReducesToTheSkyWidth) {
#if defined(__SANITIZE_THREAD__)
    // 134 million instrumented texel reads; the parallel reduction has its own test below.
    GTEST_SKIP() << "single-threaded gigapixel load, run without the thread sanitizer";
#endif
    // Loading halves 16384 × 8192 to 8192 × 4096, and the 2048 sky width then divides that by 4.
    ConnectVirtual(16384, 8192);
    const auto sky2048 = GetStarMap(File(kVirtualPath), 2048);
    ASSERT_NE(sky2048, nullptr);
    EXPECT_EQ(sky2048->width, 2048);
    EXPECT_EQ(sky2048->height, 1024);
    ExpectVirtualTexels(*sky2048, 8);  // 2 at load, 4 for the sky width
    const auto lines = Console();
    // A single console line, written by the load. The sky reductions add none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("Helioscape: star map loaded (16384 x 8192, reduced to 8192 x 4096) in ", 0),
        0u)
        << lines[0];
    // The time varies, so only the start and the " ms" ending are compared.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), " ms");

    const auto sky4096 = GetStarMap(File(kVirtualPath), 4096);
    ASSERT_NE(sky4096, nullptr);
    EXPECT_EQ(sky4096->width, 4096);
    EXPECT_EQ(sky4096->height, 2048);
    const auto sky8192 = GetStarMap(File(kVirtualPath), 8192);
    ASSERT_NE(sky8192, nullptr);
    EXPECT_EQ(sky8192->width, 8192);
    EXPECT_EQ(sky8192->height, 4096);
    // Every reduction carries the full map's mean.
    EXPECT_EQ(sky2048->meanLuminance, sky8192->meanLuminance);
    EXPECT_EQ(sky4096->meanLuminance, sky8192->meanLuminance);
    // A repeated width returns the same pointer. Three sky widths still cost one load and one
    // line.
    EXPECT_EQ(GetStarMap(File(kVirtualPath), 2048), sky2048);
    EXPECT_EQ(virtualImage.loads, 1);
    EXPECT_EQ(Console().size(), 1u);
}

// Map width, sky width asked for and the width the star map must have.
struct SkyWidthCase {
    int32_t mapWidth;
    int32_t skyWidth;
    int32_t expectedWidth;
};

// Each case halves the map while the result stays at least the sky width. For example, 1024 for
// 513 stays 1024 because 512 is below 513, and 1000 for 124 gives 125 because 62 would be below.
// 3000 for 2048 is kept, because 1500 is already too narrow.
TEST_F(SkyMapsTest, StarReductionIsTheNarrowestPowerOfTwoNotBelowTheSky) {
    const SkyWidthCase cases[] = {
        {3000, 2048, 3000}, {1024, 1024, 1024}, {1024, 513, 1024}, {1024, 512, 512},
        {1024, 300, 512},   {1024, 256, 256},   {1000, 250, 250},  {1000, 125, 125},
        {1000, 124, 125},   {1024, 1, 4},  // stops where the reduction keeps two rows
    };
    ConnectVirtual(0, 0);
    for (const SkyWidthCase& c : cases) {
        virtualImage.width = c.mapWidth;
        // A 2:1 image, as the maps are used here.
        virtualImage.height = c.mapWidth / 2;
        ResetSkyMapCaches();
        const auto map = GetStarMap(File(kVirtualPath), c.skyWidth);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->width, c.expectedWidth) << c.mapWidth << " for " << c.skyWidth;
        // The height is divided by the same factor as the width, for example 512 / (1024 / 4) = 2
        // rows for the last case.
        EXPECT_EQ(map->height, (c.mapWidth / 2) / (c.mapWidth / c.expectedWidth));
        ExpectVirtualTexels(*map, c.mapWidth / c.expectedWidth);
    }
}

// Real files written with libpng, libjpeg and libtiff: a colour ramp across and a grey ramp
// down, read back texel by texel.
struct FileCase {
    const char* name;
    bool (*write)(const std::string&, int, int, const std::vector<uint8_t>&);
    // Tolerance is 0 for PNG and TIFF, which store the bytes unchanged.
    float tolerance;  // JPEG is lossy
};

// Adapters giving every writer one signature: PNG with 3 channels, JPEG at quality 100.
bool WritePng(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
    return WritePngFile(path, w, h, 3, rgb);
}
bool WriteJpeg(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
    return WriteJpegFile(path, w, h, rgb, 100);
}

// For x below 128, x * 2 stays at or under 254. For y below 64, 255 - 3y stays at or above 66, so
// neither ramp wraps around.
uint8_t RampRed(int x) {
    return static_cast<uint8_t>(x * 2);
}
uint8_t RampGreen(int y) {
    return static_cast<uint8_t>(255 - y * 3);
}
constexpr uint8_t kRampBlue = 51;

TEST_F(SkyMapsTest, PngJpegAndTiffFilesLoadAsLinearFloats) {
    constexpr int kWidth = 128;
    constexpr int kHeight = 64;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x)
            rgb.insert(rgb.end(), {RampRed(x), RampGreen(y), kRampBlue});
    }
    const FileCase cases[] = {{"ramp.png", WritePng, 0.0f},
                              {"ramp.jpg", WriteJpeg, 6.0f / 255.0f},
                              {"ramp.tif", WriteTiffFile, 0.0f}};
    ConnectFiles();
    for (const FileCase& c : cases) {
        const std::string path = folder / c.name;
        ASSERT_TRUE(c.write(path, kWidth, kHeight, rgb)) << c.name;
        const auto map = GetMoonMap(File(path));
        ASSERT_NE(map, nullptr) << c.name;
        ASSERT_EQ(map->width, kWidth);
        ASSERT_EQ(map->height, kHeight);
        for (int y : {0, 17, kHeight - 1}) {
            for (int x : {0, 40, kWidth - 1}) {
                const float* texel = map->pixels.data() + (y * kWidth + x) * 3;
                // Each byte must come back as byte / 255, with no gamma curve applied.
                EXPECT_NEAR(texel[0], RampRed(x) / 255.0f, c.tolerance) << c.name << x << "," << y;
                EXPECT_NEAR(texel[1], RampGreen(y) / 255.0f, c.tolerance) << c.name;
                EXPECT_NEAR(texel[2], kRampBlue / 255.0f, c.tolerance) << c.name;
            }
        }
        // 128 is under the 8192 limit, so the map keeps the file's size.
        const std::string expectedLine =
            "Helioscape: moon map loaded (128 x 64, reduced to 128 x 64) in ";
        EXPECT_EQ(Console().back().rfind(expectedLine, 0), 0u) << Console().back();
    }
}

TEST_F(SkyMapsTest, MeanLuminanceIsRec709AndWeightedByLatitude) {
    ConnectFiles();
    // A uniform map has its own luminance as mean, whatever the weighting.
    const auto uniform = GetStarMap(File(WriteUniformPng("uniform.png", 64, 32, 255, 51, 102)), 64);
    ASSERT_NE(uniform, nullptr);
    // The bytes 255, 51 and 102 are 1.0, 0.2 and 0.4. The Rec. 709 weights then give 0.2126 +
    // 0.14304 + 0.02888 = 0.38452.
    EXPECT_NEAR(uniform->meanLuminance, 0.2126 * 1.0 + 0.7152 * 0.2 + 0.0722 * 0.4, 1e-6);

    // White only in the two rows at the equator against white only in the two polar rows: the
    // cosine weight makes the equator count cos(0.5 pi / 32) / cos(15.5 pi / 32) times more.
    const auto band = [this](const std::string& name, bool equator) {
        // A black 64 × 32 map. The two chosen rows are set to white in all three channels.
        std::vector<uint8_t> rgb(64 * 32 * 3, 0);
        for (int y = 0; y < 32; ++y) {
            const bool lit = equator ? (y == 15 || y == 16) : (y == 0 || y == 31);
            if (lit) std::fill(rgb.begin() + y * 64 * 3, rgb.begin() + (y + 1) * 64 * 3, 255);
        }
        EXPECT_TRUE(WritePngFile(folder / name, 64, 32, 3, rgb));
        return GetStarMap(File(folder / name), 64)->meanLuminance;
    };
    double weightSum = 0.0;
    // Row j is weighted by the cosine of its centre latitude (0.5 - (j + 0.5) / 32) π. Row 15 gets
    // 0.5 / 32 and row 0 gets 15.5 / 32.
    for (int j = 0; j < 32; ++j) weightSum += std::cos((0.5 - (j + 0.5) / 32.0) * kPi);
    // White rows have luminance 1 and black rows 0. The weighted mean is therefore the two lit
    // rows' weight over the total weight, and rows 15 and 16 share one weight.
    EXPECT_NEAR(band("equator.png", true), 2.0 * std::cos(0.5 * kPi / 32.0) / weightSum, 1e-9);
    EXPECT_NEAR(band("poles.png", false), 2.0 * std::cos(15.5 * kPi / 32.0) / weightSum, 1e-9);
}

// A Radiance header of width x height followed by bytes until the file is size bytes long.
std::vector<uint8_t> RadianceClaiming(int width, int height, size_t size) {
    // A valid header declaring width × height, with padding up to size bytes. The file claims far
    // more pixels than it holds.
    const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) +
                             " +X " + std::to_string(width) + "\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    bytes.resize(size, 0x80);
    return bytes;
}

// One file that must fail to load, with the reason it must give.
struct BadFileCase {
    const char* name;
    // Writes the file at the path; false when it could not (the case fails). Null: no file.
    std::function<bool(const std::string&)> make;
    const char* reason;  // the second console line after "Helioscape: reason: "
};

constexpr const char* kNotAnImage = "not an image format the host reads";
constexpr const char* kDamaged = "damaged or cut short";
constexpr const char* kTooLarge = "too large for the host's memory";

TEST_F(SkyMapsTest, UnloadableFilesGiveTheirLineAndReasonAndNothingKept) {
    // Deterministic bytes (i * 131 + 7, truncated to a byte) that no decoder accepts as an image.
    std::vector<uint8_t> garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> ramp;
    // 256 × 128 texels: red i, green i >> 3 and blue 7, each truncated to a byte.
    for (int i = 0; i < 256 * 128; ++i) ramp.insert(ramp.end(), {uint8_t(i), uint8_t(i >> 3), 7});
    // A sky of this system's own encoding, the kind of file a user feeds back as a map.
    SkyImage sky;
    // A map encoded with the plug-in's own EncodeHdr, then cut short below.
    sky.width = 256;
    sky.height = 128;
    sky.pixels.assign(256u * 128u * 3u, 0.0f);
    for (size_t i = 0; i < sky.pixels.size(); ++i)
        sky.pixels[i] = 0.01f * static_cast<float>(i % 97);
    std::vector<uint8_t> ownHdr;
    ASSERT_TRUE(EncodeHdr(sky, ownHdr));
    // Keeps the leading fraction of the bytes, for example 990 of 1000 at 0.99.
    const auto cut = [](std::vector<uint8_t> bytes, double fraction) {
        bytes.resize(static_cast<size_t>(bytes.size() * fraction));
        return bytes;
    };
    // 256 palette entries of 3 bytes each, all 40, and every pixel using index 3.
    std::vector<uint8_t> palette(768, 40);
    std::vector<uint8_t> indices(256 * 128, 3);
    // Softimage PIC, 124 bytes: magic, header, one channel packet, the first runs.
    std::vector<uint8_t> pic = {0x53, 0x80, 0xF6, 0x34};
    pic.resize(88, 0);
    pic.insert(pic.end(), {'P', 'I', 'C', 'T', 0, 64, 0, 32});
    pic.resize(104, 0);
    pic.insert(pic.end(), {0, 8, 2, 0xE0});
    pic.resize(124, 0xBF);
    // The two size cases show that the least size 64 × 32 is checked on each axis on its own.
    const BadFileCase cases[] = {
        {"narrow.png",
         [&](const std::string&) {
             WriteUniformPng("narrow.png", 63, 32, 10, 20, 30);
             return true;
         },
         "63 x 32 is smaller than the least size 64 x 32"},
        {"short.png",
         [&](const std::string&) {
             WriteUniformPng("short.png", 64, 31, 10, 20, 30);
             return true;
         },
         "64 x 31 is smaller than the least size 64 x 32"},
        {"truncated.png",
         [&](const std::string& p) {
             return WritePngFile(p, 256, 128, 3, ramp) && TruncateFile(p, 200);
         },
         kDamaged},
        {"garbage.png", [&](const std::string& p) { return WriteBytesFile(p, garbage); },
         kNotAnImage},
        {"empty.tif", [&](const std::string& p) { return WriteBytesFile(p, {}); }, kNotAnImage},
        {"missing.png", nullptr, "file not found"},
        {"a-folder.png", [](const std::string& p) { return std::filesystem::create_directory(p); },
         "the file cannot be read"},
        // Files that made the host's decoders loop, invent data, crash or allocate gigabytes.
        {"own-sky-cut-to-99-percent.hdr",
         [&](const std::string& p) { return WriteBytesFile(p, cut(ownHdr, 0.99)); }, kDamaged},
        {"116-bytes-claiming-8192x10000.hdr",
         [&](const std::string& p) {
             return WriteBytesFile(p, RadianceClaiming(8192, 10000, 116));
         },
         kDamaged},
        {"claiming-70000x70000.hdr",
         [&](const std::string& p) {
             return WriteBytesFile(p, RadianceClaiming(70000, 70000, 400));
         },
         kTooLarge},
        {"deflate-claiming-16384x16384.tif",
         [&](const std::string& p) {
             return WriteTiffDeclaringFile(p, 16384, 16384, 300, TiffCoding::kDeflate);
         },
         kTooLarge},
        {"cut-short.pic", [&](const std::string& p) { return WriteBytesFile(p, pic); },
         kNotAnImage},
        {"truncated.bmp",
         [&](const std::string& p) {
             // The BMP keeps only half of its pixel bytes, which the host reports as not an image.
             return WriteBmpFile(p, 256, 128, ramp) && TruncateFile(p, 256 * 128 * 3 / 2);
         },
         kNotAnImage},
        {"image.gif",
         [&](const std::string& p) { return WriteGifFile(p, 256, 128, palette, indices); },
         kNotAnImage},
    };
    ConnectFiles();
    // Every file is tried with both loaders. Their caches are separate, so each loader writes its
    // own pair of lines.
    for (const BadFileCase& c : cases) {
        const std::string path = folder / c.name;
        // A case without make leaves the path unused, so the file does not exist.
        if (c.make) {
            ASSERT_TRUE(c.make(path)) << c.name;
        }
        for (bool moon : {true, false}) {
            const size_t before = Console().size();
            const auto first = moon ? GetMoonMap(File(path)) : GetStarMap(File(path), 1024);
            // The second call for the same path must return none without a new line, so a failure
            // is remembered per path.
            const auto second = moon ? GetMoonMap(File(path)) : GetStarMap(File(path), 1024);
            EXPECT_EQ(first, nullptr) << c.name;
            EXPECT_EQ(second, nullptr) << c.name;
            const auto lines = Console();
            ASSERT_EQ(lines.size(), before + 2) << c.name;  // the second call is silent
            EXPECT_EQ(lines[before], std::string("Helioscape: ") + (moon ? "moon" : "star") +
                                         " map could not be loaded: " + path);
            EXPECT_EQ(lines[before + 1], std::string("Helioscape: reason: ") + c.reason);
        }
    }
}

struct HostFailureCase {
    int32_t loadResult;
    const char* reason;
};

TEST_F(SkyMapsTest, TheHostsResultIsWordedAsTheReason) {
    // Maps each host load result to its reason. An unknown result such as 77 gives a generic line
    // with the number.
    const HostFailureCase cases[] = {
        {IMAGERESULT_NOTEXISTING, "file not found"},
        {IMAGERESULT_WRONGTYPE, kNotAnImage},
        {IMAGERESULT_OUTOFMEMORY, kTooLarge},
        {IMAGERESULT_FILEERROR, "the file cannot be read"},
        {IMAGERESULT_FILESTRUCTURE, kDamaged},
        {77, "the host reports error 77"},  // a result this plug-in does not know
    };
    // Static, so the captureless lambda below can read the result the current case sets.
    static int32_t result = IMAGERESULT_OK;
    ConnectVirtual(128, 64);
    api.loadBitmapFile = [](HostContext*, HostBitmap*, const char*, int32_t) { return result; };
    for (const HostFailureCase& c : cases) {
        result = c.loadResult;
        // Without clearing, the remembered failure would silence every case after the first.
        ResetSkyMapCaches();
        EXPECT_EQ(GetStarMap(File(kVirtualPath), 128), nullptr) << c.loadResult;
        EXPECT_EQ(Console().back(), std::string("Helioscape: reason: ") + c.reason);
    }
}

TEST_F(SkyMapsTest, ABitmapOrRowTheHostCannotGiveIsTheReason) {
    ConnectVirtual(128, 64);
    // Rows come back zero-filled, but row 40 reports failure. 128 × 64 needs no reduction, so the
    // host's row number appears in the line.
    api.readBitmapRow = [](HostContext*, const HostBitmap*, int32_t, int32_t y, int32_t count,
                           void* buffer, int32_t, int32_t) -> int32_t {
        std::memset(buffer, 0, 3 * sizeof(float) * static_cast<size_t>(count));
        return y == 40 ? 0 : 1;
    };
    EXPECT_EQ(GetMoonMap(File(kVirtualPath)), nullptr);
    EXPECT_EQ(Console().back(), "Helioscape: reason: the host could not deliver row 40");
    // A GetMoonMap call here would be silent, because the moon failure for this path is kept. The
    // star loader has no entry for it yet.
    api.allocBitmap = [](HostContext*) -> HostBitmap* { return nullptr; };
    EXPECT_EQ(GetStarMap(File(kVirtualPath), 128), nullptr);
    EXPECT_EQ(Console().back(), "Helioscape: reason: not enough memory for the map");
    // Two lines for each of the two failures.
    EXPECT_EQ(Console().size(), 4u);
}

TEST_F(SkyMapsTest, SmallestAcceptedSizeLoads) {
    ConnectFiles();
    // Exactly the least size that is accepted.
    const auto map = GetMoonMap(File(WriteUniformPng("smallest.png", 64, 32, 1, 2, 3)));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->width, 64);
    EXPECT_EQ(map->height, 32);
}

// Each loader caches one path. Asking another path drops the previous one, while further sky
// widths for the same path add reductions.
TEST_F(SkyMapsTest, EachPathLoadsOnceUntilAnotherIsAsked) {
    ConnectVirtual(1024, 512);
    const HostFilename a = File("virtual://a");
    const HostFilename b = File("virtual://b");
    const auto first = GetStarMap(a, 256);
    EXPECT_EQ(GetStarMap(a, 256), first);
    EXPECT_EQ(virtualImage.loads, 1);
    // Another sky width keeps the map and adds a reduction; the first one stays cached.
    const auto wider = GetStarMap(a, 512);
    EXPECT_EQ(wider->width, 512);
    EXPECT_EQ(GetStarMap(a, 256), first);
    EXPECT_EQ(virtualImage.loads, 1);
    // An unset name gives none and leaves the cache as it is.
    EXPECT_EQ(GetStarMap(HostFilename(), 256), nullptr);
    EXPECT_EQ(GetMoonMap(HostFilename()), nullptr);
    EXPECT_EQ(GetStarMap(a, 256), first);
    EXPECT_EQ(virtualImage.loads, 1);
    // A path differing only in case is another path; coming back loads anew.
    EXPECT_NE(GetStarMap(File("VIRTUAL://a"), 256), nullptr);
    EXPECT_NE(GetStarMap(b, 256), nullptr);
    const auto again = GetStarMap(a, 256);
    EXPECT_NE(again, first);
    EXPECT_EQ(virtualImage.loads, 4);
    // A map handed out outlives its cache entry.
    EXPECT_EQ(first->width, 256);
    EXPECT_EQ(first->pixels.size(), 256u * 128u * 3u);
    EXPECT_EQ(Console().size(), 4u);
}

TEST_F(SkyMapsTest, MoonAndStarCachesAreIndependent) {
    ConnectFiles();
    const std::string path = WriteUniformPng("both.png", 128, 64, 40, 80, 120);
    const std::string other = WriteUniformPng("other.png", 128, 64, 1, 1, 1);
    const auto moon = GetMoonMap(File(path));
    const auto star = GetStarMap(File(path), 128);
    ASSERT_NE(moon, nullptr);
    ASSERT_NE(star, nullptr);
    // The two loaders give different objects with equal pixels.
    EXPECT_NE(moon, star);  // each cache loads its own copy
    EXPECT_EQ(moon->pixels, star->pixels);
    EXPECT_NE(GetStarMap(File(other), 128), nullptr);
    EXPECT_EQ(GetMoonMap(File(path)), moon);  // the star path change did not touch the moon
    const auto lines = Console();
    // Three loads give three lines: moon, star, and star again for the other path.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("Helioscape: moon map loaded", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Helioscape: star map loaded", 0), 0u);
}

TEST_F(SkyMapsTest, NonAsciiPathLoads) {
    ConnectFiles();
    // The subfolder is made first, and the PNG is written into it. Its name mixes spaces, umlauts,
    // ß and a symbol.
    std::filesystem::create_directory(folder / "Sternkarten Größe");
    const std::string path =
        WriteUniformPng("Sternkarten Größe/Milchstraße ☾.png", 64, 32, 9, 9, 9);
    const auto map = GetStarMap(File(path), 64);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->width, 64);
    const std::string missing = folder / "fehlt-ä.png";
    EXPECT_EQ(GetMoonMap(File(missing)), nullptr);
    const auto lines = Console();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Helioscape: moon map could not be loaded: " + missing);
    EXPECT_EQ(lines.back(), "Helioscape: reason: file not found");
}

TEST_F(SkyMapsTest, OutOfMemoryForPixelsFailsTheLoadWithItsLine) {
    ConnectVirtual(1000, 500);
    {
        // 1000 × 500 × 3 × 4 = 6,000,000 bytes, the size of the pixel buffer. That failure must
        // end as a console line and none, not as an exception.
        ScopedAllocationFailure failure(1000u * 500u * 3u * sizeof(float));
        EXPECT_EQ(GetMoonMap(File(kVirtualPath)), nullptr);
        EXPECT_EQ(failure.Failed(), 1);
    }
    // Only the two lines of the first call exist, so the failed path is not tried again.
    EXPECT_EQ(GetMoonMap(File(kVirtualPath)), nullptr);  // not retried for this path
    ASSERT_EQ(Console().size(), 2u);
    EXPECT_EQ(Console()[0],
              std::string("Helioscape: moon map could not be loaded: ") + kVirtualPath);
    EXPECT_EQ(Console()[1], "Helioscape: reason: not enough memory for the map");
}

TEST_F(SkyMapsTest, OutOfMemoryForTheRowBufferLeavesAsAnExceptionWithThePathKept) {
    ConnectVirtual(1000, 500);
    {
        // 1000 × 3 × 4 = 12,000 bytes, one row buffer. This failure leaves as std::bad_alloc and
        // writes no line.
        ScopedAllocationFailure failure(1000u * 3u * sizeof(float));
        EXPECT_THROW(GetStarMap(File(kVirtualPath), 1000), std::bad_alloc);
    }
    // The path stays without a map, and the loads counter shows it was not reloaded.
    EXPECT_EQ(GetStarMap(File(kVirtualPath), 1000), nullptr);  // the path stays without a map
    EXPECT_EQ(virtualImage.loads, 1);
    EXPECT_TRUE(Console().empty());
    // The mutex was released: another path loads.
    EXPECT_NE(GetStarMap(File("virtual://other"), 1000), nullptr);
}

TEST_F(SkyMapsTest, OutOfMemoryForAReductionKeepsTheFullMapForTheNextCall) {
    ConnectVirtual(1024, 512);
    {
        // 256 × 128 × 3 × 4 = 393,216 bytes, the size of the 256-wide reduction. The full 1024 ×
        // 512 map is loaded before it and stays cached.
        ScopedAllocationFailure failure(256u * 128u * 3u * sizeof(float));
        EXPECT_THROW(GetStarMap(File(kVirtualPath), 256), std::bad_alloc);
    }
    // Only the reduction is made now: loads stays 1.
    const auto reduced = GetStarMap(File(kVirtualPath), 256);
    ASSERT_NE(reduced, nullptr);
    EXPECT_EQ(reduced->width, 256);
    EXPECT_EQ(virtualImage.loads, 1);
}

TEST_F(SkyMapsTest, ImagesThatWouldLoseTheirRowsAreRefused) {
    // 524288 wide reduces by 64; 96 rows would leave one.
    ConnectVirtual(524288, 96);
    EXPECT_EQ(GetMoonMap(File(kVirtualPath)), nullptr);
    ASSERT_EQ(Console().size(), 2u);
    EXPECT_EQ(Console()[1],
              "Helioscape: reason: 524288 x 96 is too wide for its height: reduced to 8192 wide "
              "it keeps fewer than 2 rows");
}

TEST_F(SkyMapsTest, TexelsThatAreNoRadianceCountAsBlack) {
    // A float map of 1.0 everywhere but four texels of row 2.
    constexpr int kWidth = 64;
    constexpr int kHeight = 32;
    const float inf = std::numeric_limits<float>::infinity();
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, -5.0f};
    std::vector<float> rgb(kWidth * kHeight * 3, 1.0f);
    for (int k = 0; k < 4; ++k) {
        // Texels 3 to 6 of row 2 get NaN, +inf, -inf and -5 in all channels.
        for (int c = 0; c < 3; ++c) rgb[(2 * kWidth + 3 + k) * 3 + c] = bad[k];
    }
    ConnectFiles();
    const std::string path = folder / "damaged.tif";
    ASSERT_TRUE(WriteTiffFloatFile(path, kWidth, kHeight, rgb));
    double weights = 0.0;
    for (int j = 0; j < kHeight; ++j) weights += std::cos((0.5 - (j + 0.5) / kHeight) * kPi);
    // Row 2's centre latitude is (0.5 - 2.5 / 32) π. Its row mean drops from 1 to 1 - 4 / 64, and
    // this lowers the weighted mean by 4 · row2 / (64 · weights).
    const double row2 = std::cos((0.5 - 2.5 / kHeight) * kPi);
    const double expectedMean = 1.0 - 4.0 * row2 / (kWidth * weights);
    // Both loaders must clean the same texels. A sky width of 64 leaves the star map unreduced.
    for (bool moon : {true, false}) {
        const auto map = moon ? GetMoonMap(File(path)) : GetStarMap(File(path), kWidth);
        ASSERT_NE(map, nullptr);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const bool damaged = y == 2 && x >= 3 && x < 7;
                for (int c = 0; c < 3; ++c) {
                    ASSERT_EQ(map->pixels[(y * kWidth + x) * 3 + c], damaged ? 0.0f : 1.0f)
                        << moon << " " << x << "," << y;
                }
            }
        }
        EXPECT_NEAR(map->meanLuminance, expectedMean, 1e-12);
    }
}

// Rows of a 16384-wide virtual image: red NaN in even columns and 2 in odd ones, green -1 in
// row 0 and 4 below, blue the largest float.
int32_t DamagedWideRow(HostContext*, const HostBitmap*, int32_t, int32_t y, int32_t count,
                       void* buffer, int32_t, int32_t) {
    // With width 16384 the load halves the image, so each map texel averages a 2 × 2 block of
    // these rows.
    auto* out = static_cast<float*>(buffer);
    for (int32_t x = 0; x < count; ++x) {
        out[3 * x] = x % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : 2.0f;
        out[3 * x + 1] = y == 0 ? -1.0f : 4.0f;
        out[3 * x + 2] = std::numeric_limits<float>::max();
    }
    return 1;
}

TEST_F(SkyMapsTest, ReductionWhileReadingSkipsDamagedTexelsAndCannotOverflow) {
    virtualImage.width = 16384;
    virtualImage.height = 64;
    UseVirtualBitmaps(api);
    api.readBitmapRow = DamagedWideRow;
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    const auto map = GetMoonMap(File(kVirtualPath));
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->width, 8192);
    ASSERT_EQ(map->height, 32);
    for (int y : {0, 1, 31}) {
        for (int x : {0, 1, 8191}) {
            const float* texel = map->pixels.data() + (static_cast<size_t>(y) * 8192 + x) * 3;
            EXPECT_EQ(texel[0], 1.0f) << x << "," << y;                  // (0 + 2 + 0 + 2) / 4
            EXPECT_EQ(texel[1], y == 0 ? 2.0f : 4.0f) << x << "," << y;  // (0 + 0 + 4 + 4) / 4
            // Four largest floats sum beyond the float range, yet their average must still be the
            // largest float.
            EXPECT_EQ(texel[2], std::numeric_limits<float>::max()) << x << "," << y;
        }
    }
    EXPECT_TRUE(std::isfinite(map->meanLuminance));
}

TEST_F(SkyMapsTest, StarReductionOfTheBrightestRadianceTexelsStaysFinite) {
    // Every texel at the largest value RGBE holds, 255 x 2^(255 - 136): four of them overflow a
    // float sum.
    const std::string head = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 64 +X 128\n";
    std::vector<uint8_t> bytes(head.begin(), head.end());
    // Every byte is 255, so each texel has mantissas 255 and exponent byte 255.
    bytes.resize(bytes.size() + 128 * 64 * 4, 255);  // flat scanlines
    const std::string path = folder / "brightest.hdr";
    ASSERT_TRUE(WriteBytesFile(path, bytes));
    ConnectFiles();
    // 255 × 2^119, the value each texel must decode to.
    const float brightest = std::ldexp(255.0f, 119);
    const auto reduced = GetStarMap(File(path), 64);
    ASSERT_NE(reduced, nullptr);
    ASSERT_EQ(reduced->width, 64);
    // 128 wide to a sky of 64 averages 2 × 2 blocks, which must stay exactly at the brightest
    // value.
    for (float v : reduced->pixels) ASSERT_EQ(v, brightest);
    // The Rec. 709 weights sum to 1, so the mean of a uniform map equals its value.
    EXPECT_NEAR(reduced->meanLuminance, brightest, brightest * 1e-6);
}

TEST_F(SkyMapsTest, ParallelReductionMatchesTheSerialOne) {
    ConnectVirtual(2048, 1024);
    // A width of 2048 keeps the map unreduced, so full holds the source of the 512 reduction.
    const auto full = GetStarMap(File(kVirtualPath), 2048);
    const auto reduced = GetStarMap(File(kVirtualPath), 512);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(reduced, nullptr);
    StarMap serial;
    serial.width = 512;
    serial.height = 256;
    serial.pixels.assign(512u * 256u * 3u, 0.0f);
    // Factor 4, and 1/16 is one over the 4 × 4 texels of each block. Every row is reduced here in
    // order.
    const StarMapReduction reduction{full.get(), &serial, 4, 1.0f / 16.0f};
    for (int32_t r = 0; r < serial.height; ++r) ReduceStarMapRow(reduction, r);
    // The vectors must be equal bit for bit.
    EXPECT_EQ(reduced->pixels, serial.pixels);
}

// The console language is decided once per process: German in a process of its own.
[[noreturn]] void LoadInGerman(const std::string& good, const std::string& bad,
                               const std::string& small) {
    // The same init as the message language tests, with a "de-DE" host, so every line is in
    // German.
    HostContext host(0);
    standin::SetLanguage(host, "de-DE");
    HostApi api = standin::MakeHostApi(host);
    char file[] = HELIO_RESOURCE_DIR "/../helioscape.so";
    if (c4d_main(ENTRYMSG_INIT, &api, file, nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    // A good moon map, a missing star map, the good file as a star map and a too-short moon map.
    // That makes 1 + 2 + 1 + 2 = 6 lines.
    GetMoonMap(HostFilename(HostString(good)));
    GetStarMap(HostFilename(HostString(bad)), 1024);
    GetStarMap(HostFilename(HostString(good)), 1024);
    GetMoonMap(HostFilename(HostString(small)));
    const auto lines = standin::ConsoleLines(host);
    const bool ok =
        lines.size() == 6 &&
        lines[0].rfind("Helioscape: Mondkarte geladen (64 x 32, verkleinert auf 64 x 32) in ", 0) ==
            0 &&
        lines[1] == "Helioscape: Sternkarte konnte nicht geladen werden: " + bad &&
        lines[2] == "Helioscape: Grund: Datei nicht gefunden" &&
        lines[3].rfind("Helioscape: Sternkarte geladen (64 x 32, verkleinert auf 64 x 32) in ",
                       0) == 0 &&
        lines[4] == "Helioscape: Mondkarte konnte nicht geladen werden: " + small &&
        lines[5] == "Helioscape: Grund: 64 x 31 ist kleiner als die Mindestgröße 64 x 32";
    std::_Exit(ok ? 0 : 2);
}

TEST_F(SkyMapsTest, GermanLinesInAGermanHost) {
    // The threadsafe style runs the child from a fresh start of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string good = WriteUniformPng("gut.png", 64, 32, 5, 5, 5);
    const std::string small = WriteUniformPng("klein.png", 64, 31, 5, 5, 5);
    EXPECT_EXIT(LoadInGerman(good, folder / "fehlt.png", small), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace helio::testing
