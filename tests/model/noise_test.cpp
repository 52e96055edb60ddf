// The cloud noise functions: exact values (any change of rounding order changes some bits),
// lattice and feature-point properties, and inputs outside the domain.
#include "model/clouds/noise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace helio {
namespace {

// Reinterprets the float as its bits, so comparisons tell 0.0 from -0.0 and match NaNs by payload,
// where == calls the zeros equal and every NaN unequal.
uint32_t Bits(float v) {
    return std::bit_cast<uint32_t>(v);
}

// Compares floats bit for bit and prints both in hex on failure.
#define EXPECT_SAME_FLOAT(expected, actual) \
    EXPECT_EQ(Bits(expected), Bits(actual)) \
        << std::hexfloat << "expected " << (expected) << ", got " << (actual)

// One pinned case: a point and a seed, then each function's exact result there. The seed goes to
// GradientNoise and WorleyF1F2 as given, and to Fbm and WorleyFbm as its int32 reading.
struct PinnedNoise {
    float x, y, z;
    uint32_t seed;
    float gradient;  // GradientNoise
    float fbm5;      // Fbm, 5 octaves
    float f1, f2;    // WorleyF1F2
    float worleyFbm;
};

// Made by tools/noise_reference.py, an independent float32 emulation in Python; the hashes
// below come from it too.
constexpr PinnedNoise kPinnedNoise[] = {
    {0.3f, -1.7f, 2.25f, 0u, 0x1.8d41acp-2f, 0x1.08a15p-1f, 0x1.9c3ae2p-1f, 0x1.a65d16p-1f,
     0x1.36ab5p-2f},
    {-0.25f, 0.5f, 0.75f, 0u, 0x1.d41cp-4f, 0x1.f031c8p-2f, 0x1.58a7a8p-2f, 0x1.07c1acp-1f,
     0x1.4b9546p-1f},
    {12.5f, -3.125f, -7.75f, 0u, 0x1.6dbf6cp-4f, 0x1.e83b6ep-2f, 0x1.54f21cp-2f, 0x1.f1d65ap-2f,
     0x1.400ad8p-1f},
    {-100.3f, 45.6f, 0.01f, 0u, -0x1.4cbe6ap-2f, 0x1.863534p-2f, 0x1.83a356p-2f, 0x1.3fa532p-1f,
     0x1.196444p-1f},
    {1.1f, 2.2f, 3.3f, 0u, 0x1.fc952ep-4f, 0x1.3e52c4p-1f, 0x1.2478d4p-1f, 0x1.a69792p-1f,
     0x1.0c031ep-1f},
    {-0.001f, -0.999f, 0.5f, 0u, 0x1.fef9f8p-3f, 0x1.288b0cp-1f, 0x1.434f5ap-1f, 0x1.6f55eep-1f,
     0x1.cdd456p-2f},
    {7.77f, -0.33f, -12.9f, 0u, 0x1.09d2fap-2f, 0x1.1acfacp-1f, 0x1.ea1c3p-2f, 0x1.877cf8p-1f,
     0x1.d73848p-2f},
    {-3.5f, -2.5f, -1.5f, 0u, -0x1.0p-2f, 0x1.c08abcp-2f, 0x1.36d268p-1f, 0x1.38d48ap-1f,
     0x1.00a89ep-1f},
    {250.125f, -17.0625f, 33.3f, 0u, 0x1.3ef908p-4f, 0x1.33079p-1f, 0x1.0ad054p-1f, 0x1.a4c576p-1f,
     0x1.f83b08p-2f},
    {-4096.7f, 0.125f, 981.25f, 0u, 0x1.2dfd18p-6f, 0x1.fe7404p-2f, 0x1.d7a3c2p-3f, 0x1.1c68b6p-1f,
     0x1.8148f8p-1f},
    {0.9999f, 1e-05f, -0.0001f, 0u, 0x1.787ffep-14f, 0x1.0888dcp-1f, 0x1.8e32bcp-1f, 0x1.d2e6cep-1f,
     0x1.46089cp-2f},
    {-63.21f, 128.5f, -255.75f, 0u, -0x1.721042p-2f, 0x1.4deb94p-2f, 0x1.677efap-1f, 0x1.97c5c8p-1f,
     0x1.bc5e52p-2f},
    {0.3f, -1.7f, 2.25f, 1234567u, 0x1.240a2p-5f, 0x1.e9cfp-2f, 0x1.45a614p-2f, 0x1.284e6ap-1f,
     0x1.261092p-1f},
    {-0.25f, 0.5f, 0.75f, 1234567u, 0x1.8b07p-3f, 0x1.00a60ap-1f, 0x1.7efb52p-2f, 0x1.c4623ap-2f,
     0x1.30de48p-1f},
    {12.5f, -3.125f, -7.75f, 1234567u, -0x1.07cb7ep-2f, 0x1.be5874p-2f, 0x1.be1662p-2f,
     0x1.723996p-1f, 0x1.0d6a8cp-1f},
    {-100.3f, 45.6f, 0.01f, 1234567u, 0x1.76bebp-2f, 0x1.38db66p-1f, 0x1.0935aap-1f, 0x1.42831ep-1f,
     0x1.d5c1f2p-2f},
    {1.1f, 2.2f, 3.3f, 1234567u, -0x1.257efap-5f, 0x1.cd5204p-2f, 0x1.80026ep-3f, 0x1.0879d2p-1f,
     0x1.6b2066p-1f},
    {-0.001f, -0.999f, 0.5f, 1234567u, 0x1.008332p-2f, 0x1.44aaep-1f, 0x1.83ca7p-2f, 0x1.c9b522p-2f,
     0x1.2b9188p-1f},
    {7.77f, -0.33f, -12.9f, 1234567u, 0x1.cf3548p-2f, 0x1.236854p-1f, 0x1.42faa6p-1f,
     0x1.62df14p-1f, 0x1.b2355cp-2f},
    {-3.5f, -2.5f, -1.5f, 1234567u, 0x1.0p-2f, 0x1.1bd162p-1f, 0x1.a78692p-2f, 0x1.801514p-1f,
     0x1.22e9bap-1f},
    {250.125f, -17.0625f, 33.3f, 1234567u, 0x1.466ee4p-2f, 0x1.514f38p-1f, 0x1.5cafb2p-2f,
     0x1.2f321ap-1f, 0x1.4d9e94p-1f},
    {-4096.7f, 0.125f, 981.25f, 1234567u, 0x1.9d37eep-3f, 0x1.158126p-1f, 0x1.aa6402p-2f,
     0x1.d109a2p-2f, 0x1.18cfe4p-1f},
    {0.9999f, 1e-05f, -0.0001f, 1234567u, -0x1.cc8p-14f, 0x1.062accp-1f, 0x1.100af2p-1f,
     0x1.1c4e36p0f, 0x1.c7108cp-2f},
    {-63.21f, 128.5f, -255.75f, 1234567u, 0x1.3c63a6p-1f, 0x1.85e664p-1f, 0x1.6634a4p-1f,
     0x1.6f6b28p-1f, 0x1.e5d59p-2f},
};

TEST(NoiseTest, PinnedValuesAreExact) {
    for (const PinnedNoise& c : kPinnedNoise) {
        SCOPED_TRACE(::testing::Message()
                     << "at (" << c.x << ", " << c.y << ", " << c.z << ") seed " << c.seed);
        EXPECT_SAME_FLOAT(c.gradient, GradientNoise(c.x, c.y, c.z, c.seed));
        EXPECT_SAME_FLOAT(c.fbm5, Fbm(c.x, c.y, c.z, 5, static_cast<int32_t>(c.seed)));
        // Both outputs start at -1, a value no distance takes, so an output WorleyF1F2 leaves
        // unwritten fails the check instead of passing on a stale value.
        float f1 = -1.0f, f2 = -1.0f;
        WorleyF1F2(c.x, c.y, c.z, c.seed, f1, f2);
        EXPECT_SAME_FLOAT(c.f1, f1);
        EXPECT_SAME_FLOAT(c.f2, f2);
        // WorleyF1 alone must give the F1 of the pair bit for bit, so the single and paired paths
        // cannot round differently.
        EXPECT_SAME_FLOAT(c.f1, WorleyF1(c.x, c.y, c.z, c.seed));
        EXPECT_SAME_FLOAT(c.worleyFbm, WorleyFbm(c.x, c.y, c.z, static_cast<int32_t>(c.seed)));
    }
}

TEST(NoiseTest, LatticeHashValues) {
    struct Case {
        int32_t cx, cy, cz;
        uint32_t seed;
        uint32_t hash;
    };
    // The origin with seed 0 hashes to 0; the others pin the multipliers, the shifts and the
    // two's-complement reading of negative cells.
    constexpr Case kCases[] = {
        {0, 0, 0, 0u, 0u},
        {1, 0, 0, 0u, 0xB575B05Bu},
        {0, 1, 0, 0u, 0x349A633Du},
        {0, 0, 1, 0u, 0xAD696F08u},
        {0, 0, 0, 1u, 0x98F87620u},
        {-1, -1, -1, 0u, 0xE85B1D5Bu},
        {2147483647, -2147483647 - 1, 12345, 0xFFFFFFFFu, 0xCF44609Du},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.hash, LatticeHash(c.cx, c.cy, c.cz, c.seed))
            << c.cx << " " << c.cy << " " << c.cz << " seed " << c.seed;
    }
}

