// The cloud kernel against its reference, the CPU cloud renderer: a sky render hands its cloud
// record to the emulated GPU library, and the buffer that comes back is compared texel by
// texel with RenderCloudRowCpu run on the same record (same size, steps and samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gpu/emulated/cuda_runtime_emulated.h"
#include "gpu/helioscape_gpu.h"
#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_shading.h"
#include "model/render.h"
#include "model/sky_settings.h"
#include "tests/support/device_comparison.h"
#include "tests/support/png_writer.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

// Renders the sky with the emulated GPU library as its cloud renderer and keeps the record it
// was given and the buffer it returned. Without useLibrary the renderer only keeps the record
// and reports clear texels.
testing::RenderWithClouds RenderThroughEmulatedGpu(const SkySettings& settings, bool useLibrary) {
    testing::RenderWithClouds out =
        testing::RenderSkyWithClouds(settings, [useLibrary](const HSCloudParams& p, float* buffer) {
            if (useLibrary) return hscRenderClouds(&p, buffer) == 1;
            for (uint64_t t = 0; t < CloudBuffer::FloatCount(p.width, p.height); ++t) {
                buffer[t] = t % kCloudTexelFloats == 3 ? 1.0f : 0.0f;
            }
            return true;
        });
    EXPECT_TRUE(out.rendered);
    return out;
}

// The host-arithmetic build compiles the kernel with the CPU's exact arithmetic, so its buffer
// is the CPU renderer's bit for bit; the device's own arithmetic is held to its bounds by the
// emulated-device build (tests/gpu/device). A channel differs visibly by more than this:
constexpr float kVisibleAbsolute = 1e-5f;
constexpr float kVisibleRelative = 1e-3f;

struct Comparison {
    size_t differingTexels = 0;         // texels with any channel not bit for bit the CPU's
    size_t visiblyDifferingTexels = 0;  // ... and with one beyond the visible difference
    float largestDifference = 0;        // over every channel of every texel
    int worstTexel = -1;
};

Comparison Compare(const std::vector<float>& gpu, const std::vector<float>& cpu) {
    Comparison c;
    const size_t texels = cpu.size() / kCloudTexelFloats;
    for (size_t t = 0; t < texels; ++t) {
        const float* a = &gpu[t * kCloudTexelFloats];
        const float* b = &cpu[t * kCloudTexelFloats];
        if (std::memcmp(a, b, kCloudTexelFloats * sizeof(float)) != 0) ++c.differingTexels;
        bool visible = false;
        for (int k = 0; k < kCloudTexelFloats; ++k) {
            const float d = std::fabs(a[k] - b[k]);
            if (!(d <= kVisibleAbsolute + kVisibleRelative * std::fabs(b[k]))) visible = true;
            if (!(d <= c.largestDifference)) {
                c.largestDifference = std::isnan(d) ? INFINITY : d;
                c.worstTexel = static_cast<int>(t);
            }
        }
        if (visible) ++c.visiblyDifferingTexels;
    }
    return c;
}

// Transmittance and the difference of both buffers as grey images for a person to look at.
void WriteComparisonImages(const std::string& name, const HSCloudParams& p,
                           const std::vector<float>& gpu, const std::vector<float>& cpu) {
    const std::string dir = testing::TestOutputDirectory();
    if (dir.empty()) return;
    const size_t texels = static_cast<size_t>(p.width) * p.height;
    std::vector<uint8_t> gpuT(texels), cpuT(texels), diff(texels);
    for (size_t t = 0; t < texels; ++t) {
        auto grey = [](float v) {
            return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
        };
        gpuT[t] = grey(gpu[t * kCloudTexelFloats + 3]);
        cpuT[t] = grey(cpu[t * kCloudTexelFloats + 3]);
        float d = 0;
        for (int k = 0; k < kCloudTexelFloats; ++k) {
            d = std::max(
                d, std::fabs(gpu[t * kCloudTexelFloats + k] - cpu[t * kCloudTexelFloats + k]));
        }
        diff[t] = grey(d * 100.0f);
    }
    testing::WritePng(dir + "/" + name + "_gpu_transmittance.png", p.width, p.height, 1, gpuT);
    testing::WritePng(dir + "/" + name + "_cpu_transmittance.png", p.width, p.height, 1, cpuT);
    testing::WritePng(dir + "/" + name + "_difference_x100.png", p.width, p.height, 1, diff);
}

struct KernelCase {
    const char* name;
    int32_t resolution;
    double cloudCover;
    int32_t finalQuality;
    double storm;
    int32_t expectedSamplesPerAxis;
    // When non-zero, the captured record is rendered once more by both renderers at this
    // smaller size, which keeps the 16 samples of final quality affordable.
    int32_t smallWidth;
    int32_t smallHeight;
    // A manual flash of this type (0: none) at 8 km toward azimuth 0.7 rad.
    int32_t flashType = 0;
};

