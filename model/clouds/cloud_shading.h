// One sample of the volumetric cloud layer: the view ray through the cloud-base and cloud-top
// spheres, the light and rain shafts below, and a ray march that finds cloud with coarse
// steps, places its entry by bisection and integrates it with adaptive fine steps, lit by the
// sun and moon (with multiple-scattering octaves), the sky and a lightning channel. Single
// precision, shared with the GPU kernel; the CPU row loop that averages the samples of a
// texel is declared at the end.
#pragma once

#include <math.h>
#include <stdint.h>

#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_ray.h"
#include "model/clouds/density.h"
#include "model/clouds/noise.h"
#include "model/clouds/shafts.h"
#include "model/host_device.h"
#include "model/table_index.h"

namespace helio {

inline constexpr float kCloudExtinctionScale = 0.05f;  // 1/m per unit density at density 1
inline constexpr int kMarchBudgetPerViewStep = 16;     // passes of the march loop per view step
inline constexpr float kOpaqueTransmittance = 0.01f;   // march ends at or below
inline constexpr float kBoltTransmittanceEnd = 0.02f;  // lightning light still seen above
inline constexpr float kZeroTransmittance = 0.02f;     // final T below this is written as 0
inline constexpr int kBisectionSteps = 5;
inline constexpr int kMaxEmptyFineSamples = 8;       // the ninth empty sample returns to coarse
inline constexpr float kFineStepFraction = 0.0025f;  // of the distance from the eye
inline constexpr float kMinFineStep = 20.0f;         // m
inline constexpr float kBisectionFallbackDensity = 1e-4f;

inline constexpr float kLightFirstStep = 10.0f;  // m, growing x3
inline constexpr int kLightDetailSteps = 3;
inline constexpr float kLightMaxLength = 4000.0f;               // m, plus 10 km times storm
inline constexpr float kLightStormExtraLength = 10000.0f;       // m
inline constexpr float kMultipleScatteringDistance = 40000.0f;  // m
inline constexpr int kScatteringOctaves = 5;
inline constexpr float kOctaveWeight = 0.55f;
inline constexpr float kOctaveExtinction = 0.35f;
inline constexpr float kOctaveMinExtinction = 0.08f;
inline constexpr float kIsotropicPhase = 0.0796f;  // deliberate: not exactly 1/(4 pi)
inline constexpr float kPowderSharpness = 120.0f;  // m per unit extinction

inline constexpr float kSkyOcclusionFirstStep = 20.0f;  // m, growing x3
inline constexpr int kSkyOcclusionSteps = 6;
inline constexpr float kSkyOcclusionMargin = 20.0f;  // m beyond the layer
inline constexpr uint32_t kSkyJitterSalt = 7919u;
inline constexpr float kR2Alpha1 = 0.7548777f;  // the R2 sequence's plastic-number steps
inline constexpr float kR2Alpha2 = 0.5698403f;

inline constexpr float kStormShadowStep = 120.0f;  // m
inline constexpr float kAmbientOcclusionGain = 0.1125f;

// The phase function of the sun: in final quality the approximate Mie phase of cloud droplets
// (a Draine lobe and a Henyey-Greenstein lobe), otherwise a fixed two-lobe mix, which the moon
// always uses.
HELIO_HD_INLINE float CloudTwoLobePhase(float mu) {
    return 0.7f * HenyeyGreenstein(0.8f, mu) + 0.3f * HenyeyGreenstein(-0.25f, mu);
}

HELIO_HD_INLINE float DraineDropletPhase(float g, float alpha, float mu) {
    return HenyeyGreenstein(g, mu) * (1.0f + alpha * mu * mu) /
           (1.0f + alpha * (1.0f + 2.0f * g * g) / 3.0f);
}

HELIO_HD_INLINE float CloudSunPhase(const HSCloudParams& P, float mu) {
    if (P.finalQuality != 0) {
        const float w = P.mieWeight;
        return w * DraineDropletPhase(P.mieGDraine, P.mieAlpha, mu) +
               (1.0f - w) * HenyeyGreenstein(P.mieGHG, mu);
    }
    return CloudTwoLobePhase(mu);
}

// The phase of the second multiple-scattering octave: the fixed mix with its g values halved.
HELIO_HD_INLINE float CloudSecondOctavePhase(float mu) {
    return 0.7f * HenyeyGreenstein(0.4f, mu) + 0.3f * HenyeyGreenstein(-0.125f, mu);
}

// Forward distance from the eye to the sphere of radius Rs around the planet centre along a
// ray with the projection b of the eye's radius on it, or -1 without a hit.
HELIO_HD_INLINE float CloudSphereHit(float b, float Rs) {
    const float disc = b * b - (kCloudEyeRadiusSquared - Rs * Rs);
    if (disc < 0.0f) return -1.0f;
    return sqrtf(disc) - b;
}

// Elevation of texel row coordinate y: y = 0 looks at the zenith, y = height at the horizon.
HELIO_HD_INLINE float CloudSampleElevation(const HSCloudParams& P, float y) {
    return kCloudHalfPi - y / (2.0f * static_cast<float>(P.height)) * kCloudPi;
}

// Azimuth of texel column coordinate x: column x looks toward
// (x / width - 0.5) * azimuthSign * 2 pi + azimuthOffset at its left edge.
HELIO_HD_INLINE float CloudSampleAzimuth(const HSCloudParams& P, float x) {
    return (x / static_cast<float>(P.width) - 0.5f) * P.azimuthSign * kCloudTwoPi + P.azimuthOffset;
}

// The azimuth includes the view's rotation, which is unbounded.
HELIO_HD_INLINE Float3 CloudDirection(float az, float sinEl, float cosEl) {
    const float a = CloudTrigAngle(az);
    return {sinf(a) * cosEl, sinEl, cosf(a) * cosEl};
}

// Unit view direction of texel coordinates (x, y).
HELIO_HD_INLINE Float3 CloudViewDirection(const HSCloudParams& P, float x, float y) {
    const float el = CloudSampleElevation(P, y);
    return CloudDirection(CloudSampleAzimuth(P, x), sinf(el), cosf(el));
}

// The values of the sample shading that depend on the record alone.
struct CloudShadingConstants {
    Float3 sunDir;
    Float3 moonDir;
    Float3 sunLow;
    Float3 sunTop;
    Float3 moonLight;
    bool anyCloud;    // some cover, upper amount or cell amount: else every texel is clear
    bool sunOn;       // sunlight in the record
    bool moonOn;      // moonlight in the record
    bool shafts;      // the light-shaft pass runs
    bool rain;        // the rain pass runs
    bool upperLayer;  // an upper layer is drawn
    bool lightning;   // a lightning channel glows
    bool finalQuality;
    float k;               // cloud extinction per unit density, 1/m
    float lowSun;          // 1 with the sun low, 0 with it high: shapes the light floor
    float upperSplit;      // altitude above which a lit sample counts as the upper layer's, m
    float top;             // top of the layer, m
    float lightMaxLength;  // of the light marches, m
    float floorGain;       // the light floor of deep cloud ...
    float floorFalloff;    // ... and how it falls off with the optical depth ...
    float floorStorm;      // ... faster in storms
    float skyTop;          // the sky-light occlusion march ends above ...
    float skyBottom;       // ... and below these altitudes, m
    int64_t budget;        // passes of the march loop
};

HELIO_HD_INLINE CloudShadingConstants MakeCloudShadingConstants(const HSCloudParams& P) {
    CloudShadingConstants K;
    K.sunDir = Load3(P.sunDir);
    K.moonDir = Load3(P.moonDir);
    K.sunLow = Load3(P.sunLightLow);
    K.sunTop = Load3(P.sunLightTop);
    K.moonLight = Load3(P.moonLight);
    K.anyCloud = !(P.coverage <= 0.0f && P.upperAmount <= 0.0f && P.cellAmount <= 0.0f);
    K.sunOn = P.sunLightLow[0] + P.sunLightLow[1] + P.sunLightLow[2] + P.sunLightTop[0] +
                  P.sunLightTop[1] + P.sunLightTop[2] >
              1e-9f;
    K.moonOn = P.moonLight[0] + P.moonLight[1] + P.moonLight[2] > 1e-12f;
    K.shafts =
        K.sunOn && K.sunDir.y > -0.02f && (P.shaftStrength > 0.0f || P.hazeExtinction > 0.0f);
    K.rain = P.rain > 0.0f;
    K.upperLayer = P.upperAmount > 0.0f;
    K.lightning = P.boltGlow > 0.0f;
    K.finalQuality = P.finalQuality != 0;
    K.k = P.density * kCloudExtinctionScale * (1.0f + 2.0f * P.storm);
    K.lowSun = 1.0f - CloudSmooth((K.sunDir.y - 0.05f) * 4.0f);
    K.upperSplit = P.cloudBase + P.mainThickness + 150.0f;
    K.top = P.cloudBase + P.cloudExtent;
    K.lightMaxLength = kLightMaxLength + kLightStormExtraLength * P.storm;
    K.floorGain = 0.12f - 0.06f * K.lowSun;
    K.floorFalloff = 0.11f + 0.19f * K.lowSun;
    K.floorStorm = 1.0f + 4.0f * P.storm;
    K.skyTop = P.cloudBase + P.cloudExtent + kSkyOcclusionMargin;
    K.skyBottom = P.cloudBase - kSkyOcclusionMargin;
    K.budget = static_cast<int64_t>(kMarchBudgetPerViewStep) * P.viewSteps;
    return K;
}

// Whether a sample at row coordinate y can see cloud at all: above the horizon, with cloud in
// the record. Otherwise its texel is the clear result.
HELIO_HD_INLINE bool CloudSampleVisible(const HSCloudParams& P, const CloudShadingConstants& K,
                                        float y) {
    return CloudSampleElevation(P, y) > 0.0f && K.anyCloud;
}

// What a view ray at row coordinate y meets, the same for every column: the entry V into the
// cloud-base sphere and the end of the layer along the ray (the cloud-top sphere or the
// distance cap), and the coarse step between them.
struct CloudRowView {
    float sinEl;
    float cosEl;
    float V;
    float end;
    float coarse;
    bool inLayer;  // the ray reaches the layer within maxDistance
};

HELIO_HD_INLINE CloudRowView MakeCloudRowView(const HSCloudParams& P, float y) {
    CloudRowView r;
    const float el = CloudSampleElevation(P, y);
    r.sinEl = sinf(el);
    r.cosEl = cosf(el);
    const float b = kCloudEyeRadius * r.sinEl;
    r.V = CloudSphereHit(b, kCloudGroundRadius + P.cloudBase);
    const float W = CloudSphereHit(b, kCloudGroundRadius + P.cloudBase + P.cloudExtent);
    r.inLayer = r.V >= 0.0f && r.V <= P.maxDistance;
    r.end = W < P.maxDistance ? W : P.maxDistance;
    r.coarse = r.inLayer ? (r.end - r.V) / static_cast<float>(P.viewSteps) : 0.0f;
    return r;
}

// One sample's view ray: its direction, the row's layer crossing, the cosines and phases of
// both lights (with the second multiple-scattering octave's), and how far the passes below
// the clouds run.
struct CloudView {
    Float3 dir;
    CloudRowView row;
    float muS;
    float muM;
    float phiS;
    float phiM;
    float psiS;
    float psiM;
    float limit;
};

HELIO_HD_INLINE CloudView MakeCloudView(const HSCloudParams& P, const CloudShadingConstants& K,
                                        const CloudRowView& row, float x) {
    CloudView v;
    v.dir = CloudDirection(CloudSampleAzimuth(P, x), row.sinEl, row.cosEl);
    v.row = row;
    v.muS = Dot(K.sunDir, v.dir);
    v.muM = Dot(K.moonDir, v.dir);
    v.phiS = CloudSunPhase(P, v.muS);
    v.phiM = CloudTwoLobePhase(v.muM);
    v.psiS = CloudSecondOctavePhase(v.muS);
    v.psiM = CloudSecondOctavePhase(v.muM);
    v.limit = row.inLayer ? row.V : P.maxDistance;
    return v;
}

// The state of one sample's march through the layer (the loop of ShadeCloudSample).
struct CloudMarch {
    float t;          // distance along the view ray, m
    float T;          // view transmittance
    float Tb;         // transmittance seen by lightning light
    bool fine;        // fine steps inside cloud, else coarse steps
    float runStart;   // where the current run of coarse steps began, m
    float lastEmpty;  // distance of the last empty fine sample, -1 = none
    int emptyCount;
    int64_t iteration;
    Float3 rad;   // in-scatter
    Float3 bolt;  // lightning glow
    float distSum;
    float weightSum;
    Float3 S;  // in-scatter of the last lit sample
};

HELIO_HD_INLINE CloudMarch BeginCloudMarch(const CloudView& v) {
    CloudMarch m;
    m.t = v.row.V + 0.5f * v.row.coarse;
    m.T = 1.0f;
    m.Tb = 1.0f;
    m.fine = false;
    m.runStart = v.row.V;
    m.lastEmpty = -1.0f;
    m.emptyCount = 0;
    m.iteration = 0;
    m.rad = {0.0f, 0.0f, 0.0f};
    m.bolt = {0.0f, 0.0f, 0.0f};
    m.distSum = 0.0f;
    m.weightSum = 0.0f;
    m.S = {0.0f, 0.0f, 0.0f};
    return m;
}

// Whether the march is still transparent enough to go on: for the view, or for the light of a
// lightning channel.
HELIO_HD_INLINE bool CloudMarchTransparent(const CloudShadingConstants& K, const CloudMarch& m) {
    return m.T > kOpaqueTransmittance || (K.lightning && m.Tb > kBoltTransmittanceEnd);
}

HELIO_HD_INLINE bool CloudMarchGoesOn(const CloudShadingConstants& K, const CloudView& v,
                                      const CloudMarch& m) {
    return m.iteration < K.budget && m.t < v.row.end && CloudMarchTransparent(K, m);
}

// A coarse pass with the detail-free density d at t: cloud switches to fine steps one coarse
// step back, but never into stretches already marched finely.
HELIO_HD_INLINE void CoarseSampleResult(const CloudView& v, CloudMarch& m, float d) {
    if (d > 0.0f) {
        m.t = m.t - v.row.coarse > m.runStart ? m.t - v.row.coarse : m.runStart;
        m.fine = true;
        m.lastEmpty = -1.0f;
        m.emptyCount = 0;
    } else {
        m.t += v.row.coarse;
    }
}

// The fine step at t: finer near the eye and while the view transmittance is still high.
HELIO_HD_INLINE float FineStepLength(const CloudView& v, const CloudMarch& m) {
    const float f = m.T > 0.5f ? 1.0f : (m.T > 0.1f ? 2.0f : 4.0f);
    const float grown =
        kFineStepFraction * m.t > kMinFineStep ? kFineStepFraction * m.t : kMinFineStep;
    return v.row.coarse < f * grown ? v.row.coarse : f * grown;
}

// A fine pass with density d at t: true when it was empty (the step is taken; the ninth empty
// one in a row returns to coarse steps).
HELIO_HD_INLINE bool FineSampleEmpty(CloudMarch& m, float d, float ds) {
    if (d > 0.0f) return false;
    ++m.emptyCount;
    m.lastEmpty = m.t;
    m.t += ds;
    if (m.emptyCount > kMaxEmptyFineSamples) {
        m.fine = false;
        m.runStart = m.t;
    }
    return true;
}

// Cloud after an empty fine sample: the entry is placed by kBisectionSteps bisections between
// the last empty sample and t. d keeps the last positive density found (at the final t).
HELIO_HD_INLINE float BisectionMidpoint(const CloudMarch& m) {
    return 0.5f * (m.t + m.lastEmpty);
}

HELIO_HD_INLINE void BisectionResult(CloudMarch& m, float mid, float dm, float& d) {
    if (dm > 0.0f) {
        m.t = mid;
        d = dm;
    } else {
        m.lastEmpty = mid;
    }
}

// After the bisections: the sample's point p and altitude a at the new t.
HELIO_HD_INLINE void EndBisection(const CloudView& v, CloudMarch& m, float& d, Float3& p,
                                  float& a) {
    p = EyeRayPoint(v.dir, m.t);
    a = CloudAltitude(p);
    if (!(d > 0.0f)) d = kBisectionFallbackDensity;
    m.lastEmpty = -1.0f;
}

// Height fraction of a lit sample at altitude a: in the upper layer's slab above the main
// layer (and 150 m more), else in the whole layer.
HELIO_HD_INLINE float CloudLightHeightFraction(const HSCloudParams& P,
                                               const CloudShadingConstants& K, float a) {
    const float hf = K.upperLayer && a > K.upperSplit ? (a - P.upperBase) / P.upperThickness
                                                      : (a - P.cloudBase) / P.cloudExtent;
    return CloudClamp01(hf);
}

// The sun's colour at altitude a: from its light at the lower cloud level to that at the top.
HELIO_HD_INLINE Float3 CloudSunColour(const HSCloudParams& P, const CloudShadingConstants& K,
                                      float a) {
    return Lerp3(K.sunLow, K.sunTop, CloudClamp01((a - P.cloudBase) / P.cloudExtent));
}

// Direct light of one source (direction l, colour C, phase phi and second-octave phase psi)
// scattered at p, at altitude a and distance t along the view ray with view transmittance T:
// the length of the march toward the light, its samples, and the light from the optical depth.
HELIO_HD_INLINE float DirectLightLength(const HSCloudParams& P, const CloudShadingConstants& K,
                                        float a, Float3 l) {
    const float up = (K.top - a) / (l.y > 0.08f ? l.y : 0.08f);
    const float down = (a - P.cloudBase) / (-l.y > 0.3f ? -l.y : 0.3f);
    float L = CloudLerp(up, down, CloudSmooth((0.01f - l.y) / 0.022f));
    L = L < K.lightMaxLength ? L : K.lightMaxLength;
    return L > 0.0f ? L : 0.0f;
}

// Calls visit(q, width, detail) for the samples of a light march of length L from p along l:
// the midpoints of lightSteps segments growing x3 from 10 m, the last ending at L.
template <typename Visit>
HELIO_HD_ALWAYS_INLINE void VisitDirectLightSamples(const HSCloudParams& P, Float3 p, Float3 l,
                                                    float L, Visit&& visit) {
    float t0 = 0.0f;
    float boundary = kLightFirstStep;
    for (int j = 0; j < P.lightSteps && t0 < L; ++j) {
        const float t1 = (j == P.lightSteps - 1 || boundary > L) ? L : boundary;
        visit(p + l * (0.5f * (t0 + t1)), t1 - t0, j < kLightDetailSteps);
        t0 = t1;
        boundary *= 3.0f;
    }
}

// The depth a light-march sample of density d and segment width adds to its sum.
HELIO_HD_INLINE float DirectLightDepth(float d, float width) {
    return width * d;
}

// sum: the light march's sum of DirectLightDepth.
HELIO_HD_INLINE Float3 DirectLightFromDepth(const CloudShadingConstants& K, float t, float T,
                                            float sigma, Float3 C, float phi, float psi,
                                            float sum) {
    const float tau = K.k * sum;
    // Far or deep samples scatter more isotropically.
    const float blend = expf(-t / kMultipleScatteringDistance) * T * T;
    float ms = 0.0f;
    float weight = 1.0f;
    float extinction = 1.0f;
    for (int j = 0; j < kScatteringOctaves; ++j) {
        const float phase = j == 0 ? phi : (j == 1 ? psi : kIsotropicPhase);
        ms += expf(-tau * extinction) * (kIsotropicPhase + (phase - kIsotropicPhase) * blend) *
              weight;
        weight *= kOctaveWeight;
        extinction *= kOctaveExtinction;
        extinction = extinction > kOctaveMinExtinction ? extinction : kOctaveMinExtinction;
    }
    // Powder darkening of thin edges, and a floor that keeps deep cloud from going black.
    const float term = ms * (1.0f - 0.6f * expf(-kPowderSharpness * sigma)) +
                       K.floorGain / (1.0f + K.floorFalloff * tau * K.floorStorm);
    return C * term;
}

HELIO_HD_INLINE Float3 CloudDirectLight(const HSCloudParams& P, const CloudShadingConstants& K,
                                        Float3 p, float a, float t, float T, float sigma, Float3 l,
                                        Float3 C, float phi, float psi) {
    float sum = 0.0f;
    VisitDirectLightSamples(P, p, l, DirectLightLength(P, K, a, l),
                            [&](Float3 q, float width, bool detail) {
                                sum += DirectLightDepth(DensityAt(P, q, detail), width);
                            });
    return DirectLightFromDepth(K, t, T, sigma, C, phi, psi, sum);
}

// Sky light of final quality: nDir directions of the R2 sequence, shifted per texel and march
// pass, each looked up in the sky-light map (or the ground ambient below the horizon) and
// occluded by a short march.
HELIO_HD_INLINE int SkyLightDirectionCount(float T) {
    return T > 0.5f ? 8 : 2;
}

// The shift of the sequence for the texel in cells (floor(x), floor(y)) at march pass
// `iteration`.
struct SkyJitter {
    float ra;
    float rb;
};

HELIO_HD_INLINE SkyJitter SkyLightJitter(int32_t cellX, int32_t cellY, int iteration) {
    uint32_t state = LatticeHash(cellX, cellY, iteration, kSkyJitterSalt);
    SkyJitter r;
    r.ra = NextUniform(state);
    r.rb = NextUniform(state);
    return r;
}

// Direction j of the sample with seed sampleSeed: uniform on the sphere.
HELIO_HD_INLINE Float3 SkyLightDirection(uint32_t sampleSeed, int j, SkyJitter r) {
    const float m = static_cast<float>(sampleSeed * 8u + static_cast<uint32_t>(j));
    const float v1 = kR2Alpha1 * m + 0.5f + r.ra;
    const float v2 = kR2Alpha2 * m + 0.5f + r.rb;
    const float yd = 1.0f - 2.0f * (v1 - floorf(v1));
    const float phi = CloudTrigAngle(kCloudTwoPi * (v2 - floorf(v2)));
    const float s2 = 1.0f - yd * yd;
    const float sinTheta = (yd >= 1.0f || !(s2 > 0.0f)) ? 0.0f : sqrtf(s2);
    return {cosf(phi) * sinTheta, yd, sinf(phi) * sinTheta};
}

// atan2(y, x) for the sky-light map's azimuth. The device's library atan2f divides with IEEE
// rounding, whose slow path is a call, and the kernel makes none: there the quotient is the
// approximate one and the arctangent a polynomial in it, within 4e-7 rad of the exact one in
// any placement of the quotient within its bound (the polynomial's error, the quotient's and
// the rounding of pi - a; far below the map's 22.5-degree columns). The CPU keeps its atan2f.
HELIO_HD_INLINE float SkyLightAtan2(float y, float x) {
#if defined(__CUDA_ARCH__) || defined(HELIO_EMULATED_DEVICE_ARITHMETIC)
    const float ay = fabsf(y);
    const float ax = fabsf(x);
    const float big = ay > ax ? ay : ax;
    const float small = ay > ax ? ax : ay;
    const float r = big > 0.0f ? small / big : 0.0f;
    const float s = r * r;
    // atan(r) / r on [0, 1] as a polynomial in r^2 (Chebyshev interpolation of degree 7).
    float q = -0.00455979211f;
    q = q * s + 0.0237805191f;
    q = q * s - 0.0588297546f;
    q = q * s + 0.0986886546f;
    q = q * s - 0.140032902f;
    q = q * s + 0.199669614f;
    q = q * s - 0.333318114f;
    q = q * s + 0.999999881f;
    float a = q * r;
    if (ay > ax) a = kCloudHalfPi - a;
    if (x < 0.0f) a = kCloudPi - a;
    return y < 0.0f ? -a : a;
#else
    return atan2f(y, x);
#endif
}

// The sky light arriving from direction d: the sky-light map, bilinear, or the ground ambient
// below the horizon.
HELIO_HD_INLINE Float3 SkyLightRadiance(const HSCloudParams& P, Float3 d) {
    const float yd = d.y;
    if (yd <= 0.0f) return Load3(P.groundAmbient);
    float row = asinf(yd < 1.0f ? yd : 1.0f) / kCloudHalfPi * 8.0f - 0.5f;
    row = ClampOrLow(row, 0.0f, 7.0f);
    const int row0 = ClampedCell(row, kSkyLightRows - 1);
    const int row1 = row0 + 1 < kSkyLightRows ? row0 + 1 : kSkyLightRows - 1;
    float alpha = SkyLightAtan2(d.x, d.z);
    if (alpha < 0.0f) alpha += kCloudTwoPi;
    const float column = alpha / kCloudTwoPi * 16.0f - 0.5f;
    const float columnFloor = floorf(column);
    const int col0 = WrappedCell(columnFloor, kSkyLightColumns);
    const int col1 = (col0 + 1) % kSkyLightColumns;
    const float fc = column - columnFloor;
    const float fr = row - static_cast<float>(row0);
    const Float3 l00 = Load3(P.skyLight[row0 * kSkyLightColumns + col0]);
    const Float3 l01 = Load3(P.skyLight[row0 * kSkyLightColumns + col1]);
    const Float3 l10 = Load3(P.skyLight[row1 * kSkyLightColumns + col0]);
    const Float3 l11 = Load3(P.skyLight[row1 * kSkyLightColumns + col1]);
    return Lerp3(Lerp3(l00, l01, fc), Lerp3(l10, l11, fc), fr);
}

// Calls visit(q, alt, width, detail) for the samples of the occlusion march from p along d:
// midpoints of segments growing x3 from 20 m, until one leaves the layer (20 m of margin).
template <typename Visit>
HELIO_HD_ALWAYS_INLINE void VisitSkyOcclusionSamples(const CloudShadingConstants& K, Float3 p,
                                                     Float3 d, Visit&& visit) {
    float t0 = 0.0f;
    float boundary = kSkyOcclusionFirstStep;
    for (int i = 0; i < kSkyOcclusionSteps; ++i) {
        const float t1 = boundary;
        const Float3 q = p + d * (0.5f * (t0 + t1));
        const float aq = CloudAltitude(q);
        if (aq > K.skyTop || aq < K.skyBottom) break;
        visit(q, aq, t1 - t0, i < 2);
        t0 = t1;
        boundary *= 3.0f;
    }
}

// The depth an occlusion sample of density d and segment width adds to its sum.
HELIO_HD_INLINE float SkyOcclusionDepth(float d, float width) {
    return width * d;
}

// Three octaves of decreasing extinction; 1.75 when unoccluded.
HELIO_HD_INLINE float SkyOcclusionTransmittance(const CloudShadingConstants& K, float depth) {
    const float tau = K.k * depth;
    return 0.5f * expf(-tau / 4.0f) + expf(-tau) + 0.25f * expf(-tau / 16.0f);
}

// The sum over the directions of radiance times transmittance, as the sample's sky light.
HELIO_HD_INLINE Float3 SkyLightMean(const HSCloudParams& P, Float3 sum, int nDir) {
    return sum * (P.skyLightScale / static_cast<float>(nDir));
}

HELIO_HD_INLINE Float3 CloudStochasticSkyLight(const HSCloudParams& P,
                                               const CloudShadingConstants& K, Float3 p, float T,
                                               int32_t cellX, int32_t cellY, int iteration,
                                               uint32_t sampleSeed) {
    const int nDir = SkyLightDirectionCount(T);
    const SkyJitter r = SkyLightJitter(cellX, cellY, iteration);
    Float3 sum = {0.0f, 0.0f, 0.0f};
    for (int j = 0; j < nDir; ++j) {
        const Float3 d = SkyLightDirection(sampleSeed, j, r);
        const Float3 Lj = SkyLightRadiance(P, d);
        float depth = 0.0f;
        VisitSkyOcclusionSamples(K, p, d, [&](Float3 q, float aq, float width, bool detail) {
            depth += SkyOcclusionDepth(DensityAtAltitude(P, q, aq, detail), width);
        });
        sum = sum + Lj * SkyOcclusionTransmittance(K, depth);
    }
    return SkyLightMean(P, sum, nDir);
}

// Ambient model of draft quality: sky from above (occluded by three samples straight up) and
// ground from below mixed by height, and in storms the shadow of the surrounding cloud (twelve
// samples below and around).
HELIO_HD_INLINE bool AmbientStormShadowed(const HSCloudParams& P, float hf) {
    return P.storm > 0.0f && hf < 0.3f;
}

// The offset of storm-shadow sample R (1 to 3) in horizontal direction j (0 to 3).
HELIO_HD_INLINE Float3 StormShadowOffset(int j, int R) {
    const float angle = CloudTrigAngle(static_cast<float>(j) * kCloudHalfPi + 0.4f);
    const float ca = cosf(angle);
    const float sa = sinf(angle);
    const float reach = kStormShadowStep * static_cast<float>(R * R);
    return {0.9f * ca * reach, -0.44f * reach, 0.9f * sa * reach};
}

// The depth storm-shadow sample R of density d adds to the sum (its segment is 120 (2R - 1) m).
HELIO_HD_INLINE float StormShadowDepth(float d, int R) {
    return d * kStormShadowStep * static_cast<float>(2 * R - 1);
}

HELIO_HD_INLINE float StormShadow(const HSCloudParams& P, const CloudShadingConstants& K,
                                  float sum) {
    return CloudLerp(1.0f, 0.15f + 0.85f * expf(-0.03f * K.k * sum), P.storm);
}

// The three samples straight up, at the midpoints 30, 150 and 600 m of [0, 60], [60, 240] and
// [240, 960].
HELIO_HD_INLINE Float3 AmbientUpSample(Float3 p, int i) {
    return i == 0 ? p + Float3{0.0f, 30.0f, 0.0f}
                  : (i == 1 ? p + Float3{0.0f, 150.0f, 0.0f} : p + Float3{0.0f, 600.0f, 0.0f});
}

// The ambient light from the storm shadow so and the densities of the three samples up.
HELIO_HD_INLINE Float3 AmbientFromDensities(const HSCloudParams& P, const CloudShadingConstants& K,
                                            float hf, float so, float d30, float d150, float d600) {
    const float hm = CloudLerp(0.15f + 0.85f * hf, 0.6f + 0.4f * hf, P.storm);
    const float sumU = 60.0f * d30 + 180.0f * d150 + 720.0f * d600;
    const float occ = 1.0f / (1.0f + kAmbientOcclusionGain * K.k * sumU);
    const float gain = (0.9f * hf + 0.55f * (1.0f - 0.45f * P.storm)) * P.rainBrightness * so;
    const Float3 mix = Lerp3(Load3(P.groundAmbient), Load3(P.skyAmbient) * occ, hm) * gain;
    return Hadamard(mix, {1.0f - 0.08f * P.storm, 1.0f, 1.0f + 0.06f * P.storm});
}

HELIO_HD_INLINE Float3 CloudAmbientModel(const HSCloudParams& P, const CloudShadingConstants& K,
                                         Float3 p, float hf) {
    float so = 1.0f;
    if (AmbientStormShadowed(P, hf)) {
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            for (int R = 1; R <= 3; ++R) {
                sum += StormShadowDepth(DensityAt(P, p + StormShadowOffset(j, R), false), R);
            }
        }
        so = StormShadow(P, K, sum);
    }
    return AmbientFromDensities(P, K, hf, so, DensityAt(P, AmbientUpSample(p, 0), false),
                                DensityAt(P, AmbientUpSample(p, 1), false),
                                DensityAt(P, AmbientUpSample(p, 2), false));
}

