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

// Unit view direction of texel coordinates (x, y); column x looks toward azimuth
// (x / width - 0.5) * azimuthSign * 2 pi + azimuthOffset at its left edge.
HELIO_HD_INLINE Float3 CloudViewDirection(const HSCloudParams& P, float x, float y) {
    const float el = CloudSampleElevation(P, y);
    const float az =
        (x / static_cast<float>(P.width) - 0.5f) * P.azimuthSign * kCloudTwoPi + P.azimuthOffset;
    const float cosEl = cosf(el);
    return {sinf(az) * cosEl, sinf(el), cosf(az) * cosEl};
}

// Direct light of one source (direction l, colour C, phase phi, cosine mu) scattered at p,
// at altitude a and distance t along the view ray with view transmittance T.
HELIO_HD_INLINE Float3 CloudDirectLight(const HSCloudParams& P, Float3 p, float a, float t, float T,
                                        float sigma, float k, float lowSun, Float3 l, Float3 C,
                                        float phi, float mu) {
    const float up = (P.cloudBase + P.cloudExtent - a) / (l.y > 0.08f ? l.y : 0.08f);
    const float down = (a - P.cloudBase) / (-l.y > 0.3f ? -l.y : 0.3f);
    float L = CloudLerp(up, down, CloudSmooth((0.01f - l.y) / 0.022f));
    const float maxL = kLightMaxLength + kLightStormExtraLength * P.storm;
    L = L < maxL ? L : maxL;
    L = L > 0.0f ? L : 0.0f;

    float sum = 0.0f;
    float t0 = 0.0f;
    float boundary = kLightFirstStep;
    for (int j = 0; j < P.lightSteps && t0 < L; ++j) {
        const float t1 = (j == P.lightSteps - 1 || boundary > L) ? L : boundary;
        sum += (t1 - t0) * DensityAt(P, p + l * (0.5f * (t0 + t1)), j < kLightDetailSteps);
        t0 = t1;
        boundary *= 3.0f;
    }
    const float tau = k * sum;

    // Far or deep samples scatter more isotropically.
    const float blend = expf(-t / kMultipleScatteringDistance) * T * T;
    const float psi1 = 0.7f * HenyeyGreenstein(0.4f, mu) + 0.3f * HenyeyGreenstein(-0.125f, mu);
    float ms = 0.0f;
    float weight = 1.0f;
    float extinction = 1.0f;
    for (int j = 0; j < kScatteringOctaves; ++j) {
        const float psi = j == 0 ? phi : (j == 1 ? psi1 : kIsotropicPhase);
        ms +=
            expf(-tau * extinction) * (kIsotropicPhase + (psi - kIsotropicPhase) * blend) * weight;
        weight *= kOctaveWeight;
        extinction *= kOctaveExtinction;
        extinction = extinction > kOctaveMinExtinction ? extinction : kOctaveMinExtinction;
    }
    // Powder darkening of thin edges, and a floor that keeps deep cloud from going black.
    const float term = ms * (1.0f - 0.6f * expf(-kPowderSharpness * sigma)) +
                       (0.12f - 0.06f * lowSun) /
                           (1.0f + (0.11f + 0.19f * lowSun) * tau * (1.0f + 4.0f * P.storm));
    return C * term;
}

