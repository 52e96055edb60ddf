#include "host/bitmap_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"

namespace standin {
namespace {

using helio::testing::TempFolder;

constexpr int kW = 70;
constexpr int kH = 33;

// A pattern that distinguishes rows, columns and channels.
uint8_t Pattern8(int x, int y, int c) {
    return static_cast<uint8_t>((x * 3 + y * 7 + c * 85) % 256);
}
uint16_t Pattern16(int x, int y, int c) {
    return static_cast<uint16_t>((x * 911 + y * 353 + c * 21845) % 65536);
}
float PatternFloat(int x, int y, int c) {
    return 0.001f + x * 0.5f + y * 4.0f + c * 100.0f;
}

template <class T, class F>
std::vector<T> MakeRgb(F pattern) {
    std::vector<T> v;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) v.push_back(pattern(x, y, c));
    return v;
}

std::vector<float> ReadAll(const HostBitmap& b) {
    std::vector<float> all(static_cast<size_t>(b.width) * b.height * 3);
    for (int y = 0; y < b.height; ++y) {
        EXPECT_TRUE(ReadBitmapRowRgbFloat(b, 0, y, b.width, all.data() + y * b.width * 3));
    }
    return all;
}

struct FormatCase {
    const char* name;
    const char* file;
    std::function<bool(const std::string&)> write;
    std::function<float(int, int, int)> expected;
    float tolerance;
};

class BitmapFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BitmapFormats, LoadsSizeAndPixels) {
    const FormatCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder / c.file;
    ASSERT_TRUE(c.write(path));
    HostBitmap bitmap;
    ASSERT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_OK);
    ASSERT_EQ(bitmap.width, kW);
    ASSERT_EQ(bitmap.height, kH);
    const std::vector<float> all = ReadAll(bitmap);
    double worst = 0.0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const double d = std::abs(all[(y * kW + x) * 3 + ch] - c.expected(x, y, ch));
                worst = std::max(worst, d);
            }
    EXPECT_LE(worst, c.tolerance);
}

helio::SkyImage HdrImage() {
    helio::SkyImage image;
    image.width = kW;
    image.height = kH;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) image.pixels.push_back(PatternFloat(x, y, c));
    return image;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BitmapFormats,
    ::testing::Values(
        FormatCase{"Png8", "a.png",
                   [](const std::string& p) {
                       return helio::testing::WritePngFile(p, kW, kH, 3,
                                                           MakeRgb<uint8_t>(Pattern8));
                   },
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f},
        FormatCase{"Png16", "b.png",
                   [](const std::string& p) {
                       return helio::testing::WritePng16File(p, kW, kH, 3,
                                                             MakeRgb<uint16_t>(Pattern16));
                   },
                   [](int x, int y, int c) { return Pattern16(x, y, c) / 65535.0f; }, 1e-6f},
        FormatCase{"PngGrey", "g.png",
                   [](const std::string& p) {
                       std::vector<uint8_t> grey;
                       for (int y = 0; y < kH; ++y)
                           for (int x = 0; x < kW; ++x) grey.push_back(Pattern8(x, y, 0));
                       return helio::testing::WritePngFile(p, kW, kH, 1, grey);
                   },
                   [](int x, int y, int) { return Pattern8(x, y, 0) / 255.0f; }, 1e-6f},
        // A smooth image survives JPEG's quantisation within a few levels.
        FormatCase{"Jpeg", "c.jpg",
                   [](const std::string& p) {
                       return helio::testing::WriteJpegFile(
                           p, kW, kH, MakeRgb<uint8_t>([](int x, int y, int c) {
                               return static_cast<uint8_t>(60 + x + y + 20 * c);
                           }),
                           100);
                   },
                   [](int x, int y, int c) { return (60 + x + y + 20 * c) / 255.0f; }, 6.0f / 255},
        FormatCase{"Tiff8", "d.tif",
                   [](const std::string& p) {
                       return helio::testing::WriteTiffFile(p, kW, kH, MakeRgb<uint8_t>(Pattern8));
                   },
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f},
        FormatCase{"Tiff16", "e.tif",
                   [](const std::string& p) {
                       return helio::testing::WriteTiff16File(p, kW, kH,
                                                              MakeRgb<uint16_t>(Pattern16));
                   },
                   [](int x, int y, int c) { return Pattern16(x, y, c) / 65535.0f; }, 1e-6f},
        FormatCase{"TiffFloat", "f.tif",
                   [](const std::string& p) {
                       return helio::testing::WriteTiffFloatFile(p, kW, kH,
                                                                 MakeRgb<float>(PatternFloat));
                   },
                   PatternFloat, 0.0f},
        // RGBE keeps 8 mantissa bits of the largest channel.
        FormatCase{"RadianceHdr", "h.hdr",
                   [](const std::string& p) {
                       std::vector<uint8_t> bytes;
                       return helio::EncodeHdr(HdrImage(), bytes) &&
                              helio::testing::WriteBytesFile(p, bytes);
                   },
                   PatternFloat, 400.0f / 128}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(BitmapFile, NonAsciiPathLoads) {
    TempFolder folder;
    const std::string path = folder / "Sternkarte_Ä_星.png";
    ASSERT_TRUE(helio::testing::WritePngFile(path, kW, kH, 3, MakeRgb<uint8_t>(Pattern8)));
    HostBitmap bitmap;
    EXPECT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_OK);
    EXPECT_EQ(bitmap.width, kW);
}