// The integration of a dense fine sample of extinction sigma over the step ds: the lightning
// glow g (also on samples with T <= 0.01), whose light sees 0.15 of the cloud's extinction
// through its own transmittance Tb, and the in-scatter S of a lit sample.
HELIO_HD_INLINE void IntegrateBoltGlow(CloudMarch& m, float sigma, float ds, float g) {
    const float ab = CloudAttenuation(-0.15f * sigma * ds);
    const float c = g * m.Tb * (1.0f - ab) * 1.6f;
    m.bolt = m.bolt + Float3{0.85f, 0.9f, 1.0f} * c;
    m.Tb *= ab;
}

HELIO_HD_INLINE void IntegrateLitSample(CloudMarch& m, float sigma, float ds) {
    const float att = CloudAttenuation(-sigma * ds);
    const float w = m.T * (1.0f - att);
    m.rad = m.rad + m.S * w;
    m.distSum += m.t * w;
    m.weightSum += w;
    m.T *= att;
}

// The texel of a sample whose ray does not reach the layer: shafts and rain only.
HELIO_HD_INLINE CloudTexel CloudTexelWithoutCloud(const ShaftResult& shafts,
                                                  const RainResult& rain) {
    const float Tr = rain.transmittance;
    const Float3 air = (shafts.lit + shafts.dark) * Tr + rain.radiance;
    return {air.x, air.y, air.z, Tr, 0.0f};
}

