// Decoded images of the stand-in host: PNG, JPEG, Radiance HDR, TGA, BMP and the other formats
// of stb_image, and TIFF through libtiff. Samples are kept at the file's depth (8 bit, 16 bit
// or float) and converted per row when read; integer samples read as value / maximum (no
// colour-space conversion), float samples as stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/sdk/host_api.h"

struct HostBitmap {
    enum class Sample { k8, k16, kFloat };
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    Sample sample = Sample::k8;
    std::vector<uint8_t> bytes;  // row-major, row 0 at the top
};

namespace standin {

// IMAGERESULT_OK, or NOTEXISTING (no such file), WRONGTYPE (not an image the host reads),
// OUTOFMEMORY (decoded size past the machine's memory or an allocation failed), FILEERROR
// (unreadable, truncated or corrupt). On failure the bitmap is left empty.
int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path);

// count pixels of row y from column x as RGB floats; false when outside the image.
bool ReadBitmapRowRgbFloat(const HostBitmap& bitmap, int32_t x, int32_t y, int32_t count,
                           float* out);

}  // namespace standin
