#include "host/bitmap_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/byte_hash.h"

namespace standin {
namespace {

using helio::testing::TempFolder;
using Bytes = std::vector<uint8_t>;
using FileMaker = std::function<bool(const std::string&)>;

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
// Smooth enough to survive JPEG's quantisation within a few levels.
uint8_t PatternSmooth(int x, int y, int c) {
    return static_cast<uint8_t>(60 + x + y + 20 * c);
}

template <class T, class F>
std::vector<T> MakeSamples(F pattern, int channels = 3) {
    std::vector<T> v;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < channels; ++c) v.push_back(pattern(x, y, c));
    return v;
}

std::vector<float> ReadAll(const HostBitmap& b) {
    std::vector<float> all(static_cast<size_t>(b.width) * b.height * 3);
    for (int y = 0; y < b.height; ++y) {
        EXPECT_TRUE(ReadBitmapRowRgbFloat(b, 0, y, b.width, all.data() + y * b.width * 3));
    }
    return all;
}

// ---- small valid files of every format the host reads ----

bool WritePng8(const std::string& p) {
    return helio::testing::WritePngFile(p, kW, kH, 3, MakeSamples<uint8_t>(Pattern8));
}
bool WritePng16(const std::string& p) {
    return helio::testing::WritePng16File(p, kW, kH, 3, MakeSamples<uint16_t>(Pattern16));
}
bool WritePngGrey(const std::string& p) {
    return helio::testing::WritePngFile(p, kW, kH, 1, MakeSamples<uint8_t>(Pattern8, 1));
}
bool WritePngRgbaInterlaced(const std::string& p) {
    return helio::testing::WritePngRgbaInterlacedFile(p, kW, kH, MakeSamples<uint8_t>(Pattern8, 4));
}
bool WriteJpeg(const std::string& p) {
    return helio::testing::WriteJpegFile(p, kW, kH, MakeSamples<uint8_t>(PatternSmooth), 100);
}
bool WriteJpegProgressive(const std::string& p) {
    return helio::testing::WriteJpegFile(p, kW, kH, MakeSamples<uint8_t>(PatternSmooth), 100, true);
}
bool WriteTiff8(const std::string& p) {
    return helio::testing::WriteTiffFile(p, kW, kH, MakeSamples<uint8_t>(Pattern8));
}
bool WriteTiff16(const std::string& p) {
    return helio::testing::WriteTiff16File(p, kW, kH, MakeSamples<uint16_t>(Pattern16));
}
bool WriteTiffFloat(const std::string& p) {
    return helio::testing::WriteTiffFloatFile(p, kW, kH, MakeSamples<float>(PatternFloat));
}
bool WriteHdr(const std::string& p) {
    helio::SkyImage image;
    image.width = kW;
    image.height = kH;
    image.pixels = MakeSamples<float>(PatternFloat);
    Bytes bytes;
    return helio::EncodeHdr(image, bytes) && helio::testing::WriteBytesFile(p, bytes);
}

float Expected8(int x, int y, int c) {
    return Pattern8(x, y, c) / 255.0f;
}

bool WriteJpegGrey(const std::string& p) {
    return helio::testing::WriteJpegCodedFile(p, kW, kH, 1, MakeSamples<uint8_t>(PatternSmooth, 1),
                                              helio::testing::JpegEntropy::kHuffman, 100);
}
bool WriteJpegArithmetic(const std::string& p) {
    return helio::testing::WriteJpegCodedFile(p, kW, kH, 3, MakeSamples<uint8_t>(PatternSmooth),
                                              helio::testing::JpegEntropy::kArithmetic, 100);
}

// Half-float bit patterns over every exponent but the one of infinities and NaNs.
uint16_t PatternHalfBits(int x, int y, int c) {
    const uint16_t bits = Pattern16(x, y, c);
    return (bits & 0x7C00u) == 0x7C00u ? static_cast<uint16_t>(bits & ~0x4000u) : bits;
}
// The value of a half float by its definition: sign, 5 exponent bits of bias 15, 10 mantissa
// bits; subnormal below the least exponent.
float HalfValue(uint16_t bits) {
    const double sign = (bits & 0x8000u) != 0 ? -1.0 : 1.0;
    const int exponent = (bits >> 10) & 31;
    const int mantissa = bits & 1023;
    return static_cast<float>(exponent == 0
                                  ? sign * std::ldexp(mantissa / 1024.0, -14)
                                  : sign * std::ldexp(1.0 + mantissa / 1024.0, exponent - 15));
}
uint32_t Pattern32(int x, int y, int c) {
    return static_cast<uint32_t>(x) * 61358013u + static_cast<uint32_t>(y) * 1140071481u +
           static_cast<uint32_t>(c) * 1431655765u;
}

// A TIFF of kW x kH in layout, whose samples of type T come from pattern over the layout's
// channels.
template <class T, class F>
FileMaker TiffOf(helio::testing::TiffLayout layout, F pattern) {
    layout.bits = sizeof(T) * 8;
    return [layout, pattern](const std::string& p) {
        const std::vector<T> samples = MakeSamples<T>(pattern, layout.channels);
        Bytes bytes(samples.size() * sizeof(T));
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return helio::testing::WriteTiffLayoutFile(p, kW, kH, layout, bytes);
    };
}
constexpr uint16_t kUint = 1;
constexpr uint16_t kFloat = 3;
constexpr uint16_t kLzw = 5;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kJpeg = 7;
constexpr uint16_t kPalette = 3;
constexpr uint16_t kYCbCr = 6;
helio::testing::TiffLayout Layout(uint16_t format, uint16_t channels, bool tiled, bool separate,
                                  uint16_t compression = 1) {
    helio::testing::TiffLayout l;
    l.format = format;
    l.channels = channels;
    l.tiled = tiled;
    l.separate = separate;
    l.compression = compression;
    return l;
}

TEST(BitmapFile, NonAsciiPathLoads) {
    TempFolder folder;
    const std::string path = folder / "Sternkarte_Ä_星.png";
    ASSERT_TRUE(WritePng8(path));
    HostBitmap bitmap;
    EXPECT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_OK);
    EXPECT_EQ(bitmap.width, kW);
}

