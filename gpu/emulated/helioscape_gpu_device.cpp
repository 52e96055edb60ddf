// The GPU cloud library built for the CPU in the device's own arithmetic, for tests of what the
// device computes: the kernel's source and every header of the cloud model it includes are
// compiled with hsc_device::Float in place of float (the device's approximate division, square
// root, exponential, sine and cosine), with multiplications and additions fused into
// multiply-adds and subnormals flushed. The host side and the emulated runtime are those of the
// host-arithmetic build, in exact arithmetic.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "gpu/cuda_api.h"
#include "gpu/emulated/device_arithmetic.h"
#include "model/host_device.h"

#if !defined(__x86_64__) || !defined(__GNUC__)
#error "the emulated-device build needs GCC or Clang on x86-64 (FTZ and DAZ flags, fma target)"
#endif

// The kernel in the device's arithmetic. Everything in this region is compiled for a CPU with
// fused multiply-add and contracts as nvcc does; the names are moved aside, so that nothing
// here is taken for the host-arithmetic cloud model of the same process.
#pragma GCC push_options
#pragma GCC target("fma")
#pragma GCC optimize("fp-contract=fast", "expensive-optimizations")
#define HELIO_EMULATED_DEVICE_ARITHMETIC 1
#define float ::hsc_device::Float
#define helio helio_device
#define HSCloudParams HSCloudParamsOnDevice
#define CloudKernel CloudKernelInDeviceArithmetic
#include "gpu/cloud_kernel.h"
// For tests of the shading in this arithmetic.
namespace hsc_device {
HSC_EMULATED_API Float DeviceSkyLightAtan2(Float y, Float x) {
    return helio::SkyLightAtan2(y, x);
}
HSC_EMULATED_API Float DeviceAttenuation(Float minusX) {
    return helio::CloudAttenuation(minusX);
}
HSC_EMULATED_API Float DeviceLitSampleWeight(Float T, Float sigma, Float ds) {
    helio::CloudMarch m{};
    m.T = T;
    helio::IntegrateLitSample(m, sigma, ds);
    return m.weightSum;
}
}  // namespace hsc_device
#undef CloudKernel
#undef HSCloudParams
#undef helio
#undef float
#undef HELIO_EMULATED_DEVICE_ARITHMETIC
#pragma GCC pop_options

// The record once more, in plain floats, for the host side.
#undef HELIO_MODEL_CLOUDS_CLOUD_PARAMS_H
#include "model/clouds/cloud_params.h"

static_assert(sizeof(HSCloudParamsOnDevice) == sizeof(HSCloudParams) &&
                  offsetof(HSCloudParamsOnDevice, skyLight) == offsetof(HSCloudParams, skyLight),
              "the kernel reads the host's record byte for byte");

// The kernel as the host side launches it: the record in the device's floats, the flags of
// flushed subnormals on this thread while it runs.
__global__ void CloudKernel(HSCloudParams params, float* cloudBuffer, float jitterX, float jitterY,
                            int32_t sampleIndex, int32_t rowStart, int32_t rowCount,
                            int32_t firstSample, float sampleWeight) {
    HSCloudParamsOnDevice record;
    std::memcpy(&record, &params, sizeof record);
    const hsc_device::FlushSubnormals flush;
    CloudKernelInDeviceArithmetic(record, reinterpret_cast<hsc_device::Float*>(cloudBuffer),
                                  jitterX, jitterY, sampleIndex, rowStart, rowCount, firstSample,
                                  sampleWeight);
}

// The library's host side, which launches the kernel above (cloud_kernel.h is read already).
#include "gpu/helioscape_gpu.cu"
