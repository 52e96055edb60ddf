#include "host/bitmap_file.h"

// jpeglib.h needs the declarations of cstdio first.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "host/radiance_file.h"

namespace standin {
namespace {

uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

enum class ImageFormat { kUnknown, kPng, kJpeg, kTiff, kRadiance };

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kSignatureBytes = sizeof kPngSignature;  // the longest signature below

ImageFormat FormatOfSignature(const unsigned char* head, size_t n) {
    const auto is = [&](const char* magic, size_t length) {
        return n >= length && std::memcmp(head, magic, length) == 0;
    };
    if (n >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) {
        return ImageFormat::kPng;
    }
    if (is("\xFF\xD8\xFF", 3)) return ImageFormat::kJpeg;
    if (is("II*\0", 4) || is("MM\0*", 4)) return ImageFormat::kTiff;
    // "#?RADIANCE" or "#?RGBE": the Radiance reader checks the rest of the line.
    if (is("#?", 2)) return ImageFormat::kRadiance;
    return ImageFormat::kUnknown;
}

// ---- PNG ----

// Deflate codes a match of at most 258 bytes in at least 2 bits: no PNG holds more than 1032
// bytes of filtered rows per byte of file.
constexpr uint64_t kDeflateMaxRatio = 1032;

[[noreturn]] void PngFail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void PngWarn(png_structp, png_const_charp) {}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

// libpng leaves by longjmp on any error: this frame holds nothing that needs destroying, and
// nothing of it is read after the jump.
int32_t DecodePng(png_structp png, png_infop info, std::FILE* file, uint64_t fileBytes,
                  HostBitmap& bitmap) {
    if (setjmp(png_jmpbuf(png)) != 0) return IMAGERESULT_FILESTRUCTURE;
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the load's cost decides
    png_read_info(png, info);
    const uint64_t width = png_get_image_width(png, info);
    const uint64_t height = png_get_image_height(png, info);
    // A row as the file codes it: a filter byte and the packed samples.
    const uint64_t fileBitsPerPixel =
        uint64_t{png_get_channels(png, info)} * png_get_bit_depth(png, info);
    const uint64_t fileRowBytes = 1 + (width * fileBitsPerPixel + 7) / 8;
    const bool sixteen = png_get_bit_depth(png, info) == 16;

    png_set_strip_alpha(png);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    if (sixteen) png_set_swap(png);  // the file's samples are big-endian, the bitmap's native
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample byte order");
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const uint64_t channels = png_get_channels(png, info);
    const uint64_t size = DecodedBytes(width, height, channels, sixteen ? 2 : 1, 0);
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    if (fileRowBytes * height / kDeflateMaxRatio > fileBytes) return IMAGERESULT_FILESTRUCTURE;
    const uint64_t rowBytes = size / height;
    if ((channels != 1 && channels != 3) || png_get_rowbytes(png, info) != rowBytes) {
        return IMAGERESULT_FILESTRUCTURE;
    }
    bitmap.bytes.resize(size);
    for (int pass = 0; pass < passes; ++pass) {
        for (uint64_t y = 0; y < height; ++y) {
            png_read_row(png, bitmap.bytes.data() + y * rowBytes, nullptr);
        }
    }
    png_read_end(png, nullptr);  // the data's checksum and the end chunk: a cut file fails here
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.channels = static_cast<int32_t>(channels);
    bitmap.sample = sixteen ? HostBitmap::Sample::k16 : HostBitmap::Sample::k8;
    return IMAGERESULT_OK;
}

int32_t LoadPng(HostBitmap& bitmap, std::FILE* file, uint64_t fileBytes) {
    PngReader reader;
    if (reader.info == nullptr) return IMAGERESULT_OUTOFMEMORY;
    return DecodePng(reader.png, reader.info, file, fileBytes, bitmap);
}

// ---- JPEG ----

// Every 8 x 8 block of a Huffman-coded JPEG codes its DC difference with at least one bit: at
// most 512 pixels per byte. Arithmetic coding has no such floor.
constexpr uint64_t kHuffmanJpegMaxPixelsPerByte = 512;

struct JpegErrors {
    jpeg_error_mgr manager;  // first: libjpeg's pointer to it points to the whole record
    std::jmp_buf jump;
    bool cutShort;  // the data ended early; libjpeg would go on with invented data
};

[[noreturn]] void JpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
void JpegMessage(j_common_ptr info, int level) {
    if (level == -1 && info->err->msg_code == JWRN_JPEG_EOF) {
        reinterpret_cast<JpegErrors*>(info->err)->cutShort = true;
    }
}
void JpegSilent(j_common_ptr) {}

// Bytes of the coefficients a multi-scan JPEG keeps for the whole image, as libjpeg lays them
// out: every component's blocks, rounded up to its sampling factors.
uint64_t JpegCoefficientBytes(jpeg_decompress_struct& info) {
    if (jpeg_has_multiple_scans(&info) == 0) return 0;
    uint64_t bytes = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        const auto roundUp = [](uint64_t n, uint64_t m) { return (n + m - 1) / m * m; };
        bytes += roundUp(component.width_in_blocks, component.h_samp_factor) *
                 roundUp(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return bytes;
}

// libjpeg leaves by longjmp on any error: as DecodePng, this frame holds nothing to destroy.
int32_t DecodeJpeg(jpeg_decompress_struct& info, JpegErrors& errors, std::FILE* file,
                   uint64_t fileBytes, HostBitmap& bitmap) {
    if (setjmp(errors.jump) != 0) {
        switch (errors.manager.msg_code) {
            case JERR_OUT_OF_MEMORY:
                return IMAGERESULT_OUTOFMEMORY;
            case JERR_BAD_PRECISION:    // 12 or 16 bits: libjpeg is built for 8
            case JERR_SOF_UNSUPPORTED:  // lossless, hierarchical
                return IMAGERESULT_WRONGTYPE;
            default:
                return IMAGERESULT_FILESTRUCTURE;
        }
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    if (errors.cutShort) return IMAGERESULT_FILESTRUCTURE;
    if (info.num_components != 1 && info.num_components != 3) return IMAGERESULT_WRONGTYPE;
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(&info);
    const uint64_t width = info.output_width;
    const uint64_t height = info.output_height;
    const uint64_t channels = static_cast<uint64_t>(info.output_components);
    const uint64_t size = DecodedBytes(width, height, channels, 1, JpegCoefficientBytes(info));
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    if (!info.arith_code && width * height / kHuffmanJpegMaxPixelsPerByte > fileBytes) {
        return IMAGERESULT_FILESTRUCTURE;
    }
    jpeg_start_decompress(&info);
    const uint64_t rowBytes = size / height;
    bitmap.bytes.resize(size);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = bitmap.bytes.data() + info.output_scanline * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
        if (errors.cutShort) return IMAGERESULT_FILESTRUCTURE;
    }
    jpeg_finish_decompress(&info);  // reads to the end marker: a cut file fails here
    if (errors.cutShort) return IMAGERESULT_FILESTRUCTURE;
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.channels = static_cast<int32_t>(channels);
    bitmap.sample = HostBitmap::Sample::k8;
    return IMAGERESULT_OK;
}

int32_t LoadJpeg(HostBitmap& bitmap, std::FILE* file, uint64_t fileBytes) {
    jpeg_decompress_struct info{};
    JpegErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JpegFail;
    errors.manager.emit_message = JpegMessage;
    errors.manager.output_message = JpegSilent;
    const int32_t result = DecodeJpeg(info, errors, file, fileBytes, bitmap);
    jpeg_destroy_decompress(&info);
    return result;
}

// ---- TIFF ----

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

// The decoded strip or tile (one per sample plane when the planes are separate) that libtiff's
// RGBA reader holds besides the raster.
uint64_t TiffRgbaWorkingBytes(TIFF* tiff, uint16_t planar, uint16_t samplesPerPixel) {
    const uint64_t unit = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    return planar == PLANARCONFIG_SEPARATE ? unit * samplesPerPixel : unit;
}

int32_t LoadTiff(HostBitmap& bitmap, const std::string& path, uint64_t fileBytes) {
    SilenceTiff();
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
    if (!tiff) return IMAGERESULT_FILESTRUCTURE;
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
        return IMAGERESULT_FILESTRUCTURE;
    }
    const bool direct = planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tiff.get()) &&
                        (samplesPerPixel == 1 || samplesPerPixel == 3 || samplesPerPixel == 4) &&
                        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_RGB) &&
                        ((bits == 32 && format == SAMPLEFORMAT_IEEEFP) ||
                         (bits == 16 && format == SAMPLEFORMAT_UINT));
    // The RGBA reader's raster is 4 bytes a pixel, the direct path keeps the file's samples.
    const uint64_t size =
        direct ? DecodedBytes(width, height, samplesPerPixel, bits / 8, 0)
               : DecodedBytes(width, height, 4, 1,
                              TiffRgbaWorkingBytes(tiff.get(), planar, samplesPerPixel));
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    const uint64_t samples = uint64_t{width} * height * samplesPerPixel;
    if (!TiffDataInFile(tiff.get(), fileBytes, samples * bits / 8)) {
        return IMAGERESULT_FILESTRUCTURE;
    }
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    if (direct) {
        bitmap.channels = samplesPerPixel;
        bitmap.sample = bits == 32 ? HostBitmap::Sample::kFloat : HostBitmap::Sample::k16;
        const uint64_t rowBytes = size / height;
        if (static_cast<uint64_t>(TIFFScanlineSize64(tiff.get())) != rowBytes) {
            return IMAGERESULT_FILESTRUCTURE;
        }
        bitmap.bytes.resize(size);
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff.get(), bitmap.bytes.data() + y * rowBytes, y, 0) < 0) {
                return IMAGERESULT_FILESTRUCTURE;
            }
        }
        return IMAGERESULT_OK;
    }
    bitmap.channels = 4;
    bitmap.sample = HostBitmap::Sample::k8;
    bitmap.bytes.resize(size);
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height,
                                  reinterpret_cast<uint32_t*>(bitmap.bytes.data()),
                                  ORIENTATION_TOPLEFT, 1) == 0) {  // stop at a missing strip
        return IMAGERESULT_FILESTRUCTURE;
    }
    // The raster holds ABGR-packed words; with the little-endian byte order of this host the
    // bytes of each pixel are R, G, B, A.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raster byte order");
    return IMAGERESULT_OK;
}

}  // namespace