FileMaker FileOf(Bytes bytes) {
    return [bytes](const std::string& p) { return helio::testing::WriteBytesFile(p, bytes); };
}
// The maker's file changed in place by patch.
FileMaker Patched(FileMaker make, std::function<bool(Bytes&)> patch) {
    return [make, patch](const std::string& p) {
        if (!make(p)) return false;
        Bytes b = helio::testing::ReadBytesFile(p);
        return patch(b) && helio::testing::WriteBytesFile(p, b);
    };
}

// ---- declared sizes changed in place ----

uint32_t PngCrc(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}
void PutBig(Bytes& b, size_t at, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - k)));
}
void PutLittle(Bytes& b, size_t at, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// The header chunk follows the signature: length, "IHDR", width, height, ..., its checksum.
bool ClaimPng(Bytes& b, uint32_t width, uint32_t height) {
    if (b.size() < 33 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return false;
    PutBig(b, 16, width, 4);
    PutBig(b, 20, height, 4);
    PutBig(b, 29, PngCrc(b.data() + 12, 17), 4);
    return true;
}
// The frame header (SOF0 baseline, SOF2 progressive, SOF9 arithmetic): FF Cn, length,
// precision, height, width.
bool ClaimJpeg(Bytes& b, uint32_t width, uint32_t height) {
    for (size_t i = 2; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2 || b[i + 1] == 0xC9)) {
            PutBig(b, i + 5, height, 2);
            PutBig(b, i + 7, width, 2);
            return true;
        }
    }
    return false;
}
// The first directory of a little-endian TIFF: the width and length entries, SHORT or LONG.
bool ClaimTiff(Bytes& b, uint32_t width, uint32_t height) {
    const auto little = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + k];
        return v;
    };
    if (b.size() < 8 || b[0] != 'I') return false;
    const size_t directory = little(4, 4);
    if (directory + 2 > b.size()) return false;
    const uint32_t entries = little(directory, 2);
    int patched = 0;
    for (uint32_t e = 0; e < entries && directory + 2 + 12 * (e + 1) <= b.size(); ++e) {
        const size_t at = directory + 2 + 12 * e;
        const uint32_t tag = little(at, 2);
        if (tag != 256 && tag != 257) continue;
        const uint32_t value = tag == 256 ? width : height;
        const bool isShort = little(at + 2, 2) == 3;
        if (isShort && value > 0xFFFF) return false;
        PutLittle(b, at + 8, value, isShort ? 2 : 4);
        ++patched;
    }
    return patched == 2;
}
// The first directory's entry of tag from is made one of tag to (the entries stay sorted when
// both are past every other entry).
bool RenumberTiffTag(Bytes& b, uint32_t from, uint32_t to) {
    if (b.size() < 8 || b[0] != 'I') return false;
    const auto little = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int k = bytes - 1; k >= 0; --k) v = v << 8 | b[at + k];
        return v;
    };
    const size_t directory = little(4, 4);
    if (directory + 2 > b.size()) return false;
    const uint32_t entries = little(directory, 2);
    for (uint32_t e = 0; e < entries && directory + 2 + 12 * (e + 1) <= b.size(); ++e) {
        const size_t at = directory + 2 + 12 * e;
        if (little(at, 2) == from) {
            PutLittle(b, at, to, 2);
            return true;
        }
    }
    return false;
}
helio::testing::TiffLayout Photometric(helio::testing::TiffLayout layout, uint16_t photometric) {
    layout.photometric = photometric;
    return layout;
}
helio::testing::TiffLayout WithCopyright(helio::testing::TiffLayout layout) {
    layout.copyright = true;
    return layout;
}
// The JFIF header: FF E0, length, "JFIF\0", major and minor version.
bool SetJfifVersion(Bytes& b, uint8_t major, uint8_t minor) {
    if (b.size() < 13 || b[2] != 0xFF || b[3] != 0xE0 || std::memcmp(&b[6], "JFIF", 5) != 0) {
        return false;
    }
    b[11] = major;
    b[12] = minor;
    return true;
}
bool ClaimHdr(Bytes& b, uint32_t width, uint32_t height) {
    const std::string text(b.begin(), b.end());
    const size_t start = text.find("\n-Y ");
    const size_t end = start == std::string::npos ? start : text.find('\n', start + 1);
    if (end == std::string::npos) return false;
    const std::string line = "\n-Y " + std::to_string(height) + " +X " + std::to_string(width);
    b.erase(b.begin() + static_cast<ptrdiff_t>(start), b.begin() + static_cast<ptrdiff_t>(end));
    b.insert(b.begin() + static_cast<ptrdiff_t>(start), line.begin(), line.end());
    return true;
}

// ---- every accepted format: whole, cut short and declaring other sizes ----

struct AcceptedFormat {
    const char* name;
    FileMaker write;  // a small valid file
    std::function<float(int, int, int)> expected;
    float tolerance;
    size_t signatureBytes;  // a copy cut inside the signature is not recognisable
    std::function<bool(Bytes&, uint32_t, uint32_t)> claim;
    uint64_t decodedBytesPerPixel;
    // The result of a copy declaring 1024 x 1024 whose data ends early but in order. An
    // arithmetic-coded JPEG may end its data before the last blocks, which are then zero by
    // the standard's convention: no decoder can tell such a copy from a good file.
    int32_t resultOfALargerClaim = IMAGERESULT_FILESTRUCTURE;
    // The result of copies declaring sizes past the limit. libtiff refuses to open a tiled file
    // whose tile offsets are fewer than its declared size needs: damaged, before any size is
    // weighed.
    int32_t resultOfAHugeClaim = IMAGERESULT_OUTOFMEMORY;
};

