// Decoded images of the stand-in host: PNG through libpng, JPEG through libjpeg, TIFF through
// libtiff and Radiance HDR through radiance_file.h, each recognised by its signature before a
// decoder sees the bytes; every other file is of a type the host does not read. Samples are kept
// at the file's depth (8 bit, 16 bit or float) and converted per row when read; integer samples
// read as value / maximum (no colour-space conversion), float samples as stored.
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

// What a reader of a bitmap holds once it has the whole image as RGB floats, bytes a pixel.
inline constexpr uint64_t kFloatCopyBytesPerPixel = 12;

// The most one load may cost, bytes: the decoded samples, the decoder's storage that grows with
// the image (a TIFF strip or tile, the coefficients of a multi-scan JPEG) and the float copy of
// the whole image that its reader takes. 3 GiB is what a 16384 x 8192 float RGB map costs
// (1.5 GiB of samples and 1.5 GiB of copy), the largest map a user is asked to give.
inline constexpr uint64_t kMaxBitmapLoadBytes = uint64_t{3} << 30;

// Bytes of the decoded samples of a width x height image of channels samples of sampleBytes,
// or 0 when the load cannot be afforded: no pixels, or the samples, workingBytes and the float
// copy together more than kMaxBitmapLoadBytes or the machine's memory.
uint64_t DecodedBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sampleBytes,
                      uint64_t workingBytes);

// IMAGERESULT_OK, or NOTEXISTING (no such file), WRONGTYPE (no signature of a format the host
// reads, or a kind of it that the host does not take: a CMYK, 12-bit or lossless JPEG, a
// Radiance XYZE picture), OUTOFMEMORY (a declared size whose load costs more than DecodedBytes
// allows, refused before the pixels are allocated, or an allocation that failed), FILEERROR (not
// a file, or unreadable), FILESTRUCTURE (damaged, or holding less data than its header declares:
// a size the file cannot hold is refused before the pixels are allocated, and a decoder that runs
// out of data fails the load). On failure the bitmap is left empty.
int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path);

// count pixels of row y from column x as RGB floats; false when outside the image.
bool ReadBitmapRowRgbFloat(const HostBitmap& bitmap, int32_t x, int32_t y, int32_t count,
                           float* out);

}  // namespace standin
