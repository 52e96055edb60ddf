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
// 4 km only hyperbolically. BoltLightAt runs the three parts below: the geometry (whether
// there is glow at all, and the occlusion march toward the nearest point of the channel), the
// samples of that march, and the glow from the two optical depths.
struct BoltOcclusion {
    Float3 u;      // unit direction toward the channel
    float d;       // distance to the channel, m
    float L;       // length of the occlusion march, m
    bool marched;  // false within 5 m of the channel: nothing to march
};

// False when p gets no glow (beyond 8 glow radii, or no radius).
HELIO_HD_INLINE bool BeginBoltLight(const HSCloudParams& P, Float3 p, BoltOcclusion& b) {
    Float3 c;
    b.d = ClosestPointOnBolt(P, p, c);
    const float r = P.boltRadius;
    if (!(b.d <= kBoltReach * r) || !(r > 0.0f)) return false;
    b.L = b.d < kBoltOcclusionLength ? b.d : kBoltOcclusionLength;
    b.marched = b.L > kBoltOcclusionMinLength;
    b.u = b.marched ? (c - p) * (1.0f / b.d) : Float3{0.0f, 0.0f, 0.0f};
    return true;
}

// Calls visit(q, width, detail, near) for the samples of the occlusion march: the midpoints of
// segments growing x3 from 15 m; the first three make the near depth, the rest the far one.
template <typename Visit>
HELIO_HD_ALWAYS_INLINE void VisitBoltOcclusionSamples(Float3 p, const BoltOcclusion& b,
                                                      Visit&& visit) {
    if (!b.marched) return;
    float t0 = 0.0f;
    float boundary = kBoltOcclusionFirstStep;
    for (int i = 0; i < kBoltOcclusionSteps && t0 < b.L; ++i) {
        const float t1 = (i == kBoltOcclusionSteps - 1 || boundary > b.L) ? b.L : boundary;
        visit(p + b.u * (0.5f * (t0 + t1)), t1 - t0, i < 2, i < 3);
        t0 = t1;
        boundary *= 3.0f;
    }
}

// The depth a sample of density d and segment width adds to its sum.
HELIO_HD_INLINE float BoltOcclusionDepth(float d, float width) {
    return d * width;
}

HELIO_HD_INLINE float BoltLightFromDepths(const HSCloudParams& P, const BoltOcclusion& b, float k,
                                          float nearDepth, float farDepth) {
    const float r = P.boltRadius;
    const float d = b.d;
    const float ke = kBoltExtinctionShare * k;
    return P.boltGlow * expf(-d / (2.0f * r)) * r / (r + d) * expf(-ke * nearDepth) /
           (1.0f + ke * (nearDepth + farDepth));
}

HELIO_HD_INLINE float BoltLightAt(const HSCloudParams& P, Float3 p, float k) {
    BoltOcclusion b;
    if (!BeginBoltLight(P, p, b)) return 0.0f;
    float nearDepth = 0.0f;
    float farDepth = 0.0f;
    VisitBoltOcclusionSamples(p, b, [&](Float3 q, float width, bool detail, bool isNear) {
        const float depth = BoltOcclusionDepth(DensityAt(P, q, detail), width);
        if (isNear) {
            nearDepth += depth;
        } else {
            farDepth += depth;
        }
    });
    return BoltLightFromDepths(P, b, k, nearDepth, farDepth);
}

// Steps of the light-shaft march: half the view steps, at least 16.
HELIO_HD_INLINE int LightShaftStepCount(int viewSteps) {
    return viewSteps >= kShaftHalvingMinViewSteps ? viewSteps / 2 : kShaftMinSteps;
}

struct ShaftResult {
    Float3 lit;   // sunlit haze, scaled by shaftStrength
    Float3 dark;  // shadowed haze, never positive
};

// The record's values of the shaft march: step count, the sun and the horizontal direction
// across its azimuth (zero with the sun at the zenith), the sun's slope, the haze extinction
// of a step per unit haze, the layer top.
struct ShaftConstants {
    int n;
    Float3 sun;
    Float3 perp;
    float sy;
    float haze;
    float top;
};

HELIO_HD_INLINE ShaftConstants MakeShaftConstants(const HSCloudParams& P) {
    ShaftConstants s;
    s.n = LightShaftStepCount(P.viewSteps);
    s.sun = Load3(P.sunDir);
    const float horizontal = sqrtf(s.sun.x * s.sun.x + s.sun.z * s.sun.z) + 1e-6f;
    s.perp = {-s.sun.z / horizontal, 0.0f, s.sun.x / horizontal};
    s.sy = s.sun.y > kShaftMinSunSlope ? s.sun.y : kShaftMinSunSlope;
    s.haze = 0.37f * P.hazeExtinction + kShaftAirExtinction;
    s.top = P.cloudBase + P.cloudExtent;
    return s;
}

