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

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

#include "host/radiance_file.h"

namespace standin {
namespace {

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
// libpng makes every loss of pixels an error: image data that ends before the last row or whose
// Deflate stream is cut ("Not enough image data"), a bad checksum on a critical chunk, a bad
// filter type. What it only warns of (or reports as a benign error) concerns ancillary chunks
// or data past the last row, and leaves the pixels whole.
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
    bool damaged;  // libjpeg warned of lost data and would go on with invented pixels
};

[[noreturn]] void JpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
// libjpeg's warnings (level -1) that pixels are lost or made up: the data ended (end of file,
// a marker inside a scan), bytes that belong to no segment, a code no table holds, a restart
// marker out of place, an arithmetic decoder out of step, a progression that refines
// coefficients it never had. The other warnings concern the file's metadata or how the
// caller drives libjpeg and leave every pixel as coded: an unknown JFIF revision or Adobe
// transform code, scan parameters a sequential JPEG does not use (it is read in full), a bad
// ICC profile, too many scanlines asked for.
bool JpegDataLost(int code) {
    switch (code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_BOGUS_PROGRESSION:
            return true;
        default:
            return false;
    }
}
void JpegMessage(j_common_ptr info, int level) {
    if (level == -1 && JpegDataLost(info->err->msg_code)) {
        reinterpret_cast<JpegErrors*>(info->err)->damaged = true;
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
    if (errors.damaged) return IMAGERESULT_FILESTRUCTURE;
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
        if (errors.damaged) return IMAGERESULT_FILESTRUCTURE;
    }
    jpeg_finish_decompress(&info);  // reads to the end marker: a cut or padded file fails here
    if (errors.damaged) return IMAGERESULT_FILESTRUCTURE;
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

// What libtiff reported while one file was open: an error, or a warning that data is missing:
// it made up the size of the strips or tiles (their byte counts are missing or implausible), so
// that the pixels would come from bytes that may not be theirs, or the directory names bytes
// past the end of the file (libtiff drops the tag and goes on, e.g. with a palette image
// without its palette). Warnings about other tags (an unknown tag, a tag of the wrong type)
// concern no pixel and are ignored.
struct TiffReport {
    bool error = false;
    bool missingData = false;
};

int TiffOnError(TIFF*, void* user, const char*, const char*, va_list) {
    static_cast<TiffReport*>(user)->error = true;
    return 1;  // handled: nothing reaches libtiff's global handler
}
int TiffOnWarning(TIFF*, void* user, const char*, const char* format, va_list) {
    if (std::strstr(format, "StripByteCounts") != nullptr ||
        std::strstr(format, "TileByteCounts") != nullptr ||
        std::strstr(format, "IO error") != nullptr) {
        static_cast<TiffReport*>(user)->missingData = true;
    }
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Whatever libtiff might still report outside a handle goes nowhere: the host reports a map's
// failure itself, on the console line of its result.
void SilenceTiff() {
    static const bool once = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)once;
}

TiffHandle OpenTiff(const std::string& path, TiffReport& report) {
    SilenceTiff();
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                         TIFFOpenOptionsFree);
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), TiffOnError, &report);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), TiffOnWarning, &report);
    return TiffHandle(TIFFOpenExt(path.c_str(), "r", options.get()));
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

struct TiffFields {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t samplesPerPixel = 1;
    uint16_t bits = 1;
    uint16_t format = SAMPLEFORMAT_UINT;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
};

// The samples the host reads itself, at their own precision: grey (+ alpha) or RGB (+ alpha),
// of 16-bit or 32-bit unsigned integers or of 16, 32 or 64-bit floats, in strips or tiles,
// contiguous or in planes. Colours past the first extra sample are not kept.
struct TiffDirect {
    uint16_t keep = 0;  // channels kept: 1 to 4; 0 when the host does not read these itself
    HostBitmap::Sample sample = HostBitmap::Sample::k16;
};

TiffDirect DirectTiffSamples(const TiffFields& f) {
    const uint16_t colours = f.photometric == PHOTOMETRIC_MINISBLACK ? 1
                             : f.photometric == PHOTOMETRIC_RGB      ? 3
                                                                     : 0;
    const bool integer = f.format == SAMPLEFORMAT_UINT && (f.bits == 16 || f.bits == 32);
    const bool real =
        f.format == SAMPLEFORMAT_IEEEFP && (f.bits == 16 || f.bits == 32 || f.bits == 64);
    if (colours == 0 || f.samplesPerPixel < colours || (!integer && !real)) return {};
    const auto keep = static_cast<uint16_t>(std::min(f.samplesPerPixel, uint16_t(colours + 1)));
    return {keep, f.format == SAMPLEFORMAT_UINT && f.bits == 16 ? HostBitmap::Sample::k16
                                                                : HostBitmap::Sample::kFloat};
}

