// The air below and inside the cloud layer: crepuscular light shafts in the haze under the
// clouds, rain curtains under dense cloud, and the glow of a lightning channel reaching a
// point in the cloud. Also the small random stream the shafts and the sky light draw from.
// Single precision, shared with the GPU kernel.
#pragma once

#include <math.h>
#include <stdint.h>

#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_ray.h"
#include "model/clouds/density.h"
#include "model/clouds/noise.h"
#include "model/host_device.h"

namespace helio {

inline constexpr float kShaftMaxLength = 30000.0f;  // m of air marched below the clouds
inline constexpr int kShaftMinSteps = 16;
inline constexpr int kShaftHalvingMinViewSteps = 34;     // from here on: viewSteps / 2 steps
inline constexpr float kShaftHazeScaleHeight = 1200.0f;  // m
inline constexpr float kShaftHazeG = 0.76f;              // forward lobe of the haze
inline constexpr float kShaftLitPhaseCap = 0.5f;         // deliberate cap of the lit phase
inline constexpr float kShaftDarkGain = 0.3f;            // deliberate gain of the shadow term
inline constexpr float kShaftMinSunSlope = 0.05f;
inline constexpr float kShaftUnshadowedSlant = 40000.0f;  // m below the base: fully lit
inline constexpr float kShaftSunMarchLength = 8000.0f;    // m of cloud marched toward the sun
inline constexpr int kShaftSunSamples = 6;
inline constexpr float kShaftAirExtinction = 1.2e-5f;  // 1/m of clear air along the shaft
inline constexpr float kShaftHorizonFade = 0.12f;      // dir.y where the shafts are full
inline constexpr uint32_t kShaftJitterSalt = 4441u;

inline constexpr int kRainSteps = 40;
inline constexpr float kRainSourceFraction = 0.2f;   // source cloud a fifth up into the layer
inline constexpr float kRainStreakPeriod = 90.0f;    // m across
inline constexpr float kRainStreakHeight = 2500.0f;  // m along the fall
inline constexpr float kRainExtinction = 3e-4f;      // 1/m per unit rain density
inline constexpr float kRainFlashGain = 0.3f;
inline constexpr uint32_t kRainSeedOffset = 77u;

inline constexpr float kBoltReach = 8.0f;                // glow radii beyond which it is 0
inline constexpr float kBoltOcclusionLength = 4000.0f;   // m marched toward the channel
inline constexpr float kBoltOcclusionMinLength = 5.0f;   // m: nearer, nothing is marched
inline constexpr float kBoltOcclusionFirstStep = 15.0f;  // m, growing x3
inline constexpr int kBoltOcclusionSteps = 6;
inline constexpr float kBoltExtinctionShare = 0.12f;  // cloud extinction felt by the glow

// 32-bit PCG step with the RXS-M-XS output permutation; the top 24 bits as a float in [0, 1).
HELIO_HD_INLINE float NextUniform(uint32_t& state) {
    state = state * 747796405u + 2891336453u;
    uint32_t w = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    w = w ^ (w >> 22u);
    return static_cast<float>(w >> 8u) * (1.0f / 16777216.0f);
}

// Distance from p to the channel segment boltStart..boltEnd, and its nearest point c. A
// segment of (near) zero length acts as the point boltStart.
HELIO_HD_INLINE float ClosestPointOnBolt(const HSCloudParams& P, Float3 p, Float3& c) {
    const Float3 a = Load3(P.boltStart);
    const Float3 e = Load3(P.boltEnd) - a;
    const float L2 = Dot(e, e);
    const float s = L2 > 1e-6f ? CloudClamp01(Dot(p - a, e) / L2) : 0.0f;
    c = a + e * s;
    return Length(p - c);
}

// Lightning light reaching p (a scalar the caller tints). k is the cloud extinction per unit
// density. Cloud within 135 m toward the channel dims the glow exponentially, all cloud up to
// 4 km only hyperbolically.
HELIO_HD_INLINE float BoltLightAt(const HSCloudParams& P, Float3 p, float k) {
    Float3 c;
    const float d = ClosestPointOnBolt(P, p, c);
    const float r = P.boltRadius;
    if (!(d <= kBoltReach * r) || !(r > 0.0f)) return 0.0f;

    const float L = d < kBoltOcclusionLength ? d : kBoltOcclusionLength;
    float nearDepth = 0.0f;
    float farDepth = 0.0f;
    if (L > kBoltOcclusionMinLength) {
        const Float3 u = (c - p) * (1.0f / d);
        float t0 = 0.0f;
        float boundary = kBoltOcclusionFirstStep;
        for (int i = 0; i < kBoltOcclusionSteps && t0 < L; ++i) {
            const float t1 = (i == kBoltOcclusionSteps - 1 || boundary > L) ? L : boundary;
            const float depth = DensityAt(P, p + u * (0.5f * (t0 + t1)), i < 2) * (t1 - t0);
            if (i < 3) {
                nearDepth += depth;
            } else {
                farDepth += depth;
            }
            t0 = t1;
            boundary *= 3.0f;
        }
    }
    const float ke = kBoltExtinctionShare * k;
    return P.boltGlow * expf(-d / (2.0f * r)) * r / (r + d) * expf(-ke * nearDepth) /
           (1.0f + ke * (nearDepth + farDepth));
}

// Steps of the light-shaft march: half the view steps, at least 16.
HELIO_HD_INLINE int LightShaftStepCount(int viewSteps) {
    return viewSteps >= kShaftHalvingMinViewSteps ? viewSteps / 2 : kShaftMinSteps;
}

struct ShaftResult {
    Float3 lit;   // sunlit haze, scaled by shaftStrength
    Float3 dark;  // shadowed haze, never positive
};

// Light shafts along the view ray dir up to `limit` (m): the haze between the eye and the
// cloud base lit by the sun where the clouds let it through. x, y are the sample's texel
// coordinates and sampleSeed its index, which seed the jitter; k is the cloud extinction per
// unit density.
HELIO_HD_INLINE ShaftResult MarchLightShafts(const HSCloudParams& P, Float3 dir, float limit,
                                             float x, float y, uint32_t sampleSeed, float k) {
    const float len = limit < kShaftMaxLength ? limit : kShaftMaxLength;
    const int n = LightShaftStepCount(P.viewSteps);
    const float step = len / static_cast<float>(n);
    uint32_t state = LatticeHash(LatticeCell(floorf(4.0f * x)), LatticeCell(floorf(4.0f * y)),
                                 static_cast<int32_t>(sampleSeed), kShaftJitterSalt);

    const Float3 sun = Load3(P.sunDir);
    // Horizontal direction across the sun's azimuth; zero with the sun at the zenith.
    const float horizontal = sqrtf(sun.x * sun.x + sun.z * sun.z) + 1e-6f;
    const Float3 perp = {-sun.z / horizontal, 0.0f, sun.x / horizontal};
    const float sy = sun.y > kShaftMinSunSlope ? sun.y : kShaftMinSunSlope;
    const float phase = HenyeyGreenstein(kShaftHazeG, Dot(sun, dir));
    const float haze = 0.37f * P.hazeExtinction + kShaftAirExtinction;
    const float top = P.cloudBase + P.cloudExtent;

    float Ts = 1.0f;
    float lit = 0.0f;
    float dark = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float u0 = NextUniform(state);
        const Float3 p = EyeRayPoint(dir, (u0 + static_cast<float>(i)) * step);
        const float a = CloudAltitude(p);
        if (a >= P.cloudBase) break;
        const float hz = expf(-a / kShaftHazeScaleHeight) * step;
        // Three numbers per step, also when the shadow march is skipped.
        const float u1 = NextUniform(state);
        const float u2 = NextUniform(state);

        // Lateral jitter that softens the shaft edges, wider far below the base.
        const float below = P.cloudBase - a > 0.0f ? P.cloudBase - a : 0.0f;
        const Float3 q = p + perp * ((100.0f + 0.02f * below / sy) * (u1 - 0.5f));
        const float aq = CloudAltitude(q);
        float vLow = (P.cloudBase - aq) / sy;
        vLow = vLow > 0.0f ? vLow : 0.0f;
        float Tsun = 1.0f;
        if (!(vLow > kShaftUnshadowedSlant)) {
            const float vHigh = (top - aq) / sy;
            const float far =
                vLow + kShaftSunMarchLength < vHigh ? vLow + kShaftSunMarchLength : vHigh;
            const float span = (far - vLow) / static_cast<float>(kShaftSunSamples);
            float sum = 0.0f;
            for (int j = 0; j < kShaftSunSamples; ++j) {
                const float s = (static_cast<float>(j) + u2) * span + vLow;
                sum += DensityAt(P, q + sun * s, false) * span;
            }
            Tsun = expf(-k * sum);
        }
        lit += Tsun * hz * Ts;
        dark += (1.0f - Tsun) * hz * Ts;
        Ts *= expf(-haze * hz);
    }

