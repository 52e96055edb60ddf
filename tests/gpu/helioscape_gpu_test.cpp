// The GPU cloud library's own logic, run through the emulated CUDA runtime: device queries,
// launch tiling, the passes with their jitter, weight and seed, the device buffer's life,
// every failure with its text, sticky faults and the device reset, rejected calls and
// concurrent renders. The real library, as the plug-in loads it, is checked at the end.
#include "gpu/helioscape_gpu.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/emulated/cuda_runtime_emulated.h"
#include "gpu/emulated/helioscape_gpu_emulated.h"
#include "gpu/launch_plan.h"
#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_shading.h"
#include "model/sky_settings.h"
#include "tests/support/cloud_records.h"
#include "tests/support/device_comparison.h"

namespace {

using cuda_emulated::Call;

constexpr float kSentinel = -12345.0f;  // caller-buffer content that no render writes

// One launch of the cloud kernel, its arguments decoded in the kernel's order.
struct KernelLaunch {
    dim3 grid;
    dim3 block;
    size_t sharedMemBytes = 0;
    cudaStream_t stream = nullptr;
    bool ran = false;
    HSCloudParams params{};
    float* buffer = nullptr;
    float jitterX = 0, jitterY = 0;
    int32_t sampleIndex = 0, rowStart = 0, rowCount = 0, firstSample = 0;
    float sampleWeight = 0;
};

template <class T>
T ArgAs(const cuda_emulated::LaunchRecord& r, size_t i) {
    T value{};
    EXPECT_EQ(r.args.at(i).size(), sizeof(T)) << "argument " << i;
    std::memcpy(&value, r.args.at(i).data(), std::min(sizeof(T), r.args.at(i).size()));
    return value;
}

std::vector<KernelLaunch> KernelLaunches() {
    std::vector<KernelLaunch> out;
    for (const auto& r : cuda_emulated::Launches()) {
        EXPECT_EQ(r.args.size(), 9u);
        if (r.args.size() != 9u) continue;
        KernelLaunch k;
        k.grid = r.grid;
        k.block = r.block;
        k.sharedMemBytes = r.sharedMemBytes;
        k.stream = r.stream;
        k.ran = r.ran;
        k.params = ArgAs<HSCloudParams>(r, 0);
        k.buffer = ArgAs<float*>(r, 1);
        k.jitterX = ArgAs<float>(r, 2);
        k.jitterY = ArgAs<float>(r, 3);
        k.sampleIndex = ArgAs<int32_t>(r, 4);
        k.rowStart = ArgAs<int32_t>(r, 5);
        k.rowCount = ArgAs<int32_t>(r, 6);
        k.firstSample = ArgAs<int32_t>(r, 7);
        k.sampleWeight = ArgAs<float>(r, 8);
        out.push_back(k);
    }
    return out;
}

// A record whose every sample takes the shading's early exit (no cover of any layer), so each
// texel is the clear (0, 0, 0, 1, 0) and a render costs almost nothing.
HSCloudParams ClearRecord(int32_t width, int32_t height, int32_t samplesPerAxis = 1) {
    HSCloudParams p{};
    p.width = width;
    p.height = height;
    p.samplesPerAxis = samplesPerAxis;
    p.viewSteps = 8;
    p.lightSteps = 2;
    p.maxDistance = 250000.0f;
    p.azimuthSign = 1.0f;
    p.fadeDistance = 35000.0f;
    return p;
}

std::vector<float> SentinelBuffer(int32_t width, int32_t height) {
    return std::vector<float>(static_cast<size_t>(width) * height * helio::kCloudTexelFloats,
                              kSentinel);
}

// Texels that are not exactly clear; the passes' weights of a clear record sum to one only if
// every thread of every pass wrote its own texel once.
int CountNotClear(const std::vector<float>& buffer, float tolerance = 0.0f) {
    const float clear[helio::kCloudTexelFloats] = {0, 0, 0, 1, 0};
    int bad = 0;
    for (size_t t = 0; t < buffer.size() / helio::kCloudTexelFloats; ++t) {
        for (int k = 0; k < helio::kCloudTexelFloats; ++k) {
            if (!(std::fabs(buffer[t * helio::kCloudTexelFloats + k] - clear[k]) <= tolerance)) {
                ++bad;
                break;
            }
        }
    }
    return bad;
}

bool AllSentinel(const std::vector<float>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == kSentinel; });
}

// The library keeps its device buffer for the life of the process. A render too large for the
// emulated device (1 GiB) fails at the allocation after the old buffer is freed, so every test
// starts without a device buffer. Nothing is written to the caller's buffer before the copy, so
// one texel of it is enough.
void DropDeviceBuffer() {
    HSCloudParams huge = ClearRecord(1 << 20, 1 << 10);
    std::vector<float> one(helio::kCloudTexelFloats, kSentinel);
    ASSERT_EQ(hscRenderClouds(&huge, one.data()), 0);
    ASSERT_STREQ(hscLastError(), "cudaMalloc: out of memory");
    ASSERT_EQ(cuda_emulated::GetCounters().liveAllocations, 0);
}

class EmulatedGpu : public ::testing::Test {
  protected:
    void SetUp() override {
        cuda_emulated::Reset();
        hsc_emulated::ForgetLibraryStateForTest();
        DropDeviceBuffer();
        cuda_emulated::Reset();
    }
    void TearDown() override { EXPECT_TRUE(cuda_emulated::GetCounters().guardsIntact); }

    // Renders and returns the caller's buffer; expects success.
    std::vector<float> RenderOk(const HSCloudParams& p) {
        std::vector<float> buffer = SentinelBuffer(p.width, p.height);
        EXPECT_EQ(hscRenderClouds(&p, buffer.data()), 1) << hscLastError();
        EXPECT_STREQ(hscLastError(), "");
        return buffer;
    }
};

// --- Device queries -----------------------------------------------------------------------------

