#include "tests/host/support/image_files.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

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
                   int quality) {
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
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPLE*>(rgb.data() + info.next_scanline * width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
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
