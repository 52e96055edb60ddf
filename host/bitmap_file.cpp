#include "host/bitmap_file.h"

#include <stb_image.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/radiance_file.h"

namespace standin {
namespace {

uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

size_t SampleBytes(HostBitmap::Sample s) {
    return s == HostBitmap::Sample::k8 ? 1 : (s == HostBitmap::Sample::k16 ? 2 : 4);
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

void SilenceTiff() {
    static const bool once = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)once;
}

// Every strip or tile that the directory names lies inside the file, and the strips of an
// uncompressed image hold at least its samples: otherwise data is missing, and nothing is
// allocated for it.
bool TiffDataInFile(TIFF* tiff, uint64_t fileBytes, uint64_t sampleBytes) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    uint64_t* offsets = nullptr;
    uint64_t* sizes = nullptr;
    if (TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) == 0 ||
        TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &sizes) == 0 ||
        offsets == nullptr || sizes == nullptr || count == 0) {
        return false;
    }
    uint64_t stored = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (offsets[i] > fileBytes || sizes[i] > fileBytes - offsets[i]) return false;
        stored += sizes[i];
    }
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    return compression != COMPRESSION_NONE || stored >= sampleBytes;
}

int32_t LoadTiff(HostBitmap& bitmap, const std::string& path, uint64_t fileBytes) {
    SilenceTiff();
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff) return IMAGERESULT_FILEERROR;
    uint32_t width = 0, height = 0;
    uint16_t samplesPerPixel = 1, bits = 1, format = SAMPLEFORMAT_UINT,
             planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
        return IMAGERESULT_FILEERROR;
    }
    const bool direct = planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tiff.get()) &&
                        (samplesPerPixel == 1 || samplesPerPixel == 3 || samplesPerPixel == 4) &&
                        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) &&
                        ((bits == 32 && format == SAMPLEFORMAT_IEEEFP) ||
                         (bits == 16 && format == SAMPLEFORMAT_UINT));
    if (DecodedBytes(width, height, 1, 1) == 0) return IMAGERESULT_OUTOFMEMORY;
    const uint64_t samples = uint64_t{width} * height * samplesPerPixel;
    if (!TiffDataInFile(tiff.get(), fileBytes, samples * bits / 8)) return IMAGERESULT_FILEERROR;
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    if (direct) {
        bitmap.channels = samplesPerPixel;
        bitmap.sample = bits == 32 ? HostBitmap::Sample::kFloat : HostBitmap::Sample::k16;
        const uint64_t size = DecodedBytes(width, height, samplesPerPixel, bits / 8);
        if (size == 0) return IMAGERESULT_OUTOFMEMORY;
        const uint64_t rowBytes = size / height;
        if (static_cast<uint64_t>(TIFFScanlineSize64(tiff.get())) != rowBytes) {
            return IMAGERESULT_FILEERROR;
        }
        bitmap.bytes.resize(size);
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff.get(), bitmap.bytes.data() + y * rowBytes, y, 0) < 0) {
                return IMAGERESULT_FILEERROR;
            }
        }
        return IMAGERESULT_OK;
    }
    bitmap.channels = 4;
    bitmap.sample = HostBitmap::Sample::k8;
    const uint64_t size = DecodedBytes(width, height, 4, 1);
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    bitmap.bytes.resize(size);
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height,
                                  reinterpret_cast<uint32_t*>(bitmap.bytes.data()),
                                  ORIENTATION_TOPLEFT, 1) == 0) {  // stop at a missing strip
        return IMAGERESULT_FILEERROR;
    }
    // The raster holds ABGR-packed words; with the little-endian byte order of this host the
    // bytes of each pixel are R, G, B, A.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raster byte order");
    return IMAGERESULT_OK;
}