struct DeviceInfoCase {
    const char* name;
    int deviceCount;
    Call failing;  // armed when failingError is not cudaSuccess
    cudaError_t failingError;
    bool nullBuffer;
    int32_t size;
    int32_t expectedResult;
    std::string expectedText;  // "<untouched>": the buffer keeps its content
    int driverVersion = CUDART_VERSION;
};

TEST_F(EmulatedGpu, DeviceInfoReportsDeviceZeroOrWhyNot) {
    const std::string device = cuda_emulated::DeviceName();
    const std::string untouched = "<untouched>";
    const std::string oldDriver =
        "CUDA driver version is insufficient for CUDA runtime version (driver 12.4, runtime "
        "13.0)";
    const DeviceInfoCase cases[] = {
        {"one device", 1, Call::kMalloc, cudaSuccess, false, 256, 1, device},
        {"two devices, device 0 named", 2, Call::kMalloc, cudaSuccess, false, 256, 1, device},
        {"name cut to the buffer", 1, Call::kMalloc, cudaSuccess, false, 5, 1, device.substr(0, 4)},
        {"size 1 leaves only the terminator", 1, Call::kMalloc, cudaSuccess, false, 1, 1, ""},
        {"size 0 writes nothing", 1, Call::kMalloc, cudaSuccess, false, 0, 1, untouched},
        {"negative size writes nothing", 1, Call::kMalloc, cudaSuccess, false, -4, 1, untouched},
        {"null buffer", 1, Call::kMalloc, cudaSuccess, true, 256, 1, untouched},
        {"no device", 0, Call::kMalloc, cudaSuccess, false, 256, 0, "no CUDA device"},
        {"no device, text cut", 0, Call::kMalloc, cudaSuccess, false, 6, 0, "no CU"},
        {"no device, size 0", 0, Call::kMalloc, cudaSuccess, false, 0, 0, untouched},
        {"no device, null buffer", 0, Call::kMalloc, cudaSuccess, true, 256, 0, untouched},
        // The runtime's reason instead of "no CUDA device" when there is a device it cannot
        // use; no driver at all is no device.
        {"driver older than the runtime", 1, Call::kMalloc, cudaSuccess, false, 256, 0, oldDriver,
         12040},
        {"older driver, text cut", 1, Call::kMalloc, cudaSuccess, false, 12, 0,
         oldDriver.substr(0, 11), 12040},
        {"no driver", 1, Call::kMalloc, cudaSuccess, false, 256, 0, "no CUDA device", 0},
        {"device busy", 1, Call::kGetDeviceCount, cudaErrorDevicesUnavailable, false, 256, 0,
         "CUDA-capable device(s) is/are busy or unavailable"},
        {"device count reports no device", 1, Call::kGetDeviceCount, cudaErrorNoDevice, false, 256,
         0, "no CUDA device"},
        {"properties fail", 1, Call::kGetDeviceProperties, cudaErrorInitializationError, false, 256,
         0, "initialization error"},
    };
    // A failure text that a device query must leave alone.
    cuda_emulated::FailCall(Call::kMemcpy, cudaErrorLaunchFailure);
    HSCloudParams p = ClearRecord(4, 4);
    std::vector<float> buffer = SentinelBuffer(4, 4);
    ASSERT_EQ(hscRenderClouds(&p, buffer.data()), 0);
    const std::string lastError = hscLastError();

    for (const DeviceInfoCase& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_emulated::Reset();
        cuda_emulated::SetDeviceCount(c.deviceCount);
        cuda_emulated::SetDriverVersion(c.driverVersion);
        if (c.failingError != cudaSuccess) cuda_emulated::FailCall(c.failing, c.failingError);
        char name[300];
        std::memset(name, '#', sizeof name);
        name[sizeof name - 1] = '\0';
        const std::string before = name;
        EXPECT_EQ(hscDeviceInfo(c.nullBuffer ? nullptr : name, c.size), c.expectedResult);
        EXPECT_EQ(std::string(name), c.expectedText == untouched ? before : c.expectedText);
        EXPECT_EQ(std::string(hscLastError()), lastError);
    }
}

TEST_F(EmulatedGpu, ApiVersionIsEleven) {
    EXPECT_EQ(hscApiVersion(), 11);
}

// --- Launch tiling
// --------------------------------------------------------------------------------

// The plan from its rule: a launch of R rows is expected to take R x width x 1.5 ms (the
// slowest sample on one CPU core at 128 view and 6 light steps, scaled up for more steps)
// divided by 4 CPU cores per multiprocessor; R is the most rows that stay within 0.2 s, at
// least 1, at most the whole pass up to 64 rows and an eighth of it above. Below 8 rows a
// block of 128 threads takes the rows in whole powers of two.
struct PlanCase {
    int64_t width;
    int64_t height;
    int32_t viewSteps;
    int32_t lightSteps;
    int32_t multiprocessors;
    int64_t rows;
    int32_t blockWidth;
    int32_t blockHeight;
    double expectedSeconds;
};