void PrintTo(const AcceptedFormat& c, std::ostream* out) {
    *out << c.name;
}

class BitmapFormats : public ::testing::TestWithParam<AcceptedFormat> {};

TEST_P(BitmapFormats, LoadsSizeAndPixels) {
    const AcceptedFormat& c = GetParam();
    TempFolder folder;
    const std::string path = folder / "image";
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

struct Claim {
    uint32_t width;
    uint32_t height;
    int32_t expected;
};

// Each copy fails with its result and leaves nothing behind; under the sanitizers, none reads
// past the data.
TEST_P(BitmapFormats, CutAndResizedCopiesFailWithTheirResult) {
    const AcceptedFormat& format = GetParam();
    TempFolder folder;
    const std::string path = folder / "map";
    ASSERT_TRUE(format.write(path));
    const Bytes whole = helio::testing::ReadBytesFile(path);
    HostBitmap bitmap;

    const size_t n = whole.size();
    const size_t s = format.signatureBytes;
    for (size_t keep :
         std::set<size_t>{0, 1, s - 1, s, s + 1, n / 4, n / 2, 3 * n / 4, n - 2, n - 1}) {
        ASSERT_TRUE(helio::testing::WriteBytesFile(
            path, Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep))));
        EXPECT_EQ(LoadBitmapFromFile(bitmap, path),
                  keep < s ? IMAGERESULT_WRONGTYPE : IMAGERESULT_FILESTRUCTURE)
            << keep << " of " << n << " bytes";
        EXPECT_TRUE(bitmap.bytes.empty());
        EXPECT_EQ(bitmap.width, 0);
    }

    const Claim claims[] = {
        {16384, 16384, format.resultOfAHugeClaim},  // past the limit whatever the file holds
        {65500, 65500, format.resultOfAHugeClaim},  // the largest a JPEG can declare
        {0, kH, IMAGERESULT_FILESTRUCTURE},        {kW, 0, IMAGERESULT_FILESTRUCTURE},
        {1024, 1024, format.resultOfALargerClaim},  // within the limit; the data is not there
    };
    for (const Claim& c : claims) {
        Bytes claimed = whole;
        ASSERT_TRUE(format.claim(claimed, c.width, c.height)) << c.width << " x " << c.height;
        ASSERT_TRUE(helio::testing::WriteBytesFile(path, claimed));
        // A size past the limit is refused before its pixels are asked for.
        const uint64_t pixelBytes = c.expected == IMAGERESULT_OUTOFMEMORY
                                        ? uint64_t{c.width} * c.height * format.decodedBytesPerPixel
                                        : 0;
        helio::testing::ScopedAllocationFailure pixels(pixelBytes, -1);
        EXPECT_EQ(LoadBitmapFromFile(bitmap, path), c.expected) << c.width << " x " << c.height;
        EXPECT_EQ(pixels.Failed(), 0) << c.width << " x " << c.height;
        EXPECT_EQ(bitmap.bytes.empty(), c.expected != IMAGERESULT_OK);
    }
}

constexpr size_t kPngSignatureBytes = 8;
constexpr size_t kJpegSignatureBytes = 3;  // FF D8 FF
constexpr size_t kTiffSignatureBytes = 4;  // II*\0
constexpr size_t kHdrSignatureBytes = 11;  // "#?RADIANCE\n"

