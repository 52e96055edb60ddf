// Readers of a finished image: the shader's per-sample lookup and the HDR encoder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/support/sky_fixtures.h"
#include "tests/support/thread_pool.h"

namespace {

// A renderer's lookups are mostly coherent: neighbouring shading points read neighbouring
// texels. This walks the image scanline by scanline, one texel per call.
void BM_SampleSkyImage(benchmark::State& state) {
    const helio::SkyImage image = helio::testing::MakeSkyLikeImage(4096);
    double u = 0.1, v = 0.2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(helio::SampleSkyImage(image, u, v));
        u += 1.0 / 4096.0;
        if (u > 1.0) {  // next scanline
            u -= 1.0;
            v += 1.0 / 2048.0;
            if (v > 1.0) v -= 1.0;
        }
    }
}
BENCHMARK(BM_SampleSkyImage);

// Scattered lookups over the whole 100 MB image: bound by memory latency, not arithmetic.
void BM_SampleSkyImageScattered(benchmark::State& state) {
    const helio::SkyImage image = helio::testing::MakeSkyLikeImage(4096);
    double u = 0.1, v = 0.2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(helio::SampleSkyImage(image, u, v));
        u += 0.6180339887;
        v += 0.3819660113;
        if (u > 1.0) u -= 1.0;
        if (v > 1.0) v -= 1.0;
    }
}
BENCHMARK(BM_SampleSkyImageScattered);

void BM_EncodeHdr(benchmark::State& state) {
    const helio::SkyImage image = helio::testing::MakeSkyLikeImage(4096);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        helio::EncodeHdr(image, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns/pixel"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * image.width * image.height,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeHdr)->Unit(benchmark::kMillisecond);

// The same bytes with the rows encoded in parallel on 8 threads, chunks of 16 rows.
void BM_EncodeHdrParallel(benchmark::State& state) {
    const helio::SkyImage image = helio::testing::MakeSkyLikeImage(4096);
    helio::testing::ThreadPool pool(8);
    const helio::ParallelForFn parallelFor = pool.AsParallelFor(16);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        helio::EncodeHdr(image, out, parallelFor);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeHdrParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