// The decoder refuses a PNG whose decoded size passes 2^30 samples; such a file is a real image
// too large for this host, not a file of the wrong type.
bool PngTooLarge(const std::vector<uint8_t>& head) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (head.size() < 26 || std::memcmp(head.data(), kSignature, 8) != 0 ||
        std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
        return false;
    }
    auto big = [&](int at) {
        return (uint64_t{head[at]} << 24) | (uint64_t{head[at + 1]} << 16) |
               (uint64_t{head[at + 2]} << 8) | uint64_t{head[at + 3]};
    };
    const uint64_t width = big(16);
    const uint64_t height = big(20);
    const unsigned colourType = head[25];
    const uint64_t channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    return width > 0 && height > 0 && width * height * channels > (uint64_t{1} << 30);
}

// ---- stb_image through callbacks that see when a decoder asks for data past the end ----

struct StbSource {
    std::FILE* file = nullptr;
    bool readPastEnd = false;  // a read found nothing left: the decoder wanted missing data
};

int StbRead(void* user, char* data, int size) {
    auto* source = static_cast<StbSource*>(user);
    const size_t n = std::fread(data, 1, static_cast<size_t>(size), source->file);
    if (n == 0 && size > 0) source->readPastEnd = true;
    return static_cast<int>(n);
}
void StbSkip(void* user, int n) {
    auto* source = static_cast<StbSource*>(user);
    std::fseek(source->file, n, SEEK_CUR);
    const int c = std::fgetc(source->file);  // sets the end-of-file flag when past it
    if (c != EOF) std::ungetc(c, source->file);
}
int StbEof(void* user) {
    auto* source = static_cast<StbSource*>(user);
    return std::feof(source->file) != 0 || std::ferror(source->file) != 0;
}
constexpr stbi_io_callbacks kStbCallbacks = {StbRead, StbSkip, StbEof};

StbSource Rewound(std::FILE* file) {
    std::rewind(file);
    return StbSource{file, false};
}

uint32_t Little16(const std::vector<uint8_t>& b, size_t at) {
    return at + 2 <= b.size() ? b[at] | uint32_t{b[at + 1]} << 8 : 0;
}
uint32_t Little32(const std::vector<uint8_t>& b, size_t at) {
    return at + 4 <= b.size() ? Little16(b, at) | Little16(b, at + 2) << 16 : 0;
}

// Deflate codes a match of at most 258 bytes in at least 2 bits: no PNG holds more than 1032
// bytes of filtered rows per byte of file.
constexpr uint64_t kDeflateMaxRatio = 1032;
// Every 8 x 8 block of every component of a Huffman-coded JPEG (all that the decoder takes)
// codes its DC difference with at least one bit: at most 512 pixels per byte.
constexpr uint64_t kJpegMaxPixelsPerByte = 512;
// Run-length packets of at most 128 pixels take at least 2 bytes (PSD per channel, TGA).
constexpr uint64_t kRunLengthMaxPixelsPerByte = 64;
constexpr size_t kHeadBytes = 4096;  // enough for every header checked below

// Length of a binary PNM header (P5, P6): magic, width, height and maximum with whitespace
// and comments between, one whitespace byte after; 0 when it does not fit the head.
size_t PnmHeaderBytes(const std::vector<uint8_t>& head) {
    size_t i = 2;
    for (int field = 0; field < 3; ++field) {
        for (;;) {
            while (i < head.size() && std::isspace(head[i]) != 0) ++i;
            if (i < head.size() && head[i] == '#') {
                while (i < head.size() && head[i] != '\n' && head[i] != '\r') ++i;
                continue;
            }
            break;
        }
        const size_t start = i;
        while (i < head.size() && std::isdigit(head[i]) != 0) ++i;
        if (i == start) return 0;
    }
    return i < head.size() ? i + 1 : 0;
}

