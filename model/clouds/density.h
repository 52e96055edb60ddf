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

// A point in a noise function's own coordinates.
struct CloudNoisePoint {
    float x;
    float y;
    float z;
};

// One noise call of the fields: the octaves of a fractal sum (unused by the cellular ones) and
// the offset its seed adds to the base seed.
struct CloudNoiseCall {
    int octaves;
    uint32_t seedOffset;
};

inline constexpr CloudNoiseCall kStormBaseNoise = {3, 31u};
inline constexpr CloudNoiseCall kCoverWarpNoiseA = {2, 43u};  // warps the cover's z
inline constexpr CloudNoiseCall kCoverWarpNoiseB = {2, 41u};  // warps the cover's x
inline constexpr CloudNoiseCall kCoverNoise = {5, 3u};
inline constexpr CloudNoiseCall kWarpNoiseX = {2, 21u};
inline constexpr CloudNoiseCall kWarpNoiseZ = {2, 23u};
inline constexpr CloudNoiseCall kErosionCells = {0, 9u};  // WorleyFbm
inline constexpr CloudNoiseCall kErosionNoise = {3, 7u};
inline constexpr CloudNoiseCall kUpperNoiseA = {2, 87u};
inline constexpr CloudNoiseCall kUpperNoiseB = {3, 85u};
inline constexpr CloudNoiseCall kStreakCellsA = {0, 81u};  // WorleyF1F2
inline constexpr CloudNoiseCall kStreakCellsB = {0, 89u};  // WorleyF1F2
inline constexpr CloudNoiseCall kStreakNoise = {2, 83u};
inline constexpr CloudNoiseCall kModulationNoise = {2, 61u};
inline constexpr CloudNoiseCall kDetailGainNoise = {2, 67u};
inline constexpr CloudNoiseCall kDetailCoarseCells = {0, 19u};  // WorleyF1
inline constexpr CloudNoiseCall kDetailCellsA = {0, 13u};       // WorleyFbm
inline constexpr CloudNoiseCall kDetailCellsB = {0, 17u};       // WorleyFbm
inline constexpr CloudNoiseCall kEdgeCells = {0, 71u};          // WorleyFbm
inline constexpr CloudNoiseCall kEdgeNoise = {2, 73u};
inline constexpr CloudNoiseCall kCellWarpNoiseU = {2, 92u};
inline constexpr CloudNoiseCall kCellWarpNoiseV = {2, 94u};
inline constexpr CloudNoiseCall kCellsA = {0, 93u};  // WorleyF1F2
inline constexpr CloudNoiseCall kCellsB = {0, 95u};  // WorleyF1F2
inline constexpr CloudNoiseCall kBillowNoise = {2, 97u};
inline constexpr int kBillowDetailOctaves = 3;  // one octave more with detail
inline constexpr CloudNoiseCall kRegionNoise = {3, 91u};
inline constexpr CloudNoiseCall kCellShadeNoise = {2, 99u};

// The values of both fields that depend on the record alone: the feature-size multiplier s
// and the periods it scales (m), the shifts of the noises' second coordinate by the evolution
// phase, the base seed, and the layer weights and profile constants.
struct CloudFieldConstants {
    float s;
    float ev;
    uint32_t sb;

    float stormBasePeriod, coverPeriod, warpPeriod, erosionPeriod, upperPeriod, streakPeriod,
        streakNoisePeriod, modulationPeriod, detailGainPeriod, detailPeriod, edgePeriod,
        cellWarpPeriod, cellPeriod, billowPeriod, regionPeriod, cellShadePeriod;
    float evStormBase, evCover, evErosion, evUpper, evStreakA, evStreakB, evStreakNoise,
        evModulation, evDetailGain, evDetail, evEdge, evCellWarp, evCellsA, evCellsB, evBillow,
        evRegion, evCellShade;

    float upperWeight;    // uw: the upper layer fades out with storm a second time
    float upperGain;      // 1.25 uw
    float openCover;      // 1 - coverage
    float coverGain;      // 1.25 coverage
    float stormPull;      // 0.7 storm
    float stormBaseDrop;  // 0.06 storm
    float fallWidth;      // 1 - tf: the profile falls from the top fraction tf to the top
    float overcastMix;    // 0.6 overcast
    float cellWeight;     // cw
    float cellGain;       // 1.35 cw
    float cellDepth;      // m, the cells' slab: the lowest 450 m, or the whole main layer
};

HELIO_HD_INLINE float CloudUpperWeight(const HSCloudParams& P) {
    return (1.0f - P.storm) * P.upperAmount;
}