// IEEE 754 half precision: 1 sign, 5 exponent bits of bias 15, 10 mantissa bits.
float HalfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t{h & 0x8000u} << 16;
    const uint32_t exponent = (h >> 10) & 0x1Fu;
    uint32_t mantissa = h & 0x3FFu;
    uint32_t bits = 0;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | mantissa << 13;  // infinity or NaN
    } else if (exponent != 0) {
        bits = sign | (exponent + 112) << 23 | mantissa << 13;  // rebias 15 -> 127
    } else if (mantissa != 0) {
        // Subnormal: shift the mantissa up to an implicit one, lowering the exponent.
        uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | e << 23 | (mantissa & 0x3FFu) << 13;
    } else {
        bits = sign;
    }
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// One sample of the file (bits wide, in the machine's order after libtiff's decoding) as the
// bitmap keeps it.
void StoreTiffSample(const uint8_t* from, uint16_t bits, uint16_t format, uint8_t* to) {
    if (format == SAMPLEFORMAT_UINT && bits == 16) {
        std::memcpy(to, from, 2);
        return;
    }
    float f = 0.0f;
    if (format == SAMPLEFORMAT_UINT) {  // 32-bit
        uint32_t v = 0;
        std::memcpy(&v, from, 4);
        f = static_cast<float>(v / 4294967295.0);
    } else if (bits == 16) {
        uint16_t v = 0;
        std::memcpy(&v, from, 2);
        f = HalfToFloat(v);
    } else if (bits == 32) {
        std::memcpy(&f, from, 4);
    } else {
        double d = 0.0;
        std::memcpy(&d, from, 8);
        f = static_cast<float>(d);
    }
    std::memcpy(to, &f, 4);
}

// Reads every strip or tile (of every plane) with libtiff's decoder and puts its samples in
// place; a unit that decodes to fewer bytes than it must hold, or any error libtiff reports,
// is a damaged file.
int32_t ReadDirectTiff(TIFF* tiff, const TiffFields& f, const TiffDirect& direct,
                       const TiffReport& report, std::vector<uint8_t>& unit, HostBitmap& bitmap) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const bool separate = f.planar == PLANARCONFIG_SEPARATE && f.samplesPerPixel > 1;
    const uint64_t fileSample = f.bits / 8u;
    const uint64_t unitSamples = separate ? 1 : f.samplesPerPixel;  // a unit's samples a pixel
    const uint64_t keptSample = direct.sample == HostBitmap::Sample::k16 ? 2 : 4;
    const uint64_t keptPixel = keptSample * direct.keep;
    uint32_t unitWidth = f.width;
    uint32_t unitHeight = 0;
    if (tiled) {
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &unitWidth);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &unitHeight);
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &unitHeight);
        unitHeight = std::min(unitHeight, f.height);
    }
    if (unitWidth == 0 || unitHeight == 0) return IMAGERESULT_FILESTRUCTURE;
    const uint64_t unitRowBytes = uint64_t{unitWidth} * unitSamples * fileSample;
    if (unit.size() % unitRowBytes != 0 || unit.size() / unitRowBytes != unitHeight) {
        return IMAGERESULT_FILESTRUCTURE;  // a unit libtiff sizes otherwise than its samples
    }
    const uint32_t planes = separate ? std::min(f.samplesPerPixel, direct.keep) : 1;
    for (uint32_t plane = 0; plane < planes; ++plane) {
        for (uint32_t y0 = 0; y0 < f.height; y0 += unitHeight) {
            for (uint32_t x0 = 0; x0 < f.width; x0 += unitWidth) {
                const uint32_t rows = std::min(unitHeight, f.height - y0);
                const uint32_t columns = std::min(unitWidth, f.width - x0);
                const auto sample = static_cast<uint16_t>(plane);
                // A tile is always whole; a strip holds only the rows left at the bottom.
                const uint64_t want = tiled ? unit.size() : unitRowBytes * rows;
                const tmsize_t got =
                    tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x0, y0, 0, sample),
                                                unit.data(), static_cast<tmsize_t>(want))
                          : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y0, sample),
                                                 unit.data(), static_cast<tmsize_t>(want));
                if (got < 0 || static_cast<uint64_t>(got) != want || report.error) {
                    return IMAGERESULT_FILESTRUCTURE;
                }
                const uint32_t kept = separate ? 1 : direct.keep;
                for (uint32_t y = 0; y < rows; ++y) {
                    const uint8_t* from = unit.data() + y * unitRowBytes;
                    uint8_t* to = bitmap.bytes.data() +
                                  (uint64_t{y0 + y} * f.width + x0) * keptPixel +
                                  (separate ? plane * keptSample : 0);
                    for (uint32_t x = 0; x < columns; ++x) {
                        for (uint32_t k = 0; k < kept; ++k) {
                            StoreTiffSample(from + (x * unitSamples + k) * fileSample, f.bits,
                                            f.format, to + x * keptPixel + k * keptSample);
                        }
                    }
                }
            }
        }
    }
    return IMAGERESULT_OK;
}

