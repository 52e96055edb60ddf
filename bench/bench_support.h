// What the model benchmarks share: the image width most of them run at, their worker pools,
// made once for the whole benchmark binary, and the renders they write out to look at.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/sky_settings.h"
#include "tests/support/png_writer.h"
#include "tests/support/sky_fixtures.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace helio::bench {

// The benchmark's own width, or HELIO_BENCH_RESOLUTION (at least 64) for a quicker look (a
// profile, a count).
inline int32_t BenchResolution(int32_t resolution = 4096) {
    const char* r = std::getenv("HELIO_BENCH_RESOLUTION");
    const int v = r ? std::atoi(r) : 0;
    return v >= 64 ? v : resolution;
}

// A pool of one worker thread for threads == 1, else of eight.
inline testing::ThreadPool& BenchPool(int threads) {
    static testing::ThreadPool one(1);
    static testing::ThreadPool eight(8);
    return threads == 1 ? one : eight;
}

// What a stage benchmark starts from: the settings, stage 0's quantities for an image of their
// resolution with a zeroed sky-view table, the sky rows' projection, and a black image.
struct BenchStageScene {
    SkySettings settings;
    RenderQuantities q;
    SkyImage image;

    explicit BenchStageScene(const SkySettings& s) : settings(s) {
        const int W = s.resolution;
        q = ComputeRenderQuantities(settings, W, W / 2);
        q.skyView.entries.assign(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns,
                                 {});
        PrepareSkyRows(settings, q);
        image = testing::BlackSkyImage(W);
    }
};

// A render to look at: its file name (without extension) and its settings.
struct BenchLook {
    const char* name;
    SkySettings settings;
};

// Renders every look on eight threads and writes each as HDR and tone-mapped PNG under
// HELIO_TEST_OUTPUT_DIR; the benchmark is skipped when that is not set, and stops with an
// error at the first render or write that fails.
inline void RenderBenchLooks(benchmark::State& state, const std::vector<BenchLook>& looks) {
    const std::string dir = testing::TestOutputDirectory();
    if (dir.empty()) {
        state.SkipWithError("HELIO_TEST_OUTPUT_DIR is not set");
        return;
    }
    const ParallelForFn pf = BenchPool(8).AsParallelFor(16);
    for (auto _ : state) {
        for (const BenchLook& look : looks) {
            SkyImage image;
            if (!RenderSkyImage(look.settings, image, pf) ||
                !testing::WriteSkyLook(image, dir + "/" + look.name)) {
                state.SkipWithError("render or write failed");
                return;
            }
        }
    }
}

}  // namespace helio::bench
