// Cloud density fields of the volumetric layer, shared by the CPU renderer and the GPU kernel:
// the main layer with its thin upper layer, and the rounded cells in the lowest 450 m. Density
// is dimensionless in [0, 1]; the renderer turns it into extinction. Single precision; the
// fields read only the record and test the cheap altitude conditions before any noise.
#pragma once

#include <stdint.h>

#include "model/clouds/cloud_params.h"
#include "model/clouds/noise.h"
#include "model/host_device.h"

// Every translation unit that includes this header checks it for accidental doubles.
#if defined(__GNUC__) && !defined(__CUDACC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic warning "-Wdouble-promotion"
#endif

namespace helio {

inline constexpr float kMinCloudScale = 0.05f;      // smallest feature-size multiplier
inline constexpr uint32_t kCloudSeedStride = 101u;  // base seed = trunc(seed) * 101
inline constexpr float kCellLayerDepth = 450.0f;    // m: cells live in the lowest 450 m
inline constexpr float kStormBasePeriod = 1400.0f;  // m, ragged storm base
inline constexpr float kCoverPeriod = 8000.0f;      // m, large-scale cover field
inline constexpr float kWarpPeriod = 3000.0f;       // m, domain warp
inline constexpr float kErosionPeriod = 1000.0f;    // m, cellular erosion
inline constexpr float kUpperPeriod = 2500.0f;      // m, upper-layer streak field
inline constexpr float kStreakPeriod = 320.0f;      // m, upper-layer streaks
inline constexpr float kStreakNoisePeriod = 90.0f;  // m
inline constexpr float kModulationPeriod = 450.0f;  // m, density modulation
inline constexpr float kDetailGainPeriod = 150.0f;  // m
inline constexpr float kDetailPeriod = 260.0f;      // m, detail erosion
inline constexpr float kEdgePeriod = 45.0f;         // m, fine edge
inline constexpr float kCellWarpPeriod = 4000.0f;   // m
inline constexpr float kCellPeriod = 1400.0f;       // m
inline constexpr float kBillowPeriod = 250.0f;      // m
inline constexpr float kRegionPeriod = 12000.0f;    // m, regional cell cover
inline constexpr float kCellShadePeriod = 600.0f;   // m

HELIO_HD_INLINE float CloudClamp01(float v) {
    return NoiseClamp01(v);
}

// Smoothstep of a clamped ramp: c^2 (3 - 2c), c = clamp01(v).
HELIO_HD_INLINE float CloudSmooth(float v) {
    const float c = NoiseClamp01(v);
    return c * c * (3.0f - 2.0f * c);
}

HELIO_HD_INLINE float CloudLerp(float a, float b, float t) {
    return a + (b - a) * t;
}

// The render seed truncated toward zero and taken as a two's-complement 32-bit integer
// (modulo 2^32). Through int64 so that no conversion is undefined; NaN and seeds of 2^63 or
// more in magnitude give 0.
HELIO_HD_INLINE uint32_t SeedBits(float seed) {
    if (seed > -9223372036854775808.0f && seed < 9223372036854775808.0f) {
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(seed)));
    }
    return 0u;
}

// Base seed of every cloud noise call: trunc(seed) * 101, wrapping.
HELIO_HD_INLINE uint32_t BaseSeed(const HSCloudParams& P) {
    return SeedBits(P.seed) * kCloudSeedStride;
}

// A noise seed sb + offset as the signed value the fractal sums take.
HELIO_HD_INLINE int32_t CloudSeed(uint32_t sb, uint32_t offset) {
    return static_cast<int32_t>(sb + offset);
}

// Per-call values common to both fields: feature-size multiplier, wind-shifted horizontal
// coordinates, evolution phase and base seed.
struct CloudNoiseFrame {
    float s;
    float px;
    float pz;
    float ev;
    uint32_t sb;
};

HELIO_HD_INLINE CloudNoiseFrame MakeCloudNoiseFrame(const HSCloudParams& P, float x, float z) {
    CloudNoiseFrame f;
    f.s = P.scale > kMinCloudScale ? P.scale : kMinCloudScale;
    f.px = x + P.windX;
    f.pz = z + P.windZ;
    f.ev = P.evolution;
    f.sb = BaseSeed(P);
    return f;
}

