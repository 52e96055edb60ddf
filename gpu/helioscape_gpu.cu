// The GPU cloud library: renders the volumetric cloud buffer on CUDA device 0. One device
// buffer that only grows and lives until the library is unloaded, the work of a render tiled
// into launches short enough for a display's watchdog, the n x n passes accumulated on the
// device, one copy back, and the text of the last failure. A fault that leaves the device's
// context unusable (a launch timeout, an illegal address) is met with one device reset; when
// that fails, or the device faults so again, the device is given up for the process.
#include "gpu/helioscape_gpu.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "gpu/cloud_kernel.h"
#include "gpu/cuda_api.h"
#include "gpu/launch_plan.h"
#include "model/clouds/cloud_params.h"

namespace {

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

// One reset per process: a device that faults again after it is not trusted again. Guarded by
// renderMutex.
bool deviceResetUsed = false;
// Set once, when the device is given up; givenUpText (why) is written before and never after,
// so that hscDeviceInfo reads both without the lock.
std::atomic<bool> deviceGivenUp{false};
char givenUpText[kErrorTextSize] = {};

const char* ErrorText(cudaError_t error) {
    const char* text = cudaGetErrorString(error);
    return text != nullptr ? text : "";
}

// "%s: %s" of the failed step and the runtime's text for the error; returns the render's 0.
int32_t Fail(const char* context, cudaError_t error) {
    std::snprintf(lastErrorText, sizeof lastErrorText, "%s: %s", context, ErrorText(error));
    return 0;
}

void WriteName(char* buffer, int32_t size, const char* name, size_t nameCapacity) {
    if (buffer == nullptr || size <= 0) return;
    std::snprintf(buffer, static_cast<size_t>(size), "%.*s", static_cast<int>(nameCapacity), name);
}

// Why the device query found no device: "no CUDA device" when there is none (or no driver at
// all), else the runtime's reason, with the two versions when the driver is too old.
void WriteNoDeviceReason(char* buffer, int32_t size, cudaError_t error) {
    if (error == cudaSuccess || error == cudaErrorNoDevice) {
        WriteName(buffer, size, kNoDeviceText, sizeof kNoDeviceText);
        return;
    }
    char reason[kErrorTextSize];
    int driver = 0;
    if (error == cudaErrorInsufficientDriver && cudaDriverGetVersion(&driver) == cudaSuccess) {
        if (driver <= 0) {
            WriteName(buffer, size, kNoDeviceText, sizeof kNoDeviceText);
            return;
        }
        int runtime = 0;
        (void)cudaRuntimeGetVersion(&runtime);
        std::snprintf(reason, sizeof reason, "%s (driver %d.%d, runtime %d.%d)", ErrorText(error),
                      driver / 1000, driver % 1000 / 10, runtime / 1000, runtime % 1000 / 10);
    } else {
        std::snprintf(reason, sizeof reason, "%s", ErrorText(error));
    }
    WriteName(buffer, size, reason, sizeof reason);
}

// Multiprocessors of device 0, for the launch plan; 0 when the runtime does not say.
int32_t Multiprocessors() {
    int count = 0;
    if (cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, 0) != cudaSuccess) return 0;
    return count;
}

void AppendToLastError(const char* format, const char* text) {
    const size_t used = std::strlen(lastErrorText);
    std::snprintf(lastErrorText + used, sizeof lastErrorText - used, format, text);
}

// After a failed render: a failure that leaves the device working (no memory, a refused
// launch configuration) is cleared by reading it, and the next render tries the device again.
// A sticky fault keeps failing every call: the context is lost. The device is then reset, once
// per process, which frees the device buffer with the context; when the reset fails, or the
// device faults so again after it, the device is given up, and the failure text says why.
void RecoverAfterFailure() {
    (void)cudaGetLastError();
    if (cudaDeviceSynchronize() == cudaSuccess) return;
    if (!deviceResetUsed) {
        deviceResetUsed = true;
        cudaError_t reset = cudaDeviceReset();
        if (reset == cudaSuccess) {
            deviceBuffer = nullptr;
            deviceCapacity = 0;
            (void)cudaGetLastError();
            reset = cudaDeviceSynchronize();  // the fresh context must work
        }
        if (reset == cudaSuccess) return;
        AppendToLastError("; cudaDeviceReset: %s", ErrorText(reset));
    } else {
        AppendToLastError("%s", "; the device failed again after a reset");
    }
    std::memcpy(givenUpText, lastErrorText, sizeof givenUpText);
    deviceGivenUp.store(true, std::memory_order_release);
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

    const hsc::LaunchPlan plan =
        hsc::PlanLaunches(width, height, params.viewSteps, params.lightSteps, Multiprocessors());
    // The runtime holds the code of an earlier failed call (a device query, a failed render,
    // another library in the process) until it is read; read it now, or the first launch
    // below would report it as its own.
    (void)cudaGetLastError();

    const int32_t n =
        params.samplesPerAxis < 2 ? 1 : std::min(params.samplesPerAxis, kMaxSamplesPerAxis);
    const float inv = 1.0f / static_cast<float>(n);
    float sampleWeight = inv * inv;
    const int64_t rowsPerLaunch = plan.rowsPerLaunch;
    const dim3 block(static_cast<unsigned int>(plan.blockWidth),
                     static_cast<unsigned int>(plan.blockHeight), 1);
    const auto blocksAcross =
        static_cast<unsigned int>((width + plan.blockWidth - 1) / plan.blockWidth);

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
                const dim3 grid(
                    blocksAcross,
                    static_cast<unsigned int>((rowCount + plan.blockHeight - 1) / plan.blockHeight),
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
    if (deviceGivenUp.load(std::memory_order_acquire)) {
        WriteName(nameBuffer, nameBufferSize, givenUpText, sizeof givenUpText);
        return 0;
    }
    int count = 0;
    cudaError_t error = cudaGetDeviceCount(&count);
    if (error != cudaSuccess || count <= 0) {
        WriteNoDeviceReason(nameBuffer, nameBufferSize, error);
        return 0;
    }
    cudaDeviceProp properties;
    error = cudaGetDeviceProperties(&properties, 0);
    if (error != cudaSuccess) {
        WriteName(nameBuffer, nameBufferSize, ErrorText(error), kErrorTextSize);
        return 0;
    }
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
        if (deviceGivenUp.load(std::memory_order_relaxed)) {
            std::memcpy(lastErrorText, givenUpText, sizeof lastErrorText);
            return 0;
        }
        const int32_t result = RenderLocked(*params, cloudBuffer);
        if (result == 0) RecoverAfterFailure();
        return result;
    } catch (...) {
        // Only the mutex can throw here; nothing crosses the C interface.
        return 0;
    }
}

}  // extern "C"
