// Stage 12 (the lit ground) of a 4096 x 2048 render: the irradiance sum, the median-filtered
// horizon row and the ground rows, on 1 and on 8 threads.
#include <benchmark/benchmark.h>

#include "model/ground.h"
#include "model/render_quantities.h"
#include "tests/support/sky_fixtures.h"
#include "tests/support/thread_pool.h"

namespace {

void BM_GroundStage(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    helio::testing::ThreadPool pool(threads);
    const helio::ParallelForFn parallelFor = pool.AsParallelFor(16);
    helio::SkyImage image = helio::testing::MakeSkyLikeImage(4096);
    helio::RenderQuantities q;
    q.W = image.width;
    q.H = image.height;
    q.halfH = image.height / 2;
    const helio::SkySettings settings;
    for (auto _ : state) {
        helio::FillGround(settings, q, image, parallelFor);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GroundStage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
