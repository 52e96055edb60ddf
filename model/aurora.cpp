// The aurora stage: the frame of one image, the shell march of each buffer texel, the two
// 1-2-1 blurs and the bilinear upsampling into the sky rows.
#include "model/aurora.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "model/atmosphere.h"
#include "model/clouds/noise.h"
#include "model/clouds/noise_lanes.h"
#include "model/floor.h"
#include "model/render_quantities.h"
#include "model/row_order.h"
#include "model/scalar_math.h"
#include "model/vector_lanes.h"

namespace helio {
namespace {

constexpr double kRadPerDeg = kPi / 180.0;

// Oval geometry over Kp, in degrees of geomagnetic latitude: the main oval spans 67.5 - Kp to
// 73 - 0.4 Kp, the high red region 67 - 1.2 Kp to the same poleward edge.
constexpr double kOvalEdgeAtKp0 = 67.5;
constexpr double kOvalPolewardAtKp0 = 73.0;
constexpr double kOvalPolewardPerKp = 0.4;
constexpr double kHighEdgeAtKp0 = 67.0;
constexpr double kHighEdgePerKp = 1.2;
constexpr double kMaxKp = 9.0;
constexpr double kMinFieldTiltDivisor = 0.3;  // caps the field-line shift near the equator

// The oval lies where the field lines cross 100 km; above, it shifts poleward along them.
constexpr double kOvalReferenceAltitude = 100000.0;  // m
constexpr double kEmissionPathUnit = 100000.0;       // m: emission is per 100 km of path

// Deliberate gains of the model.
constexpr double kGainBase = 0.35;     // brightness at Kp 0 relative to Kp 9
constexpr double kGainRise = 0.65;     // added at Kp 9
constexpr double kGainScale = 1.8e-5;  // radiance scale of the whole aurora

// Largest displacement of the arcs' coordinate by the domain warp and the wave, m.
constexpr double kMaxWarp = 160000.0;
constexpr double kMaxWave = 20000.0;
// Slack for rounding in the far-step test: the values involved are below 1e8 m, so their
// rounding errors are below a micrometre.
constexpr double kReachSlack = 1000.0;   // m
constexpr double kArcReachWidths = 3.5;  // an arc contributes within 3.5 effective widths

HELIO_ALWAYS_INLINE double Square(double v) {
    return v * v;
}

// The exponentials of the emission profiles: the table-free exponential (relative error below
// 1e-14) that also runs in vector lanes.
HELIO_ALWAYS_INLINE double ProfileExp(double x) {
    return VectorExp(x);
}

// A noise coordinate as the float the noise takes. Values past the float range saturate (the
// plain conversion is undefined there); NaN passes.
HELIO_ALWAYS_INLINE float NoiseCoordinate(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(v > kMax ? kMax : (v < -kMax ? -kMax : v));
}

// A product of double factors as a float to add to a pixel: past the float range it saturates.
float PixelFloat(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

// The animation phase time * max(0, speed) as a float; a phase that is not finite (NaN time,
// or infinite time or speed) freezes the aurora at phase 0, and a finite one past the float
// range saturates.
float AuroraPhase(double time, double speed) {
    const double phase = time * (speed > 0.0 ? speed : 0.0);
    if (!std::isfinite(phase)) return 0.0f;
    return NoiseCoordinate(phase);
}

double ArcCentre(const AuroraFrame& F, int k) {
    const double nk = Fbm(NoiseCoordinate(0.008 * F.phase), NoiseCoordinate(3.7 * k), 0.5f, 2,
                          SeedPlus(F.noiseSeed, 30u + static_cast<uint32_t>(k)));
    return (AuroraArcs[k].position + 0.12 * (nk - 0.5)) * F.ovalWidth;
}

AuroraPhaseCoords PhaseCoordsOf(float phase) {
    const double phi = phase;
    AuroraPhaseCoords pc;
    pc.glow = NoiseCoordinate(0.01 * phi);
    pc.band = NoiseCoordinate(0.08 * phi);
    pc.warp = NoiseCoordinate(0.035 * phi);
    pc.wave = NoiseCoordinate(0.35 * phi);
    pc.arc = NoiseCoordinate(0.03 * phi);
    pc.fold = NoiseCoordinate(0.05 * phi);
    pc.rays = NoiseCoordinate(0.9 * phi);
    pc.fineRays = NoiseCoordinate(1.6 * phi);
    return pc;
}

// ---------------------------------------------------------------------------------------------
// The terms of one march step. Both marches (the scalar one, step by step, and the one that
// gathers the steps of several texels into noise lanes) are built from these same functions,
// so that they give the same bits.

// One step of a ray: its distance, altitude and footprint, and its place relative to the oval,
// poleward (P) and along it (A).
struct StepPlace {
    double h;
    double f;
    double P;
    double A;
};

// Step j of the ray along unit direction d from the observer, t = t0 + (j + u) ds; fpm is the
// width of one buffer column per metre of distance, 2 pi / aw.
HELIO_ALWAYS_INLINE StepPlace PlaceOfStep(const AuroraFrame& F, double dx, double dy, double dz,
                                          double t0, double ds, double u, double fpm, int j) {
    StepPlace s;
    const double t = t0 + (j + u) * ds;
    const double px = dx * t;
    const double py = F.observerRadius + dy * t;
    const double pz = dz * t;
    const double r = std::sqrt(px * px + py * py + pz * pz);
    s.h = r - kAuroraGroundRadius;
    s.f = t * fpm;
    const double kg = kAuroraGroundRadius / r;  // projection onto the ground sphere
    s.P = F.cosBearing * kg * pz + F.sinBearing * kg * px +
          (s.h - kOvalReferenceAltitude) * F.fieldTilt;
    s.A = F.cosBearing * kg * px - F.sinBearing * kg * pz;
    return s;
}

// High red and violet glow: inside when s2 > 0, above 150 km and within the high region
// (m2 > 0).
HELIO_ALWAYS_INLINE double HighGlowWeight(const AuroraFrame& F, double P) {
    const double G = P - F.highEdge;
    return Clamp01(1.0 + G / 150000.0) * Clamp01((F.highWidth - G) / 200000.0);
}
HELIO_ALWAYS_INLINE bool InHighGlow(const AuroraFrame& F, double P, double h, double& m2) {
    if (!(F.strongWeight > 0.0 && h > 150000.0)) return false;
    m2 = HighGlowWeight(F, P);
    return m2 > 0.0;
}
HELIO_ALWAYS_INLINE void HighGlowCoords(const AuroraFrame& F, const AuroraPhaseCoords& pc, double P,
                                        double A, float& x, float& y, float& z) {
    x = NoiseCoordinate(A / 140000.0 + 0.004 * F.phase);
    y = pc.glow;
    z = NoiseCoordinate((P - F.highEdge) / 600000.0);
}
HELIO_ALWAYS_INLINE Vec3 HighGlowTerm(const AuroraFrame& F, double h, double m2, double n) {
    const double s2 = F.strongWeight;
    const double c = Clamp01(2.0 * (n - 0.3));
    const double sr = 1.5 * Smoothstep(c) + 0.25;
    return 0.35 * m2 *
           (0.5 * s2 * sr * ProfileExp(-Square((h - 270000.0) / 100000.0)) * F.red +
            0.15 * s2 * sr * ProfileExp(-Square((h - 380000.0) / 80000.0)) * F.violet);
}

// Diffuse green band: inside below 220 km and within the oval's soft edges (m1 > 0).
HELIO_ALWAYS_INLINE double GreenBandWeight(const AuroraFrame& F, double P) {
    const double g = P - F.ovalEdge;
    return Clamp01(1.0 + g / 200000.0) * Clamp01((F.ovalWidth - g) / 150000.0);
}
HELIO_ALWAYS_INLINE bool InGreenBand(const AuroraFrame& F, double P, double h, double& m1) {
    if (!(h < 220000.0)) return false;
    m1 = GreenBandWeight(F, P);
    return m1 > 0.0;
}
HELIO_ALWAYS_INLINE void GreenBandCoords(const AuroraFrame& F, const AuroraPhaseCoords& pc,
                                         double P, double A, float& x, float& y, float& z) {
    x = NoiseCoordinate(A / 90000.0);
    y = NoiseCoordinate((P - F.ovalEdge) / 90000.0);
    z = pc.band;
}
HELIO_ALWAYS_INLINE Vec3 GreenBandTerm(const AuroraFrame& F, double h, double m1, double n) {
    const double s1 = F.moderateWeight;
    const double s2 = F.strongWeight;
    const double c = Clamp01((n - 0.45) / (0.7 - 0.45));
    const double q = 0.35 * (1.0 - 0.8 * s2);
    return ((0.5 - q) + 2.0 * q * Smoothstep(c)) * ProfileExp(-Square((h - 120000.0) / 25000.0)) *
           (0.5 * s1 + 0.03 + 2.5 * s2) * m1 * F.green;
}

// Domain warp: both noises share their coordinates, the second shifted in single precision.
struct WarpCoords {
    float a;
    float p;
    float t;
};
HELIO_ALWAYS_INLINE WarpCoords WarpCoordsOf(const AuroraPhaseCoords& pc, double P, double A) {
    return {NoiseCoordinate(A / 220000.0), NoiseCoordinate(P / 220000.0), pc.warp};
}
HELIO_ALWAYS_INLINE double WarpedPoleward(double P, double nz) {
    return P + kMaxWarp * (2.0 * nz - 1.0);
}
HELIO_ALWAYS_INLINE double WarpedAlong(double A, double nx) {
    return A + kMaxWarp * (2.0 * nx - 1.0);
}

// Effective width of arc k at a step: arc, step length and footprint.
HELIO_ALWAYS_INLINE double ArcSigma(int k, double ds, double f) {
    const double b = AuroraArcs[k].width;
    return std::sqrt(b * b + 2.0 * ds * ds + f * f);
}

// After the poleward warp: whether the wave (at most 20 km) can bring an arc within reach.
HELIO_ALWAYS_INLINE bool WaveMayReach(const AuroraFrame& F, double Pw, const double* sigma) {
    const double pc = Pw - F.ovalEdge;
    bool near = false;
    for (int k = 0; k < kAuroraArcCount; ++k) {
        const double reach = kArcReachWidths * sigma[k] + kMaxWave + kReachSlack;
        near = near | !(std::abs(pc - F.arcCentre[k]) > reach);
    }
    return near;
}

HELIO_ALWAYS_INLINE void WaveCoords(const AuroraFrame& F, const AuroraPhaseCoords& pc, double Aw,
                                    double Pw, float& x, float& y, float& z) {
    x = NoiseCoordinate(Aw / 45000.0 - 0.15 * F.phase);
    y = NoiseCoordinate(Pw / 45000.0);
    z = pc.wave;
}
// Across-oval coordinate from the oval's edge.
HELIO_ALWAYS_INLINE double AcrossOval(const AuroraFrame& F, double Pw, double nw) {
    return Pw + 40000.0 * (nw - 0.5) - F.ovalEdge;
}

HELIO_ALWAYS_INLINE void ArcBrightnessCoords(const AuroraFrame& F, const AuroraPhaseCoords& pc,
                                             int k, double Aw, float& x, float& y, float& z) {
    const double kd = k;
    x = NoiseCoordinate(Aw / 350000.0 + 5.3 * kd + 0.01 * F.phase);
    y = pc.arc;
    z = static_cast<float>(k);
}
HELIO_ALWAYS_INLINE double ArcAmplitude(int k, double sigma, double ak, float nb) {
    const AuroraArc& arc = AuroraArcs[k];
    const double cb = NoiseClamp01((nb - 0.25f) / (0.6f - 0.25f));
    return (arc.width / sigma) * arc.weight * ProfileExp(-Square(ak / sigma)) *
           (0.92 * Smoothstep(cb) + 0.08);
}
HELIO_ALWAYS_INLINE void ArcFoldCoords(const AuroraPhaseCoords& pc, int k, double Aw, float& x,
                                       float& y, float& z) {
    const double kd = k;
    x = NoiseCoordinate(Aw / 120000.0 + kd);
    y = pc.fold;
    z = 4.2f;
}

// The curtains' ray noises: M, the large rays, and R, the fine ones.
HELIO_ALWAYS_INLINE void CurtainRayCoords(const AuroraFrame& F, const AuroraPhaseCoords& pc,
                                          double Aw, double E, float& x, float& y, float& z) {
    x = NoiseCoordinate(Aw / 12000.0 + 0.35 * F.phase);
    y = pc.rays;
    z = NoiseCoordinate(E / 120000.0);
}
HELIO_ALWAYS_INLINE void CurtainFineRayCoords(const AuroraFrame& F, const AuroraPhaseCoords& pc,
                                              double Aw, double E, float& x, float& y, float& z) {
    x = NoiseCoordinate(Aw / 3000.0 + 0.8 * F.phase);
    y = pc.fineRays;
    z = NoiseCoordinate(E / 40000.0);
}

// Curtains: a lower edge at 91 to 121 km, rays, a green body, a red top and a violet fringe,
// for the arcs' brightness L (above 0.003) and fold.
HELIO_ALWAYS_INLINE Vec3 CurtainTerm(const AuroraFrame& F, double sinEl, double ds, double h,
                                     double f, double L, double fold, double M, double R) {
    const double s1 = F.moderateWeight;
    const double s2 = F.strongWeight;
    const double zl = 106000.0 + 30000.0 * fold / L;
    // The ray structure fades where the footprint outgrows the rays.
    const double rays = std::max(0.05, (1.0 + 1.3 * (M - 0.5) * Clamp01(1.5 - f / 2500.0)) *
                                           (1.0 + 1.2 * (R - 0.5) * Clamp01(1.5 - f / 800.0)));
    const double T = std::max(std::abs(sinEl) * 1.5 * ds + f, 6000.0);
    const double be = Clamp01((h - (zl - T / 2.0)) / T);
    const double W = 20.0 * be * be * ProfileExp(-std::max(h - zl, 0.0) / 32000.0);
    const double U = ProfileExp(-Square((h - 230000.0) / 60000.0)) * (0.3 * s2 + 0.01);
    const double V = ProfileExp(-Square((h - (zl - 1000.0)) / 3000.0)) * 0.5 * s1;
    return (W * F.green + U * F.red + V * F.violet) * rays * L;
}

// Bounds of the arcs' reach for a buffer row, over P - d1: outside [lo, hi] no arc can come
// within 3.5 effective widths, whatever the warp and the wave do. The footprint of every step
// is at most that at the shell's exit.
struct ArcReach {
    double lo;
    double hi;
    double sigmaMax[kAuroraArcCount];  // each arc's effective width at the largest footprint
};
ArcReach MakeArcReach(const AuroraFrame& F, double t1, double ds, double fpm) {
    const double fMax = t1 * fpm + kReachSlack;
    ArcReach r{
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), {}};
    for (int k = 0; k < kAuroraArcCount; ++k) {
        const double b = AuroraArcs[k].width;
        r.sigmaMax[k] = std::sqrt(b * b + 2.0 * ds * ds + fMax * fMax);
        const double reach = kArcReachWidths * r.sigmaMax[k] + kMaxWarp + kMaxWave + kReachSlack;
        r.lo = std::min(r.lo, F.arcCentre[k] - reach);
        r.hi = std::max(r.hi, F.arcCentre[k] + reach);
    }
    return r;
}
HELIO_ALWAYS_INLINE bool ArcsMayReach(const AuroraFrame& F, const ArcReach& reach, double P) {
    const double g = P - F.ovalEdge;
    return !(g < reach.lo || g > reach.hi);
}

// The range of P outside which a step has no glow, no band and no arc within reach; with the
// same slack as the reach.
struct EmissionRange {
    double lo;
    double hi;
};
EmissionRange MakeEmissionRange(const AuroraFrame& F, const ArcReach& reach) {
    double lo = std::min(F.ovalEdge + reach.lo, F.ovalEdge - 200000.0);
    double hi = std::max(F.ovalEdge + reach.hi, F.ovalEdge + F.ovalWidth + 150000.0);
    if (F.strongWeight > 0.0) {
        lo = std::min(lo, F.highEdge - 150000.0);
        hi = std::max(hi, F.highEdge + F.highWidth + 200000.0);
    }
    return {lo - kReachSlack, hi + kReachSlack};
}

// Whether any step of the ray along (dx, dy, dz) can lie in the emission range. Along the
// ray, P is the ground-projected distance toward the oval, k t (cosB dz + sinB dx) with
// 0 < k <= 1 and t up to the shell's exit t1, plus (h - 100 km) times the field tilt with h
// from 90 to 450 km.
HELIO_ALWAYS_INLINE bool TexelMayEmit(const AuroraFrame& F, double t1, const EmissionRange& range,
                                      double dx, double dz) {
    const double toward = t1 * (F.cosBearing * dz + F.sinBearing * dx);
    const double pMax = std::max(0.0, toward) + 350000.0 * F.fieldTilt + kReachSlack;
    const double pMin = std::min(0.0, toward) - 10000.0 * F.fieldTilt - kReachSlack;
    return !(pMax < range.lo || pMin > range.hi);
}

// What one buffer row shares: elevation, the shell's distances, the step length.
struct RowRay {
    double sinEl;
    double cosEl;
    double t0;
    double t1;
    double ds;
    double fpm;  // footprint per metre, 2 pi / aw
};
RowRay RowRayOf(int a, int aw, int ah) {
    RowRay r;
    const double el = kHalfPi - (a + 0.5) / ah * kHalfPi;
    r.sinEl = std::sin(el);
    r.cosEl = std::cos(el);
    AuroraShellDistances(r.sinEl, r.t0, r.t1);
    r.ds = (r.t1 - r.t0) / kAuroraSteps;
    r.fpm = kTwoPi / aw;
    return r;
}
// The sine and cosine of the azimuth of buffer column i.
HELIO_ALWAYS_INLINE ColumnSinCos ColumnSinCosOf(const SkyProjection& projection, int i, int aw) {
    const double az =
        ((i + 0.5) / aw - 0.5) * projection.azimuthSign * kTwoPi + projection.azimuthOffset;
    return {std::sin(az), std::cos(az)};
}

struct RowCounts {
    uint64_t steps = 0;
    uint64_t noiseSteps = 0;
};

void AddRowCounts(const AuroraFrame& F, const RowCounts& counts) {
    if (!F.counts) return;
    F.counts->steps.fetch_add(counts.steps, std::memory_order_relaxed);
    F.counts->noiseSteps.fetch_add(counts.noiseSteps, std::memory_order_relaxed);
}

void StoreTexel(float* out, int i, const Vec3& e) {
    out[3 * i + 0] = static_cast<float>(e.x);
    out[3 * i + 1] = static_cast<float>(e.y);
    out[3 * i + 2] = static_cast<float>(e.z);
}

// ---------------------------------------------------------------------------------------------
// The scalar march: every step of a texel in turn, each noise where the step needs it. With no
// shortcut it is the march as written; the shortcuts are template flags.

enum AuroraShortcut : unsigned {
    kValuesPerRender = 1u,
    kSkipFarSteps = 2u,
    kSkipWarpedFarSteps = 4u,
    kSkipFarTexels = 8u,
};

// The arcs and their curtains at one step; false when no noise was evaluated.
template <unsigned kShortcuts>
bool AddCurtains(const AuroraFrame& F, const AuroraPhaseCoords& pc, const RowRay& row,
                 const StepPlace& s, const ArcReach& reach, Vec3& e) {
    const int32_t S = F.noiseSeed;
    if constexpr ((kShortcuts & kSkipFarSteps) != 0) {
        if (!ArcsMayReach(F, reach, s.P)) return false;
    }
    const WarpCoords w = WarpCoordsOf(pc, s.P, s.A);
    const double nz = Fbm(w.a + 7.7f, w.p - 3.1f, w.t, 2, SeedPlus(S, 2u));
    const double Pw = WarpedPoleward(s.P, nz);
    double centre[kAuroraArcCount];
    double sigma[kAuroraArcCount];
    for (int k = 0; k < kAuroraArcCount; ++k) {
        centre[k] = (kShortcuts & kValuesPerRender) != 0 ? F.arcCentre[k] : ArcCentre(F, k);
        sigma[k] = ArcSigma(k, row.ds, s.f);
    }
    if constexpr ((kShortcuts & kSkipWarpedFarSteps) != 0) {
        if (!WaveMayReach(F, Pw, sigma)) return true;
    }
    const double nx = Fbm(w.a, w.p, w.t, 2, SeedPlus(S, 1u));
    const double Aw = WarpedAlong(s.A, nx);
    float x, y, z;
    WaveCoords(F, pc, Aw, Pw, x, y, z);
    const double E = AcrossOval(F, Pw, Fbm(x, y, z, 2, SeedPlus(S, 3u)));

    double L = 0.0;
    double fold = 0.0;
    for (int k = 0; k < kAuroraArcCount; ++k) {
        const double ak = E - centre[k];
        if (std::abs(ak) > kArcReachWidths * sigma[k]) continue;
        ArcBrightnessCoords(F, pc, k, Aw, x, y, z);
        const double amp = ArcAmplitude(
            k, sigma[k], ak, Fbm(x, y, z, 3, SeedPlus(S, 50u + static_cast<uint32_t>(k))));
        L = L + amp;
        ArcFoldCoords(pc, k, Aw, x, y, z);
        const double nf = Fbm(x, y, z, 2, SeedPlus(S, 80u + static_cast<uint32_t>(k)));
        fold = fold + (nf - 0.5) * amp;
    }
    if (!(L > 0.003)) return true;
    CurtainRayCoords(F, pc, Aw, E, x, y, z);
    const double M = Fbm(x, y, z, 3, SeedPlus(S, 9u));
    CurtainFineRayCoords(F, pc, Aw, E, x, y, z);
    const double R = Fbm(x, y, z, 2, SeedPlus(S, 13u));
    e += CurtainTerm(F, row.sinEl, row.ds, s.h, s.f, L, fold, M, R);
    return true;
}

template <unsigned kShortcuts>
void MarchRow(const AuroraFrame& F, const SkyProjection& projection, AuroraBuffer& buffer, int a) {
    const int aw = buffer.width;
    const RowRay row = RowRayOf(a, aw, buffer.height);
    const ArcReach reach = MakeArcReach(F, row.t1, row.ds, row.fpm);
    const EmissionRange range = MakeEmissionRange(F, reach);
    float* out = buffer.Row(a);
    RowCounts counts;
    for (int i = 0; i < aw; ++i) {
        const ColumnSinCos az = ColumnSinCosOf(projection, i, aw);
        const double dx = row.cosEl * az.sin;
        const double dz = row.cosEl * az.cos;
        if constexpr ((kShortcuts & kSkipFarTexels) != 0) {
            if (!TexelMayEmit(F, row.t1, range, dx, dz)) {
                counts.steps += kAuroraSteps;
                StoreTexel(out, i, Vec3{});
                continue;
            }
        }
        const double u = AuroraJitter(i, a);
        Vec3 sum;
        for (int j = 0; j < kAuroraSteps; ++j) {
            const StepPlace s = PlaceOfStep(F, dx, row.sinEl, dz, row.t0, row.ds, u, row.fpm, j);
            const AuroraPhaseCoords pc =
                (kShortcuts & kValuesPerRender) != 0 ? F.phaseCoords : PhaseCoordsOf(F.phase);
            Vec3 e;
            bool noise = false;
            double m = 0.0;
            float x, y, z;
            if (InHighGlow(F, s.P, s.h, m)) {
                HighGlowCoords(F, pc, s.P, s.A, x, y, z);
                e += HighGlowTerm(F, s.h, m, Fbm(x, y, z, 3, SeedPlus(F.noiseSeed, 61u)));
                noise = true;
            }
            if (InGreenBand(F, s.P, s.h, m)) {
                GreenBandCoords(F, pc, s.P, s.A, x, y, z);
                e += GreenBandTerm(F, s.h, m, Fbm(x, y, z, 2, SeedPlus(F.noiseSeed, 71u)));
                noise = true;
            }
            noise = AddCurtains<kShortcuts>(F, pc, row, s, reach, e) || noise;
            sum += e * row.ds / kEmissionPathUnit;
            counts.noiseSteps += noise ? 1u : 0u;
        }
        counts.steps += kAuroraSteps;
        StoreTexel(out, i, sum);
    }
    AddRowCounts(F, counts);
}

using MarchRowFn = void (*)(const AuroraFrame&, const SkyProjection&, AuroraBuffer&, int);

template <unsigned... kAll>
constexpr MarchRowFn MarchRowOf(unsigned shortcuts, std::integer_sequence<unsigned, kAll...>) {
    constexpr MarchRowFn table[] = {&MarchRow<kAll>...};
    return table[shortcuts];
}

// ---------------------------------------------------------------------------------------------
// The lane march: every shortcut, and the steps of a group of texels gathered by what they
// need, so that each noise runs over full lanes of steps. Per step the terms are added in the
// scalar march's order (glow, band, curtains), and each texel's steps are summed in order.

// A lambda body inlined into the clone that calls it, compiled for the clone's instructions.
#if defined(__GNUC__)
#define HELIO_LAMBDA_INLINE __attribute__((always_inline))
#else
#define HELIO_LAMBDA_INLINE
#endif

constexpr int kNoiseLanes = 16;
constexpr int kGroupTexels = 4;
constexpr int kGroupSteps = kGroupTexels * kAuroraSteps;

// A list of steps of the group with the values its noises and terms read, contiguous so that
// the lane loops over it are plain vector loops. Its capacity leaves room for a last batch.
constexpr int kListCapacity = kGroupSteps + kNoiseLanes;

// Calls batch(b, m) for the batches of a list of count entries, b its first entry and m the
// number of real entries (the rest of a last batch repeats entry b, see PadList).
template <typename Batch>
HELIO_ALWAYS_INLINE void ForEachBatch(int count, const Batch& batch) {
    for (int b = 0; b < count; b += kNoiseLanes) batch(b, std::min(kNoiseLanes, count - b));
}

// Copies the first entry of the last batch into its unused entries, so that every lane of it
// computes with real values.
template <typename... Arrays>
HELIO_ALWAYS_INLINE void PadList(int count, Arrays*... arrays) {
    if (count == 0) return;
    const int end = (count + kNoiseLanes - 1) / kNoiseLanes * kNoiseLanes;
    const int first = end - kNoiseLanes;
    for (int c = count; c < end; ++c) ((arrays[c] = arrays[first]), ...);
}

struct GroupSteps {
    // Per step of the group.
    double P[kGroupSteps];
    double A[kGroupSteps];
    double h[kGroupSteps];
    double f[kGroupSteps];
    double m[kGroupSteps];  // the glow's or the band's weight
    double eR[kGroupSteps];
    double eG[kGroupSteps];
    double eB[kGroupSteps];
    uint8_t mask[kGroupSteps];
    uint8_t noise[kGroupSteps];