// Sky light of final quality: nDir directions of the R2 sequence, shifted per texel and march
// pass, each looked up in the sky-light map (or the ground ambient below the horizon) and
// occluded by a short march.
HELIO_HD_INLINE Float3 CloudStochasticSkyLight(const HSCloudParams& P, Float3 p, float T, float k,
                                               float x, float y, int iteration,
                                               uint32_t sampleSeed) {
    const int nDir = T > 0.5f ? 8 : 2;
    uint32_t state =
        LatticeHash(LatticeCell(floorf(x)), LatticeCell(floorf(y)), iteration, kSkyJitterSalt);
    const float ra = NextUniform(state);
    const float rb = NextUniform(state);
    const float top = P.cloudBase + P.cloudExtent + kSkyOcclusionMargin;
    const float bottom = P.cloudBase - kSkyOcclusionMargin;

    Float3 sum = {0.0f, 0.0f, 0.0f};
    for (int j = 0; j < nDir; ++j) {
        const float m = static_cast<float>(sampleSeed * 8u + static_cast<uint32_t>(j));
        const float v1 = kR2Alpha1 * m + 0.5f + ra;
        const float v2 = kR2Alpha2 * m + 0.5f + rb;
        const float yd = 1.0f - 2.0f * (v1 - floorf(v1));
        const float phi = kCloudTwoPi * (v2 - floorf(v2));
        const float s2 = 1.0f - yd * yd;
        const float sinTheta = (yd >= 1.0f || !(s2 > 0.0f)) ? 0.0f : sqrtf(s2);
        const Float3 d = {cosf(phi) * sinTheta, yd, sinf(phi) * sinTheta};

        Float3 Lj;
        if (yd <= 0.0f) {
            Lj = Load3(P.groundAmbient);
        } else {
            float row = asinf(yd < 1.0f ? yd : 1.0f) / kCloudHalfPi * 8.0f - 0.5f;
            row = ClampOrLow(row, 0.0f, 7.0f);
            const int row0 = ClampedCell(row, kSkyLightRows - 1);
            const int row1 = row0 + 1 < kSkyLightRows ? row0 + 1 : kSkyLightRows - 1;
            float alpha = atan2f(d.x, d.z);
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
            Lj = Lerp3(Lerp3(l00, l01, fc), Lerp3(l10, l11, fc), fr);
        }

        float depth = 0.0f;
        float t0 = 0.0f;
        float boundary = kSkyOcclusionFirstStep;
        for (int i = 0; i < kSkyOcclusionSteps; ++i) {
            const float t1 = boundary;
            const Float3 q = p + d * (0.5f * (t0 + t1));
            const float aq = CloudAltitude(q);
            if (aq > top || aq < bottom) break;
            depth += (t1 - t0) * DensityAtAltitude(P, q, aq, i < 2);
            t0 = t1;
            boundary *= 3.0f;
        }
        const float tau = k * depth;
        // Three octaves of decreasing extinction; 1.75 when unoccluded.
        const float Ts = 0.5f * expf(-tau / 4.0f) + expf(-tau) + 0.25f * expf(-tau / 16.0f);
        sum = sum + Lj * Ts;
    }
    return sum * (P.skyLightScale / static_cast<float>(nDir));
}

// Ambient model of draft quality: sky from above (occluded by three samples straight up) and
// ground from below mixed by height, and in storms the shadow of the surrounding cloud.
HELIO_HD_INLINE Float3 CloudAmbientModel(const HSCloudParams& P, Float3 p, float hf, float k) {
    const float hm = CloudLerp(0.15f + 0.85f * hf, 0.6f + 0.4f * hf, P.storm);
    float so = 1.0f;
    if (P.storm > 0.0f && hf < 0.3f) {
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            const float angle = static_cast<float>(j) * kCloudHalfPi + 0.4f;
            const float ca = cosf(angle);
            const float sa = sinf(angle);
            for (int R = 1; R <= 3; ++R) {
                const float reach = kStormShadowStep * static_cast<float>(R * R);
                const Float3 q = p + Float3{0.9f * ca * reach, -0.44f * reach, 0.9f * sa * reach};
                sum += DensityAt(P, q, false) * kStormShadowStep * static_cast<float>(2 * R - 1);
            }
        }
        so = CloudLerp(1.0f, 0.15f + 0.85f * expf(-0.03f * k * sum), P.storm);
    }
    const float sumU = 60.0f * DensityAt(P, p + Float3{0.0f, 30.0f, 0.0f}, false) +
                       180.0f * DensityAt(P, p + Float3{0.0f, 150.0f, 0.0f}, false) +
                       720.0f * DensityAt(P, p + Float3{0.0f, 600.0f, 0.0f}, false);
    const float occ = 1.0f / (1.0f + kAmbientOcclusionGain * k * sumU);
    const float gain = (0.9f * hf + 0.55f * (1.0f - 0.45f * P.storm)) * P.rainBrightness * so;
    const Float3 mix = Lerp3(Load3(P.groundAmbient), Load3(P.skyAmbient) * occ, hm) * gain;
    return Hadamard(mix, {1.0f - 0.08f * P.storm, 1.0f, 1.0f + 0.06f * P.storm});
}

