// The cloud kernel: one thread per texel of a launch's tile shades one sample of one pass and
// stores it (first pass) or adds it into the device buffer, weighted by (1/n)^2.
#pragma once

#include <math.h>
#include <cstddef>
#include <cstdint>

#include "gpu/cuda_api.h"
#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_shading.h"
#include "model/host_device.h"

// Arguments in the order and layout the host side passes them (1844 bytes of parameters).
__global__ void CloudKernel(HSCloudParams params, float* cloudBuffer, float jitterX, float jitterY,
                            int32_t sampleIndex, int32_t rowStart, int32_t rowCount,
                            int32_t firstSample, float sampleWeight) {
    const int64_t x = int64_t{blockIdx.x} * blockDim.x + threadIdx.x;
    const int64_t y = int64_t{rowStart} + int64_t{blockIdx.y} * blockDim.y + threadIdx.y;
    if (x >= params.width || y >= params.height || y >= int64_t{rowStart} + rowCount) return;

    helio::CloudTexel v;
    helio::ShadeCloudSample(params, static_cast<float>(x) + jitterX,
                            static_cast<float>(y) + jitterY, static_cast<uint32_t>(sampleIndex), v);
    const float values[helio::kCloudTexelFloats] = {v.r, v.g, v.b, v.transmittance, v.fade};

    float* texel = cloudBuffer + (static_cast<size_t>(y) * static_cast<size_t>(params.width) +
                                  static_cast<size_t>(x)) *
                                     helio::kCloudTexelFloats;
    for (int k = 0; k < helio::kCloudTexelFloats; ++k) {
        texel[k] =
            firstSample != 0 ? sampleWeight * values[k] : fmaf(sampleWeight, values[k], texel[k]);
    }
}