// The state of one shaft march: step length, random stream, haze phase, haze transmittance and
// the lit and shadowed haze so far.
struct ShaftMarch {
    float step;
    uint32_t state;
    float phase;
    float Ts;
    float lit;
    float dark;
};

HELIO_HD_INLINE ShaftMarch BeginLightShafts(const ShaftConstants& s, Float3 dir, float limit,
                                            float x, float y, uint32_t sampleSeed) {
    ShaftMarch m;
    const float len = limit < kShaftMaxLength ? limit : kShaftMaxLength;
    m.step = len / static_cast<float>(s.n);
    m.state = LatticeHash(LatticeCell(floorf(4.0f * x)), LatticeCell(floorf(4.0f * y)),
                          static_cast<int32_t>(sampleSeed), kShaftJitterSalt);
    m.phase = HenyeyGreenstein(kShaftHazeG, Dot(s.sun, dir));
    m.Ts = 1.0f;
    m.lit = 0.0f;
    m.dark = 0.0f;
    return m;
}

// One step of the march: its haze, and where it is shadowed the six samples toward the sun
// (ShaftSunSample) whose optical depth EndShaftStep turns into its sun transmittance.
struct ShaftStep {
    Float3 q;    // the jittered point
    float hz;    // haze of the step
    float vLow;  // slant distance to the base, m
    float span;  // length of a sun sample's segment, m
    float u2;
    bool shadowed;  // false beyond 40 km below the base: fully lit
};

// Step i of the march: draws its three random numbers. False when it lies at or above the
// cloud base, which ends the pass.
HELIO_HD_INLINE bool NextShaftStep(const HSCloudParams& P, const ShaftConstants& s, ShaftMarch& m,
                                   Float3 dir, int i, ShaftStep& st) {
    const float u0 = NextUniform(m.state);
    const Float3 p = EyeRayPoint(dir, (u0 + static_cast<float>(i)) * m.step);
    const float a = CloudAltitude(p);
    if (a >= P.cloudBase) return false;
    st.hz = expf(-a / kShaftHazeScaleHeight) * m.step;
    // Three numbers per step, also when the shadow march is skipped.
    const float u1 = NextUniform(m.state);
    st.u2 = NextUniform(m.state);

    // Lateral jitter that softens the shaft edges, wider far below the base.
    const float below = P.cloudBase - a > 0.0f ? P.cloudBase - a : 0.0f;
    st.q = p + s.perp * ((100.0f + 0.02f * below / s.sy) * (u1 - 0.5f));
    const float aq = CloudAltitude(st.q);
    const float vLow = (P.cloudBase - aq) / s.sy;
    st.vLow = vLow > 0.0f ? vLow : 0.0f;
    st.shadowed = !(st.vLow > kShaftUnshadowedSlant);
    st.span = 0.0f;
    if (st.shadowed) {
        const float vHigh = (s.top - aq) / s.sy;
        const float far =
            st.vLow + kShaftSunMarchLength < vHigh ? st.vLow + kShaftSunMarchLength : vHigh;
        st.span = (far - st.vLow) / static_cast<float>(kShaftSunSamples);
    }
    return true;
}

HELIO_HD_INLINE Float3 ShaftSunSample(const ShaftConstants& s, const ShaftStep& st, int j) {
    const float t = (static_cast<float>(j) + st.u2) * st.span + st.vLow;
    return st.q + s.sun * t;
}

// The depth a sun sample of density d adds to its step's sum.
HELIO_HD_INLINE float ShaftSunDepth(const ShaftStep& st, float d) {
    return d * st.span;
}

// sum: the optical depth of the step's six sun samples (0 when not shadowed).
HELIO_HD_INLINE void EndShaftStep(const ShaftConstants& s, ShaftMarch& m, const ShaftStep& st,
                                  float k, float sum) {
    const float Tsun = st.shadowed ? CloudAttenuation(-k * sum) : 1.0f;
    m.lit += Tsun * st.hz * m.Ts;
    m.dark += (1.0f - Tsun) * st.hz * m.Ts;
    m.Ts *= CloudAttenuation(-s.haze * st.hz);
}

HELIO_HD_INLINE ShaftResult EndLightShafts(const HSCloudParams& P, const ShaftMarch& m,
                                           Float3 dir) {
    const float f = CloudSmooth(dir.y / kShaftHorizonFade);
    const float litPhase = m.phase < kShaftLitPhaseCap ? m.phase : kShaftLitPhaseCap;
    const float M = litPhase * P.hazeExtinction * P.shaftStrength * m.lit * f;
    const float K = -kShaftDarkGain * P.hazeExtinction * m.phase * m.dark * f;
    const Float3 light = Load3(P.sunLightLow);
    return {light * M, light * K};
}