int32_t LoadTiff(HostBitmap& bitmap, const std::string& path, uint64_t fileBytes) {
    TiffReport report;
    TiffHandle tiff = OpenTiff(path, report);
    if (!tiff) return IMAGERESULT_FILESTRUCTURE;
    TiffFields f;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &f.height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &f.samplesPerPixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &f.bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &f.format);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &f.planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PHOTOMETRIC, &f.photometric);
    if (f.width == 0 || f.height == 0 || f.width > INT32_MAX || f.height > INT32_MAX ||
        f.samplesPerPixel == 0) {
        return IMAGERESULT_FILESTRUCTURE;
    }
    // Untyped samples are unsigned integers, as libtiff's RGBA reader reads them.
    if (f.format == SAMPLEFORMAT_VOID) f.format = SAMPLEFORMAT_UINT;
    const bool tiled = TIFFIsTiled(tiff.get()) != 0;
    const bool separate = f.planar == PLANARCONFIG_SEPARATE;
    const uint64_t unitBytes =
        static_cast<uint64_t>(tiled ? TIFFTileSize64(tiff.get()) : TIFFStripSize64(tiff.get()));
    const TiffDirect direct = DirectTiffSamples(f);
    // Other unsigned integers (up to 8 bits; palette, CMYK, YCbCr, CIE L*a*b*, white as zero)
    // go through libtiff's RGBA reader, whose raster is 8-bit RGBA, when it takes them. Signed
    // integers and floats that are not grey or RGB are not taken.
    char why[1024] = {};
    const bool rgba =
        direct.keep == 0 && f.format == SAMPLEFORMAT_UINT && TIFFRGBAImageOK(tiff.get(), why) != 0;
    if (direct.keep == 0 && !rgba) return IMAGERESULT_WRONGTYPE;
    if (unitBytes == 0) return IMAGERESULT_FILESTRUCTURE;
    if (unitBytes > kMaxBitmapLoadBytes) return IMAGERESULT_OUTOFMEMORY;  // and no overflow below
    // The samples as kept and the decoded strip or tile (the RGBA reader holds one per plane).
    const uint64_t keptSample = direct.sample == HostBitmap::Sample::k16 ? 2 : 4;
    const uint64_t size = direct.keep != 0
                              ? DecodedBytes(f.width, f.height, direct.keep, keptSample, unitBytes)
                              : DecodedBytes(f.width, f.height, 4, 1,
                                             separate ? unitBytes * f.samplesPerPixel : unitBytes);
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    const uint64_t samples = uint64_t{f.width} * f.height * f.samplesPerPixel;
    if (report.missingData || !TiffDataInFile(tiff.get(), fileBytes, samples * f.bits / 8)) {
        return IMAGERESULT_FILESTRUCTURE;
    }
    // From here an error libtiff reports is one of the pixels; one of the directory that did
    // not stop it from opening the file is a tag it ignored.
    report.error = false;
    if (direct.keep != 0) {
        std::vector<uint8_t> unit(unitBytes);
        bitmap.bytes.resize(size);
        const int32_t result = ReadDirectTiff(tiff.get(), f, direct, report, unit, bitmap);
        if (result != IMAGERESULT_OK) return result;
        bitmap.width = static_cast<int32_t>(f.width);
        bitmap.height = static_cast<int32_t>(f.height);
        bitmap.channels = direct.keep;
        bitmap.sample = direct.sample;
        return IMAGERESULT_OK;
    }
    bitmap.bytes.resize(size);
    if (TIFFReadRGBAImageOriented(tiff.get(), f.width, f.height,
                                  reinterpret_cast<uint32_t*>(bitmap.bytes.data()),
                                  ORIENTATION_TOPLEFT, 1) == 0 ||  // stop at a missing strip
        report.error) {
        return IMAGERESULT_FILESTRUCTURE;
    }
    // The raster holds ABGR-packed words; with the little-endian byte order of this host the
    // bytes of each pixel are R, G, B, A.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raster byte order");
    bitmap.width = static_cast<int32_t>(f.width);
    bitmap.height = static_cast<int32_t>(f.height);
    bitmap.channels = 4;
    bitmap.sample = HostBitmap::Sample::k8;
    return IMAGERESULT_OK;
}

}  // namespace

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
