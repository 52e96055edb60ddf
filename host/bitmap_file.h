// Decoded images of the stand-in host: PNG, JPEG, TGA, BMP, GIF, PSD, PNM and PIC through
// stb_image, TIFF through libtiff and Radiance HDR through radiance_file.h. Samples are kept at the
// file's depth (8 bit, 16 bit or float) and converted per row when read; integer samples read as
// value / maximum (no colour-space conversion), float samples as stored.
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

// The largest image the host decodes: 2^28 pixels (268 megapixels, 16384 x 16384), twice the
// largest map the plug-in takes at full size.
inline constexpr uint64_t kMaxBitmapPixels = uint64_t{1} << 28;

// Bytes of a decoded image of width x height pixels of channels samples of sampleBytes, or 0
// when it cannot be held: no pixels, more than kMaxBitmapPixels, or past the machine's memory.
uint64_t DecodedBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sampleBytes);

// IMAGERESULT_OK, or NOTEXISTING (no such file), WRONGTYPE (not an image the host reads),
// OUTOFMEMORY (more than kMaxBitmapPixels, past the machine's memory, or an allocation failed),
// FILEERROR (unreadable, corrupt, or holding less data than its header declares: a size the
// file cannot hold is refused before the pixels are allocated, and a decoder that runs out of
// data fails the load). On failure the bitmap is left empty.
int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path);

// count pixels of row y from column x as RGB floats; false when outside the image.
bool ReadBitmapRowRgbFloat(const HostBitmap& bitmap, int32_t x, int32_t y, int32_t count,
                           float* out);

}  // namespace standin