float Expected16(int x, int y, int c) {
    return Pattern16(x, y, c) / 65535.0f;
}
float ExpectedSmooth(int x, int y, int c) {
    return PatternSmooth(x, y, c) / 255.0f;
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

// A tiled TIFF: see resultOfAHugeClaim.
AcceptedFormat Tiled(AcceptedFormat format) {
    format.resultOfAHugeClaim = IMAGERESULT_FILESTRUCTURE;
    return format;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BitmapFormats,
    ::testing::Values(
        AcceptedFormat{"Png8", WritePng8, Expected8, 1e-6f, kPngSignatureBytes, ClaimPng, 3},
        AcceptedFormat{"Png16", WritePng16, Expected16, 1e-6f, kPngSignatureBytes, ClaimPng, 6},
        AcceptedFormat{"PngGrey", WritePngGrey,
                       [](int x, int y, int) { return Expected8(x, y, 0); }, 1e-6f,
                       kPngSignatureBytes, ClaimPng, 1},
        // The passes are put together and the alpha is dropped.
        AcceptedFormat{"PngRgbaInterlaced", WritePngRgbaInterlaced, Expected8, 1e-6f,
                       kPngSignatureBytes, ClaimPng, 3},
        AcceptedFormat{"Jpeg", WriteJpeg, ExpectedSmooth, 6.0f / 255, kJpegSignatureBytes,
                       ClaimJpeg, 3},
        AcceptedFormat{"JpegProgressive", WriteJpegProgressive, ExpectedSmooth, 6.0f / 255,
                       kJpegSignatureBytes, ClaimJpeg, 3},
        // The RGBA reader's raster is 4 bytes a pixel.
        AcceptedFormat{"Tiff8", WriteTiff8, Expected8, 1e-6f, kTiffSignatureBytes, ClaimTiff, 4},
        AcceptedFormat{"Tiff16", WriteTiff16, Expected16, 1e-6f, kTiffSignatureBytes, ClaimTiff, 6},
        AcceptedFormat{"TiffFloat", WriteTiffFloat, PatternFloat, 0.0f, kTiffSignatureBytes,
                       ClaimTiff, 12},
        // RGBE keeps 8 mantissa bits of the largest channel.
        AcceptedFormat{"RadianceHdr", WriteHdr, PatternFloat, 400.0f / 128, kHdrSignatureBytes,
                       ClaimHdr, 12},
        AcceptedFormat{"JpegGrey", WriteJpegGrey,
                       [](int x, int y, int) { return ExpectedSmooth(x, y, 0); }, 6.0f / 255,
                       kJpegSignatureBytes, ClaimJpeg, 1},
        AcceptedFormat{"JpegArithmetic", WriteJpegArithmetic, ExpectedSmooth, 6.0f / 255,
                       kJpegSignatureBytes, ClaimJpeg, 3, IMAGERESULT_OK},
        // A revision 2.1 JFIF header: libjpeg warns, the pixels are whole.
        AcceptedFormat{"JpegOfAnUnknownJfifRevision",
                       Patched(WriteJpeg, [](Bytes& b) { return SetJfifVersion(b, 2, 1); }),
                       ExpectedSmooth, 6.0f / 255, kJpegSignatureBytes, ClaimJpeg, 3},
        // TIFF at the file's own precision: 16-bit integers stay 16-bit, half and double
        // floats read as float, 32-bit integers as value / (2^32 - 1); tiles cut at the
        // image's edge, planes put together, alpha dropped.
        Tiled(AcceptedFormat{"Tiff16Tiled",
                             TiffOf<uint16_t>(Layout(kUint, 3, true, false), Pattern16), Expected16,
                             0.0f, kTiffSignatureBytes, ClaimTiff, 6}),
        AcceptedFormat{"Tiff16SeparateDeflate",
                       TiffOf<uint16_t>(Layout(kUint, 3, false, true, kDeflate), Pattern16),
                       Expected16, 0.0f, kTiffSignatureBytes, ClaimTiff, 6},
        Tiled(AcceptedFormat{"Tiff16GreyAlphaTiledSeparate",
                             TiffOf<uint16_t>(Layout(kUint, 2, true, true), Pattern16),
                             [](int x, int y, int) { return Expected16(x, y, 0); }, 0.0f,
                             kTiffSignatureBytes, ClaimTiff, 4}),
        AcceptedFormat{"Tiff16Rgba", TiffOf<uint16_t>(Layout(kUint, 4, false, false), Pattern16),
                       Expected16, 0.0f, kTiffSignatureBytes, ClaimTiff, 8},
        Tiled(AcceptedFormat{"Tiff8TiledSeparate",
                             TiffOf<uint8_t>(Layout(kUint, 3, true, true, kLzw), Pattern8),
                             Expected8, 0.0f, kTiffSignatureBytes, ClaimTiff, 4}),
        AcceptedFormat{"Tiff32Unsigned",
                       TiffOf<uint32_t>(Layout(kUint, 3, false, false), Pattern32),
                       [](int x, int y, int c) {
                           return static_cast<float>(Pattern32(x, y, c) / 4294967295.0);
                       },
                       0.0f, kTiffSignatureBytes, ClaimTiff, 12},
        Tiled(AcceptedFormat{"TiffFloatTiledDeflate",
                             TiffOf<float>(Layout(kFloat, 3, true, false, kDeflate), PatternFloat),
                             PatternFloat, 0.0f, kTiffSignatureBytes, ClaimTiff, 12}),
        AcceptedFormat{"TiffFloatSeparate",
                       TiffOf<float>(Layout(kFloat, 3, false, true, kLzw), PatternFloat),
                       PatternFloat, 0.0f, kTiffSignatureBytes, ClaimTiff, 12},
        AcceptedFormat{"TiffFloatGreyAlpha",
                       TiffOf<float>(Layout(kFloat, 2, false, false), PatternFloat),
                       [](int x, int y, int) { return PatternFloat(x, y, 0); }, 0.0f,
                       kTiffSignatureBytes, ClaimTiff, 8},
        Tiled(AcceptedFormat{"TiffFloatGrey",
                             TiffOf<float>(Layout(kFloat, 1, true, false), PatternFloat),
                             [](int x, int y, int) { return PatternFloat(x, y, 0); }, 0.0f,
                             kTiffSignatureBytes, ClaimTiff, 4}),
        Tiled(AcceptedFormat{"TiffFloatRgbaTiledSeparate",
                             TiffOf<float>(Layout(kFloat, 4, true, true), PatternFloat),
                             PatternFloat, 0.0f, kTiffSignatureBytes, ClaimTiff, 16}),
        AcceptedFormat{"TiffDouble",
                       TiffOf<double>(Layout(kFloat, 3, false, false, kDeflate),
                                      [](int x, int y, int c) {
                                          return static_cast<double>(PatternFloat(x, y, c));
                                      }),
                       PatternFloat, 0.0f, kTiffSignatureBytes, ClaimTiff, 12},
        AcceptedFormat{"TiffHalf",
                       TiffOf<uint16_t>(Layout(kFloat, 3, false, false), PatternHalfBits),
                       [](int x, int y, int c) { return HalfValue(PatternHalfBits(x, y, c)); },
                       0.0f, kTiffSignatureBytes, ClaimTiff, 12},
        // Through libtiff's RGBA reader.
        AcceptedFormat{
            "TiffPalette",
            TiffOf<uint8_t>(Photometric(Layout(kUint, 1, false, false, kLzw), kPalette), Pattern8),
            [](int x, int y, int c) { return GifPalette()[Pattern8(x, y, 0) * 3u + c] / 255.0f; },
            0.0f, kTiffSignatureBytes, ClaimTiff, 4},
        Tiled(AcceptedFormat{
            "TiffJpegYCbCr",
            TiffOf<uint8_t>(Photometric(Layout(kUint, 3, true, false, kJpeg), kYCbCr),
                            PatternSmooth),
            // The chroma is subsampled 2 x 2 and the edge tiles are padded with black.
            ExpectedSmooth, 20.0f / 255, kTiffSignatureBytes, ClaimTiff, 4}),
        Tiled(AcceptedFormat{"TiffHalfGreyTiledSeparateAlpha",
                             TiffOf<uint16_t>(Layout(kFloat, 2, true, true, kLzw), PatternHalfBits),
                             [](int x, int y, int) { return HalfValue(PatternHalfBits(x, y, 0)); },
                             0.0f, kTiffSignatureBytes, ClaimTiff, 8})),
    [](const auto& c) { return std::string(c.param.name); });

// A tag that libtiff does not know makes it warn; the pixels are all there and load. (The
// JFIF revision that libjpeg does not know is a case of the table above.)
TEST(BitmapFile, AnUnknownTiffTagLeavesTheFileLoading) {
    TempFolder folder;
    const std::string path = folder / "map.tif";
    ASSERT_TRUE(Patched(TiffOf<float>(WithCopyright(Layout(kFloat, 3, false, false)), PatternFloat),
                        [](Bytes& b) { return RenumberTiffTag(b, 33432, 65000); })(path));
    HostBitmap bitmap;
    ASSERT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_OK);
    ASSERT_EQ(bitmap.width, kW);
    ASSERT_EQ(bitmap.height, kH);
    const std::vector<float> all = ReadAll(bitmap);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(all[(y * kW + x) * 3 + c], PatternFloat(x, y, c));
}

