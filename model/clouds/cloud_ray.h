// The cloud renderer's frame and the small vector algebra its marches share: points in metres
// (x east, y up, z north) seen from an eye 2 m above a spherical ground, their altitude, and
// the density sample of the march. Single precision, shared with the GPU kernel.
#pragma once

#include <math.h>
#include <stdint.h>

#include "model/clouds/cloud_params.h"
#include "model/clouds/density.h"
#include "model/host_device.h"

namespace helio {

inline constexpr float kCloudGroundRadius = 6360000.0f;  // m, planet centre at (0, -R, 0)
inline constexpr float kCloudEyeHeight = 2.0f;           // m above the ground
inline constexpr float kCloudEyeRadius = 6360002.0f;     // m from the planet centre
// 6,360,002^2 rounded to single precision.
inline constexpr float kCloudEyeRadiusSquared = 40449624506368.0f;  // m^2
inline constexpr float kCloudPi = 3.14159265f;
inline constexpr float kCloudTwoPi = 6.28318531f;
inline constexpr float kCloudHalfPi = 1.57079633f;
inline constexpr float kFourPi = 12.566371f;  // the single-precision 4 pi of the phase functions
// 2 pi as the float nearest it and the rest, for reducing an angle by whole turns.
inline constexpr float kCloudTwoPiHigh = 6.28318548f;
inline constexpr float kCloudTwoPiLow = -1.74845553e-7f;

struct Float3 {
    float x;
    float y;
    float z;
};

HELIO_HD_INLINE Float3 operator+(Float3 a, Float3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
HELIO_HD_INLINE Float3 operator-(Float3 a, Float3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
HELIO_HD_INLINE Float3 operator*(Float3 a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
HELIO_HD_INLINE Float3 Hadamard(Float3 a, Float3 b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
HELIO_HD_INLINE float Dot(Float3 a, Float3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
HELIO_HD_INLINE float Length(Float3 a) {
    return sqrtf(Dot(a, a));
}
HELIO_HD_INLINE Float3 Load3(const float v[3]) {
    return {v[0], v[1], v[2]};
}
HELIO_HD_INLINE Float3 Lerp3(Float3 a, Float3 b, float t) {
    return a + (b - a) * t;
}

// The point at distance t along the view ray dir from the eye.
HELIO_HD_INLINE Float3 EyeRayPoint(Float3 dir, float t) {
    return {dir.x * t, dir.y * t + kCloudEyeHeight, dir.z * t};
}

// Height above the spherical ground, m.
HELIO_HD_INLINE float CloudAltitude(Float3 p) {
    const float yc = p.y + kCloudGroundRadius;
    return sqrtf(p.x * p.x + yc * yc + p.z * p.z) - kCloudGroundRadius;
}

// An angle for a sine or cosine. The device's fast ones are accurate only on [-pi, pi], so on the
// device an angle beyond is first reduced by whole turns, in two fused steps that lose no more
// than the rounding of the result (within 1.3e-7 rad of a less whole turns up to 8e6 rad); an
// angle inside stays as it is. The number of turns is a / 2 pi rounded in single precision,
// which near an odd multiple of pi may pick the neighbouring turn: from 16 rad on the result may
// overshoot pi by up to about 9e-8 |a| (1e-3 rad at 1e4 rad, 1e-2 at 1e5), little enough that
// the device's sine and cosine keep their accuracy there. The CPU's are accurate for every
// angle, which they take unchanged.
HELIO_HD_INLINE float CloudTrigAngle(float a) {
#if defined(__CUDA_ARCH__) || defined(HELIO_EMULATED_DEVICE_ARITHMETIC)
    if (!(a >= -kCloudPi && a <= kCloudPi)) {
        const float turns = rintf(a * (1.0f / kCloudTwoPi));
        a = fmaf(-turns, kCloudTwoPiLow, fmaf(-turns, kCloudTwoPiHigh, a));
    }
#endif
    return a;
}

// exp(-x) for x >= 0, a transmittance or attenuation, held at most 1: the device's fast
// exponential may round it to just above 1 for a tiny x, which would make a weight such as
// T (1 - att) negative and a weighted mean unbounded. Never above 1 on the CPU, whose values it
// leaves as they are; NaN passes through.
HELIO_HD_INLINE float CloudAttenuation(float minusX) {
    const float a = expf(minusX);
    return a > 1.0f ? 1.0f : a;
}

// Henyey-Greenstein phase function. The denominator 1 + g^2 - 2 g mu is written as
// (1 - g)^2 + 2 g (1 - mu), which keeps its digits for the strongly forward droplet lobe.
HELIO_HD_INLINE float HenyeyGreenstein(float g, float mu) {
    const float a = 1.0f - g;
    const float d = a * a + 2.0f * g * (1.0f - mu);
    return (1.0f - g * g) / (kFourPi * d * sqrtf(d));
}

#if defined(HELIO_COUNT_DENSITY) && !defined(__CUDA_ARCH__)
// Benchmark builds only: density evaluations of the marches on this thread.
inline thread_local uint64_t tDensityEvaluations = 0;
#endif

// The density sample of every march: CombinedDensity at q with the altitude given.
HELIO_HD_INLINE float DensityAtAltitude(const HSCloudParams& P, Float3 q, float alt, bool detail) {
#if defined(HELIO_COUNT_DENSITY) && !defined(__CUDA_ARCH__)
    ++tDensityEvaluations;
#endif
    return CombinedDensity(P, q.x, q.y, q.z, alt, detail);
}

// ... and with q's own altitude.
HELIO_HD_INLINE float DensityAt(const HSCloudParams& P, Float3 q, bool detail) {
    return DensityAtAltitude(P, q, CloudAltitude(q), detail);
}

}  // namespace helio