    // The glow's or the band's list.
    uint16_t step[kListCapacity];
    double lP[kListCapacity];
    double lA[kListCapacity];
    double lh[kListCapacity];
    double lm[kListCapacity];

    // The arcs' list, from the steps any arc may reach, then those the wave may bring near.
    uint16_t wStep[kListCapacity];
    double wP[kListCapacity];
    double wA[kListCapacity];
    double wh[kListCapacity];
    double wf[kListCapacity];
    double wPw[kListCapacity];
    double wAw[kListCapacity];
    double wE[kListCapacity];
    double wL[kListCapacity];
    double wFold[kListCapacity];
    double wSigma[kAuroraArcCount][kListCapacity];
    uint8_t wMask[kListCapacity];

    // One arc's list (entries of the arcs' list), and the lit curtains' list.
    uint16_t aEntry[kListCapacity];
    double aAw[kListCapacity];
    double aE[kListCapacity];
    double aSigma[kListCapacity];
    double aAmp[kListCapacity];
    double cM[kListCapacity];
};

// Lists the group's steps whose mask is set, in order: entry c gets the step's index and,
// through copy(c, k), the values of step k. Along one texel's ray the masked steps mostly
// form one run (a range of altitude or of distance from the oval), which is copied as a
// block; the steps of a texel whose masked steps do not are listed one by one. Returns the
// number of entries.
template <typename Copy>
HELIO_ALWAYS_INLINE int ListMaskedSteps(const uint8_t* mask, int texels, uint16_t* step,
                                        const Copy& copy) {
    int count = 0;
    for (int q = 0; q < texels; ++q) {
        const int base = q * kAuroraSteps;
        const uint8_t* m = mask + base;
        int n = 0;
        int first = kAuroraSteps;
        int last = -1;
        for (int j = 0; j < kAuroraSteps; ++j) {  // min and max as selects, which vectorise
            const int f = m[j] != 0 ? j : kAuroraSteps;
            const int l = m[j] != 0 ? j : -1;
            n += m[j];
            first = f < first ? f : first;
            last = l > last ? l : last;
        }
        if (n == 0) continue;
        if (last - first + 1 == n) {
            for (int c = 0; c < n; ++c) {
                step[count + c] = static_cast<uint16_t>(base + first + c);
                copy(count + c, base + first + c);
            }
            count += n;
            continue;
        }
        for (int j = 0; j < kAuroraSteps; ++j) {
            step[count] = static_cast<uint16_t>(base + j);
            copy(count, base + j);
            count += m[j];
        }
    }
    return count;
}

// One fractal noise over lanes b .. b + kNoiseLanes - 1 of a list.
template <typename Coords>
HELIO_ALWAYS_INLINE void ListNoise(int b, int octaves, int32_t seed, const Coords& coords,
                                   float* n) {
    alignas(64) float x[kNoiseLanes], y[kNoiseLanes], z[kNoiseLanes];
    for (int l = 0; l < kNoiseLanes; ++l) coords(b + l, x[l], y[l], z[l]);
    FbmLanes<kNoiseLanes>(x, y, z, octaves, seed, n);
}

// Adds term(c, n) of the lanes of batch (b, m) to the emission of their steps.
template <typename Term>
HELIO_ALWAYS_INLINE void AddListTerms(GroupSteps& g, const uint16_t* steps, int b, int m,
                                      const float* n, const Term& term) {
    double r[kNoiseLanes], gr[kNoiseLanes], bl[kNoiseLanes];
    for (int l = 0; l < kNoiseLanes; ++l) {
        const Vec3 t = term(b + l, n[l]);
        r[l] = t.x;
        gr[l] = t.y;
        bl[l] = t.z;
    }
    for (int l = 0; l < m; ++l) {
        const int k = steps[b + l];
        g.eR[k] += r[l];
        g.eG[k] += gr[l];
        g.eB[k] += bl[l];
    }
}

// The arcs and their curtains over the group's steps: the poleward warp where any arc may
// reach, the rest of the warp and the wave where the wave may still bring one near, each arc's
// brightness and fold within its reach, the curtains where the arcs are lit.
HELIO_ALWAYS_INLINE void AddGroupCurtains(const AuroraFrame& F, const RowRay& row,
                                          const ArcReach& reach, int steps, GroupSteps& g) {
    const int32_t S = F.noiseSeed;
    const AuroraPhaseCoords pc = F.phaseCoords;
    for (int k = 0; k < steps; ++k) g.mask[k] = ArcsMayReach(F, reach, g.P[k]);
    int count = ListMaskedSteps(g.mask, steps / kAuroraSteps, g.wStep,
                                [&](int c, int k) HELIO_LAMBDA_INLINE {
                                    g.wP[c] = g.P[k];
                                    g.wA[c] = g.A[k];
                                });
    if (count == 0) return;
    PadList(count, g.wP, g.wA);
    for (int c = 0; c < count; ++c) g.noise[g.wStep[c]] = 1;
    ForEachBatch(count, [&](int b, int) HELIO_LAMBDA_INLINE {
        alignas(64) float n[kNoiseLanes];
        ListNoise(
            b, 2, SeedPlus(S, 2u),
            [&](int c, float& x, float& y, float& z) HELIO_LAMBDA_INLINE {
                const WarpCoords w = WarpCoordsOf(pc, g.wP[c], g.wA[c]);
                x = w.a + 7.7f;
                y = w.p - 3.1f;
                z = w.t;
            },
            n);
        for (int l = 0; l < kNoiseLanes; ++l) g.wPw[b + l] = WarpedPoleward(g.wP[b + l], n[l]);
    });
    // The rest of the warp and the wave where the wave may still bring an arc near, tested with
    // the row's widest arcs (a step's arcs are no wider).
    {
        const int end = (count + kNoiseLanes - 1) / kNoiseLanes * kNoiseLanes;
        for (int c = 0; c < end; ++c) g.wMask[c] = WaveMayReach(F, g.wPw[c], reach.sigmaMax);
        int kept = 0;
        for (int c = 0; c < count; ++c) {
            g.wStep[kept] = g.wStep[c];
            g.wP[kept] = g.wP[c];
            g.wA[kept] = g.wA[c];
            g.wPw[kept] = g.wPw[c];
            kept += g.wMask[c];
        }
        count = kept;
    }
    if (count == 0) return;
    for (int c = 0; c < count; ++c) {
        g.wh[c] = g.h[g.wStep[c]];
        g.wf[c] = g.f[g.wStep[c]];
    }
    PadList(count, g.wP, g.wA, g.wPw, g.wh, g.wf);
    {
        const int end = (count + kNoiseLanes - 1) / kNoiseLanes * kNoiseLanes;
        for (int arc = 0; arc < kAuroraArcCount; ++arc) {
            for (int c = 0; c < end; ++c) g.wSigma[arc][c] = ArcSigma(arc, row.ds, g.wf[c]);
        }
    }
    ForEachBatch(count, [&](int b, int) HELIO_LAMBDA_INLINE {
        alignas(64) float n[kNoiseLanes];
        ListNoise(
            b, 2, SeedPlus(S, 1u),
            [&](int c, float& x, float& y, float& z) HELIO_LAMBDA_INLINE {
                const WarpCoords w = WarpCoordsOf(pc, g.wP[c], g.wA[c]);
                x = w.a;
                y = w.p;
                z = w.t;
            },
            n);
        for (int l = 0; l < kNoiseLanes; ++l) g.wAw[b + l] = WarpedAlong(g.wA[b + l], n[l]);
        ListNoise(
            b, 2, SeedPlus(S, 3u),
            [&](int c, float& x, float& y, float& z)
                HELIO_LAMBDA_INLINE { WaveCoords(F, pc, g.wAw[c], g.wPw[c], x, y, z); },
            n);
        for (int l = 0; l < kNoiseLanes; ++l) {
            g.wE[b + l] = AcrossOval(F, g.wPw[b + l], n[l]);
            g.wL[b + l] = 0.0;
            g.wFold[b + l] = 0.0;
        }
    });

    // Each arc's brightness and fold noises within its reach.
    for (int arc = 0; arc < kAuroraArcCount; ++arc) {
        const double centre = F.arcCentre[arc];
        int near = 0;
        for (int c = 0; c < count; ++c) {
            g.aEntry[near] = static_cast<uint16_t>(c);
            g.aAw[near] = g.wAw[c];
            g.aE[near] = g.wE[c];
            g.aSigma[near] = g.wSigma[arc][c];
            near += std::abs(g.wE[c] - centre) > kArcReachWidths * g.wSigma[arc][c] ? 0 : 1;
        }
        PadList(near, g.aAw, g.aE, g.aSigma);
        ForEachBatch(near, [&](int b, int m) HELIO_LAMBDA_INLINE {
            alignas(64) float n[kNoiseLanes];
            ListNoise(
                b, 3, SeedPlus(S, 50u + static_cast<uint32_t>(arc)),
                [&](int c, float& x, float& y, float& z)
                    HELIO_LAMBDA_INLINE { ArcBrightnessCoords(F, pc, arc, g.aAw[c], x, y, z); },
                n);
            for (int l = 0; l < kNoiseLanes; ++l) {
                g.aAmp[b + l] = ArcAmplitude(arc, g.aSigma[b + l], g.aE[b + l] - centre, n[l]);
            }
            for (int l = 0; l < m; ++l) {
                const int c = g.aEntry[b + l];
                g.wL[c] = g.wL[c] + g.aAmp[b + l];
            }
            ListNoise(
                b, 2, SeedPlus(S, 80u + static_cast<uint32_t>(arc)),
                [&](int c, float& x, float& y, float& z)
                    HELIO_LAMBDA_INLINE { ArcFoldCoords(pc, arc, g.aAw[c], x, y, z); },
                n);
            for (int l = 0; l < m; ++l) {
                const int c = g.aEntry[b + l];
                g.wFold[c] = g.wFold[c] + (n[l] - 0.5) * g.aAmp[b + l];
            }
        });
    }

    // The curtains where the arcs are lit.
    {
        int lit = 0;
        for (int c = 0; c < count; ++c) {
            g.wStep[lit] = g.wStep[c];
            g.wh[lit] = g.wh[c];
            g.wf[lit] = g.wf[c];
            g.wAw[lit] = g.wAw[c];
            g.wE[lit] = g.wE[c];
            g.wL[lit] = g.wL[c];
            g.wFold[lit] = g.wFold[c];
            lit += g.wL[c] > 0.003 ? 1 : 0;
        }
        PadList(lit, g.wh, g.wf, g.wAw, g.wE, g.wL, g.wFold);
        ForEachBatch(lit, [&](int b, int m) HELIO_LAMBDA_INLINE {
            alignas(64) float n[kNoiseLanes];
            ListNoise(
                b, 3, SeedPlus(S, 9u),
                [&](int c, float& x, float& y, float& z)
                    HELIO_LAMBDA_INLINE { CurtainRayCoords(F, pc, g.wAw[c], g.wE[c], x, y, z); },
                n);
            for (int l = 0; l < kNoiseLanes; ++l) g.cM[b + l] = n[l];
            ListNoise(
                b, 2, SeedPlus(S, 13u),
                [&](int c, float& x, float& y, float& z) HELIO_LAMBDA_INLINE {
                    CurtainFineRayCoords(F, pc, g.wAw[c], g.wE[c], x, y, z);
                },
                n);
            AddListTerms(g, g.wStep, b, m, n, [&](int c, float v) HELIO_LAMBDA_INLINE {
                return CurtainTerm(F, row.sinEl, row.ds, g.wh[c], g.wf[c], g.wL[c], g.wFold[c],
                                   g.cM[c], v);
            });
        });
    }
}

// A texel of a group: its column and the horizontal part of its ray's direction.
struct GroupTexel {
    int column;
    double dx;
    double dz;
};

// The listed texels of row a, at most kGroupTexels.
HELIO_ALWAYS_INLINE void MarchGroup(const AuroraFrame& F, const RowRay& row, const ArcReach& reach,
                                    int a, const GroupTexel* group, int texels, GroupSteps& g,
                                    float* out, RowCounts& counts) {
    const int32_t S = F.noiseSeed;
    const AuroraPhaseCoords pc = F.phaseCoords;
    const int steps = texels * kAuroraSteps;
    for (int q = 0; q < texels; ++q) {
        const double dx = group[q].dx;
        const double dz = group[q].dz;
        const double u = AuroraJitter(group[q].column, a);
        double* P = g.P + q * kAuroraSteps;
        double* A = g.A + q * kAuroraSteps;
        double* h = g.h + q * kAuroraSteps;
        double* f = g.f + q * kAuroraSteps;
        for (int j = 0; j < kAuroraSteps; ++j) {
            const StepPlace s = PlaceOfStep(F, dx, row.sinEl, dz, row.t0, row.ds, u, row.fpm, j);
            P[j] = s.P;
            A[j] = s.A;
            h[j] = s.h;
            f[j] = s.f;
        }
    }
    for (int k = 0; k < steps; ++k) {
        g.eR[k] = 0.0;
        g.eG[k] = 0.0;
        g.eB[k] = 0.0;
        g.noise[k] = 0;
    }
    // The steps whose mask is set, with their place and weight, listed in order and run through
    // the noise of octaves and seed at coords(c), each adding term(c, n) to its step.
    const auto addMaskedTerms = [&](int octaves, int32_t seed, const auto& coords,
                                    const auto& term) HELIO_LAMBDA_INLINE {
        const int count =
            ListMaskedSteps(g.mask, texels, g.step, [&](int c, int k) HELIO_LAMBDA_INLINE {
                g.lP[c] = g.P[k];
                g.lA[c] = g.A[k];
                g.lh[c] = g.h[k];
                g.lm[c] = g.m[k];
            });
        PadList(count, g.lP, g.lA, g.lh, g.lm);
        ForEachBatch(count, [&](int b, int m) HELIO_LAMBDA_INLINE {
            alignas(64) float n[kNoiseLanes];
            ListNoise(b, octaves, seed, coords, n);
            AddListTerms(g, g.step, b, m, n, term);
        });
        for (int c = 0; c < count; ++c) g.noise[g.step[c]] = 1;
    };

    // High glow.
    if (F.strongWeight > 0.0) {
        for (int k = 0; k < steps; ++k) {
            g.m[k] = HighGlowWeight(F, g.P[k]);
            g.mask[k] = (g.h[k] > 150000.0) & (g.m[k] > 0.0);
        }
        addMaskedTerms(
            3, SeedPlus(S, 61u),
            [&](int c, float& x, float& y, float& z)
                HELIO_LAMBDA_INLINE { HighGlowCoords(F, pc, g.lP[c], g.lA[c], x, y, z); },
            [&](int c, float v)
                HELIO_LAMBDA_INLINE { return HighGlowTerm(F, g.lh[c], g.lm[c], v); });
    }

    // Green band.
    for (int k = 0; k < steps; ++k) {
        g.m[k] = GreenBandWeight(F, g.P[k]);
        g.mask[k] = (g.h[k] < 220000.0) & (g.m[k] > 0.0);
    }
    addMaskedTerms(
        2, SeedPlus(S, 71u),
        [&](int c, float& x, float& y, float& z)
            HELIO_LAMBDA_INLINE { GreenBandCoords(F, pc, g.lP[c], g.lA[c], x, y, z); },
        [&](int c, float v) HELIO_LAMBDA_INLINE { return GreenBandTerm(F, g.lh[c], g.lm[c], v); });

    AddGroupCurtains(F, row, reach, steps, g);

    // Each texel's steps summed in order, each step's emission times ds / 100 km first, in
    // vector lanes. A step that reached no noise has no emission, and adding its
    // (0 * ds) / 100 km leaves a sum that starts at +0 unchanged, so only the steps that
    // reached a noise are added.
    for (int k = 0; k < steps; ++k) {
        g.eR[k] = g.eR[k] * row.ds / kEmissionPathUnit;
        g.eG[k] = g.eG[k] * row.ds / kEmissionPathUnit;
        g.eB[k] = g.eB[k] * row.ds / kEmissionPathUnit;
    }
    for (int q = 0; q < texels; ++q) {
        Vec3 sum;
        for (int k = q * kAuroraSteps; k < (q + 1) * kAuroraSteps; ++k) {
            if (!g.noise[k]) continue;
            ++counts.noiseSteps;
            sum += Vec3{g.eR[k], g.eG[k], g.eB[k]};
        }
        StoreTexel(out, group[q].column, sum);
    }
}

HELIO_ALWAYS_INLINE void MarchRowLanesBody(const AuroraFrame& F, const SkyProjection& projection,
                                           AuroraBuffer& buffer, int a) {
    const int aw = buffer.width;
    const RowRay row = RowRayOf(a, aw, buffer.height);
    const ArcReach reach = MakeArcReach(F, row.t1, row.ds, row.fpm);
    const EmissionRange range = MakeEmissionRange(F, reach);
    float* out = buffer.Row(a);
    RowCounts counts;
    counts.steps = static_cast<uint64_t>(aw) * kAuroraSteps;
    GroupSteps g;
    GroupTexel group[kGroupTexels];
    int n = 0;
    for (int i = 0; i < aw; ++i) {
        // Texels whose steps all lie outside the emission range get 0 without a step.
        const ColumnSinCos az = F.columns ? F.columns[i] : ColumnSinCosOf(projection, i, aw);
        const double dx = row.cosEl * az.sin;
        const double dz = row.cosEl * az.cos;
        if (!TexelMayEmit(F, row.t1, range, dx, dz)) {
            StoreTexel(out, i, Vec3{});
            continue;
        }
        group[n++] = {i, dx, dz};
        if (n == kGroupTexels) {
            MarchGroup(F, row, reach, a, group, n, g, out, counts);
            n = 0;
        }
    }
    if (n > 0) MarchGroup(F, row, reach, a, group, n, g, out, counts);
    AddRowCounts(F, counts);
}

// The lane march compiled once for each instruction set of HELIO_VECTOR_CLONES, so that the
// tests can compare every one of them with the scalar march on any CPU that runs it, and the
// render runs the one the loader picks among the same bodies.
#if defined(__GNUC__) && defined(__x86_64__)
#define HELIO_AURORA_TARGET_COPIES 1
__attribute__((target("arch=x86-64-v4"))) void MarchRowLanesAvx512(const AuroraFrame& F,
                                                                   const SkyProjection& projection,
                                                                   AuroraBuffer& buffer, int a) {
    MarchRowLanesBody(F, projection, buffer, a);
}
__attribute__((target("avx2"))) void MarchRowLanesAvx2(const AuroraFrame& F,
                                                       const SkyProjection& projection,
                                                       AuroraBuffer& buffer, int a) {
    MarchRowLanesBody(F, projection, buffer, a);
}
#endif
void MarchRowLanesBaseline(const AuroraFrame& F, const SkyProjection& projection,
                           AuroraBuffer& buffer, int a) {
    MarchRowLanesBody(F, projection, buffer, a);
}

#if defined(HELIO_VECTOR_IFUNC)
using MarchRowLanesFn = void (*)(const AuroraFrame&, const SkyProjection&, AuroraBuffer&, int);

extern "C" {
__attribute__((no_sanitize("address", "undefined"))) static MarchRowLanesFn
ResolveAuroraMarchRowLanes() {
    return PickVectorTarget<MarchRowLanesFn>(MarchRowLanesAvx512, MarchRowLanesAvx2,
                                             MarchRowLanesBaseline);
}
}

void MarchRowLanes(const AuroraFrame& F, const SkyProjection& projection, AuroraBuffer& buffer,
                   int a) __attribute__((ifunc("ResolveAuroraMarchRowLanes")));
#else
void MarchRowLanes(const AuroraFrame& F, const SkyProjection& projection, AuroraBuffer& buffer,
                   int a) {
    MarchRowLanesBaseline(F, projection, buffer, a);
}
#endif

}  // namespace

std::vector<double> AuroraRowCosts(const AuroraFrame& frame, const SkyProjection& projection,
                                   int aw, int ah) {
    // A rough cost of marching each row, in steps that reach a noise: of 32 columns spread over
    // the row, a texel that may emit costs the places of its 128 steps (about as much as 32
    // steps that reach a noise), and each of 8 steps spread along its ray that lies within the
    // emission range stands for 16 that reach a noise; a texel left 0 costs only its test.
    constexpr int kColumns = 32;
    constexpr int kSteps = 8;
    constexpr double kTexelTest = 0.05;
    constexpr double kTexelPlaces = 32.0;
    ColumnSinCos az[kColumns];
    for (int k = 0; k < kColumns; ++k) {
        az[k] = ColumnSinCosOf(projection, (2 * k + 1) * aw / (2 * kColumns), aw);
    }
    std::vector<double> cost(static_cast<size_t>(ah));
    for (int a = 0; a < ah; ++a) {
        const RowRay row = RowRayOf(a, aw, ah);
        const EmissionRange range =
            MakeEmissionRange(frame, MakeArcReach(frame, row.t1, row.ds, row.fpm));
        double c = kColumns * kTexelTest;
        for (int k = 0; k < kColumns; ++k) {
            const double dx = row.cosEl * az[k].sin;
            const double dz = row.cosEl * az[k].cos;
            if (!TexelMayEmit(frame, row.t1, range, dx, dz)) continue;
            c += kTexelPlaces;
            for (int j = kAuroraSteps / (2 * kSteps); j < kAuroraSteps;
                 j += kAuroraSteps / kSteps) {
                const StepPlace p =
                    PlaceOfStep(frame, dx, row.sinEl, dz, row.t0, row.ds, 0.5, row.fpm, j);
                c += p.P >= range.lo && p.P <= range.hi ? kAuroraSteps / kSteps : 0;
            }
        }
        cost[static_cast<size_t>(a)] = c;
    }
    return cost;
}

bool AuroraLaneTargetAvailable(AuroraLaneTarget target) {
#if defined(HELIO_AURORA_TARGET_COPIES)
    __builtin_cpu_init();
    switch (target) {
        case AuroraLaneTarget::kAvx512:
            return __builtin_cpu_supports("x86-64-v4");
        case AuroraLaneTarget::kAvx2:
            return __builtin_cpu_supports("avx2");
        case AuroraLaneTarget::kBaseline:
        case AuroraLaneTarget::kLoaderChoice:
            return true;
    }
    return false;
#else
    return target == AuroraLaneTarget::kLoaderChoice;
#endif
}

AuroraFrame MakeAuroraFrame(const SkySettings& settings) {
    AuroraFrame F;
    F.kp = std::min(kMaxKp, settings.auroraActivity);

    const double lat = settings.latitude;
    const double dLon = kGeomagneticPoleLongitude - settings.longitude;
    const double cosPole = std::cos(kGeomagneticPoleLatitude);
    const double sinPole = std::sin(kGeomagneticPoleLatitude);
    const double x =
        std::clamp(cosPole * std::cos(lat) * std::cos(dLon) + sinPole * std::sin(lat), -1.0, 1.0);
    const double gm = std::asin(x) * 180.0 / kPi;
    F.geomagneticLatitude = gm;

    double bearing = std::atan2(cosPole * std::sin(dLon),
                                sinPole * std::cos(lat) - cosPole * std::sin(lat) * std::cos(dLon));
    if (gm < 0.0) bearing = bearing + kPi;  // southern hemisphere: the oval lies to the south
    F.cosBearing = std::cos(bearing);
    F.sinBearing = std::sin(bearing);

    const double kp = F.kp;
    const double absGm = std::abs(gm);
    const double ovalEquatorward = kOvalEdgeAtKp0 - kp;
    const double poleward = kOvalPolewardAtKp0 - kOvalPolewardPerKp * kp;
    const double highEquatorward = kHighEdgeAtKp0 - kHighEdgePerKp * kp;
    F.ovalEdge = (ovalEquatorward - absGm) * kMetresPerDegree;
    F.ovalWidth = (poleward - ovalEquatorward) * kMetresPerDegree;
    F.highEdge = (highEquatorward - absGm) * kMetresPerDegree;
    F.highWidth = (poleward - highEquatorward) * kMetresPerDegree;

    F.moderateWeight = Smoothstep(Clamp01((kp - 3.0) / 5.0));
    F.strongWeight = Smoothstep(Clamp01((kp - 4.5) * 0.25));
    F.fieldTilt = 1.0 / std::max(2.0 * std::tan(absGm * kRadPerDeg), kMinFieldTiltDivisor);
    F.phase = AuroraPhase(settings.time, settings.auroraSpeed);
    F.noiseSeed = static_cast<int32_t>(TruncatedBits32(settings.seed) * 71u + 5u);

    const double brightness = settings.auroraBrightness > 0.0 ? settings.auroraBrightness : 0.0;
    const double slow =
        Fbm(NoiseCoordinate(0.02 * F.phase), 0.7f, 1.3f, 2, SeedPlus(F.noiseSeed, 41u));
    F.gain = (kGainBase + kGainRise * kp / 9.0) * brightness * kGainScale * (0.6 + 0.8 * slow);

    for (int k = 0; k < kAuroraArcCount; ++k) F.arcCentre[k] = ArcCentre(F, k);
    F.phaseCoords = PhaseCoordsOf(F.phase);
    return F;
}

AuroraBuffers MakeAuroraBuffers(int32_t imageWidth, int32_t imageHeight, bool zeroFill) {
    AuroraBuffers b;
    AuroraBuffer shape;
    shape.width = std::max(64, imageWidth / 2);
    shape.height = std::max(16, (imageHeight / 2) / 2);
    const uint64_t each =
        static_cast<uint64_t>(shape.width) * static_cast<uint64_t>(shape.height) * 3u;
    if (2u * each > b.storage.max_size()) throw std::bad_alloc();
    b.storage.resize(static_cast<size_t>(2u * each));
    if (zeroFill) std::fill(b.storage.begin(), b.storage.end(), 0.0f);
    b.buffer = shape;
    b.second = shape;
    b.buffer.texels = b.storage.data();
    b.second.texels = b.storage.data() + each;
    return b;
}

double AuroraJitter(int i, int a) {
    uint32_t x = static_cast<uint32_t>(i) * 1973u + static_cast<uint32_t>(a) * 9277u + 26699u;
    x = x ^ (x >> 16);
    x = x * 0x45D9F3Bu;
    x = x ^ (x >> 16);
    x = x * 0x45D9F3Bu;
    x = x ^ (x >> 16);
    return static_cast<double>(x & 0xFFFFFFu) / 16777216.0;
}

void AuroraShellDistances(double sinEl, double& t0, double& t1) {
    const double r0 = kAuroraObserverRadius;
    const double bq = r0 * sinEl;
    t0 = std::sqrt(bq * bq - (r0 * r0 - kAuroraShellInner * kAuroraShellInner)) - bq;
    t1 = std::sqrt(bq * bq - (r0 * r0 - kAuroraShellOuter * kAuroraShellOuter)) - bq;
}

void RenderAuroraRow(const AuroraFrame& frame, const SkyProjection& projection,
                     AuroraBuffer& buffer, int a) {
    const AuroraMarchOptions& m = frame.march;
    if (m.lanes) {
#if defined(HELIO_AURORA_TARGET_COPIES)
        switch (m.laneTarget) {
            case AuroraLaneTarget::kAvx512:
                MarchRowLanesAvx512(frame, projection, buffer, a);
                return;
            case AuroraLaneTarget::kAvx2:
                MarchRowLanesAvx2(frame, projection, buffer, a);
                return;
            case AuroraLaneTarget::kBaseline:
                MarchRowLanesBaseline(frame, projection, buffer, a);
                return;
            case AuroraLaneTarget::kLoaderChoice:
                break;
        }
#endif
        MarchRowLanes(frame, projection, buffer, a);
        return;
    }
    const unsigned shortcuts =
        (m.valuesPerRender ? kValuesPerRender : 0u) | (m.skipFarSteps ? kSkipFarSteps : 0u) |
        (m.skipWarpedFarSteps ? kSkipWarpedFarSteps : 0u) | (m.skipFarTexels ? kSkipFarTexels : 0u);
    MarchRowOf(shortcuts, std::make_integer_sequence<unsigned, 16>{})(frame, projection, buffer, a);
}

void BlurAuroraRowH(const AuroraBuffer& buffer, AuroraBuffer& second, int a) {
    const int aw = buffer.width;
    const float* src = buffer.Row(a);
    float* dst = second.Row(a);
    for (int i = 0; i < aw; ++i) {
        const int l = i == 0 ? aw - 1 : i - 1;
        const int r = i == aw - 1 ? 0 : i + 1;
        for (int c = 0; c < 3; ++c) {
            dst[3 * i + c] =
                0.25f * src[3 * l + c] + 0.5f * src[3 * i + c] + 0.25f * src[3 * r + c];
        }
    }
}

void BlurAuroraRowV(const AuroraBuffer& second, AuroraBuffer& buffer, int a) {
    const int aw = second.width;
    const int ah = second.height;
    const float* up = second.Row(std::max(a - 1, 0));
    const float* mid = second.Row(a);
    const float* down = second.Row(std::min(a + 1, ah - 1));
    float* dst = buffer.Row(a);
    for (int n = 0; n < 3 * aw; ++n) dst[n] = 0.25f * up[n] + 0.5f * mid[n] + 0.25f * down[n];
}

namespace {

// The bits of a texel's three values together: 0 when all are +0.
HELIO_ALWAYS_INLINE uint32_t TexelBits(const float* texel) {
    return std::bit_cast<uint32_t>(texel[0]) | std::bit_cast<uint32_t>(texel[1]) |
           std::bit_cast<uint32_t>(texel[2]);
}

// The left of the two buffer columns that image column c interpolates between: -1 (column
// aw - 1, wrapped) up to aw - 1; and its weight fu of the right one.
HELIO_ALWAYS_INLINE double LeftColumn(int c, int W, int aw, double& fu) {
    const double uc = (c + 0.5) / W * aw - 0.5;  // in [-0.5, aw - 0.5)
    const double c0 = FloorExact(uc);
    fu = uc - c0;
    return c0;
}

// Image columns added a block at a time: where every texel a block reads is +0 (most of the
// sky away from the oval), its pixels need no interpolation.
constexpr int kAddBlock = 64;

// Whether buffer columns from through to (from -1, to at most aw, both wrapping) are +0 in both
// rows.
HELIO_ALWAYS_INLINE bool DarkColumns(const float* top, const float* bottom, int aw, int from,
                                     int to) {
    uint32_t bits = 0;
    for (int j = from; j <= to; ++j) {
        const int col = j < 0 ? j + aw : (j >= aw ? j - aw : j);
        bits |= TexelBits(top + 3 * col) | TexelBits(bottom + 3 * col);
    }
    return bits == 0u;
}

}  // namespace

HELIO_VECTOR_CLONES void AddAuroraRow(const AuroraBuffer& buffer, const AuroraFrame& frame,
                                      double exposure, double haze, const SkyProjection& projection,
                                      SkyImage& image, int a) {
    const int W = projection.width;
    const int H = projection.height;
    const int aw = buffer.width;
    const int ah = buffer.height;
    const double el = kHalfPi - (a + 0.5) / H * kPi;
    const double cosEl = std::cos(el);
    const Vec3 dir{cosEl * std::sin(projection.azimuthOffset), std::sin(el),
                   cosEl * std::cos(projection.azimuthOffset)};
    const Vec3 Tr = TransmittanceToSpace(dir, haze);
    // A scale that overflows, or the product 0 * infinity of a zero exposure and an infinite
    // gain, is held finite so that every added value stays a finite float.
    const auto scale = [&](double tr) {
        const double K = exposure * frame.gain * tr;
        if (std::isnan(K)) return 0.0;
        return std::min(K, std::numeric_limits<double>::max());
    };
    const double K[3] = {scale(Tr.x), scale(Tr.y), scale(Tr.z)};

    const double v = std::clamp((a + 0.5) / (H / 2) * ah - 0.5, 0.0, static_cast<double>(ah - 1));
    const int ra = static_cast<int>(v);
    const double fv = v - ra;
    const int rb = std::min(ra + 1, ah - 1);
    const float* top = buffer.Row(ra);
    const float* bottom = buffer.Row(rb);
    // Between four texels of +0 the interpolation gives +0 for any fu, fv in [0, 1], and the
    // pixel gets PixelFloat(+0 * K): the same term for the whole block, channels repeating.
    float darkTerm[3 * kAddBlock];
    for (int n = 0; n < 3 * kAddBlock; ++n) darkTerm[n] = PixelFloat(0.0 * K[n % 3]);
    float* px = image.pixels.data() + static_cast<size_t>(a) * W * 3;
    for (int begin = 0; begin < W; begin += kAddBlock) {
        const int end = std::min(W, begin + kAddBlock);
        double fu;
        // The left columns grow with c, so the block reads the columns from the first pixel's
        // left one through the last pixel's right one.
        const int from = static_cast<int>(LeftColumn(begin, W, aw, fu));
        const int to = static_cast<int>(LeftColumn(end - 1, W, aw, fu)) + 1;
        if (DarkColumns(top, bottom, aw, from, to)) {
            // The sum is written back only where it changes a value (a -0 pixel, or one past
            // the float range, which is held at FLT_MAX), so the dark sky is only read.
            float* p = px + 3 * begin;
            const int n = 3 * (end - begin);
            float sum[3 * kAddBlock];
            uint32_t changed = 0;
            for (int k = 0; k < n; ++k) {
                const float s = p[k] + darkTerm[k];
                sum[k] = s > FLT_MAX ? FLT_MAX : s;
                changed |= std::bit_cast<uint32_t>(sum[k]) ^ std::bit_cast<uint32_t>(p[k]);
            }
            if (changed != 0u) std::copy(sum, sum + n, p);
            continue;
        }
        for (int c = begin; c < end; ++c) {
            const double c0 = LeftColumn(c, W, aw, fu);
            const int cA = c0 < 0.0 ? aw - 1 : static_cast<int>(c0);
            const int cB = cA + 1 == aw ? 0 : cA + 1;
            for (int ch = 0; ch < 3; ++ch) {
                const double t = top[3 * cB + ch] * fu + top[3 * cA + ch] * (1.0 - fu);
                const double b = bottom[3 * cB + ch] * fu + bottom[3 * cA + ch] * (1.0 - fu);
                const double value = t + (b - t) * fv;
                const float sum = px[3 * c + ch] + PixelFloat(value * K[ch]);
                px[3 * c + ch] = sum > FLT_MAX ? FLT_MAX : sum;
            }
        }
    }
}

void AddAurora(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
               const ParallelForFn& parallelFor) {
    AddAurora(settings, q, image, parallelFor, AuroraMarchOptions{});
}

void AddAurora(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
               const ParallelForFn& parallelFor, const AuroraMarchOptions& march,
               AuroraMarchCounts* counts) {
    if (!(settings.auroraActivity > 0.0)) return;
    // An observer at no place on Earth sees no oval.
    if (!std::isfinite(settings.latitude) || !std::isfinite(settings.longitude)) return;

    AuroraFrame frame = MakeAuroraFrame(settings);
    frame.march = march;
    frame.counts = counts;
    const SkyProjection& projection = q.projection;
    // Pass 1 writes every texel of the first buffer and pass 2 every texel of the second
    // before either is read, so a zero fill would be overwritten unseen: the buffers are left
    // unfilled.
    AuroraBuffers buffers = MakeAuroraBuffers(projection.width, projection.height, false);
    AuroraBuffer& buffer = buffers.buffer;
    AuroraBuffer& second = buffers.second;
    const int aw = buffer.width;
    const int ah = buffer.height;
    std::vector<ColumnSinCos> columns(static_cast<size_t>(aw));
    for (int i = 0; i < aw; ++i) {
        columns[static_cast<size_t>(i)] = ColumnSinCosOf(projection, i, aw);
    }
    frame.columns = columns.data();
    // The rows toward the oval cost many times those that see none of it: the costliest first.
    RowQueue rows(CostliestRowsFirst(AuroraRowCosts(frame, projection, aw, ah)));

    parallelFor(ah, [&](int) { RenderAuroraRow(frame, projection, buffer, rows.Next()); });
    parallelFor(ah, [&](int a) { BlurAuroraRowH(buffer, second, a); });
    parallelFor(ah, [&](int a) { BlurAuroraRowV(second, buffer, a); });
    parallelFor(q.halfH, [&](int a) {
        AddAuroraRow(buffer, frame, q.exposure, q.haze, projection, image, a);
    });
}

}  // namespace helio
