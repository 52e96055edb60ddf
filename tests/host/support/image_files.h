// Image files written with the platform's libraries (libpng, libjpeg, libtiff), so that the
// host's decoders are tested on files no part of this project wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace helio::testing {

// samples: height rows of width * channels values, top row first; channels 1 (grey) or 3.
bool WritePngFile(const std::string& path, int width, int height, int channels,
                  const std::vector<uint8_t>& samples);
bool WritePng16File(const std::string& path, int width, int height, int channels,
                    const std::vector<uint16_t>& samples);
bool WriteJpegFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   int quality = 95, bool progressive = false);
// A JPEG of 1 (grey) or 3 channels, Huffman- or arithmetic-coded.
enum class JpegEntropy { kHuffman, kArithmetic };
bool WriteJpegCodedFile(const std::string& path, int width, int height, int channels,
                        const std::vector<uint8_t>& samples, JpegEntropy entropy, int quality = 95);
// RGBA, 8 bits, Adam7-interlaced, with libpng's own writer.
bool WritePngRgbaInterlacedFile(const std::string& path, int width, int height,
                                const std::vector<uint8_t>& rgba);
bool WriteTiffFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
bool WriteTiff16File(const std::string& path, int width, int height,
                     const std::vector<uint16_t>& rgb);
bool WriteTiffFloatFile(const std::string& path, int width, int height,
                        const std::vector<float>& rgb);
// A TIFF of channels samples a pixel (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; alpha unassociated)
// in the layout given; samples holds width x height x channels values of bits / 8 bytes each in
// the machine's byte order, pixel by pixel, top row first, whatever the layout in the file.
struct TiffLayout {
    uint16_t bits = 8;
    uint16_t format = 1;  // SAMPLEFORMAT_UINT, 2 INT, 3 IEEEFP
    uint16_t channels = 3;
    bool tiled = false;        // 16 x 16 tiles, else strips of 8 rows
    bool separate = false;     // one plane per channel
    uint16_t compression = 1;  // COMPRESSION_NONE; 8 Deflate, 5 LZW, 7 JPEG (quality 100)
    // The default: MINISBLACK for 1 or 2 channels, else RGB. A PALETTE image gets the colours
    // (i, 255 - i, 7 i mod 256) for index i; a JPEG-coded YCBCR one is given RGB samples.
    uint16_t photometric = 0xFFFF;
    bool copyright = false;  // a Copyright tag, the directory's last entry
};
bool WriteTiffLayoutFile(const std::string& path, int width, int height, const TiffLayout& layout,
                         const std::vector<uint8_t>& samples);
// The TIFF at path written anew with its strip or tile unit (in libtiff's numbering) holding
// only its first keepBytes coded bytes, 0 for none at all.
bool CutTiffUnit(const std::string& path, uint32_t unit, uint64_t keepBytes);
// A PNG whose inflated image data (filter bytes and rows) is changed by edit and deflated
// again into one IDAT chunk with a correct checksum.
bool EditPngImageData(std::vector<uint8_t>& png,
                      const std::function<void(std::vector<uint8_t>&)>& edit);

// BMP (24-bit) and TGA (raw or run-length coded) written with stb_image_write; rgb as above.
bool WriteBmpFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
bool WriteTgaFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                  bool runLength);
// Files written byte by byte from their format's definition:
// binary PNM, P6 for 3 channels and P5 for 1, with a comment in the header; samples above 255
// need maxValue above 255 and are written as 16-bit big-endian.
bool WritePnmFile(const std::string& path, int width, int height, int channels,
                  const std::vector<uint16_t>& samples, int maxValue);
// GIF89a with a 256-colour global palette (768 bytes) and one frame of palette indices,
// LZW-coded as literals (a clear code every 250 codes keeps the codes 9 bits wide).
bool WriteGifFile(const std::string& path, int width, int height,
                  const std::vector<uint8_t>& palette, const std::vector<uint8_t>& indices);
// PSD, 8-bit RGB, raw (uncompressed) planes.
bool WritePsdFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
// An RGB TIFF of 8-bit, 16-bit or float samples that declares width x height in one strip
// holding only stripBytes bytes: for an uncompressed image, part of its samples; for a
// Deflate-coded one, a Deflate stream of that length.
enum class TiffCoding { kNone, kDeflate };
bool WriteTiffDeclaringFile(const std::string& path, uint32_t width, uint32_t height,
                            uint32_t stripBytes, TiffCoding coding = TiffCoding::kNone,
                            uint16_t bitsPerSample = 8);

// The file's first bytes, the rest cut off.
bool TruncateFile(const std::string& path, uint64_t keepBytes);
bool WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytesFile(const std::string& path);

}  // namespace helio::testing
