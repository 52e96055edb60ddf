// Readers of a finished image: the shader's per-sample lookup and the HDR encoder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/support/sky_fixtures.h"

namespace {

void BM_SampleSkyImage(benchmark::State& state) {
    const helio::SkyImage image = helio::testing::MakeSkyLikeImage(4096);
    // A scattered walk over the sphere, like a renderer's texture lookups.
    double u = 0.1, v = 0.2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(helio::SampleSkyImage(image, u, v));
        u += 0.6180339887;
        v += 0.3819660113;
        if (u > 1.0) u -= 1.0;
        if (v > 1.0) v -= 1.0;
    }
}
BENCHMARK(BM_SampleSkyImage);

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

}  // namespace