TEST(NoiseTest, GradientDotSelectsByLowFourBits) {
    // x, y, z are powers of two, so every sum and difference is exact and tells the gradient.
    const float x = 1.0f, y = 2.0f, z = 4.0f;
    // Traced: hash 0 gives x + y = 1 + 2 = 3, hash 4 gives x + z = 5, hash 8 gives y + z = 6 and
    // hash 3 gives -x - y = -3. Hashes 12 to 15 repeat the gradients of hashes 0, 1, 9 and 11.
    constexpr float kExpected[16] = {3, 1, -1, -3, 5, 3, -3, -5, 6, 2, -2, -6, 3, 1, 2, -6};
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(kExpected[k], GradientDot(k, x, y, z)) << "hash " << k;
        // 0xABCD0 has a zero low nibble, so it changes only the bits above the four that pick the
        // gradient.
        EXPECT_EQ(kExpected[k], GradientDot(k + 0xABCD0u, x, y, z)) << "high bits ignored " << k;
    }
}

TEST(NoiseTest, GradientDotIsTheTableExpressionBitForBit) {
    // The table's expressions as written, including the signs of zero results.
    using Expr = float (*)(float, float, float);
    const Expr kTable[16] = {
        [](float x, float y, float) { return x + y; },
        [](float x, float y, float) { return y - x; },
        [](float x, float y, float) { return x - y; },
        [](float x, float y, float) { return (-x) - y; },
        [](float x, float, float z) { return x + z; },
        [](float x, float, float z) { return z - x; },
        [](float x, float, float z) { return x - z; },
        [](float x, float, float z) { return (-x) - z; },
        [](float, float y, float z) { return y + z; },
        [](float, float y, float z) { return z - y; },
        [](float, float y, float z) { return y - z; },
        [](float, float y, float z) { return (-y) - z; },
        [](float x, float y, float) { return x + y; },
        [](float x, float y, float) { return y - x; },
        [](float, float y, float z) { return z - y; },
        [](float, float y, float z) { return (-y) - z; },
    };
    // Both signed zeros are needed because the written order decides the sign. With x = 0.0 and y
    // = -0.0, (-x) - y is +0.0, while -(x + y) would be -0.0.
    constexpr float kValues[] = {0.0f, -0.0f, 0.3f, -0.7f, 1.0f, -1.0f, 0.999999f, 1e-38f};
    for (uint32_t k = 0; k < 16; ++k) {
        for (float x : kValues) {
            for (float y : kValues) {
                for (float z : kValues) {
                    // ASSERT ends the test at the first of the 16 x 512 = 8192 combinations that
                    // differs, so one failure is reported rather than thousands.
                    ASSERT_EQ(Bits(kTable[k](x, y, z)), Bits(GradientDot(k, x, y, z)))
                        << "hash " << k << " at " << x << " " << y << " " << z;
                }
            }
        }
    }
}