void PrintTo(const KernelCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr double kFlashAzimuth = 0.7;      // rad
constexpr double kFlashDistance = 8000.0;  // m

// The bolt fields of the record the library gets for the manual flash (seed 12345) under the
// default cloud base of 1500 m, storm 0 and the daylight exposure pi / 20: the segment's end
// points by type (from the independent transcription in tools/lightning_reference.py), the
// glow 3 (types 1, 2) or 4 (type 3) over the exposure, the radius 900, 1200 or 6000 m.
void ExpectFlashInRecord(const HSCloudParams& p, int32_t type) {
    struct Bolt {
        double start[3], end[3], glowGain, radius;
    };
    const Bolt bolts[3] = {
        {{5022.331590252545, 2700.0, 6229.422536566374},
         {5575.799861902869, 0.0, 5507.009604911753},
         3.0,
         900.0},
        {{4342.991361315763, 2134.6740543842316, 9566.527548784363},
         {5964.491634487294, 1914.9568557739258, 2670.947447767454},
         3.0,
         1200.0},
        {{5153.741497901528, 2500.0, 6118.737498275908},
         {7448.268059754993, 6500.0, 4186.084436562835},
         4.0,
         6000.0},
    };
    const Bolt& b = bolts[type - 1];
    for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(p.boltStart[k], static_cast<float>(b.start[k])) << type;
        EXPECT_FLOAT_EQ(p.boltEnd[k], static_cast<float>(b.end[k])) << type;
    }
    EXPECT_FLOAT_EQ(p.boltGlow, static_cast<float>(b.glowGain / 0.15707963267948966)) << type;
    EXPECT_EQ(p.boltRadius, static_cast<float>(b.radius)) << type;
}

class CloudKernelMatchesCpu : public ::testing::TestWithParam<KernelCase> {};

TEST_P(CloudKernelMatchesCpu, OnTheSameRecord) {
    const KernelCase& c = GetParam();
    cuda_emulated::Reset();
    // Blocks side by side, as on a device: also lets the thread sanitizer see two threads of a
    // launch writing one texel.
    cuda_emulated::SetLaunchThreads(4);
    SkySettings settings;
    settings.resolution = c.resolution;
    settings.cloudCover = c.cloudCover;
    settings.finalQuality = c.finalQuality;
    settings.storm = c.storm;
    if (c.flashType != 0) {
        settings.flashIntensity = 1.0;
        settings.flashAzimuth = kFlashAzimuth;
        settings.flashDistance = kFlashDistance;
        settings.lightningType = c.flashType;
    }
    const testing::RenderWithClouds gpu = RenderThroughEmulatedGpu(settings, c.smallWidth == 0);
    ASSERT_TRUE(gpu.called);
    ASSERT_TRUE(gpu.cloudsOnGpu) << hscLastError();

    // The full upper hemisphere with the GPU's step counts.
    HSCloudParams p = gpu.record;
    EXPECT_EQ(p.width, c.resolution);
    EXPECT_EQ(p.height, c.resolution / 4);
    EXPECT_EQ(p.viewSteps, 128);
    EXPECT_EQ(p.lightSteps, 6);
    EXPECT_EQ(p.samplesPerAxis, c.expectedSamplesPerAxis);
    if (c.flashType != 0) ExpectFlashInRecord(p, c.flashType);

    std::vector<float> gpuBuffer = gpu.buffer;
    if (c.smallWidth > 0) {
        p.width = c.smallWidth;
        p.height = c.smallHeight;
        gpuBuffer.assign(CloudBuffer::FloatCount(p.width, p.height), 0.0f);
        ASSERT_EQ(hscRenderClouds(&p, gpuBuffer.data()), 1) << hscLastError();
    }
    const std::vector<float> cpu = testing::RenderCloudsOnCpu(p);
    const Comparison cmp = Compare(gpuBuffer, cpu);
    std::printf("%s: %d x %d, %d x %d samples: %zu texels differ, largest difference %g\n", c.name,
                p.width, p.height, p.samplesPerAxis, p.samplesPerAxis, cmp.differingTexels,
                static_cast<double>(cmp.largestDifference));

    // Enough cloud that the comparison means something.
    size_t cloudy = 0;
    for (size_t t = 0; t < cpu.size() / kCloudTexelFloats; ++t) {
        if (cpu[t * kCloudTexelFloats + 3] < 0.9f) ++cloudy;
    }
    EXPECT_GT(cloudy, cpu.size() / kCloudTexelFloats / 20);

    if (c.flashType != 0) {
        // The flash lights a good part of the layer, so the comparison covers its glow.
        HSCloudParams dark = p;
        dark.boltGlow = 0.0f;
        const Comparison lit = Compare(cpu, testing::RenderCloudsOnCpu(dark));
        const size_t texels = cpu.size() / kCloudTexelFloats;
        std::printf(
            "%s: the flash changes %.1f %% of texels\n", c.name,
            100.0 * static_cast<double>(lit.visiblyDifferingTexels) / static_cast<double>(texels));
        EXPECT_GT(lit.visiblyDifferingTexels, texels / 10) << "the flash hardly shows";
    }

    EXPECT_EQ(cmp.differingTexels, 0u)
        << "largest difference " << cmp.largestDifference << " at texel " << cmp.worstTexel;
    if (cmp.differingTexels != 0) {
        WriteComparisonImages(std::string("cloud_kernel_") + c.name, p, gpuBuffer, cpu);
    }
    EXPECT_TRUE(cuda_emulated::GetCounters().guardsIntact);
}

// 100 columns leave a partly used block at the right edge.
const KernelCase kKernelCases[] = {
    {"draft_full_size", 100, 0.6, 0, 0.0, 1, 0, 0},
    {"final_quality", 64, 0.6, 1, 0.0, 4, 24, 8},
    {"storm_final_quality", 64, 0.5, 1, 1.0, 4, 16, 8},
    {"flash_type_1", 64, 0.6, 0, 0.0, 1, 48, 12, 1},
    {"flash_type_2", 64, 0.6, 0, 0.0, 1, 48, 12, 2},
    {"flash_type_3", 64, 0.6, 0, 0.0, 1, 48, 12, 3},
    {"flash_final_quality", 64, 0.6, 1, 0.0, 4, 16, 4, 2},
};

INSTANTIATE_TEST_SUITE_P(Records, CloudKernelMatchesCpu, ::testing::ValuesIn(kKernelCases),
                         [](const ::testing::TestParamInfo<KernelCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace helio
