// The shader's colour output against the bare image sampler, both from 8 threads at once; render
// preparation while 0, 8 or 1024 threads sample the shader; and the default HDR export at
// 4096 x 2048 end to end with its split into render, encode and write. Linux only (thread
// affinities of the sampling benchmark).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "host/host_api_table.h"
#include "host/host_context.h"
#include "host/host_file.h"
#include "host/sdk/c4d_main.h"
#include "host/sdk/host_ops.h"
#include "model/render.h"
#include "model/sky_image_io.h"
#include "plugin/hdr_export.h"
#include "plugin/helioscape_shader.h"
#include "plugin/plugin_ids.h"
#include "plugin/shader_parameters.h"
#include "tests/support/sampler_cpus.h"

namespace helio {
namespace {

struct Scene {
    HostContext host{8};
    HostApi api = standin::MakeHostApi(host);
    std::unique_ptr<HostDocument> document;
    HostNode* node = nullptr;

    Scene() {
        char module[] = HELIO_RESOURCE_DIR "/../helioscape.so";
        c4d_main(ENTRYMSG_INIT, &api, module, nullptr);
        c4d_main(ENTRYMSG_PLUGIN_MESSAGE,
                 reinterpret_cast<void*>(intptr_t{PLUGINMSG_RESOURCE_INIT}), nullptr, nullptr);
        c4d_main(ENTRYMSG_START, nullptr, nullptr, nullptr);
        document = standin::NewDocument(host);
        node = standin::AddShader(*standin::AddMaterial(*document, "Sky"), HELIOSCAPE_SHADER_ID);
        // Clear sky: the cloud layer's own cost is measured by the cloud benchmarks.
        WriteFloatParam(GetNodeContainer(node), HELIOSCAPE_CLOUD_COVER, 0.0);
        WriteBoolParam(GetNodeContainer(node), HELIOSCAPE_GPU_CLOUDS, false);
    }
    HelioscapeShader& Shader() { return *static_cast<HelioscapeShader*>(node->data); }
};

Scene& SharedScene() {
    static Scene scene;
    return scene;
}

// A sampled table of 1024 x 512 (resolution code 0), prepared once.
const ImageTable& PreparedTable() {
    static const ImageTable* table = [] {
        Scene& s = SharedScene();
        WriteInt32Param(GetNodeContainer(s.node), HELIOSCAPE_RESOLUTION, 0);
        RenderPassInfo pass;
        pass.renderTime = HostTime{1.0, 1.0};
        s.Shader().PrepareRender(s.node, pass);
        return s.Shader().PublishedTable();
    }();
    return *table;
}

constexpr int kSamplesPerIteration = 1024;

template <class SampleFn>
void SampleLoop(benchmark::State& state, SampleFn sample) {
    uint32_t x = 12345u + static_cast<uint32_t>(state.thread_index()) * 7919u;
    double sink = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kSamplesPerIteration; ++i) {
            x = x * 1664525u + 1013904223u;  // LCG: spread over the image
            const double u = (x >> 8) * (1.0 / 16777216.0);
            const double v = ((x * 2654435761u) >> 8) * (1.0 / 16777216.0);
            sink += sample(u, v);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}

void BM_SampleColor(benchmark::State& state) {
    PreparedTable();
    Scene& s = SharedScene();
    SampleLoop(state, [&](double u, double v) {
        return s.Shader().SampleColor(s.node, ColorSample{u, v, 1.0}).y;
    });
}
BENCHMARK(BM_SampleColor)->Threads(8)->UseRealTime();

void BM_SampleSkyImage(benchmark::State& state) {
    const SkyImage& image = *PreparedTable().entryImage[0];
    SampleLoop(state, [&](double u, double v) { return SampleSkyImage(image, u, v).y; });
}
BENCHMARK(BM_SampleSkyImage)->Threads(8)->UseRealTime();

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Render preparation of a new time (a cache miss: a night sky of 1024 x 512 is rendered and
// published, the table two publications old retired) while range(0) threads sample the shader
// without pause on a quarter of the CPUs (testing::SamplerCpus). With range(1) = 0 the threads
// only spin on the same CPUs without sampling: what so many busy threads cost the machine's
// scheduler, apart from the shader.
void BM_PrepareWhileSampling(benchmark::State& state) {
    Scene& s = SharedScene();
    static HostNode* node = [&s] {
        HostNode* n =
            standin::AddShader(*standin::AddMaterial(*s.document, "Night"), HELIOSCAPE_SHADER_ID);
        HostContainer* c = GetNodeContainer(n);
        WriteInt32Param(c, HELIOSCAPE_RESOLUTION, 0);
        WriteFloatParam(c, HELIOSCAPE_CLOUD_COVER, 0.0);
        WriteBoolParam(c, HELIOSCAPE_GPU_CLOUDS, false);
        WriteInt32Param(c, HELIOSCAPE_SUN_MODE, 1);
        WriteFloatParam(c, HELIOSCAPE_SUN_ELEVATION, -1.0);
        WriteBoolParam(c, HELIOSCAPE_MOON_ENABLED, false);
        return n;
    }();
    auto& shader = *static_cast<HelioscapeShader*>(node->data);
    static double time = 0.0;
    RenderPassInfo pass;
    pass.renderTime = HostTime{time++, 1.0};
    shader.PrepareRender(node, pass);  // starts the job system's workers, if not yet running

    const testing::SamplerCpus cpus;
    const int samplers = static_cast<int>(state.range(0));
    const bool sampling = state.range(1) != 0;
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<long> samples{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < samplers; ++r) {
        threads.emplace_back([&, r] {
            go.wait(false);  // every thread is made before any of them crowds its CPUs
            uint32_t x = 12345u + static_cast<uint32_t>(r) * 7919u;
            long n = 0;
            double sink = 0.0;
            constexpr long kCountEvery = 256;
            while (!stop.load(std::memory_order_relaxed)) {
                x = x * 1664525u + 1013904223u;
                const double u = (x >> 8) * (1.0 / 16777216.0);
                const double v = ((x * 2654435761u) >> 8) * (1.0 / 16777216.0);
                if (sampling) {
                    sink += shader.SampleColor(node, ColorSample{u, v, 0.0}).y;  // newest image
                } else {
                    sink += u * v;
                    benchmark::DoNotOptimize(sink);
                }
                if (n++ == 0) {
                    started.fetch_add(1);
                    cpus.Enter();
                }
                if (n % kCountEvery == 0) samples.fetch_add(kCountEvery, std::memory_order_relaxed);
            }
            benchmark::DoNotOptimize(sink);
        });
    }
    go.store(true);
    go.notify_all();
    while (started.load() < samplers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all moved to their CPUs

    const auto t0 = std::chrono::steady_clock::now();
    const long samplesBefore = samples.load();
    for (auto _ : state) {
        pass.renderTime = HostTime{time++, 1.0};
        if (shader.PrepareRender(node, pass) != INITRENDERRESULT_OK) state.SkipWithError("render");
    }
    const double elapsed = Seconds(t0, std::chrono::steady_clock::now());
    const long sampled = samples.load() - samplesBefore;
    stop.store(true);
    for (std::thread& t : threads) t.join();
    state.counters["samples_per_s"] = static_cast<double>(sampled) / elapsed;
}
BENCHMARK(BM_PrepareWhileSampling)
    ->ArgNames({"threads", "sampling"})
    ->Args({0, 1})
    ->Args({8, 1})
    ->Args({1024, 1})
    ->Args({8, 0})
    ->Args({1024, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every default except the cloud cover (clear sky), frame 0, 4096 x 2048.
void BM_DefaultExport4096(benchmark::State& state) {
    Scene& s = SharedScene();
    HostContainer* c = GetNodeContainer(s.node);
    WriteInt32Param(c, HELIOSCAPE_RESOLUTION, 2);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "helio-export-bench";
    std::filesystem::create_directories(folder);
    WriteFilenameParam(c, HELIOSCAPE_EXPORT_FOLDER,
                       FilenameFromString(HostString(folder.string())));
    double render = 0, encode = 0, write = 0, total = 0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        const auto t0 = Clock::now();
        HostString error;
        if (!ExportHdrFrame(c, 0, 0.0, error)) state.SkipWithError(error.Utf8().c_str());
        const auto t1 = Clock::now();
        // The same three steps again, timed one by one.
        SkyImage image;
        RenderSkyImage(ReadSkySettings(c, 0.0), image, HostParallelForFn());
        const auto t2 = Clock::now();
        std::vector<uint8_t> bytes;
        EncodeHdr(image, bytes, HostParallelForFn());
        const auto t3 = Clock::now();
        HostFile file;
        standin::OpenForWrite(file, (folder / "split.hdr").string());
        standin::WriteBytes(file, bytes.data(), static_cast<int64_t>(bytes.size()));
        standin::Close(file);
        const auto t4 = Clock::now();
        total += Seconds(t0, t1);
        render += Seconds(t1, t2);
        encode += Seconds(t2, t3);
        write += Seconds(t3, t4);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["export_s"] = total / n;
    state.counters["render_s"] = render / n;
    state.counters["encode_s"] = encode / n;
    state.counters["write_s"] = write / n;
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DefaultExport4096)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace helio
