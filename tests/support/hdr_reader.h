// An independent Radiance HDR reader for tests: pfstools' pfsin piped into pfsoutpfm, parsed
// as a float PFM. The setup script installs pfstools.
#pragma once

#include <string>
#include <vector>

namespace helio::testing {

struct FloatImage {
    int width = 0;
    int height = 0;
    std::vector<float> rgb;  // top row first, like a sky image
};

// False when the tools fail or their output is not a little-endian colour PFM.
bool ReadHdrWithPfstools(const std::string& path, FloatImage& image);

}  // namespace helio::testing
