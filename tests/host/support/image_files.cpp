/*
 * Helpers for the tests that write image files in many formats and build damaged ones on purpose.
 * The well-formed writers use libpng, libjpeg, libtiff and stb_image_write, or assemble GIF, PNM
 * and PSD bytes by hand through the Big16/Big32/Little16 appenders and WriteBytesFile. Most
 * writers first check that the sample vector holds exactly width × height × channels values and
 * return false otherwise. The damaging helpers write a TIFF whose one strip is shorter than its
 * tags declare, rewrite a TIFF with one strip or tile cut short, re-encode a PNG's image data
 * after letting the caller edit the decoded rows, or truncate a file. All of them report failure
 * through a bool result rather than by throwing.
 */
#include "tests/host/support/image_files.h"

#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace helio::testing {
namespace {

// Writes through libpng's simplified API; the sample type chooses the depth, since 2-byte samples
// add PNG_FORMAT_FLAG_LINEAR to get 16-bit output. A channel count of 3 is written as RGB and any
// other count as grey. Example: a 4 × 2 RGB image needs 24 samples.
template <class Sample>
bool WritePngAnyDepth(const std::string& path, int width, int height, int channels,
                      const std::vector<Sample>& samples) {
    if (samples.size() != static_cast<size_t>(width) * height * channels) return false;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = (channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY) |
                   (sizeof(Sample) == 2 ? PNG_FORMAT_FLAG_LINEAR : 0);
    // A row stride of 0 lets libpng derive the stride from the width and format; no colormap is
    // passed.
    const int ok = png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr);
    // Frees libpng's internal state whether or not the write succeeded.
    png_image_free(&image);
    return ok != 0;
}

// Writes chunky RGB with LZW compression and 8 rows per strip; the caller must pair bits and
// format with the Sample type (8 with uint8_t, 16 with uint16_t, 32 and IEEE float with float).
template <class Sample>
bool WriteTiffAny(const std::string& path, int width, int height, const std::vector<Sample>& rgb,
                  uint16_t bits, uint16_t format) {
    if (rgb.size() != static_cast<size_t>(width) * height * 3) return false;
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
    bool ok = true;
    // TIFFWriteScanline takes a non-const buffer, so each row is copied out of the const input
    // first.
    std::vector<Sample> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height && ok; ++y) {
        std::copy_n(rgb.begin() + static_cast<ptrdiff_t>(y) * width * 3, row.size(), row.begin());
        // A negative result means failure, and the loop stops at the first row that fails.
        ok = TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    // Closing flushes the last strip; the result of the close is not checked.
    TIFFClose(tiff);
    return ok;
}

}  // namespace

// Eight-bit PNG; the uint8_t vector picks the depth in WritePngAnyDepth.
bool WritePngFile(const std::string& path, int width, int height, int channels,
                  const std::vector<uint8_t>& samples) {
    return WritePngAnyDepth(path, width, height, channels, samples);
}

// Sixteen-bit PNG, chosen by the uint16_t vector.
bool WritePng16File(const std::string& path, int width, int height, int channels,
                    const std::vector<uint16_t>& samples) {
    return WritePngAnyDepth(path, width, height, channels, samples);
}

namespace {

// Grey or RGB samples as a baseline (or progressive) JPEG, Huffman- or arithmetic-coded.
bool WriteJpeg(const std::string& path, int width, int height, int channels,
               const std::vector<uint8_t>& samples, JpegEntropy entropy, int quality,
               bool progressive) {
    // Only grey or RGB input is accepted.
    if ((channels != 1 && channels != 3) ||
        samples.size() != static_cast<size_t>(width) * height * channels) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // libjpeg's standard error manager handles errors; on a fatal error its default handler ends
    // the process instead of returning false.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = channels;
    info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set before it, and the
    // quality and progression settings after it, or the defaults would replace them.
    jpeg_set_defaults(&info);
    // TRUE forces baseline-compatible quantisation tables.
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    info.arith_code = entropy == JpegEntropy::kArithmetic ? TRUE : FALSE;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // Each row starts next_scanline × width × channels bytes in; for example, with width 4
        // RGB, row 2 starts at byte 24. The const_cast is needed because libjpeg's row type is
        // non-const.
        auto* row = const_cast<JSAMPLE*>(samples.data() + info.next_scanline * width * channels);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The file result depends only on fclose, which flushes the buffered output.
    return std::fclose(file) == 0;
}

}  // namespace

