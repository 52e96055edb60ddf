// The aurora stage at 4096 x 2048 on eight threads and on one, at the default place and far
// north, with the share of march steps that reached a noise; the whole clear-sky render of the
// same night for comparison; and the renders made to look at.
#include <benchmark/benchmark.h>

#include <string>

#include "model/astronomy.h"
#include "model/aurora.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "tests/support/png_writer.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace {

using helio::kDegToRad;

helio::testing::ThreadPool& Pool(int threads) {
    static helio::testing::ThreadPool eight(8);
    static helio::testing::ThreadPool one(1);
    return threads == 1 ? one : eight;
}

// Far north: 69.65 N, 18.96 E, inside the oval from about Kp 2 to Kp 7.
constexpr double kFarNorthLatitude = 69.65 * kDegToRad;
constexpr double kFarNorthLongitude = 18.96 * kDegToRad;

// A moonless winter night: 21 December, 22:00 local solar time, no moon.
helio::SkySettings WinterNight(int resolution, double kp, bool farNorth) {
    helio::SkySettings s;
    s.resolution = resolution;
    if (farNorth) {
        s.latitude = kFarNorthLatitude;
        s.longitude = kFarNorthLongitude;
    }
    s.sunDir = helio::SunDirection(s.latitude, 12, 21, 22.0, &s.siderealTime);
    s.moonEnabled = false;
    s.auroraActivity = kp;
    s.time = 30.0;
    return s;
}

// The driver's state at stage 8, without the tables the aurora does not read.
struct StageScene {
    helio::SkySettings settings;
    helio::RenderQuantities q;
    helio::SkyImage image;

    explicit StageScene(const helio::SkySettings& s) : settings(s) {
        const int W = s.resolution;
        q = helio::ComputeRenderQuantities(settings, W, W / 2);
        helio::PrepareSkyRows(settings, q);
        image.width = W;
        image.height = W / 2;
        image.pixels.assign(static_cast<size_t>(W) * (W / 2) * 3, 0.0f);
    }
};

// Arguments: Kp, far north (0 or 1), threads (8 or 1).
void BM_AuroraStage(benchmark::State& state) {
    StageScene scene(WinterNight(4096, static_cast<double>(state.range(0)), state.range(1) != 0));
    const auto pf = Pool(static_cast<int>(state.range(2))).AsParallelFor(16);
    // One render first, as in an animation: the allocator then has the buffers' memory at hand.
    helio::AddAurora(scene.settings, scene.q, scene.image, pf);
    helio::AuroraMarchCounts counts;
    for (auto _ : state) {
        helio::AddAurora(scene.settings, scene.q, scene.image, pf, helio::AuroraMarchOptions{},
                         &counts);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
    state.counters["noise_share"] =
        static_cast<double>(counts.noiseSteps.load()) / static_cast<double>(counts.steps.load());
}
BENCHMARK(BM_AuroraStage)
    ->ArgNames({"kp", "far_north", "threads"})
    ->Args({3, 0, 8})
    ->Args({5, 0, 8})
    ->Args({9, 0, 8})
    ->Args({5, 1, 8})
    ->Args({3, 0, 1})
    ->Args({5, 0, 1})
    ->Args({9, 0, 1})
    ->Args({5, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same stage with the scalar march (every shortcut but the lanes), to compare with the lane
// march above. Arguments: Kp, far north, threads.
void BM_AuroraStageScalar(benchmark::State& state) {
    StageScene scene(WinterNight(4096, static_cast<double>(state.range(0)), state.range(1) != 0));
    const auto pf = Pool(static_cast<int>(state.range(2))).AsParallelFor(16);
    helio::AuroraMarchOptions scalar;
    scalar.lanes = false;
    helio::AddAurora(scene.settings, scene.q, scene.image, pf, scalar);
    for (auto _ : state) {
        helio::AddAurora(scene.settings, scene.q, scene.image, pf, scalar);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
}
BENCHMARK(BM_AuroraStageScalar)
    ->ArgNames({"kp", "far_north", "threads"})
    ->Args({5, 0, 1})
    ->Args({5, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole render of the same night without aurora. Argument: threads.
void BM_ClearSkyRender(benchmark::State& state) {
    const helio::SkySettings s = WinterNight(4096, 0.0, false);
    const auto pf = Pool(static_cast<int>(state.range(0))).AsParallelFor(16);
    helio::SkyImage first;
    helio::RenderSkyImage(s, first, pf);  // fills the multiple-scattering cache and catalogue
    first = helio::SkyImage{};
    for (auto _ : state) {
        helio::SkyImage image;
        benchmark::DoNotOptimize(helio::RenderSkyImage(s, image, pf));
    }
}
BENCHMARK(BM_ClearSkyRender)
    ->ArgName("threads")
    ->Arg(8)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Renders at 2048 written as HDR and tone-mapped PNG under HELIO_TEST_OUTPUT_DIR: the winter
// night at Kp 3, 5 and 8 at the default place and at Kp 5 and 8 far north, and two of them
// under clouds. Run with --benchmark_filter=BM_AuroraLooks.
void BM_AuroraLooks(benchmark::State& state) {
    const std::string dir = helio::testing::TestOutputDirectory();
    if (dir.empty()) {
        state.SkipWithError("HELIO_TEST_OUTPUT_DIR is not set");
        return;
    }
    struct Look {
        const char* name;
        helio::SkySettings settings;
    };
    Look looks[] = {
        {"aurora_kp3", WinterNight(2048, 3.0, false)},
        {"aurora_kp5", WinterNight(2048, 5.0, false)},
        {"aurora_kp8", WinterNight(2048, 8.0, false)},
        {"aurora_far_north_kp5", WinterNight(2048, 5.0, true)},
        {"aurora_far_north_kp8", WinterNight(2048, 8.0, true)},
        {"aurora_kp8_clouds", WinterNight(2048, 8.0, false)},
        {"aurora_far_north_kp5_clouds", WinterNight(2048, 5.0, true)},
    };
    for (Look& look : looks) {
        if (std::string(look.name).ends_with("_clouds")) look.settings.cloudCover = 0.45;
    }
    const auto pf = Pool(8).AsParallelFor(16);
    for (auto _ : state) {
        for (Look& look : looks) {
            helio::SkyImage image;
            if (!helio::RenderSkyImage(look.settings, image, pf) ||
                !helio::testing::WriteSkyLook(image, dir + "/" + look.name)) {
                state.SkipWithError("render or write failed");
                return;
            }
        }
    }
}
BENCHMARK(BM_AuroraLooks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
