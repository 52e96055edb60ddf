// The GPU cloud library: renders the volumetric cloud buffer on CUDA device 0. One device
// buffer that only grows and lives until the library is unloaded, the work of a render tiled
// into launches of at most an eighth of the rows, the n x n passes accumulated on the device,
// one copy back, and the text of the last failure.
#include "gpu/helioscape_gpu.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>

#include "gpu/cloud_kernel.h"
#include "gpu/cuda_api.h"
#include "model/clouds/cloud_params.h"

namespace {

constexpr int32_t kSingleLaunchMaxRows = 64;  // up to this height a pass is one launch
constexpr int32_t kLaunchesPerPass = 8;       // above it a pass is at most this many
// Deliberate bound on the supersampling: the driver asks for 1 or 4 per axis, and every pass
// is a full set of launches, so an absurd record would otherwise keep the device busy for
// hours (1000 per axis is a million passes). 16 x 16 samples is far beyond final quality.
constexpr int32_t kMaxSamplesPerAxis = 16;
constexpr size_t kErrorTextSize = 512;
constexpr char kNoDeviceText[] = "no CUDA device";

std::mutex renderMutex;
float* deviceBuffer = nullptr;
int64_t deviceCapacity = 0;  // floats deviceBuffer holds
char lastErrorText[kErrorTextSize] = {};

// "%s: %s" of the failed step and the runtime's text for the error; returns the render's 0.
int32_t Fail(const char* context, cudaError_t error) {
    const char* text = cudaGetErrorString(error);
    std::snprintf(lastErrorText, sizeof lastErrorText, "%s: %s", context,
                  text != nullptr ? text : "");
    return 0;
}

void WriteName(char* buffer, int32_t size, const char* name, size_t nameCapacity) {
    if (buffer == nullptr || size <= 0) return;
    std::snprintf(buffer, static_cast<size_t>(size), "%.*s", static_cast<int>(nameCapacity), name);
}

int32_t RenderLocked(const HSCloudParams& params, float* cloudBuffer) {
    const int64_t width = params.width;
    const int64_t height = params.height;

    // width * height * 5 floats can exceed 64 bits for two extreme int32 sizes; no device holds
    // such a buffer, so it fails as the allocation it would be.
    const uint64_t texels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    constexpr uint64_t kMaxTexels = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) /
                                    (helio::kCloudTexelFloats * sizeof(float));
    if (texels > kMaxTexels ||
        texels * helio::kCloudTexelFloats * sizeof(float) > std::numeric_limits<size_t>::max()) {
        if (deviceBuffer != nullptr) (void)cudaFree(deviceBuffer);
        deviceBuffer = nullptr;
        deviceCapacity = 0;
        return Fail("cudaMalloc", cudaErrorMemoryAllocation);
    }
    const int64_t count = static_cast<int64_t>(texels * helio::kCloudTexelFloats);
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);

    if (deviceCapacity < count) {
        if (deviceBuffer != nullptr) (void)cudaFree(deviceBuffer);
        deviceBuffer = nullptr;
        deviceCapacity = 0;
        const cudaError_t error = cudaMalloc(reinterpret_cast<void**>(&deviceBuffer), bytes);
        if (error != cudaSuccess) {
            deviceBuffer = nullptr;
            return Fail("cudaMalloc", error);
        }
        deviceCapacity = count;
    }
    // The runtime holds the code of an earlier failed call (a device query, a failed render,
    // another library in the process) until it is read; read it now, or the first launch
    // below would report it as its own.
    (void)cudaGetLastError();

    const int32_t n =
        params.samplesPerAxis < 2 ? 1 : std::min(params.samplesPerAxis, kMaxSamplesPerAxis);
    const float inv = 1.0f / static_cast<float>(n);
    float sampleWeight = inv * inv;
    const int64_t rowsPerLaunch = height <= kSingleLaunchMaxRows
                                      ? height
                                      : (height + kLaunchesPerPass - 1) / kLaunchesPerPass;
    const dim3 block(hsc::kBlockWidth, hsc::kBlockHeight, 1);
    const auto blocksAcross =
        static_cast<unsigned int>((width + hsc::kBlockWidth - 1) / hsc::kBlockWidth);

    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            // Pass (i, j) is the CPU renderer's sample (i, j): one sample in every sub-column
            // and every sub-row of the texel.
            float jitterX = (static_cast<float>(i) + 0.5f) * inv;
            jitterX = (jitterX + static_cast<float>(j)) * inv;
            float jitterY = (static_cast<float>(j) + 0.5f) * inv;
            jitterY = (jitterY + static_cast<float>(i)) * inv;
            int32_t sampleIndex = i * n + j;
            int32_t firstSample = i == 0 && j == 0 ? 1 : 0;

            for (int64_t start = 0; start < height; start += rowsPerLaunch) {
                int32_t rowStart = static_cast<int32_t>(start);
                int32_t rowCount = static_cast<int32_t>(std::min(rowsPerLaunch, height - start));
                const dim3 grid(blocksAcross,
                                static_cast<unsigned int>((rowCount + hsc::kBlockHeight - 1) /
                                                          hsc::kBlockHeight),
                                1);
                // The runtime copies every argument, the record included, when it takes the
                // launch; it only reads through these pointers.
                void* args[] = {const_cast<HSCloudParams*>(&params),
                                &deviceBuffer,
                                &jitterX,
                                &jitterY,
                                &sampleIndex,
                                &rowStart,
                                &rowCount,
                                &firstSample,
                                &sampleWeight};
                cudaError_t error = cudaLaunchKernel(CloudKernel, grid, block, args, 0, nullptr);
                const cudaError_t pending = cudaGetLastError();
                if (error == cudaSuccess) error = pending;
                if (error != cudaSuccess) return Fail("kernel launch", error);
                error = cudaDeviceSynchronize();
                if (error != cudaSuccess) return Fail("kernel", error);
            }
        }
    }

    const cudaError_t error = cudaMemcpy(cloudBuffer, deviceBuffer, bytes, cudaMemcpyDeviceToHost);
    if (error != cudaSuccess) return Fail("cudaMemcpy", error);
    lastErrorText[0] = '\0';
    return 1;
}

}  // namespace

extern "C" {

int32_t hscApiVersion(void) {
    return HSC_API_VERSION;
}

int32_t hscDeviceInfo(char* nameBuffer, int32_t nameBufferSize) {
    int count = 0;
    const cudaError_t error = cudaGetDeviceCount(&count);
    if (error != cudaSuccess || count <= 0) {
        WriteName(nameBuffer, nameBufferSize, kNoDeviceText, sizeof kNoDeviceText);
        return 0;
    }
    cudaDeviceProp properties;
    if (cudaGetDeviceProperties(&properties, 0) != cudaSuccess) return 0;
    WriteName(nameBuffer, nameBufferSize, properties.name, sizeof properties.name);
    return 1;
}

const char* hscLastError(void) {
    return lastErrorText;
}

int32_t hscRenderClouds(const HSCloudParams* params, float* cloudBuffer) {
    if (params == nullptr || cloudBuffer == nullptr || params->width <= 0 || params->height <= 0) {
        return 0;
    }
    try {
        std::lock_guard<std::mutex> lock(renderMutex);
        return RenderLocked(*params, cloudBuffer);
    } catch (...) {
        // Only the mutex can throw here; nothing crosses the C interface.
        return 0;
    }
}

}  // extern "C"
