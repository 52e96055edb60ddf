#include "plugin/gpu_binding.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/sdk/host_ops.h"
#include "host/sdk/windows_loader.h"
#include "model/clouds/cloud_params.h"
#include "plugin/message_language.h"

namespace helio {
namespace {

constexpr int kWidePathCapacity = 1024;  // UTF-16 units of the library path with its zero
constexpr double kNanosecondsPerSecond = 1.0e9;

// Process-wide from module load to unload. gpuMutex guards the binding attempt, gpuApi and
// every render call into the library.
std::mutex gpuMutex;
bool gpuBindingTried = false;
GpuApi gpuApi;
// Set when the library gave the device up after a fault it could not recover from (its device
// query then reports no usable device); every later render of the process is on the CPU.
bool gpuDeviceLost = false;

// The text the library writes for a device query that counts no device.
constexpr char kNoDeviceText[] = "no CUDA device";

void WriteLine(const HostString& text) {
    ConsoleWrite(text, TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
}

// vsnprintf cuts to size - 1 characters and terminates.
void FormatReason(char* reason, size_t size, const char* format, ...) {
    if (reason == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, size, format, args);
    va_end(args);
}

template <typename Fn>
bool FindExport(HMODULE module, const char* name, Fn& target) {
    FARPROC address = GetProcAddress(module, name);
    if (address == nullptr) return false;
    target = reinterpret_cast<Fn>(address);
    return true;
}

}  // namespace

bool LoadGpuLibrary(GpuApi& api, const char* path, char* reason, size_t reasonSize,
                    bool useEnglish) {
    if (api.gpuModule != nullptr) return true;
    WCHAR widePath[kWidePathCapacity] = {};
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, widePath, kWidePathCapacity) == 0) {
        FormatReason(reason, reasonSize,
                     useEnglish ? "Path could not be converted: %s"
                                : "Pfad konnte nicht umgewandelt werden: %s",
                     path);
        return false;
    }
    HMODULE module = LoadLibraryExW(widePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const unsigned long error = GetLastError();
        FormatReason(reason, reasonSize,
                     useEnglish ? "GPU DLL could not be loaded (Windows error %lu): %s"
                                : "GPU-DLL nicht ladbar (Windows-Fehler %lu): %s",
                     error, path);
        return false;
    }
    // Nothing of a refused library is kept: the record holds no function of it.
    const auto refuse = [&api, module]() {
        api = GpuApi{};
        FreeLibrary(module);
        return false;
    };
    if (!FindExport(module, "hscApiVersion", api.apiVersionFn) ||
        !FindExport(module, "hscLastError", api.lastErrorFn) ||
        !FindExport(module, "hscDeviceInfo", api.deviceInfoFn) ||
        !FindExport(module, "hscRenderClouds", api.renderCloudsFn)) {
        FormatReason(reason, reasonSize,
                     useEnglish ? "GPU DLL found, but functions are missing: %s"
                                : "GPU-DLL gefunden, aber Funktionen fehlen: %s",
                     path);
        return refuse();
    }
    if (api.apiVersionFn() != kGpuApiVersion) {
        FormatReason(reason, reasonSize,
                     useEnglish ? "GPU DLL has API version %d, plugin expects %d. Run "
                                  "build_gpu.bat again."
                                : "GPU-DLL hat API-Version %d, Plugin erwartet %d. build_gpu.bat "
                                  "erneut ausfuehren.",
                     static_cast<int>(api.apiVersionFn()), static_cast<int>(kGpuApiVersion));
        return refuse();
    }
    char device[kGpuDeviceNameSize] = {};
    if (api.deviceInfoFn(device, static_cast<int32_t>(sizeof device)) == 0) {
        device[sizeof device - 1] = '\0';  // a library that filled the whole buffer
        // Without a device the library says so; any other text is the runtime's reason why
        // it cannot use the one there is (a driver older than the runtime, a busy device).
        if (device[0] == '\0' || std::strcmp(device, kNoDeviceText) == 0) {
            FormatReason(reason, reasonSize,
                         useEnglish ? "No CUDA capable NVIDIA graphics card found (%s)."
                                    : "Keine CUDA-faehige NVIDIA-Grafikkarte gefunden (%s).",
                         device);
        } else {
            FormatReason(reason, reasonSize,
                         useEnglish ? "CUDA cannot use the graphics card: %s"
                                    : "CUDA kann die Grafikkarte nicht verwenden: %s",
                         device);
        }
        return refuse();
    }
    api.gpuModule = module;
    return true;
}