HELIO_HD_INLINE float CellWeight(const HSCloudParams& P) {
    return (1.0f - P.storm) * P.cellAmount;
}

HELIO_HD_INLINE float CellLayerDepth(const HSCloudParams& P) {
    return P.mainThickness < kCellLayerDepth ? P.mainThickness : kCellLayerDepth;
}

HELIO_HD_INLINE CloudFieldConstants MakeCloudFieldConstants(const HSCloudParams& P) {
    CloudFieldConstants c;
    c.s = P.scale > kMinCloudScale ? P.scale : kMinCloudScale;
    c.ev = P.evolution;
    c.sb = BaseSeed(P);
    c.stormBasePeriod = kStormBasePeriod * c.s;
    c.coverPeriod = kCoverPeriod * c.s;
    c.warpPeriod = kWarpPeriod * c.s;
    c.erosionPeriod = kErosionPeriod * c.s;
    c.upperPeriod = kUpperPeriod * c.s;
    c.streakPeriod = kStreakPeriod * c.s;
    c.streakNoisePeriod = kStreakNoisePeriod * c.s;
    c.modulationPeriod = kModulationPeriod * c.s;
    c.detailGainPeriod = kDetailGainPeriod * c.s;
    c.detailPeriod = kDetailPeriod * c.s;
    c.edgePeriod = kEdgePeriod * c.s;
    c.cellWarpPeriod = kCellWarpPeriod * c.s;
    c.cellPeriod = kCellPeriod * c.s;
    c.billowPeriod = kBillowPeriod * c.s;
    c.regionPeriod = kRegionPeriod * c.s;
    c.cellShadePeriod = kCellShadePeriod * c.s;
    c.evStormBase = 0.15f * c.ev;
    c.evCover = 0.05f * c.ev;
    c.evErosion = 0.1f * c.ev;
    c.evUpper = 0.06f * c.ev;
    c.evStreakA = 0.25f * c.ev;
    c.evStreakB = 0.5f * c.ev;
    c.evStreakNoise = 0.4f * c.ev;
    c.evModulation = 0.3f * c.ev;
    c.evDetailGain = 0.8f * c.ev;
    c.evDetail = 0.5f * c.ev;
    c.evEdge = 1.5f * c.ev;
    c.evCellWarp = 0.06f * c.ev;
    c.evCellsA = 0.2f * c.ev;
    c.evCellsB = 0.4f * c.ev;
    c.evBillow = 0.4f * c.ev;
    c.evRegion = 0.04f * c.ev;
    c.evCellShade = 0.3f * c.ev;
    c.upperWeight = CloudUpperWeight(P);
    c.upperGain = 1.25f * c.upperWeight;
    c.openCover = 1.0f - P.coverage;
    c.coverGain = 1.25f * P.coverage;
    c.stormPull = 0.7f * P.storm;
    c.stormBaseDrop = 0.06f * P.storm;
    c.fallWidth = 1.0f - CloudLerp(0.25f + 0.4f * P.overcast, 0.8f, P.storm);
    c.overcastMix = 0.6f * P.overcast;
    c.cellWeight = CellWeight(P);
    c.cellGain = 1.35f * c.cellWeight;
    c.cellDepth = CellLayerDepth(P);
    return c;
}

// The noise calls of the fields as scalar functions.
HELIO_HD_INLINE float CloudFbm(const CloudFieldConstants& c, CloudNoisePoint q, CloudNoiseCall n) {
    return Fbm(q.x, q.y, q.z, n.octaves, CloudSeed(c.sb, n.seedOffset));
}

HELIO_HD_INLINE float CloudWorleyF1(const CloudFieldConstants& c, CloudNoisePoint q,
                                    CloudNoiseCall n) {
    return WorleyF1(q.x, q.y, q.z, c.sb + n.seedOffset);
}

HELIO_HD_INLINE void CloudWorleyF1F2(const CloudFieldConstants& c, CloudNoisePoint q,
                                     CloudNoiseCall n, float& f1, float& f2) {
    WorleyF1F2(q.x, q.y, q.z, c.sb + n.seedOffset, f1, f2);
}

HELIO_HD_INLINE float CloudWorleyFbm(const CloudFieldConstants& c, CloudNoisePoint q,
                                     CloudNoiseCall n) {
    return WorleyFbm(q.x, q.y, q.z, CloudSeed(c.sb, n.seedOffset));
}

