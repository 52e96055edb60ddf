// The GPU cloud library's own logic, run through the emulated CUDA runtime: device queries,
// launch tiling, the passes with their jitter, weight and seed, the device buffer's life,
// every failure with its text, rejected calls and concurrent renders. The real library, as the
// plug-in loads it, is checked at the end.
#include "gpu/helioscape_gpu.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/emulated/cuda_runtime_emulated.h"
#include "model/clouds/cloud_params.h"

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
};

TEST_F(EmulatedGpu, DeviceInfoReportsDeviceZeroOrWhyNot) {
    const std::string device = cuda_emulated::DeviceName();
    const std::string untouched = "<untouched>";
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
        {"device count fails", 1, Call::kGetDeviceCount, cudaErrorInsufficientDriver, false, 256, 0,
         "no CUDA device"},
        {"properties fail", 1, Call::kGetDeviceProperties, cudaErrorInitializationError, false, 256,
         0, untouched},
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

struct TilingCase {
    int32_t width;
    int32_t height;
    unsigned int blocksAcross;
    std::vector<int32_t> rowStarts;
    std::vector<int32_t> rowCounts;
};

TEST_F(EmulatedGpu, EachPassIsTiledIntoLaunchesOfAtMostAnEighthOfTheRows) {
    const TilingCase cases[] = {
        {100, 64, 7, {0}, {64}},
        {100, 65, 7, {0, 9, 18, 27, 36, 45, 54, 63}, {9, 9, 9, 9, 9, 9, 9, 2}},
        {100, 512, 7, {0, 64, 128, 192, 256, 320, 384, 448}, {64, 64, 64, 64, 64, 64, 64, 64}},
        {100, 1, 7, {0}, {1}},
        {16, 66, 1, {0, 9, 18, 27, 36, 45, 54, 63}, {9, 9, 9, 9, 9, 9, 9, 3}},
        {17, 72, 2, {0, 9, 18, 27, 36, 45, 54, 63}, {9, 9, 9, 9, 9, 9, 9, 9}},
        {1, 100, 1, {0, 13, 26, 39, 52, 65, 78, 91}, {13, 13, 13, 13, 13, 13, 13, 9}},
        {5, 70, 1, {0, 9, 18, 27, 36, 45, 54, 63}, {9, 9, 9, 9, 9, 9, 9, 7}},
    };
    for (const TilingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        cuda_emulated::Reset();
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
            EXPECT_EQ(k.grid.y, static_cast<unsigned int>((c.rowCounts[l % perPass] + 7) / 8));
            EXPECT_EQ(k.grid.z, 1u);
            EXPECT_EQ(k.block.x, 16u);
            EXPECT_EQ(k.block.y, 8u);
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

        // The next render succeeds, empties the text and needs a new buffer only when the
        // failure took it.
        const std::vector<float> again = RenderOk(p);
        EXPECT_EQ(CountNotClear(again), 0);
        counters = cuda_emulated::GetCounters();
        EXPECT_EQ(counters.mallocCalls, c.call == Call::kMalloc ? 2 : 0);
        EXPECT_EQ(counters.liveAllocations, 1);
    }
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

#else

TEST(RealLibrary, NotBuiltWithoutTheCudaToolkit) {
    GTEST_SKIP() << "helioscape_gpu is built only when the CUDA toolkit is found";
}

#endif

}  // namespace
