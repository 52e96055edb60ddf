#include "plugin/gpu_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/emulated/cuda_runtime_emulated.h"
#include "gpu/emulated/helioscape_gpu_emulated.h"
#include "gpu/helioscape_gpu.h"
#include "host/sdk/windows_loader.h"
#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_shading.h"
#include "model/render.h"
#include "plugin/shader_parameters.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"
#include "tests/plugin/connected_host.h"
#include "tests/support/thread_pool.h"

namespace helio::testing {
namespace {

// The stand-in libraries' control exports (tests/plugin/fake/fake_gpu_library.cpp).
using ConfigureFn = void (*)(int32_t result, int32_t delayMs, int32_t texels);
using FailWithFn = void (*)(const char* text, int32_t losesDevice);
using CountFn = int32_t (*)();

std::string FakeLibrary(const std::string& variant) {
    return std::string(HELIO_FAKE_GPU_DIR) + "/" + variant + ".dll";
}

// Whether the library at path is loaded in this process (without loading it).
bool IsLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

// The plug-in module sits in a folder of its own, where each test puts its GPU library.
class GpuBindingTest : public ConnectedHost {
  protected:
    void SetUp() override { ResetGpuBindingForTest(); }
    void TearDown() override {
        if (control_ != nullptr) ::dlclose(control_);
        ResetGpuBindingForTest();
        ConnectedHost::TearDown();
    }

    std::string LibraryPath() const { return folder / kGpuLibraryFile; }