// The wind-shifted horizontal position of a density sample, m.
struct CloudNoiseFrame {
    float px;
    float pz;
};

HELIO_HD_INLINE CloudNoiseFrame MakeCloudNoiseFrame(const HSCloudParams& P, float x, float z) {
    return {x + P.windX, z + P.windZ};
}

// Where a sample lies relative to the two slabs of CloudDensity (bounds exclusive): height
// fractions hu of the upper and h of the main slab (hu = -1 without an upper layer).
struct CloudSlabs {
    float hu;
    float h;
    bool inUpper;
    bool inMain;
};

HELIO_HD_INLINE CloudSlabs CloudDensitySlabs(const HSCloudParams& P, float uw, float alt) {
    CloudSlabs s;
    s.hu = -1.0f;
    s.inUpper = false;
    if (uw > 0.0f) {
        s.hu = (alt - P.upperBase) / P.upperThickness;
        s.inUpper = s.hu > 0.0f && s.hu < 1.0f;
    }
    s.h = (alt - P.cloudBase) / P.mainThickness;
    s.inMain = s.h > 0.0f && s.h < 1.0f;
    return s;
}

// A storm pushes the base up and down in the lowest fifth (h < 0.2 of the main slab): a
// ragged base, from noise n at StormBasePoint.
HELIO_HD_INLINE CloudNoisePoint StormBasePoint(const CloudFieldConstants& c, CloudNoiseFrame f) {
    return {f.px / c.stormBasePeriod, c.evStormBase, f.pz / c.stormBasePeriod};
}

HELIO_HD_INLINE float StormLoweredHeight(const CloudFieldConstants& c, float h, float n) {
    const float r = CloudClamp01((1.0f - n - 0.3f) / 0.45f);
    return h - CloudSmooth(r) * c.stormBaseDrop;
}

// Large-scale cover field, period 8000 m: a five-octave sum at CoverPoint whose x is warped by
// one two-octave sum (b, at CoverWarpPointB) and whose z by another (a, at CoverWarpPointA),
// remapped to [0, 1] by CoverFromNoise. (cx, cz) is the position in units of the period.
struct CoverCoordinates {
    float cx;
    float cz;
};

HELIO_HD_INLINE CoverCoordinates CoverFieldCoordinates(const CloudFieldConstants& c,
                                                       CloudNoiseFrame f) {
    return {f.px / c.coverPeriod, f.pz / c.coverPeriod};
}

HELIO_HD_INLINE CloudNoisePoint CoverWarpPointA(const CloudFieldConstants& c, CoverCoordinates q) {
    return {2.0f * q.cx, c.evCover, 2.0f * q.cz - 5.1f};
}

HELIO_HD_INLINE CloudNoisePoint CoverWarpPointB(const CloudFieldConstants& c, CoverCoordinates q) {
    return {2.0f * q.cx + 3.7f, c.evCover, 2.0f * q.cz};
}

HELIO_HD_INLINE CloudNoisePoint CoverPoint(const CloudFieldConstants& c, CoverCoordinates q,
                                           float a, float b) {
    return {q.cx + 0.3f * (b - 0.5f), c.evCover, q.cz + 0.3f * (a - 0.5f)};
}

HELIO_HD_INLINE float CoverFromNoise(float n) {
    return CloudClamp01((n - 0.3f) / 0.4f);
}

HELIO_HD_INLINE float CloudCoverField(const CloudFieldConstants& c, CloudNoiseFrame f) {
    const CoverCoordinates q = CoverFieldCoordinates(c, f);
    const float a = CloudFbm(c, CoverWarpPointA(c, q), kCoverWarpNoiseA);
    const float b = CloudFbm(c, CoverWarpPointB(c, q), kCoverWarpNoiseB);
    return CoverFromNoise(CloudFbm(c, CoverPoint(c, q, a, b), kCoverNoise));
}

// Layer amount from the requested coverage and the cover field; storm pulls it toward a
// denser cover.
HELIO_HD_INLINE float CloudLayerAmount(const CloudFieldConstants& c, float cov) {
    const float A = CloudClamp01((cov - 0.5f) * 0.8f * c.openCover + c.coverGain);
    return A + c.stormPull * (CloudClamp01(1.6f * cov - 0.1f) - A);
}

// Domain warp, period 3000 m, in units of each later period (0.35 of the feature size): two
// two-octave sums at WarpPointX and WarpPointZ, each through WarpFromNoise.
struct CloudWarp {
    float wx;
    float wz;
};