TEST(NoiseTest, GradientNoiseIsZeroAtLatticePoints) {
    // The points mix signs and reach 65536 in magnitude, all with integer coordinates, under five
    // seeds. EXPECT_EQ against 0.0f also accepts -0.0, since == does not tell the zeros apart.
    constexpr float kPoints[][3] = {{0, 0, 0},        {1, 2, 3},          {-1, -2, -3}, {17, -5, 0},
                                    {-1000, 999, 12}, {65536, -65536, 3}, {-7, 0, 1}};
    constexpr uint32_t kSeeds[] = {0u, 1u, 7u, 1234567u, 0xFFFFFFFFu};
    for (uint32_t seed : kSeeds) {
        for (const auto& p : kPoints) {
            EXPECT_EQ(0.0f, GradientNoise(p[0], p[1], p[2], seed))
                << p[0] << " " << p[1] << " " << p[2] << " seed " << seed;
        }
    }
}

TEST(NoiseTest, GradientNoiseAtCellCentreWithSeedZero) {
    EXPECT_SAME_FLOAT(-0.125f, GradientNoise(0.5f, 0.5f, 0.5f, 0u));
}

TEST(NoiseTest, NegativeCoordinatesUseTheFloorCell) {
    // On the x axis through lattice points only the two corners along x contribute:
    // x = -0.25 lies in cell -1 with fraction 0.75 (truncation would give cell 0, -0.25).
    for (uint32_t seed : {0u, 3u, 99u}) {
        const float t = 0.75f;
        // The corner at cell -1 sees the point at offset 0.75, and the corner at cell 0 sees it at
        // 0.75 - 1 = -0.25; the y and z offsets are 0 for both.
        const float c0 = GradientDot(LatticeHash(-1, 0, 0, seed), t, 0.0f, 0.0f);
        const float c1 = GradientDot(LatticeHash(0, 0, 0, seed), t - 1.0f, 0.0f, 0.0f);
        const float u = NoiseFade(t);
        // The expected lerp is written as ((c1 - c0) * u) + c0, and GradientNoise has to reproduce
        // the rounding of exactly that order bit for bit.
        EXPECT_SAME_FLOAT(((c1 - c0) * u) + c0, GradientNoise(-0.25f, 0.0f, 0.0f, seed));
    }
    // The cellular noise sees the same cell: its nearest feature point of cell (-1, -1, -1)
    // is at distance 0 from itself.
    const uint32_t h = LatticeHash(-1, -1, -1, 5u);
    // Hash bits 0..9, 10..19 and 20..29 give the x, y and z offsets, the ten-bit fields checked
    // further down.
    const float px = -1.0f + FeatureOffset(h, 0);
    const float py = -1.0f + FeatureOffset(h, 10);
    const float pz = -1.0f + FeatureOffset(h, 20);
    EXPECT_EQ(0.0f, WorleyF1(px, py, pz, 5u));
}