TEST(LaunchPlan, EachLaunchIsPlannedToATenthOfTheWatchdog) {
    const PlanCase cases[] = {
        // 4096 x 1024 (the sky at 4096) on devices of 14, 28 and 128 multiprocessors
        {4096, 1024, 128, 6, 14, 1, 128, 1, 4096 * 1.5e-3 / 56},
        {4096, 1024, 128, 6, 28, 3, 64, 2, 3 * 4096 * 1.5e-3 / 112},
        {4096, 1024, 128, 6, 128, 16, 16, 8, 16 * 4096 * 1.5e-3 / 512},
        // 2048 x 512
        {2048, 512, 128, 6, 14, 3, 64, 2, 3 * 2048 * 1.5e-3 / 56},
        {2048, 512, 128, 6, 28, 7, 32, 4, 7 * 2048 * 1.5e-3 / 112},
        {2048, 512, 128, 6, 128, 33, 16, 8, 33 * 2048 * 1.5e-3 / 512},
        // 8192 x 2048: a single row is already over the target on the smallest device
        {8192, 2048, 128, 6, 14, 1, 128, 1, 8192 * 1.5e-3 / 56},
        // unknown multiprocessors count as 8
        {4096, 1024, 128, 6, 0, 1, 128, 1, 4096 * 1.5e-3 / 32},
        {2048, 512, 128, 6, -3, 2, 64, 2, 2 * 2048 * 1.5e-3 / 32},
        // fewer steps than the driver's are planned as the driver's; more cost more
        {2048, 512, 8, 2, 28, 7, 32, 4, 7 * 2048 * 1.5e-3 / 112},
        {2048, 512, 256, 6, 28, 3, 64, 2, 3 * 2048 * 3.0e-3 / 112},
        {2048, 512, 128, 13, 28, 3, 64, 2, 3 * 2048 * 3.0e-3 / 112},
        // the bounds of the old tiling: one launch up to 64 rows, an eighth above
        {100, 64, 128, 6, 28, 64, 16, 8, 64 * 100 * 1.5e-3 / 112},
        {100, 65, 128, 6, 1000, 9, 16, 8, 9 * 100 * 1.5e-3 / 4000},
        {100, 512, 128, 6, 1000, 64, 16, 8, 64 * 100 * 1.5e-3 / 4000},
        {100, 1, 128, 6, 28, 1, 128, 1, 100 * 1.5e-3 / 112},
        // a width no device could take in a row: still one row per launch
        {int64_t{1} << 40, 4, 128, 6, 28, 1, 128, 1, 1099511627776.0 * 1.5e-3 / 112},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << " x " << c.height << ", " << c.viewSteps << "/" << c.lightSteps
                     << " steps, " << c.multiprocessors << " multiprocessors");
        const hsc::LaunchPlan plan =
            hsc::PlanLaunches(c.width, c.height, c.viewSteps, c.lightSteps, c.multiprocessors);
        EXPECT_EQ(plan.rowsPerLaunch, c.rows);
        EXPECT_EQ(plan.blockWidth, c.blockWidth);
        EXPECT_EQ(plan.blockHeight, c.blockHeight);
        EXPECT_NEAR(plan.expectedSeconds, c.expectedSeconds, 1e-9 * c.expectedSeconds);
        if (c.rows > 1) {
            EXPECT_LE(plan.expectedSeconds, 0.2);
        }
    }
}

struct TilingCase {
    int32_t width;
    int32_t height;
    int multiprocessors;
    unsigned int blocksAcross;
    dim3 block;
    std::vector<int32_t> rowStarts;
    std::vector<int32_t> rowCounts;
};

TEST_F(EmulatedGpu, EachPassIsTiledIntoTheLaunchesOfItsPlan) {
    const std::vector<int32_t> ninths = {0, 9, 18, 27, 36, 45, 54, 63};
    const std::vector<int32_t> thirteenths = {0, 13, 26, 39, 52, 65, 78, 91};
    const std::vector<int32_t> eighthsOf512 = {0, 64, 128, 192, 256, 320, 384, 448};
    const TilingCase cases[] = {
        {100, 64, 28, 7, {16, 8, 1}, {0}, {64}},
        {100, 65, 28, 7, {16, 8, 1}, ninths, {9, 9, 9, 9, 9, 9, 9, 2}},
        {100, 512, 28, 7, {16, 8, 1}, eighthsOf512, std::vector<int32_t>(8, 64)},
        {100, 1, 28, 1, {128, 1, 1}, {0}, {1}},
        {16, 66, 28, 1, {16, 8, 1}, ninths, {9, 9, 9, 9, 9, 9, 9, 3}},
        {17, 72, 28, 2, {16, 8, 1}, ninths, {9, 9, 9, 9, 9, 9, 9, 9}},
        {1, 100, 28, 1, {16, 8, 1}, thirteenths, {13, 13, 13, 13, 13, 13, 13, 9}},
        {5, 70, 28, 1, {16, 8, 1}, ninths, {9, 9, 9, 9, 9, 9, 9, 7}},
        // one multiprocessor: 533 texels a launch, 5 rows of 100 in blocks of 32 x 4
        {100, 12, 1, 4, {32, 4, 1}, {0, 5, 10}, {5, 5, 2}},
        // 2 rows of 200 in blocks of 64 x 2, the last launch of one row
        {200, 5, 1, 4, {64, 2, 1}, {0, 2, 4}, {2, 2, 1}},
        // 1 row of 600 in blocks of 128 x 1
        {600, 3, 1, 5, {128, 1, 1}, {0, 1, 2}, {1, 1, 1}},
        // 7 rows of 600 in blocks of 32 x 4 when the runtime does not count multiprocessors
        // (8 assumed); 28 would take all 20 rows at once
        {600, 20, 0, 19, {32, 4, 1}, {0, 7, 14}, {7, 7, 6}},
    };
    for (const TilingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " on "
                                        << c.multiprocessors << " multiprocessors");
        cuda_emulated::Reset();
        cuda_emulated::SetMultiprocessorCount(c.multiprocessors);
        // Two passes, so that a thread writing outside its tile adds to a stored texel twice.
        const HSCloudParams p = ClearRecord(c.width, c.height, 2);
        const std::vector<float> buffer = RenderOk(p);
        EXPECT_EQ(CountNotClear(buffer), 0);

        const std::vector<KernelLaunch> launches = KernelLaunches();
        const size_t perPass = c.rowStarts.size();
        ASSERT_EQ(launches.size(), 4 * perPass);
        for (size_t l = 0; l < launches.size(); ++l) {
            const KernelLaunch& k = launches[l];
            SCOPED_TRACE(testing::Message() << "launch " << l);
            EXPECT_TRUE(k.ran);
            EXPECT_EQ(k.rowStart, c.rowStarts[l % perPass]);
            EXPECT_EQ(k.rowCount, c.rowCounts[l % perPass]);
            EXPECT_EQ(k.sampleIndex, static_cast<int32_t>(l / perPass));
            EXPECT_EQ(k.grid.x, c.blocksAcross);
            EXPECT_EQ(k.grid.y, (c.rowCounts[l % perPass] + c.block.y - 1) / c.block.y);
            EXPECT_EQ(k.grid.z, 1u);
            EXPECT_EQ(k.block.x, c.block.x);
            EXPECT_EQ(k.block.y, c.block.y);
            EXPECT_EQ(k.block.z, 1u);
            EXPECT_EQ(k.sharedMemBytes, 0u);
            EXPECT_EQ(k.stream, nullptr);
            EXPECT_EQ(k.buffer, launches[0].buffer);
            EXPECT_EQ(std::memcmp(&k.params, &p, sizeof p), 0);
        }
        // Each launch is synchronised before the next one and the result copied once.
        const cuda_emulated::Counters counters = cuda_emulated::GetCounters();
        EXPECT_EQ(counters.synchronizeCalls, static_cast<int>(launches.size()));
        EXPECT_EQ(counters.memcpyCalls, 1);
        EXPECT_EQ(counters.maxConcurrentLaunches, 1);
    }
}