HELIO_HD_INLINE CloudNoisePoint WarpPointX(const CloudFieldConstants& c, CloudNoiseFrame f,
                                           float alt) {
    return {f.px / c.warpPeriod, alt / c.warpPeriod, f.pz / c.warpPeriod};
}

HELIO_HD_INLINE CloudNoisePoint WarpPointZ(const CloudFieldConstants& c, CloudNoiseFrame f,
                                           float alt) {
    return {f.px / c.warpPeriod + 7.3f, alt / c.warpPeriod, f.pz / c.warpPeriod - 3.1f};
}

HELIO_HD_INLINE float WarpFromNoise(float n) {
    return (n - 0.5f) * 0.35f;
}

HELIO_HD_INLINE CloudWarp CloudDomainWarp(const CloudFieldConstants& c, CloudNoiseFrame f,
                                          float alt) {
    CloudWarp w;
    w.wx = WarpFromNoise(CloudFbm(c, WarpPointX(c, f, alt), kWarpNoiseX));
    w.wz = WarpFromNoise(CloudFbm(c, WarpPointZ(c, f, alt), kWarpNoiseZ));
    return w;
}

// Low-frequency noise eroded by cellular noise, period 1000 m: the cellular sum S at
// ErosionPoint, the fractal sum F at half its frequency, F remapped from [S - 1, 1].
HELIO_HD_INLINE CloudNoisePoint ErosionPoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                             CloudWarp w, float alt) {
    return {f.px / c.erosionPeriod + w.wx, alt / c.erosionPeriod - c.evErosion,
            f.pz / c.erosionPeriod + w.wz};
}

HELIO_HD_INLINE CloudNoisePoint ErosionNoisePoint(CloudNoisePoint e) {
    return {0.5f * e.x, 0.5f * e.y, 0.5f * e.z};
}

HELIO_HD_INLINE float ErosionFromNoise(float S, float F) {
    return CloudClamp01((F - (S - 1.0f)) / (1.0f - (S - 1.0f)));
}

HELIO_HD_INLINE float CloudErosion(const CloudFieldConstants& c, CloudNoiseFrame f, CloudWarp w,
                                   float alt) {
    const CloudNoisePoint e = ErosionPoint(c, f, w, alt);
    const float S = CloudWorleyFbm(c, e, kErosionCells);
    const float F = CloudFbm(c, ErosionNoisePoint(e), kErosionNoise);
    return ErosionFromNoise(S, F);
}

// The main density before detail, Z (it may exceed 1), from the height fraction h, the erosion
// E, the amount A and the cover field cov: the vertical profile rises over the lowest 6 % and
// falls from the top fraction; overcast blends toward a flatter profile; a storm spreads cloud
// in the top quarter where the cover field is dense.
HELIO_HD_INLINE float CloudMainDensity(const HSCloudParams& P, const CloudFieldConstants& c,
                                       float h, float E, float A, float cov) {
    const float p1 = CloudSmooth(h / 0.06f) * CloudSmooth((1.0f - h) / c.fallWidth);
    const float p2 = CloudSmooth(h / 0.1f) * CloudSmooth((1.0f - h) / 0.3f);
    const float X = E * CloudLerp(p1, p2, c.overcastMix);
    const float anvil = CloudSmooth((h - 0.74f) / 0.12f) * P.storm *
                        CloudSmooth((1.0f - h) / 0.07f) * 0.55f * CloudClamp01(1.5f * cov);
    const float m = A > 0.0f ? CloudClamp01((X + anvil - (1.0f - A)) / (1.0f - (1.0f - A))) : 0.0f;
    return m * A * 6.0f;  // deliberate gain: may exceed 1 before the detail erosion
}

// Density modulation, period 450 m, remapped to [0, 1] (before its smoothstep).
HELIO_HD_INLINE CloudNoisePoint ModulationPoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                                CloudWarp w, float alt) {
    return {f.px / c.modulationPeriod + 2.0f * w.wx, alt / c.modulationPeriod - c.evModulation,
            f.pz / c.modulationPeriod + 2.0f * w.wz};
}

HELIO_HD_INLINE float ModulationFromNoise(float n) {
    return CloudClamp01((n - 0.3f) / 0.4f);
}

HELIO_HD_INLINE float CloudModulationNoise(const CloudFieldConstants& c, CloudNoiseFrame f,
                                           CloudWarp w, float alt) {
    return ModulationFromNoise(CloudFbm(c, ModulationPoint(c, f, w, alt), kModulationNoise));
}