bool EnsureGpuBinding() {
    std::lock_guard<std::mutex> lock(gpuMutex);
    if (gpuBindingTried) return gpuApi.gpuModule != nullptr;
    gpuBindingTried = true;
    char reason[kGpuReasonSize] = {};

    const HostFilename file =
        FilenameJoin(PluginFolder(), FilenameFromString(ConstString(kGpuLibraryFile)));
    char* path = StringToCString(FilenameToString(file), STRINGENCODING_UTF8);
    bool ok = false;
    if (path != nullptr) {
        ok = LoadGpuLibrary(gpuApi, path, reason, sizeof reason, UseEnglish());
        Free(path);
    }

    if (ok) {
        char device[kGpuDeviceNameSize] = {};
        gpuApi.deviceInfoFn(device, static_cast<int32_t>(sizeof device));
        device[sizeof device - 1] = '\0';
        WriteLine(FormatText(
            ConstString(UseEnglish() ? "Helioscape: clouds are computed on the graphics card (@)."
                                     : "Helioscape: Wolken werden auf der Grafikkarte berechnet "
                                       "(@)."),
            {CStringToString(device)}));
    } else {
        WriteLine(FormatText(
            ConstString(UseEnglish()
                            ? "Helioscape: clouds are computed on the CPU. Reason: @"
                            : "Helioscape: Wolken werden auf dem Prozessor berechnet. Grund: @"),
            {CStringToString(reason)}));
    }
    return ok;
}

bool RenderCloudsOnGpu(const HSCloudParams& params, float* cloudBuffer) {
    if (!EnsureGpuBinding()) return false;
    std::lock_guard<std::mutex> lock(gpuMutex);
    if (gpuDeviceLost) return false;  // said once, when it happened
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t result = gpuApi.renderCloudsFn(&params, cloudBuffer);
    if (result == 1) {
        if (params.samplesPerAxis > 1) {
            const double seconds =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()) /
                kNanosecondsPerSecond;
            WriteLine(FormatText(
                ConstString(UseEnglish() ? "Helioscape: clouds (final quality) computed "
                                           "in @ s"
                                         : "Helioscape: Wolken (Final) in @ s berechnet"),
                {FloatToText(seconds, 1)}));
        }
        return true;
    }
    const HostString error = CStringToString(gpuApi.lastErrorFn());
    // A failure the library could not recover from (a sticky fault whose device reset failed)
    // leaves it without a usable device: one line that says so, then the CPU for good.
    char device[kGpuDeviceNameSize] = {};
    if (gpuApi.deviceInfoFn(device, static_cast<int32_t>(sizeof device)) == 0) {
        gpuDeviceLost = true;
        WriteLine(FormatText(
            ConstString(UseEnglish()
                            ? "Helioscape: GPU error (@), the graphics card is not used again "
                              "until the application is restarted; clouds on the CPU."
                            : "Helioscape: GPU-Fehler (@), die Grafikkarte wird bis zum Neustart "
                              "der Anwendung nicht mehr verwendet; Wolken auf dem Prozessor."),
            {error}));
        return false;
    }
    WriteLine(FormatText(ConstString(UseEnglish() ? "Helioscape: GPU error (@), clouds on the CPU."
                                                  : "Helioscape: GPU-Fehler (@), Wolken auf dem "
                                                    "Prozessor."),
                         {error}));
    return false;
}

CloudRenderFn MakeGpuCloudRenderer() {
    return [](const HSCloudParams& params, float* cloudBuffer) {
        return RenderCloudsOnGpu(params, cloudBuffer);
    };
}

void ResetGpuBindingForTest() {
    std::lock_guard<std::mutex> lock(gpuMutex);
    if (gpuApi.gpuModule != nullptr) FreeLibrary(gpuApi.gpuModule);
    gpuApi = GpuApi{};
    gpuBindingTried = false;
    gpuDeviceLost = false;
}

}  // namespace helio