// A cloudy record rendered with the tilings of three device sizes (launches of 5, 10 and all
// 12 rows) gives the same bytes, and
// they are the passes' samples accumulated texel by texel in pass order (stored, then added
// with one fused multiply-add each), as shading them one by one gives them.
TEST_F(EmulatedGpu, TilingLeavesTheImageUnchanged) {
    HSCloudParams p = ClearRecord(100, 12, 2);
    p.viewSteps = 16;
    p.coverage = 0.7f;
    p.cloudBase = 1500.0f;
    p.mainThickness = 1500.0f;
    p.cloudExtent = 1500.0f;
    p.density = 1.0f;
    p.scale = 1.0f;
    const float sun[3] = {0.0f, 0.5f, 0.8660254f};
    std::memcpy(p.sunDir, sun, sizeof sun);
    for (int c = 0; c < 3; ++c) {
        p.sunLightLow[c] = 12.0f;
        p.sunLightTop[c] = 18.0f;
        p.skyAmbient[c] = 0.4f;
        p.groundAmbient[c] = 0.1f;
    }

    std::vector<float> expected(static_cast<size_t>(p.width) * p.height * 5);
    const int n = 2;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            float* out = &expected[(static_cast<size_t>(y) * p.width + x) * 5];
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    const float jitterX =
                        ((static_cast<float>(i) + 0.5f) * 0.5f + static_cast<float>(j)) * 0.5f;
                    const float jitterY =
                        ((static_cast<float>(j) + 0.5f) * 0.5f + static_cast<float>(i)) * 0.5f;
                    helio::CloudTexel t;
                    helio::ShadeCloudSample(p, static_cast<float>(x) + jitterX,
                                            static_cast<float>(y) + jitterY,
                                            static_cast<uint32_t>(i * n + j), t);
                    const float v[5] = {t.r, t.g, t.b, t.transmittance, t.fade};
                    for (int k = 0; k < 5; ++k) {
                        out[k] = i == 0 && j == 0 ? 0.25f * v[k] : std::fma(0.25f, v[k], out[k]);
                    }
                }
            }
        }
    }
    ASSERT_GT(CountNotClear(expected, 1e-3f), 100) << "the record must show clouds";

    struct Device {
        int multiprocessors;
        size_t launchesPerPass;
    };
    for (const Device& d : {Device{1, 3}, Device{2, 2}, Device{1000, 1}}) {
        SCOPED_TRACE(testing::Message() << d.multiprocessors << " multiprocessors");
        cuda_emulated::Reset();
        cuda_emulated::SetMultiprocessorCount(d.multiprocessors);
        const std::vector<float> buffer = RenderOk(p);
        EXPECT_EQ(KernelLaunches().size(), 4 * d.launchesPerPass);
        ASSERT_EQ(buffer.size(), expected.size());
        EXPECT_EQ(std::memcmp(buffer.data(), expected.data(), buffer.size() * sizeof(float)), 0);
    }
}

// --- Passes -----------------------------------------------------------------------------------

struct Pass {
    float jitterX;
    float jitterY;
};

struct PassCase {
    int32_t samplesPerAxis;
    int32_t passesPerAxis;   // n after the bounds
    std::vector<Pass> head;  // exact jitters of the first passes, in launch order
};

