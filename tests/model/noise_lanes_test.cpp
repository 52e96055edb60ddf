// The lane noise against the scalar noise, bit for bit, over a table of points that mixes
// ordinary coordinates with integers and their neighbours, denormals, floors beyond the int32
// range, infinities and NaN; for 8 and 16 lanes and for each instruction set the loader may
// pick for a caller built with vector clones (AVX-512, AVX2, the x86-64 baseline). Each
// instruction set gets its own copy of the lane loops, compiled for that target the way a
// clone is; the ones this CPU cannot run are skipped.
#include "model/clouds/noise_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "model/clouds/noise.h"
#include "model/vector_lanes.h"
#include "tests/support/density_instruction_sets.h"

namespace helio {
namespace {

constexpr int kTablePoints = 4096;  // a multiple of 16

enum class NoiseFn { kGradient, kFbm, kWorleyF1, kWorleyF1F2, kWorleyFbm };

struct Points {
    std::vector<float> x, y, z;
};

// One run of a lane function over the whole table, kLanes points per call.
struct LaneJob {
    NoiseFn fn;
    int lanes;  // 8 or 16
    const Points* points;
    uint32_t seed;  // the int32 seed of Fbm and WorleyFbm as its bits
    int octaves;
    float* out;
    float* out2;  // F2 of WorleyF1F2
};

template <int N>
HELIO_ALWAYS_INLINE void RunLanes(const LaneJob& job) {
    const float* x = job.points->x.data();
    const float* y = job.points->y.data();
    const float* z = job.points->z.data();
    const int32_t signedSeed = static_cast<int32_t>(job.seed);
    for (int i = 0; i < kTablePoints; i += N) {
        switch (job.fn) {
            case NoiseFn::kGradient:
                GradientNoiseLanes<N>(x + i, y + i, z + i, job.seed, job.out + i);
                break;
            case NoiseFn::kFbm:
                FbmLanes<N>(x + i, y + i, z + i, job.octaves, signedSeed, job.out + i);
                break;
            case NoiseFn::kWorleyF1:
                WorleyF1Lanes<N>(x + i, y + i, z + i, job.seed, job.out + i);
                break;
            case NoiseFn::kWorleyF1F2:
                WorleyF1F2Lanes<N>(x + i, y + i, z + i, job.seed, job.out + i, job.out2 + i);
                break;
            case NoiseFn::kWorleyFbm:
                WorleyFbmLanes<N>(x + i, y + i, z + i, signedSeed, job.out + i);
                break;
        }
    }
}

HELIO_ALWAYS_INLINE void RunJob(const LaneJob& job) {
    if (job.lanes == 16) {
        RunLanes<16>(job);
    } else {
        RunLanes<8>(job);
    }
}

// The same lane loops compiled for each target of HELIO_VECTOR_CLONES, plus the caller's own
// clone as the loader picks it.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("arch=x86-64-v4"))) void RunAvx512(const LaneJob& job) {
    RunJob(job);
}
__attribute__((target("avx2"))) void RunAvx2(const LaneJob& job) {
    RunJob(job);
}
#endif
void RunBaseline(const LaneJob& job) {
    RunJob(job);
}
HELIO_VECTOR_CLONES void RunCloned(const LaneJob& job) {
    RunJob(job);
}

struct InstructionSet {
    const char* name;
    bool (*supported)();
    void (*run)(const LaneJob&);
};

void PrintTo(const InstructionSet& isa, std::ostream* os) {
    *os << isa.name;
}

const InstructionSet kInstructionSets[] = {
#if defined(__GNUC__) && defined(__x86_64__)
    {"Avx512", testing::CpuRunsAvx512, RunAvx512},
    {"Avx2", testing::CpuRunsAvx2, RunAvx2},
#endif
    {"Baseline", testing::CpuRunsBaseline, RunBaseline},
    {"LoaderPick", testing::CpuRunsBaseline, RunCloned},
};

// A deterministic table. Each coordinate is drawn on its own, so that the special values
// meet each other and ordinary values in every combination.
Points MakePoints() {
    uint64_t state = 0x853C49E6748FEA9Bull;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t xorShifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
        const uint32_t rot = static_cast<uint32_t>(state >> 59);
        return (xorShifted >> rot) | (xorShifted << ((32u - rot) & 31u));
    };
    auto uniform = [&next](float lo, float hi) {
        return lo + (hi - lo) * (static_cast<float>(next() >> 8) * (1.0f / 16777216.0f));
    };
    constexpr float kFloatInf = std::numeric_limits<float>::infinity();
    const float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
    const float kSpecial[] = {
        kFloatInf,     -kFloatInf,     kFloatNaN,     -kFloatNaN,     1e9f,
        -1e9f,         3e9f,           -3e9f,         1e30f,          -1e30f,
        FLT_MAX,       -FLT_MAX,       2147483648.0f, -2147483648.0f,  // +-2^31: just out of, and
                                                                       // just in, the int32 range
        2147483520.0f, -2147483904.0f,                                 // the floats beside them
        8388608.0f,    8388607.5f,     -8388607.5f,   16777216.0f,    -16777215.0f,
        1e7f + 0.5f,   0.0f,           -0.0f,         FLT_TRUE_MIN,   -FLT_TRUE_MIN,
        1e-40f,        -1e-40f,        FLT_MIN,       -FLT_MIN,
    };
    auto coordinate = [&]() -> float {
        const uint32_t kind = next() % 20;
        if (kind < 9) return uniform(-300.0f, 300.0f);
        if (kind < 11) return uniform(-1e5f, 1e5f);
        if (kind < 15) {
            // An integer, or its float neighbours, or a step of 2^-20 beside it.
            const float n = std::floor(uniform(-100.0f, 100.0f));
            switch (next() % 5) {
                case 0:
                    return n;
                case 1:
                    return std::nextafter(n, kFloatInf);
                case 2:
                    return std::nextafter(n, -kFloatInf);
                case 3:
                    return n + 0x1p-20f;
                default:
                    return n - 0x1p-20f;
            }
        }
        if (kind < 19) return kSpecial[next() % std::size(kSpecial)];
        return std::bit_cast<float>(next());  // any bit pattern, NaN payloads included
    };
    Points p;
    for (std::vector<float>* axis : {&p.x, &p.y, &p.z}) axis->resize(kTablePoints);
    for (int i = 0; i < kTablePoints; ++i) {
        p.x[i] = coordinate();
        p.y[i] = coordinate();
        p.z[i] = coordinate();
    }
    return p;
}