TEST(NoiseTest, WorleyIsZeroAtFeaturePoints) {
    struct Cell {
        int32_t x, y, z;
        uint32_t seed;
    };
    constexpr Cell kCells[] = {
        {0, 0, 0, 0u}, {2, -3, 5, 9u}, {-40, 7, -1, 1234567u}, {1000, 1000, -1000, 77u}};
    for (const Cell& c : kCells) {
        const uint32_t h = LatticeHash(c.x, c.y, c.z, c.seed);
        // Offsets are multiples of 1/1024, so the point and its fraction are exact.
        const float px = static_cast<float>(c.x) + FeatureOffset(h, 0);
        const float py = static_cast<float>(c.y) + FeatureOffset(h, 10);
        const float pz = static_cast<float>(c.z) + FeatureOffset(h, 20);
        float f1 = -1.0f, f2 = -1.0f;
        WorleyF1F2(px, py, pz, c.seed, f1, f2);
        EXPECT_EQ(0.0f, f1);
        // F2 stays positive where F1 is 0, so the second distance is not the zero distance counted
        // again.
        EXPECT_GT(f2, 0.0f);
        EXPECT_EQ(0.0f, WorleyF1(px, py, pz, c.seed));
    }
}

TEST(NoiseTest, FeatureOffsetsAreTenBitFields) {
    // h holds 0 in bits 0..9, 1023 in bits 10..19 and 5 in bits 20..29, giving offsets 0,
    // 1023/1024 and 5/1024. The largest offset is therefore 1023/1024, below 1.
    const uint32_t h = (5u << 20) | (1023u << 10) | 0u;
    EXPECT_EQ(0.0f, FeatureOffset(h, 0));
    EXPECT_EQ(1023.0f / 1024.0f, FeatureOffset(h, 10));
    // Setting bits 30 and 31 leaves the field at shift 20 unchanged, so each field is masked to
    // ten bits rather than taking all bits above its shift.
    EXPECT_EQ(5.0f / 1024.0f, FeatureOffset(h | 0xC0000000u, 20));
}

