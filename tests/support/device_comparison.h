// How far the clouds of a render in the GPU's arithmetic lie from those of the CPU renderer on
// the same record: the measures, and their bounds, that the emulated-device build and a real
// device are held to. The CPU renderer computes exactly; the device with fused multiply-adds,
// flushed subnormals and approximate division, square root, exponential, sine and cosine, so
// its values differ in their last bits and a march near a threshold may take the other branch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/clouds/cloud_params.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio::testing {

struct BufferDifference {
    bool finite = true;              // every value of the device's buffer
    double meanTransmittance = 0.0;  // mean |device - CPU| of the texels' transmittance
    double largestTransmittance = 0.0;
    // The summed |device - CPU| of the texels' radiance channels over their summed |CPU|: a
    // relative measure, so that it means the same for a night record as for a noon one.
    double relativeRadiance = 0.0;
};

// Two buffers of the same record (5 floats a texel).
BufferDifference CompareCloudBuffers(const std::vector<float>& device,
                                     const std::vector<float>& cpu);

struct ImageDifference {
    bool finite = true;        // every pixel of the device's image
    double relative999 = 0.0;  // 99.9th percentile of the channels' relative difference
    double shareOff2 = 0.0;    // share of 8-bit tone-mapped values off by 2 levels or more
    double shareOff4 = 0.0;    // ... by 4 or more
};

// Two sky images rendered from the same settings, one with each buffer. The relative difference
// of a channel is |device - CPU| / max(|CPU|, floor), with the floor at 1 % of the radiance that
// the CPU image's auto exposure maps to middle grey, so that near-black pixels do not count as
// large differences; both images are tone-mapped with that exposure.
ImageDifference CompareSkyImages(const SkyImage& device, const SkyImage& cpu);

// The bounds, with about twice the headroom of the largest figures the emulated-device build
// gives over the driver records and its placements: a relative difference of 0.052 at p99.9,
// 0.21 % and 0.081 % of the 8-bit values off by 2 and by 4 (an independent emulation in review
// gave up to 0.057, 0.28 % and 0.11 %), and a mean transmittance difference of 0.0020. A real
// device must stay within them too.
struct DeviceBounds {
    double relative999;
    double shareOff2;
    double shareOff4;
    double meanTransmittance;
};
inline constexpr DeviceBounds kDeviceBounds = {0.12, 0.006, 0.0025, 0.004};

// The figures in one line, and each broken bound (or a non-finite value) on a line of its own:
// empty when the figures are within the bounds.
std::string DescribeDifference(const BufferDifference& buffer, const ImageDifference& image);
std::string DeviceBoundViolations(const BufferDifference& buffer, const ImageDifference& image,
                                  const DeviceBounds& bounds = kDeviceBounds);

// The CPU renderer's buffer of a record (every row, on the shared pool), computed once per
// test run (tests/support/run_memo.h).
std::vector<float> RenderCloudsOnCpu(const HSCloudParams& P);

// A sky render whose clouds come from `render` (given the record and the buffer to fill, true
// when filled), with the record it was handed and the buffer it returned.
struct RenderWithClouds {
    bool called = false;  // the driver asked for the clouds
    bool rendered = false;
    bool cloudsOnGpu = false;
    HSCloudParams record{};
    std::vector<float> buffer;
    SkyImage image;
};
RenderWithClouds RenderSkyWithClouds(SkySettings settings, const CloudRenderFn& render);

}  // namespace helio::testing