TEST_F(EmulatedGpu, PassesCarryTheirJitterWeightAndSampleIndex) {
    const std::vector<Pass> single = {{0.5f, 0.5f}};
    const PassCase cases[] = {
        {-3, 1, single},
        {0, 1, single},
        {1, 1, single},
        // The CPU renderer's 2 x 2 pattern: sample seeds 0 to 3 at these offsets.
        {2, 2, {{0.125f, 0.125f}, {0.625f, 0.375f}, {0.375f, 0.625f}, {0.875f, 0.875f}}},
        {3, 3, {}},
        {4,
         4,
         {{0.03125f, 0.03125f},
          {0.28125f, 0.09375f},
          {0.53125f, 0.15625f},
          {0.78125f, 0.21875f},
          {0.09375f, 0.28125f},
          {0.34375f, 0.34375f},
          {0.59375f, 0.40625f},
          {0.84375f, 0.46875f},
          {0.15625f, 0.53125f},
          {0.40625f, 0.59375f},
          {0.65625f, 0.65625f},
          {0.90625f, 0.71875f},
          {0.21875f, 0.78125f},
          {0.46875f, 0.84375f},
          {0.71875f, 0.90625f},
          {0.96875f, 0.96875f}}},
        // Far beyond any real request: bounded at 16 x 16 passes.
        {1000, 16, {}},
        {INT32_MAX, 16, {}},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "samplesPerAxis " << c.samplesPerAxis);
        cuda_emulated::Reset();
        const HSCloudParams p = ClearRecord(100, 8, c.samplesPerAxis);
        const std::vector<float> buffer = RenderOk(p);
        const int32_t n = c.passesPerAxis;
        EXPECT_EQ(CountNotClear(buffer, 2e-6f), 0);

        const std::vector<KernelLaunch> launches = KernelLaunches();
        ASSERT_EQ(launches.size(), static_cast<size_t>(n) * n);
        std::set<int> columnsHit, rowsHit;  // sub-cells of the n^2 x n^2 grid of the texel
        for (size_t s = 0; s < launches.size(); ++s) {
            const KernelLaunch& k = launches[s];
            SCOPED_TRACE(testing::Message() << "pass " << s);
            EXPECT_EQ(k.sampleIndex, static_cast<int32_t>(s));
            EXPECT_EQ(k.firstSample, s == 0 ? 1 : 0);
            EXPECT_FLOAT_EQ(k.sampleWeight, 1.0f / static_cast<float>(n * n));
            if (s < c.head.size()) {
                EXPECT_EQ(k.jitterX, c.head[s].jitterX);
                EXPECT_EQ(k.jitterY, c.head[s].jitterY);
            }
            ASSERT_GT(k.jitterX, 0.0f);
            ASSERT_LT(k.jitterX, 1.0f);
            ASSERT_GT(k.jitterY, 0.0f);
            ASSERT_LT(k.jitterY, 1.0f);
            columnsHit.insert(static_cast<int>(k.jitterX * static_cast<float>(n * n)));
            rowsHit.insert(static_cast<int>(k.jitterY * static_cast<float>(n * n)));
        }
        // An n-rooks pattern: one sample in every sub-column and every sub-row.
        EXPECT_EQ(columnsHit.size(), static_cast<size_t>(n) * n);
        EXPECT_EQ(rowsHit.size(), static_cast<size_t>(n) * n);
    }
}

// --- The device buffer ------------------------------------------------------------------------

struct BufferStep {
    int32_t width;
    int32_t height;
    int mallocCalls;  // since the start of the sequence
    int freeCalls;
    uint64_t liveBytes;
};

TEST_F(EmulatedGpu, DeviceBufferIsReusedAndOnlyGrows) {
    const BufferStep steps[] = {
        {100, 65, 1, 0, 100 * 65 * 20},  // made by the first render
        {50, 20, 1, 0, 100 * 65 * 20},   // smaller: reused
        {100, 65, 1, 0, 100 * 65 * 20},  // the same size: reused
        {65, 100, 1, 0, 100 * 65 * 20},  // as many texels the other way round: reused
        {200, 70, 2, 1, 200 * 70 * 20},  // larger: freed, then made anew
        {10, 10, 2, 1, 200 * 70 * 20},   // never shrinks
    };
    for (const BufferStep& s : steps) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        const std::vector<float> buffer = RenderOk(ClearRecord(s.width, s.height, 2));
        EXPECT_EQ(CountNotClear(buffer), 0);
        const cuda_emulated::Counters c = cuda_emulated::GetCounters();
        EXPECT_EQ(c.mallocCalls, s.mallocCalls);
        EXPECT_EQ(c.freeCalls, s.freeCalls);
        EXPECT_EQ(c.liveAllocations, 1);
        EXPECT_EQ(c.liveBytes, s.liveBytes);
    }
}

TEST_F(EmulatedGpu, FailedGrowthLeavesNoBufferAndTheNextRenderAllocatesAgain) {
    RenderOk(ClearRecord(100, 65));
    cuda_emulated::FailCall(Call::kMalloc, cudaErrorMemoryAllocation);
    HSCloudParams larger = ClearRecord(200, 70);
    std::vector<float> buffer = SentinelBuffer(200, 70);
    EXPECT_EQ(hscRenderClouds(&larger, buffer.data()), 0);
    EXPECT_STREQ(hscLastError(), "cudaMalloc: out of memory");
    cuda_emulated::Counters c = cuda_emulated::GetCounters();
    EXPECT_EQ(c.freeCalls, 1);
    EXPECT_EQ(c.liveAllocations, 0);

    // Smaller than the buffer that was freed, yet it needs a new one.
    const std::vector<float> small = RenderOk(ClearRecord(50, 20));
    EXPECT_EQ(CountNotClear(small), 0);
    c = cuda_emulated::GetCounters();
    EXPECT_EQ(c.mallocCalls, 3);
    EXPECT_EQ(c.liveBytes, 50u * 20u * 20u);
}

TEST_F(EmulatedGpu, BufferSizesBeyondSixtyFourBitsFailAsAnAllocation) {
    RenderOk(ClearRecord(100, 65));
    cuda_emulated::Reset();
    HSCloudParams absurd = ClearRecord(INT32_MAX, INT32_MAX);
    std::vector<float> one(helio::kCloudTexelFloats, kSentinel);
    EXPECT_EQ(hscRenderClouds(&absurd, one.data()), 0);
    EXPECT_STREQ(hscLastError(), "cudaMalloc: out of memory");
    EXPECT_TRUE(AllSentinel(one));
    const cuda_emulated::Counters c = cuda_emulated::GetCounters();
    EXPECT_EQ(c.liveAllocations, 0);
    EXPECT_EQ(c.launchCalls, 0);
}

// --- Failures ---------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    Call call;
    cudaError_t error;
    int skip;
    const char* text;
    int launchesMade;  // launch calls of the failed render
    bool bufferKept;   // the device buffer survives the failure
};

