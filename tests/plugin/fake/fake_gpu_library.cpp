// Stand-in GPU cloud libraries for the binding tests, one build per variant:
// FAKE_GPU_API_VERSION (the version it reports), FAKE_GPU_WITHOUT_DEVICE_INFO (the export
// left out), FAKE_GPU_NO_DEVICE (no device counted) and FAKE_GPU_OLD_DRIVER (with it: a driver
// older than the runtime, the device query giving the runtime's reason). Its renders record
// how many ran at once and can be told to fail with an error text, and to give the device up
// with the failure; it has no lock of its own, so any overlap the caller lets through is seen.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct HSCloudParams;

namespace {

constexpr float kFilledTexelValue = 0.25f;
constexpr int kTexelFloats = 5;

std::atomic<int> renderResult{1};
std::atomic<int> renderDelayMs{0};
std::atomic<int> rendersRunning{0};
std::atomic<int> mostRendersAtOnce{0};
std::atomic<int> renderCalls{0};
std::atomic<int> filledFloats{0};
std::atomic<bool> failureLosesDevice{false};
std::atomic<bool> deviceLost{false};
char failureText[512] = "cudaMalloc: out of memory";
char lastError[512] = "";

}  // namespace

FAKE_EXPORT int32_t hscApiVersion() {
    return FAKE_GPU_API_VERSION;
}

#ifndef FAKE_GPU_WITHOUT_DEVICE_INFO
FAKE_EXPORT int32_t hscDeviceInfo(char* nameBuffer, int32_t size) {
#if defined(FAKE_GPU_OLD_DRIVER)
    const char* text =
        "CUDA driver version is insufficient for CUDA runtime version (driver 12.4, runtime 13.0)";
    int32_t result = 0;
#elif defined(FAKE_GPU_NO_DEVICE)
    const char* text = "no CUDA device";
    int32_t result = 0;
#else
    const char* text = "Fake RTX 1";
    int32_t result = 1;
#endif
    if (deviceLost.load()) {
        text = lastError;
        result = 0;
    }
    if (nameBuffer != nullptr && size > 0) std::snprintf(nameBuffer, size, "%s", text);
    return result;
}
#endif

FAKE_EXPORT const char* hscLastError() {
    return lastError;
}

FAKE_EXPORT int32_t hscRenderClouds(const HSCloudParams*, float* cloudBuffer) {
    renderCalls.fetch_add(1);
    const int running = rendersRunning.fetch_add(1) + 1;
    int most = mostRendersAtOnce.load();
    while (running > most && !mostRendersAtOnce.compare_exchange_weak(most, running)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(renderDelayMs.load()));
    const int result = renderResult.load();
    if (result == 1) {
        for (int i = 0; i < filledFloats.load(); ++i) cloudBuffer[i] = kFilledTexelValue;
        lastError[0] = '\0';
    } else {
        std::snprintf(lastError, sizeof lastError, "%s", failureText);
        if (failureLosesDevice.load()) deviceLost = true;
    }
    rendersRunning.fetch_sub(1);
    return result;
}

// ---- control for the tests ----
FAKE_EXPORT void fakeGpuConfigure(int32_t result, int32_t delayMs, int32_t texels) {
    renderResult = result;
    renderDelayMs = delayMs;
    filledFloats = texels * kTexelFloats;
    renderCalls = 0;
    mostRendersAtOnce = 0;
}
// The text of a failed render, and whether the failure gives the device up (its device query
// then reports none).
FAKE_EXPORT void fakeGpuFailWith(const char* text, int32_t losesDevice) {
    std::snprintf(failureText, sizeof failureText, "%s", text);
    failureLosesDevice = losesDevice != 0;
    deviceLost = false;
}
FAKE_EXPORT int32_t fakeGpuRenderCalls() {
    return renderCalls.load();
}
FAKE_EXPORT int32_t fakeGpuMostRendersAtOnce() {
    return mostRendersAtOnce.load();
}
