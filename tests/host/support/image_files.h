// Image files written with the platform's libraries (libpng, libjpeg, libtiff), so that the
// host's decoders are tested on files no part of this project wrote.
#pragma once

#include <cstdint>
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
// RGBA, 8 bits, Adam7-interlaced, with libpng's own writer.
bool WritePngRgbaInterlacedFile(const std::string& path, int width, int height,
                                const std::vector<uint8_t>& rgba);
bool WriteTiffFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
bool WriteTiff16File(const std::string& path, int width, int height,
                     const std::vector<uint16_t>& rgb);
bool WriteTiffFloatFile(const std::string& path, int width, int height,
                        const std::vector<float>& rgb);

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
