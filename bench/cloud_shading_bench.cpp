// The CPU cloud renderer: the row loop of stage 11 at 4096 x 2048 (a 2048 x 512 buffer) at
// cover 0.3 and 0.8 and in final quality at 2048 x 1024, on 8 threads and on 1, with the
// per-thread busy time of the loop and, in a build configured with -DHELIO_COUNT_DENSITY, the
// density evaluations per texel of the scalar loop. BM_CpuCloudStage runs the renderer as the
// stage does (the lane renderer), BM_CpuCloudStageScalar the scalar reference loop on the same
// records. BM_CloudRenders writes the four looking images (2048 x 1024, HDR and tone-mapped
// PNG) into HELIO_RENDER_OUTPUT_DIR when set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "model/astronomy.h"
#include "model/clouds/cloud_shading.h"
#include "model/clouds/cloud_shading_lanes.h"
#include "model/clouds/cloud_stage.h"
#include "model/clouds/density_lanes.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"
#include "tests/support/cloud_records.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace helio {
namespace {

SkySettings StageSettings(double cover, int finalQuality, int32_t resolution) {
    SkySettings s;
    s.resolution = bench::BenchResolution(resolution);
    s.cloudCover = cover;
    s.finalQuality = finalQuality;
    return s;
}

// The record and buffer of the CPU path for the settings, with everything before stage 11
// that the record needs (sky-view table, projection).
struct CpuCloudStage {
    RenderQuantities q;
    HSCloudParams P{};
    CloudBuffer buffer;

    CpuCloudStage(const SkySettings& settings, const ParallelForFn& parallelFor) {
        const int32_t W = settings.resolution;
        q = ComputeRenderQuantities(settings, W, W / 2);
        if (q.sunUp || q.moonUp) ObtainMsTable(q, parallelFor);
        FillSkyViewTable(q, parallelFor);
        PrepareSkyRows(settings, q);
        const CloudLayerGeometry layer = ComputeCloudLayerGeometry(settings);
        FillCloudParams(settings, q, layer, P);
        SetCpuRendererSize(settings, q, P);
        buffer.Assign(P.width, P.height);
    }
};

// Busy time of every thread in one run of the row loop.
struct ThreadBusy {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    std::vector<double> seconds;
    std::atomic<uint64_t> densityEvaluations{0};

    void Add(double s, uint64_t evaluations) {
        densityEvaluations += evaluations;
        const std::lock_guard<std::mutex> lock(mutex);
        const auto id = std::this_thread::get_id();
        const auto it = std::find(ids.begin(), ids.end(), id);
        if (it == ids.end()) {
            ids.push_back(id);
            seconds.push_back(s);
        } else {
            seconds[static_cast<size_t>(it - ids.begin())] += s;
        }
    }
};

uint64_t DensityEvaluationsOnThisThread() {
#if defined(HELIO_COUNT_DENSITY)
    return tDensityEvaluations;
#else
    return 0;
#endif
}

void RunRowLoop(CpuCloudStage& stage, const ParallelForFn& parallelFor, ThreadBusy& busy,
                bool lanes) {
    float* texels = stage.buffer.Data();
    const HSCloudParams& P = stage.P;
    const CloudLaneRecord record = MakeCloudLaneRecord(P);
    parallelFor(P.height, [&](int index) {
        const int row = CloudRowForIndex(index, P.height);
        const uint64_t before = DensityEvaluationsOnThisThread();
        const auto t0 = std::chrono::steady_clock::now();
        if (lanes) {
            RenderCloudRowLanes(record, texels, row, EvaluateDensityRequests);
        } else {
            RenderCloudRowScalar(P, texels, row);
        }
        const auto t1 = std::chrono::steady_clock::now();
        busy.Add(std::chrono::duration<double>(t1 - t0).count(),
                 DensityEvaluationsOnThisThread() - before);
    });
}

// Args: threads, cover x 100, final quality, image width.
void RunCpuCloudStage(benchmark::State& state, bool lanes) {
    const int threads = static_cast<int>(state.range(0));
    const double cover = static_cast<double>(state.range(1)) / 100.0;
    testing::ThreadPool pool(threads);
    const ParallelForFn parallelFor = pool.AsParallelFor(16);
    CpuCloudStage stage(StageSettings(cover, static_cast<int>(state.range(2)),
                                      static_cast<int32_t>(state.range(3))),
                        parallelFor);
    ThreadBusy busy;
    for (auto _ : state) {
        RunRowLoop(stage, parallelFor, busy, lanes);
        benchmark::DoNotOptimize(stage.buffer.Data());
    }
    const double iterations = static_cast<double>(state.iterations());
    const double texels = static_cast<double>(stage.P.width) * stage.P.height;
    double most = 0.0, least = 1e300, sum = 0.0;
    for (const double s : busy.seconds) {
        most = std::max(most, s / iterations);
        least = std::min(least, s / iterations);
        sum += s / iterations;
    }
    state.counters["threads_busy"] = static_cast<double>(busy.seconds.size());
    state.counters["busy_max_s"] = most;
    state.counters["busy_min_s"] = least;
    state.counters["busy_mean_s"] = sum / static_cast<double>(busy.seconds.size());
    state.counters["evals_per_texel"] =
        static_cast<double>(busy.densityEvaluations.load()) / iterations / texels;
    double transmittance = 0.0;
    for (int64_t i = 0; i < static_cast<int64_t>(texels); ++i) {
        transmittance += static_cast<double>(stage.buffer.Data()[i * 5 + 3]);
    }
    state.counters["mean_T"] = transmittance / texels;
}

void BM_CpuCloudStage(benchmark::State& state) {
    RunCpuCloudStage(state, true);
}
void BM_CpuCloudStageScalar(benchmark::State& state) {
    RunCpuCloudStage(state, false);
}

void StageArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "cover", "final", "resolution"})
        ->Args({8, 30, 0, 4096})
        ->Args({1, 30, 0, 4096})
        ->Args({8, 80, 0, 4096})
        ->Args({1, 80, 0, 4096})
        ->Args({8, 30, 1, 2048})
        ->Args({1, 30, 1, 2048})
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}
BENCHMARK(BM_CpuCloudStage)->Apply(StageArgs);
BENCHMARK(BM_CpuCloudStageScalar)->Apply(StageArgs);