// Large-scale cover field, period 8000 m: a five-octave sum whose x is warped by one two-octave
// sum and whose z by another, remapped to [0, 1].
HELIO_HD_INLINE float CloudCoverField(const CloudNoiseFrame& f) {
    const float period = kCoverPeriod * f.s;
    const float cx = f.px / period;
    const float cz = f.pz / period;
    const float e = 0.05f * f.ev;
    const float a = Fbm(2.0f * cx, e, 2.0f * cz - 5.1f, 2, CloudSeed(f.sb, 43));
    const float b = Fbm(2.0f * cx + 3.7f, e, 2.0f * cz, 2, CloudSeed(f.sb, 41));
    const float n = Fbm(cx + 0.3f * (b - 0.5f), e, cz + 0.3f * (a - 0.5f), 5, CloudSeed(f.sb, 3));
    return CloudClamp01((n - 0.3f) / 0.4f);
}

// Domain warp, period 3000 m, in units of each later period (0.35 of the feature size).
struct CloudWarp {
    float wx;
    float wz;
};

HELIO_HD_INLINE CloudWarp CloudDomainWarp(const CloudNoiseFrame& f, float alt) {
    const float period = kWarpPeriod * f.s;
    const float ux = f.px / period;
    const float uy = alt / period;
    const float uz = f.pz / period;
    CloudWarp w;
    w.wx = (Fbm(ux, uy, uz, 2, CloudSeed(f.sb, 21)) - 0.5f) * 0.35f;
    w.wz = (Fbm(ux + 7.3f, uy, uz - 3.1f, 2, CloudSeed(f.sb, 23)) - 0.5f) * 0.35f;
    return w;
}

// Low-frequency noise eroded by cellular noise, period 1000 m: F remapped from [S - 1, 1].
HELIO_HD_INLINE float CloudErosion(const CloudNoiseFrame& f, const CloudWarp& w, float alt) {
    const float q = kErosionPeriod * f.s;
    const float ex = f.px / q + w.wx;
    const float ey = alt / q - 0.1f * f.ev;
    const float ez = f.pz / q + w.wz;
    const float S = WorleyFbm(ex, ey, ez, CloudSeed(f.sb, 9));
    const float F = Fbm(0.5f * ex, 0.5f * ey, 0.5f * ez, 3, CloudSeed(f.sb, 7));
    return CloudClamp01((F - (S - 1.0f)) / (1.0f - (S - 1.0f)));
}

// Density modulation, period 450 m, remapped to [0, 1] (before its smoothstep).
HELIO_HD_INLINE float CloudModulationNoise(const CloudNoiseFrame& f, const CloudWarp& w,
                                           float alt) {
    const float period = kModulationPeriod * f.s;
    const float n = Fbm(f.px / period + 2.0f * w.wx, alt / period - 0.3f * f.ev,
                        f.pz / period + 2.0f * w.wz, 2, CloudSeed(f.sb, 61));
    return CloudClamp01((n - 0.3f) / 0.4f);
}

// Detail erosion of the main layer: gain dg (period 150 m) and detail dn (period 260 m: an
// inverted coarse F1 and two cellular sums).
struct CloudDetail {
    float dg;
    float dn;
};

HELIO_HD_INLINE CloudDetail CloudDetailNoise(const CloudNoiseFrame& f, const CloudWarp& w,
                                             float alt) {
    const float gainPeriod = kDetailGainPeriod * f.s;
    CloudDetail d;
    d.dg = CloudClamp01((Fbm(f.px / gainPeriod + 6.0f * w.wx, alt / gainPeriod - 0.8f * f.ev,
                             f.pz / gainPeriod + 6.0f * w.wz, 2, CloudSeed(f.sb, 67)) -
                         0.25f) /
                        0.45f);
    const float gp = kDetailPeriod * f.s;
    const float gx = f.px / gp + 4.0f * w.wx;
    const float gy = alt / gp - 0.5f * f.ev;
    const float gz = f.pz / gp + 4.0f * w.wz;
    d.dn = 0.55f * (1.0f - WorleyF1(0.4f * gx + 5.3f, 0.4f * gy, 0.4f * gz - 2.9f, f.sb + 19u)) +
           0.33f * WorleyFbm(gx, gy, gz, CloudSeed(f.sb, 13)) +
           0.12f * WorleyFbm(3.1f * gx, 3.1f * gy, 3.1f * gz, CloudSeed(f.sb, 17));
    return d;
}

