// Cost of the cloud density fields on one thread at points inside the layers, and the cost of
// each step of the main field, so that the ray march's time can be attributed; the lane
// density over the same points for comparison.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/clouds/density.h"
#include "model/clouds/density_lanes.h"

namespace {

// The record the cloud stage writes for the shader's defaults with cover 0.5: main layer
// 1500 m to 3000 m, no upper layer, no cells, no storm.
HSCloudParams MainLayerRecord() {
    HSCloudParams P{};
    P.coverage = 0.3269f;
    P.upperBase = 4000.0f;
    P.upperThickness = 600.0f;
    P.mainThickness = 1500.0f;
    P.cloudBase = 1500.0f;
    P.cloudExtent = 1500.0f;
    P.density = 1.0f;
    P.scale = 1.0f;
    P.evolution = 2.0f;
    P.seed = 0.0f;
    return P;
}

struct Sample {
    float x, y, z, alt;
};

// 4096 points in a 60 km square, at altitudes spread evenly through the given slab.
std::array<Sample, 4096> SamplesIn(float bottom, float top) {
    std::array<Sample, 4096> p{};
    uint32_t s = 777u;
    auto next = [&s] {
        s = s * 747796405u + 2891336453u;
        return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
    };
    for (Sample& q : p) {
        const float alt = bottom + (top - bottom) * (0.001f + 0.998f * next());
        q = {next() * 60000.0f - 30000.0f, alt, next() * 60000.0f - 30000.0f, alt};
    }
    return p;
}

template <typename Fn>
void Run(benchmark::State& state, const std::array<Sample, 4096>& samples, Fn fn) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(samples[i]));
        i = (i + 1) & (samples.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CombinedDensity(benchmark::State& state) {
    const bool detail = state.range(0) != 0;
    const HSCloudParams P = MainLayerRecord();
    const auto samples = SamplesIn(1500.0f, 3000.0f);
    Run(state, samples,
        [&](const Sample& s) { return helio::CombinedDensity(P, s.x, s.y, s.z, s.alt, detail); });
}
BENCHMARK(BM_CombinedDensity)->ArgName("detail")->Arg(0)->Arg(1);

// The same points through the lane density, in blocks of kDensityBlock: time per point.
void RunLanes(benchmark::State& state, const HSCloudParams& P,
              const std::array<Sample, 4096>& samples, bool detail) {
    std::vector<float> x, z, alt, out(samples.size());
    std::vector<uint8_t> details(samples.size(), detail ? 1 : 0);
    for (const Sample& s : samples) {
        x.push_back(s.x);
        z.push_back(s.z);
        alt.push_back(s.alt);
    }
    const helio::CloudFieldConstants c = helio::MakeCloudFieldConstants(P);
    auto scratch = std::make_unique<helio::DensityLaneScratch>();
    size_t i = 0;
    for (auto _ : state) {
        const helio::DensityRequests in = {x.data() + i,   z.data() + i,
                                           alt.data() + i, details.data() + i,
                                           out.data() + i, helio::kDensityBlock};
        helio::EvaluateDensityRequests(P, c, in, *scratch);
        benchmark::DoNotOptimize(out.data());
        i = (i + helio::kDensityBlock) & (samples.size() - 1);
    }
    state.SetItemsProcessed(state.iterations() * helio::kDensityBlock);
    state.counters["s_per_point"] =
        benchmark::Counter(static_cast<double>(state.iterations() * helio::kDensityBlock),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CombinedDensityLanes(benchmark::State& state) {
    RunLanes(state, MainLayerRecord(), SamplesIn(1500.0f, 3000.0f), state.range(0) != 0);
}
BENCHMARK(BM_CombinedDensityLanes)->ArgName("detail")->Arg(0)->Arg(1);

// Main layer with the upper layer and the cells on, at points of the cell layer (lowest 450 m).
void BM_CombinedDensityWithCells(benchmark::State& state) {
    const bool detail = state.range(0) != 0;
    HSCloudParams P = MainLayerRecord();
    P.cellAmount = 0.5f;
    const auto samples = SamplesIn(1500.0f, 1950.0f);
    Run(state, samples,
        [&](const Sample& s) { return helio::CombinedDensity(P, s.x, s.y, s.z, s.alt, detail); });
}
BENCHMARK(BM_CombinedDensityWithCells)->ArgName("detail")->Arg(0)->Arg(1);

void BM_CombinedDensityWithCellsLanes(benchmark::State& state) {
    HSCloudParams P = MainLayerRecord();
    P.cellAmount = 0.5f;
    RunLanes(state, P, SamplesIn(1500.0f, 1950.0f), state.range(0) != 0);
}
BENCHMARK(BM_CombinedDensityWithCellsLanes)->ArgName("detail")->Arg(0)->Arg(1);

void BM_CloudDensityUpperLayer(benchmark::State& state) {
    HSCloudParams P = MainLayerRecord();
    P.upperAmount = 0.6f;
    P.upperBase = 3300.0f;
    const auto samples = SamplesIn(3300.0f, 3900.0f);
    Run(state, samples,
        [&](const Sample& s) { return helio::CloudDensity(P, s.x, s.y, s.z, s.alt, true); });
}
BENCHMARK(BM_CloudDensityUpperLayer);

// Points outside both slabs: the altitude tests alone.
void BM_CloudDensityOutside(benchmark::State& state) {
    const HSCloudParams P = MainLayerRecord();
    const auto samples = SamplesIn(3100.0f, 3900.0f);
    Run(state, samples,
        [&](const Sample& s) { return helio::CloudDensity(P, s.x, s.y, s.z, s.alt, true); });
}
BENCHMARK(BM_CloudDensityOutside);

// The steps of CloudDensity, each on its own at points inside the main layer.
void BM_DensityStep(benchmark::State& state) {
    const HSCloudParams P = MainLayerRecord();
    const auto samples = SamplesIn(1500.0f, 3000.0f);
    const int step = static_cast<int>(state.range(0));
    const helio::CloudFieldConstants c = helio::MakeCloudFieldConstants(P);
    HSCloudParams upper = P;  // upper-layer weight 0.6
    upper.upperAmount = 0.6f;
    const helio::CloudFieldConstants cu = helio::MakeCloudFieldConstants(upper);
    Run(state, samples, [&](const Sample& s) {
        const helio::CloudNoiseFrame f = helio::MakeCloudNoiseFrame(P, s.x, s.z);
        const helio::CloudWarp w{0.05f, -0.03f};
        switch (step) {
            case 3:  // ragged storm base
                return helio::CloudFbm(c, helio::StormBasePoint(c, f), helio::kStormBaseNoise);
            case 4:
                return helio::CloudCoverField(c, f);
            case 6: {
                const helio::CloudWarp v = helio::CloudDomainWarp(c, f, s.alt);
                return v.wx + v.wz;
            }
            case 7:
                return helio::CloudErosion(c, f, w, s.alt);
            case 9: {
                float e2 = 0.0f;
                bool have = false;
                return helio::UpperLayerDensity(cu, f, w, s.alt, 0.5f, 0.7f, e2, have);
            }
            case 10:
                return helio::CloudModulationNoise(c, f, w, s.alt);
            case 11: {
                const helio::CloudDetail d = helio::CloudDetailNoise(c, f, w, s.alt);
                return d.dg + d.dn;
            }
            case 12:
                return helio::CloudFineEdge(c, f, w, s.alt, 0.5f);
            default:
                return 0.0f;
        }
    });
}
BENCHMARK(BM_DensityStep)
    ->ArgName("step")
    ->Arg(3)    // storm base: Fbm 3
    ->Arg(4)    // cover field: Fbm 2 + 2 + 5
    ->Arg(6)    // domain warp: Fbm 2 + 2
    ->Arg(7)    // erosion: WorleyFbm + Fbm 3
    ->Arg(9)    // upper layer: Fbm 2 + 3 + 2, WorleyF1F2 x 2 (without the 450 m noise)
    ->Arg(10)   // 450 m modulation: Fbm 2
    ->Arg(11)   // detail: Fbm 2, WorleyF1, WorleyFbm x 2
    ->Arg(12);  // fine edge: WorleyFbm, Fbm 2

void BM_CellCloudDensity(benchmark::State& state) {
    HSCloudParams P = MainLayerRecord();
    P.cellAmount = 0.5f;
    const auto samples = SamplesIn(1500.0f, 1950.0f);
    Run(state, samples,
        [&](const Sample& s) { return helio::CellCloudDensity(P, s.x, s.y, s.z, s.alt, false); });
}
BENCHMARK(BM_CellCloudDensity);

}  // namespace
