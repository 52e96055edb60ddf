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
                   int quality = 95);
bool WriteTiffFile(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
bool WriteTiff16File(const std::string& path, int width, int height,
                     const std::vector<uint16_t>& rgb);
bool WriteTiffFloatFile(const std::string& path, int width, int height,
                        const std::vector<float>& rgb);

// The file's first bytes, the rest cut off.
bool TruncateFile(const std::string& path, uint64_t keepBytes);
bool WriteBytesFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBytesFile(const std::string& path);

}  // namespace helio::testing