TEST_F(EmulatedGpu, EveryFailureNamesItsStepAndTheRuntimeText) {
    // 100 x 65 with 2 x 2 samples: four passes of eight launches.
    const FailureCase cases[] = {
        {"allocation", Call::kMalloc, cudaErrorMemoryAllocation, 0, "cudaMalloc: out of memory", 0,
         false},
        {"allocation without driver", Call::kMalloc, cudaErrorInsufficientDriver, 0,
         "cudaMalloc: CUDA driver version is insufficient for CUDA runtime version", 0, false},
        {"first launch refused", Call::kLaunch, cudaErrorLaunchOutOfResources, 0,
         "kernel launch: too many resources requested for launch", 1, true},
        {"launch of the third pass refused", Call::kLaunch, cudaErrorInvalidConfiguration, 19,
         "kernel launch: invalid configuration argument", 20, true},
        {"kernel fails", Call::kSynchronize, cudaErrorLaunchFailure, 0,
         "kernel: unspecified launch failure", 1, true},
        {"last kernel fails", Call::kSynchronize, cudaErrorIllegalAddress, 31,
         "kernel: an illegal memory access was encountered", 32, true},
        {"kernel times out", Call::kSynchronize, cudaErrorLaunchTimeout, 8,
         "kernel: the launch timed out and was terminated", 9, true},
        {"copy back", Call::kMemcpy, cudaErrorIllegalAddress, 0,
         "cudaMemcpy: an illegal memory access was encountered", 32, true},
        {"copy back, runtime gives no text", Call::kMemcpy, static_cast<cudaError_t>(12345), 0,
         "cudaMemcpy: ", 32, true},
    };
    const HSCloudParams p = ClearRecord(100, 65, 2);
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An allocation is made only without a large enough buffer; every other case starts
        // with one in place.
        if (c.call == Call::kMalloc) {
            DropDeviceBuffer();
        } else {
            RenderOk(p);
        }
        cuda_emulated::Reset();

        cuda_emulated::FailCall(c.call, c.error, c.skip);
        std::vector<float> buffer = SentinelBuffer(p.width, p.height);
        EXPECT_EQ(hscRenderClouds(&p, buffer.data()), 0);
        EXPECT_STREQ(hscLastError(), c.text);
        // Nothing reaches the caller's buffer before the copy (the failed copy copies nothing).
        EXPECT_TRUE(AllSentinel(buffer));
        cuda_emulated::Counters counters = cuda_emulated::GetCounters();
        EXPECT_EQ(counters.launchCalls, c.launchesMade);
        EXPECT_EQ(counters.liveAllocations, c.bufferKept ? 1 : 0);
        EXPECT_EQ(counters.mallocCalls, c.call == Call::kMalloc ? 1 : 0);
        EXPECT_EQ(counters.resetCalls, 0) << "a failure that goes away needs no device reset";

        // The next render succeeds, empties the text and needs a new buffer only when the
        // failure took it.
        const std::vector<float> again = RenderOk(p);
        EXPECT_EQ(CountNotClear(again), 0);
        counters = cuda_emulated::GetCounters();
        EXPECT_EQ(counters.mallocCalls, c.call == Call::kMalloc ? 2 : 0);
        EXPECT_EQ(counters.liveAllocations, 1);
    }
}

// A fault that does not go away (a launch timeout, an illegal address, a launch failure: every
// later call fails too) is met with one device reset. When the reset succeeds, the next render
// works again on a new device buffer; when it fails, or the device faults so again after it,
// the device is given up for good: its query reports no usable device with the reason, and
// every later render fails at once without touching the runtime.
struct StickyCase {
    const char* name;
    Call call;
    cudaError_t error;
    int skip;
    cudaError_t resetError;  // cudaSuccess: the reset works
    const char* text;        // of the failed render
    bool givenUp;
};

TEST_F(EmulatedGpu, StickyFaultsGetOneDeviceResetAndAFailedResetGivesTheDeviceUp) {
    const StickyCase cases[] = {
        {"kernel times out, reset works", Call::kSynchronize, cudaErrorLaunchTimeout, 5,
         cudaSuccess, "kernel: the launch timed out and was terminated", false},
        {"illegal address, reset works", Call::kSynchronize, cudaErrorIllegalAddress, 0,
         cudaSuccess, "kernel: an illegal memory access was encountered", false},
        {"copy back after a launch failure, reset works", Call::kMemcpy, cudaErrorLaunchFailure, 0,
         cudaSuccess, "cudaMemcpy: unspecified launch failure", false},
        {"kernel times out, reset fails", Call::kSynchronize, cudaErrorLaunchTimeout, 3,
         cudaErrorUnknown,
         "kernel: the launch timed out and was terminated; cudaDeviceReset: unknown error", true},
        {"launch fails, reset fails", Call::kLaunch, cudaErrorLaunchFailure, 0,
         cudaErrorDevicesUnavailable,
         "kernel launch: unspecified launch failure; cudaDeviceReset: CUDA-capable device(s) "
         "is/are busy or unavailable",
         true},
    };
    const HSCloudParams p = ClearRecord(100, 65, 2);
    for (const StickyCase& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_emulated::Reset();
        hsc_emulated::ForgetLibraryStateForTest();
        RenderOk(p);
        cuda_emulated::Reset();
        cuda_emulated::FailCallSticky(c.call, c.error, c.skip);
        if (c.resetError != cudaSuccess) cuda_emulated::FailCall(Call::kReset, c.resetError);
        std::vector<float> buffer = SentinelBuffer(p.width, p.height);
        EXPECT_EQ(hscRenderClouds(&p, buffer.data()), 0);
        EXPECT_STREQ(hscLastError(), c.text);
        EXPECT_TRUE(AllSentinel(buffer));
        cuda_emulated::Counters counters = cuda_emulated::GetCounters();
        EXPECT_EQ(counters.resetCalls, 1);
        EXPECT_EQ(counters.liveAllocations, c.givenUp ? 1 : 0)
            << "a working reset takes the device buffer with the context; a lost device keeps it";

        char name[256] = {};
        EXPECT_EQ(hscDeviceInfo(name, sizeof name), c.givenUp ? 0 : 1);
        EXPECT_STREQ(name, c.givenUp ? c.text : cuda_emulated::DeviceName());

        cuda_emulated::Reset();
        if (c.givenUp) {
            std::vector<float> again = SentinelBuffer(p.width, p.height);
            EXPECT_EQ(hscRenderClouds(&p, again.data()), 0);
            EXPECT_STREQ(hscLastError(), c.text);
            EXPECT_TRUE(AllSentinel(again));
            counters = cuda_emulated::GetCounters();
            EXPECT_EQ(counters.mallocCalls + counters.launchCalls + counters.synchronizeCalls +
                          counters.memcpyCalls + counters.resetCalls,
                      0);
        } else {
            EXPECT_EQ(CountNotClear(RenderOk(p)), 0);
            counters = cuda_emulated::GetCounters();
            EXPECT_EQ(counters.mallocCalls, 1) << "a new device buffer";
            EXPECT_EQ(counters.resetCalls, 0);
        }
    }
}

