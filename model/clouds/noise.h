// Seeded, stateless 3D noise shared by the CPU renderer and the GPU kernel: lattice gradient
// noise, its fractal sum and cellular (Worley) noise. No tables: every lattice value comes from
// an integer hash of the cell and the seed. Single precision, each operation rounded in the
// order written (the build forbids contraction and reassociation), so the CPU values are
// reproducible to the last bit.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "model/host_device.h"

// Every translation unit that includes this header checks it for accidental doubles.
#if defined(__GNUC__) && !defined(__CUDACC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic warning "-Wdouble-promotion"
#endif

namespace helio {

inline constexpr float kFbmLacunarity = 2.03f;  // frequency ratio of successive octaves
inline constexpr float kFbmGain = 0.5f;         // amplitude ratio of successive octaves
inline constexpr float kFbmContrast = 0.75f;    // deliberate: widens the normalised sum
inline constexpr float kWorleyStart = 9.0f;     // squared distance beyond any neighbour cell
inline constexpr float kFeatureStep = 1024.0f;  // feature offsets are multiples of 1/1024

// A floored coordinate as its signed 32-bit cell. In range this is the exact truncation; a
// NaN or a floor beyond the int32 range (outside the functions' domain) maps to cell 0, so
// the conversion is never undefined.
HELIO_HD_INLINE int32_t LatticeCell(float flooredValue) {
    if (flooredValue >= -2147483648.0f && flooredValue < 2147483648.0f) {
        return static_cast<int32_t>(flooredValue);
    }
    return 0;
}

// The neighbour cell, wrapping at the int32 range instead of overflowing.
HELIO_HD_INLINE int32_t OffsetCell(int32_t cell, int32_t delta) {
    return static_cast<int32_t>(static_cast<uint32_t>(cell) + static_cast<uint32_t>(delta));
}

// Integer hash of a lattice cell and a seed; unsigned 32-bit arithmetic with wrap-around.
HELIO_HD_INLINE uint32_t LatticeHash(int32_t cx, int32_t cy, int32_t cz, uint32_t seed) {
    uint32_t h = (seed * 0x9E3779B1u) ^ (static_cast<uint32_t>(cx) * 73856093u) ^
                 (static_cast<uint32_t>(cy) * 19349663u) ^ (static_cast<uint32_t>(cz) * 83492791u);
    h = h ^ (h >> 13);
    h = h * 0x5BD1E995u;
    h = h ^ (h >> 15);
    return h;
}

HELIO_HD_INLINE uint32_t NoiseFloatBits(float v) {
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    return u;
}

HELIO_HD_INLINE float NoiseBitsFloat(uint32_t u) {
    float v;
    memcpy(&v, &u, sizeof v);
    return v;
}

// Dot product of (x, y, z) with one of the twelve cube-edge gradients (four of them twice),
// chosen by the low four bits of the hash:
//    0 x + y     1 y - x     2 x - y     3 (-x) - y
//    4 x + z     5 z - x     6 x - z     7 (-x) - z
//    8 y + z     9 z - y    10 y - z    11 (-y) - z
//   12 x + y    13 y - x    14 z - y    15 (-y) - z
// Every entry is (+-a) + (+-b): bit 0 negates a, bit 1 negates b, and a and b are picked by
// the 16-bit masks below. The selection works on the float bits, without branches (a random
// gradient would mispredict almost every branch); a + (-b) is the same IEEE operation as
// a - b, so the result is bit for bit the table's.
HELIO_HD_INLINE float GradientDot(uint32_t hash, float x, float y, float z) {
    const uint32_t k = hash & 15u;
    const uint32_t aIsX = (0x30FFu >> k) & 1u;  // 0-7, 12, 13
    const uint32_t aIsY = (0x8F00u >> k) & 1u;  // 8-11, 15
    const uint32_t aIsZ = (0x4000u >> k) & 1u;  // 14
    const uint32_t bIsY = (0x700Fu >> k) & 1u;  // 0-3, 12-14; z otherwise
    const uint32_t xb = NoiseFloatBits(x);
    const uint32_t yb = NoiseFloatBits(y);
    const uint32_t zb = NoiseFloatBits(z);
    uint32_t a = (xb & (0u - aIsX)) | (yb & (0u - aIsY)) | (zb & (0u - aIsZ));
    uint32_t b = (yb & (0u - bIsY)) | (zb & (bIsY - 1u));
    a ^= (k & 1u) << 31;
    b ^= (k & 2u) << 30;
    return NoiseBitsFloat(a) + NoiseBitsFloat(b);
}

// Quintic fade 6t^5 - 15t^4 + 10t^3 as ((6t - 15)t + 10) * t^3.
HELIO_HD_INLINE float NoiseFade(float t) {
    const float a = ((t * 6.0f - 15.0f) * t) + 10.0f;
    const float b = (t * t) * t;
    return a * b;
}

HELIO_HD_INLINE float NoiseLerp(float p, float q, float s) {
    return ((q - p) * s) + p;
}

// A NaN as the one quiet NaN 0x7FC00000, any other value as itself. Which NaN an operation
// passes on when both operands are NaN depends on the order the compiler gives them (x86 keeps
// the first), so a NaN computed from NaN or infinite coordinates (outside the domain) would
// otherwise carry bits that change with the build, the instruction set and vector lanes.
HELIO_HD_INLINE float NoiseCanonicalNaN(float v) {
    return v == v ? v : NoiseBitsFloat(0x7FC00000u);
}

// 0 below 0 (and for NaN), 1 above 1.
HELIO_HD_INLINE float NoiseClamp01(float v) {
    if (!(v >= 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// Lattice gradient noise, zero at every lattice point, not rescaled (about +-1); NaN as the
// one quiet NaN of NoiseCanonicalNaN.
HELIO_HD_INLINE float GradientNoise(float x, float y, float z, uint32_t seed) {
    const float fx = floorf(x);
    const float fy = floorf(y);
    const float fz = floorf(z);
    const int32_t ix = LatticeCell(fx);
    const int32_t iy = LatticeCell(fy);
    const int32_t iz = LatticeCell(fz);
    const int32_t jx = OffsetCell(ix, 1);
    const int32_t jy = OffsetCell(iy, 1);
    const int32_t jz = OffsetCell(iz, 1);
    const float tx = x - fx;
    const float ty = y - fy;
    const float tz = z - fz;
    const float sx = tx - 1.0f;
    const float sy = ty - 1.0f;
    const float sz = tz - 1.0f;

    const float c000 = GradientDot(LatticeHash(ix, iy, iz, seed), tx, ty, tz);
    const float c100 = GradientDot(LatticeHash(jx, iy, iz, seed), sx, ty, tz);
    const float c010 = GradientDot(LatticeHash(ix, jy, iz, seed), tx, sy, tz);
    const float c110 = GradientDot(LatticeHash(jx, jy, iz, seed), sx, sy, tz);
    const float c001 = GradientDot(LatticeHash(ix, iy, jz, seed), tx, ty, sz);
    const float c101 = GradientDot(LatticeHash(jx, iy, jz, seed), sx, ty, sz);
    const float c011 = GradientDot(LatticeHash(ix, jy, jz, seed), tx, sy, sz);
    const float c111 = GradientDot(LatticeHash(jx, jy, jz, seed), sx, sy, sz);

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

// Fractal sum of `octaves` (at least 1) gradient-noise octaves, each with its own seed and a
// shifted origin so that octaves do not share a lattice point; normalised into [0, 1].
HELIO_HD_INLINE float Fbm(float x, float y, float z, int octaves, int32_t seed) {
    const uint32_t base = static_cast<uint32_t>(seed);
    float amplitude = 0.5f;
    float sum = 0.0f;
    float amplitudeSum = 0.0f;
    for (int i = 0; i < octaves; ++i) {
        const float n = GradientNoise(x, y, z, base + 17u * static_cast<uint32_t>(i));
        sum = sum + n * amplitude;
        amplitudeSum = amplitudeSum + amplitude;
        x = x * kFbmLacunarity + 1.7f;
        y = y * kFbmLacunarity - 3.1f;
        z = z * kFbmLacunarity + 2.3f;
        amplitude = amplitude * kFbmGain;
    }
    const float r = ((sum * kFbmContrast) / amplitudeSum) + 0.5f;
    return NoiseClamp01(r);
}

// Offset of a Worley cell's feature point along one axis: a 10-bit field of the cell's hash.
HELIO_HD_INLINE float FeatureOffset(uint32_t hash, int shift) {
    return static_cast<float>((hash >> shift) & 1023u) / kFeatureStep;
}

// Calls visit with the squared distance from the point to the feature point of each of the 27
// cells around it, one feature point per cell, in a fixed order.
template <typename Visit>
HELIO_HD_ALWAYS_INLINE void VisitWorleyFeatures(float x, float y, float z, uint32_t seed,
                                                Visit&& visit) {
    const float fx = floorf(x);
    const float fy = floorf(y);
    const float fz = floorf(z);
    const int32_t ix = LatticeCell(fx);
    const int32_t iy = LatticeCell(fy);
    const int32_t iz = LatticeCell(fz);
    const float rx = x - fx;
    const float ry = y - fy;
    const float rz = z - fz;
    for (int dz = -1; dz <= 1; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const uint32_t h =
                    LatticeHash(OffsetCell(ix, dx), OffsetCell(iy, dy), OffsetCell(iz, dz), seed);
                const float ex = (FeatureOffset(h, 0) + static_cast<float>(dx)) - rx;
                const float ey = (FeatureOffset(h, 10) + static_cast<float>(dy)) - ry;
                const float ez = (FeatureOffset(h, 20) + static_cast<float>(dz)) - rz;
                visit(((ey * ey) + (ex * ex)) + (ez * ez));
            }
        }
    }
}

// Distances to the nearest (f1) and second-nearest (f2) feature point among the 27 cells
// around the point.
HELIO_HD_INLINE void WorleyF1F2(float x, float y, float z, uint32_t seed, float& f1, float& f2) {
    float d1 = kWorleyStart;
    float d2 = kWorleyStart;
    VisitWorleyFeatures(x, y, z, seed, [&](float d) {
        if (d1 > d) {
            d2 = d1;
            d1 = d;
        } else {
            d2 = d < d2 ? d : d2;
        }
    });
    f1 = sqrtf(d1);
    f2 = sqrtf(d2);
}

// F1 alone: the same as WorleyF1F2's f1, bit for bit, without tracking the second distance.
HELIO_HD_INLINE float WorleyF1(float x, float y, float z, uint32_t seed) {
    float d1 = kWorleyStart;
    VisitWorleyFeatures(x, y, z, seed, [&](float d) { d1 = d < d1 ? d : d1; });
    return sqrtf(d1);
}

// Three octaves of inverted F1 (periods 1/2, 1 and 1/4, weights 0.25, 0.625, 0.125): rounded
// cells, bright at the feature points, in [0, 1].
HELIO_HD_INLINE float WorleyFbm(float x, float y, float z, int32_t seed) {
    const uint32_t s = static_cast<uint32_t>(seed);
    const float a = WorleyF1((x + x) + 0.31f, (y + y) - 0.17f, (z + z) + 0.53f, s + 1u);
    const float b = WorleyF1(x, y, z, s);
    const float c = WorleyF1((x * 4.0f) - 0.73f, (y * 4.0f) + 0.29f, (z * 4.0f) - 0.11f, s + 2u);
    const float r = (((1.0f - a) * 0.25f) + ((1.0f - b) * 0.625f)) + ((1.0f - c) * 0.125f);
    return NoiseClamp01(r);
}

}  // namespace helio

#if defined(__GNUC__) && !defined(__CUDACC__)
#pragma GCC diagnostic pop
#endif
