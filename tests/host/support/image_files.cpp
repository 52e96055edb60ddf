#include "tests/host/support/image_files.h"

#include <jpeglib.h>
#include <png.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace helio::testing {
namespace {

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
    const int ok = png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0;
}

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
    std::vector<Sample> row(static_cast<size_t>(width) * 3);
    for (int y = 0; y < height && ok; ++y) {
        std::copy_n(rgb.begin() + static_cast<ptrdiff_t>(y) * width * 3, row.size(), row.begin());
        ok = TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    TIFFClose(tiff);
    return ok;
}

}  // namespace

bool WritePngFile(const std::string& path, int width, int height, int channels,
                  const std::vector<uint8_t>& samples) {
    return WritePngAnyDepth(path, width, height, channels, samples);
}

bool WritePng16File(const std::string& path, int width, int height, int channels,
                    const std::vector<uint16_t>& samples) {
    return WritePngAnyDepth(path, width, height, channels, samples);
}

bool WriteJpegFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   int quality, bool progressive) {
    if (rgb.size() != static_cast<size_t>(width) * height * 3) return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(rgb.data() + info.next_scanline * width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

bool WritePngRgbaInterlacedFile(const std::string& path, int width, int height,
                                const std::vector<uint8_t>& rgba) {
    if (rgba.size() != static_cast<size_t>(width) * height * 4) return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = info != nullptr;
    if (ok && setjmp(png_jmpbuf(png)) != 0) ok = false;
    if (ok) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                     8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        const int passes = png_set_interlace_handling(png);
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < height; ++y) {
                png_write_row(png, rgba.data() + static_cast<size_t>(y) * width * 4);
            }
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && ok;
}

bool WriteTiffFile(const std::string& path, int width, int height,
                   const std::vector<uint8_t>& rgb) {
    return WriteTiffAny(path, width, height, rgb, 8, SAMPLEFORMAT_UINT);
}

bool WriteTiff16File(const std::string& path, int width, int height,
                     const std::vector<uint16_t>& rgb) {
    return WriteTiffAny(path, width, height, rgb, 16, SAMPLEFORMAT_UINT);
}

bool WriteTiffFloatFile(const std::string& path, int width, int height,
                        const std::vector<float>& rgb) {
    return WriteTiffAny(path, width, height, rgb, 32, SAMPLEFORMAT_IEEEFP);
}

namespace {

void AppendToVector(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

void Big16(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
void Big32(std::vector<uint8_t>& out, uint32_t v) {
    Big16(out, v >> 16);
    Big16(out, v & 0xFFFFu);
}
void Little16(std::vector<uint8_t>& out, uint32_t v) {
    out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

}  // namespace

bool WriteBmpFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> bytes;
    return rgb.size() == static_cast<size_t>(width) * height * 3 &&
           stbi_write_bmp_to_func(AppendToVector, &bytes, width, height, 3, rgb.data()) != 0 &&
           WriteBytesFile(path, bytes);
}

bool WriteTgaFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                  bool runLength) {
    std::vector<uint8_t> bytes;
    stbi_write_tga_with_rle = runLength ? 1 : 0;
    return rgb.size() == static_cast<size_t>(width) * height * 3 &&
           stbi_write_tga_to_func(AppendToVector, &bytes, width, height, 3, rgb.data()) != 0 &&
           WriteBytesFile(path, bytes);
}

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
    constexpr size_t kCodesPerClear = 250;
    b.push_back(kMinCodeSize);
    std::vector<uint8_t> data;
    uint32_t bits = 0;
    uint32_t pending = 0;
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

bool WritePsdFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    if (rgb.size() != static_cast<size_t>(width) * height * 3) return false;
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
    Big16(b, 1);  // version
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
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT,
                 bitsPerSample == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION,
                 coding == TiffCoding::kDeflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    const bool ok = TIFFWriteRawStrip(tiff, 0, strip.data(), stripBytes) >= 0;
    TIFFClose(tiff);
    return ok;
}

bool TruncateFile(const std::string& path, uint64_t keepBytes) {
    return ::truncate(path.c_str(), static_cast<off_t>(keepBytes)) == 0;
}

bool WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> ReadBytesFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace helio::testing
