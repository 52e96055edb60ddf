// Star-map loading as a render sees it: the first call at a sky width decodes, reduces while
// reading and box-filters to the sky width; every later call at that width is a cache lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_api_table.h"
#include "host/host_context.h"
#include "host/sdk/c4d_main.h"
#include "plugin/moon_star_maps.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"

namespace {

constexpr int kMapWidth = 8192;
constexpr int kMapHeight = 4096;
constexpr int32_t kSkyWidth = 2048;

// One host with the plug-in's SDK connected, and an 8192 x 4096 PNG of a star-like field.
struct StarMapHost {
    StarMapHost() {
        std::vector<uint8_t> rgb(static_cast<size_t>(kMapWidth) * kMapHeight * 3);
        uint32_t state = 12345u;
        for (uint8_t& value : rgb) {
            state = state * 1664525u + 1013904223u;  // a dim field with scattered bright stars
            value = static_cast<uint8_t>((state >> 24) > 250 ? 255 : (state >> 29));
        }
        path = folder / "stars.png";
        written = helio::testing::WritePngFile(path, kMapWidth, kMapHeight, 3, rgb);
    }
    // Each benchmark connects its own table for its run.
    bool Connect() {
        return c4d_main(ENTRYMSG_INIT, &api, moduleFile.data(), nullptr) == ENTRYRESULT_OK;
    }
    static void Disconnect() { c4d_main(ENTRYMSG_END, nullptr, nullptr, nullptr); }

    HostContext host{4};
    HostApi api = standin::MakeHostApi(host);
    helio::testing::TempFolder folder;
    std::string moduleFile = folder / "helioscape.so";
    std::string path;
    bool written = false;
};

StarMapHost& Host() {
    static StarMapHost host;
    return host;
}

void BM_LoadAndReduceStarMap(benchmark::State& state) {
    StarMapHost& host = Host();
    if (!host.written || !host.Connect()) {
        state.SkipWithError("no star map file");
        return;
    }
    const HostFilename file{HostString(host.path)};
    for (auto _ : state) {
        helio::ResetSkyMapCaches();
        if (helio::GetStarMap(file, kSkyWidth) == nullptr) state.SkipWithError("not loaded");
    }
    helio::ResetSkyMapCaches();
    StarMapHost::Disconnect();
}
BENCHMARK(BM_LoadAndReduceStarMap)->Unit(benchmark::kMillisecond)->Iterations(5);

// Maps served from memory by the host's table: the plug-in's own share of a load (row reads into
// floats, the reduction while reading of a map wider than 8192, the mean luminance, the
// reduction to the sky width), without decoding. The argument is the map's width (height:
// half of it).
int32_t servedWidth = kMapWidth;
constexpr int kWidestServedMap = 16384;

void BM_LoadAndReduceStarMapWithoutDecoding(benchmark::State& state) {
    servedWidth = static_cast<int32_t>(state.range(0));
    static std::vector<float> row = [] {
        std::vector<float> texels(static_cast<size_t>(kWidestServedMap) * 3);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<float>(i % 11) * 0.1f;
        return texels;
    }();
    HostContext host{4};
    HostApi api = standin::MakeHostApi(host);
    api.allocBitmap = [](HostContext*) { return reinterpret_cast<HostBitmap*>(&row); };
    api.freeBitmap = [](HostContext*, HostBitmap*) {};
    api.loadBitmapFile = [](HostContext*, HostBitmap*, const char*, int32_t) -> int32_t {
        return IMAGERESULT_OK;
    };
    api.getBitmapSize = [](HostContext*, const HostBitmap*, int32_t* w, int32_t* h) {
        *w = servedWidth;
        *h = servedWidth / 2;
    };
    api.readBitmapRow = [](HostContext*, const HostBitmap*, int32_t, int32_t, int32_t count,
                           void* buffer, int32_t, int32_t) -> int32_t {
        std::memcpy(buffer, row.data(), sizeof(float) * 3 * static_cast<size_t>(count));
        return 1;
    };
    std::string moduleFile = "/nowhere/helioscape.so";
    if (c4d_main(ENTRYMSG_INIT, &api, moduleFile.data(), nullptr) != ENTRYRESULT_OK) {
        state.SkipWithError("not connected");
        return;
    }
    const HostFilename file{HostString("memory://stars")};
    for (auto _ : state) {
        helio::ResetSkyMapCaches();
        if (helio::GetStarMap(file, kSkyWidth) == nullptr) state.SkipWithError("not loaded");
    }
    helio::ResetSkyMapCaches();
    c4d_main(ENTRYMSG_END, nullptr, nullptr, nullptr);
}
BENCHMARK(BM_LoadAndReduceStarMapWithoutDecoding)
    ->Arg(kMapWidth)
    ->Arg(kWidestServedMap)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_CachedStarMap(benchmark::State& state) {
    StarMapHost& host = Host();
    if (!host.written || !host.Connect()) {
        state.SkipWithError("no star map file");
        return;
    }
    const HostFilename file{HostString(host.path)};
    helio::ResetSkyMapCaches();
    if (helio::GetStarMap(file, kSkyWidth) == nullptr) state.SkipWithError("not loaded");
    for (auto _ : state) benchmark::DoNotOptimize(helio::GetStarMap(file, kSkyWidth));
    helio::ResetSkyMapCaches();
    StarMapHost::Disconnect();
}
BENCHMARK(BM_CachedStarMap)->Unit(benchmark::kMicrosecond);

}  // namespace