// RGB baseline or progressive JPEG with Huffman coding.
bool WriteJpegFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   int quality, bool progressive) {
    return WriteJpeg(path, width, height, 3, rgb, JpegEntropy::kHuffman, quality, progressive);
}

// Grey or RGB JPEG, never progressive, with the entropy coding chosen by the caller.
bool WriteJpegCodedFile(const std::string& path, int width, int height, int channels,
                        const std::vector<uint8_t>& samples, JpegEntropy entropy, int quality) {
    return WriteJpeg(path, width, height, channels, samples, entropy, quality, false);
}

// Writes an 8-bit RGBA PNG with Adam7 interlacing through libpng's low-level API.
bool WritePngRgbaInterlacedFile(const std::string& path, int width, int height,
                                const std::vector<uint8_t>& rgba) {
    if (rgba.size() != static_cast<size_t>(width) * height * 4) return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = info != nullptr;
    // On an error libpng jumps back to this setjmp with a nonzero value, which clears ok so that
    // the writing is skipped and the cleanup below still runs.
    if (ok && setjmp(png_jmpbuf(png)) != 0) ok = false;
    if (ok) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                     8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // For Adam7 this returns the number of passes; each pass gets every full row, and libpng
        // takes from each row the pixels that belong to that pass.
        const int passes = png_set_interlace_handling(png);
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < height; ++y) {
                png_write_row(png, rgba.data() + static_cast<size_t>(y) * width * 4);
            }
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    // The file is always closed, and the result is true only if both the close and the encoding
    // succeeded.
    return std::fclose(file) == 0 && ok;
}

// Eight-bit unsigned RGB TIFF.
bool WriteTiffFile(const std::string& path, int width, int height,
                   const std::vector<uint8_t>& rgb) {
    return WriteTiffAny(path, width, height, rgb, 8, SAMPLEFORMAT_UINT);
}

bool WriteTiff16File(const std::string& path, int width, int height,
                     const std::vector<uint16_t>& rgb) {
    // Sixteen-bit unsigned RGB TIFF.
    return WriteTiffAny(path, width, height, rgb, 16, SAMPLEFORMAT_UINT);
}

bool WriteTiffFloatFile(const std::string& path, int width, int height,
                        const std::vector<float>& rgb) {
    // Thirty-two-bit IEEE float RGB TIFF.
    return WriteTiffAny(path, width, height, rgb, 32, SAMPLEFORMAT_IEEEFP);
}

