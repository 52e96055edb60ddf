// Cost of the atmosphere's tables: the multiple-scattering table build (stage 1 on a miss),
// the sky-view table (stage 2), and a large clear-sky render with the table cached.
#include <benchmark/benchmark.h>

#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_tables.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::ThreadPool;

// The host's job system hands out items in chunks of 16; grain 1 is ideal threading. Both on
// 8 threads.
void BM_BuildMsTable(benchmark::State& state) {
    const int grain = static_cast<int>(state.range(0));
    static ThreadPool pool(8);
    const ParallelForFn parallelFor = pool.AsParallelFor(grain);
    MsTable table;
    for (auto _ : state) {
        BuildMsTable(table, 1.0, parallelFor);
        benchmark::DoNotOptimize(table.entries.data());
    }
    state.SetLabel(grain == 16 ? "host-like grain 16" : "ideal grain 1");
}
BENCHMARK(BM_BuildMsTable)->Arg(16)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

RenderQuantities StageQuantities(bool moonUp) {
    SkySettings settings;
    settings.sunDir = {0.0, 0.5, 0.866};  // 30 degrees up, north
    settings.moonEnabled = moonUp;
    settings.moonDir = {-0.5, 0.42, -0.75};
    RenderQuantities q = ComputeRenderQuantities(settings, 2048, 1024);
    ObtainMsTable(q, ThreadPool::Shared().AsParallelFor(1));
    return q;
}

// Stage 2 with the sun up (arg 0: threads, arg 1: moon up too).
void BM_FillSkyViewTable(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const bool moon = state.range(1) != 0;
    ThreadPool pool(threads);
    const ParallelForFn parallelFor = pool.AsParallelFor(16);
    RenderQuantities q = StageQuantities(moon);
    for (auto _ : state) {
        FillSkyViewTable(q, parallelFor);
        benchmark::DoNotOptimize(q.skyView.entries.data());
    }
    state.SetLabel(moon ? "sun and moon" : "sun");
}
BENCHMARK(BM_FillSkyViewTable)
    ->Args({8, 0})
    ->Args({1, 0})
    ->Args({8, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 4096 x 2048 clear-sky render on 8 threads with the host's grain of 16; the table is cached
// by the first run. Arg 0: into a new image every time, as the shader's render preparation and
// the export do (its storage is allocated, first touched and freed per render); arg 1: into
// one image kept across renders.
void BM_ClearSkyRender4096(benchmark::State& state) {
    const bool kept = state.range(0) != 0;
    ThreadPool pool(8);
    const ParallelForFn parallelFor = pool.AsParallelFor(16);
    SkySettings settings;
    settings.resolution = 4096;
    SkyImage image;
    RenderSkyImage(settings, image, parallelFor);
    for (auto _ : state) {
        if (kept) {
            benchmark::DoNotOptimize(RenderSkyImage(settings, image, parallelFor));
        } else {
            SkyImage frame;
            benchmark::DoNotOptimize(RenderSkyImage(settings, frame, parallelFor));
        }
    }
    state.SetLabel(kept ? "kept image" : "new image");
}
BENCHMARK(BM_ClearSkyRender4096)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace helio
