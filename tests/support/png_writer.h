// Writes 8-bit PNG files for a person to look at: grey or RGB, uncompressed deflate blocks, no
// library needed. Tests use it for images under HELIO_TEST_OUTPUT_DIR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace helio::testing {

// pixels: height rows of width * channels bytes (channels 1 = grey, 3 = RGB), top row first.
// False when the file cannot be written or the sizes do not match.
bool WritePng(const std::string& path, int width, int height, int channels,
              const std::vector<uint8_t>& pixels);

// The directory in HELIO_TEST_OUTPUT_DIR, created when missing; empty when the variable is
// unset or the directory cannot be made.
std::string TestOutputDirectory();

}  // namespace helio::testing