    const float f = CloudSmooth(dir.y / kShaftHorizonFade);
    const float litPhase = phase < kShaftLitPhaseCap ? phase : kShaftLitPhaseCap;
    const float M = litPhase * P.hazeExtinction * P.shaftStrength * lit * f;
    const float K = -kShaftDarkGain * P.hazeExtinction * phase * dark * f;
    const Float3 light = Load3(P.sunLightLow);
    return {light * M, light * K};
}

struct RainResult {
    Float3 radiance;      // light scattered by the rain toward the eye
    float transmittance;  // 1 = no rain in the way
};

// Rain curtains along the view ray dir up to `limit` (m): rain falls below places where the
// cloud a fifth up into the layer is dense, lit by the ambient light and a lightning flash.
HELIO_HD_INLINE RainResult MarchRainShafts(const HSCloudParams& P, Float3 dir, float limit) {
    const float len = limit < kShaftMaxLength ? limit : kShaftMaxLength;
    const float step = len / static_cast<float>(kRainSteps);
    const Float3 col =
        Lerp3(Load3(P.groundAmbient), Load3(P.skyAmbient), 0.45f) * (0.8f * P.rainBrightness);
    const int32_t rainSeed =
        static_cast<int32_t>(SeedBits(P.seed) * kCloudSeedStride + kRainSeedOffset);
    const float sourceAlt = P.cloudBase + kRainSourceFraction * P.mainThickness;

    RainResult r = {{0.0f, 0.0f, 0.0f}, 1.0f};
    for (int i = 0; i < kRainSteps && r.transmittance > 0.01f; ++i) {
        const Float3 p = EyeRayPoint(dir, (static_cast<float>(i) + 0.5f) * step);
        const float a = CloudAltitude(p);
        if (a >= P.cloudBase) break;
        // Source cloud straight above p; the density reads only x, z and the altitude.
        const float d = DensityAtAltitude(P, {p.x, p.y + sourceAlt - a, p.z}, sourceAlt, false);
        if (!(d > 0.0f)) continue;
        const float nz = Fbm((p.x + P.windX) / kRainStreakPeriod, a / kRainStreakHeight,
                             (p.z + P.windZ) / kRainStreakPeriod, 2, rainSeed);
        // Densest near the base: the height factor grows from 0.6 at the ground to 1.
        const float Pr = (0.6f + 0.4f * CloudSmooth(a / P.cloudBase)) * CloudClamp01(2.5f * d) *
                         P.rain * (0.55f + 0.45f * nz);
        if (!(Pr > 0.0f)) continue;
        const float att = expf(-kRainExtinction * Pr * step);
        float glow = 0.0f;
        if (P.boltGlow > 0.0f) {
            Float3 c;
            const float dist = ClosestPointOnBolt(P, p, c);
            glow = kRainFlashGain * P.boltGlow * expf(-dist / (2.0f * P.boltRadius));
        }
        const float w = r.transmittance * (1.0f - att);
        r.radiance = r.radiance + Float3{col.x + glow, col.y + glow, col.z + glow} * w;
        r.transmittance *= att;
    }
    return r;
}

}  // namespace helio