// The texel after the march.
HELIO_HD_INLINE CloudTexel EndCloudSample(const HSCloudParams& P, const CloudShadingConstants& K,
                                          const CloudView& v, CloudMarch m,
                                          const ShaftResult& shafts, const RainResult& rain) {
    if (m.iteration >= K.budget && m.t < v.row.end && CloudMarchTransparent(K, m) && m.fine) {
        // Still inside cloud when the budget ran out: the rest is opaque, lit like the last
        // lit sample.
        m.rad = m.rad + m.S * m.T;
        m.T = 0.0f;
    } else if (m.T < kZeroTransmittance) {
        m.T = 0.0f;
    }
    m.rad = m.rad + m.bolt;
    const float meanDistance = m.weightSum > 0.0f ? m.distSum / m.weightSum : v.row.V;
    const float vf = CloudAttenuation(-meanDistance / P.fadeDistance);
    const float Tr = rain.transmittance;
    const Float3 radiance = (m.rad * vf + shafts.lit + shafts.dark * m.T) * Tr + rain.radiance;
    return {radiance.x, radiance.y, radiance.z, m.T * Tr, (1.0f - vf) * (1.0f - m.T) * Tr};
}

// One sample at texel coordinates (x, y) (texel centres at +0.5; row 0 at the zenith, row
// `height` at the horizon) with the sample's index within its texel; writes out only.
HELIO_HD_INLINE void ShadeCloudSample(const HSCloudParams& P, float x, float y, uint32_t sampleSeed,
                                      CloudTexel& out) {
    out = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    const CloudShadingConstants K = MakeCloudShadingConstants(P);
    if (!CloudSampleVisible(P, K, y)) return;
    const CloudView v = MakeCloudView(P, K, MakeCloudRowView(P, y), x);

    // The air below the clouds.
    ShaftResult shafts = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    if (K.shafts) shafts = MarchLightShafts(P, v.dir, v.limit, x, y, sampleSeed, K.k);
    RainResult rain = {{0.0f, 0.0f, 0.0f}, 1.0f};
    if (K.rain) rain = MarchRainShafts(P, v.dir, v.limit);
    if (!v.row.inLayer) {
        out = CloudTexelWithoutCloud(shafts, rain);
        return;
    }

    const int32_t cellX = LatticeCell(floorf(x));
    const int32_t cellY = LatticeCell(floorf(y));
    CloudMarch m = BeginCloudMarch(v);
    for (; CloudMarchGoesOn(K, v, m); ++m.iteration) {
        Float3 p = EyeRayPoint(v.dir, m.t);
        float a = CloudAltitude(p);
        if (!m.fine) {
            CoarseSampleResult(v, m, DensityAtAltitude(P, p, a, false));
            continue;
        }
        const float ds = FineStepLength(v, m);
        float d = DensityAtAltitude(P, p, a, true);
        if (FineSampleEmpty(m, d, ds)) continue;
        if (m.lastEmpty >= 0.0f) {
            for (int i = 0; i < kBisectionSteps; ++i) {
                const float mid = BisectionMidpoint(m);
                BisectionResult(m, mid, DensityAt(P, EyeRayPoint(v.dir, mid), true), d);
            }
            EndBisection(v, m, d, p, a);
        }
        m.emptyCount = 0;
        const float sigma = d * K.k;

        const bool lit = m.T > kOpaqueTransmittance;
        if (lit) {
            const float hf = CloudLightHeightFraction(P, K, a);
            m.S = {0.0f, 0.0f, 0.0f};
            if (K.sunOn) {
                m.S = m.S + CloudDirectLight(P, K, p, a, m.t, m.T, sigma, K.sunDir,
                                             CloudSunColour(P, K, a), v.phiS, v.psiS);
            }
            if (K.moonOn) {
                m.S = m.S + CloudDirectLight(P, K, p, a, m.t, m.T, sigma, K.moonDir, K.moonLight,
                                             v.phiM, v.psiM);
            }
            if (K.finalQuality) {
                m.S = m.S + CloudStochasticSkyLight(P, K, p, m.T, cellX, cellY,
                                                    static_cast<int>(m.iteration), sampleSeed);
            } else {
                m.S = m.S + CloudAmbientModel(P, K, p, hf);
            }
        }
        if (K.lightning) IntegrateBoltGlow(m, sigma, ds, BoltLightAt(P, p, K.k));
        if (lit) IntegrateLitSample(m, sigma, ds);
        m.t += ds;
    }
    out = EndCloudSample(P, K, v, m, shafts, rain);
}