// Writes a TIFF in the layout described by layout: 1 to 4 channels, whole-byte samples, chunky or
// separate planes, 8-row strips or 16 × 16 tiles, any compression, and optionally a palette and an
// alpha extra sample. samples always holds pixel-interleaved data, whatever the planar setting;
// for example, 3 × 2 pixels with 2 channels of 16 bits need 24 bytes.
bool WriteTiffLayoutFile(const std::string& path, int width, int height, const TiffLayout& layout,
                         const std::vector<uint8_t>& samples) {
    // Sample size in bytes; bit depths that are not a multiple of 8 are rejected just below.
    const size_t sampleBytes = layout.bits / 8u;
    const size_t n = layout.channels;
    if (layout.bits % 8 != 0 || n < 1 || n > 4 ||
        samples.size() != static_cast<size_t>(width) * height * n * sampleBytes) {
        return false;
    }
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    // A photometric of 0xFFFF asks for a default: min-is-black for 1 or 2 channels and RGB for 3
    // or 4.
    const uint16_t photometric = layout.photometric != 0xFFFF ? layout.photometric
                                 : n < 3                      ? PHOTOMETRIC_MINISBLACK
                                                              : PHOTOMETRIC_RGB;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
                 layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.copyright) TIFFSetField(tiff, TIFFTAG_COPYRIGHT, "the tests");
    // A palette of 256 entries, with each 8-bit level scaled by 257 to 16 bits so that 255 becomes
    // 65535. Entry 2, for example, is 514, 65021 and 3598.
    std::vector<uint16_t> map[3];
    if (photometric == PHOTOMETRIC_PALETTE) {
        for (uint32_t i = 0; i < 256; ++i) {  // (i, 255 - i, 7 i mod 256), 16-bit
            map[0].push_back(static_cast<uint16_t>(i * 257));
            map[1].push_back(static_cast<uint16_t>((255 - i) * 257));
            map[2].push_back(static_cast<uint16_t>(i * 7 % 256 * 257));
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    // JPEG-in-TIFF at quality 100; for YCbCr, the RGB colour mode makes libtiff accept RGB samples
    // and convert them itself.
    if (layout.compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 100);
        if (photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // RGB samples given
        }
    }
    // With 2 or 4 channels, the last channel is declared as unassociated alpha.
    if (n == 2 || n == 4) {
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    constexpr uint32_t kTile = 16;
    constexpr uint32_t kRowsPerStrip = 8;
    // A unit is a 16 × 16 tile or a full-width strip of 8 rows.
    const uint32_t unitWidth = layout.tiled ? kTile : static_cast<uint32_t>(width);
    const uint32_t unitHeight = layout.tiled ? kTile : kRowsPerStrip;
    if (layout.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    }
    // Every strip or tile is written whole, zero past the image's edge as libtiff pads it.
    const size_t perUnitPixel = layout.separate ? 1 : n;
    std::vector<uint8_t> unit(size_t{unitWidth} * unitHeight * perUnitPixel * sampleBytes);
    bool ok = true;
    // In planar-separate mode the plane loop is outermost, so all units of channel 0 are written
    // before those of channel 1.
    const size_t planes = layout.separate ? n : 1;
    for (size_t plane = 0; plane < planes && ok; ++plane) {
        for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(height) && ok; y0 += unitHeight) {
            for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(width) && ok; x0 += unitWidth) {
                std::fill(unit.begin(), unit.end(), 0);
                // Rows of this unit that lie inside the image: with height 10, strips start at 0
                // and 8 and hold 8 and then 2 rows.
                const uint32_t rows = std::min(unitHeight, static_cast<uint32_t>(height) - y0);
                for (uint32_t y = 0; y < rows; ++y) {
                    for (uint32_t x = 0; x < unitWidth && x0 + x < static_cast<uint32_t>(width);
                         ++x) {
                        for (size_t k = 0; k < perUnitPixel; ++k) {
                            const size_t c = layout.separate ? plane : k;
                            // Source offset in the interleaved input, and target offset in the
                            // unit. Example: separate planes, n=3, plane 1, pixel (2, 0), width 4
                            // and 1-byte samples give from=7 and to=2.
                            const size_t from =
                                ((size_t{y0 + y} * width + x0 + x) * n + c) * sampleBytes;
                            const size_t to =
                                ((size_t{y} * unitWidth + x) * perUnitPixel + k) * sampleBytes;
                            std::copy_n(samples.begin() + static_cast<ptrdiff_t>(from), sampleBytes,
                                        unit.begin() + static_cast<ptrdiff_t>(to));
                        }
                    }
                }
                // Sample plane index for libtiff; it stays 0 for chunky data.
                const auto s = static_cast<uint16_t>(plane);
                if (layout.tiled) {
                    // Tiles are always written at full size, and libtiff writes the tile that
                    // contains (x0, y0).
                    ok = TIFFWriteTile(tiff, unit.data(), x0, y0, 0, s) >= 0;
                } else {
                    // The last strip holds only the rows left.
                    const uint32_t strip = TIFFComputeStrip(tiff, y0, s);
                    // The byte count covers only rows × width, so the last strip is written
                    // shorter instead of padded.
                    ok = TIFFWriteEncodedStrip(tiff, strip, unit.data(),
                                               static_cast<tmsize_t>(size_t{rows} * unitWidth *
                                                                     perUnitPixel * sampleBytes)) >=
                         0;
                }
            }
        }
    }
    TIFFClose(tiff);
    return ok;
}

