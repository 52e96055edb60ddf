// The aurora stage: the frame of one image, the shell march of each buffer texel, the two
// 1-2-1 blurs and the bilinear upsampling into the sky rows.
#include "model/aurora.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <utility>

#include "model/atmosphere.h"
#include "model/clouds/noise.h"
#include "model/render_quantities.h"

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
constexpr double kGainBase = 0.35;       // brightness at Kp 0 relative to Kp 9
constexpr double kGainRise = 0.65;      // added at Kp 9
constexpr double kGainScale = 1.8e-5;    // radiance scale of the whole aurora

// Largest displacement of the arcs' coordinate by the domain warp and the wave, m.
constexpr double kMaxWarp = 160000.0;
constexpr double kMaxWave = 20000.0;
// Slack for rounding in the far-step test: the values involved are below 1e8 m, so their
// rounding errors are below a micrometre.
constexpr double kReachSlack = 1000.0;  // m
constexpr double kArcReachWidths = 3.5;  // an arc contributes within 3.5 effective widths

double Clamp01(double v) {
    if (v < 0.0) return 0.0;
    return v < 1.0 ? v : 1.0;  // NaN gives 1, as min(1, v)
}

double Smooth(double c) {
    return c * c * (3.0 - 2.0 * c);
}

double Square(double v) {
    return v * v;
}

