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

// The GIF's palette: index i is (i, 255 - i, 7 i mod 256).
std::vector<uint8_t> GifPalette() {
    std::vector<uint8_t> palette;
    for (int i = 0; i < 256; ++i) {
        palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i * 7 % 256)});
    }
    return palette;
}
std::vector<uint8_t> GifIndices() {
    std::vector<uint8_t> indices;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) indices.push_back(Pattern8(x, y, 0));
    return indices;
}
float GifColour(int x, int y, int c) {
    return GifPalette()[Pattern8(x, y, 0) * 3 + c] / 255.0f;
}

bool WriteGif(const std::string& p) {
    return helio::testing::WriteGifFile(p, kW, kH, GifPalette(), GifIndices());
}
bool WriteBmp(const std::string& p) {
    return helio::testing::WriteBmpFile(p, kW, kH, MakeRgb<uint8_t>(Pattern8));
}
bool WriteTga(const std::string& p, bool runLength) {
    return helio::testing::WriteTgaFile(p, kW, kH, MakeRgb<uint8_t>(Pattern8), runLength);
}
bool WritePnm8(const std::string& p) {
    return helio::testing::WritePnmFile(p, kW, kH, 3, MakeRgb<uint16_t>(Pattern8), 255);
}
bool WritePnm16(const std::string& p) {
    std::vector<uint16_t> grey;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) grey.push_back(Pattern16(x, y, 0));
    return helio::testing::WritePnmFile(p, kW, kH, 1, grey, 65535);
}
bool WritePsd(const std::string& p) {
    return helio::testing::WritePsdFile(p, kW, kH, MakeRgb<uint8_t>(Pattern8));
}
bool WriteHdr(const std::string& p);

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
        FormatCase{"RadianceHdr", "h.hdr", WriteHdr, PatternFloat, 400.0f / 128},
        FormatCase{"Bmp", "i.bmp", WriteBmp,
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f},
        FormatCase{"Tga", "j.tga", [](const std::string& p) { return WriteTga(p, false); },
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f},
        FormatCase{"TgaRunLength", "k.tga", [](const std::string& p) { return WriteTga(p, true); },
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f},
        FormatCase{"Gif", "l.gif", WriteGif, GifColour, 1e-6f},
        FormatCase{"Ppm", "m.ppm", WritePnm8,
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f},
        FormatCase{"Pgm16", "n.pgm", WritePnm16,
                   [](int x, int y, int) { return Pattern16(x, y, 0) / 65535.0f; }, 1e-6f},
        FormatCase{"Psd", "o.psd", WritePsd,
                   [](int x, int y, int c) { return Pattern8(x, y, c) / 255.0f; }, 1e-6f}),
    [](const auto& c) { return std::string(c.param.name); });

bool WriteHdr(const std::string& p) {
    std::vector<uint8_t> bytes;
    return helio::EncodeHdr(HdrImage(), bytes) && helio::testing::WriteBytesFile(p, bytes);
}

TEST(BitmapFile, NonAsciiPathLoads) {
    TempFolder folder;
    const std::string path = folder / "Sternkarte_Ä_星.png";
    ASSERT_TRUE(helio::testing::WritePngFile(path, kW, kH, 3, MakeRgb<uint8_t>(Pattern8)));
    HostBitmap bitmap;
    EXPECT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_OK);
    EXPECT_EQ(bitmap.width, kW);
}

// A PNG signature and header chunk with a valid checksum declaring width x height.
std::vector<uint8_t> PngHeaderOnly(uint32_t width, uint32_t height, uint8_t colourType = 2) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height}) {
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(v >> s));
    }
    for (uint8_t v : {uint8_t{8}, colourType, uint8_t{0}, uint8_t{0}, uint8_t{0}}) {
        chunk.push_back(v);  // 8 bits per sample
    }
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

using FileMaker = std::function<bool(const std::string&)>;

