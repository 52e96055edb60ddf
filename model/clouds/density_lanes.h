// The combined cloud density of many points at once, CPU only. The fields of density.h run
// stage by stage over a block of points, and each noise call runs over all the points that
// reach it, 16 at a time in vector lanes (noise_lanes.h). Every point gets CombinedDensity's
// value bit for bit: the arithmetic between the noise calls is density.h's own helpers, the
// early exits are the same tests (a point that leaves drops out of the later stages), and the
// lane noise is the scalar noise bit for bit. The functions are inlined into the functions at
// the end, one for each instruction set, so that each gets its own vector code.
#pragma once

#include <stdint.h>

#include "model/clouds/cloud_params.h"
#include "model/clouds/density.h"
#include "model/clouds/noise_lanes.h"
#include "model/host_device.h"

#if defined(__CUDACC__)
#error "density_lanes.h is CPU code; the kernel uses the scalar fields of density.h"
#endif

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic warning "-Wdouble-promotion"
#endif

namespace helio {

inline constexpr int kDensityLanes = 16;   // points per lane noise call
inline constexpr int kDensityBlock = 256;  // points that run through the stages together

// Density requests and their results, one entry per point (structure of arrays). Only x and
// z of a position are read, and its altitude (m) comes with it; detail selects the fine
// erosion (density.h).
struct DensityRequests {
    const float* x;
    const float* z;
    const float* alt;
    const uint8_t* detail;
    float* out;
    int count;
};

namespace density_lanes {

inline constexpr int kCapacity = kDensityBlock + kDensityLanes;  // a block and a lane tail

// The points of one lane noise call and up to two outputs.
struct NoiseArgs {
    float x[kCapacity];
    float y[kCapacity];
    float z[kCapacity];
};

// The points of a block still in the main field, in list order, with their state.
struct MainList {
    uint16_t index[kCapacity];  // in the block
    float px[kCapacity];        // wind-shifted horizontal position, m
    float pz[kCapacity];
    float alt[kCapacity];
    float h[kCapacity];   // height fraction of the main slab (after the storm base)
    float hu[kCapacity];  // of the upper slab
    float cov[kCapacity];
    float A[kCapacity];
    float wx[kCapacity];
    float wz[kCapacity];
    float E[kCapacity];
    float Z[kCapacity];
    float M[kCapacity];
    float e2[kCapacity];
    float k[kCapacity];  // detail weight
    uint8_t inUpper[kCapacity];
    uint8_t inMain[kCapacity];
    uint8_t detail[kCapacity];
    uint8_t haveE2[kCapacity];
    uint8_t keep[kCapacity];
};

// The points of a block in the cell slab.
struct CellList {
    uint16_t index[kCapacity];
    float px[kCapacity];
    float pz[kCapacity];
    float alt[kCapacity];
    float hc[kCapacity];
    float u[kCapacity];
    float v[kCapacity];
    float B[kCapacity];
    float J[kCapacity];
    uint8_t detail[kCapacity];
};

}  // namespace density_lanes

// Working memory of CombinedDensityLanes, about 45 KB: allocate it once and reuse it.
struct DensityLaneScratch {
    density_lanes::MainList main;
    density_lanes::CellList cells;
    density_lanes::NoiseArgs q;
    density_lanes::NoiseArgs r;
    uint16_t sub[density_lanes::kCapacity];  // list positions of a stage's points
    float t[8][density_lanes::kCapacity];    // noise outputs
    float cellOut[density_lanes::kCapacity];
};

namespace density_lanes {

HELIO_ALWAYS_INLINE int PaddedCount(int m) {
    return (m + kDensityLanes - 1) / kDensityLanes * kDensityLanes;
}

HELIO_ALWAYS_INLINE void Set(NoiseArgs& q, int j, CloudNoisePoint p) {
    q.x[j] = p.x;
    q.y[j] = p.y;
    q.z[j] = p.z;
}

HELIO_ALWAYS_INLINE CloudNoisePoint Get(const NoiseArgs& q, int j) {
    return {q.x[j], q.y[j], q.z[j]};
}

// The lanes beyond the m points of a call get a valid point; their outputs are not read.
HELIO_ALWAYS_INLINE void ClearTail(NoiseArgs& q, int m) {
    for (int j = m; j < PaddedCount(m); ++j) Set(q, j, {0.0f, 0.0f, 0.0f});
}

// The noise calls of density.h (CloudFbm, CloudWorleyF1, ...) over the m points of q.
HELIO_ALWAYS_INLINE void Fbm(const CloudFieldConstants& c, CloudNoiseCall n, NoiseArgs& q, int m,
                             float* out) {
    ClearTail(q, m);
    const int32_t seed = CloudSeed(c.sb, n.seedOffset);
    for (int j = 0; j < m; j += kDensityLanes) {
        FbmLanes<kDensityLanes>(q.x + j, q.y + j, q.z + j, n.octaves, seed, out + j);
    }
}

HELIO_ALWAYS_INLINE void WorleyF1(const CloudFieldConstants& c, CloudNoiseCall n, NoiseArgs& q,
                                  int m, float* out) {
    ClearTail(q, m);
    const uint32_t seed = c.sb + n.seedOffset;
    for (int j = 0; j < m; j += kDensityLanes) {
        WorleyF1Lanes<kDensityLanes>(q.x + j, q.y + j, q.z + j, seed, out + j);
    }
}

HELIO_ALWAYS_INLINE void WorleyF1F2(const CloudFieldConstants& c, CloudNoiseCall n, NoiseArgs& q,
                                    int m, float* f1, float* f2) {
    ClearTail(q, m);
    const uint32_t seed = c.sb + n.seedOffset;
    for (int j = 0; j < m; j += kDensityLanes) {
        WorleyF1F2Lanes<kDensityLanes>(q.x + j, q.y + j, q.z + j, seed, f1 + j, f2 + j);
    }
}

HELIO_ALWAYS_INLINE void WorleyFbm(const CloudFieldConstants& c, CloudNoiseCall n, NoiseArgs& q,
                                   int m, float* out) {
    ClearTail(q, m);
    const int32_t seed = CloudSeed(c.sb, n.seedOffset);
    for (int j = 0; j < m; j += kDensityLanes) {
        WorleyFbmLanes<kDensityLanes>(q.x + j, q.y + j, q.z + j, seed, out + j);
    }
}

HELIO_ALWAYS_INLINE CloudNoiseFrame Frame(const MainList& s, int j) {
    return {s.px[j], s.pz[j]};
}

HELIO_ALWAYS_INLINE CloudWarp Warp(const MainList& s, int j) {
    return {s.wx[j], s.wz[j]};
}

// Drops the points whose keep flag is 0, keeping the order; returns the new count.
HELIO_ALWAYS_INLINE int Compact(MainList& s, int n) {
    int m = 0;
    for (int j = 0; j < n; ++j) {
        if (!s.keep[j]) continue;
        s.index[m] = s.index[j];
        s.px[m] = s.px[j];
        s.pz[m] = s.pz[j];
        s.alt[m] = s.alt[j];
        s.h[m] = s.h[j];
        s.hu[m] = s.hu[j];
        s.cov[m] = s.cov[j];
        s.A[m] = s.A[j];
        s.wx[m] = s.wx[j];
        s.wz[m] = s.wz[j];
        s.E[m] = s.E[j];
        s.Z[m] = s.Z[j];
        s.M[m] = s.M[j];
        s.e2[m] = s.e2[j];
        s.k[m] = s.k[j];
        s.inUpper[m] = s.inUpper[j];
        s.inMain[m] = s.inMain[j];
        s.detail[m] = s.detail[j];
        s.haveE2[m] = s.haveE2[j];
        ++m;
    }
    return m;
}

// CloudDensity of the n points of a block (request offset `first`) into out[0, n).
HELIO_ALWAYS_INLINE void MainField(const HSCloudParams& P, const CloudFieldConstants& c,
                                   const DensityRequests& in, int first, int n, float* out,
                                   DensityLaneScratch& w) {
    MainList& s = w.main;
    NoiseArgs& q = w.q;
    NoiseArgs& r = w.r;
    uint16_t* sub = w.sub;

    // The slabs: points outside both cost no noise.
    int nL = 0;
    for (int i = 0; i < n; ++i) {
        out[i] = 0.0f;
        const float alt = in.alt[first + i];
        const CloudSlabs slabs = CloudDensitySlabs(P, c.upperWeight, alt);
        if (!slabs.inMain && !slabs.inUpper) continue;
        const CloudNoiseFrame f = MakeCloudNoiseFrame(P, in.x[first + i], in.z[first + i]);
        s.index[nL] = static_cast<uint16_t>(i);
        s.px[nL] = f.px;
        s.pz[nL] = f.pz;
        s.alt[nL] = alt;
        s.h[nL] = slabs.h;
        s.hu[nL] = slabs.hu;
        s.inUpper[nL] = slabs.inUpper;
        s.inMain[nL] = slabs.inMain;
        s.detail[nL] = in.detail[first + i] != 0;
        ++nL;
    }
    if (nL == 0) return;

    // The ragged storm base.
    if (P.storm > 0.0f) {
        int m = 0;
        for (int j = 0; j < nL; ++j) {
            s.keep[j] = 1;
            if (s.inMain[j] && s.h[j] < 0.2f) {
                sub[m] = static_cast<uint16_t>(j);
                Set(q, m, StormBasePoint(c, Frame(s, j)));
                ++m;
            }
        }
        Fbm(c, kStormBaseNoise, q, m, w.t[0]);
        for (int k = 0; k < m; ++k) {
            const int j = sub[k];
            s.h[j] = StormLoweredHeight(c, s.h[j], w.t[0][k]);
            if (s.h[j] <= 0.0f && !s.inUpper[j]) s.keep[j] = 0;
        }
        nL = Compact(s, nL);
        if (nL == 0) return;
    }

    // The cover field and the layer amount.
    {
        float* cx = w.t[3];
        float* cz = w.t[4];
        for (int j = 0; j < nL; ++j) {
            const CoverCoordinates cc = CoverFieldCoordinates(c, Frame(s, j));
            cx[j] = cc.cx;
            cz[j] = cc.cz;
            Set(q, j, CoverWarpPointA(c, cc));
        }
        Fbm(c, kCoverWarpNoiseA, q, nL, w.t[0]);
        for (int j = 0; j < nL; ++j) Set(q, j, CoverWarpPointB(c, {cx[j], cz[j]}));
        Fbm(c, kCoverWarpNoiseB, q, nL, w.t[1]);
        for (int j = 0; j < nL; ++j) Set(q, j, CoverPoint(c, {cx[j], cz[j]}, w.t[0][j], w.t[1][j]));
        Fbm(c, kCoverNoise, q, nL, w.t[2]);
        for (int j = 0; j < nL; ++j) {
            const float cov = CoverFromNoise(w.t[2][j]);
            float A = CloudLayerAmount(c, cov);
            bool keep;
            if (s.inMain[j] && s.h[j] > 0.0f) {
                keep = !(A <= 0.0f && !s.inUpper[j]);
            } else {
                A = 0.0f;
                keep = s.inUpper[j] != 0;
            }
            s.cov[j] = cov;
            s.A[j] = A;
            s.keep[j] = keep;
        }
        nL = Compact(s, nL);
        if (nL == 0) return;
    }

    // The domain warp.
    for (int j = 0; j < nL; ++j) Set(q, j, WarpPointX(c, Frame(s, j), s.alt[j]));
    Fbm(c, kWarpNoiseX, q, nL, w.t[0]);
    for (int j = 0; j < nL; ++j) Set(q, j, WarpPointZ(c, Frame(s, j), s.alt[j]));
    Fbm(c, kWarpNoiseZ, q, nL, w.t[1]);
    for (int j = 0; j < nL; ++j) {
        s.wx[j] = WarpFromNoise(w.t[0][j]);
        s.wz[j] = WarpFromNoise(w.t[1][j]);
    }

    // The erosion where there is an amount, and the main density before detail.
    {
        int m = 0;
        for (int j = 0; j < nL; ++j) {
            s.E[j] = 0.0f;
            if (s.A[j] > 0.0f) {
                sub[m] = static_cast<uint16_t>(j);
                const CloudNoisePoint e = ErosionPoint(c, Frame(s, j), Warp(s, j), s.alt[j]);
                Set(q, m, e);
                Set(r, m, ErosionNoisePoint(e));
                ++m;
            }
        }
        WorleyFbm(c, kErosionCells, q, m, w.t[0]);
        Fbm(c, kErosionNoise, r, m, w.t[1]);
        for (int k = 0; k < m; ++k) s.E[sub[k]] = ErosionFromNoise(w.t[0][k], w.t[1][k]);
    }
    for (int j = 0; j < nL; ++j) {
        s.Z[j] = CloudMainDensity(P, c, s.h[j], s.E[j], s.A[j], s.cov[j]);
        s.haveE2[j] = 0;
        s.keep[j] = 1;
    }

    // The upper layer wins where it is denser than the main layer's un-eroded value.
    {
        int m = 0;
        for (int j = 0; j < nL; ++j) {
            if (!s.inUpper[j]) continue;
            sub[m] = static_cast<uint16_t>(j);
            const CloudNoisePoint u = UpperPoint(c, Frame(s, j), Warp(s, j));
            Set(q, m, UpperPointA(u));
            Set(r, m, u);
            ++m;
        }
        if (m > 0) {
            float* na = w.t[0];
            float* nb = w.t[1];
            float* f1a = w.t[2];
            float* f2a = w.t[3];
            float* f1b = w.t[4];
            float* f2b = w.t[5];
            float* nc = w.t[6];
            float* ra = w.t[7];
            Fbm(c, kUpperNoiseA, q, m, na);
            Fbm(c, kUpperNoiseB, r, m, nb);
            for (int k = 0; k < m; ++k) {
                const CloudNoisePoint a = StreakPointA(c, Frame(s, sub[k]), na[k], nb[k]);
                Set(q, k, a);
                Set(r, k, StreakPointB(c, a));
            }
            WorleyF1F2(c, kStreakCellsA, q, m, f1a, f2a);
            WorleyF1F2(c, kStreakCellsB, r, m, f1b, f2b);
            for (int k = 0; k < m; ++k) {
                const int j = sub[k];
                Set(q, k, StreakNoisePoint(c, Frame(s, j), Warp(s, j), s.hu[j]));
            }
            Fbm(c, kStreakNoise, q, m, nc);
            int m2 = 0;
            for (int k = 0; k < m; ++k) {
                const int j = sub[k];
                const float amount =
                    UpperStreakAmount(c, s.cov[j], nb[k], f1a[k], f2a[k], f1b[k], f2b[k], nc[k]);
                if (!(amount > 0.0f)) continue;
                ra[m2] = amount;
                sub[m2] = static_cast<uint16_t>(j);
                Set(q, m2, ModulationPoint(c, Frame(s, j), Warp(s, j), s.alt[j]));
                ++m2;
            }
            Fbm(c, kModulationNoise, q, m2, w.t[0]);
            for (int k = 0; k < m2; ++k) {
                const int j = sub[k];
                const float e2 = ModulationFromNoise(w.t[0][k]);
                s.e2[j] = e2;
                s.haveE2[j] = 1;
                const float up = UpperLayerValue(s.hu[j], ra[k], e2);
                if (up > CloudClamp01(s.Z[j])) {
                    out[s.index[j]] = up;
                    s.keep[j] = 0;
                }
            }
        }
    }
    for (int j = 0; j < nL; ++j) {
        if (s.Z[j] <= 0.0f) s.keep[j] = 0;
    }
    nL = Compact(s, nL);
    if (nL == 0) return;

    // The modulation.
    {
        int m = 0;
        for (int j = 0; j < nL; ++j) {
            if (s.haveE2[j]) continue;
            sub[m] = static_cast<uint16_t>(j);
            Set(q, m, ModulationPoint(c, Frame(s, j), Warp(s, j), s.alt[j]));
            ++m;
        }
        Fbm(c, kModulationNoise, q, m, w.t[0]);
        for (int k = 0; k < m; ++k) s.e2[sub[k]] = ModulationFromNoise(w.t[0][k]);
        for (int j = 0; j < nL; ++j) {
            s.M[j] = CloudModulation(s.e2[j], s.h[j]);
            s.keep[j] = 1;
        }
    }

    // The detail erosion and, below Z = 0.5, the fine edge.
    {
        int m = 0;
        for (int j = 0; j < nL; ++j) {
            if (!s.detail[j]) continue;
            sub[m] = static_cast<uint16_t>(j);
            Set(r, m, DetailGainPoint(c, Frame(s, j), Warp(s, j), s.alt[j]));
            Set(q, m, DetailPoint(c, Frame(s, j), Warp(s, j), s.alt[j]));
            ++m;
        }
        if (m > 0) {
            float* dg = w.t[0];
            float* coarse = w.t[1];
            float* a = w.t[2];
            float* b = w.t[3];
            Fbm(c, kDetailGainNoise, r, m, dg);
            WorleyFbm(c, kDetailCellsA, q, m, a);
            for (int k = 0; k < m; ++k) Set(r, k, DetailFinePoint(Get(q, k)));
            WorleyFbm(c, kDetailCellsB, r, m, b);
            for (int k = 0; k < m; ++k) Set(q, k, DetailCoarsePoint(Get(q, k)));
            WorleyF1(c, kDetailCoarseCells, q, m, coarse);
            int m2 = 0;
            for (int k = 0; k < m; ++k) {
                const int j = sub[k];
                const float weight = DetailWeight(s.h[j]);
                const float Z =
                    DetailErodedDensity(s.Z[j], DetailFromNoise(coarse[k], a[k], b[k]), weight);
                s.Z[j] = Z;
                s.k[j] = weight;
                if (Z <= 0.0f) {
                    s.keep[j] = 0;
                    continue;
                }
                s.M[j] = DetailModulation(s.M[j], DetailGainFromNoise(dg[k]));
                if (Z < kFineEdgeBelow) {
                    sub[m2] = static_cast<uint16_t>(j);
                    const CloudNoisePoint e = EdgePoint(c, Frame(s, j), Warp(s, j), s.alt[j]);
                    Set(q, m2, e);
                    Set(r, m2, EdgeNoisePoint(e));
                    ++m2;
                }
            }
            WorleyFbm(c, kEdgeCells, q, m2, w.t[4]);
            Fbm(c, kEdgeNoise, r, m2, w.t[5]);
            for (int k = 0; k < m2; ++k) {
                const int j = sub[k];
                const float Z = FineEdgeDensity(s.Z[j], w.t[4][k], w.t[5][k], s.k[j]);
                s.Z[j] = Z;
                if (Z <= 0.0f) s.keep[j] = 0;
            }
        }
    }
    for (int j = 0; j < nL; ++j) {
        if (s.keep[j]) out[s.index[j]] = CloudClamp01(s.Z[j]) * s.M[j];
    }
}

// CellCloudDensity of the n points of a block into out[0, n).
HELIO_ALWAYS_INLINE void CellField(const HSCloudParams& P, const CloudFieldConstants& c,
                                   const DensityRequests& in, int first, int n, float* out,
                                   DensityLaneScratch& w) {
    for (int i = 0; i < n; ++i) out[i] = 0.0f;
    if (!(c.cellWeight > 0.0f)) return;
    CellList& s = w.cells;
    NoiseArgs& q = w.q;
    NoiseArgs& r = w.r;
    int nL = 0;
    for (int i = 0; i < n; ++i) {
        const float alt = in.alt[first + i];
        const float hc = CellHeightFraction(c, P, alt);
        if (!(hc > 0.0f && hc < 1.0f)) continue;
        const CloudNoiseFrame f = MakeCloudNoiseFrame(P, in.x[first + i], in.z[first + i]);
        s.index[nL] = static_cast<uint16_t>(i);
        s.px[nL] = f.px;
        s.pz[nL] = f.pz;
        s.alt[nL] = alt;
        s.hc[nL] = hc;
        s.detail[nL] = in.detail[first + i] != 0;
        ++nL;
    }
    if (nL == 0) return;

    for (int j = 0; j < nL; ++j) {
        const CloudNoiseFrame f = {s.px[j], s.pz[j]};
        Set(q, j, CellWarpPointU(c, f));
        Set(r, j, CellWarpPointV(c, f));
    }
    Fbm(c, kCellWarpNoiseU, q, nL, s.u);
    Fbm(c, kCellWarpNoiseV, r, nL, s.v);
    for (int j = 0; j < nL; ++j) {
        const CloudNoisePoint a = CellPointA(c, {s.px[j], s.pz[j]}, s.u[j], s.v[j]);
        Set(q, j, a);
        Set(r, j, CellPointB(c, a));
    }
    float* f1a = w.t[0];
    float* f2a = w.t[1];
    float* f1b = w.t[2];
    float* f2b = w.t[3];
    float* H = w.t[4];
    WorleyF1F2(c, kCellsA, q, nL, f1a, f2a);
    WorleyF1F2(c, kCellsB, r, nL, f1b, f2b);

    // Billow noise with one octave more for the detail points: the two kinds in two calls.
    int withDetail = 0;
    int without = 0;
    uint16_t* sub = w.sub;
    for (int j = 0; j < nL; ++j) {
        const CloudNoisePoint b = BillowPoint(c, {s.px[j], s.pz[j]}, s.hc[j], s.u[j], s.v[j]);
        if (s.detail[j]) {
            sub[withDetail] = static_cast<uint16_t>(j);
            Set(q, withDetail, b);
            ++withDetail;
        } else {
            Set(r, without, b);
            ++without;
        }
    }
    Fbm(c, {kBillowDetailOctaves, kBillowNoise.seedOffset}, q, withDetail, w.t[5]);
    Fbm(c, kBillowNoise, r, without, w.t[6]);
    for (int j = 0, a = 0, b = 0; j < nL; ++j) s.B[j] = s.detail[j] ? w.t[5][a++] : w.t[6][b++];

    for (int j = 0; j < nL; ++j) Set(q, j, RegionPoint(c, {s.px[j], s.pz[j]}));
    Fbm(c, kRegionNoise, q, nL, H);
    int m = 0;
    for (int j = 0; j < nL; ++j) {
        const float J = CellAmount(c, f1a[j], f2a[j], f1b[j], f2b[j], s.B[j], H[j]);
        if (J <= 0.0f) continue;
        sub[m] = static_cast<uint16_t>(j);
        s.J[j] = J;
        Set(q, m, CellShadePoint(c, {s.px[j], s.pz[j]}, s.alt[j]));
        ++m;
    }
    Fbm(c, kCellShadeNoise, q, m, w.t[7]);
    for (int k = 0; k < m; ++k) {
        const int j = sub[k];
        out[s.index[j]] = CellDensityValue(s.hc[j], s.J[j], s.B[j], w.t[7][k]);
    }
}

}  // namespace density_lanes

// CombinedDensity(P, x[i], -, z[i], alt[i], detail[i]) into out[i] for every request, bit for
// bit; c = MakeCloudFieldConstants(P).
HELIO_ALWAYS_INLINE void CombinedDensityLanes(const HSCloudParams& P, const CloudFieldConstants& c,
                                              const DensityRequests& in, DensityLaneScratch& w) {
    for (int first = 0; first < in.count; first += kDensityBlock) {
        const int n = in.count - first < kDensityBlock ? in.count - first : kDensityBlock;
        float* out = in.out + first;
        density_lanes::MainField(P, c, in, first, n, out, w);
        if (P.cellAmount > 0.0f) {
            density_lanes::CellField(P, c, in, first, n, w.cellOut, w);
            for (int i = 0; i < n; ++i) out[i] = w.cellOut[i] > out[i] ? w.cellOut[i] : out[i];
        }
    }
}

// CombinedDensityLanes compiled for each instruction set the loader may pick for a function of
// HELIO_VECTOR_CLONES: AVX-512 (x86-64-v4) and AVX2 where GCC compiles for x86-64, and the
// build's own target. Only a CPU that runs an instruction set may call its function.
#if defined(__GNUC__) && defined(__x86_64__)
void EvaluateDensityAvx512(const HSCloudParams& P, const CloudFieldConstants& c,
                           const DensityRequests& in, DensityLaneScratch& w);
void EvaluateDensityAvx2(const HSCloudParams& P, const CloudFieldConstants& c,
                         const DensityRequests& in, DensityLaneScratch& w);
#endif
void EvaluateDensityBaseline(const HSCloudParams& P, const CloudFieldConstants& c,
                             const DensityRequests& in, DensityLaneScratch& w);

// The one of them this CPU runs, picked by the loader as it picks a clone; the baseline where
// the build makes no clones.
void EvaluateDensityRequests(const HSCloudParams& P, const CloudFieldConstants& c,
                             const DensityRequests& in, DensityLaneScratch& w);

}  // namespace helio

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
