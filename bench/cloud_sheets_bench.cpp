// The thin cloud sheets at 4096 x 2048, every cover 0.5, on 8 threads and on 1: each pass alone
// (streak, ripple, thick) and stages 9 and 10 together, with the time per upper-hemisphere
// pixel as the counter per_px (in seconds, so 95n reads 95 ns). BM_SheetLookRenders writes the
// renders made to look at (2048 x 1024, HDR and tone-mapped PNG) into HELIO_TEST_OUTPUT_DIR.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/astronomy.h"
#include "model/cloud_sheets.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/thick_sheet.h"
#include "tests/support/png_writer.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace helio {
namespace {

// 4096, or HELIO_BENCH_RESOLUTION for a quicker look.
int32_t SheetResolution() {
    const char* r = std::getenv("HELIO_BENCH_RESOLUTION");
    const int v = r ? std::atoi(r) : 0;
    return v >= 64 ? v : 4096;
}

testing::ThreadPool& Pool(int threads) {
    static testing::ThreadPool one(1);
    static testing::ThreadPool eight(8);
    return threads == 1 ? one : eight;
}

Vec3 Direction(double elevation, double azimuth) {
    return {std::sin(azimuth) * std::cos(elevation), std::sin(elevation),
            std::cos(azimuth) * std::cos(elevation)};
}

// A day with the sun at 40 degrees and the moon up, every sheet cover 0.5.
SkySettings BenchSettings() {
    SkySettings s;
    s.resolution = SheetResolution();
    s.sunDir = Direction(0.7, 3.9);
    s.streakSheetCover = 0.5;
    s.rippleSheetCover = 0.5;
    s.thickSheetCover = 0.5;
    s.time = 120.0;
    return s;
}

enum class Pass { kStreak, kRipple, kThick, kStages };

void SetPixelCounter(benchmark::State& state, const RenderQuantities& q) {
    state.counters["per_px"] = benchmark::Counter(
        static_cast<double>(q.W) * q.halfH,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Argument 0: the pass, argument 1: the thread count. The rows go to the pool in chunks of
// 16, as the host's job system hands them out.
void BM_SheetPass(benchmark::State& state) {
    const Pass pass = static_cast<Pass>(state.range(0));
    const ParallelForFn pf = Pool(static_cast<int>(state.range(1))).AsParallelFor(16);
    SkySettings s = BenchSettings();
    testing::SheetScene scene = testing::MakeSheetScene(s);
    RenderQuantities& q = scene.q;
    if (pass == Pass::kStreak) s.rippleSheetCover = 0.0;
    if (pass == Pass::kRipple) s.streakSheetCover = 0.0;
    for (auto _ : state) {
        if (pass != Pass::kThick) BlendCloudSheets(s, q, scene.image, pf);
        if (pass == Pass::kThick || pass == Pass::kStages) BlendThickSheet(s, q, scene.image, pf);
        benchmark::DoNotOptimize(scene.image.pixels.data());
    }
    SetPixelCounter(state, q);
}
BENCHMARK(BM_SheetPass)
    ->ArgNames({"pass", "threads"})
    ->ArgsProduct({{0, 1, 2, 3}, {8, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Renders to look at.

struct Look {
    std::string name;
    SkySettings settings;
    bool rolled = false;  // also written with the columns turned by half the width
    int exposureOf = -1;  // tone-mapped with the exposure of that earlier look, to compare
};

SkySettings Noon() {
    SkySettings s;
    s.resolution = 2048;
    s.sunDir = SunDirection(s.latitude, 6, 21, 12.0, &s.siderealTime);
    s.moonEnabled = false;
    return s;
}

std::vector<Look> SheetLooks() {
    std::vector<Look> looks;
    SkySettings streak = Noon();
    streak.streakSheetCover = 0.6;
    streak.cloudCover = 0.35;
    looks.push_back({"sheets_streak_noon_cumulus", streak, true});

    SkySettings ripple = Noon();
    ripple.sunDir = Direction(0.02, 290 * kPi / 180);
    ripple.rippleSheetCover = 0.7;
    ripple.haze = 1.5;
    looks.push_back({"sheets_ripple_sunset", ripple});

    SkySettings thick = Noon();
    thick.cloudCover = 0.35;
    looks.push_back({"sheets_thick_noon_cumulus_without", thick});
    thick.thickSheetCover = 0.7;
    looks.push_back({"sheets_thick_noon_cumulus", thick, false, 2});

    SkySettings moon;
    moon.resolution = 2048;
    moon.sunDir = Direction(-30 * kPi / 180, 4.0);
    moon.moonDir = Direction(35 * kPi / 180, 2.6);
    moon.moonPhase = 1.0;
    moon.siderealTime = 1.3;
    moon.streakSheetCover = 0.5;
    moon.rippleSheetCover = 0.5;
    moon.thickSheetCover = 0.4;
    looks.push_back({"sheets_all_full_moon", moon});

    // The wind drift: the same sheets ten minutes apart, shape change off so that only the
    // drift shows (wind from azimuth 90 degrees, 15 m/s: 18 km for the upper sheets).
    SkySettings drift = Noon();
    drift.streakSheetCover = 0.6;
    drift.rippleSheetCover = 0.6;
    drift.thickSheetCover = 0.4;
    drift.windDirection = kPi / 2;
    drift.windSpeed = 15.0;
    drift.evolutionSpeed = 0.0;
    drift.time = 0.0;
    looks.push_back({"sheets_drift_t0", drift});
    drift.time = 600.0;
    looks.push_back({"sheets_drift_t600", drift, false, 5});
    return looks;
}

SkyImage Rolled(const SkyImage& image) {
    SkyImage out = image;
    const int W = image.width;
    for (int row = 0; row < image.height; ++row) {
        for (int col = 0; col < W; ++col) {
            const size_t from = (static_cast<size_t>(row) * W + col) * 3;
            const size_t to = (static_cast<size_t>(row) * W + (col + W / 2) % W) * 3;
            for (int c = 0; c < 3; ++c) out.pixels[to + c] = image.pixels[from + c];
        }
    }
    return out;
}

void BM_SheetLookRenders(benchmark::State& state) {
    const std::string dir = testing::TestOutputDirectory();
    if (dir.empty()) {
        state.SkipWithError("HELIO_TEST_OUTPUT_DIR is not set");
        return;
    }
    const ParallelForFn pf = Pool(8).AsParallelFor(16);
    for (auto _ : state) {
        const std::vector<Look> looks = SheetLooks();
        std::vector<double> scales;
        for (const Look& look : looks) {
            SkyImage image;
            const bool rendered = RenderSkyImage(look.settings, image, pf);
            const double scale = look.exposureOf >= 0 ? scales[static_cast<size_t>(look.exposureOf)]
                                                      : testing::AutoExposure(image);
            scales.push_back(scale);
            if (!rendered || !testing::WriteSkyLook(image, dir + "/" + look.name, scale) ||
                (look.rolled &&
                 !testing::WriteSkyLook(Rolled(image), dir + "/" + look.name + "_seam", scale))) {
                state.SkipWithError("render or write failed");
                return;
            }
        }
    }
}
BENCHMARK(BM_SheetLookRenders)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace helio