// The position (texel coordinates) and sample seed of sample `index` of the n x n samples of
// texel (column, row): an n-rooks pattern with one sample in each of the n^2 sub-columns and
// sub-rows. n <= 1 gives the texel centre with seed 0.
struct CloudSamplePoint {
    float x;
    float y;
    uint32_t seed;
};

HELIO_HD_INLINE CloudSamplePoint CloudSamplePosition(int n, int column, int row, int index) {
    if (n <= 1) {
        return {static_cast<float>(column) + 0.5f, static_cast<float>(row) + 0.5f, 0u};
    }
    const int j = index / n;
    const int m = index % n;
    const float fn = static_cast<float>(n);
    const float x = static_cast<float>(column) +
                    ((static_cast<float>(j) + 0.5f) / fn + static_cast<float>(m)) / fn;
    const float y = static_cast<float>(row) +
                    ((static_cast<float>(m) + 0.5f) / fn + static_cast<float>(j)) / fn;
    return {x, y, static_cast<uint32_t>(j * n + m)};
}

// The buffer row that index `index` of the CPU row loop renders. Rows near the horizon cost
// several times those near the zenith (long shaft, rain and cloud marches), so the loop, which
// hands its indices out in order in chunks, renders them first and finishes with cheap rows
// instead of leaving threads idle behind one late expensive chunk.
inline int CloudRowForIndex(int index, int height) {
    return height - 1 - index;
}

// Body of the CPU cloud stage's row loop: writes the `width` texels of buffer row `row`, each
// the mean of its samplesPerAxis^2 samples. `buffer` holds width x height texels.
void RenderCloudRowCpu(const HSCloudParams& P, float* buffer, int row);

// The same texels, bit for bit, one ShadeCloudSample after the other as the GPU kernel runs
// them: the reference of the CPU renderer.
void RenderCloudRowScalar(const HSCloudParams& P, float* buffer, int row);

}  // namespace helio