// ---------------------------------------------------------------------------------------------
// One sample of the GPU's record (the full upper hemisphere at 4096, 128 view and 6 light
// steps) on one CPU core, by eighths of the buffer's rows from the zenith (band 0) to the
// horizon (band 7): the figures behind the GPU library's launch tiling, which plans every
// launch by the slowest case. Every 64th column of every 16th row of a band, one sample each;
// ms_per_sample is CPU time. Args: sky (0 cover 0.3, 1 cover 0.8, 2 a storm: cover 0.9, storm
// 0.8, rain 0.5, light shafts 3), final quality, band.
void BM_DeviceRecordSample(benchmark::State& state) {
    SkySettings settings = StageSettings(0.3, static_cast<int>(state.range(1)), 4096);
    if (state.range(0) == 1) settings.cloudCover = 0.8;
    if (state.range(0) == 2) {
        settings.cloudCover = 0.9;
        settings.storm = 0.8;
        settings.rain = 0.5;
        settings.shaftStrength = 3.0;
    }
    const int band = static_cast<int>(state.range(2));
    const HSCloudParams P = testing::MakeDriverCloudRecord(settings, settings.resolution, true);
    constexpr int kBands = 8;
    constexpr int kColumnStride = 64;
    constexpr int kRowStride = 16;
    const int rowBegin = P.height * band / kBands;
    const int rowEnd = P.height * (band + 1) / kBands;
    int64_t samples = 0;
    for (auto _ : state) {
        for (int row = rowBegin; row < rowEnd; row += kRowStride) {
            for (int column = 0; column < P.width; column += kColumnStride) {
                CloudTexel texel;
                ShadeCloudSample(P, static_cast<float>(column) + 0.5f,
                                 static_cast<float>(row) + 0.5f, 0u, texel);
                benchmark::DoNotOptimize(texel);
                ++samples;
            }
        }
    }
    state.counters["ms_per_sample"] =
        benchmark::Counter(static_cast<double>(samples) * 1e-3,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeviceRecordSample)
    ->ArgNames({"sky", "final", "band"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 4, 6, 7}})
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Images to look at.

struct Scene {
    const char* name;
    SkySettings settings;
};

std::vector<Scene> LookingScenes() {
    std::vector<Scene> scenes;
    SkySettings noon;
    noon.resolution = 2048;
    noon.cloudCover = 0.3;
    noon.sunDir = DirectionFromAngles(1.05, 3.3);
    noon.moonEnabled = false;
    scenes.push_back({"clouds_noon", noon});

    SkySettings storm = noon;
    storm.cloudCover = 0.9;
    storm.storm = 0.8;
    storm.sunDir = DirectionFromAngles(0.6, 2.0);
    scenes.push_back({"clouds_overcast_storm", storm});

    SkySettings shafts = noon;
    shafts.cloudCover = 0.45;
    shafts.shaftStrength = 3.0;
    shafts.haze = 2.0;
    shafts.sunDir = DirectionFromAngles(0.07, 0.3);
    scenes.push_back({"clouds_low_sun_shafts", shafts});

    SkySettings rain = noon;
    rain.cloudCover = 0.7;
    rain.rain = 1.0;
    rain.storm = 0.3;
    rain.sunDir = DirectionFromAngles(0.5, 1.0);
    scenes.push_back({"clouds_rain", rain});
    return scenes;
}

void BM_CloudRenders(benchmark::State& state) {
    const char* dir = std::getenv("HELIO_RENDER_OUTPUT_DIR");
    const ParallelForFn parallelFor = testing::ThreadPool::Shared().AsParallelFor(16);
    for (auto _ : state) {
        for (const Scene& scene : LookingScenes()) {
            SkyImage image;
            const auto t0 = std::chrono::steady_clock::now();
            RenderSkyImage(scene.settings, image, parallelFor);
            const auto t1 = std::chrono::steady_clock::now();
            state.counters[std::string(scene.name) + "_s"] =
                std::chrono::duration<double>(t1 - t0).count();
            if (dir) testing::WriteSkyLook(image, std::string(dir) + "/" + scene.name);
        }
    }
}
BENCHMARK(BM_CloudRenders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace helio
