/*
 * Reads a Radiance HDR file by piping it through pfsin and pfsoutpfm and capturing the PFM stream.
 * It checks the header and the exact raster size, then copies the rows into a top-down float RGB
 * image.
 */
#include "tests/support/hdr_reader.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace helio::testing {

// pfsoutpfm writes "PF\n<w> <h>\n<scale>\n" then the rows bottom-up; a negative scale means
// little-endian floats.
bool ReadHdrWithPfstools(const std::string& path, FloatImage& image) {
    // The path is placed inside single quotes for the shell, and the tools' error output is
    // discarded.
    const std::string command = "pfsin '" + path + "' | pfsoutpfm - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::vector<char> bytes;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    // A non-zero exit status from the pipeline rejects the output even when bytes were read.
    if (pclose(pipe) != 0) return false;
    bytes.push_back('\0');  // sscanf stops at the raster at the latest

    int width = 0, height = 0, consumed = 0;
    double scale = 0.0;
    // The "PF" prefix accepts only a colour PFM; a grey one fails the match.
    if (std::sscanf(bytes.data(), "PF %d %d %lf%n", &width, &height, &scale, &consumed) != 3)
        return false;
    // Only a negative scale is accepted, meaning little-endian data; the scale's size is otherwise
    // ignored.
    if (width <= 0 || height <= 0 || scale >= 0.0) return false;
    const size_t count = static_cast<size_t>(width) * height * 3;
    // %n gives the offset just past the scale, and the raster starts after exactly one whitespace
    // byte.
    const size_t start = static_cast<size_t>(consumed) + 1;  // one whitespace byte
    // Subtracting 1 excludes the added terminator. The raster must be exactly width*height*3
    // floats; for example, a 2x1 image needs 24 bytes.
    if (bytes.size() - 1 < start || bytes.size() - 1 - start != count * sizeof(float)) return false;

    image.width = width;
    image.height = height;
    image.rgb.resize(count);
    const size_t rowBytes = static_cast<size_t>(width) * 3 * sizeof(float);
    // PFM rows run bottom-up, so file row height-1-row is copied to image row row.
    for (int row = 0; row < height; ++row)
        std::memcpy(&image.rgb[static_cast<size_t>(row) * width * 3],
                    bytes.data() + start + (height - 1 - row) * rowBytes, rowBytes);
    return true;
}

}  // namespace helio::testing