// A file of the maker's, cut to the fraction of its bytes.
FileMaker Cut(FileMaker make, double fraction) {
    return [make, fraction](const std::string& p) {
        const size_t size = make(p) ? helio::testing::ReadBytesFile(p).size() : 0;
        return size > 0 && helio::testing::TruncateFile(p, static_cast<uint64_t>(size * fraction));
    };
}
// The file without its last bytes.
FileMaker CutBytes(FileMaker make, size_t bytes) {
    return [make, bytes](const std::string& p) {
        const size_t size = make(p) ? helio::testing::ReadBytesFile(p).size() : 0;
        return size > bytes && helio::testing::TruncateFile(p, size - bytes);
    };
}
// The maker's file with its declared size changed to width x height and its data cut to 300
// bytes after the header.
FileMaker Claiming(FileMaker make, uint32_t width, uint32_t height) {
    return [make, width, height](const std::string& p) {
        if (!make(p)) return false;
        std::vector<uint8_t> b = helio::testing::ReadBytesFile(p);
        const auto little = [&](size_t at, uint32_t v, int bytes) {
            for (int k = 0; k < bytes; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
        };
        const auto big = [&](size_t at, uint32_t v, int bytes) {
            for (int k = 0; k < bytes; ++k)
                b[at + k] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - k)));
        };
        size_t header = 0;
        if (b[0] == 'B' && b[1] == 'M') {
            little(18, width, 4);
            little(22, height, 4);
            header = 54;
        } else if (b[0] == 'P') {
            const std::string text(b.begin(), b.end());
            const size_t end = text.find("\n255\n");
            const std::string head =
                "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
            b.erase(b.begin(), b.begin() + static_cast<ptrdiff_t>(end + 5));
            b.insert(b.begin(), head.begin(), head.end());
            header = head.size();
        } else if (b[0] == '8' && b[1] == 'B') {
            big(14, height, 4);
            big(18, width, 4);
            header = 40;
        } else if (b[0] == 0xFF && b[1] == 0xD8) {
            // The frame header (SOF0): FF C0, length, precision, height, width.
            for (size_t i = 2; i + 9 < b.size(); ++i) {
                if (b[i] == 0xFF && b[i + 1] == 0xC0) {
                    big(i + 5, height, 2);
                    big(i + 7, width, 2);
                    header = i + 10;
                    break;
                }
            }
        } else {  // TGA
            little(12, width, 2);
            little(14, height, 2);
            header = 18;
        }
        b.resize(header + 300);
        return helio::testing::WriteBytesFile(p, b);
    };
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