const Points& Table() {
    static const Points points = MakePoints();
    return points;
}

// Compares the lane outputs with the scalar ones bit for bit; lists the first few misses.
void ExpectSameBits(const std::vector<float>& expected, const std::vector<float>& actual,
                    const std::string& what) {
    const Points& p = Table();
    int misses = 0;
    std::ostringstream first;
    first << std::hexfloat;
    for (int i = 0; i < kTablePoints; ++i) {
        if (std::bit_cast<uint32_t>(expected[i]) == std::bit_cast<uint32_t>(actual[i])) continue;
        if (++misses <= 5) {
            first << "\n  point " << i << " (" << p.x[i] << ", " << p.y[i] << ", " << p.z[i]
                  << "): scalar " << expected[i] << ", lanes " << actual[i];
        }
    }
    EXPECT_EQ(0, misses) << what << first.str();
}

struct ScalarJob {
    NoiseFn fn;
    uint32_t seed;
    int octaves;
};

// The scalar functions over the table: (value, F2 for WorleyF1F2).
std::pair<std::vector<float>, std::vector<float>> Scalar(const ScalarJob& job) {
    const Points& p = Table();
    std::vector<float> out(kTablePoints), out2(kTablePoints);
    const int32_t signedSeed = static_cast<int32_t>(job.seed);
    for (int i = 0; i < kTablePoints; ++i) {
        const float x = p.x[i], y = p.y[i], z = p.z[i];
        switch (job.fn) {
            case NoiseFn::kGradient:
                out[i] = GradientNoise(x, y, z, job.seed);
                break;
            case NoiseFn::kFbm:
                out[i] = Fbm(x, y, z, job.octaves, signedSeed);
                break;
            case NoiseFn::kWorleyF1:
                out[i] = WorleyF1(x, y, z, job.seed);
                break;
            case NoiseFn::kWorleyF1F2:
                WorleyF1F2(x, y, z, job.seed, out[i], out2[i]);
                break;
            case NoiseFn::kWorleyFbm:
                out[i] = WorleyFbm(x, y, z, signedSeed);
                break;
        }
    }
    return {out, out2};
}