// FNV-1a over the bytes of the float rows: the pixels exactly as a reader gets them.
uint64_t PixelHash(const HostBitmap& b) {
    const std::vector<float> all = ReadAll(b);
    return helio::testing::Fnv1a64(all.data(), all.size() * sizeof(float));
}

struct PinnedFile {
    const char* name;
    FileMaker write;
    uint64_t hash;
};

// The files the host loaded before its TIFF and JPEG readers were widened give the same float
// rows, bit for bit (the hashes were taken from the earlier readers). The JPEGs depend on
// libjpeg's encoder and decoder as well, so a new libjpeg may change those two.
TEST(BitmapFile, FilesThatLoadedBeforeKeepTheirPixels) {
    const PinnedFile cases[] = {
        {"Png8", WritePng8, 3221323467660660150u},
        {"Png16", WritePng16, 8942783029706828067u},
        {"PngGrey", WritePngGrey, 2975796440477542717u},
        {"PngRgbaInterlaced", WritePngRgbaInterlaced, 3221323467660660150u},
        {"Jpeg", WriteJpeg, 11375578022812666120u},
        {"JpegProgressive", WriteJpegProgressive, 11375578022812666120u},
        {"Tiff8", WriteTiff8, 3221323467660660150u},
        {"Tiff16", WriteTiff16, 8942783029706828067u},
        {"TiffFloat", WriteTiffFloat, 8614445460850132398u},
        {"RadianceHdr", WriteHdr, 8719174003861637397u},
        // 8-bit RGBA with unassociated alpha, through libtiff's RGBA reader, which multiplies
        // the colours by the alpha.
        {"Tiff8RgbaTiled", TiffOf<uint8_t>(Layout(kUint, 4, true, false), Pattern8),
         5834964149502785694u},
        {"the shipped icon",
         [](const std::string& p) {
             return std::filesystem::copy_file(HELIO_RESOURCE_DIR "/helioscape.tif", p);
         },
         10221254120814294942u},
    };
    TempFolder folder;
    for (const PinnedFile& c : cases) {
        const std::string path = folder / c.name;
        ASSERT_TRUE(c.write(path)) << c.name;
        HostBitmap bitmap;
        ASSERT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_OK) << c.name;
        EXPECT_EQ(PixelHash(bitmap), c.hash) << c.name;
    }
}

// ---- files of formats the host does not read ----

// Softimage PIC: magic, version, an 80-byte comment, "PICT", width, height, ratio, fields,
// padding, then one channel packet (not chained, 8 bits, mixed run-length, R G B) and runs of
// 64 pixels, cut to size bytes.
Bytes SoftimagePic(uint16_t width, uint16_t height, size_t size) {
    Bytes b = {0x53, 0x80, 0xF6, 0x34, 0x40, 0x6D, 0x70, 0xA4};
    b.resize(88, 0);
    b.insert(b.end(), {'P', 'I', 'C', 'T'});
    b.resize(104, 0);
    PutBig(b, 92, width, 2);
    PutBig(b, 94, height, 2);
    b.insert(b.end(), {0, 8, 2, 0xE0});
    while (b.size() < size) b.insert(b.end(), {127 + 64, 10, 20, 30});
    b.resize(size);
    return b;
}
// GIF89a: a 16384 x 16384 screen with a two-colour palette and one 1 x 1 frame, 35 bytes.
Bytes GifOfAHugeScreen() {
    return {'G', 'I',  'F', '8', '9', 'a', 0x00, 0x40, 0x00, 0x40, 0x80, 0, 0, 0,    0, 0, 255, 255,
            255, 0x2C, 0,   0,   0,   0,   1,    0,    1,    0,    0,    2, 2, 0x44, 1, 0, 0x3B};
}

// The frame header's marker (FF Cn) and sample precision of a baseline JPEG.
bool JpegFrame(Bytes& b, uint8_t marker, uint8_t precision) {
    for (size_t i = 2; i + 4 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 1] = marker;
            b[i + 4] = precision;
            return true;
        }
    }
    return false;
}