// Fine edge noise (period 45 m, stretched 1.6 in height): lerp of a fractal and an inverted
// cellular sum by the base-to-top weight k.
HELIO_HD_INLINE float CloudFineEdge(const CloudNoiseFrame& f, const CloudWarp& w, float alt,
                                    float k) {
    const float bp = kEdgePeriod * f.s;
    const float bx = f.px / bp + 12.0f * w.wx;
    const float by = 1.6f * alt / bp - 1.5f * f.ev;
    const float bz = f.pz / bp + 12.0f * w.wz;
    const float q1 = 1.0f - WorleyFbm(bx, by, bz, CloudSeed(f.sb, 71));
    const float q2 = Fbm(1.3f * bx, by, 1.3f * bz, 2, CloudSeed(f.sb, 73));
    return CloudLerp(q2, q1, k);
}

// Thin upper layer at height fraction hu of its slab, or 0 where no streak is: streaks
// stretched along x from two cellular octaves and a fine noise, denser streaks thicker.
// e2 receives the modulation noise when it had to be computed (streak present).
HELIO_HD_INLINE float UpperLayerDensity(const CloudNoiseFrame& f, const CloudWarp& w, float alt,
                                        float hu, float uw, float cov, float& e2, bool& haveE2) {
    const float period = kUpperPeriod * f.s;
    const float ux = f.px / period + 0.5f * w.wx;
    const float uy = 0.06f * f.ev;
    const float uz = f.pz / period + 0.5f * w.wz;
    const float na = Fbm(ux + 4.1f, uy, uz - 2.7f, 2, CloudSeed(f.sb, 87));
    const float nb = Fbm(ux, uy, uz, 3, CloudSeed(f.sb, 85));
    const float d = nb - 0.5f;

    const float sp = kStreakPeriod * f.s;
    const float sx = 3.0f * (na - 0.5f) + 0.8f * f.px / sp;
    const float sz = f.pz / sp + 3.0f * d;
    float f1a = 0.0f, f2a = 0.0f, f1b = 0.0f, f2b = 0.0f;
    WorleyF1F2(sx, 0.25f * f.ev, sz, f.sb + 81u, f1a, f2a);
    WorleyF1F2(2.3f * sx + 1.7f, 0.5f * f.ev, 2.3f * sz - 0.9f, f.sb + 89u, f1b, f2b);
    const float np = kStreakNoisePeriod * f.s;
    const float nc = Fbm(f.px / np + 3.0f * w.wx, 0.7f * hu - 0.4f * f.ev, f.pz / np + 3.0f * w.wz,
                         2, CloudSeed(f.sb, 83));
    const float streak =
        0.55f * (f2a - f1a) + 0.2f * (1.0f - f1a) + 0.25f * (f2b - f1b) + 0.4f * (nc - 0.5f);

    const float g = CloudClamp01(1.25f * uw * CloudClamp01(1.3f * cov + 0.15f) + 1.4f * d - 0.1f);
    const float threshold = 0.62f - 0.67f * g;
    const float r = CloudSmooth((streak - threshold) / 0.35f);
    if (!(r > 0.0f)) return 0.0f;
    const float lo = 0.28f - 0.08f * r;
    const float hi = lo + 0.06f + 0.42f * r;
    const float vert = CloudSmooth((hu - lo) / 0.07f) * CloudSmooth((hi - hu) / 0.16f);
    e2 = CloudModulationNoise(f, w, alt);
    haveE2 = true;
    return (0.3f * CloudSmooth(e2) + 0.3f) * vert * r;
}

