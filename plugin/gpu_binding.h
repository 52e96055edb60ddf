// Run-time binding of the GPU cloud library "helioscape_gpu.dll" from the plug-in's own folder:
// one attempt per process at the first cloud render that asks for the GPU, its outcome printed
// once; every GPU render is serialised by one process-wide mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/sky_settings.h"

struct HSCloudParams;

namespace helio {

inline constexpr int32_t kGpuApiVersion = 11;  // the library interface this plug-in accepts
inline constexpr const char* kGpuLibraryFile = "helioscape_gpu.dll";
inline constexpr size_t kGpuReasonSize = 1024;     // bytes of a binding failure's reason
inline constexpr size_t kGpuDeviceNameSize = 256;  // bytes of the device name

struct GpuApi {
    int32_t (*apiVersionFn)() = nullptr;
    const char* (*lastErrorFn)() = nullptr;
    int32_t (*deviceInfoFn)(char*, int32_t) = nullptr;
    int32_t (*renderCloudsFn)(const HSCloudParams*, float*) = nullptr;
    void* gpuModule = nullptr;  // set last, after every check passed; null: not bound
};

// True when the library is bound. The first call in the process tries to bind and writes the
// GPU or CPU console line; later calls return that outcome.
bool EnsureGpuBinding();

// Loads and checks the library at the UTF-8 path; fills api on success, else writes the reason
// (cut to reasonSize bytes) and unloads what it loaded.
bool LoadGpuLibrary(GpuApi& api, const char* path, char* reason, size_t reasonSize,
                    bool useEnglish);

// The GPU cloud renderer: true when the library filled cloudBuffer (width x height texels of
// five floats); false sends the clouds of this render to the CPU (the binding's failure is
// silent after its one line, a failed render prints the GPU-error line). A failed render after
// which the library reports no usable device (it gave the device up) prints one line that says
// so instead, and every later render of the process is on the CPU without a further line.
bool RenderCloudsOnGpu(const HSCloudParams& params, float* cloudBuffer);

// The CloudRenderFn that ReadSkySettings installs when the shader's GPU option is on.
CloudRenderFn MakeGpuCloudRenderer();

// Forgets the binding (unloading a bound library), as at module load. For tests only.
void ResetGpuBindingForTest();

}  // namespace helio