struct OtherFile {
    const char* name;
    FileMaker make;
};

TEST(BitmapFile, FormatsTheHostDoesNotReadAreOfTheWrongType) {
    const std::string text = "star map\n";
    const OtherFile cases[] = {
        {"Softimage PIC, 124 bytes, cut short", FileOf(SoftimagePic(64, 32, 124))},
        {"Softimage PIC, 124 bytes, claiming 16384 x 16384",
         FileOf(SoftimagePic(16384, 16384, 124))},
        {"GIF, 35 bytes, a 16384 x 16384 screen", FileOf(GifOfAHugeScreen())},
        {"GIF",
         [](const std::string& p) {
             return helio::testing::WriteGifFile(p, kW, kH, GifPalette(),
                                                 MakeSamples<uint8_t>(Pattern8, 1));
         }},
        {"BMP",
         [](const std::string& p) {
             return helio::testing::WriteBmpFile(p, kW, kH, MakeSamples<uint8_t>(Pattern8));
         }},
        {"TGA, run-length coded",
         [](const std::string& p) {
             return helio::testing::WriteTgaFile(p, kW, kH, MakeSamples<uint8_t>(Pattern8), true);
         }},
        {"PSD",
         [](const std::string& p) {
             return helio::testing::WritePsdFile(p, kW, kH, MakeSamples<uint8_t>(Pattern8));
         }},
        {"PPM",
         [](const std::string& p) {
             return helio::testing::WritePnmFile(p, kW, kH, 3, MakeSamples<uint16_t>(Pattern8),
                                                 255);
         }},
        {"JPEG of 12-bit samples",
         Patched(WriteJpeg, [](Bytes& b) { return JpegFrame(b, 0xC1, 12); })},
        {"lossless JPEG", Patched(WriteJpeg, [](Bytes& b) { return JpegFrame(b, 0xC3, 8); })},
        {"TIFF of signed 16-bit integers", TiffOf<uint16_t>(Layout(2, 3, false, false), Pattern16)},
        {"float TIFF in CMYK",
         [](const std::string& p) {
             helio::testing::TiffLayout l = Layout(kFloat, 4, false, false);
             l.photometric = 5;  // separated
             return TiffOf<float>(l, PatternFloat)(p);
         }},
        {"float TIFF of white as zero",
         [](const std::string& p) {
             helio::testing::TiffLayout l = Layout(kFloat, 1, false, false);
             l.photometric = 0;
             return TiffOf<float>(l, PatternFloat)(p);
         }},
        {"OpenEXR signature", FileOf({0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0})},
        {"WebP signature", FileOf({'R', 'I', 'F', 'F', 26, 0, 0, 0, 'W', 'E', 'B', 'P'})},
        {"a Radiance-like header of another program",
         FileOf({'#', '?', 'P', 'I', 'C', 'T', 'U', 'R', 'E', '\n'})},
        {"text", FileOf(Bytes(text.begin(), text.end()))},
        {"empty", FileOf({})},
    };
    TempFolder folder;
    for (const OtherFile& c : cases) {
        const std::string path = folder / "map.img";
        ASSERT_TRUE(c.make(path)) << c.name;
        HostBitmap bitmap;
        EXPECT_EQ(LoadBitmapFromFile(bitmap, path), IMAGERESULT_WRONGTYPE) << c.name;
        EXPECT_TRUE(bitmap.bytes.empty()) << c.name;
    }
}

// ---- files that are no image, and sizes for the limit ----

// A PNG signature, a header chunk declaring width x height and the start of a data chunk that
// the file does not hold.
Bytes PngHeaderOnly(uint32_t width, uint32_t height, uint8_t colourType = 2) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    b.resize(33, 0);
    b[24] = 8;  // bits per sample
    b[25] = colourType;
    ClaimPng(b, width, height);
    b.insert(b.end(), {0, 1, 0, 0, 'I', 'D', 'A', 'T'});
    return b;
}

// A TIFF declaring width x height in one strip of 200 bytes of Deflate stream.
FileMaker DeflateTiff(uint32_t width, uint32_t height, uint16_t bitsPerSample = 8) {
    return [=](const std::string& p) {
        return helio::testing::WriteTiffDeclaringFile(
            p, width, height, 200, helio::testing::TiffCoding::kDeflate, bitsPerSample);
    };
}

// ---- damaged files of the formats the host reads ----