uint64_t DecodedBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sampleBytes,
                      uint64_t workingBytes) {
    if (width == 0 || height == 0 || channels == 0 || sampleBytes == 0) return 0;
    const uint64_t limit = std::min(kMaxBitmapLoadBytes, PhysicalMemoryBytes());
    // Every pixel costs at least its float copy, so past limit / 12 pixels nothing fits, and
    // below that the products cannot overflow.
    const uint64_t mostPixels = limit / kFloatCopyBytesPerPixel;
    if (width > mostPixels || height > mostPixels / width) return 0;
    const uint64_t pixels = width * height;
    const uint64_t copy = pixels * kFloatCopyBytesPerPixel;
    const uint64_t decoded = pixels * channels * sampleBytes;
    if (decoded > limit - copy || workingBytes > limit - copy - decoded) return 0;
    return decoded;
}

int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path) {
    bitmap = HostBitmap();
    struct stat info {};
    if (path.empty()) return IMAGERESULT_NOTEXISTING;
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? IMAGERESULT_NOTEXISTING
                                                   : IMAGERESULT_FILEERROR;
    }
    if (!S_ISREG(info.st_mode)) return IMAGERESULT_FILEERROR;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) return IMAGERESULT_FILEERROR;
    unsigned char head[kSignatureBytes] = {};
    const size_t n = std::fread(head, 1, sizeof head, file.get());
    if (std::ferror(file.get()) != 0) return IMAGERESULT_FILEERROR;
    std::rewind(file.get());
    const uint64_t fileBytes = static_cast<uint64_t>(info.st_size);
    int32_t result = IMAGERESULT_WRONGTYPE;
    try {
        switch (FormatOfSignature(head, n)) {
            case ImageFormat::kPng:
                result = LoadPng(bitmap, file.get(), fileBytes);
                break;
            case ImageFormat::kJpeg:
                result = LoadJpeg(bitmap, file.get(), fileBytes);
                break;
            case ImageFormat::kTiff:
                file.reset();
                result = LoadTiff(bitmap, path, fileBytes);
                break;
            case ImageFormat::kRadiance:
                result = LoadRadianceFile(bitmap, file.get(), fileBytes);
                break;
            case ImageFormat::kUnknown:
                break;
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