// The modulation factor of the main layer at height fraction h.
HELIO_HD_INLINE float CloudModulation(float e2, float h) {
    return (0.7f * CloudSmooth(e2) + 0.3f) * (0.75f + 0.25f * CloudClamp01(1.5f * h));
}

// Detail erosion of the main layer: gain dg (period 150 m) and detail dn (period 260 m: an
// inverted coarse F1 and two cellular sums at DetailPoint, 0.4 and 3.1 times its frequency).
struct CloudDetail {
    float dg;
    float dn;
};

HELIO_HD_INLINE CloudNoisePoint DetailGainPoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                                CloudWarp w, float alt) {
    return {f.px / c.detailGainPeriod + 6.0f * w.wx, alt / c.detailGainPeriod - c.evDetailGain,
            f.pz / c.detailGainPeriod + 6.0f * w.wz};
}

HELIO_HD_INLINE float DetailGainFromNoise(float n) {
    return CloudClamp01((n - 0.25f) / 0.45f);
}

HELIO_HD_INLINE CloudNoisePoint DetailPoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                            CloudWarp w, float alt) {
    return {f.px / c.detailPeriod + 4.0f * w.wx, alt / c.detailPeriod - c.evDetail,
            f.pz / c.detailPeriod + 4.0f * w.wz};
}

HELIO_HD_INLINE CloudNoisePoint DetailCoarsePoint(CloudNoisePoint g) {
    return {0.4f * g.x + 5.3f, 0.4f * g.y, 0.4f * g.z - 2.9f};
}

HELIO_HD_INLINE CloudNoisePoint DetailFinePoint(CloudNoisePoint g) {
    return {3.1f * g.x, 3.1f * g.y, 3.1f * g.z};
}

// dn from the coarse F1 and the cellular sums at DetailPoint (a) and DetailFinePoint (b).
HELIO_HD_INLINE float DetailFromNoise(float coarseF1, float a, float b) {
    return 0.55f * (1.0f - coarseF1) + 0.33f * a + 0.12f * b;
}

HELIO_HD_INLINE CloudDetail CloudDetailNoise(const CloudFieldConstants& c, CloudNoiseFrame f,
                                             CloudWarp w, float alt) {
    CloudDetail d;
    d.dg = DetailGainFromNoise(CloudFbm(c, DetailGainPoint(c, f, w, alt), kDetailGainNoise));
    const CloudNoisePoint g = DetailPoint(c, f, w, alt);
    const float coarse = CloudWorleyF1(c, DetailCoarsePoint(g), kDetailCoarseCells);
    const float a = CloudWorleyFbm(c, g, kDetailCellsA);
    const float b = CloudWorleyFbm(c, DetailFinePoint(g), kDetailCellsB);
    d.dn = DetailFromNoise(coarse, a, b);
    return d;
}

// Near the base the inverted detail erodes (billowy underside), higher up the detail; k =
// clamp01(6h) weighs the two.
HELIO_HD_INLINE float DetailWeight(float h) {
    return CloudClamp01(6.0f * h);
}

HELIO_HD_INLINE float DetailErodedDensity(float Z, float dn, float k) {
    return 2.0f * (Z - 2.2f * CloudLerp(1.0f - dn, dn, k));
}

HELIO_HD_INLINE float DetailModulation(float M, float dg) {
    return M * (0.55f + 0.45f * CloudSmooth(dg));
}

// Fine edge noise (period 45 m, stretched 1.6 in height), below Z = 0.5: lerp of a fractal sum
// (at 1.3 times the horizontal frequency) and an inverted cellular sum by the weight k.
inline constexpr float kFineEdgeBelow = 0.5f;

HELIO_HD_INLINE CloudNoisePoint EdgePoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                          CloudWarp w, float alt) {
    return {f.px / c.edgePeriod + 12.0f * w.wx, 1.6f * alt / c.edgePeriod - c.evEdge,
            f.pz / c.edgePeriod + 12.0f * w.wz};
}

HELIO_HD_INLINE CloudNoisePoint EdgeNoisePoint(CloudNoisePoint b) {
    return {1.3f * b.x, b.y, 1.3f * b.z};
}

// Z after the fine edge, from the cellular sum at EdgePoint and the fractal sum at
// EdgeNoisePoint.
HELIO_HD_INLINE float FineEdgeDensity(float Z, float cells, float noise, float k) {
    const float q1 = 1.0f - cells;
    return Z + (CloudLerp(noise, q1, k) - 0.55f) * 2.4f * (0.5f - Z);
}