INSTANTIATE_TEST_SUITE_P(Files, BitmapBadFiles,
                         ::
                             testing::Values(BadCase{"Missing",
                                                     [](const std::string&) { return false; },
                                                     IMAGERESULT_NOTEXISTING},
                                             BadCase{"Empty",
                                                     [](const std::string& p) {
                                                         return helio::testing::WriteBytesFile(p,
                                                                                               {});
                                                     },
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"Garbage",
                                                     [](const std::string& p) {
                                                         std::vector<uint8_t> junk(5000);
                                                         for (size_t i = 0; i < junk.size(); ++i)
                                                             junk[i] =
                                                                 static_cast<uint8_t>(i * 131 + 7);
                                                         return helio::testing::WriteBytesFile(
                                                             p, junk);
                                                     },
                                                     IMAGERESULT_WRONGTYPE},
                                             BadCase{"TruncatedPng",
                                                     [](const std::string& p) {
                                                         return helio::testing::WritePngFile(
                                                                    p, kW, kH, 3,
                                                                    MakeRgb<uint8_t>(Pattern8)) &&
                                                                helio::testing::TruncateFile(p,
                                                                                             200);
                                                     },
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedTiff",
                                                     [](const std::string& p) {
                                                         return helio::testing::WriteTiffFile(
                                                                    p, kW, kH,
                                                                    MakeRgb<uint8_t>(Pattern8)) &&
                                                                helio::testing::TruncateFile(p,
                                                                                             100);
                                                     },
                                                     IMAGERESULT_FILEERROR},
                                             // Declared dimensions far past any memory: refused
                                             // before anything is allocated.
                                             BadCase{"DimensionsPastMemory",
                                                     [](const std::string& p) {
                                                         return helio::testing::WriteBytesFile(
                                                             p, PngHeaderOnly(4000000, 4000000));
                                                     },
                                                     IMAGERESULT_OUTOFMEMORY},
                                             BadCase{"Folder",
                                                     [](const std::string& p) {
                                                         return std::filesystem::create_directory(
                                                             p);
                                                     },
                                                     IMAGERESULT_FILEERROR},
                                             // Cut short where the format shows what is missing:
                                             // the decoders would fill it in.
                                             BadCase{"TruncatedHdr", Cut(WriteHdr, 0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedHdrHalf", Cut(WriteHdr, 0.5),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedBmp", Cut(WriteBmp, 0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedBmpHalf", Cut(WriteBmp, 0.5),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedGif", Cut(WriteGif, 0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedGifHalf", Cut(WriteGif, 0.5),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedGifBeforeItsEnd",
                                                     CutBytes(WriteGif, 2), IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedTga",
                                                     Cut([](const std::string&
                                                                p) { return WriteTga(p, false); },
                                                         0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedTgaRunLength",
                                                     Cut([](const std::string&
                                                                p) { return WriteTga(p, true); },
                                                         0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedPpm", Cut(WritePnm8, 0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedPgm16", CutBytes(WritePnm16, 1),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedPsd", Cut(WritePsd, 0.99),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedTiffStrips",
                                                     Cut(
                                                         [](const std::string& p) {
                                                             return helio::testing::WriteTiffFile(
                                                                 p, kW, kH,
                                                                 MakeRgb<uint8_t>(Pattern8));
                                                         },
                                                         0.9),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"TruncatedJpeg",
                                                     Cut(
                                                         [](const std::string& p) {
                                                             return helio::testing::WriteJpegFile(
                                                                 p, kW, kH,
                                                                 MakeRgb<uint8_t>(Pattern8));
                                                         },
                                                         0.99),
                                                     IMAGERESULT_FILEERROR},
                                             // Declared sizes the file cannot hold, refused before
                                             // the pixels are allocated.
                                             BadCase{"PngClaiming16000Squared",
                                                     [](const std::string& p) {
                                                         return helio::testing::WriteBytesFile(
                                                             p, PngHeaderOnly(16000, 16000));
                                                     },
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{"BmpClaiming16000Squared",
                                                     Claiming(WriteBmp, 16000, 16000),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{
                                                 "TgaClaiming16000Squared",
                                                 Claiming(
                                                     [](const std::string& p) {
                                                         return WriteTga(p, false);
                                                     },
                                                     16000, 16000),
                                                 IMAGERESULT_FILEERROR},
                                             BadCase{"TgaRunLengthClaiming16000Squared",
                                                     Claiming(
                                                         [](const std::string& p) {
                                                             return WriteTga(p, true);
                                                         },
                                                         16000, 16000),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{
                                                 "PpmClaiming16000Squared",
                                                 Claiming(WritePnm8, 16000, 16000),
                                                 IMAGERESULT_FILEERROR},
                                             BadCase{
                                                 "PsdClaiming16000Squared",
                                                 Claiming(WritePsd, 16000, 16000),
                                                 IMAGERESULT_FILEERROR},
                                             BadCase{"JpegClaiming16000Squared",
                                                     Claiming(
                                                         [](const std::string& p) {
                                                             return helio::testing::WriteJpegFile(
                                                                 p, kW, kH,
                                                                 MakeRgb<uint8_t>(Pattern8));
                                                         },
                                                         16000, 16000),
                                                     IMAGERESULT_FILEERROR},
                                             BadCase{
                                                 "TiffClaiming10000Squared",
                                                 [](const std::string& p) {
                                                     return helio::testing::WriteTiffDeclaringFile(
                                                         p, 10000, 10000, 300);
                                                 },
                                                 IMAGERESULT_FILEERROR},
                                             // Past the host's pixel limit, whatever the file
                                             // holds.
                                             BadCase{"PngPastThePixelLimit",
                                                     [](const std::string& p) {
                                                         return helio::testing::WriteBytesFile(
                                                             p, PngHeaderOnly(17000, 17000, 0));
                                                     },
                                                     IMAGERESULT_OUTOFMEMORY},
                                             BadCase{
                                                 "TiffClaiming30000By15000",
                                                 [](const std::string& p) {
                                                     return helio::testing::WriteTiffDeclaringFile(
                                                         p, 30000, 15000, 300);
                                                 },
                                                 IMAGERESULT_OUTOFMEMORY},
                                             BadCase{"HdrClaiming70000Squared",
                                                     [](const std::string& p) {
                                                         const std::string head =
                                                             "#?RADIANCE\nFORMAT=32-bit_rle_"
                                                             "rgbe\n\n-Y 70000 +X 70000\n";
                                                         std::vector<uint8_t> bytes(head.begin(),
                                                                                    head.end());
                                                         bytes.resize(400, 2);
                                                         return helio::testing::WriteBytesFile(
                                                             p, bytes);
                                                     },
                                                     IMAGERESULT_OUTOFMEMORY}),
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