// A grid of points with both signs, fractions near 0 and 1 and a few far cells.
template <typename Body>
void ForGridPoints(Body body) {
    constexpr float kFractions[] = {0.0f, 1e-6f, 0.123f, 0.5f, 0.875f, 0.999999f};
    constexpr float kCells[] = {-70001.0f, -3.0f, -1.0f, 0.0f, 2.0f, 4095.0f};
    for (float cx : kCells) {
        for (float fx : kFractions) {
            for (float fy : kFractions) {
                for (float fz : kFractions) {
                    // The cell value drives the three axes differently: cx = -70001 gives (-70001
                    // + fx, -35000.5 - fy, fz + 17500.25), and there a fraction of 1e-6 is below
                    // the float spacing and rounds away. Six cells by 6^3 fractions make 1296
                    // points.
                    body(cx + fx, cx * 0.5f - fy, fz - cx * 0.25f);
                }
            }
        }
    }
}

TEST(NoiseTest, WorleyOrderingAndAgreement) {
    for (uint32_t seed : {0u, 11u, 0x80000000u}) {
        ForGridPoints([seed](float x, float y, float z) {
            float f1 = -1.0f, f2 = -1.0f;
            WorleyF1F2(x, y, z, seed, f1, f2);
            // A failing ASSERT here returns only from the lambda, which ends that point's checks
            // while ForGridPoints goes on to the next point.
            ASSERT_GE(f1, 0.0f);
            ASSERT_LE(f1, f2) << x << " " << y << " " << z;
            ASSERT_LT(f2, 3.0f) << x << " " << y << " " << z;
            ASSERT_EQ(Bits(f1), Bits(WorleyF1(x, y, z, seed))) << x << " " << y << " " << z;
        });
    }
}