// Main layer (between cloudBase and cloudBase + mainThickness) and thin upper layer (between
// upperBase and upperBase + upperThickness), both bounds exclusive. pos in metres in the
// observer frame (only x and z are read), alt the altitude of pos in metres. detail adds the
// fine erosion used close to the eye.
HELIO_HD_INLINE float CloudDensity(const HSCloudParams& P, float x, float y, float z, float alt,
                                   bool detail) {
    (void)y;
    // Upper-layer weight: the layer fades out with storm a second time.
    const float uw = (1.0f - P.storm) * P.upperAmount;
    float hu = -1.0f;
    bool inUpper = false;
    if (uw > 0.0f) {
        hu = (alt - P.upperBase) / P.upperThickness;
        inUpper = hu > 0.0f && hu < 1.0f;
    }
    float h = (alt - P.cloudBase) / P.mainThickness;
    const bool inMain = h > 0.0f && h < 1.0f;
    if (!inMain && !inUpper) return 0.0f;

    const CloudNoiseFrame f = MakeCloudNoiseFrame(P, x, z);

    // A storm pushes the base up and down in the lowest fifth: a ragged base.
    if (inMain && P.storm > 0.0f && h < 0.2f) {
        const float period = kStormBasePeriod * f.s;
        const float n = Fbm(f.px / period, 0.15f * f.ev, f.pz / period, 3, CloudSeed(f.sb, 31));
        const float c = CloudClamp01((1.0f - n - 0.3f) / 0.45f);
        h = h - CloudSmooth(c) * (0.06f * P.storm);
        if (h <= 0.0f && !inUpper) return 0.0f;
    }

    const float cov = CloudCoverField(f);

    // Layer amount from the requested coverage; storm pulls it toward a denser cover.
    float A = CloudClamp01((cov - 0.5f) * 0.8f * (1.0f - P.coverage) + 1.25f * P.coverage);
    A = A + 0.7f * P.storm * (CloudClamp01(1.6f * cov - 0.1f) - A);
    if (inMain && h > 0.0f) {
        if (A <= 0.0f && !inUpper) return 0.0f;
    } else {
        A = 0.0f;
        if (!inUpper) return 0.0f;
    }

    const CloudWarp w = CloudDomainWarp(f, alt);
    const float E = A > 0.0f ? CloudErosion(f, w, alt) : 0.0f;

    // Vertical profile: rises over the lowest 6 %, falls from the top fraction tf; overcast
    // blends toward a flatter profile.
    const float tf = CloudLerp(0.25f + 0.4f * P.overcast, 0.8f, P.storm);
    const float p1 = CloudSmooth(h / 0.06f) * CloudSmooth((1.0f - h) / (1.0f - tf));
    const float p2 = CloudSmooth(h / 0.1f) * CloudSmooth((1.0f - h) / 0.3f);
    const float X = E * CloudLerp(p1, p2, 0.6f * P.overcast);
    // A storm spreads cloud in the top quarter where the cover field is dense.
    const float anvil = CloudSmooth((h - 0.74f) / 0.12f) * P.storm *
                        CloudSmooth((1.0f - h) / 0.07f) * 0.55f * CloudClamp01(1.5f * cov);
    const float m = A > 0.0f ? CloudClamp01((X + anvil - (1.0f - A)) / (1.0f - (1.0f - A))) : 0.0f;
    float Z = m * A * 6.0f;  // deliberate gain: may exceed 1 before the detail erosion

    float e2 = 0.0f;
    bool haveE2 = false;
    if (inUpper) {
        const float up = UpperLayerDensity(f, w, alt, hu, uw, cov, e2, haveE2);
        if (up > CloudClamp01(Z)) return up;
    }

    if (Z <= 0.0f) return 0.0f;
    if (!haveE2) e2 = CloudModulationNoise(f, w, alt);
    float M = (0.7f * CloudSmooth(e2) + 0.3f) * (0.75f + 0.25f * CloudClamp01(1.5f * h));

    if (detail) {
        const CloudDetail dt = CloudDetailNoise(f, w, alt);
        // Near the base the inverted detail erodes (billowy underside), higher up the detail.
        const float k = CloudClamp01(6.0f * h);
        Z = 2.0f * (Z - 2.2f * CloudLerp(1.0f - dt.dn, dt.dn, k));
        if (Z <= 0.0f) return 0.0f;
        M = M * (0.55f + 0.45f * CloudSmooth(dt.dg));
        if (Z < 0.5f) {
            Z = Z + (CloudFineEdge(f, w, alt, k) - 0.55f) * 2.4f * (0.5f - Z);
            if (Z <= 0.0f) return 0.0f;
        }
    }
    return CloudClamp01(Z) * M;
}