    void Install(const std::string& variant) {
        std::filesystem::copy_file(FakeLibrary(variant), LibraryPath());
    }
    void ConnectInFolder() {
        moduleFile_ = folder / "helioscape.so";
        ASSERT_EQ(c4d_main(ENTRYMSG_INIT, &api, moduleFile_.data(), nullptr), ENTRYRESULT_OK);
    }
    // The control exports of the bound stand-in (the same loaded instance).
    void Configure(int32_t result, int32_t delayMs, int32_t texels) {
        Control<ConfigureFn>("fakeGpuConfigure")(result, delayMs, texels);
    }
    template <typename Fn>
    Fn Control(const char* name) {
        if (control_ == nullptr)
            control_ = ::dlopen(LibraryPath().c_str(), RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_NE(control_, nullptr) << "the library is not loaded";
        return reinterpret_cast<Fn>(::dlsym(control_, name));
    }

    std::vector<std::string> Console() const { return standin::ConsoleLines(host); }

    static HSCloudParams Params(int32_t width, int32_t height, int32_t samplesPerAxis) {
        HSCloudParams params{};
        params.width = width;
        params.height = height;
        params.samplesPerAxis = samplesPerAxis;
        return params;
    }

    TempFolder folder;

  private:
    std::string moduleFile_;
    void* control_ = nullptr;
};

constexpr const char* kCpuLine = "Helioscape: clouds are computed on the CPU. Reason: ";

struct RefusalCase {
    const char* name;
    const char* variant;  // "" no file, "garbage" bytes that are no library
    std::string (*reason)(const std::string& path);
};

TEST_F(GpuBindingTest, EachRefusalIsReportedOnceAndLeavesNothingLoaded) {
    const RefusalCase cases[] = {
        {"missing", "",
         [](const std::string& p) {
             return "GPU DLL could not be loaded (Windows error 126): " + p;
         }},
        {"not a library", "garbage",
         [](const std::string& p) {
             return "GPU DLL could not be loaded (Windows error 193): " + p;
         }},
        {"missing export", "without_device_info",
         [](const std::string& p) { return "GPU DLL found, but functions are missing: " + p; }},
        {"API version 10", "version10",
         [](const std::string&) {
             return std::string(
                 "GPU DLL has API version 10, plugin expects 11. Run build_gpu.bat again.");
         }},
        {"no device", "no_device",
         [](const std::string&) {
             return std::string("No CUDA capable NVIDIA graphics card found (no CUDA device).");
         }},
        {"driver too old", "old_driver",
         [](const std::string&) {
             return std::string(
                 "CUDA cannot use the graphics card: CUDA driver version is insufficient for "
                 "CUDA runtime version (driver 12.4, runtime 13.0)");
         }},
    };
    ConnectInFolder();
    for (const RefusalCase& c : cases) {
        ResetGpuBindingForTest();
        std::filesystem::remove(LibraryPath());
        const std::string variant = c.variant;
        if (variant == "garbage") {
            ASSERT_TRUE(WriteBytesFile(LibraryPath(), std::vector<uint8_t>(512, 0x5a)));
        } else if (!variant.empty()) {
            Install(variant);
        }
        const size_t before = Console().size();
        EXPECT_FALSE(EnsureGpuBinding()) << c.name;
        EXPECT_FALSE(IsLoaded(LibraryPath())) << c.name << ": unloaded after the failed check";
        const auto lines = Console();
        ASSERT_EQ(lines.size(), before + 1) << c.name;
        EXPECT_EQ(lines.back(), kCpuLine + c.reason(LibraryPath())) << c.name;

        // Decided for the process: no second attempt, no further line, all clouds on the CPU,
        // even once a usable library is in place.
        std::filesystem::remove(LibraryPath());
        Install("usable");
        HSCloudParams params = Params(4, 2, 4);
        std::vector<float> buffer(4 * 2 * 5, -1.0f);
        EXPECT_FALSE(EnsureGpuBinding()) << c.name;
        EXPECT_FALSE(RenderCloudsOnGpu(params, buffer.data())) << c.name;
        EXPECT_FALSE(IsLoaded(LibraryPath())) << c.name;
        EXPECT_EQ(Console().size(), before + 1) << c.name;
        EXPECT_EQ(buffer[0], -1.0f);
    }
}

TEST_F(GpuBindingTest, UsableLibraryIsBoundOnceAndRendersSilentlyAtStandardQuality) {
    Install("usable");
    ConnectInFolder();
    EXPECT_TRUE(EnsureGpuBinding());
    EXPECT_TRUE(EnsureGpuBinding());
    ASSERT_EQ(Console(), std::vector<std::string>{
                             "Helioscape: clouds are computed on the graphics card (Fake RTX 1)."});
    Configure(1, 0, 8);
    HSCloudParams params = Params(4, 2, 1);
    std::vector<float> buffer(4 * 2 * 5, -1.0f);
    EXPECT_TRUE(RenderCloudsOnGpu(params, buffer.data()));
    EXPECT_EQ(buffer, std::vector<float>(40, 0.25f));
    EXPECT_EQ(Console().size(), 1u);

    // Final quality reports its time in seconds with one decimal.
    params.samplesPerAxis = 4;
    EXPECT_TRUE(MakeGpuCloudRenderer()(params, buffer.data()));
    const auto lines = Console();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(Helioscape: clouds \(final quality\) computed in \d+\.\d s)")))
        << lines[1];
    EXPECT_EQ(Control<CountFn>("fakeGpuRenderCalls")(), 2);
}

struct FailingRenderCase {
    int32_t result;  // anything but 1 is a failure
};

TEST_F(GpuBindingTest, FailedRenderPrintsTheGpuErrorAndTheNextRenderTriesAgain) {
    Install("usable");
    ConnectInFolder();
    ASSERT_TRUE(EnsureGpuBinding());
    for (const FailingRenderCase& c :
         {FailingRenderCase{0}, FailingRenderCase{2}, FailingRenderCase{-1}}) {
        Configure(c.result, 0, 8);
        HSCloudParams params = Params(4, 2, 1);
        std::vector<float> buffer(40, 0.0f);
        const size_t before = Console().size();
        // False from the installed renderer sends this render's clouds to the CPU.
        EXPECT_FALSE(MakeGpuCloudRenderer()(params, buffer.data())) << c.result;
        const auto lines = Console();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(),
                  "Helioscape: GPU error (cudaMalloc: out of memory), clouds on the CPU.");
        Configure(1, 0, 8);
        EXPECT_TRUE(RenderCloudsOnGpu(params, buffer.data())) << "the binding stays";
        EXPECT_EQ(Console().size(), before + 1);
    }
}

// A failed render after which the library reports no usable device (it could not reset the
// device after a fault that does not go away): one line with the library's reason that says
// the card is not used again, and every later render on the CPU without a call or a line.
TEST_F(GpuBindingTest, ALostDeviceIsReportedOnceAndNotUsedAgain) {
    Install("usable");
    ConnectInFolder();
    ASSERT_TRUE(EnsureGpuBinding());
    Configure(0, 0, 8);
    const char* reason =
        "kernel: the launch timed out and was terminated; cudaDeviceReset: unknown error";
    Control<FailWithFn>("fakeGpuFailWith")(reason, 1);
    HSCloudParams params = Params(4, 2, 1);
    std::vector<float> buffer(40, -1.0f);
    const size_t before = Console().size();
    EXPECT_FALSE(MakeGpuCloudRenderer()(params, buffer.data()));
    auto lines = Console();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), std::string("Helioscape: GPU error (") + reason +
                                "), the graphics card is not used again until the application "
                                "is restarted; clouds on the CPU.");
    EXPECT_EQ(Control<CountFn>("fakeGpuRenderCalls")(), 1);