TEST(NoiseTest, FractalSumsStayInUnitInterval) {
    // Seed 2147483647 makes later octave seeds, such as seed + 17, wrap past INT32_MAX, and -5
    // covers a negative seed.
    for (int32_t seed : {0, -5, 2147483647}) {
        ForGridPoints([seed](float x, float y, float z) {
            for (int octaves = 1; octaves <= 5; ++octaves) {
                const float n = Fbm(x, y, z, octaves, seed);
                ASSERT_TRUE(n >= 0.0f && n <= 1.0f) << n;
            }
            const float w = WorleyFbm(x, y, z, seed);
            ASSERT_TRUE(w >= 0.0f && w <= 1.0f) << w;
        });
    }
}

TEST(NoiseTest, FbmOctavesAndSeedsFollowTheSum) {
    struct Case {
        float x, y, z;
        int32_t seed;
    };
    // The last seed makes seed + 17 wrap past the int32 range.
    constexpr Case kCases[] = {
        {0.3f, -1.7f, 2.25f, 0}, {-12.5f, 3.75f, 0.1f, -40}, {5.5f, 6.25f, -7.125f, 2147483647}};
    for (const Case& c : kCases) {
        // s is the seed's bits, the unsigned form GradientNoise takes, so s + 17u wraps as
        // unsigned: for 2147483647 it is 0x80000010, the int32 seed -2147483632.
        const uint32_t s = static_cast<uint32_t>(c.seed);
        const float n0 = GradientNoise(c.x, c.y, c.z, s);
        // One octave: scaling by the powers of two of the amplitudes is exact.
        EXPECT_SAME_FLOAT(NoiseClamp01(n0 * 0.75f + 0.5f), Fbm(c.x, c.y, c.z, 1, c.seed));
        // Two octaves: the second at 2.03 times the frequency, shifted, with seed + 17.
        const float n1 =
            GradientNoise(c.x * 2.03f + 1.7f, c.y * 2.03f - 3.1f, c.z * 2.03f + 2.3f, s + 17u);
        const float sum = n0 * 0.5f + n1 * 0.25f;
        // Two octaves sum to amplitude 0.5 + 0.25 = 0.75. The multiply and divide by 0.75 stay as
        // two separate roundings, because 0.75 is not a power of two and the two steps need not
        // cancel.
        EXPECT_SAME_FLOAT(NoiseClamp01(((sum * 0.75f) / 0.75f) + 0.5f),
                          Fbm(c.x, c.y, c.z, 2, c.seed));
    }
}

TEST(NoiseTest, WorleyFbmCombinesThreeOctaves) {
    const float x = -2.2f, y = 0.7f, z = 13.1f;
    const int32_t seed = -1;  // seed + 1 wraps to 0
    // Seed -1 gives the three octaves the seeds 0, 0xFFFFFFFF and 1. The base octave keeps the
    // seed, the doubled one takes seed + 1 and the quadrupled one seed + 2, and both scaled ones
    // are also shifted.
    const float a = WorleyF1((x + x) + 0.31f, (y + y) - 0.17f, (z + z) + 0.53f, 0u);
    const float b = WorleyF1(x, y, z, 0xFFFFFFFFu);
    const float c = WorleyF1((x * 4.0f) - 0.73f, (y * 4.0f) + 0.29f, (z * 4.0f) - 0.11f, 1u);
    // The weights 0.25, 0.625 and 0.125 sum to 1, and each octave adds 1 - F1; the parentheses fix
    // the order of the additions, which decides the last bits.
    const float r = (((1.0f - a) * 0.25f) + ((1.0f - b) * 0.625f)) + ((1.0f - c) * 0.125f);
    EXPECT_SAME_FLOAT(NoiseClamp01(r), WorleyFbm(x, y, z, seed));
}

TEST(NoiseTest, SeedsChangeTheField) {
    int differing = 0;
    for (int i = 0; i < 32; ++i) {
        const float x = 0.37f * i - 5.0f, y = 0.11f * i, z = 2.0f - 0.23f * i;
        if (GradientNoise(x, y, z, 1u) != GradientNoise(x, y, z, 2u)) ++differing;
    }
    // Requiring more than 28 of 32 leaves room for points where both fields agree, such as i = 0,
    // the lattice point (-5, 0, 2), where both are 0.
    EXPECT_GT(differing, 28);
}

