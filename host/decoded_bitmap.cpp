#include "host/decoded_bitmap.h"

#include <unistd.h>

#include <algorithm>

namespace standin {
namespace {

uint64_t PhysicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

}  // namespace

uint64_t DecodedBytes(uint64_t width, uint64_t height, uint64_t channels, uint64_t sampleBytes,
                      uint64_t workingBytes) {
    if (width == 0 || height == 0 || channels == 0 || sampleBytes == 0) return 0;
    const uint64_t limit = std::min(kMaxBitmapLoadBytes, PhysicalMemoryBytes());
    // Every pixel costs at least its float copy, so past limit / 12 pixels nothing fits, and
    // below that the products cannot overflow.
    const uint64_t mostPixels = limit / kFloatCopyBytesPerPixel;
    if (width > mostPixels || height > mostPixels / width) return 0;
    const uint64_t pixels = width * height;
    const uint64_t copy = pixels * kFloatCopyBytesPerPixel;
    const uint64_t decoded = pixels * channels * sampleBytes;
    if (decoded > limit - copy || workingBytes > limit - copy - decoded) return 0;
    return decoded;
}

}  // namespace standin