// The least the file must hold for the size its header declares, where the format fixes one;
// false when it holds less: the data is not there, and the decoder would invent it.
bool FileHoldsDeclaredImage(const std::vector<uint8_t>& head, uint64_t fileBytes, uint64_t w,
                            uint64_t h, bool sixteen) {
    const auto is = [&](const char* magic, size_t n) {
        return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
    };
    if (is("\x89PNG\r\n\x1a\n", 8)) {
        const uint64_t depth = head.size() > 24 ? head[24] : 8;
        const unsigned type = head.size() > 25 ? head[25] : 0;
        const uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
        const uint64_t rowBytes = 1 + (w * channels * depth + 7) / 8;  // a filter byte per row
        return rowBytes * h / kDeflateMaxRatio <= fileBytes;
    }
    if (is("\xFF\xD8\xFF", 3)) return w * h / kJpegMaxPixelsPerByte <= fileBytes;
    if (is("8BPS", 4)) return w * h / kRunLengthMaxPixelsPerByte <= fileBytes;
    if (is("GIF8", 4) || is("\x53\x80\xF6\x34", 4)) return true;  // screen larger than frames
    if (is("BM", 2)) {
        const uint64_t headerBytes = Little32(head, 14);
        const bool core = headerBytes == 12;
        const uint64_t bits = Little16(head, core ? 24 : 28);
        const uint64_t compression = core ? 0 : Little32(head, 30);
        if (compression != 0 && compression != 3 && compression != 6) return true;  // refused
        // Rows are padded to 4 bytes; the last row's padding may be missing.
        const uint64_t start = std::max<uint64_t>(Little32(head, 10), 14 + headerBytes);
        const uint64_t stride = (w * bits + 31) / 32 * 4;
        return start + stride * (h - 1) + (w * bits + 7) / 8 <= fileBytes;
    }
    if (head.size() >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6')) {
        const uint64_t channels = head[1] == '6' ? 3 : 1;
        return PnmHeaderBytes(head) + w * h * channels * (sixteen ? 2 : 1) <= fileBytes;
    }
    // Otherwise TGA, which has no signature: 18 header bytes, an id, a colour map, pixels.
    if (head.size() < 18) return false;
    const uint64_t type = head[2];
    const uint64_t pixelBytes = (head[16] + 7u) / 8u;
    const uint64_t mapBytes = head[1] != 0 ? Little16(head, 5) * ((head[7] + 7u) / 8u) : 0;
    const uint64_t start = 18 + head[0] + mapBytes;
    if (type >= 1 && type <= 3) return start + w * h * pixelBytes <= fileBytes;
    if (type >= 9 && type <= 11) {
        return start + (w * h + 127) / 128 * (1 + pixelBytes) <= fileBytes;
    }
    return true;
}

int32_t LoadStb(HostBitmap& bitmap, std::FILE* file, uint64_t fileBytes) {
    std::vector<uint8_t> head(kHeadBytes);
    std::rewind(file);
    head.resize(std::fread(head.data(), 1, head.size(), file));
    int width = 0, height = 0, channels = 0;
    StbSource info = Rewound(file);
    if (stbi_info_from_callbacks(&kStbCallbacks, &info, &width, &height, &channels) == 0) {
        return PngTooLarge(head) ? IMAGERESULT_OUTOFMEMORY : IMAGERESULT_WRONGTYPE;
    }
    StbSource depth = Rewound(file);
    const bool sixteen = stbi_is_16_bit_from_callbacks(&kStbCallbacks, &depth) != 0;
    const HostBitmap::Sample sample = sixteen ? HostBitmap::Sample::k16 : HostBitmap::Sample::k8;
    const uint64_t w = static_cast<uint64_t>(width);
    const uint64_t h = static_cast<uint64_t>(height);
    const uint64_t size = DecodedBytes(w, h, static_cast<uint64_t>(channels), SampleBytes(sample));
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    if (!FileHoldsDeclaredImage(head, fileBytes, w, h, sixteen)) return IMAGERESULT_FILEERROR;

    int decodedWidth = 0, decodedHeight = 0, decodedChannels = 0;
    StbSource source = Rewound(file);
    void* pixels =
        sixteen ? static_cast<void*>(stbi_load_16_from_callbacks(
                      &kStbCallbacks, &source, &decodedWidth, &decodedHeight, &decodedChannels, 0))
                : static_cast<void*>(stbi_load_from_callbacks(
                      &kStbCallbacks, &source, &decodedWidth, &decodedHeight, &decodedChannels, 0));
    if (pixels == nullptr) return IMAGERESULT_FILEERROR;
    std::unique_ptr<void, void (*)(void*)> owned(pixels, stbi_image_free);
    // A decoder that ran out of data filled the rest with zeros: a cut-short file, not an image.
    if (source.readPastEnd) return IMAGERESULT_FILEERROR;
    if (decodedWidth != width || decodedHeight != height || decodedChannels != channels) {
        return IMAGERESULT_FILEERROR;
    }
    bitmap.width = width;
    bitmap.height = height;
    bitmap.channels = channels;
    bitmap.sample = sample;
    bitmap.bytes.resize(size);
    std::memcpy(bitmap.bytes.data(), pixels, size);
    // This stb_image hands over the samples of a 16-bit PNM in the file's byte order, which
    // the format fixes as big-endian; the bitmap holds native samples.
    const bool pnm = head.size() >= 2 && head[0] == 'P' && (head[1] == '5' || head[1] == '6');
    if (pnm && sixteen) {
        for (size_t i = 0; i + 1 < size; i += 2) std::swap(bitmap.bytes[i], bitmap.bytes[i + 1]);
    }
    return IMAGERESULT_OK;
}

}  // namespace