TEST(NoiseTest, InputsOutsideTheDomainAreDefined) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Floors beyond the int32 range, infinities and NaN: no trap, no undefined conversion, and
    // the fractal sums still land in [0, 1].
    constexpr float kFar[] = {3e9f, -3e9f, 1e30f, -1e30f};
    for (float v : {nan, inf, -inf, kFar[0], kFar[1], kFar[2], kFar[3]}) {
        const float fbm = Fbm(v, 0.5f, v, 5, 3);
        EXPECT_TRUE(fbm >= 0.0f && fbm <= 1.0f) << v << " -> " << fbm;
        const float w = WorleyFbm(0.25f, v, v, 3);
        EXPECT_TRUE(w >= 0.0f && w <= 1.0f) << v << " -> " << w;
        // WorleyF1F2 and GradientNoise only have to return here; the NaN results of GradientNoise
        // are pinned in the next test.
        float f1 = 0.0f, f2 = 0.0f;
        WorleyF1F2(v, v, 0.5f, 3u, f1, f2);
        (void)GradientNoise(v, v, v, 3u);
    }
    // Lattice cells at the ends of the int32 range wrap to their neighbours.
    EXPECT_EQ(-2147483647 - 1, OffsetCell(2147483647, 1));
    // LatticeCell maps NaN to 0, and 2^31, which no int32 holds, also to 0. -2^31 is in range and
    // stays INT32_MIN, and -3.0 checks that an exact negative integer keeps its own cell.
    EXPECT_EQ(0, LatticeCell(nan));
    EXPECT_EQ(0, LatticeCell(2147483648.0f));
    EXPECT_EQ(-2147483647 - 1, LatticeCell(-2147483648.0f));
    EXPECT_EQ(-3, LatticeCell(-3.0f));
}

// NaN and infinite coordinates make NaNs of both signs (inf - inf is the negative default NaN
// on x86, negated gradients flip signs); the result is the one quiet NaN whatever meets where.
TEST(NoiseTest, GradientNoiseGivesOneQuietNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float points[][3] = {{nan, 0.5f, 0.5f}, {-nan, inf, 2.0f},  {inf, -inf, 0.25f},
                               {1.5f, -inf, nan}, {-inf, -inf, -inf}, {inf, 1e30f, -nan}};
    for (const auto& p : points) {
        for (uint32_t seed : {0u, 1u, 5u, 0xFFFFFFFFu}) {
            // 0x7FC00000 is the positive quiet NaN with an empty payload, so the sign and payload
            // of whatever NaN arose inside must both be dropped.
            EXPECT_EQ(0x7FC00000u, Bits(GradientNoise(p[0], p[1], p[2], seed)))
                << p[0] << ", " << p[1] << ", " << p[2] << " seed " << seed;
        }
    }
    // Only NaNs are replaced; -0.0 and -inf come back with their sign bits.
    EXPECT_EQ(0x7FC00000u, Bits(NoiseCanonicalNaN(-nan)));
    EXPECT_EQ(Bits(-0.0f), Bits(NoiseCanonicalNaN(-0.0f)));
    EXPECT_EQ(Bits(-inf), Bits(NoiseCanonicalNaN(-inf)));
}

TEST(NoiseTest, Clamp01MapsNaNToZero) {
    // A NaN clamps to 0 rather than passing through. For -1e-30, EXPECT_EQ accepts either zero,
    // since == does not tell their signs apart.
    EXPECT_EQ(0.0f, NoiseClamp01(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_EQ(0.0f, NoiseClamp01(-1e-30f));
    EXPECT_EQ(1.0f, NoiseClamp01(1.5f));
    EXPECT_EQ(0.25f, NoiseClamp01(0.25f));
}

}  // namespace
}  // namespace helio