// One sample at texel coordinates (x, y) (texel centres at +0.5; row 0 at the zenith, row
// `height` at the horizon) with the sample's index within its texel; writes out only.
HELIO_HD_INLINE void ShadeCloudSample(const HSCloudParams& P, float x, float y, uint32_t sampleSeed,
                                      CloudTexel& out) {
    out = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    if (!(CloudSampleElevation(P, y) > 0.0f)) return;
    if (P.coverage <= 0.0f && P.upperAmount <= 0.0f && P.cellAmount <= 0.0f) return;
    const Float3 dir = CloudViewDirection(P, x, y);

    // Entry into the cloud-base sphere and exit through the cloud-top sphere.
    const float b = kCloudEyeRadius * dir.y;
    const float V = CloudSphereHit(b, kCloudGroundRadius + P.cloudBase);
    const float W = CloudSphereHit(b, kCloudGroundRadius + P.cloudBase + P.cloudExtent);
    const bool inLayer = V >= 0.0f && V <= P.maxDistance;
    const float end = W < P.maxDistance ? W : P.maxDistance;
    const float coarse = inLayer ? (end - V) / static_cast<float>(P.viewSteps) : 0.0f;

    const Float3 sunDir = Load3(P.sunDir);
    const Float3 moonDir = Load3(P.moonDir);
    const float muS = Dot(sunDir, dir);
    const float muM = Dot(moonDir, dir);
    const float phiS = CloudSunPhase(P, muS);
    const float phiM = CloudTwoLobePhase(muM);
    const bool sunOn = P.sunLightLow[0] + P.sunLightLow[1] + P.sunLightLow[2] + P.sunLightTop[0] +
                           P.sunLightTop[1] + P.sunLightTop[2] >
                       1e-9f;
    const bool moonOn = P.moonLight[0] + P.moonLight[1] + P.moonLight[2] > 1e-12f;
    const float k = P.density * kCloudExtinctionScale * (1.0f + 2.0f * P.storm);

    // The air below the clouds.
    const float limit = inLayer ? V : P.maxDistance;
    ShaftResult shafts = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    if (sunOn && sunDir.y > -0.02f && (P.shaftStrength > 0.0f || P.hazeExtinction > 0.0f)) {
        shafts = MarchLightShafts(P, dir, limit, x, y, sampleSeed, k);
    }
    RainResult rain = {{0.0f, 0.0f, 0.0f}, 1.0f};
    if (P.rain > 0.0f) rain = MarchRainShafts(P, dir, limit);
    const float Tr = rain.transmittance;

    if (!inLayer) {
        const Float3 air = (shafts.lit + shafts.dark) * Tr + rain.radiance;
        out = {air.x, air.y, air.z, Tr, 0.0f};
        return;
    }

    const Float3 sunLow = Load3(P.sunLightLow);
    const Float3 sunTop = Load3(P.sunLightTop);
    const Float3 moonLight = Load3(P.moonLight);
    const float lowSun = 1.0f - CloudSmooth((sunDir.y - 0.05f) * 4.0f);
    const bool upperLayer = P.upperAmount > 0.0f;
    const float upperSplit = P.cloudBase + P.mainThickness + 150.0f;
    const bool lightning = P.boltGlow > 0.0f;
    const int64_t budget = static_cast<int64_t>(kMarchBudgetPerViewStep) * P.viewSteps;

    float t = V + 0.5f * coarse;
    float T = 1.0f;
    float Tb = 1.0f;
    bool fine = false;
    float runStart = V;
    float lastEmpty = -1.0f;
    int emptyCount = 0;
    int64_t iteration = 0;
    Float3 rad = {0.0f, 0.0f, 0.0f};
    Float3 bolt = {0.0f, 0.0f, 0.0f};
    float distSum = 0.0f;
    float weightSum = 0.0f;
    Float3 S = {0.0f, 0.0f, 0.0f};

    for (; iteration < budget && t < end &&
           (T > kOpaqueTransmittance || (lightning && Tb > kBoltTransmittanceEnd));
         ++iteration) {
        Float3 p = EyeRayPoint(dir, t);
        float a = CloudAltitude(p);
        if (!fine) {
            if (DensityAtAltitude(P, p, a, false) > 0.0f) {
                // One coarse step back, but never into stretches already marched finely.
                t = t - coarse > runStart ? t - coarse : runStart;
                fine = true;
                lastEmpty = -1.0f;
                emptyCount = 0;
            } else {
                t += coarse;
            }
            continue;
        }

        const float f = T > 0.5f ? 1.0f : (T > 0.1f ? 2.0f : 4.0f);
        const float grown =
            kFineStepFraction * t > kMinFineStep ? kFineStepFraction * t : kMinFineStep;
        const float ds = coarse < f * grown ? coarse : f * grown;
        float d = DensityAtAltitude(P, p, a, true);
        if (!(d > 0.0f)) {
            ++emptyCount;
            lastEmpty = t;
            t += ds;
            if (emptyCount > kMaxEmptyFineSamples) {
                fine = false;
                runStart = t;
            }
            continue;
        }
        if (lastEmpty >= 0.0f) {
            // Place the entry between the last empty sample and this one. The density at the
            // final t is the last positive one found (the same point, the same value).
            for (int i = 0; i < kBisectionSteps; ++i) {
                const float mid = 0.5f * (t + lastEmpty);
                const float dm = DensityAt(P, EyeRayPoint(dir, mid), true);
                if (dm > 0.0f) {
                    t = mid;
                    d = dm;
                } else {
                    lastEmpty = mid;
                }
            }
            p = EyeRayPoint(dir, t);
            a = CloudAltitude(p);
            if (!(d > 0.0f)) d = kBisectionFallbackDensity;
            lastEmpty = -1.0f;
        }
        emptyCount = 0;
        const float sigma = d * k;

        const bool lit = T > kOpaqueTransmittance;
        if (lit) {
            float hf = upperLayer && a > upperSplit ? (a - P.upperBase) / P.upperThickness
                                                    : (a - P.cloudBase) / P.cloudExtent;
            hf = CloudClamp01(hf);
            S = {0.0f, 0.0f, 0.0f};
            if (sunOn) {
                const Float3 C =
                    Lerp3(sunLow, sunTop, CloudClamp01((a - P.cloudBase) / P.cloudExtent));
                S = S + CloudDirectLight(P, p, a, t, T, sigma, k, lowSun, sunDir, C, phiS, muS);
            }
            if (moonOn) {
                S = S + CloudDirectLight(P, p, a, t, T, sigma, k, lowSun, moonDir, moonLight, phiM,
                                         muM);
            }
            if (P.finalQuality != 0) {
                S = S + CloudStochasticSkyLight(P, p, T, k, x, y, static_cast<int>(iteration),
                                                sampleSeed);
            } else {
                S = S + CloudAmbientModel(P, p, hf, k);
            }
        }

        if (lightning) {
            // The channel's light sees 0.15 of the cloud's extinction, through its own
            // transmittance Tb.
            const float ab = expf(-0.15f * sigma * ds);
            const float g = BoltLightAt(P, p, k);
            const float c = g * Tb * (1.0f - ab) * 1.6f;
            bolt = bolt + Float3{0.85f, 0.9f, 1.0f} * c;
            Tb *= ab;
        }
        if (lit) {
            const float att = expf(-sigma * ds);
            const float w = T * (1.0f - att);
            rad = rad + S * w;
            distSum += t * w;
            weightSum += w;
            T *= att;
        }
        t += ds;
    }

    const bool marching = T > kOpaqueTransmittance || (lightning && Tb > kBoltTransmittanceEnd);
    if (iteration >= budget && t < end && marching && fine) {
        // Still inside cloud when the budget ran out: the rest is opaque, lit like the last
        // lit sample.
        rad = rad + S * T;
        T = 0.0f;
    } else if (T < kZeroTransmittance) {
        T = 0.0f;
    }
    rad = rad + bolt;
    const float meanDistance = weightSum > 0.0f ? distSum / weightSum : V;
    const float v = expf(-meanDistance / P.fadeDistance);
    const Float3 radiance = (rad * v + shafts.lit + shafts.dark * T) * Tr + rain.radiance;
    out = {radiance.x, radiance.y, radiance.z, T * Tr, (1.0f - v) * (1.0f - T) * Tr};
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

}  // namespace helio