// Rounded cellular cloud in the lowest 450 m of the main layer (or all of it when thinner),
// weighted by cellAmount; bounds exclusive. detail adds one octave of billow noise.
HELIO_HD_INLINE float CellCloudDensity(const HSCloudParams& P, float x, float y, float z, float alt,
                                       bool detail) {
    (void)y;
    const float cw = (1.0f - P.storm) * P.cellAmount;
    if (!(cw > 0.0f)) return 0.0f;
    const float depth = P.mainThickness < kCellLayerDepth ? P.mainThickness : kCellLayerDepth;
    const float hc = (alt - P.cloudBase) / depth;
    if (!(hc > 0.0f && hc < 1.0f)) return 0.0f;

    const CloudNoiseFrame f = MakeCloudNoiseFrame(P, x, z);
    const float wp = kCellWarpPeriod * f.s;
    const float u = Fbm(f.px / wp, 0.06f * f.ev, f.pz / wp, 2, CloudSeed(f.sb, 92));
    const float v = Fbm(f.px / wp + 4.1f, 0.06f * f.ev, f.pz / wp - 2.7f, 2, CloudSeed(f.sb, 94));

    // Cells compressed along x to 0.65.
    const float cp = kCellPeriod * f.s;
    const float gx = 0.65f * f.px / cp + 2.5f * (v - 0.5f);
    const float gz = f.pz / cp + 2.5f * (u - 0.5f);
    float f1a = 0.0f, f2a = 0.0f, f1b = 0.0f, f2b = 0.0f;
    WorleyF1F2(gx, 0.2f * f.ev, gz, f.sb + 93u, f1a, f2a);
    WorleyF1F2(2.5f * gx + 1.3f, 0.4f * f.ev, 2.5f * gz - 0.7f, f.sb + 95u, f1b, f2b);

    const float bp = kBillowPeriod * f.s;
    const float B = Fbm(2.0f * u + f.px / bp, 0.8f * hc - 0.4f * f.ev, 2.0f * v + f.pz / bp,
                        detail ? 3 : 2, CloudSeed(f.sb, 97));

    const float rp = kRegionPeriod * f.s;
    const float H = Fbm(f.px / rp + 2.3f, 0.04f * f.ev, f.pz / rp - 1.1f, 3, CloudSeed(f.sb, 91));
    const float g = CloudClamp01(1.6f * (H - 0.5f) + 1.35f * cw - 0.15f);
    const float threshold = 0.6f - 0.7f * g;

    const float edge =
        0.55f * (f2a - f1a) + 0.2f * (1.0f - f1a) + 0.25f * (f2b - f1b) + 0.45f * (B - 0.5f);
    const float J = CloudSmooth((edge - threshold) / 0.3f);
    if (J <= 0.0f) return 0.0f;

    // Denser cells are taller.
    const float bottom = 0.1f * (1.0f - J) + 0.04f + 0.06f * (B - 0.5f);
    const float top = bottom + 0.25f + 0.65f * J;
    const float vert = CloudSmooth((hc - bottom) / 0.08f) * CloudSmooth((top - hc) / 0.25f);

    const float op = kCellShadePeriod * f.s;
    const float o = CloudClamp01(
        (Fbm(f.px / op, alt / op - 0.3f * f.ev, f.pz / op, 2, CloudSeed(f.sb, 99)) - 0.3f) / 0.4f);
    return (0.5f + 0.5f * CloudSmooth(o)) * (0.4f + 0.6f * J) * vert * J;
}

// The density every renderer sample uses.
HELIO_HD_INLINE float CombinedDensity(const HSCloudParams& P, float x, float y, float z, float alt,
                                      bool detail) {
    const float d = CloudDensity(P, x, y, z, alt, detail);
    if (P.cellAmount > 0.0f) {
        const float c = CellCloudDensity(P, x, y, z, alt, detail);
        return c > d ? c : d;
    }
    return d;
}

}  // namespace helio

#if defined(__GNUC__) && !defined(__CUDACC__)
#pragma GCC diagnostic pop
#endif