namespace {

// stb_image_write callback that appends each encoded chunk to the vector passed as context.
void AppendToVector(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// Appends the low 16 bits of v, high byte first.
void Big16(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
// Appends 32 bits big-endian as two big-endian halves.
void Big32(std::vector<uint8_t>& out, uint32_t v) {
    Big16(out, v >> 16);
    Big16(out, v & 0xFFFFu);
}
// Appends the low 16 bits of v, low byte first, as GIF fields need.
void Little16(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

}  // namespace

// Encodes the BMP into memory with stb and then writes it out; the && chain stops at the first
// failing step.
bool WriteBmpFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> bytes;
    return rgb.size() == static_cast<size_t>(width) * height * 3 &&
           stbi_write_bmp_to_func(AppendToVector, &bytes, width, height, 3, rgb.data()) != 0 &&
           WriteBytesFile(path, bytes);
}

bool WriteTgaFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                  bool runLength) {
    std::vector<uint8_t> bytes;
    // stbi_write_tga_with_rle is a global of stb_image_write, so this setting stays in effect for
    // later TGA writes until it is set again.
    stbi_write_tga_with_rle = runLength ? 1 : 0;
    return rgb.size() == static_cast<size_t>(width) * height * 3 &&
           stbi_write_tga_to_func(AppendToVector, &bytes, width, height, 3, rgb.data()) != 0 &&
           WriteBytesFile(path, bytes);
}

// Writes binary PNM: P6 for 3 channels and P5 otherwise, with a comment line in the header.
// Samples take 2 big-endian bytes when maxValue exceeds 255; otherwise only each sample's low byte
// is written.
bool WritePnmFile(const std::string& path, int width, int height, int channels,
                  const std::vector<uint16_t>& samples, int maxValue) {
    if (samples.size() != static_cast<size_t>(width) * height * channels) return false;
    const std::string header = std::string(channels == 3 ? "P6" : "P5") +
                               "\n# written by the tests\n" + std::to_string(width) + " " +
                               std::to_string(height) + "\n" + std::to_string(maxValue) + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (uint16_t v : samples) {
        if (maxValue > 255) {
            Big16(bytes, v);
        } else {
            bytes.push_back(static_cast<uint8_t>(v));
        }
    }
    return WriteBytesFile(path, bytes);
}

// Writes a one-frame GIF89a with a 256-colour global palette (768 bytes). The LZW data is written
// without compression: each pixel index becomes its own 9-bit code.
bool WriteGifFile(const std::string& path, int width, int height,
                  const std::vector<uint8_t>& palette, const std::vector<uint8_t>& indices) {
    if (palette.size() != 768 || indices.size() != static_cast<size_t>(width) * height)
        return false;
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
    Little16(b, static_cast<uint32_t>(width));
    Little16(b, static_cast<uint32_t>(height));
    b.insert(b.end(), {0xF7, 0, 0});  // global palette of 2^(7+1) colours
    b.insert(b.end(), palette.begin(), palette.end());
    b.push_back(0x2C);  // image descriptor: at (0, 0), the whole screen, no local palette
    Little16(b, 0);
    Little16(b, 0);
    Little16(b, static_cast<uint32_t>(width));
    Little16(b, static_cast<uint32_t>(height));
    b.push_back(0);
    constexpr uint32_t kMinCodeSize = 8;
    constexpr uint32_t kClear = 256;
    constexpr uint32_t kEnd = 257;
    constexpr uint32_t kCodeBits = 9;
    // A clear code every 250 codes keeps the decoder's table below 512 entries: it starts at 258
    // (256 literals plus clear and end) and grows by one per code after the first, reaching 258 +
    // 249 = 507, so the code width stays 9 bits.
    constexpr size_t kCodesPerClear = 250;
    // A minimum code size of 8 gives the 256 literal codes, with clear at 256 and end at 257.
    b.push_back(kMinCodeSize);
    std::vector<uint8_t> data;
    uint32_t bits = 0;
    uint32_t pending = 0;
    // Packs codes into bytes least significant bit first. Example: put(256) when nothing is
    // pending sets bits to 256 and pending to 9, pushes byte 0, and leaves bits=1 with pending=1.
    const auto put = [&](uint32_t code) {  // least significant bits first
        bits |= code << pending;
        pending += kCodeBits;
        while (pending >= 8) {
            data.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            pending -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % kCodesPerClear == 0) put(kClear);
        put(indices[i]);
    }
    put(kEnd);
    // Flushes the last partial byte, whose unused high bits are zero.
    if (pending > 0) data.push_back(static_cast<uint8_t>(bits));
    for (size_t at = 0; at < data.size(); at += 255) {  // sub-blocks of at most 255 bytes
        const size_t n = std::min<size_t>(255, data.size() - at);
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), data.begin() + static_cast<ptrdiff_t>(at),
                 data.begin() + static_cast<ptrdiff_t>(at + n));
    }
    b.push_back(0);     // end of the frame's data
    b.push_back(0x3B);  // trailer
    return WriteBytesFile(path, b);
}