    Configure(1, 0, 8);  // even a library that would render again is not asked
    for (int32_t samples : {1, 4}) {
        params.samplesPerAxis = samples;
        EXPECT_FALSE(RenderCloudsOnGpu(params, buffer.data()));
    }
    EXPECT_EQ(Control<CountFn>("fakeGpuRenderCalls")(), 0);
    EXPECT_EQ(Console().size(), before + 1);
    EXPECT_TRUE(EnsureGpuBinding()) << "the library stays loaded";
    EXPECT_EQ(buffer[0], -1.0f);
}

TEST_F(GpuBindingTest, RendersOfTwoThreadsRunOneAfterTheOther) {
    Install("usable");
    ConnectInFolder();
    ASSERT_TRUE(EnsureGpuBinding());
    constexpr int kThreads = 4;
    constexpr int kRendersPerThread = 3;
    Configure(1, 5, 8);
    std::vector<std::thread> threads;
    std::vector<int> succeeded(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&succeeded, t] {
            HSCloudParams params = Params(4, 2, 1);
            std::vector<float> buffer(40, 0.0f);
            for (int i = 0; i < kRendersPerThread; ++i) {
                succeeded[t] += RenderCloudsOnGpu(params, buffer.data()) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(succeeded, std::vector<int>(kThreads, kRendersPerThread));
    EXPECT_EQ(Control<CountFn>("fakeGpuRenderCalls")(), kThreads * kRendersPerThread);
    EXPECT_EQ(Control<CountFn>("fakeGpuMostRendersAtOnce")(), 1);
}

TEST_F(GpuBindingTest, FirstRendersOfSeveralThreadsBindOnce) {
    Install("usable");
    ConnectInFolder();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            HSCloudParams params = Params(4, 2, 1);
            std::vector<float> buffer(40, 0.0f);
            RenderCloudsOnGpu(params, buffer.data());
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(Console(), std::vector<std::string>{
                             "Helioscape: clouds are computed on the graphics card (Fake RTX 1)."});
}

// LoadGpuLibrary's reasons in both languages, cut to the caller's buffer.
struct ReasonCase {
    const char* variant;
    bool english;
    size_t size;
    const char* expected;  // "@" stands for the path
};

TEST_F(GpuBindingTest, LoadReasonsInBothLanguagesCutToTheBuffer) {
    ConnectInFolder();
    const ReasonCase cases[] = {
        {"", false, kGpuReasonSize, "GPU-DLL nicht ladbar (Windows-Fehler 126): @"},
        {"without_device_info", false, kGpuReasonSize,
         "GPU-DLL gefunden, aber Funktionen fehlen: @"},
        {"version10", false, kGpuReasonSize,
         "GPU-DLL hat API-Version 10, Plugin erwartet 11. build_gpu.bat erneut ausfuehren."},
        {"no_device", false, kGpuReasonSize,
         "Keine CUDA-faehige NVIDIA-Grafikkarte gefunden (no CUDA device)."},
        {"old_driver", false, kGpuReasonSize,
         "CUDA kann die Grafikkarte nicht verwenden: CUDA driver version is insufficient for CUDA "
         "runtime version (driver 12.4, runtime 13.0)"},
        {"old_driver", true, 40, "CUDA cannot use the graphics card: CUDA"},
        {"version10", true, 16, "GPU DLL has API"},
        {"no_device", true, 1, ""},
    };
    for (const ReasonCase& c : cases) {
        std::filesystem::remove(LibraryPath());
        if (*c.variant != '\0') Install(c.variant);
        GpuApi record;
        std::vector<char> reason(c.size + 8, 'x');
        EXPECT_FALSE(
            LoadGpuLibrary(record, LibraryPath().c_str(), reason.data(), c.size, c.english));
        std::string expected = c.expected;
        if (const size_t at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, LibraryPath());
        }
        EXPECT_EQ(std::string(reason.data()), expected) << c.variant;
        EXPECT_EQ(reason[c.size], 'x') << "nothing written past the buffer";
        EXPECT_EQ(record.gpuModule, nullptr);
        EXPECT_EQ(record.renderCloudsFn, nullptr) << "nothing of a refused library is kept";
    }
}

TEST_F(GpuBindingTest, PathTooLongForTheWideBufferIsNotConverted) {
    ConnectInFolder();
    const std::string path = "/" + std::string(1100, 'p') + "/helioscape_gpu.dll";
    GpuApi record;
    char reason[kGpuReasonSize] = {};
    EXPECT_FALSE(LoadGpuLibrary(record, path.c_str(), reason, sizeof reason, true));
    const std::string expected = ("Path could not be converted: " + path).substr(0, 1023);
    EXPECT_EQ(std::string(reason), expected);
}

TEST_F(GpuBindingTest, BoundRecordIsKept) {
    Install("usable");
    ConnectInFolder();
    GpuApi record;
    char reason[kGpuReasonSize] = {};
    ASSERT_TRUE(LoadGpuLibrary(record, LibraryPath().c_str(), reason, sizeof reason, true));
    EXPECT_NE(record.gpuModule, nullptr);
    EXPECT_EQ(record.apiVersionFn(), kGpuApiVersion);
    // A second load of a bound record keeps it as it is.
    void* module = record.gpuModule;
    EXPECT_TRUE(LoadGpuLibrary(record, "/nowhere/helioscape_gpu.dll", reason, sizeof reason, true));
    EXPECT_EQ(record.gpuModule, module);
    EXPECT_EQ(reason[0], '\0');
    FreeLibrary(record.gpuModule);
}

[[noreturn]] void BindInGerman(const std::string& moduleFile) {
    HostContext host(0);
    standin::SetLanguage(host, "de-DE");
    HostApi api = standin::MakeHostApi(host);
    std::string file = moduleFile;
    if (c4d_main(ENTRYMSG_INIT, &api, file.data(), nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    EnsureGpuBinding();
    const std::string folder = std::filesystem::path(moduleFile).parent_path().string();
    const auto lines = standin::ConsoleLines(host);
    const bool ok =
        lines.size() == 1 && lines[0] ==
                                 "Helioscape: Wolken werden auf dem Prozessor berechnet. Grund: "
                                 "Keine CUDA-faehige NVIDIA-Grafikkarte gefunden (no CUDA device).";
    std::_Exit(ok ? 0 : 2);
}

TEST_F(GpuBindingTest, GermanCpuLineInAGermanHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Install("no_device");
    EXPECT_EXIT(BindInGerman(folder / "helioscape.so"), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void LoseTheDeviceInGerman(const std::string& moduleFile) {
    HostContext host(0);
    standin::SetLanguage(host, "de-DE");
    HostApi api = standin::MakeHostApi(host);
    std::string file = moduleFile;
    if (c4d_main(ENTRYMSG_INIT, &api, file.data(), nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    if (!EnsureGpuBinding()) std::_Exit(3);
    const std::string library =
        (std::filesystem::path(moduleFile).parent_path() / kGpuLibraryFile).string();
    void* control = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (control == nullptr) std::_Exit(4);
    reinterpret_cast<ConfigureFn>(::dlsym(control, "fakeGpuConfigure"))(0, 0, 8);
    reinterpret_cast<FailWithFn>(::dlsym(control, "fakeGpuFailWith"))(
        "kernel: an illegal memory access was encountered; cudaDeviceReset: unknown error", 1);
    HSCloudParams params{};
    params.width = 4;
    params.height = 2;
    std::vector<float> buffer(40, 0.0f);
    RenderCloudsOnGpu(params, buffer.data());
    RenderCloudsOnGpu(params, buffer.data());
    const auto lines = standin::ConsoleLines(host);
    const bool ok =
        lines.size() == 2 &&
        lines[1] ==
            "Helioscape: GPU-Fehler (kernel: an illegal memory access was encountered; "
            "cudaDeviceReset: unknown error), die Grafikkarte wird bis zum Neustart der "
            "Anwendung nicht mehr verwendet; Wolken auf dem Prozessor.";
    std::_Exit(ok ? 0 : 2);
}

TEST_F(GpuBindingTest, GermanLostDeviceLineInAGermanHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Install("usable");
    EXPECT_EXIT(LoseTheDeviceInGerman(folder / "helioscape.so"), ::testing::ExitedWithCode(0), "");
}

// ---- The emulated library in whole sky renders ------------------------------------------------

constexpr int32_t kSkyWidth = 64;     // px: the smallest sky, a GPU buffer of 64 x 16 texels
constexpr double kRenderTime = 12.0;  // s
constexpr double kCloudCover = 0.1;
constexpr int kEmulatedLaunchThreads = 4;  // host threads that run the blocks of a launch
constexpr const char* kEmulatedGpuLine =
    "Helioscape: clouds are computed on the graphics card (Helioscape emulated CUDA device).";
const std::regex kFinalTimingLine(R"(Helioscape: clouds \(final quality\) computed in \d+\.\d s)");

// The emulated GPU library (its runtime counts the device) is the plug-in's helioscape_gpu.dll,
// and the sky is read from the shader's parameters, GPU option on, as the shader reads it. The
// test links the same file, so the runtime's launch log and failures are those of the instance
// the binding loads.
class GpuCloudRenderTest : public GpuBindingTest {
  protected:
    void SetUp() override {
        GpuBindingTest::SetUp();
        std::filesystem::create_symlink(HELIO_GPU_EMULATED_LIBRARY, LibraryPath());
        void* installed = ::dlopen(LibraryPath().c_str(), RTLD_LAZY | RTLD_NOLOAD);
        void* linked = ::dlopen(HELIO_GPU_EMULATED_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(installed, nullptr);
        ASSERT_EQ(installed, linked) << "the binding would load a second instance";
        ::dlclose(installed);
        ::dlclose(linked);
        cuda_emulated::Reset();
        hsc_emulated::ForgetLibraryStateForTest();
        cuda_emulated::SetLaunchThreads(kEmulatedLaunchThreads);
        ConnectInFolder();
        container_ = AllocContainer();
        ASSERT_TRUE(WriteParameterDefaults(container_));
        // A light cover in clear air without light shafts keeps the 16 passes of final
        // quality affordable under the sanitizers.
        WriteFloatParam(container_, HELIOSCAPE_CLOUD_COVER, kCloudCover);
        WriteFloatParam(container_, HELIOSCAPE_HAZE, 0.0);
        WriteFloatParam(container_, HELIOSCAPE_SHAFT_STRENGTH, 0.0);
    }
    void TearDown() override {
        FreeContainer(container_);
        cuda_emulated::Reset();
        hsc_emulated::ForgetLibraryStateForTest();
        GpuBindingTest::TearDown();
    }

    // The shader's settings at the given quality code (0 standard, 1 final), at a test
    // resolution.
    SkySettings ReadSettings(int32_t quality) {
        WriteInt32Param(container_, HELIOSCAPE_QUALITY, quality);
        SkySettings settings = ReadSkySettings(container_, kRenderTime);
        settings.resolution = kSkyWidth;
        return settings;
    }

    static SkyImage Render(const SkySettings& settings) {
        SkyImage image;
        EXPECT_TRUE(RenderSkyImage(settings, image, ThreadPool::Shared().AsParallelFor(16)));
        return image;
    }

    // The library keeps its device buffer across renders; a record no device holds makes it
    // free the buffer and fail its allocation, so the next render allocates again.
    static void DropDeviceBuffer() {
        HSCloudParams huge{};
        huge.width = 1 << 15;
        huge.height = 1 << 15;
        float unused = 0.0f;
        ASSERT_EQ(hscRenderClouds(&huge, &unused), 0);
    }

    HostContainer* container_ = nullptr;
};

// Share of the floats of two equally sized images that agree within a relative tolerance.
double ShareOfMatchingFloats(const PixelBuffer& a, const PixelBuffer& b,
                             float tolerance) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    size_t matching = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::fabs(a[i] - b[i]) <= tolerance * std::fabs(b[i])) ++matching;
    }
    return static_cast<double>(matching) / static_cast<double>(a.size());
}

// The record the emulated kernel received with the launch.
HSCloudParams LaunchedRecord(const cuda_emulated::LaunchRecord& launch) {
    HSCloudParams record{};
    if (!launch.args.empty() && launch.args[0].size() == sizeof record) {
        std::memcpy(&record, launch.args[0].data(), sizeof record);
    }
    return record;
}

struct QualityCase {
    const char* name;
    int32_t quality;         // the shader's quality code
    int32_t samplesPerAxis;  // of the GPU record
    bool timingLine;
};

TEST_F(GpuCloudRenderTest, CloudySkyRendersItsCloudsOnTheGpu) {
    const QualityCase cases[] = {
        {"standard", 0, 1, false},
        {"final", 1, 4, true},
    };
    for (const QualityCase& c : cases) {
        ResetGpuBindingForTest();
        cuda_emulated::Reset();
        cuda_emulated::SetLaunchThreads(kEmulatedLaunchThreads);
        const size_t before = Console().size();
        const SkyImage image = Render(ReadSettings(c.quality));
        EXPECT_TRUE(image.Usable()) << c.name;
        EXPECT_TRUE(image.cloudsOnGpu) << c.name;

        // One launch per pass (16 rows), each with the full upper hemisphere and the GPU's steps.
        const auto launches = cuda_emulated::Launches();
        ASSERT_EQ(launches.size(), static_cast<size_t>(c.samplesPerAxis * c.samplesPerAxis))
            << c.name;
        for (const cuda_emulated::LaunchRecord& launch : launches) {
            EXPECT_TRUE(launch.ran) << c.name;
            const HSCloudParams record = LaunchedRecord(launch);
            EXPECT_EQ(record.width, kSkyWidth) << c.name;
            EXPECT_EQ(record.height, kSkyWidth / 4) << c.name;
            EXPECT_EQ(record.viewSteps, 128) << c.name;
            EXPECT_EQ(record.samplesPerAxis, c.samplesPerAxis) << c.name;
            EXPECT_EQ(record.finalQuality, c.quality) << c.name;
        }

        const auto lines = Console();
        ASSERT_EQ(lines.size(), before + (c.timingLine ? 2 : 1)) << c.name;
        EXPECT_EQ(lines[before], kEmulatedGpuLine) << c.name;
        if (c.timingLine) {
            EXPECT_TRUE(std::regex_match(lines.back(), kFinalTimingLine)) << lines.back();
        }
    }
}

// A runtime call that fails in one render, with the text the library reports for it.
struct GpuFailureCase {
    const char* name;
    cuda_emulated::Call call;
    cudaError_t error;
    const char* libraryText;
};

TEST_F(GpuCloudRenderTest, FailedGpuRenderGivesCpuCloudsAndTheNextRenderUsesTheGpu) {
    const GpuFailureCase cases[] = {
        {"device allocation", cuda_emulated::Call::kMalloc, cudaErrorMemoryAllocation,
         "cudaMalloc: out of memory"},
        {"launch", cuda_emulated::Call::kLaunch, cudaErrorLaunchOutOfResources,
         "kernel launch: too many resources requested for launch"},
        {"kernel", cuda_emulated::Call::kSynchronize, cudaErrorLaunchFailure,
         "kernel: unspecified launch failure"},
        {"copy back", cuda_emulated::Call::kMemcpy, cudaErrorIllegalAddress,
         "cudaMemcpy: an illegal memory access was encountered"},
    };
    SkySettings cpuOnly = ReadSettings(0);
    ASSERT_TRUE(static_cast<bool>(cpuOnly.cloudRenderer)) << "the GPU option is on by default";
    const SkySettings settings = cpuOnly;
    cpuOnly.cloudRenderer = nullptr;
    const SkyImage cpuImage = Render(cpuOnly);
    const SkyImage gpuImage = Render(settings);
    ASSERT_TRUE(gpuImage.cloudsOnGpu);
    ASSERT_LT(ShareOfMatchingFloats(gpuImage.pixels, cpuImage.pixels, 0.0f), 0.9)
        << "the two paths must be told apart";

    for (const GpuFailureCase& c : cases) {
        DropDeviceBuffer();
        cuda_emulated::FailCall(c.call, c.error);
        const size_t before = Console().size();
        const SkyImage failed = Render(settings);
        EXPECT_FALSE(failed.cloudsOnGpu) << c.name;
        EXPECT_TRUE(failed.pixels == cpuImage.pixels) << c.name << ": the CPU's clouds";
        const auto lines = Console();
        ASSERT_EQ(lines.size(), before + 1) << c.name;
        EXPECT_EQ(lines.back(),
                  std::string("Helioscape: GPU error (") + c.libraryText + "), clouds on the CPU.");

        // The binding stays; whatever the failure left on the device does not show.
        const SkyImage next = Render(settings);
        EXPECT_TRUE(next.cloudsOnGpu) << c.name;
        EXPECT_TRUE(next.pixels == gpuImage.pixels) << c.name;
        EXPECT_EQ(Console().size(), before + 1) << c.name;
    }
    EXPECT_TRUE(cuda_emulated::GetCounters().guardsIntact);
}

// Faults that do not go away (every later call fails too, as after a launch timeout on a real
// device): the library resets the device, this render's clouds come from the CPU with the
// GPU-error line, and the next render is on the GPU again. When the reset fails, one line says
// that the card is not used again, and every later render is on the CPU without a line.
struct StickyRenderCase {
    const char* name;
    cudaError_t resetError;  // cudaSuccess: the reset works
    const char* line;
    bool nextOnGpu;
};

TEST_F(GpuCloudRenderTest, StickyFaultResetsTheDeviceOnceOrGivesItUp) {
    const StickyRenderCase cases[] = {
        {"reset works", cudaSuccess,
         "Helioscape: GPU error (kernel: the launch timed out and was terminated), clouds on the "
         "CPU.",
         true},
        {"reset fails", cudaErrorUnknown,
         "Helioscape: GPU error (kernel: the launch timed out and was terminated; "
         "cudaDeviceReset: unknown error), the graphics card is not used again until the "
         "application is restarted; clouds on the CPU.",
         false},
    };
    SkySettings cpuOnly = ReadSettings(0);
    const SkySettings settings = cpuOnly;
    cpuOnly.cloudRenderer = nullptr;
    const SkyImage cpuImage = Render(cpuOnly);
    for (const StickyRenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGpuBindingForTest();
        cuda_emulated::Reset();
        hsc_emulated::ForgetLibraryStateForTest();
        const SkyImage gpuImage = Render(settings);
        ASSERT_TRUE(gpuImage.cloudsOnGpu);

        cuda_emulated::FailCallSticky(cuda_emulated::Call::kSynchronize, cudaErrorLaunchTimeout);
        if (c.resetError != cudaSuccess) {
            cuda_emulated::FailCall(cuda_emulated::Call::kReset, c.resetError);
        }
        const size_t before = Console().size();
        const SkyImage failed = Render(settings);
        EXPECT_FALSE(failed.cloudsOnGpu);
        EXPECT_TRUE(failed.pixels == cpuImage.pixels);
        auto lines = Console();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(cuda_emulated::GetCounters().resetCalls, 1);

        cuda_emulated::Reset();
        const SkyImage next = Render(settings);
        EXPECT_EQ(next.cloudsOnGpu, c.nextOnGpu);
        EXPECT_TRUE(next.pixels == (c.nextOnGpu ? gpuImage.pixels : cpuImage.pixels));
        EXPECT_EQ(Console().size(), before + 1);
        EXPECT_EQ(cuda_emulated::Launches().empty(), !c.nextOnGpu);
        cuda_emulated::Reset();
    }
    EXPECT_TRUE(cuda_emulated::GetCounters().guardsIntact);
}

// A driver older than the CUDA runtime the library links: the CPU line gives the runtime's
// reason with both versions instead of claiming that there is no card.
TEST_F(GpuCloudRenderTest, DriverTooOldForTheRuntimeIsTheCpuReason) {
    cuda_emulated::SetDriverVersion(12040);
    const size_t before = Console().size();
    const SkyImage image = Render(ReadSettings(0));
    EXPECT_FALSE(image.cloudsOnGpu);
    const auto lines = Console();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(),
              "Helioscape: clouds are computed on the CPU. Reason: CUDA cannot use the graphics "
              "card: CUDA driver version is insufficient for CUDA runtime version (driver 12.4, "
              "runtime 13.0)");
    EXPECT_TRUE(cuda_emulated::Launches().empty());
}

// The clouds of the image are the library's buffer: the same record rendered by the CPU
// renderer at the GPU's size, steps and samples gives the same sky.
TEST_F(GpuCloudRenderTest, GpuCloudsMatchTheCpuRendererOnTheSameRecord) {
    constexpr float kTolerance = 1e-4f;  // relative, per float of the image
    constexpr double kRequiredShare = 0.999;
    SkySettings reference = ReadSettings(0);
    const SkySettings settings = reference;
    reference.cloudRenderer = [](const HSCloudParams& p, float* buffer) {
        ThreadPool::Shared().ParallelFor(p.height, 1,
                                         [&](int row) { RenderCloudRowCpu(p, buffer, row); });
        return true;
    };
    const SkyImage gpu = Render(settings);
    const SkyImage cpu = Render(reference);
    ASSERT_TRUE(gpu.cloudsOnGpu);
    EXPECT_GE(ShareOfMatchingFloats(gpu.pixels, cpu.pixels, kTolerance), kRequiredShare);
}

// A final-quality render whose GPU passes fail part-way: the CPU stands in with the final
// shading the GPU was asked for, and no time is reported.
TEST_F(GpuCloudRenderTest, FinalQualityRenderFailingPartWayFallsBackWithoutTiming) {
    constexpr int kPassesBeforeTheFailure = 3;
    SkySettings refused = ReadSettings(1);
    const SkySettings settings = refused;
    refused.cloudRenderer = [](const HSCloudParams&, float*) { return false; };
    const SkyImage standIn = Render(refused);

    cuda_emulated::FailCall(cuda_emulated::Call::kLaunch, cudaErrorLaunchTimeout,
                            kPassesBeforeTheFailure);
    const size_t before = Console().size();
    const SkyImage failed = Render(settings);
    EXPECT_FALSE(failed.cloudsOnGpu);
    EXPECT_TRUE(failed.pixels == standIn.pixels);
    EXPECT_EQ(cuda_emulated::Launches().size(), static_cast<size_t>(kPassesBeforeTheFailure + 1));
    const auto lines = Console();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], kEmulatedGpuLine);
    EXPECT_EQ(lines[before + 1],
              "Helioscape: GPU error (kernel launch: the launch timed out and was terminated), "
              "clouds on the CPU.");
}

#ifdef HELIO_GPU_LIBRARY_PATH
// The library built by this project, next to the plug-in module, as the host loads it.
TEST_F(GpuBindingTest, BuiltLibraryWithoutADeviceGivesTheCpuLine) {
    if (std::filesystem::exists("/dev/nvidia0")) GTEST_SKIP() << "a CUDA device is present";
    const std::string library = HELIO_GPU_LIBRARY_PATH;
    std::string module = std::filesystem::path(library).parent_path() / "helioscape.so";
    ASSERT_EQ(c4d_main(ENTRYMSG_INIT, &api, module.data(), nullptr), ENTRYRESULT_OK);
    EXPECT_FALSE(EnsureGpuBinding());
    EXPECT_EQ(Console(), std::vector<std::string>{std::string(kCpuLine) +
                                                  "No CUDA capable NVIDIA graphics card found (no "
                                                  "CUDA device)."});
    EXPECT_FALSE(IsLoaded(library));
}
#endif

}  // namespace
}  // namespace helio::testing