TEST_F(EmulatedGpu, ADeviceThatFaultsAgainAfterItsResetIsGivenUp) {
    const HSCloudParams p = ClearRecord(100, 65);
    cuda_emulated::FailCallSticky(Call::kSynchronize, cudaErrorLaunchTimeout);
    std::vector<float> buffer = SentinelBuffer(p.width, p.height);
    ASSERT_EQ(hscRenderClouds(&p, buffer.data()), 0);
    RenderOk(p);
    RenderOk(p);
    cuda_emulated::FailCallSticky(Call::kSynchronize, cudaErrorIllegalAddress, 2);
    EXPECT_EQ(hscRenderClouds(&p, buffer.data()), 0);
    const char* text =
        "kernel: an illegal memory access was encountered; the device failed again after a reset";
    EXPECT_STREQ(hscLastError(), text);
    EXPECT_EQ(cuda_emulated::GetCounters().resetCalls, 1) << "one reset per process";
    char name[256] = {};
    EXPECT_EQ(hscDeviceInfo(name, sizeof name), 0);
    EXPECT_STREQ(name, text);
}

TEST_F(EmulatedGpu, AnEarlierRuntimeErrorIsNotTakenForALaunchFailure) {
    // A failed device query leaves its code in the runtime for cudaGetLastError.
    cuda_emulated::FailCall(Call::kGetDeviceCount, cudaErrorInsufficientDriver);
    char name[64];
    ASSERT_EQ(hscDeviceInfo(name, sizeof name), 0);
    const std::vector<float> buffer = RenderOk(ClearRecord(100, 65));
    EXPECT_EQ(CountNotClear(buffer), 0);
}

// --- Rejected calls ---------------------------------------------------------------------------

struct RejectedCase {
    const char* name;
    bool nullParams;
    bool nullBuffer;
    int32_t width;
    int32_t height;
};

TEST_F(EmulatedGpu, RejectedCallsTouchNothing) {
    const RejectedCase cases[] = {
        {"null record", true, false, 8, 8},
        {"null buffer", false, true, 8, 8},
        {"both null", true, true, 8, 8},
        {"width 0", false, false, 0, 8},
        {"height 0", false, false, 8, 0},
        {"negative width", false, false, -5, 8},
        {"negative height", false, false, 8, -1},
        {"both minimal", false, false, INT32_MIN, INT32_MIN},
    };
    // A failure text that rejected calls must leave in place.
    cuda_emulated::FailCall(Call::kSynchronize, cudaErrorLaunchFailure);
    HSCloudParams valid = ClearRecord(8, 8);
    std::vector<float> buffer = SentinelBuffer(8, 8);
    ASSERT_EQ(hscRenderClouds(&valid, buffer.data()), 0);
    ASSERT_STREQ(hscLastError(), "kernel: unspecified launch failure");

    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.name);
        cuda_emulated::Reset();
        HSCloudParams p = ClearRecord(c.width, c.height);
        std::vector<float> out = SentinelBuffer(8, 8);
        EXPECT_EQ(hscRenderClouds(c.nullParams ? nullptr : &p, c.nullBuffer ? nullptr : out.data()),
                  0);
        EXPECT_STREQ(hscLastError(), "kernel: unspecified launch failure");
        EXPECT_TRUE(AllSentinel(out));
        const cuda_emulated::Counters counters = cuda_emulated::GetCounters();
        EXPECT_EQ(counters.mallocCalls + counters.freeCalls + counters.launchCalls +
                      counters.synchronizeCalls + counters.memcpyCalls,
                  0);
    }
}

// --- Concurrency ------------------------------------------------------------------------------