// Where the first scan's coded data starts: after the SOS marker segment.
size_t JpegScanStart(const Bytes& b) {
    for (size_t i = 2; i + 3 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xDA) return i + 2 + (size_t{b[i + 2]} << 8 | b[i + 3]);
    }
    return 0;
}
// The first scan cut after keep bytes and the file closed with an end marker there.
bool CutJpegScan(Bytes& b, size_t keep) {
    const size_t start = JpegScanStart(b);
    if (start == 0 || start + keep + 2 > b.size()) return false;
    b.resize(start + keep);
    b.insert(b.end(), {0xFF, 0xD9});
    return true;
}
// Bytes that belong to no marker segment, between the last scan and the end marker.
bool StrayBytesBeforeTheEnd(Bytes& b) {
    if (b.size() < 4 || b[b.size() - 2] != 0xFF || b.back() != 0xD9) return false;
    b.insert(b.end() - 2, {0x12, 0x34, 0x56});
    return true;
}
// The scan starts with runs of one bits, which no Huffman table codes.
bool BadHuffmanCode(Bytes& b) {
    const size_t start = JpegScanStart(b);
    if (start == 0 || start + 8 > b.size()) return false;
    for (size_t i = 0; i < 8; i += 2) {
        b[start + i] = 0xFF;
        b[start + i + 1] = 0x00;  // a stuffed FF, data rather than a marker
    }
    return true;
}
// The image data in one IDAT chunk, its Deflate stream cut to keep bytes, with a checksum
// that fits the cut chunk.
bool CutPngData(Bytes& b, size_t keep) {
    if (!helio::testing::EditPngImageData(b, [](Bytes&) {})) return false;
    for (size_t at = 8; at + 12 <= b.size();) {
        const uint32_t length = uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
                                uint32_t{b[at + 2]} << 8 | b[at + 3];
        if (std::memcmp(&b[at + 4], "IDAT", 4) == 0) {
            if (keep >= length) return false;
            b.erase(b.begin() + static_cast<ptrdiff_t>(at + 8 + keep),
                    b.begin() + static_cast<ptrdiff_t>(at + 8 + length));
            PutBig(b, at, static_cast<uint32_t>(keep), 4);
            PutBig(b, at + 8 + keep, PngCrc(&b[at + 4], keep + 4), 4);
            return true;
        }
        at += 12 + size_t{length};
    }
    return false;
}
bool BadPngDataChecksum(Bytes& b) {
    for (size_t at = 8; at + 12 <= b.size();) {
        const uint32_t length = uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 |
                                uint32_t{b[at + 2]} << 8 | b[at + 3];
        if (std::memcmp(&b[at + 4], "IDAT", 4) == 0 && at + 12 + length <= b.size()) {
            b[at + 8 + length] ^= 0x01;
            return true;
        }
        at += 12 + size_t{length};
    }
    return false;
}
// The 64 x 32 grey JPEG of the smallest map.
bool WriteSmallGreyJpeg(const std::string& p) {
    std::vector<uint8_t> grey(64 * 32);
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(40 + i % 64 + i / 64);
    return helio::testing::WriteJpegCodedFile(p, 64, 32, 1, grey,
                                              helio::testing::JpegEntropy::kHuffman, 90);
}
FileMaker CutTiff(FileMaker make, uint32_t unit, uint64_t keepBytes) {
    return [=](const std::string& p) {
        return make(p) && helio::testing::CutTiffUnit(p, unit, keepBytes);
    };
}

struct BadCase {
    const char* name;
    FileMaker make;  // false: leave the path absent
    int32_t expected;
    uint64_t unaskedBytes = 0;  // the pixels, refused before they are allocated
};