HELIO_HD_INLINE float CloudFineEdge(const CloudFieldConstants& c, CloudNoiseFrame f, CloudWarp w,
                                    float alt, float k) {
    const CloudNoisePoint b = EdgePoint(c, f, w, alt);
    const float q1 = 1.0f - CloudWorleyFbm(c, b, kEdgeCells);
    const float q2 = CloudFbm(c, EdgeNoisePoint(b), kEdgeNoise);
    return CloudLerp(q2, q1, k);
}

// Thin upper layer at height fraction hu of its slab: streaks stretched along x from two
// cellular octaves (at StreakPointA and StreakPointB, placed by the sums na at UpperPointA and
// nb at UpperPoint) and a fine noise nc at StreakNoisePoint; r is the streak amount.
HELIO_HD_INLINE CloudNoisePoint UpperPoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                           CloudWarp w) {
    return {f.px / c.upperPeriod + 0.5f * w.wx, c.evUpper, f.pz / c.upperPeriod + 0.5f * w.wz};
}

HELIO_HD_INLINE CloudNoisePoint UpperPointA(CloudNoisePoint u) {
    return {u.x + 4.1f, u.y, u.z - 2.7f};
}

// The streak coordinates (sx, sz) from na and nb.
HELIO_HD_INLINE CloudNoisePoint StreakPointA(const CloudFieldConstants& c, CloudNoiseFrame f,
                                             float na, float nb) {
    const float d = nb - 0.5f;
    return {3.0f * (na - 0.5f) + 0.8f * f.px / c.streakPeriod, c.evStreakA,
            f.pz / c.streakPeriod + 3.0f * d};
}

HELIO_HD_INLINE CloudNoisePoint StreakPointB(const CloudFieldConstants& c, CloudNoisePoint a) {
    return {2.3f * a.x + 1.7f, c.evStreakB, 2.3f * a.z - 0.9f};
}

HELIO_HD_INLINE CloudNoisePoint StreakNoisePoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                                 CloudWarp w, float hu) {
    return {f.px / c.streakNoisePeriod + 3.0f * w.wx, 0.7f * hu - c.evStreakNoise,
            f.pz / c.streakNoisePeriod + 3.0f * w.wz};
}

HELIO_HD_INLINE float UpperStreakAmount(const CloudFieldConstants& c, float cov, float nb,
                                        float f1a, float f2a, float f1b, float f2b, float nc) {
    const float d = nb - 0.5f;
    const float streak =
        0.55f * (f2a - f1a) + 0.2f * (1.0f - f1a) + 0.25f * (f2b - f1b) + 0.4f * (nc - 0.5f);
    const float g = CloudClamp01(c.upperGain * CloudClamp01(1.3f * cov + 0.15f) + 1.4f * d - 0.1f);
    const float threshold = 0.62f - 0.67f * g;
    return CloudSmooth((streak - threshold) / 0.35f);
}

// The upper layer's density where r > 0, with the modulation noise e2; denser streaks are
// thicker.
HELIO_HD_INLINE float UpperLayerValue(float hu, float r, float e2) {
    const float lo = 0.28f - 0.08f * r;
    const float hi = lo + 0.06f + 0.42f * r;
    const float vert = CloudSmooth((hu - lo) / 0.07f) * CloudSmooth((hi - hu) / 0.16f);
    return (0.3f * CloudSmooth(e2) + 0.3f) * vert * r;
}

// The upper layer, or 0 where no streak is. e2 receives the modulation noise when it had to be
// computed (streak present).
HELIO_HD_INLINE float UpperLayerDensity(const CloudFieldConstants& c, CloudNoiseFrame f,
                                        CloudWarp w, float alt, float hu, float cov, float& e2,
                                        bool& haveE2) {
    const CloudNoisePoint u = UpperPoint(c, f, w);
    const float na = CloudFbm(c, UpperPointA(u), kUpperNoiseA);
    const float nb = CloudFbm(c, u, kUpperNoiseB);
    const CloudNoisePoint sa = StreakPointA(c, f, na, nb);
    float f1a = 0.0f, f2a = 0.0f, f1b = 0.0f, f2b = 0.0f;
    CloudWorleyF1F2(c, sa, kStreakCellsA, f1a, f2a);
    CloudWorleyF1F2(c, StreakPointB(c, sa), kStreakCellsB, f1b, f2b);
    const float nc = CloudFbm(c, StreakNoisePoint(c, f, w, hu), kStreakNoise);
    const float r = UpperStreakAmount(c, cov, nb, f1a, f2a, f1b, f2b, nc);
    if (!(r > 0.0f)) return 0.0f;
    e2 = CloudModulationNoise(c, f, w, alt);
    haveE2 = true;
    return UpperLayerValue(hu, r, e2);
}

