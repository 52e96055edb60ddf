// Lightning: the flash schedule per call, and building and drawing a type-2 channel into a
// 4096 x 2048 image on the driver's thread (target: at most 5 ms). BM_LightningLooks writes
// the images to look at (2048 x 1024, HDR and tone-mapped PNG) into HELIO_RENDER_OUTPUT_DIR:
// a night storm with a flash of each type and a manual flash, and a 3 s sequence at 25 fps
// with 30 flashes a minute: its contact sheet and the frames around the flashes. Run it with
// --benchmark_filter=BM_LightningLooks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/lightning.h"
#include "model/lightning_channel.h"
#include "model/render.h"
#include "tests/support/png_writer.h"
#include "tests/support/thread_pool.h"
#include "tests/support/tone_map.h"

namespace helio {
namespace {

void BM_LightningFlashAt(benchmark::State& state) {
    double t = 0.0;
    double sum = 0.0;
    for (auto _ : state) {
        const LightningFlash f = LightningFlashAt(t, 30.0, 7.0, 0);
        sum += f.intensity;
        t += 0.0137;  // a new time every call, so slots and flashes vary
        if (t > 600.0) t = 0.0;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_LightningFlashAt);

// The type-2 flash of a storm (base 860 m) at 8 km: what the driver's thread builds and
// draws after the composite.
FrameLightning TypeTwoFlash() {
    SkySettings s;
    s.flashIntensity = 1.0;
    s.flashAzimuth = 0.7;
    s.flashDistance = 8000.0;
    s.lightningType = 2;
    return ChooseFrameLightning(s, 860.0, 0.8, 1.0);
}

SkyImage BlackImage(int32_t W) {
    SkyImage image;
    image.width = W;
    image.height = W / 2;
    image.pixels.assign(static_cast<size_t>(W) * (W / 2) * 3, 0.0f);
    return image;
}

// Arg: 0 build and draw, 1 build only, 2 draw only.
void BM_TypeTwoChannel(benchmark::State& state) {
    const int part = static_cast<int>(state.range(0));
    const FrameLightning L = TypeTwoFlash();
    SkyImage image = BlackImage(4096);
    const SkyProjection projection{image.width, image.height, 0.0, 1.0};
    LightningChannel prebuilt;
    BuildBoltGeometry(prebuilt.polylines, L.boltStart, L.boltEnd, L.flash.seed, true);
    prebuilt.brightness = L.channelBrightness;
    prebuilt.cloudBase = 860.0;
    size_t segments = 0;
    for (const BoltPolyline& p : prebuilt.polylines) segments += p.points.size() - 1;
    for (auto _ : state) {
        if (part == 2) {
            DrawLightningChannel(prebuilt, projection, image);
        } else {
            LightningChannel channel;
            BuildBoltGeometry(channel.polylines, L.boltStart, L.boltEnd, L.flash.seed, true);
            channel.brightness = L.channelBrightness;
            channel.cloudBase = 860.0;
            if (part == 0) DrawLightningChannel(channel, projection, image);
            benchmark::DoNotOptimize(channel.polylines.data());
        }
        benchmark::ClobberMemory();
    }
    size_t lit = 0;
    for (size_t i = 0; i < image.pixels.size(); i += 3) lit += image.pixels[i + 2] > 0.0f;
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["lit_pixels"] = static_cast<double>(lit);
}
BENCHMARK(BM_TypeTwoChannel)
    ->ArgName("part")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Images to look at.

Vec3 Direction(double elevation, double azimuth) {
    return {std::sin(azimuth) * std::cos(elevation), std::sin(elevation),
            std::cos(azimuth) * std::cos(elevation)};
}

// Storm 0.8, rain 0.5, cover 0.7 on a moonless night.
SkySettings NightStorm() {
    SkySettings s;
    s.resolution = 2048;
    s.sunDir = Direction(-0.5, 1.0);
    s.moonEnabled = false;
    s.cloudCover = 0.7;
    s.storm = 0.8;
    s.rain = 0.5;
    return s;
}

// The upper half of an image, box-filtered down by `factor`, tone-mapped with `scale`.
std::vector<uint8_t> SkyThumbnail(const SkyImage& image, int factor, double scale, int& w, int& h) {
    w = image.width / factor;
    h = image.height / 2 / factor;
    SkyImage small;
    small.width = w;
    small.height = h;
    small.pixels.assign(static_cast<size_t>(w) * h * 3, 0.0f);
    for (int y = 0; y < h * factor; ++y) {
        for (int x = 0; x < w * factor; ++x) {
            for (int c = 0; c < 3; ++c) {
                small.pixels[(static_cast<size_t>(y / factor) * w + x / factor) * 3 + c] +=
                    image.pixels[(static_cast<size_t>(y) * image.width + x) * 3 + c] /
                    static_cast<float>(factor * factor);
            }
        }
    }
    return testing::ToneMap(small, scale);
}

void BM_LightningLooks(benchmark::State& state) {
    const char* dirVariable = std::getenv("HELIO_RENDER_OUTPUT_DIR");
    if (!dirVariable) {
        state.SkipWithError("HELIO_RENDER_OUTPUT_DIR is not set");
        return;
    }
    const std::string dir = dirVariable;
    const ParallelForFn parallelFor = testing::ThreadPool::Shared().AsParallelFor(16);
    for (auto _ : state) {
        // A flash is hundreds of times brighter than the moonless storm: the storm without a
        // flash gets its own exposure, every image with lightning that of the type-1 still,
        // so that brightness compares across the stills and the sequence flickers.
        SkyImage dark;
        RenderSkyImage(NightStorm(), dark, parallelFor);
        testing::WriteSkyLook(dark, dir + "/storm_no_flash");

        // Slot 11 of seed 0 at 30 a minute flashes at 5.7998 s toward azimuth 3.32 rad (at
        // 6.8 km, or 64.8 km as type 3); 10 ms after its start. The view is turned to it.
        struct Still {
            const char* name;
            int32_t type;
            bool manual;
        };
        const Still stills[] = {{"storm_type1_flash", 1, false},
                                {"storm_type2_flash", 2, false},
                                {"storm_type3_distant_flash", 3, false},
                                {"storm_manual_flash", 0, true}};
        double scale = 0.0;
        for (const Still& still : stills) {
            SkySettings s = NightStorm();
            if (still.manual) {
                s.flashIntensity = 1.0;
                s.flashAzimuth = 0.5;
                s.flashDistance = 5000.0;
                s.rotation = 0.5;
            } else {
                s.lightningRate = 30.0;
                s.lightningType = still.type;
                s.time = 5.81;
                s.rotation = 3.3212466711178803;
            }
            SkyImage image;
            const auto t0 = std::chrono::steady_clock::now();
            RenderSkyImage(s, image, parallelFor);
            state.counters[std::string(still.name) + "_s"] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (scale == 0.0) scale = testing::AutoExposure(image);
            testing::WriteSkyLook(image, dir + "/" + still.name, scale);
            testing::WritePng(dir + "/" + still.name + "_own_exposure.png", image.width,
                              image.height, 3,
                              testing::ToneMap(image, testing::AutoExposure(image)));
        }

        // 3 s at 25 fps, 30 flashes a minute, seed 0, the view turned south: every frame at
        // 512 x 256 for the contact sheet, the frames around the flashes also at 2048 x 1024.
        // Each frame's flash is printed.
        constexpr int kFrames = 75;
        constexpr int kColumns = 5;
        constexpr int kSheetResolution = 512;
        constexpr int kFactor = 2;
        const int fullFrames[] = {0, 20, 21, 22, 23, 24, 26, 30, 49, 50, 51, 55, 74};
        std::vector<uint8_t> sheet;
        int thumbW = 0, thumbH = 0;
        for (int frame = 0; frame < kFrames; ++frame) {
            SkySettings s = NightStorm();
            s.lightningRate = 30.0;
            s.rotation = kPi;
            s.time = frame / 25.0;
            const LightningFlash f = LightningFlashAt(s.time, 30.0, 0.0, 0);
            std::printf("frame %02d t=%.2f s: flash intensity %.4f type %d azimuth %.2f\n", frame,
                        s.time, f.intensity, f.type, f.azimuth);
            if (std::find(std::begin(fullFrames), std::end(fullFrames), frame) !=
                std::end(fullFrames)) {
                SkyImage image;
                RenderSkyImage(s, image, parallelFor);
                char name[64];
                std::snprintf(name, sizeof name, "/sequence_%02d", frame);
                testing::WriteSkyLook(image, dir + name, scale);
            }
            s.resolution = kSheetResolution;
            SkyImage small;
            RenderSkyImage(s, small, parallelFor);
            const std::vector<uint8_t> thumb = SkyThumbnail(small, kFactor, scale, thumbW, thumbH);
            if (sheet.empty()) {
                sheet.assign(static_cast<size_t>(thumbW) * kColumns * thumbH *
                                 ((kFrames + kColumns - 1) / kColumns) * 3,
                             0);
            }
            const int sx = (frame % kColumns) * thumbW;
            const int sy = (frame / kColumns) * thumbH;
            for (int y = 0; y < thumbH; ++y) {
                std::copy_n(
                    thumb.begin() + static_cast<ptrdiff_t>(y) * thumbW * 3, thumbW * 3,
                    sheet.begin() + (static_cast<ptrdiff_t>(sy + y) * thumbW * kColumns + sx) * 3);
            }
        }
        testing::WritePng(dir + "/sequence_contact_sheet.png", thumbW * kColumns,
                          thumbH * ((kFrames + kColumns - 1) / kColumns), 3, sheet);
    }
}
BENCHMARK(BM_LightningLooks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace helio
