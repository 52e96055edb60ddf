#include "host/bitmap_file.h"

#include <stb_image.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

// Decoded size in bytes, or 0 when it cannot be held (past physical memory or overflowing).
uint64_t DecodedBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sampleBytes) {
    if (width == 0 || height == 0) return 0;
    const uint64_t limit = PhysicalMemoryBytes();
    const uint64_t perRow = width * channels * sampleBytes;  // width < 2^32: no overflow
    if (perRow == 0 || height > limit / perRow) return 0;
    return perRow * height;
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

int32_t LoadTiff(HostBitmap& bitmap, const std::string& path) {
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
                                  ORIENTATION_TOPLEFT, 0) == 0) {
        return IMAGERESULT_FILEERROR;
    }
    // The raster holds ABGR-packed words; with the little-endian byte order of this host the
    // bytes of each pixel are R, G, B, A.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raster byte order");
    return IMAGERESULT_OK;
}

// The decoder refuses a PNG whose decoded size passes 2^30 samples; such a file is a real image
// too large for this host, not a file of the wrong type.
bool PngTooLarge(FILE* file) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[26];
    std::rewind(file);
    const size_t n = std::fread(head, 1, sizeof head, file);
    std::rewind(file);
    if (n < sizeof head || std::memcmp(head, kSignature, 8) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0) {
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

int32_t LoadStb(HostBitmap& bitmap, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return IMAGERESULT_FILEERROR;
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, std::fclose);
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_file(file, &width, &height, &channels) == 0) {
        return PngTooLarge(file) ? IMAGERESULT_OUTOFMEMORY : IMAGERESULT_WRONGTYPE;
    }
    const bool hdr = stbi_is_hdr_from_file(file) != 0;
    const bool sixteen = !hdr && stbi_is_16_bit_from_file(file) != 0;
    const HostBitmap::Sample sample =
        hdr ? HostBitmap::Sample::kFloat
            : (sixteen ? HostBitmap::Sample::k16 : HostBitmap::Sample::k8);
    const uint64_t size = DecodedBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                                       static_cast<uint64_t>(channels), SampleBytes(sample));
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    int w = 0, h = 0, n = 0;
    void* pixels = nullptr;
    if (hdr) {
        pixels = stbi_loadf_from_file(file, &w, &h, &n, 0);
    } else if (sixteen) {
        pixels = stbi_load_from_file_16(file, &w, &h, &n, 0);
    } else {
        pixels = stbi_load_from_file(file, &w, &h, &n, 0);
    }
    if (pixels == nullptr) return IMAGERESULT_FILEERROR;
    std::unique_ptr<void, void (*)(void*)> owned(pixels, stbi_image_free);
    if (w != width || h != height || n != channels) return IMAGERESULT_FILEERROR;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.channels = channels;
    bitmap.sample = sample;
    bitmap.bytes.resize(size);
    std::memcpy(bitmap.bytes.data(), pixels, size);
    return IMAGERESULT_OK;
}

}  // namespace

int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path) {
    bitmap = HostBitmap();
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return IMAGERESULT_NOTEXISTING;
    if (!S_ISREG(info.st_mode)) return IMAGERESULT_FILEERROR;
    unsigned char magic[4] = {0, 0, 0, 0};
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        const size_t n = std::fread(magic, 1, sizeof magic, f);
        std::fclose(f);
        if (n == 0) return IMAGERESULT_FILEERROR;
    } else {
        return IMAGERESULT_FILEERROR;
    }
    const bool tiff = (magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                      (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42);
    int32_t result = IMAGERESULT_FILEERROR;
    try {
        result = tiff ? LoadTiff(bitmap, path) : LoadStb(bitmap, path);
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
