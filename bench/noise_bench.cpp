// Cost of one call of each cloud noise function on one thread, and of the same values computed
// 8 or 16 at a time in vector lanes. The points walk a long irregular path, so that no two
// calls share a lattice cell pattern the branch predictor could learn. The ns_per_value
// counter compares the two.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "model/clouds/noise.h"
#include "model/clouds/noise_lanes.h"
#include "model/vector_lanes.h"

namespace {

struct Point {
    float x, y, z;
};

// 4096 points spread over a few hundred cells in every direction, both signs.
const std::array<Point, 4096>& Points() {
    // The table is built once, on the first call, and reused after; the fixed seed gives the same
    // 4096 points on every run.
    static const std::array<Point, 4096> points = [] {
        std::array<Point, 4096> p{};
        uint32_t s = 12345u;
        for (Point& q : p) {
            auto next = [&s] {
                // A 32-bit linear congruential step that wraps modulo 2^32. Its top 24 bits scaled
                // by 2^-24 give a float in [0, 1): the largest, 16777215, gives 0.99999994, and
                // 24-bit integers convert to float exactly.
                s = s * 747796405u + 2891336453u;
                return static_cast<float>(s >> 8) * (1.0f / 16777216.0f);
            };
            // x and z fall in [-300, 300) and y only in [-40, 40), so the points spread far wider
            // horizontally than vertically.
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
    // One noise value is taken per benchmark iteration, so the timing includes the loop and the
    // table lookup.
    for (auto _ : state) {
        const Point& p = points[i];
        benchmark::DoNotOptimize(fn(p));
        // The mask works only because the table size is a power of two: index 4095 goes back to 0.
        i = (i + 1) & (points.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
    // With kIsRate and kInvert the counter reports elapsed time divided by iterations, which is
    // seconds per value. BM_NoiseBatch reports the same counter, so the two can be compared.
    state.counters["s_per_value"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LatticeHash(benchmark::State& state) {
    Run(state, [](const Point& p) {
        // The casts truncate toward zero, so -0.9 and 0.9 both fall in cell 0, and the cells near
        // zero are hit twice as often.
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
        // The sum keeps both outputs in use, so neither of them can be dropped.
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

// Scalar against lanes on equal terms: each iteration computes kBatch values of the table, the
// scalar functions one point after the other (as the current callers do), the lane functions
// 8 or 16 points per call inside a caller built with the vector clones.
constexpr int kBatch = 256;

// A structure-of-arrays copy of Points(). Batches start at multiples of 256 and lane groups at
// multiples of N, so every group starts at a 32-byte boundary (N = 8) or a 64-byte boundary (N =
// 16) of these arrays.
struct PointLanes {
    alignas(64) float x[4096];
    alignas(64) float y[4096];
    alignas(64) float z[4096];
};

const PointLanes& Lanes() {
    // Built once, on the first call; it calls Points(), which builds the point table first if
    // needed.
    static const PointLanes lanes = [] {
        PointLanes l{};
        for (size_t i = 0; i < Points().size(); ++i) {
            l.x[i] = Points()[i].x;
            l.y[i] = Points()[i].y;
            l.z[i] = Points()[i].z;
        }
        return l;
    }();
    return lanes;
}

enum class NoiseFn { kGradient, kFbm5, kWorleyF1, kWorleyF1F2, kWorleyFbm };

__attribute__((noinline)) void ScalarBatch(NoiseFn fn, int first, float* out, float* out2) {
    const PointLanes& p = Lanes();
    // The function is chosen per point inside the loop, and the results go to out[0..255].
    for (int i = first; i < first + kBatch; ++i) {
        switch (fn) {
            case NoiseFn::kGradient:
                out[i - first] = helio::GradientNoise(p.x[i], p.y[i], p.z[i], 7u);
                break;
            case NoiseFn::kFbm5:
                out[i - first] = helio::Fbm(p.x[i], p.y[i], p.z[i], 5, 7);
                break;
            case NoiseFn::kWorleyF1:
                out[i - first] = helio::WorleyF1(p.x[i], p.y[i], p.z[i], 7u);
                break;
            case NoiseFn::kWorleyF1F2:
                // This is the only case that writes out2. Both distances are stored straight into
                // the two output arrays.
                helio::WorleyF1F2(p.x[i], p.y[i], p.z[i], 7u, out[i - first], out2[i - first]);
                break;
            case NoiseFn::kWorleyFbm:
                out[i - first] = helio::WorleyFbm(p.x[i], p.y[i], p.z[i], 7);
                break;
        }
    }
}

template <int N>
HELIO_ALWAYS_INLINE void LaneBatch(NoiseFn fn, int first, float* out, float* out2) {
    const PointLanes& p = Lanes();
    // N must divide kBatch or the last group would run past out; with 8 lanes, i takes the values
    // 0, 8, …, 248.
    for (int i = 0; i < kBatch; i += N) {
        const float* x = p.x + first + i;
        const float* y = p.y + first + i;
        const float* z = p.z + first + i;
        switch (fn) {
            case NoiseFn::kGradient:
                helio::GradientNoiseLanes<N>(x, y, z, 7u, out + i);
                break;
            case NoiseFn::kFbm5:
                helio::FbmLanes<N>(x, y, z, 5, 7, out + i);
                break;
            case NoiseFn::kWorleyF1:
                helio::WorleyF1Lanes<N>(x, y, z, 7u, out + i);
                break;
            case NoiseFn::kWorleyF1F2:
                helio::WorleyF1F2Lanes<N>(x, y, z, 7u, out + i, out2 + i);
                break;
            case NoiseFn::kWorleyFbm:
                helio::WorleyFbmLanes<N>(x, y, z, 7, out + i);
                break;
        }
    }
}

__attribute__((noinline)) HELIO_VECTOR_CLONES void LaneBatchCloned(NoiseFn fn, int lanes, int first,
                                                                   float* out, float* out2) {
    // Any lanes value other than 16 takes the 8-lane path.
    if (lanes == 16) {
        LaneBatch<16>(fn, first, out, out2);
    } else {
        LaneBatch<8>(fn, first, out, out2);
    }
}

// lanes 0: the scalar functions.
void BM_NoiseBatch(benchmark::State& state, NoiseFn fn, int lanes) {
    // Each iteration holds one batch of results; out2 is written only by the WorleyF1F2 case.
    alignas(64) float out[kBatch];
    alignas(64) float out2[kBatch];
    int first = 0;
    for (auto _ : state) {
        if (lanes == 0) {
            ScalarBatch(fn, first, out, out2);
        } else {
            LaneBatchCloned(fn, lanes, first, out, out2);
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(out2);
        benchmark::ClobberMemory();
        // first walks 0, 256, …, 3840 and then wraps to 0, so 16 iterations cover the whole table.
        // first + kBatch never goes past 4096.
        first = (first + kBatch) & 4095;
    }
    // values counts single results, not batches, so s_per_value is per point here as it is in Run.
    const double values = static_cast<double>(state.iterations()) * kBatch;
    state.SetItemsProcessed(static_cast<int64_t>(values));
    state.counters["s_per_value"] =
        benchmark::Counter(values, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Registers three variants of each function: scalar (lanes 0), 8 lanes and 16 lanes, named with
// the suffixes _scalar, _lanes8 and _lanes16.
#define HELIO_NOISE_BATCH(name, fn)                                  \
    BENCHMARK_CAPTURE(BM_NoiseBatch, name##_scalar, NoiseFn::fn, 0); \
    BENCHMARK_CAPTURE(BM_NoiseBatch, name##_lanes8, NoiseFn::fn, 8); \
    BENCHMARK_CAPTURE(BM_NoiseBatch, name##_lanes16, NoiseFn::fn, 16)
HELIO_NOISE_BATCH(GradientNoise, kGradient);
HELIO_NOISE_BATCH(Fbm5, kFbm5);
HELIO_NOISE_BATCH(WorleyF1, kWorleyF1);
HELIO_NOISE_BATCH(WorleyF1F2, kWorleyF1F2);
HELIO_NOISE_BATCH(WorleyFbm, kWorleyFbm);

}  // namespace
