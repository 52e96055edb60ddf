#include "plugin/gpu_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/sdk/windows_loader.h"
#include "model/clouds/cloud_params.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"
#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

// The stand-in libraries' control exports (tests/plugin/fake/fake_gpu_library.cpp).
using ConfigureFn = void (*)(int32_t result, int32_t delayMs, int32_t texels);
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