TEST_F(EmulatedGpu, ConcurrentRendersAreSerialised) {
    // Different sizes, so that the renders also grow the one device buffer under each other.
    const int32_t sizes[][2] = {{100, 65}, {37, 130}, {200, 16}, {64, 64}};
    std::vector<std::thread> threads;
    std::vector<int> failures(std::size(sizes), 0);
    for (size_t t = 0; t < std::size(sizes); ++t) {
        threads.emplace_back([&, t] {
            const HSCloudParams p = ClearRecord(sizes[t][0], sizes[t][1], 2);
            for (int round = 0; round < 6; ++round) {
                std::vector<float> buffer = SentinelBuffer(p.width, p.height);
                if (hscRenderClouds(&p, buffer.data()) != 1 || CountNotClear(buffer) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < std::size(sizes); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(cuda_emulated::GetCounters().maxConcurrentLaunches, 1);
    EXPECT_STREQ(hscLastError(), "");
}

// --- The real library, as the plug-in loads it ---------------------------------------------------

#if defined(HELIO_GPU_LIBRARY_PATH)

// Loaded and unloaded around every test, as the plug-in unloads a library that reports no
// device (left loaded under ThreadSanitizer, see TearDown).
class RealLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(HELIO_GPU_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << HELIO_GPU_LIBRARY_PATH << ": " << dlerror();
        apiVersion_ = reinterpret_cast<int32_t (*)()>(dlsym(handle_, "hscApiVersion"));
        deviceInfo_ =
            reinterpret_cast<int32_t (*)(char*, int32_t)>(dlsym(handle_, "hscDeviceInfo"));
        lastError_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "hscLastError"));
        render_ = reinterpret_cast<int32_t (*)(const HSCloudParams*, float*)>(
            dlsym(handle_, "hscRenderClouds"));
        ASSERT_NE(apiVersion_, nullptr);
        ASSERT_NE(deviceInfo_, nullptr);
        ASSERT_NE(lastError_, nullptr);
        ASSERT_NE(render_, nullptr);
    }
    void TearDown() override {
#if !defined(__SANITIZE_THREAD__)
        // ThreadSanitizer takes over atexit without tying a handler to its library, so the
        // handler the static CUDA runtime registers would be called after the unload.
        if (handle_ != nullptr) {
            EXPECT_EQ(dlclose(handle_), 0);
        }
#endif
    }

    void* handle_ = nullptr;
    int32_t (*apiVersion_)() = nullptr;
    int32_t (*deviceInfo_)(char*, int32_t) = nullptr;
    const char* (*lastError_)() = nullptr;
    int32_t (*render_)(const HSCloudParams*, float*) = nullptr;
};

TEST_F(RealLibrary, ReportsItsVersionAndDevice) {
    EXPECT_EQ(apiVersion_(), 11);
    char name[256] = {};
    const int32_t found = deviceInfo_(name, sizeof name);
    std::printf("real library: hscDeviceInfo = %d, name buffer \"%s\"\n", found, name);
    if (found == 0) {
        EXPECT_STREQ(name, "no CUDA device");
    } else {
        EXPECT_GT(std::strlen(name), 0u);
    }
    EXPECT_EQ(deviceInfo_(nullptr, 256), found);
    char untouched[4] = {'a', 'b', 'c', '\0'};
    EXPECT_EQ(deviceInfo_(untouched, 0), found);
    EXPECT_STREQ(untouched, "abc");
}

TEST_F(RealLibrary, RendersOrSaysWhyNot) {
    EXPECT_EQ(render_(nullptr, nullptr), 0);
    EXPECT_STREQ(lastError_(), "");

    char name[256] = {};
    const bool device = deviceInfo_(name, sizeof name) == 1;
    const HSCloudParams p = ClearRecord(100, 65, 2);
    std::vector<float> buffer = SentinelBuffer(p.width, p.height);
    const int32_t result = render_(&p, buffer.data());
    std::printf("real library: hscRenderClouds = %d, hscLastError \"%s\"\n", result, lastError_());
    if (device) {
        EXPECT_EQ(result, 1);
        EXPECT_STREQ(lastError_(), "");
        EXPECT_EQ(CountNotClear(buffer, 1e-6f), 0);
    } else {
        EXPECT_EQ(result, 0);
        const std::string text = lastError_();
        EXPECT_EQ(text.rfind("cudaMalloc: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::strlen("cudaMalloc: "));
        EXPECT_TRUE(AllSentinel(buffer));
    }
}

// A cloudy driver record (cover 0.55 in draft quality) through the real library, composed into
// the sky by the driver: on a device, its buffer and the sky are held to the bounds of the
// device's arithmetic against the CPU renderer on the same record. Without one the render fails
// and says why, and the driver falls back to the CPU.
TEST_F(RealLibrary, RendersACloudyDriverRecordWithinTheDeviceBounds) {
    char name[256] = {};
    const bool device = deviceInfo_(name, sizeof name) == 1;
    helio::SkySettings settings = helio::testing::DriverCloudSettingsList().front().settings;
    settings.resolution = 128;
    const helio::testing::RenderWithClouds gpu = helio::testing::RenderSkyWithClouds(
        settings,
        [this](const HSCloudParams& P, float* buffer) { return render_(&P, buffer) == 1; });
    ASSERT_TRUE(gpu.called && gpu.rendered);
    if (!device) {
        EXPECT_FALSE(gpu.cloudsOnGpu);
        const std::string text = lastError_();
        EXPECT_EQ(text.rfind("cudaMalloc: ", 0), 0u) << text;
        GTEST_SKIP() << "no CUDA device (\"" << name << "\"): the render failed with \"" << text
                     << "\" and the driver drew the clouds on the CPU";
    }
    ASSERT_TRUE(gpu.cloudsOnGpu) << lastError_();
    const std::vector<float> cpuBuffer = helio::testing::RenderCloudsOnCpu(gpu.record);
    const helio::testing::RenderWithClouds cpu = helio::testing::RenderSkyWithClouds(
        settings, [&cpuBuffer](const HSCloudParams&, float* buffer) {
            std::memcpy(buffer, cpuBuffer.data(), cpuBuffer.size() * sizeof(float));
            return true;
        });
    ASSERT_EQ(std::memcmp(&cpu.record, &gpu.record, sizeof(HSCloudParams)), 0);
    const helio::testing::BufferDifference buffer =
        helio::testing::CompareCloudBuffers(gpu.buffer, cpuBuffer);
    const helio::testing::ImageDifference image =
        helio::testing::CompareSkyImages(gpu.image, cpu.image);
    std::printf("real library on %s: %s\n", name,
                helio::testing::DescribeDifference(buffer, image).c_str());
    EXPECT_EQ(helio::testing::DeviceBoundViolations(buffer, image), "");
}

#else

TEST(RealLibrary, NotBuiltWithoutTheCudaToolkit) {
    GTEST_SKIP() << "helioscape_gpu is built only when the CUDA toolkit is found";
}

#endif

}  // namespace