// Writes a minimal PSD: the header, three empty length-prefixed sections, then raw planar data
// holding all red samples, then all green, then all blue.
bool WritePsdFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    if (rgb.size() != static_cast<size_t>(width) * height * 3) return false;
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
    Big16(b, 1);  // version
    // Six reserved bytes, which must be zero.
    b.insert(b.end(), 6, 0);
    Big16(b, 3);  // channels
    Big32(b, static_cast<uint32_t>(height));
    Big32(b, static_cast<uint32_t>(width));
    Big16(b, 8);  // bits per channel
    Big16(b, 3);  // RGB
    Big32(b, 0);  // colour mode data
    Big32(b, 0);  // image resources
    Big32(b, 0);  // layers and masks
    Big16(b, 0);  // raw image data, one plane per channel
    for (int c = 0; c < 3; ++c) {
        for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i)
            b.push_back(rgb[i * 3 + c]);
    }
    return WriteBytesFile(path, b);
}

// Writes an RGB TIFF whose tags declare width × height samples at the given bit depth, but whose
// one raw strip holds just stripBytes bytes. With no compression the strip is filled with 0x55;
// with Deflate it is the start of a real compressed stream cut to stripBytes.
bool WriteTiffDeclaringFile(const std::string& path, uint32_t width, uint32_t height,
                            uint32_t stripBytes, TiffCoding coding, uint16_t bitsPerSample) {
    std::vector<uint8_t> strip(stripBytes, 0x55);
    if (coding == TiffCoding::kDeflate) {
        // A stream of zeros cut to the length asked for: real Deflate data that ends early.
        std::vector<uint8_t> zeros(std::max<size_t>(stripBytes, 1) * 2048, 0);
        uLongf n = compressBound(zeros.size());
        std::vector<uint8_t> coded(n);
        if (compress2(coded.data(), &n, zeros.data(), zeros.size(), 9) != Z_OK || n < stripBytes) {
            return false;
        }
        std::copy_n(coded.begin(), stripBytes, strip.begin());
    }
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bitsPerSample);
    // A depth of 32 is declared as float, and any other depth as unsigned integers.
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT,
                 bitsPerSample == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION,
                 coding == TiffCoding::kDeflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    // One strip spans every row, so strip 0 is the only one.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // A raw write stores the bytes without encoding, so libtiff records stripBytes as the strip's
    // size whatever the tags imply.
    const bool ok = TIFFWriteRawStrip(tiff, 0, strip.data(), stripBytes) >= 0;
    TIFFClose(tiff);
    return ok;
}

// Rewrites the TIFF at path with the same tags and raw data, except that strip or tile number unit
// keeps only its first keepBytes bytes. The original is renamed to path + ".whole", read from
// there and then removed. A cut to 0 bytes leaves that unit unwritten.
bool CutTiffUnit(const std::string& path, uint32_t unit, uint64_t keepBytes) {
    const std::string wholePath = path + ".whole";
    if (std::rename(path.c_str(), wholePath.c_str()) != 0) return false;
    TIFF* from = TIFFOpen(wholePath.c_str(), "r");
    TIFF* to = from != nullptr ? TIFFOpen(path.c_str(), "w") : nullptr;
    bool ok = to != nullptr;
    const bool tiled = ok && TIFFIsTiled(from) != 0;
    // The tags WriteTiffLayoutFile sets, copied as they are.
    for (const uint32_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_TILEWIDTH,
                               TIFFTAG_TILELENGTH, TIFFTAG_ROWSPERSTRIP}) {
        uint32_t v = 0;
        if (ok && TIFFGetField(from, tag, &v) != 0) TIFFSetField(to, tag, v);
    }
    for (const uint32_t tag : {TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLEFORMAT,
                               TIFFTAG_PHOTOMETRIC, TIFFTAG_PLANARCONFIG, TIFFTAG_COMPRESSION}) {
        uint16_t v = 0;
        if (ok && TIFFGetField(from, tag, &v) != 0) TIFFSetField(to, tag, v);
    }
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    // Copies the extra-sample count together with the kinds array that libtiff returned.
    if (ok && TIFFGetField(from, TIFFTAG_EXTRASAMPLES, &extra, &kinds) != 0) {
        TIFFSetField(to, TIFFTAG_EXTRASAMPLES, extra, kinds);
    }
    const uint32_t units = !ok ? 0 : tiled ? TIFFNumberOfTiles(from) : TIFFNumberOfStrips(from);
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < units && ok; ++i) {
        uint64_t* sizes = nullptr;
        // Byte counts are fetched again for each unit and indexed by i; a failed fetch ends the
        // loop.
        ok = TIFFGetField(from, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &sizes);
        raw.assign(ok ? sizes[i] : 0, 0);
        const tmsize_t n = static_cast<tmsize_t>(raw.size());
        ok = ok && (tiled ? TIFFReadRawTile(from, i, raw.data(), n)
                          : TIFFReadRawStrip(from, i, raw.data(), n)) == n;
        // Only the chosen unit is cut. Example: a 300-byte unit with keepBytes 100 keeps 100
        // bytes, and keepBytes larger than the unit keeps it all.
        const tmsize_t keep =
            i == unit ? static_cast<tmsize_t>(std::min<uint64_t>(keepBytes, raw.size())) : n;
        if (ok && keep > 0) {
            ok = (tiled ? TIFFWriteRawTile(to, i, raw.data(), keep)
                        : TIFFWriteRawStrip(to, i, raw.data(), keep)) == keep;
        }
    }
    if (to != nullptr) TIFFClose(to);
    if (from != nullptr) TIFFClose(from);
    std::remove(wholePath.c_str());
    // A unit index past the last unit reports false, even though the file has already been
    // rewritten.
    return ok && unit < units;
}