// A noise coordinate as the float the noise takes. Values past the float range saturate (the
// plain conversion is undefined there); NaN passes.
float NoiseCoordinate(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::max();
    if (v < -kMax) return -std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

// A product of double factors as a float to add to a pixel: past the float range it saturates.
float PixelFloat(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::max();
    return static_cast<float>(v);
}

// trunc(seed) modulo 2^32: exact for every finite seed (fmod is exact); NaN and infinities
// give 0.
uint32_t SeedBits(double seed) {
    if (!std::isfinite(seed)) return 0u;
    double m = std::fmod(std::trunc(seed), 4294967296.0);
    if (m < 0.0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

int32_t OffsetSeed(int32_t seed, uint32_t offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(seed) + offset);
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
                          OffsetSeed(F.noiseSeed, 30u + static_cast<uint32_t>(k)));
    return (AuroraArcs[k].position + 0.12 * (nk - 0.5)) * F.ovalWidth;
}

// Where a texel's ray runs: its direction, its steps through the shell and its jitter.
struct TexelRay {
    Vec3 d;
    double sinEl;
    double t0;
    double ds;
    double u;
    double footprintPerMetre;  // width of one buffer column per metre of distance, 2 pi / aw
};

// One step of a ray: its distance, altitude and footprint, and its place relative to the oval,
// poleward (P) and along it (A).
struct StepPlace {
    double t;
    double h;
    double f;
    double P;
    double A;
};

StepPlace PlaceOfStep(const AuroraFrame& F, const TexelRay& ray, int j) {
    StepPlace s;
    const Vec3& d = ray.d;
    s.t = ray.t0 + (j + ray.u) * ray.ds;
    const Vec3 p{d.x * s.t, F.observerRadius + d.y * s.t, d.z * s.t};
    const double r = Length(p);
    s.h = r - kAuroraGroundRadius;
    s.f = s.t * ray.footprintPerMetre;
    const double kg = kAuroraGroundRadius / r;  // projection onto the ground sphere
    s.P = F.cosBearing * kg * p.z + F.sinBearing * kg * p.x +
          (s.h - kOvalReferenceAltitude) * F.fieldTilt;
    s.A = F.cosBearing * kg * p.x - F.sinBearing * kg * p.z;
    return s;
}

// High red and violet glow; false when the step lies outside it (no noise evaluated).
bool AddHighGlow(const AuroraFrame& F, const StepPlace& s, Vec3& e) {
    const double phi = F.phase;
    const double s2 = F.strongWeight;
    const double G = s.P - F.highEdge;
    const double m2 = Clamp01(1.0 + G / 150000.0) * Clamp01((F.highWidth - G) / 200000.0);
    if (!(s2 > 0.0 && m2 > 0.0 && s.h > 150000.0)) return false;
    const double n =
        Fbm(NoiseCoordinate(s.A / 140000.0 + 0.004 * phi), NoiseCoordinate(0.01 * phi),
            NoiseCoordinate(G / 600000.0), 3, OffsetSeed(F.noiseSeed, 61u));
    const double c = Clamp01(2.0 * (n - 0.3));
    const double sr = 1.5 * Smooth(c) + 0.25;
    e += 0.35 * m2 *
         (0.5 * s2 * sr * std::exp(-Square((s.h - 270000.0) / 100000.0)) * F.red +
          0.15 * s2 * sr * std::exp(-Square((s.h - 380000.0) / 80000.0)) * F.violet);
    return true;
}

// Diffuse green band; false when the step lies outside it.
bool AddGreenBand(const AuroraFrame& F, const StepPlace& s, Vec3& e) {
    const double s1 = F.moderateWeight;
    const double s2 = F.strongWeight;
    const double g = s.P - F.ovalEdge;
    const double m1 = Clamp01(1.0 + g / 200000.0) * Clamp01((F.ovalWidth - g) / 150000.0);
    if (!(m1 > 0.0 && s.h < 220000.0)) return false;
    const double n = Fbm(NoiseCoordinate(s.A / 90000.0), NoiseCoordinate(g / 90000.0),
                         NoiseCoordinate(0.08 * F.phase), 2, OffsetSeed(F.noiseSeed, 71u));
    const double c = Clamp01((n - 0.45) / (0.7 - 0.45));
    const double q = 0.35 * (1.0 - 0.8 * s2);
    e += ((0.5 - q) + 2.0 * q * Smooth(c)) * std::exp(-Square((s.h - 120000.0) / 25000.0)) *
         (0.5 * s1 + 0.03 + 2.5 * s2) * m1 * F.green;
    return true;
}

// Bounds of the arcs' reach for one ray, over P - d1 (MakeArcReach).
struct ArcReach {
    double lo;
    double hi;
};

// The march's shortcuts as template flags, so that the plain march keeps no test of them.
enum AuroraShortcut : unsigned {
    kArcNoisePerRender = 1u,
    kSkipFarSteps = 2u,
    kSkipWarpedFarSteps = 4u,
};

// The arcs inside the oval and their curtains, after the domain warp and the wave; reach is
// the range of P - d1 outside which no arc can come near (with kSkipFarSteps). False when no
// noise was evaluated.
template <unsigned kShortcuts>
bool AddCurtains(const AuroraFrame& F, const TexelRay& ray, const StepPlace& s,
                 const ArcReach& reach, Vec3& e) {
    const double phi = F.phase;
    const int32_t S = F.noiseSeed;
    const double d1 = F.ovalEdge;
    const double ds = ray.ds;
    const double f = s.f;
    if constexpr ((kShortcuts & kSkipFarSteps) != 0) {
        const double g = s.P - d1;
        if (g < reach.lo || g > reach.hi) return false;
    }

    // Domain warp, poleward part first: it alone decides whether an arc can come near.
    const float wa = NoiseCoordinate(s.A / 220000.0);
    const float wp = NoiseCoordinate(s.P / 220000.0);
    const float wt = NoiseCoordinate(0.035 * phi);
    const double nz = Fbm(wa + 7.7f, wp - 3.1f, wt, 2, OffsetSeed(S, 2u));
    const double Pw = s.P + kMaxWarp * (2.0 * nz - 1.0);

    double centre[kAuroraArcCount];
    double sigma[kAuroraArcCount];  // effective width: arc, step length and footprint
    for (int k = 0; k < kAuroraArcCount; ++k) {
        const double b = AuroraArcs[k].width;
        centre[k] = (kShortcuts & kArcNoisePerRender) != 0 ? F.arcCentre[k] : ArcCentre(F, k);
        sigma[k] = std::sqrt(b * b + 2.0 * ds * ds + f * f);
    }
    if constexpr ((kShortcuts & kSkipWarpedFarSteps) != 0) {
        // The wave moves E by at most 20 km from P' - d1.
        const double pc = Pw - d1;
        bool near = false;
        for (int k = 0; k < kAuroraArcCount; ++k) {
            const double reachK = kArcReachWidths * sigma[k] + kMaxWave + kReachSlack;
            near = near || !(std::abs(pc - centre[k]) > reachK);
        }
        if (!near) return true;
    }

    const double nx = Fbm(wa, wp, wt, 2, OffsetSeed(S, 1u));
    const double Aw = s.A + kMaxWarp * (2.0 * nx - 1.0);

    // Wave of the arcs; E is the across-oval coordinate from the oval's edge.
    const double nw = Fbm(NoiseCoordinate(Aw / 45000.0 - 0.15 * phi), NoiseCoordinate(Pw / 45000.0),
                          NoiseCoordinate(0.35 * phi), 2, OffsetSeed(S, 3u));
    const double E = Pw + 40000.0 * (nw - 0.5) - d1;

    // Arcs: brightness L and the brightness-weighted fold of the lower edge.
    double L = 0.0;
    double fold = 0.0;
    for (int k = 0; k < kAuroraArcCount; ++k) {
        const AuroraArc& arc = AuroraArcs[k];
        const double ak = E - centre[k];
        if (std::abs(ak) > kArcReachWidths * sigma[k]) continue;
        const double kd = k;
        const float nb = Fbm(NoiseCoordinate(Aw / 350000.0 + 5.3 * kd + 0.01 * phi),
                             NoiseCoordinate(0.03 * phi), static_cast<float>(k), 3,
                             OffsetSeed(S, 50u + static_cast<uint32_t>(k)));
        const double cb = NoiseClamp01((nb - 0.25f) / (0.6f - 0.25f));
        const double amp = (arc.width / sigma[k]) * arc.weight * std::exp(-Square(ak / sigma[k])) *
                           (0.92 * Smooth(cb) + 0.08);
        L = L + amp;
        const double nf = Fbm(NoiseCoordinate(Aw / 120000.0 + kd), NoiseCoordinate(0.05 * phi),
                              4.2f, 2, OffsetSeed(S, 80u + static_cast<uint32_t>(k)));
        fold = fold + (nf - 0.5) * amp;
    }
    if (!(L > 0.003)) return true;

    // Curtains: a lower edge at 91 to 121 km, rays, a green body, a red top, a violet fringe.
    const double h = s.h;
    const double s1 = F.moderateWeight;
    const double s2 = F.strongWeight;
    const double zl = 106000.0 + 30000.0 * fold / L;
    const double M = Fbm(NoiseCoordinate(Aw / 12000.0 + 0.35 * phi), NoiseCoordinate(0.9 * phi),
                         NoiseCoordinate(E / 120000.0), 3, OffsetSeed(S, 9u));
    const double R = Fbm(NoiseCoordinate(Aw / 3000.0 + 0.8 * phi), NoiseCoordinate(1.6 * phi),
                         NoiseCoordinate(E / 40000.0), 2, OffsetSeed(S, 13u));
    // The ray structure fades where the footprint outgrows the rays.
    const double rays = std::max(0.05, (1.0 + 1.3 * (M - 0.5) * Clamp01(1.5 - f / 2500.0)) *
                                           (1.0 + 1.2 * (R - 0.5) * Clamp01(1.5 - f / 800.0)));
    const double T = std::max(std::abs(ray.sinEl) * 1.5 * ds + f, 6000.0);
    const double be = Clamp01((h - (zl - T / 2.0)) / T);
    const double W = 20.0 * be * be * std::exp(-std::max(h - zl, 0.0) / 32000.0);
    const double U = std::exp(-Square((h - 230000.0) / 60000.0)) * (0.3 * s2 + 0.01);
    const double V = std::exp(-Square((h - (zl - 1000.0)) / 3000.0)) * 0.5 * s1;
    e += (W * F.green + U * F.red + V * F.violet) * rays * L;
    return true;
}

// Bounds of the arcs' reach for one ray, over P - d1: outside [lo, hi] no arc can come within
// 3.5 effective widths, whatever the warp and the wave do. The footprint of every step is at
// most that at the shell's exit.
ArcReach MakeArcReach(const AuroraFrame& F, const TexelRay& ray) {
    const double fMax = (ray.t0 + kAuroraSteps * ray.ds) * ray.footprintPerMetre + kReachSlack;
    ArcReach r{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (int k = 0; k < kAuroraArcCount; ++k) {
        const double b = AuroraArcs[k].width;
        const double sigmaMax = std::sqrt(b * b + 2.0 * ray.ds * ray.ds + fMax * fMax);
        const double reach = kArcReachWidths * sigmaMax + kMaxWarp + kMaxWave + kReachSlack;
        r.lo = std::min(r.lo, F.arcCentre[k] - reach);
        r.hi = std::max(r.hi, F.arcCentre[k] + reach);
    }
    return r;
}

struct RowCounts {
    uint64_t steps = 0;
    uint64_t noiseSteps = 0;
};

// The emission of one texel: kAuroraSteps jittered steps through the shell, each step's
// emission times its length per 100 km.
template <unsigned kShortcuts>
Vec3 MarchTexel(const AuroraFrame& F, const TexelRay& ray, RowCounts& counts) {
    ArcReach reach{0.0, 0.0};
    if constexpr ((kShortcuts & kSkipFarSteps) != 0) reach = MakeArcReach(F, ray);
    Vec3 sum;
    for (int j = 0; j < kAuroraSteps; ++j) {
        const StepPlace s = PlaceOfStep(F, ray, j);
        Vec3 e;
        const bool glow = AddHighGlow(F, s, e);
        const bool band = AddGreenBand(F, s, e);
        const bool arcs = AddCurtains<kShortcuts>(F, ray, s, reach, e);
        sum += e * ray.ds / kEmissionPathUnit;
        counts.noiseSteps += (glow || band || arcs) ? 1u : 0u;
    }
    counts.steps += kAuroraSteps;
    return sum;
}

template <unsigned kShortcuts>
void MarchRow(const AuroraFrame& F, const SkyProjection& projection, AuroraBuffer& buffer,
              int a) {
    const int aw = buffer.width;
    const int ah = buffer.height;
    const double el = kHalfPi - (a + 0.5) / ah * kHalfPi;
    const double sinEl = std::sin(el);
    const double cosEl = std::cos(el);
    double t0 = 0.0;
    double t1 = 0.0;
    AuroraShellDistances(sinEl, t0, t1);
    TexelRay ray;
    ray.sinEl = sinEl;
    ray.t0 = t0;
    ray.ds = (t1 - t0) / kAuroraSteps;
    ray.footprintPerMetre = kTwoPi / aw;
    float* out = buffer.Row(a);
    RowCounts counts;
    for (int i = 0; i < aw; ++i) {
        const double az =
            ((i + 0.5) / aw - 0.5) * projection.azimuthSign * kTwoPi + projection.azimuthOffset;
        ray.d = {cosEl * std::sin(az), sinEl, cosEl * std::cos(az)};
        ray.u = AuroraJitter(i, a);
        const Vec3 e = MarchTexel<kShortcuts>(F, ray, counts);
        out[3 * i + 0] = static_cast<float>(e.x);
        out[3 * i + 1] = static_cast<float>(e.y);
        out[3 * i + 2] = static_cast<float>(e.z);
    }
    if (F.counts) {
        F.counts->steps.fetch_add(counts.steps, std::memory_order_relaxed);
        F.counts->noiseSteps.fetch_add(counts.noiseSteps, std::memory_order_relaxed);
    }
}

using MarchRowFn = void (*)(const AuroraFrame&, const SkyProjection&, AuroraBuffer&, int);

template <unsigned... kAll>
constexpr MarchRowFn MarchRowOf(unsigned shortcuts, std::integer_sequence<unsigned, kAll...>) {
    constexpr MarchRowFn table[] = {&MarchRow<kAll>...};
    return table[shortcuts];
}

// Pass 1 hands out rows in an order that spreads each run of consecutive indices over the
// whole buffer: the costly rows (toward the oval, near the horizon) would otherwise fall into
// a few of the loop's chunks. Index i renders row (i * stride) mod n, a bijection because the
// stride is coprime to n; a stride near n/16 puts the 16 indices of one chunk 1/16 apart.
int RowStride(int n) {
    int stride = n / 16 + 1;
    while (std::gcd(stride, n) != 1) ++stride;
    return stride;
}

}  // namespace

AuroraFrame MakeAuroraFrame(const SkySettings& settings) {
    AuroraFrame F;
    F.kp = std::min(kMaxKp, settings.auroraActivity);

    const double lat = settings.latitude;
    const double dLon = kGeomagneticPoleLongitude - settings.longitude;
    const double cosPole = std::cos(kGeomagneticPoleLatitude);
    const double sinPole = std::sin(kGeomagneticPoleLatitude);
    const double x = std::clamp(
        cosPole * std::cos(lat) * std::cos(dLon) + sinPole * std::sin(lat), -1.0, 1.0);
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

    F.moderateWeight = Smooth(Clamp01((kp - 3.0) / 5.0));
    F.strongWeight = Smooth(Clamp01((kp - 4.5) * 0.25));
    F.fieldTilt = 1.0 / std::max(2.0 * std::tan(absGm * kRadPerDeg), kMinFieldTiltDivisor);
    F.phase = AuroraPhase(settings.time, settings.auroraSpeed);
    F.noiseSeed = static_cast<int32_t>(SeedBits(settings.seed) * 71u + 5u);

    const double brightness = settings.auroraBrightness > 0.0 ? settings.auroraBrightness : 0.0;
    const double slow = Fbm(NoiseCoordinate(0.02 * F.phase), 0.7f, 1.3f, 2,
                            OffsetSeed(F.noiseSeed, 41u));
    F.gain = (kGainBase + kGainRise * kp / 9.0) * brightness * kGainScale * (0.6 + 0.8 * slow);

    for (int k = 0; k < kAuroraArcCount; ++k) F.arcCentre[k] = ArcCentre(F, k);
    return F;
}

AuroraBuffer MakeAuroraBuffer(int32_t imageWidth, int32_t imageHeight) {
    AuroraBuffer b;
    b.width = std::max(64, imageWidth / 2);
    b.height = std::max(16, (imageHeight / 2) / 2);
    const uint64_t count = static_cast<uint64_t>(b.width) * static_cast<uint64_t>(b.height) * 3u;
    if (count > b.texels.max_size()) throw std::bad_alloc();
    b.texels.assign(static_cast<size_t>(count), 0.0f);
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
    const unsigned shortcuts = (m.arcNoisePerRender ? kArcNoisePerRender : 0u) |
                               (m.skipFarSteps ? kSkipFarSteps : 0u) |
                               (m.skipWarpedFarSteps ? kSkipWarpedFarSteps : 0u);
    MarchRowOf(shortcuts, std::make_integer_sequence<unsigned, 8>{})(frame, projection, buffer, a);
}

void BlurAuroraRowH(const AuroraBuffer& buffer, AuroraBuffer& second, int a) {
    const int aw = buffer.width;
    const float* src = buffer.Row(a);
    float* dst = second.Row(a);
    for (int i = 0; i < aw; ++i) {
        const int l = i == 0 ? aw - 1 : i - 1;
        const int r = i == aw - 1 ? 0 : i + 1;
        for (int c = 0; c < 3; ++c) {
            dst[3 * i + c] = 0.25f * src[3 * l + c] + 0.5f * src[3 * i + c] + 0.25f * src[3 * r + c];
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

void AddAuroraRow(const AuroraBuffer& buffer, const AuroraFrame& frame, double exposure,
                  double haze, const SkyProjection& projection, SkyImage& image, int a) {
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
    float* px = image.pixels.data() + static_cast<size_t>(a) * W * 3;
    for (int c = 0; c < W; ++c) {
        const double uc = (c + 0.5) / W * aw - 0.5;
        const double c0 = std::floor(uc);
        const double fu = uc - c0;
        int cA = static_cast<int>(c0) % aw;
        if (cA < 0) cA += aw;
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
    AuroraBuffer buffer = MakeAuroraBuffer(projection.width, projection.height);
    AuroraBuffer second = MakeAuroraBuffer(projection.width, projection.height);
    const int ah = buffer.height;
    const int stride = RowStride(ah);

    parallelFor(ah, [&](int i) {
        const int a = static_cast<int>(static_cast<int64_t>(i) * stride % ah);
        RenderAuroraRow(frame, projection, buffer, a);
    });
    parallelFor(ah, [&](int a) { BlurAuroraRowH(buffer, second, a); });
    parallelFor(ah, [&](int a) { BlurAuroraRowV(second, buffer, a); });
    parallelFor(q.halfH, [&](int a) {
        AddAuroraRow(buffer, frame, q.exposure, q.haze, projection, image, a);
    });
}

}  // namespace helio
