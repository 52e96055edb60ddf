// The cloud kernel in the device's own arithmetic against its reference, the CPU renderer: each
// driver record is rendered through hscRenderClouds of the emulated-device build and composed
// into the sky by the driver, in every placement of the approximate results within their
// bounds, and held to the bounds a real device is held to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/emulated/device_arithmetic.h"
#include "gpu/helioscape_gpu.h"
#include "tests/support/cloud_records.h"
#include "tests/support/device_comparison.h"
#include "tests/support/png_writer.h"
#include "tests/support/sanitizer.h"
#include "tests/support/tone_map.h"

namespace helio {
namespace {

using hsc_device::Placement;

// Sky images of 128 x 64 pixels: a cloud buffer of 128 x 32 texels, marched with the GPU's 128
// view steps and 6 light steps. The records that march longest, the veil (every sample uses up
// its iteration budget) and final quality (4 x 4 samples a texel), on images of 64 x 32.
constexpr int kImageWidth = 128;
constexpr int kLongMarchImageWidth = 64;

// Under a sanitizer the renders take many times as long: there one record in one placement
// checks the library's memory and threads, whose code is the same for every record, and the
// figures are the optimised build's.
using testing::kUnderSanitizer;

const char* PlacementName(Placement p) {
    switch (p) {
        case Placement::kNearest:
            return "nearest";
        case Placement::kHashed:
            return "hashed";
        case Placement::kUpper:
            return "upper";
        case Placement::kLower:
            return "lower";
    }
    return "?";
}

// The settings of a driver record as the device test renders them: at the test's size, and for
// the lightning record with a manual type-1 flash 6 km away, whose channel the driver sets.
SkySettings DeviceTestSettings(const testing::DriverCloudSettings& s) {
    SkySettings settings = s.settings;
    settings.resolution =
        s.name == "veil" || settings.finalQuality != 0 ? kLongMarchImageWidth : kImageWidth;
    if (s.name == "lightning") {
        settings.flashIntensity = 1.0;
        settings.flashAzimuth = 1.0;
        settings.flashDistance = 6000.0;
        settings.lightningType = 1;
    }
    return settings;
}

// The sky whose clouds the CPU renderer computed on the record the driver gives the external
// renderer: the reference of every placement. Built once per settings.
const testing::RenderWithClouds& CpuReference(const std::string& key, const SkySettings& s) {
    static std::map<std::string, testing::RenderWithClouds> references;
    auto found = references.find(key);
    if (found != references.end()) return found->second;
    testing::RenderWithClouds r =
        testing::RenderSkyWithClouds(s, [](const HSCloudParams& P, float* buffer) {
            const std::vector<float> cpu = testing::RenderCloudsOnCpu(P);
            std::memcpy(buffer, cpu.data(), cpu.size() * sizeof(float));
            return true;
        });
    return references.emplace(key, std::move(r)).first->second;
}

// A record's buffer as hscRenderClouds of the emulated-device build fills it, in a placement.
struct DeviceBuffer {
    bool rendered = false;
    std::string error;  // hscLastError() when not rendered
    std::vector<float> floats;
};

// Rendered once per process for each record, placement and seed: the driver hands the sky case
// of final quality and of the cells the record their buffer case renders (both 64 x 16 texels),
// and the two cases run in one process, so that both read one render of the kernel.
const DeviceBuffer& RenderRecordOnDevice(const HSCloudParams& P, Placement placement,
                                         uint32_t seed) {
    static std::map<std::string, DeviceBuffer> renders;
    std::string key(reinterpret_cast<const char*>(&P), sizeof P);
    key.append(reinterpret_cast<const char*>(&placement), sizeof placement);
    key.append(reinterpret_cast<const char*>(&seed), sizeof seed);
    auto found = renders.find(key);
    if (found != renders.end()) return found->second;
    hsc_device::SetArithmetic({placement, seed, 1.0f});
    cuda_emulated::Reset();
    cuda_emulated::SetLaunchThreads(8);
    DeviceBuffer b;
    b.floats.resize(CloudBuffer::FloatCount(P.width, P.height));
    b.rendered = hscRenderClouds(&P, b.floats.data()) == 1;
    if (!b.rendered) b.error = hscLastError();
    return renders.emplace(std::move(key), std::move(b)).first->second;
}

testing::RenderWithClouds RenderOnEmulatedDevice(const SkySettings& s, Placement placement) {
    std::string error;
    testing::RenderWithClouds r =
        testing::RenderSkyWithClouds(s, [placement, &error](const HSCloudParams& P, float* out) {
            const DeviceBuffer& b = RenderRecordOnDevice(P, placement, 0u);
            std::memcpy(out, b.floats.data(), b.floats.size() * sizeof(float));
            error = b.error;
            return b.rendered;
        });
    EXPECT_TRUE(r.cloudsOnGpu) << error;
    return r;
}

struct Figures {
    testing::BufferDifference buffer;
    testing::ImageDifference image;
};

// The device's render of the settings against the CPU reference, printed.
Figures MeasureAgainstCpu(const std::string& key, const SkySettings& s, Placement placement) {
    const testing::RenderWithClouds& cpu = CpuReference(key, s);
    const testing::RenderWithClouds device = RenderOnEmulatedDevice(s, placement);
    EXPECT_TRUE(cpu.rendered && device.rendered);
    EXPECT_EQ(std::memcmp(&device.record, &cpu.record, sizeof(HSCloudParams)), 0)
        << "the two renders handed out different records";
    Figures f;
    f.buffer = testing::CompareCloudBuffers(device.buffer, cpu.buffer);
    f.image = testing::CompareSkyImages(device.image, cpu.image);
    std::printf("%-10s %-7s %dx%d texels, %dx%d samples; %s\n", key.c_str(),
                PlacementName(placement), cpu.record.width, cpu.record.height,
                cpu.record.samplesPerAxis, cpu.record.samplesPerAxis,
                testing::DescribeDifference(f.buffer, f.image).c_str());
    if (!testing::DeviceBoundViolations(f.buffer, f.image).empty()) {
        const std::string dir = testing::TestOutputDirectory();
        if (!dir.empty()) {
            const std::string base =
                dir + "/cloud_kernel_device_" + key + "_" + PlacementName(placement);
            testing::WriteSkyLook(device.image, base + "_device");
            testing::WriteSkyLook(cpu.image, base + "_cpu");
        }
    }
    return f;
}

void ExpectWithinDeviceBounds(const Figures& f) {
    EXPECT_EQ(testing::DeviceBoundViolations(f.buffer, f.image), "");
}

struct DeviceCase {
    size_t record;  // index into the driver records
    Placement placement;
    uint32_t seed = 0;  // of the hashed offsets
};

std::string CaseName(const DeviceCase& c) {
    std::string name =
        testing::DriverCloudSettingsList()[c.record].name + "_" + PlacementName(c.placement);
    return c.seed != 0 ? name + "_seed" + std::to_string(c.seed) : name;
}

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << CaseName(c);
}

class CloudKernelInDeviceArithmetic : public ::testing::TestWithParam<DeviceCase> {
  protected:
    void SetUp() override {
        if (kUnderSanitizer &&
            (GetParam().record != 0 || GetParam().placement != Placement::kHashed)) {
            GTEST_SKIP() << "the first record in the hashed placement only, under a sanitizer";
        }
    }
};

// The bound of a record's buffer radiance (BufferDifference::relativeRadiance): about twice the
// largest figure over the records and placements, 0.0068 (the upper layer, lower placement; the
// others 0.0007 to 0.0062).
constexpr double kBufferRadianceBound = 0.014;
// The storm record's transmittance hardly differs from the CPU's in any placement (mean |dT|
// below 1e-5, none by 5e-4), so that there the radiance alone shows the device's arithmetic:
// its own bound is about twice its largest figure, 0.0027 (0.0024 to 0.0027), which approximate
// results four times as far off as documented break (0.0073 to 0.0086).
constexpr double kStormBufferRadianceBound = 0.0055;

// The record as the cloud stage built it, straight through hscRenderClouds. The records of the
// external renderer (4 x 4 samples of 128 steps on 256 x 64 texels) on 64 x 16 texels.
TEST_P(CloudKernelInDeviceArithmetic, RecordStaysWithinTheBoundsOfItsBuffer) {
    const testing::DriverCloudRecord& r = testing::DriverCloudRecordAt(GetParam().record);
    HSCloudParams P = r.P;
    if (P.samplesPerAxis > 1) {
        P.width = 64;
        P.height = 16;
    }
    static std::map<std::string, std::vector<float>> references;
    if (references.count(r.name) == 0) references[r.name] = testing::RenderCloudsOnCpu(P);
    const std::vector<float>& cpu = references[r.name];

    const DeviceBuffer& device = RenderRecordOnDevice(P, GetParam().placement, GetParam().seed);
    ASSERT_TRUE(device.rendered) << device.error;
    ASSERT_EQ(device.floats.size(), cpu.size());
    const testing::BufferDifference d = testing::CompareCloudBuffers(device.floats, cpu);
    std::printf(
        "%-22s record, %dx%d texels, %d steps, %dx%d samples: mean |dT| %.5f "
        "(largest %.3f), relative radiance %.5f%s\n",
        CaseName(GetParam()).c_str(), P.width, P.height, P.viewSteps, P.samplesPerAxis,
        P.samplesPerAxis, d.meanTransmittance, d.largestTransmittance, d.relativeRadiance,
        d.finite ? "" : "; NOT FINITE");
    EXPECT_TRUE(d.finite) << "a buffer value is not finite";
    EXPECT_LE(d.meanTransmittance, testing::kDeviceBounds.meanTransmittance);
    EXPECT_LE(d.relativeRadiance,
              r.name == "storm" ? kStormBufferRadianceBound : kBufferRadianceBound);
}

// The record's settings through the driver: the buffer it hands the library and the sky
// composed from it.
TEST_P(CloudKernelInDeviceArithmetic, SkyStaysWithinTheDeviceBoundsOfTheCpu) {
    if (GetParam().seed != 0) GTEST_SKIP() << "the seeds that reach the records' edge cases";
    const testing::DriverCloudSettings& s = testing::DriverCloudSettingsList()[GetParam().record];
    ExpectWithinDeviceBounds(
        MeasureAgainstCpu(s.name, DeviceTestSettings(s), GetParam().placement));
}

// Every record in every placement, and the upper layer's record with two seeds whose hashed
// offsets made one texel each infinite when an exponential rounded above 1 could make a
// sample's weight negative.
std::vector<DeviceCase> AllDeviceCases() {
    std::vector<DeviceCase> cases;
    for (size_t r = 0; r < testing::DriverCloudSettingsList().size(); ++r) {
        for (Placement p : {Placement::kHashed, Placement::kUpper, Placement::kLower}) {
            cases.push_back({r, p});
        }
        if (testing::DriverCloudSettingsList()[r].name == "upper") {
            cases.push_back({r, Placement::kHashed, 33u});
            cases.push_back({r, Placement::kHashed, 41u});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DriverRecords, CloudKernelInDeviceArithmetic,
                         ::testing::ValuesIn(AllDeviceCases()),
                         [](const ::testing::TestParamInfo<DeviceCase>& param) {
                             return CaseName(param.param);
                         });

// The build computes in the device's arithmetic and not in the CPU's: even with every
// approximate result correctly rounded, the fused multiply-adds and the flushing change the last
// bits of most cloudy texels (within the bounds).
TEST(CloudKernelInDeviceArithmeticBuild, DiffersFromTheCpuInTheLastBits) {
    hsc_device::SetArithmetic({Placement::kNearest, 0u, 1.0f});
    cuda_emulated::Reset();
    const HSCloudParams P = testing::MakeNoonCloudRecord(32, 8);
    std::vector<float> device(CloudBuffer::FloatCount(P.width, P.height));
    ASSERT_EQ(hscRenderClouds(&P, device.data()), 1) << hscLastError();
    const std::vector<float> cpu = testing::RenderCloudsOnCpu(P);
    size_t cloudy = 0, differing = 0;
    for (size_t t = 0; t < cpu.size() / kCloudTexelFloats; ++t) {
        if (cpu[t * kCloudTexelFloats + 3] > 0.99f) continue;
        ++cloudy;
        if (std::memcmp(&cpu[t * kCloudTexelFloats], &device[t * kCloudTexelFloats],
                        kCloudTexelFloats * sizeof(float)) != 0) {
            ++differing;
        }
    }
    ASSERT_GT(cloudy, 20u);
    EXPECT_GT(differing, cloudy / 2);
    EXPECT_LE(testing::CompareCloudBuffers(device, cpu).meanTransmittance,
              testing::kDeviceBounds.meanTransmittance);
}

// Where the device rounds exp(-x) of a tiny x above 1, the attenuation stays 1 and a lit
// sample's weight T (1 - att) is never negative (one such weight made a whole texel infinite).
TEST(CloudKernelInDeviceArithmeticBuild, NoRoundingMakesAnAttenuationExceedOne) {
    hsc_device::SetArithmetic({Placement::kUpper, 0u, 1.0f});
    for (const float x : {1e-12f, 1e-9f, 1e-8f}) {
        SCOPED_TRACE(x);
        EXPECT_GT(hsc_device::expf(hsc_device::Float(-x)).Value(), 1.0f) << "the case itself";
        EXPECT_LE(hsc_device::DeviceAttenuation(-x).Value(), 1.0f);
        for (const float T : {1.0f, 0.3f}) {
            EXPECT_GE(hsc_device::DeviceLitSampleWeight(T, x / 20.0f, 20.0f).Value(), 0.0f);
        }
    }
    hsc_device::SetArithmetic({});
}

// A view turned far from its origin and a time far from zero: the azimuths reach the sine and
// cosine well outside [-pi, pi], where the device's are no longer accurate, and the noise is
// evaluated far from the origin of the wind.
TEST(CloudKernelInDeviceArithmeticFarFromZero, RotationAndTimeStayWithinTheBounds) {
    if (kUnderSanitizer) GTEST_SKIP() << "the optimised build's figures";
    SkySettings s = DeviceTestSettings(testing::DriverCloudSettingsList()[0]);
    s.rotation = 100000.3;  // rad, about 16,000 turns
    s.time = 259200.0;      // s, three days
    for (Placement p : {Placement::kHashed, Placement::kUpper, Placement::kLower}) {
        ExpectWithinDeviceBounds(MeasureAgainstCpu("far", s, p));
    }
}

}  // namespace
}  // namespace helio