// Seeds as unsigned bits: 0, all ones (-1 as an int32 seed), the sign bit alone (INT32_MIN),
// INT32_MAX, a negative seed whose octave seeds cross zero, and two ordinary ones.
constexpr uint32_t kTableSeeds[] = {0u,          0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu,
                                    0xFFFFFFBBu, 7u,          2654435769u};

class NoiseLanesTest : public ::testing::TestWithParam<InstructionSet> {
  protected:
    void SetUp() override {
        if (!GetParam().supported()) {
            GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " code";
        }
    }

    // The lane function of job against the scalar one, for 8 and for 16 lanes.
    void ExpectMatchesScalar(const ScalarJob& job) {
        const auto [expected, expected2] = Scalar(job);
        for (int lanes : {8, 16}) {
            std::vector<float> out(kTablePoints, -7.0f), out2(kTablePoints, -7.0f);
            GetParam().run(
                {job.fn, lanes, &Table(), job.seed, job.octaves, out.data(), out2.data()});
            std::ostringstream what;
            what << lanes << " lanes, seed 0x" << std::hex << job.seed << std::dec << ", octaves "
                 << job.octaves;
            ExpectSameBits(expected, out, what.str());
            if (job.fn == NoiseFn::kWorleyF1F2)
                ExpectSameBits(expected2, out2, what.str() + ", F2");
        }
    }
};

TEST_P(NoiseLanesTest, GradientNoiseMatchesScalar) {
    for (uint32_t seed : kTableSeeds) ExpectMatchesScalar({NoiseFn::kGradient, seed, 0});
}

TEST_P(NoiseLanesTest, FbmMatchesScalarForEveryOctaveCount) {
    for (uint32_t seed : kTableSeeds) {
        for (int octaves = 1; octaves <= 14; ++octaves) {
            ExpectMatchesScalar({NoiseFn::kFbm, seed, octaves});
        }
    }
}

TEST_P(NoiseLanesTest, WorleyF1MatchesScalar) {
    for (uint32_t seed : kTableSeeds) ExpectMatchesScalar({NoiseFn::kWorleyF1, seed, 0});
}

TEST_P(NoiseLanesTest, WorleyF1F2MatchesScalar) {
    for (uint32_t seed : kTableSeeds) ExpectMatchesScalar({NoiseFn::kWorleyF1F2, seed, 0});
}

TEST_P(NoiseLanesTest, WorleyFbmMatchesScalar) {
    for (uint32_t seed : kTableSeeds) ExpectMatchesScalar({NoiseFn::kWorleyFbm, seed, 0});
}

INSTANTIATE_TEST_SUITE_P(Isa, NoiseLanesTest, ::testing::ValuesIn(kInstructionSets),
                         ::testing::PrintToStringParamName());

// The outputs may be the inputs: each lane reads its point before any lane is written.
TEST(NoiseLanesInPlaceTest, OutputOverwritingTheInput) {
    const Points& p = Table();
    float x[16], y[16], z[16];
    for (int k = 0; k < 16; ++k) {
        x[k] = p.x[k];
        y[k] = p.y[k];
        z[k] = p.z[k];
    }
    float expected[16];
    for (int k = 0; k < 16; ++k) expected[k] = Fbm(x[k], y[k], z[k], 5, 3);
    FbmLanes<16>(x, y, z, 5, 3, x);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(std::bit_cast<uint32_t>(expected[k]), std::bit_cast<uint32_t>(x[k])) << k;
    }
}

}  // namespace
}  // namespace helio
