// The stand-in host's decoded bitmap, as every file reader of the host fills it, and the cost a
// load may have. Samples are kept at the file's depth (8 bit, 16 bit or float) and converted per
// row when read; integer samples read as value / maximum (no colour-space conversion), float
// samples as stored.
#pragma once

#include <cstdint>
#include <vector>

struct HostBitmap {
    enum class Sample { k8, k16, kFloat };
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    Sample sample = Sample::k8;
    std::vector<uint8_t> bytes;  // row-major, row 0 at the top, samples in the machine's order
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

}  // namespace standin