uint64_t DecodedBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sampleBytes) {
    if (width == 0 || height == 0 || width > kMaxBitmapPixels || height > kMaxBitmapPixels ||
        width * height > kMaxBitmapPixels) {
        return 0;
    }
    const uint64_t limit = PhysicalMemoryBytes();
    const uint64_t perRow = width * channels * sampleBytes;  // width <= 2^28: no overflow
    if (perRow == 0 || height > limit / perRow) return 0;
    return perRow * height;
}

int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path) {
    bitmap = HostBitmap();
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return IMAGERESULT_NOTEXISTING;
    if (!S_ISREG(info.st_mode)) return IMAGERESULT_FILEERROR;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) return IMAGERESULT_FILEERROR;
    unsigned char magic[4] = {0, 0, 0, 0};
    const size_t n = std::fread(magic, 1, sizeof magic, file.get());
    if (n == 0) return IMAGERESULT_FILEERROR;
    std::rewind(file.get());
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    const bool tiff = (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                      (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42);
    const bool radiance = n >= 2 && magic[0] == '#' && magic[1] == '?';
    int32_t result = IMAGERESULT_FILEERROR;
    try {
        if (tiff) {
            file.reset();
            result = LoadTiff(bitmap, path, fileBytes);
        } else if (radiance) {
            result = LoadRadianceFile(bitmap, file.get(), fileBytes);
        } else {
            result = LoadStb(bitmap, file.get(), fileBytes);
        }
    } catch (const std::bad_alloc&) {
        result = IMAGERESULT_OUTOFMEMORY;
    }
    if (result != IMAGERESULT_OK) bitmap = HostBitmap();
    return result;
}

bool ReadBitmapRowRgbFloat(const HostBitmap& bitmap, int32_t x, int32_t y, int32_t count,
                           float* out) {
    if (out == nullptr || x < 0 || y < 0 || count < 0 || y >= bitmap.height ||
        static_cast<int64_t>(x) + count > bitmap.width) {
        return false;
    }
    const size_t n = static_cast<size_t>(bitmap.channels);
    const size_t first =
        (static_cast<size_t>(y) * static_cast<size_t>(bitmap.width) + static_cast<size_t>(x)) * n;
    for (int32_t i = 0; i < count; ++i) {
        float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        const size_t at = first + static_cast<size_t>(i) * n;
        for (size_t k = 0; k < n; ++k) {
            switch (bitmap.sample) {
                case HostBitmap::Sample::k8:
                    c[k] = bitmap.bytes[at + k] / 255.0f;
                    break;
                case HostBitmap::Sample::k16: {
                    uint16_t v = 0;
                    std::memcpy(&v, bitmap.bytes.data() + 2 * (at + k), 2);
                    c[k] = v / 65535.0f;
                    break;
                }
                case HostBitmap::Sample::kFloat:
                    std::memcpy(&c[k], bitmap.bytes.data() + 4 * (at + k), 4);
                    break;
            }
        }
        const bool grey = n < 3;
        out[3 * i + 0] = c[0];
        out[3 * i + 1] = grey ? c[0] : c[1];
        out[3 * i + 2] = grey ? c[0] : c[2];
    }
    return true;
}

}  // namespace standin