TEST(BitmapFile, BadFilesFailWithTheirResult) {
    const BadCase cases[] = {
        {"missing", [](const std::string&) { return false; }, IMAGERESULT_NOTEXISTING},
        {"a folder", [](const std::string& p) { return std::filesystem::create_directory(p); },
         IMAGERESULT_FILEERROR},
        {"garbage",
         [](const std::string& p) {
             Bytes junk(5000);
             for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 131 + 7);
             return helio::testing::WriteBytesFile(p, junk);
         },
         IMAGERESULT_WRONGTYPE},
        // A header alone: the data it declares is not in the file.
        {"PNG header of 8192 x 4096", FileOf(PngHeaderOnly(8192, 4096)), IMAGERESULT_FILESTRUCTURE,
         8192u * 4096u * 3u},
        {"PNG header of 17000 x 17000 grey", FileOf(PngHeaderOnly(17000, 17000, 0)),
         IMAGERESULT_OUTOFMEMORY, 17000u * 17000u},
        {"PNG header of 4000000 x 4000000", FileOf(PngHeaderOnly(4000000, 4000000)),
         IMAGERESULT_OUTOFMEMORY},
        {"uncompressed TIFF of 10000 x 10000 in 300 bytes",
         [](const std::string& p) {
             return helio::testing::WriteTiffDeclaringFile(p, 10000, 10000, 300);
         },
         IMAGERESULT_FILESTRUCTURE, 10000u * 10000u * 4u},
        {"uncompressed TIFF of 30000 x 15000 in 300 bytes",
         [](const std::string& p) {
             return helio::testing::WriteTiffDeclaringFile(p, 30000, 15000, 300);
         },
         IMAGERESULT_OUTOFMEMORY, 30000u * 15000u * 4u},
        // Compressed TIFFs of a few hundred bytes declaring 16384 x 16384: the decoded strip,
        // the raster and the float copy are more than the limit.
        {"Deflate TIFF, 8 bits, 16384 x 16384", DeflateTiff(16384, 16384), IMAGERESULT_OUTOFMEMORY,
         16384u * 16384u * 4u},
        {"Deflate TIFF, 16 bits, 16384 x 16384", DeflateTiff(16384, 16384, 16),
         IMAGERESULT_OUTOFMEMORY, uint64_t{16384} * 16384u * 6u},
        {"Deflate TIFF, float, 16384 x 16384", DeflateTiff(16384, 16384, 32),
         IMAGERESULT_OUTOFMEMORY, uint64_t{16384} * 16384u * 12u},
        // Within the limit by its pixels, past it with the strip libtiff decodes into: 16 bytes
        // a pixel of raster and float copy and 3 of strip.
        {"Deflate TIFF, 8 bits, 16384 x 11000 in one strip", DeflateTiff(16384, 11000),
         IMAGERESULT_OUTOFMEMORY, 16384u * 11000u * 4u},
        // Likewise a multi-scan JPEG's coefficients: 15 bytes a pixel of samples and copy, 3 of
        // coefficients at 4:2:0. Without them the data decides.
        {"progressive JPEG declaring 16384 x 12000",
         Patched(WriteJpegProgressive, [](Bytes& b) { return ClaimJpeg(b, 16384, 12000); }),
         IMAGERESULT_OUTOFMEMORY, 16384u * 12000u * 3u},
        {"baseline JPEG declaring 16384 x 12000",
         Patched(WriteJpeg, [](Bytes& b) { return ClaimJpeg(b, 16384, 12000); }),
         IMAGERESULT_FILESTRUCTURE, 16384u * 12000u * 3u},
        // Within the limit: the Deflate stream ends long before the rows do.
        {"Deflate TIFF, 8 bits, 1024 x 1024", DeflateTiff(1024, 1024), IMAGERESULT_FILESTRUCTURE},
        // Damaged data that the decoders would go on from with lost or invented pixels.
        {"64 x 32 grey JPEG, its scan cut after two bytes and closed with an end marker",
         Patched(WriteSmallGreyJpeg, [](Bytes& b) { return CutJpegScan(b, 2); }),
         IMAGERESULT_FILESTRUCTURE},
        {"progressive JPEG, its first scan cut after ten bytes and closed with an end marker",
         Patched(WriteJpegProgressive, [](Bytes& b) { return CutJpegScan(b, 10); }),
         IMAGERESULT_FILESTRUCTURE},
        {"JPEG with stray bytes before its end marker", Patched(WriteJpeg, StrayBytesBeforeTheEnd),
         IMAGERESULT_FILESTRUCTURE},
        {"arithmetic-coded JPEG with stray bytes before its end marker",
         Patched(WriteJpegArithmetic, StrayBytesBeforeTheEnd), IMAGERESULT_FILESTRUCTURE},
        {"JPEG with a bad Huffman code", Patched(WriteJpeg, BadHuffmanCode),
         IMAGERESULT_FILESTRUCTURE},
        {"PNG whose image data ends ten bytes short of its last row",
         Patched(WritePng8,
                 [](Bytes& b) {
                     return helio::testing::EditPngImageData(
                         b, [](Bytes& rows) { rows.resize(rows.size() - 10); });
                 }),
         IMAGERESULT_FILESTRUCTURE},
        {"PNG whose Deflate stream is cut inside a chunk with a good checksum",
         Patched(WritePng16, [](Bytes& b) { return CutPngData(b, 300); }),
         IMAGERESULT_FILESTRUCTURE},
        {"PNG with a bad checksum on its image data", Patched(WritePngGrey, BadPngDataChecksum),
         IMAGERESULT_FILESTRUCTURE},
        {"Deflate float TIFF in tiles, one tile cut short",
         CutTiff(TiffOf<float>(Layout(kFloat, 3, true, false, kDeflate), PatternFloat), 3, 40),
         IMAGERESULT_FILESTRUCTURE},
        {"float TIFF of separate planes, one strip missing",
         CutTiff(TiffOf<float>(Layout(kFloat, 3, false, true), PatternFloat), 7, 0),
         IMAGERESULT_FILESTRUCTURE},
        {"16-bit TIFF in tiles, one tile cut short",
         CutTiff(TiffOf<uint16_t>(Layout(kUint, 3, true, false), Pattern16), 2, 100),
         IMAGERESULT_FILESTRUCTURE},
        {"LZW 8-bit TIFF, one strip cut short",
         CutTiff(TiffOf<uint8_t>(Layout(kUint, 3, false, false, kLzw), Pattern8), 1, 30),
         IMAGERESULT_FILESTRUCTURE},
        {"8-bit TIFF of separate planes in tiles, one tile missing",
         CutTiff(TiffOf<uint8_t>(Layout(kUint, 3, true, true), Pattern8), 20, 0),
         IMAGERESULT_FILESTRUCTURE},
    };
    TempFolder folder;
    for (const BadCase& c : cases) {
        const std::string path = folder / c.name;
        c.make(path);
        HostBitmap bitmap;
        helio::testing::ScopedAllocationFailure pixels(c.unaskedBytes, -1);
        EXPECT_EQ(LoadBitmapFromFile(bitmap, path), c.expected) << c.name;
        EXPECT_EQ(pixels.Failed(), 0) << c.name;
        EXPECT_EQ(bitmap.width, 0) << c.name;
        EXPECT_TRUE(bitmap.bytes.empty()) << c.name;
    }
}

struct CostCase {
    uint64_t width, height, channels, sampleBytes, workingBytes;
    uint64_t expected;
};

TEST(DecodedBytes, TheSamplesTheWorkingStorageAndTheFloatCopyStayWithinTheLimit) {
    constexpr uint64_t kGiB = uint64_t{1} << 30;
    const CostCase cases[] = {
        // The largest map a user is asked to give: float RGB 16384 x 8192 and its copy, 3 GiB.
        {16384, 8192, 3, 4, 0, 3 * kGiB / 2},
        {16384, 8192, 3, 4, 1, 0},
        {16384, 8193, 3, 4, 0, 0},
        {16384, 8192, 4, 4, 0, 0},  // float RGBA of that size is past it
        {16384, 8192, 3, 1, 0, 3 * kGiB / 8},
        {16384, 8192, 4, 1, 3 * kGiB / 8, kGiB / 2},  // a TIFF raster and one strip of it
        {16384, 16384, 1, 1, 0, 0},                   // the float copy alone is 3 GiB
        {1, uint64_t{1} << 28, 1, 1, 0, 0},           // 256 MiB of samples and a 3 GiB copy
        {0, 32, 3, 1, 0, 0},
        {64, 0, 3, 1, 0, 0},
        {2147483647, 2147483647, 4, 4, 0, 0},
        {64, 32, 3, 1, 4 * kGiB, 0},
        {64, 32, 3, 1, 0, 64 * 32 * 3},
    };
    for (const CostCase& c : cases) {
        EXPECT_EQ(DecodedBytes(c.width, c.height, c.channels, c.sampleBytes, c.workingBytes),
                  c.expected)
            << c.width << " x " << c.height << " x " << c.channels << " x " << c.sampleBytes
            << " + " << c.workingBytes;
    }
}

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
