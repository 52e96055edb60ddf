// Small scalar helpers that several stages of the sky model share: clamping to [0, 1], the
// smoothstep polynomial, the single-precision rounding of a double that stays defined past the
// float range, and the 32-bit pattern of a truncated seed.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "model/vec3.h"

namespace helio {

// 0 below 0 and for NaN, 1 above 1.
inline double Clamp01(double v) {
    if (!(v >= 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

// c^2 (3 - 2c), for c already in [0, 1].
inline double Smoothstep(double c) {
    return c * c * (3.0 - 2.0 * c);
}

// The single-precision rounding of a double; beyond the float range the rounding overflows to
// an infinity, written out so that the conversion stays defined. NaN stays NaN.
inline float ToFloat(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::infinity();
    if (v < -kMax) return -std::numeric_limits<float>::infinity();
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(v);
}

// The three components of v rounded as by ToFloat.
inline void StoreFloats(float out[3], const Vec3& v) {
    out[0] = ToFloat(v.x);
    out[1] = ToFloat(v.y);
    out[2] = ToFloat(v.z);
}

// trunc(v) modulo 2^32, which is the low 32 bits of trunc(v) as a 64-bit integer wherever that
// exists: exact for every finite v (fmod is exact); NaN and infinities give 0.
inline uint32_t TruncatedBits32(double v) {
    if (!std::isfinite(v)) return 0u;
    double m = std::fmod(std::trunc(v), 4294967296.0);
    if (m < 0.0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

// A noise seed plus an offset, wrapping, as the signed value the fractal sums take.
inline int32_t SeedPlus(int32_t seed, uint32_t offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(seed) + offset);
}

}  // namespace helio
