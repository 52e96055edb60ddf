// Cost of one call of each cloud noise function on one thread. The points walk a long
// irregular path, so that no two calls share a lattice cell pattern the branch predictor could
// learn.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "model/clouds/noise.h"

namespace {

struct Point {
    float x, y, z;
};

// 4096 points spread over a few hundred cells in every direction, both signs.
const std::array<Point, 4096>& Points() {
    static const std::array<Point, 4096> points = [] {
        std::array<Point, 4096> p{};
        uint32_t s = 12345u;
        for (Point& q : p) {
            auto next = [&s] {
                s = s * 747796405u + 2891336453u;
                return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
            };
            q = {next() * 600.0f - 300.0f, next() * 80.0f - 40.0f, next() * 600.0f - 300.0f};
        }
        return p;
    }();
    return points;
}

template <typename Fn>
void Run(benchmark::State& state, Fn fn) {
    const auto& points = Points();
    size_t i = 0;
    for (auto _ : state) {
        const Point& p = points[i];
        benchmark::DoNotOptimize(fn(p));
        i = (i + 1) & (points.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LatticeHash(benchmark::State& state) {
    Run(state, [](const Point& p) {
        return helio::LatticeHash(static_cast<int32_t>(p.x), static_cast<int32_t>(p.y),
                                  static_cast<int32_t>(p.z), 7u);
    });
}
BENCHMARK(BM_LatticeHash);

void BM_GradientNoise(benchmark::State& state) {
    Run(state, [](const Point& p) { return helio::GradientNoise(p.x, p.y, p.z, 7u); });
}
BENCHMARK(BM_GradientNoise);

void BM_Fbm(benchmark::State& state) {
    const int octaves = static_cast<int>(state.range(0));
    Run(state, [octaves](const Point& p) { return helio::Fbm(p.x, p.y, p.z, octaves, 7); });
}
BENCHMARK(BM_Fbm)->Arg(2)->Arg(3)->Arg(5);

void BM_WorleyF1(benchmark::State& state) {
    Run(state, [](const Point& p) { return helio::WorleyF1(p.x, p.y, p.z, 7u); });
}
BENCHMARK(BM_WorleyF1);

void BM_WorleyF1F2(benchmark::State& state) {
    Run(state, [](const Point& p) {
        float f1 = 0.0f, f2 = 0.0f;
        helio::WorleyF1F2(p.x, p.y, p.z, 7u, f1, f2);
        return f1 + f2;
    });
}
BENCHMARK(BM_WorleyF1F2);

void BM_WorleyFbm(benchmark::State& state) {
    Run(state, [](const Point& p) { return helio::WorleyFbm(p.x, p.y, p.z, 7); });
}
BENCHMARK(BM_WorleyFbm);

}  // namespace