// A PNG signature and header chunk with a valid checksum declaring width x height.
std::vector<uint8_t> PngHeaderOnly(uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height}) {
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(v >> s));
    }
    for (uint8_t v : {8, 2, 0, 0, 0}) chunk.push_back(v);  // 8-bit RGB
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : chunk) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (uint32_t v : {13u}) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    b.insert(b.end(), chunk.begin(), chunk.end());
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(crc >> s));
    return b;
}

struct BadCase {
    const char* name;
    std::function<bool(const std::string&)> make;  // false: leave the path absent
    int32_t expected;
};

class BitmapBadFiles : public ::testing::TestWithParam<BadCase> {};

TEST_P(BitmapBadFiles, FailWithTheirResultAndLeaveNothing) {
    TempFolder folder;
    const std::string path = folder / "map.img";
    GetParam().make(path);
    HostBitmap bitmap;
    EXPECT_EQ(LoadBitmapFromFile(bitmap, path), GetParam().expected);
    EXPECT_EQ(bitmap.width, 0);
    EXPECT_TRUE(bitmap.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BitmapBadFiles,
    ::testing::Values(
        BadCase{"Missing", [](const std::string&) { return false; }, IMAGERESULT_NOTEXISTING},
        BadCase{"Empty", [](const std::string& p) { return helio::testing::WriteBytesFile(p, {}); },
                IMAGERESULT_FILEERROR},
        BadCase{"Garbage",
                [](const std::string& p) {
                    std::vector<uint8_t> junk(5000);
                    for (size_t i = 0; i < junk.size(); ++i)
                        junk[i] = static_cast<uint8_t>(i * 131 + 7);
                    return helio::testing::WriteBytesFile(p, junk);
                },
                IMAGERESULT_WRONGTYPE},
        BadCase{"TruncatedPng",
                [](const std::string& p) {
                    return helio::testing::WritePngFile(p, kW, kH, 3, MakeRgb<uint8_t>(Pattern8)) &&
                           helio::testing::TruncateFile(p, 200);
                },
                IMAGERESULT_FILEERROR},
        BadCase{"TruncatedTiff",
                [](const std::string& p) {
                    return helio::testing::WriteTiffFile(p, kW, kH, MakeRgb<uint8_t>(Pattern8)) &&
                           helio::testing::TruncateFile(p, 100);
                },
                IMAGERESULT_FILEERROR},
        // Declared dimensions far past any memory: refused before anything is allocated.
        BadCase{"DimensionsPastMemory",
                [](const std::string& p) {
                    return helio::testing::WriteBytesFile(p, PngHeaderOnly(4000000, 4000000));
                },
                IMAGERESULT_OUTOFMEMORY},
        BadCase{"Folder", [](const std::string& p) { return std::filesystem::create_directory(p); },
                IMAGERESULT_FILEERROR}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(BitmapFile, RowReadsOutsideTheImageFail) {
    HostBitmap b;
    b.width = 4;
    b.height = 2;
    b.channels = 3;
    b.bytes.assign(4 * 2 * 3, 255);
    float row[3 * 5];
    struct Read {
        int32_t x, y, count;
        bool ok;
    };
    for (const Read r : {Read{0, 0, 4, true}, Read{1, 1, 3, true}, Read{0, 2, 4, false},
                         Read{-1, 0, 2, false}, Read{2, 0, 3, false}, Read{0, -1, 1, false}}) {
        EXPECT_EQ(ReadBitmapRowRgbFloat(b, r.x, r.y, r.count, row), r.ok)
            << r.x << "," << r.y << " +" << r.count;
    }
}

TEST(BitmapFile, ShippedIconIsARealTiff) {
    HostBitmap icon;
    ASSERT_EQ(LoadBitmapFromFile(icon, HELIO_RESOURCE_DIR "/helioscape.tif"), IMAGERESULT_OK);
    EXPECT_EQ(icon.width, 64);
    EXPECT_EQ(icon.height, 64);
}

}  // namespace
}  // namespace standin