// Main layer (between cloudBase and cloudBase + mainThickness) and thin upper layer (between
// upperBase and upperBase + upperThickness), both bounds exclusive. pos in metres in the
// observer frame (only x and z are read), alt the altitude of pos in metres. detail adds the
// fine erosion used close to the eye.
HELIO_HD_INLINE float CloudDensity(const HSCloudParams& P, float x, float y, float z, float alt,
                                   bool detail) {
    (void)y;
    const CloudSlabs slabs = CloudDensitySlabs(P, CloudUpperWeight(P), alt);
    const bool inUpper = slabs.inUpper;
    const bool inMain = slabs.inMain;  // keeps its value when the storm lowers h
    float h = slabs.h;
    if (!inMain && !inUpper) return 0.0f;

    const CloudFieldConstants c = MakeCloudFieldConstants(P);
    const CloudNoiseFrame f = MakeCloudNoiseFrame(P, x, z);

    if (inMain && P.storm > 0.0f && h < 0.2f) {
        h = StormLoweredHeight(c, h, CloudFbm(c, StormBasePoint(c, f), kStormBaseNoise));
        if (h <= 0.0f && !inUpper) return 0.0f;
    }

    const float cov = CloudCoverField(c, f);
    float A = CloudLayerAmount(c, cov);
    if (inMain && h > 0.0f) {
        if (A <= 0.0f && !inUpper) return 0.0f;
    } else {
        A = 0.0f;
        if (!inUpper) return 0.0f;
    }

    const CloudWarp w = CloudDomainWarp(c, f, alt);
    const float E = A > 0.0f ? CloudErosion(c, f, w, alt) : 0.0f;
    float Z = CloudMainDensity(P, c, h, E, A, cov);

    float e2 = 0.0f;
    bool haveE2 = false;
    if (inUpper) {
        const float up = UpperLayerDensity(c, f, w, alt, slabs.hu, cov, e2, haveE2);
        if (up > CloudClamp01(Z)) return up;
    }

    if (Z <= 0.0f) return 0.0f;
    if (!haveE2) e2 = CloudModulationNoise(c, f, w, alt);
    float M = CloudModulation(e2, h);

    if (detail) {
        const CloudDetail dt = CloudDetailNoise(c, f, w, alt);
        const float k = DetailWeight(h);
        Z = DetailErodedDensity(Z, dt.dn, k);
        if (Z <= 0.0f) return 0.0f;
        M = DetailModulation(M, dt.dg);
        if (Z < kFineEdgeBelow) {
            const CloudNoisePoint b = EdgePoint(c, f, w, alt);
            Z = FineEdgeDensity(Z, CloudWorleyFbm(c, b, kEdgeCells),
                                CloudFbm(c, EdgeNoisePoint(b), kEdgeNoise), k);
            if (Z <= 0.0f) return 0.0f;
        }
    }
    return CloudClamp01(Z) * M;
}

// Rounded cellular cloud in the lowest 450 m of the main layer (or all of it when thinner),
// weighted by cellAmount; bounds exclusive. detail adds one octave of billow noise.
//
// The steps: the height fraction hc of the cell slab; a warp (period 4000 m: u at
// CellWarpPointU, v at CellWarpPointV); two cellular octaves (period 1400 m, x compressed to
// 0.65: CellPointA, CellPointB); billow noise B (period 250 m, BillowPoint); regional cover H
// (period 12000 m, RegionPoint); the cell amount J (CellAmount) and, where J > 0, the shading
// noise o (period 600 m, CellShadePoint) and the density (CellDensityValue).
HELIO_HD_INLINE float CellHeightFraction(const CloudFieldConstants& c, const HSCloudParams& P,
                                         float alt) {
    return (alt - P.cloudBase) / c.cellDepth;
}

HELIO_HD_INLINE CloudNoisePoint CellWarpPointU(const CloudFieldConstants& c, CloudNoiseFrame f) {
    return {f.px / c.cellWarpPeriod, c.evCellWarp, f.pz / c.cellWarpPeriod};
}

HELIO_HD_INLINE CloudNoisePoint CellWarpPointV(const CloudFieldConstants& c, CloudNoiseFrame f) {
    return {f.px / c.cellWarpPeriod + 4.1f, c.evCellWarp, f.pz / c.cellWarpPeriod - 2.7f};
}