// Light shafts along the view ray dir up to `limit` (m): the haze between the eye and the
// cloud base lit by the sun where the clouds let it through. x, y are the sample's texel
// coordinates and sampleSeed its index, which seed the jitter; k is the cloud extinction per
// unit density.
HELIO_HD_INLINE ShaftResult MarchLightShafts(const HSCloudParams& P, Float3 dir, float limit,
                                             float x, float y, uint32_t sampleSeed, float k) {
    const ShaftConstants s = MakeShaftConstants(P);
    ShaftMarch m = BeginLightShafts(s, dir, limit, x, y, sampleSeed);
    for (int i = 0; i < s.n; ++i) {
        ShaftStep st;
        if (!NextShaftStep(P, s, m, dir, i, st)) break;
        float sum = 0.0f;
        if (st.shadowed) {
            for (int j = 0; j < kShaftSunSamples; ++j) {
                sum += ShaftSunDepth(st, DensityAt(P, ShaftSunSample(s, st, j), false));
            }
        }
        EndShaftStep(s, m, st, k, sum);
    }
    return EndLightShafts(P, m, dir);
}

struct RainResult {
    Float3 radiance;      // light scattered by the rain toward the eye
    float transmittance;  // 1 = no rain in the way
};

// The record's values of the rain march: the ambient colour of the rain, its streak seed and
// the altitude of its source cloud, a fifth up into the layer.
struct RainConstants {
    Float3 col;
    int32_t seed;
    float sourceAlt;
};

HELIO_HD_INLINE RainConstants MakeRainConstants(const HSCloudParams& P) {
    RainConstants c;
    c.col = Lerp3(Load3(P.groundAmbient), Load3(P.skyAmbient), 0.45f) * (0.8f * P.rainBrightness);
    c.seed = static_cast<int32_t>(SeedBits(P.seed) * kCloudSeedStride + kRainSeedOffset);
    c.sourceAlt = P.cloudBase + kRainSourceFraction * P.mainThickness;
    return c;
}

// The step length of a rain march up to `limit` (m).
HELIO_HD_INLINE float RainStepLength(float limit) {
    const float len = limit < kShaftMaxLength ? limit : kShaftMaxLength;
    return len / static_cast<float>(kRainSteps);
}

HELIO_HD_INLINE bool RainGoesOn(const RainResult& r, int i) {
    return i < kRainSteps && r.transmittance > 0.01f;
}

// The point of step i and its altitude a; false when it lies at or above the cloud base,
// which ends the pass.
HELIO_HD_INLINE bool RainStepPoint(const HSCloudParams& P, Float3 dir, float step, int i, Float3& p,
                                   float& a) {
    p = EyeRayPoint(dir, (static_cast<float>(i) + 0.5f) * step);
    a = CloudAltitude(p);
    return !(a >= P.cloudBase);
}

// The source cloud straight above p, at the altitude c.sourceAlt (the density reads only x, z
// and the altitude).
HELIO_HD_INLINE Float3 RainSourcePoint(const RainConstants& c, Float3 p, float a) {
    return {p.x, p.y + c.sourceAlt - a, p.z};
}

// The step at p (altitude a) below source-cloud density d.
HELIO_HD_INLINE void EndRainStep(const HSCloudParams& P, const RainConstants& c, float step,
                                 Float3 p, float a, float d, RainResult& r) {
    if (!(d > 0.0f)) return;
    const float nz = Fbm((p.x + P.windX) / kRainStreakPeriod, a / kRainStreakHeight,
                         (p.z + P.windZ) / kRainStreakPeriod, 2, c.seed);
    // Densest near the base: the height factor grows from 0.6 at the ground to 1.
    const float Pr = (0.6f + 0.4f * CloudSmooth(a / P.cloudBase)) * CloudClamp01(2.5f * d) *
                     P.rain * (0.55f + 0.45f * nz);
    if (!(Pr > 0.0f)) return;
    const float att = CloudAttenuation(-kRainExtinction * Pr * step);
    float glow = 0.0f;
    if (P.boltGlow > 0.0f) {
        Float3 q;
        const float dist = ClosestPointOnBolt(P, p, q);
        glow = kRainFlashGain * P.boltGlow * expf(-dist / (2.0f * P.boltRadius));
    }
    const float w = r.transmittance * (1.0f - att);
    r.radiance = r.radiance + Float3{c.col.x + glow, c.col.y + glow, c.col.z + glow} * w;
    r.transmittance *= att;
}

// Rain curtains along the view ray dir up to `limit` (m): rain falls below places where the
// cloud a fifth up into the layer is dense, lit by the ambient light and a lightning flash.
HELIO_HD_INLINE RainResult MarchRainShafts(const HSCloudParams& P, Float3 dir, float limit) {
    const RainConstants c = MakeRainConstants(P);
    const float step = RainStepLength(limit);
    RainResult r = {{0.0f, 0.0f, 0.0f}, 1.0f};
    for (int i = 0; RainGoesOn(r, i); ++i) {
        Float3 p;
        float a;
        if (!RainStepPoint(P, dir, step, i, p, a)) break;
        const float d = DensityAtAltitude(P, RainSourcePoint(c, p, a), c.sourceAlt, false);
        EndRainStep(P, c, step, p, a, d, r);
    }
    return r;
}

}  // namespace helio