namespace {

// zlib CRC-32 of n bytes, starting from 0 as PNG chunk checksums do.
uint32_t Crc32(const uint8_t* data, size_t n) {
    return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n)));
}

// Reads a big-endian 32-bit value at offset at; the caller must ensure four bytes are there.
uint32_t ReadBig32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

// Splits the PNG into the signature and the chunks before the first IDAT, the joined IDAT
// payloads, and every other chunk after it. It inflates the payloads, lets edit change the decoded
// rows (each row starts with its filter byte), deflates them again at level 9, and rebuilds the
// file with one IDAT chunk in the place of the old ones.
bool EditPngImageData(std::vector<uint8_t>& png,
                      const std::function<void(std::vector<uint8_t>&)>& edit) {
    // Chunks after the 8-byte signature: length, type, data, checksum.
    std::vector<uint8_t> coded;
    // The first 8 bytes are kept as the signature without checking them.
    std::vector<uint8_t> before(png.begin(), png.begin() + std::min<ptrdiff_t>(8, png.size()));
    std::vector<uint8_t> after;
    bool seenData = false;
    // Walking stops when fewer than 12 bytes remain, and any such trailing bytes are dropped from
    // the result.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = ReadBig32(png, at);
        // A declared length running past the end of the buffer makes the edit fail.
        if (length > png.size() - at - 12) return false;
        const bool data = std::memcmp(png.data() + at + 4, "IDAT", 4) == 0;
        const auto chunk = png.begin() + static_cast<ptrdiff_t>(at);
        const auto end = chunk + 12 + length;
        if (data) {
            coded.insert(coded.end(), chunk + 8, chunk + 8 + length);
            seenData = true;
        } else {
            (seenData ? after : before).insert((seenData ? after : before).end(), chunk, end);
        }
        at += 12 + size_t{length};
    }
    if (!seenData) return false;
    // Inflate the whole stream: rows of this size fit in 64 times its coded bytes.
    std::vector<uint8_t> rows(coded.size() * 64 + 65536);
    uLongf rowBytes = rows.size();
    if (uncompress(rows.data(), &rowBytes, coded.data(), coded.size()) != Z_OK) return false;
    rows.resize(rowBytes);
    edit(rows);
    uLongf n = compressBound(rows.size());
    std::vector<uint8_t> recoded(n);
    if (compress2(recoded.data(), &n, rows.data(), rows.size(), 9) != Z_OK) return false;
    recoded.resize(n);
    std::vector<uint8_t> chunk;
    Big32(chunk, static_cast<uint32_t>(recoded.size()));
    chunk.insert(chunk.end(), {'I', 'D', 'A', 'T'});
    chunk.insert(chunk.end(), recoded.begin(), recoded.end());
    // The PNG CRC covers the chunk type and data but not the length, hence the skip of 4 bytes.
    Big32(chunk, Crc32(chunk.data() + 4, chunk.size() - 4));
    png = before;
    png.insert(png.end(), chunk.begin(), chunk.end());
    png.insert(png.end(), after.begin(), after.end());
    return true;
}

// POSIX truncate: a keepBytes larger than the file extends it with zero bytes instead.
bool TruncateFile(const std::string& path, uint64_t keepBytes) {
    return ::truncate(path.c_str(), static_cast<off_t>(keepBytes)) == 0;
}

// Success reflects the stream state after the write; errors on the close in the destructor are not
// seen.
bool WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A file that cannot be opened yields an empty vector, the same result as an empty file.
std::vector<uint8_t> ReadBytesFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace helio::testing