HELIO_HD_INLINE CloudNoisePoint CellPointA(const CloudFieldConstants& c, CloudNoiseFrame f, float u,
                                           float v) {
    return {0.65f * f.px / c.cellPeriod + 2.5f * (v - 0.5f), c.evCellsA,
            f.pz / c.cellPeriod + 2.5f * (u - 0.5f)};
}

HELIO_HD_INLINE CloudNoisePoint CellPointB(const CloudFieldConstants& c, CloudNoisePoint a) {
    return {2.5f * a.x + 1.3f, c.evCellsB, 2.5f * a.z - 0.7f};
}

HELIO_HD_INLINE CloudNoisePoint BillowPoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                            float hc, float u, float v) {
    return {2.0f * u + f.px / c.billowPeriod, 0.8f * hc - c.evBillow,
            2.0f * v + f.pz / c.billowPeriod};
}

HELIO_HD_INLINE CloudNoisePoint RegionPoint(const CloudFieldConstants& c, CloudNoiseFrame f) {
    return {f.px / c.regionPeriod + 2.3f, c.evRegion, f.pz / c.regionPeriod - 1.1f};
}

HELIO_HD_INLINE float CellAmount(const CloudFieldConstants& c, float f1a, float f2a, float f1b,
                                 float f2b, float B, float H) {
    const float g = CloudClamp01(1.6f * (H - 0.5f) + c.cellGain - 0.15f);
    const float threshold = 0.6f - 0.7f * g;
    const float edge =
        0.55f * (f2a - f1a) + 0.2f * (1.0f - f1a) + 0.25f * (f2b - f1b) + 0.45f * (B - 0.5f);
    return CloudSmooth((edge - threshold) / 0.3f);
}

HELIO_HD_INLINE CloudNoisePoint CellShadePoint(const CloudFieldConstants& c, CloudNoiseFrame f,
                                               float alt) {
    return {f.px / c.cellShadePeriod, alt / c.cellShadePeriod - c.evCellShade,
            f.pz / c.cellShadePeriod};
}

// The density of a cell of amount J > 0 at hc with billow B and shading noise n; denser cells
// are taller.
HELIO_HD_INLINE float CellDensityValue(float hc, float J, float B, float n) {
    const float bottom = 0.1f * (1.0f - J) + 0.04f + 0.06f * (B - 0.5f);
    const float top = bottom + 0.25f + 0.65f * J;
    const float vert = CloudSmooth((hc - bottom) / 0.08f) * CloudSmooth((top - hc) / 0.25f);
    const float o = CloudClamp01((n - 0.3f) / 0.4f);
    return (0.5f + 0.5f * CloudSmooth(o)) * (0.4f + 0.6f * J) * vert * J;
}

HELIO_HD_INLINE float CellCloudDensity(const HSCloudParams& P, float x, float y, float z, float alt,
                                       bool detail) {
    (void)y;
    if (!(CellWeight(P) > 0.0f)) return 0.0f;
    const float hc = (alt - P.cloudBase) / CellLayerDepth(P);
    if (!(hc > 0.0f && hc < 1.0f)) return 0.0f;

    const CloudFieldConstants c = MakeCloudFieldConstants(P);
    const CloudNoiseFrame f = MakeCloudNoiseFrame(P, x, z);
    const float u = CloudFbm(c, CellWarpPointU(c, f), kCellWarpNoiseU);
    const float v = CloudFbm(c, CellWarpPointV(c, f), kCellWarpNoiseV);
    const CloudNoisePoint ga = CellPointA(c, f, u, v);
    float f1a = 0.0f, f2a = 0.0f, f1b = 0.0f, f2b = 0.0f;
    CloudWorleyF1F2(c, ga, kCellsA, f1a, f2a);
    CloudWorleyF1F2(c, CellPointB(c, ga), kCellsB, f1b, f2b);
    const CloudNoiseCall billow = {detail ? kBillowDetailOctaves : kBillowNoise.octaves,
                                   kBillowNoise.seedOffset};
    const float B = CloudFbm(c, BillowPoint(c, f, hc, u, v), billow);
    const float H = CloudFbm(c, RegionPoint(c, f), kRegionNoise);
    const float J = CellAmount(c, f1a, f2a, f1b, f2b, B, H);
    if (J <= 0.0f) return 0.0f;
    return CellDensityValue(hc, J, B, CloudFbm(c, CellShadePoint(c, f, alt), kCellShadeNoise));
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
