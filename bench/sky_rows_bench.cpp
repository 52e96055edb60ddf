// Sky rows, stars and discs: a whole clear night at 4096 on eight threads, the serial star and
// disc stages on their own (their share of the render), and the renders made to look at.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "model/astronomy.h"
#include "model/discs.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/stars.h"

namespace {

using helio::DirectionFromAngles;
using helio::kDegToRad;

// A clear night under a full moon, stars from the procedural catalogue, no clouds.
helio::SkySettings ClearNight(int resolution) {
    helio::SkySettings s;
    s.resolution = resolution;
    s.sunDir = DirectionFromAngles(-30 * kDegToRad, 4.0);
    s.moonDir = DirectionFromAngles(35 * kDegToRad, 2.6);
    s.moonPhase = 1.0;
    s.siderealTime = 1.3;
    return s;
}

void BM_ClearNightRender(benchmark::State& state) {
    const helio::SkySettings s = ClearNight(static_cast<int>(state.range(0)));
    const auto pf = helio::bench::BenchPool(8).AsParallelFor(16);
    helio::SkyImage image;
    helio::RenderSkyImage(s, image, pf);  // fills the multiple-scattering cache and catalogue
    for (auto _ : state) {
        helio::SkyImage fresh;
        benchmark::DoNotOptimize(helio::RenderSkyImage(s, fresh, pf));
    }
}
BENCHMARK(BM_ClearNightRender)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The driver's state just before the serial stages, without the costly tables.
using StageScene = helio::bench::BenchStageScene;

// Argument 1: with a 4096 x 2048 star map, converted to equatorial coordinates per pixel.
void BM_ComposeSkyRows(benchmark::State& state) {
    helio::SkySettings s = ClearNight(4096);
    if (state.range(0)) {
        auto map = std::make_shared<helio::StarMap>();
        map->width = 4096;
        map->height = 2048;
        map->pixels.assign(static_cast<size_t>(4096) * 2048 * 3, 0.5f);
        map->meanLuminance = 0.5;
        s.starMap = map;
    }
    StageScene scene(s);
    const auto pf = helio::bench::BenchPool(8).AsParallelFor(16);
    for (auto _ : state) {
        helio::ComposeSkyRows(scene.settings, scene.q, scene.image, pf);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
}
BENCHMARK(BM_ComposeSkyRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrawPointStars(benchmark::State& state) {
    StageScene scene(ClearNight(4096));
    helio::StarCatalogue();
    for (auto _ : state) {
        helio::DrawPointStars(scene.settings, scene.q, scene.image);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
}
BENCHMARK(BM_DrawPointStars)->Unit(benchmark::kMillisecond);

void BM_DrawMoon(benchmark::State& state) {
    StageScene scene(ClearNight(4096));
    for (auto _ : state) {
        helio::DrawMoon(scene.settings, scene.q, scene.image);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
}
BENCHMARK(BM_DrawMoon)->Unit(benchmark::kMillisecond);

// The sun disc at 4096 at an elevation in degrees: 30, on the horizon, and near the zenith,
// where the column window spans the whole image.
void BM_DrawDiscSun(benchmark::State& state) {
    helio::SkySettings s = ClearNight(4096);
    s.sunDir = DirectionFromAngles(static_cast<double>(state.range(0)) / 10 * kDegToRad, 1.0);
    StageScene scene(s);
    for (auto _ : state) {
        helio::DrawSun(scene.settings, scene.q, scene.image);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
}
BENCHMARK(BM_DrawDiscSun)->Arg(300)->Arg(0)->Arg(899)->Unit(benchmark::kMillisecond);

// Renders at 2048 written as HDR and tone-mapped PNG under HELIO_TEST_OUTPUT_DIR: noon,
// sunset, a full-moon night with stars, and a night with a large crescent moon to see its
// shading. Run with --benchmark_filter=BM_LookRenders.
void BM_LookRenders(benchmark::State& state) {
    std::vector<helio::bench::BenchLook> looks(4);
    {
        helio::SkySettings& s = looks[0].settings;  // 21 June, noon, at the default site
        looks[0].name = "look_noon";
        s.sunDir = helio::SunDirection(s.latitude, 6, 21, 12.0, &s.siderealTime);
        s.moonEnabled = false;
    }
    {
        helio::SkySettings& s = looks[1].settings;  // the sun on the horizon in the west
        looks[1].name = "look_sunset";
        s.sunDir = DirectionFromAngles(0.3 * kDegToRad, 290 * kDegToRad);
        s.moonEnabled = false;
        s.horizonEnlargement = 0.5;
        s.haze = 1.5;
    }
    looks[2].name = "look_full_moon_night";
    looks[2].settings = ClearNight(2048);
    {
        helio::SkySettings& s = looks[3].settings;  // a crescent moon drawn large
        looks[3].name = "look_large_crescent";
        s = ClearNight(2048);
        s.moonSize = 25.0;
        s.moonPhase = 0.3;
        s.sunDir = DirectionFromAngles(-15 * kDegToRad, 2.6 - 1.6);
    }
    for (helio::bench::BenchLook& look : looks) look.settings.resolution = 2048;
    helio::bench::RenderBenchLooks(state, looks);
}
BENCHMARK(BM_LookRenders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
