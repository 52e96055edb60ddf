// The noise functions of noise.h for N points at once (N = 8 or 16: one or two AVX2 / AVX-512
// vectors of floats), CPU only. Each lane gives the scalar function's value bit for bit: the
// same single-precision operations in the same order, with branches turned into value selects
// and the hash's multiplications by the cell coordinates shared between neighbour cells
// ((c + d) * K == c * K + d * K modulo 2^32). Every step is a plain loop over the lanes, which
// the compiler maps to vector instructions; the functions are inlined into a caller marked
// HELIO_VECTOR_CLONES, so that each instruction-set clone gets its own vector code.
//
// The lane loops need no extra compiler flags: no select guards a floating-point operation
// (nothing to speculate under trapping maths), and the square roots of the cellular noises run
// in a loop of their own, so that a caller built with errno-setting maths still vectorises the
// cell walks; built with -fno-math-errno, the square roots become vector instructions too.
#pragma once

#include <math.h>
#include <stdint.h>

#include <utility>

#include "model/clouds/noise.h"
#include "model/host_device.h"

#if defined(__CUDACC__)
#error "noise_lanes.h is CPU code; the kernel uses the scalar functions of noise.h"
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic warning "-Wdouble-promotion"
#endif

namespace helio {

// The per-lane bodies below are written for the vectoriser; callers use the *Lanes functions.
namespace noise_lanes {

inline constexpr uint32_t kSeedFactor = 0x9E3779B1u;
inline constexpr uint32_t kCellFactorX = 73856093u;
inline constexpr uint32_t kCellFactorY = 19349663u;
inline constexpr uint32_t kCellFactorZ = 83492791u;
inline constexpr uint32_t kMixFactor = 0x5BD1E995u;

// c ? a : b, by the bits: a select the compiler cannot turn back into a branch around the
// operations that computed a (which trapping maths would then keep scalar).
HELIO_ALWAYS_INLINE float SelectBits(bool c, float a, float b) {
    const uint32_t m = 0u - static_cast<uint32_t>(c);
    return NoiseBitsFloat((NoiseFloatBits(a) & m) | (NoiseFloatBits(b) & ~m));
}

// floorf(v) and LatticeCell(floorf(v)) from one truncation, for a vector floor on every
// instruction set and with the trapping maths of a default build (under which the compiler
// keeps floorf scalar). A v outside [-2^31, 2^31) or NaN is its own floor, in cell 0; inside,
// v is truncated towards zero, and one is taken off where that rounded up. The sign bit of v
// makes floor(-0) -0. No select guards the conversion: the operand is masked to +0 instead.
HELIO_ALWAYS_INLINE int32_t FloorCell(float v, float& floored) {
    const bool inRange = (v >= -2147483648.0f) & (v < 2147483648.0f);
    const uint32_t vb = NoiseFloatBits(v);
    const float s = NoiseBitsFloat(vb & (0u - static_cast<uint32_t>(inRange)));
    const int32_t i = static_cast<int32_t>(s);
    const float t = static_cast<float>(i);
    const bool roundedUp = t > s;
    const float down =
        NoiseBitsFloat(NoiseFloatBits(1.0f) & (0u - static_cast<uint32_t>(roundedUp)));
    const float f = NoiseBitsFloat(NoiseFloatBits(t - down) | (vb & 0x80000000u));
    floored = SelectBits(inRange, f, v);
    return static_cast<int32_t>(static_cast<uint32_t>(i) - static_cast<uint32_t>(roundedUp));
}

// The last three steps of LatticeHash, after the four products have been combined.
HELIO_ALWAYS_INLINE uint32_t Mix(uint32_t h) {
    h = h ^ (h >> 13);
    h = h * kMixFactor;
    return h ^ (h >> 15);
}

// GradientDot with comparisons instead of shifts by the hash (a shift by a per-lane amount
// has no vector instruction below AVX2). The same operand is chosen for a and b, negated by
// the same sign bit, and added the same way: the same bits.
HELIO_ALWAYS_INLINE float Dot(uint32_t hash, float x, float y, float z) {
    const int32_t k = static_cast<int32_t>(hash & 15u);
    const bool aIsX = (k < 8) | ((k & 14) == 12);        // 0-7, 12, 13
    const bool aIsZ = k == 14;                           // 14; y for 8-11 and 15
    const bool bIsY = (k < 4) | ((k >= 12) & (k < 15));  // 0-3, 12-14; z otherwise
    const float a = aIsX ? x : (aIsZ ? z : y);
    const float b = bIsY ? y : z;
    const uint32_t aSign = hash << 31;                  // bit 0 negates a
    const uint32_t bSign = (hash << 30) & 0x80000000u;  // bit 1 negates b
    return NoiseBitsFloat(NoiseFloatBits(a) ^ aSign) + NoiseBitsFloat(NoiseFloatBits(b) ^ bSign);
}

// GradientNoise of one lane.
HELIO_ALWAYS_INLINE float Gradient(float x, float y, float z, uint32_t seed) {
    float fx, fy, fz;
    const uint32_t px = static_cast<uint32_t>(FloorCell(x, fx)) * kCellFactorX;
    const uint32_t py = static_cast<uint32_t>(FloorCell(y, fy)) * kCellFactorY;
    const uint32_t pz = static_cast<uint32_t>(FloorCell(z, fz)) * kCellFactorZ;
    const uint32_t qx = px + kCellFactorX;  // the cell + 1
    const uint32_t qy = py + kCellFactorY;
    const uint32_t qz = pz + kCellFactorZ;
    const uint32_t s = seed * kSeedFactor;
    const float tx = x - fx;
    const float ty = y - fy;
    const float tz = z - fz;
    const float sx = tx - 1.0f;
    const float sy = ty - 1.0f;
    const float sz = tz - 1.0f;

    const float c000 = Dot(Mix(s ^ px ^ py ^ pz), tx, ty, tz);
    const float c100 = Dot(Mix(s ^ qx ^ py ^ pz), sx, ty, tz);
    const float c010 = Dot(Mix(s ^ px ^ qy ^ pz), tx, sy, tz);
    const float c110 = Dot(Mix(s ^ qx ^ qy ^ pz), sx, sy, tz);
    const float c001 = Dot(Mix(s ^ px ^ py ^ qz), tx, ty, sz);
    const float c101 = Dot(Mix(s ^ qx ^ py ^ qz), sx, ty, sz);
    const float c011 = Dot(Mix(s ^ px ^ qy ^ qz), tx, sy, sz);
    const float c111 = Dot(Mix(s ^ qx ^ qy ^ qz), sx, sy, sz);

    const float u = NoiseFade(tx);
    const float v = NoiseFade(ty);
    const float w = NoiseFade(tz);
    const float x00 = NoiseLerp(c000, c100, u);
    const float x10 = NoiseLerp(c010, c110, u);
    const float x01 = NoiseLerp(c001, c101, u);
    const float x11 = NoiseLerp(c011, c111, u);
    const float y0 = NoiseLerp(x00, x10, v);
    const float y1 = NoiseLerp(x01, x11, v);
    return NoiseCanonicalNaN(NoiseLerp(y0, y1, w));
}

// FeatureOffset through a signed conversion (exact for a 10-bit field, and a vector
// instruction on every instruction set, unlike the unsigned one).
HELIO_ALWAYS_INLINE float Feature(uint32_t hash, int shift) {
    return static_cast<float>(static_cast<int32_t>((hash >> shift) & 1023u)) / kFeatureStep;
}

// The nearest (d1) and, with kSecond, second-nearest (d2) squared distances of one lane, over
// the 27 cells in VisitWorleyFeatures' order (dz outer, dx inner) with WorleyF1F2's update.
// The cells are unrolled at compile time, so that the lane loop around the walk is the
// innermost loop.
struct WorleyWalkState {
    uint32_t px, py, pz;  // the lattice cell's hash products
    uint32_t s;           // the seed's hash product
    float rx, ry, rz;     // the point within the cell
};

template <bool kSecond, int kCell>
HELIO_ALWAYS_INLINE void WorleyCell(const WorleyWalkState& w, float& d1, float& d2) {
    constexpr int dx = kCell % 3 - 1;
    constexpr int dy = (kCell / 3) % 3 - 1;
    constexpr int dz = kCell / 9 - 1;
    const uint32_t h = Mix(w.s ^ (w.px + static_cast<uint32_t>(dx) * kCellFactorX) ^
                           (w.py + static_cast<uint32_t>(dy) * kCellFactorY) ^
                           (w.pz + static_cast<uint32_t>(dz) * kCellFactorZ));
    const float ex = (Feature(h, 0) + static_cast<float>(dx)) - w.rx;
    const float ey = (Feature(h, 10) + static_cast<float>(dy)) - w.ry;
    const float ez = (Feature(h, 20) + static_cast<float>(dz)) - w.rz;
    const float d = ((ey * ey) + (ex * ex)) + (ez * ez);
    if constexpr (kSecond) {
        const bool nearer = d1 > d;
        const float second = d < d2 ? d : d2;
        d2 = nearer ? d1 : second;
        d1 = nearer ? d : d1;
    } else {
        d1 = d < d1 ? d : d1;
    }
}

template <bool kSecond, int... kCell>
HELIO_ALWAYS_INLINE void WorleyCells(const WorleyWalkState& w, float& d1, float& d2,
                                     std::integer_sequence<int, kCell...>) {
    (WorleyCell<kSecond, kCell>(w, d1, d2), ...);
}

template <bool kSecond>
HELIO_ALWAYS_INLINE void WorleyWalk(float x, float y, float z, uint32_t seed, float& d1,
                                    float& d2) {
    float fx, fy, fz;
    const uint32_t px = static_cast<uint32_t>(FloorCell(x, fx)) * kCellFactorX;
    const uint32_t py = static_cast<uint32_t>(FloorCell(y, fy)) * kCellFactorY;
    const uint32_t pz = static_cast<uint32_t>(FloorCell(z, fz)) * kCellFactorZ;
    const WorleyWalkState w{px, py, pz, seed * kSeedFactor, x - fx, y - fy, z - fz};
    d1 = kWorleyStart;
    d2 = kWorleyStart;
    WorleyCells<kSecond>(w, d1, d2, std::make_integer_sequence<int, 27>{});
}

// The squared F1 of one lane.
HELIO_ALWAYS_INLINE float WorleyF1Squared(float x, float y, float z, uint32_t seed) {
    float d1, d2;
    WorleyWalk<false>(x, y, z, seed, d1, d2);
    return d1;
}

// Square roots of N lanes, in place: a loop of its own (see the top of the file).
template <int N>
HELIO_ALWAYS_INLINE void SqrtLanes(float* v) {
    for (int k = 0; k < N; ++k) v[k] = sqrtf(v[k]);
}

template <int N>
HELIO_ALWAYS_INLINE void CopyLanes(const float* from, float* to) {
    for (int k = 0; k < N; ++k) to[k] = from[k];
}

}  // namespace noise_lanes

// GradientNoise(x[k], y[k], z[k], seed) for k < N. The outputs may overlap the inputs.
template <int N>
HELIO_ALWAYS_INLINE void GradientNoiseLanes(const float* x, const float* y, const float* z,
                                            uint32_t seed, float* out) {
    static_assert(N > 0);
    float px[N], py[N], pz[N], r[N];
    noise_lanes::CopyLanes<N>(x, px);
    noise_lanes::CopyLanes<N>(y, py);
    noise_lanes::CopyLanes<N>(z, pz);
    for (int k = 0; k < N; ++k) r[k] = noise_lanes::Gradient(px[k], py[k], pz[k], seed);
    noise_lanes::CopyLanes<N>(r, out);
}

// Fbm(x[k], y[k], z[k], octaves, seed) for k < N.
template <int N>
HELIO_ALWAYS_INLINE void FbmLanes(const float* x, const float* y, const float* z, int octaves,
                                  int32_t seed, float* out) {
    static_assert(N > 0);
    const uint32_t base = static_cast<uint32_t>(seed);
    float px[N], py[N], pz[N], sum[N];
    noise_lanes::CopyLanes<N>(x, px);
    noise_lanes::CopyLanes<N>(y, py);
    noise_lanes::CopyLanes<N>(z, pz);
    for (int k = 0; k < N; ++k) sum[k] = 0.0f;
    float amplitude = 0.5f;
    float amplitudeSum = 0.0f;
    for (int i = 0; i < octaves; ++i) {
        const uint32_t octaveSeed = base + 17u * static_cast<uint32_t>(i);
        for (int k = 0; k < N; ++k) {
            const float n = noise_lanes::Gradient(px[k], py[k], pz[k], octaveSeed);
            sum[k] = sum[k] + n * amplitude;
            px[k] = px[k] * kFbmLacunarity + 1.7f;
            py[k] = py[k] * kFbmLacunarity - 3.1f;
            pz[k] = pz[k] * kFbmLacunarity + 2.3f;
        }
        amplitudeSum = amplitudeSum + amplitude;
        amplitude = amplitude * kFbmGain;
    }
    for (int k = 0; k < N; ++k) {
        out[k] = NoiseClamp01(((sum[k] * kFbmContrast) / amplitudeSum) + 0.5f);
    }
}

// WorleyF1(x[k], y[k], z[k], seed) for k < N.
template <int N>
HELIO_ALWAYS_INLINE void WorleyF1Lanes(const float* x, const float* y, const float* z,
                                       uint32_t seed, float* out) {
    static_assert(N > 0);
    float px[N], py[N], pz[N], d1[N];
    noise_lanes::CopyLanes<N>(x, px);
    noise_lanes::CopyLanes<N>(y, py);
    noise_lanes::CopyLanes<N>(z, pz);
    for (int k = 0; k < N; ++k) d1[k] = noise_lanes::WorleyF1Squared(px[k], py[k], pz[k], seed);
    noise_lanes::SqrtLanes<N>(d1);
    noise_lanes::CopyLanes<N>(d1, out);
}

// WorleyF1F2(x[k], y[k], z[k], seed, f1[k], f2[k]) for k < N.
template <int N>
HELIO_ALWAYS_INLINE void WorleyF1F2Lanes(const float* x, const float* y, const float* z,
                                         uint32_t seed, float* f1, float* f2) {
    static_assert(N > 0);
    float px[N], py[N], pz[N], d1[N], d2[N];
    noise_lanes::CopyLanes<N>(x, px);
    noise_lanes::CopyLanes<N>(y, py);
    noise_lanes::CopyLanes<N>(z, pz);
    for (int k = 0; k < N; ++k) {
        float a, b;
        noise_lanes::WorleyWalk<true>(px[k], py[k], pz[k], seed, a, b);
        d1[k] = a;
        d2[k] = b;
    }
    noise_lanes::SqrtLanes<N>(d1);
    noise_lanes::SqrtLanes<N>(d2);
    noise_lanes::CopyLanes<N>(d1, f1);
    noise_lanes::CopyLanes<N>(d2, f2);
}

// WorleyFbm(x[k], y[k], z[k], seed) for k < N.
template <int N>
HELIO_ALWAYS_INLINE void WorleyFbmLanes(const float* x, const float* y, const float* z,
                                        int32_t seed, float* out) {
    static_assert(N > 0);
    const uint32_t s = static_cast<uint32_t>(seed);
    float px[N], py[N], pz[N], a[N], b[N], c[N];
    noise_lanes::CopyLanes<N>(x, px);
    noise_lanes::CopyLanes<N>(y, py);
    noise_lanes::CopyLanes<N>(z, pz);
    for (int k = 0; k < N; ++k) {
        a[k] = noise_lanes::WorleyF1Squared((px[k] + px[k]) + 0.31f, (py[k] + py[k]) - 0.17f,
                                            (pz[k] + pz[k]) + 0.53f, s + 1u);
    }
    for (int k = 0; k < N; ++k) b[k] = noise_lanes::WorleyF1Squared(px[k], py[k], pz[k], s);
    for (int k = 0; k < N; ++k) {
        c[k] = noise_lanes::WorleyF1Squared((px[k] * 4.0f) - 0.73f, (py[k] * 4.0f) + 0.29f,
                                            (pz[k] * 4.0f) - 0.11f, s + 2u);
    }
    noise_lanes::SqrtLanes<N>(a);
    noise_lanes::SqrtLanes<N>(b);
    noise_lanes::SqrtLanes<N>(c);
    for (int k = 0; k < N; ++k) {
        const float r =
            (((1.0f - a[k]) * 0.25f) + ((1.0f - b[k]) * 0.625f)) + ((1.0f - c[k]) * 0.125f);
        out[k] = NoiseClamp01(r);
    }
}

}  // namespace helio

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
