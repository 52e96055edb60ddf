/*
 * Tests the aurora stage of the sky render: the frame built from the settings, the row-by-row
 * march into a half-width buffer, the two blur passes and the bilinear upsampling that adds the
 * buffer to the image. RefFrameOf and RefTexel compute the frame and each texel's emission
 * straight from the model's formulas, and the render's march is checked against them. Every march
 * shortcut and lane target is then tied bit for bit to the plain march. The whole stage is tied to
 * the plain march run through blur and upsampling by hand. Stage tests cover no activity,
 * allocation failure, clamping, animation, untouched ground rows, thread count and out-of-range
 * settings.
 */
#include "model/aurora.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "model/astronomy.h"
#include "model/atmosphere.h"
#include "model/clouds/noise.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/sky_fixtures.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::kDeg;
using testing::kInf;
using testing::kNaN;

// The geomagnetic pole, written here from its degrees.
const double kPoleLat = 80.79 * kDeg;
const double kPoleLon = -72.76 * kDeg;

// Places: the default (about 54 degrees geomagnetic, south of the oval), far north (inside the
// oval at moderate activity), on the geomagnetic equator, and in the south (about -55).
struct Place {
    const char* name;
    // Both coordinates are in radians.
    double latitude;
    double longitude;
};
// These two values are given in radians directly, not built from degrees.
const Place kDefaultPlace{"default", 0.94, 0.1866};
const Place kFarNorth{"far_north", 69.65 * kDeg, 18.96 * kDeg};
// The latitude is the pole's minus a right angle, at the pole's own longitude, so the place lies
// exactly 90 degrees of arc from the pole and its geomagnetic latitude is zero.
const Place kEquator{"geomagnetic_equator", 80.79 * kDeg - kPi / 2, -72.76 * kDeg};
const Place kSouth{"south", -43.0 * kDeg, 147.0 * kDeg};

// Fixes time, seed, moon and sun so that two renders of the same place and activity repeat
// exactly; resolution becomes the image width through StageQuantities.
SkySettings AuroraSettings(const Place& place, double kp, int resolution = 128) {
    SkySettings s;
    s.resolution = resolution;
    s.latitude = place.latitude;
    s.longitude = place.longitude;
    s.sunDir = DirectionFromAngles(-40 * kDeg, 0.0);
    s.moonEnabled = false;
    s.auroraActivity = kp;
    s.time = 12.5;
    s.seed = 3;
    return s;
}

// The render quantities that stage 8 reads, for an image of the settings' width.
RenderQuantities StageQuantities(const SkySettings& s) {
    // The width never falls below 64, the height is half the width, and halfH, the count of sky
    // rows, is half the height rounded down: a resolution of 130 gives 130 x 65 with 32 sky rows.
    // A mirrored sky enters the projection as a horizontal scale of -1.
    RenderQuantities q;
    q.W = std::max(64, s.resolution);
    q.H = q.W / 2;
    q.halfH = q.H / 2;
    q.exposure = 2.0;
    q.haze = 1.0;
    q.projection = {q.W, q.H, s.rotation, s.mirror ? -1.0 : 1.0};
    return q;
}

// Three floats per pixel, all set to fill.
SkyImage BlankImage(const RenderQuantities& q, float fill = 0.0f) {
    SkyImage image;
    image.width = q.W;
    image.height = q.H;
    image.pixels.assign(static_cast<size_t>(q.W) * q.H * 3, fill);
    return image;
}

// Runs the aurora stage alone on a blank image, so every non-zero value in the result comes from
// the aurora.
SkyImage StageImage(const SkySettings& s, const ParallelForFn& pf,
                    const AuroraMarchOptions& march = {}) {
    const RenderQuantities q = StageQuantities(s);
    SkyImage image = BlankImage(q);
    AddAurora(s, q, image, pf, march);
    return image;
}

// All stage tests share one pool; a separate test checks that the thread count leaves the image
// unchanged.
ParallelForFn Pool() {
    return testing::ThreadPool::Shared().AsParallelFor();
}

// Compares raw bytes rather than values, so +0 and -0 count as different and a NaN matches a NaN
// of the same bits; both containers must hold floats, since the byte count is size times
// sizeof(float).
template <typename A, typename B>
bool SameBits(const A& a, const B& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

template <typename V>
double Sum(const V& v) {
    // Accumulates in double so that sums of many small floats keep their precision.
    double s = 0.0;
    for (float x : v) s += x;
    return s;
}

// Copies the Size() floats behind the texels pointer, so the result outlives the buffers.
std::vector<float> Texels(const AuroraBuffer& b) {
    return std::vector<float>(b.texels, b.texels + b.Size());
}

// The march written step by step: every shortcut off.
AuroraMarchOptions PlainMarch() {
    // The default options turn the shortcuts on; this turns off all five flags, lanes included,
    // giving the march that every other variant must match.
    AuroraMarchOptions plain;
    plain.valuesPerRender = plain.skipFarSteps = plain.skipWarpedFarSteps = false;
    plain.skipFarTexels = plain.lanes = false;
    return plain;
}

// ---------------------------------------------------------------------------------------------
// An independent reading of the march, step by step as the model describes it.

struct RefFrame {
    // Fields correspond to AuroraFrame's: gm is the geomagnetic latitude in degrees, d1 and w1 the
    // distance in metres to the main oval's equatorward edge and its width, d2 and w2 the same for
    // the high region, s1 and s2 the moderate and strong weights, phi the phase and S the noise
    // seed.
    double kp, gm, bearing, d1, w1, d2, w2, s1, s2, tilt, gain;
    float phi;
    int32_t S;
};

double RefClamp01(double v) {
    return v < 0 ? 0 : std::min(1.0, v);
}
// Smoothstep of c in [0, 1]; for example ss(0.4) = 0.16 * 2.2 = 0.352 and ss(0.125) = 0.015625 *
// 2.75 = 0.04296875, the two weights expected at Kp 5.
double RefSs(double c) {
    return c * c * (3 - 2 * c);
}
// Adds in unsigned arithmetic, so a seed near the int32 limits wraps around instead of overflowing
// a signed value.
int32_t RefSeed(int32_t S, int offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(S) + static_cast<uint32_t>(offset));
}

RefFrame RefFrameOf(const SkySettings& s) {
    RefFrame F{};
    F.kp = std::min(9.0, s.auroraActivity);
    const double dl = kPoleLon - s.longitude;
    // Spherical law of cosines: x is the cosine of the arc from the place to the pole, which is
    // the sine of the geomagnetic latitude. Rounding can carry it just past 1 or -1, where asin
    // would give NaN, hence the clamp.
    double x = std::cos(kPoleLat) * std::cos(s.latitude) * std::cos(dl) +
               std::sin(kPoleLat) * std::sin(s.latitude);
    x = std::max(-1.0, std::min(1.0, x));
    F.gm = std::asin(x) * 180 / kPi;
    // Initial great-circle bearing from the place toward the pole, measured from the z axis toward
    // the x axis, matching how the march combines pz and px.
    F.bearing = std::atan2(std::cos(kPoleLat) * std::sin(dl),
                           std::sin(kPoleLat) * std::cos(s.latitude) -
                               std::cos(kPoleLat) * std::sin(s.latitude) * std::cos(dl));
    // South of the geomagnetic equator the bearing turns half a turn, so it points away from the
    // north pole toward the southern oval; every distance below uses |gm|.
    if (F.gm < 0) F.bearing += kPi;
    const double g = std::fabs(F.gm);
    // At 111000 metres per degree, the main oval spans 67.5 - Kp to 73 - 0.4 Kp degrees. At Kp 5
    // that is 62.5 to 71, so w1 is 8.5 * 111000 m, and near gm 54 the edge d1 lies about 8.5
    // degrees away.
    F.d1 = (67.5 - F.kp - g) * 111000;
    F.w1 = ((73 - 0.4 * F.kp) - (67.5 - F.kp)) * 111000;
    // The high region starts at 67 - 1.2 Kp degrees and ends at the oval's poleward edge: 61 to 71
    // at Kp 5, a width of 10 degrees.
    F.d2 = (67 - 1.2 * F.kp - g) * 111000;
    F.w2 = ((73 - 0.4 * F.kp) - (67 - 1.2 * F.kp)) * 111000;
    // s1 rises from 0 at Kp 3 to 1 at Kp 8, and s2 from 0 at Kp 4.5 to 1 at Kp 8.5, both along the
    // smoothstep.
    F.s1 = RefSs(RefClamp01((F.kp - 3) / 5));
    F.s2 = RefSs(RefClamp01((F.kp - 4.5) * 0.25));
    // The tilt is 1 / (2 tan |gm|) with the denominator floored at 0.3, so on the geomagnetic
    // equator it is 1 / 0.3 rather than infinite; at 54 degrees it is about 0.36.
    F.tilt = 1 / std::max(2 * std::tan(g * kPi / 180), 0.3);
    // A negative speed freezes the phase; for a time of 40 and a speed of 0.5 the phase is 20.
    F.phi = static_cast<float>(s.time * std::max(0.0, s.auroraSpeed));
    // The seed is truncated to 64 bits, then multiplied by 71 and offset by 5 in wrapping 32-bit
    // arithmetic: a seed of -7 gives -492.
    F.S = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(s.seed)) * 71u + 5u);
    // A slow noise term, seeded at offset 41, scales the gain between 0.6 and 1.4 times as the
    // noise runs from 0 to 1; the frame test checks the gain inside those bounds.
    const double slow = Fbm(static_cast<float>(0.02 * F.phi), 0.7f, 1.3f, 2, RefSeed(F.S, 41));
    F.gain =
        (0.35 + 0.65 * F.kp / 9) * std::max(0.0, s.auroraBrightness) * 1.8e-5 * (0.6 + 0.8 * slow);
    return F;
}

// Hashes column i and row a to a fraction in [0, 1): the low 24 bits of the mixed value over 2^24.
double RefJitter(int i, int a) {
    uint32_t x = static_cast<uint32_t>(i * 1973 + a * 9277 + 26699);
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    return (x & 0xFFFFFF) / 16777216.0;
}

// Emission sums (RGB) of buffer texel (a, i) for a buffer aw x ah and an unrotated image.
void RefTexel(const RefFrame& F, int aw, int ah, int a, int i, double out[3]) {
    const double green[3] = {0.12, 1, 0.34}, red[3] = {1, 0.04, 0.42}, violet[3] = {0.55, 0.12, 1};
    // Row centres map to elevations from near the zenith (row 0) down to the horizon over ah rows;
    // column centres span azimuths from -pi to pi, with azimuth 0 along +z.
    const double el = kPi / 2 - (a + 0.5) / ah * kPi / 2;
    const double az = ((i + 0.5) / aw - 0.5) * 2 * kPi;
    const double dx = std::cos(el) * std::sin(az), dy = std::sin(el),
                 dz = std::cos(el) * std::cos(az);
    // The observer stands 50 m above the ground sphere of radius 6360000 m, at (0, r0, 0).
    const double r0 = 6360050;
    const double bq = r0 * std::sin(el);
    // Distances along the ray to the spheres 90 km and 450 km above the ground, each the larger
    // root of t^2 + 2 bq t + r0^2 - R^2 = 0; the shell between them is cut into 128 equal steps.
    const double t0 = std::sqrt(bq * bq - (r0 * r0 - 6450000.0 * 6450000.0)) - bq;
    const double t1 = std::sqrt(bq * bq - (r0 * r0 - 6810000.0 * 6810000.0)) - bq;
    const double ds = (t1 - t0) / 128;
    // The jitter puts every sample at the same fraction of its step, a different fraction for each
    // texel.
    const double u = RefJitter(i, a);
    const double cb0 = std::cos(F.bearing), sb0 = std::sin(F.bearing);
    const double phi = F.phi;
    const double arcC[3] = {0.12, 0.42, 0.72}, arcG[3] = {1.0, 0.55, 0.35},
                 arcB[3] = {2500, 3500, 4500};
    out[0] = out[1] = out[2] = 0;
    for (int j = 0; j < 128; ++j) {
        double e[3] = {0, 0, 0};
        const double t = t0 + (j + u) * ds;
        const double px = dx * t, py = r0 + dy * t, pz = dz * t;
        const double len = std::sqrt(px * px + py * py + pz * pz);
        // h is the height above the ground sphere, not above the observer.
        const double h = len - 6360000;
        // f is the width one buffer column spans at distance t: the footprint that later widens
        // the arcs and fades the rays.
        const double f = t * 2 * kPi / aw;
        // Scaling by k projects the point down onto the ground sphere before its poleward and
        // along-oval components are taken.
        const double k = 6360000 / len;
        // P is the ground distance along the bearing, shifted by (h - 100 km) times the tilt, so
        // points above 100 km count as farther poleward; A runs along the oval, at a right angle
        // to the bearing.
        const double P = cb0 * k * pz + sb0 * k * px + (h - 100000) * F.tilt;
        const double A = cb0 * k * px - sb0 * k * pz;

        // m2 ramps in over 150 km equatorward of the high region's edge and out over the last 200
        // km before its poleward end. The region lights only above 150 km and only when s2 is
        // positive, with red near 270 km and violet near 380 km.
        const double G = P - F.d2;
        const double m2 = RefClamp01(1 + G / 150000) * RefClamp01((F.w2 - G) / 200000);
        if (F.s2 > 0 && m2 > 0 && h > 150000) {
            const double n =
                Fbm(static_cast<float>(A / 140000 + 0.004 * phi), static_cast<float>(0.01 * phi),
                    static_cast<float>(G / 600000), 3, RefSeed(F.S, 61));
            const double sr = 1.5 * RefSs(RefClamp01(2 * (n - 0.3))) + 0.25;
            const double er = 0.5 * F.s2 * sr * std::exp(-std::pow((h - 270000) / 100000, 2));
            const double ev = 0.15 * F.s2 * sr * std::exp(-std::pow((h - 380000) / 80000, 2));
            for (int c = 0; c < 3; ++c) e[c] += 0.35 * m2 * (er * red[c] + ev * violet[c]);
        }

        // Diffuse glow of the main oval below 220 km, peaking at 120 km. The noise sets a patchy
        // share q that shrinks as s2 grows, and the whole term scales with both weights and with
        // m1.
        const double g = P - F.d1;
        const double m1 = RefClamp01(1 + g / 200000) * RefClamp01((F.w1 - g) / 150000);
        if (m1 > 0 && h < 220000) {
            const double n = Fbm(static_cast<float>(A / 90000), static_cast<float>(g / 90000),
                                 static_cast<float>(0.08 * phi), 2, RefSeed(F.S, 71));
            const double c = RefClamp01((n - 0.45) / (0.7 - 0.45));
            const double q = 0.35 * (1 - 0.8 * F.s2);
            const double w = ((0.5 - q) + 2 * q * RefSs(c)) *
                             std::exp(-std::pow((h - 120000) / 25000, 2)) *
                             (0.5 * F.s1 + 0.03 + 2.5 * F.s2) * m1;
            for (int ch = 0; ch < 3; ++ch) e[ch] += w * green[ch];
        }

        // Domain warp: two noise fields shift A and P by up to 160 km each way as their noise
        // spans 0 to 1. A finer field then moves E, the warped distance past the oval edge, by up
        // to 20 km more.
        const float wa = static_cast<float>(A / 220000), wp = static_cast<float>(P / 220000);
        const double nx = Fbm(wa, wp, static_cast<float>(0.035 * phi), 2, RefSeed(F.S, 1));
        const double nz =
            Fbm(wa + 7.7f, wp - 3.1f, static_cast<float>(0.035 * phi), 2, RefSeed(F.S, 2));
        const double A2 = A + 160000 * (2 * nx - 1);
        const double P2 = P + 160000 * (2 * nz - 1);
        const double nw =
            Fbm(static_cast<float>(A2 / 45000 - 0.15 * phi), static_cast<float>(P2 / 45000),
                static_cast<float>(0.35 * phi), 2, RefSeed(F.S, 3));
        const double E = P2 + 40000 * (nw - 0.5) - F.d1;
        double L = 0, fold = 0;
        for (int a2 = 0; a2 < 3; ++a2) {
            const double nk = Fbm(static_cast<float>(0.008 * phi), static_cast<float>(3.7 * a2),
                                  0.5f, 2, RefSeed(F.S, 30 + a2));
            // Arc a2 lies at the fraction arcC of the oval width past its edge, moved by up to
            // 0.06 of the width by slow noise.
            const double ak = E - (arcC[a2] + 0.12 * (nk - 0.5)) * F.w1;
            // The arc's own width adds in quadrature to the step length and the footprint, so
            // coarse steps or wide texels blur a thin arc instead of missing it. Samples beyond
            // 3.5 widths are skipped, where the Gaussian is below exp(-12.25).
            const double sigma = std::sqrt(arcB[a2] * arcB[a2] + 2 * ds * ds + f * f);
            if (std::fabs(ak) > 3.5 * sigma) continue;
            const float nb = Fbm(static_cast<float>(A2 / 350000 + 5.3 * a2 + 0.01 * phi),
                                 static_cast<float>(0.03 * phi), static_cast<float>(a2), 3,
                                 RefSeed(F.S, 50 + a2));
            const double cb = RefClamp01((nb - 0.25f) / (0.6f - 0.25f));
            // The factor arcB / sigma keeps each arc's integral across its width the same however
            // much it is widened; noise along the arc dims it, but never below 0.08 of full.
            const double amp = (arcB[a2] / sigma) * arcG[a2] * std::exp(-std::pow(ak / sigma, 2)) *
                               (0.92 * RefSs(cb) + 0.08);
            L += amp;
            const double nf = Fbm(static_cast<float>(A2 / 120000 + a2),
                                  static_cast<float>(0.05 * phi), 4.2f, 2, RefSeed(F.S, 80 + a2));
            // fold, weighted by each arc's amplitude, later moves the curtains' lower border up or
            // down.
            fold += (nf - 0.5) * amp;
        }
        // Curtains appear only where the arcs add more than 0.003. Their lower border zl sits at
        // 106 km, moved by up to 15 km by fold / L, which stays within -0.5 to 0.5.
        if (L > 0.003) {
            const double zl = 106000 + 30000 * fold / L;
            const double M =
                Fbm(static_cast<float>(A2 / 12000 + 0.35 * phi), static_cast<float>(0.9 * phi),
                    static_cast<float>(E / 120000), 3, RefSeed(F.S, 9));
            const double R =
                Fbm(static_cast<float>(A2 / 3000 + 0.8 * phi), static_cast<float>(1.6 * phi),
                    static_cast<float>(E / 40000), 2, RefSeed(F.S, 13));
            // Two ray patterns, at 12 km and 3 km scales, fade as the footprint grows: the coarse
            // one is full up to 1250 m and gone at 3750 m, the fine one full up to 400 m and gone
            // at 1200 m. Their product is floored at 0.05.
            const double ray =
                std::max(0.05, (1 + 1.3 * (M - 0.5) * RefClamp01(1.5 - f / 2500)) *
                                   (1 + 1.2 * (R - 0.5) * RefClamp01(1.5 - f / 800)));
            // T, the edge softness, is the height one step spans plus the footprint, never less
            // than 6 km. The green term rises as the square of the ramp from zl - T/2 to zl + T/2
            // and decays above zl over 32 km.
            const double T = std::max(std::fabs(std::sin(el)) * 1.5 * ds + f, 6000.0);
            const double be = RefClamp01((h - (zl - T / 2)) / T);
            const double W = 20 * be * be * std::exp(-std::max(h - zl, 0.0) / 32000);
            // Red peaks near 230 km, and a thin violet band lies 1 km below the border.
            const double U = std::exp(-std::pow((h - 230000) / 60000, 2)) * (0.3 * F.s2 + 0.01);
            const double V = std::exp(-std::pow((h - (zl - 1000)) / 3000, 2)) * 0.5 * F.s1;
            for (int c = 0; c < 3; ++c)
                e[c] += (W * green[c] + U * red[c] + V * violet[c]) * ray * L;
        }
        // Each step's emission counts per 100 km of path.
        for (int c = 0; c < 3; ++c) out[c] += e[c] * ds / 100000;
    }
}

// ---------------------------------------------------------------------------------------------
// The frame.

TEST(AuroraFrame, DefaultPlaceLiesAt54DegreesSouthOfAnOvalToTheNorthNorthWest) {
    // At Kp 5 every frame value must match RefFrameOf to rounding, and the oval distances follow
    // from its exact geomagnetic latitude rather than the rounded 54.
    const SkySettings s = AuroraSettings(kDefaultPlace, 5.0);
    const AuroraFrame F = MakeAuroraFrame(s);
    const RefFrame R = RefFrameOf(s);
    EXPECT_NEAR(F.geomagneticLatitude, 54.0, 0.3);
    EXPECT_NEAR(F.geomagneticLatitude, R.gm, 1e-12);
    EXPECT_NEAR(std::atan2(F.sinBearing, F.cosBearing), -0.27, 0.01);
    EXPECT_NEAR(std::atan2(F.sinBearing, F.cosBearing), R.bearing, 1e-12);
    // Kp 5: the main oval from 62.5 to 71 degrees, the high region from 61 to 71.
    EXPECT_NEAR(F.ovalWidth, 8.5 * 111000, 1e-6);
    EXPECT_NEAR(F.highWidth, 10 * 111000, 1e-6);
    EXPECT_NEAR(F.ovalEdge, (62.5 - R.gm) * 111000, 1e-6);
    EXPECT_NEAR(F.highEdge, (61 - R.gm) * 111000, 1e-6);
    EXPECT_NEAR(F.fieldTilt, 1 / (2 * std::tan(R.gm * kDeg)), 1e-12);
    // The observer radius is the ground radius plus 50 m.
    EXPECT_DOUBLE_EQ(F.observerRadius, 6360050.0);
}

TEST(AuroraFrame, WeightsPhaseSeedAndGainFollowTheSettings) {
    // The cases cross each ramp: 0.5 and 3 lie below both, 4.5 is at the start of the strong one,
    // 8 at the end of the moderate one, 8.5 and 9 at full weight, and 12 clamps to 9.
    struct Case {
        double kp, s1, s2;
    };
    const Case cases[] = {
        {0.5, 0.0, 0.0},          {3.0, 0.0, 0.0}, {4.5, RefSs(1.5 / 5), 0.0},
        {5.0, 0.352, 0.04296875},  // ss(0.4) and ss(0.125)
        {8.0, 1.0, RefSs(0.875)}, {8.5, 1.0, 1.0}, {9.0, 1.0, 1.0},
        {12.0, 1.0, 1.0},  // clamped to 9
    };
    for (const Case& c : cases) {
        SkySettings s = AuroraSettings(kDefaultPlace, c.kp);
        s.time = 40.0;
        s.auroraSpeed = 0.5;
        s.seed = -7;
        s.auroraBrightness = 2.0;
        const AuroraFrame F = MakeAuroraFrame(s);
        const RefFrame R = RefFrameOf(s);
        EXPECT_DOUBLE_EQ(F.kp, std::min(9.0, c.kp)) << c.kp;
        EXPECT_NEAR(F.moderateWeight, c.s1, 1e-15) << c.kp;
        EXPECT_NEAR(F.strongWeight, c.s2, 1e-15) << c.kp;
        // 40 * 0.5 is exactly 20 in float, so an exact comparison holds.
        EXPECT_EQ(F.phase, 20.0f);
        EXPECT_EQ(F.noiseSeed, -7 * 71 + 5);
        EXPECT_NEAR(F.gain, R.gain, 1e-15 * R.gain) << c.kp;
        EXPECT_GT(F.gain, (0.35 + 0.65 * F.kp / 9) * 2 * 1.8e-5 * 0.6 * (1 - 1e-12));
        EXPECT_LT(F.gain, (0.35 + 0.65 * F.kp / 9) * 2 * 1.8e-5 * 1.4 * (1 + 1e-12));
        // Each arc centre is its listed position plus the slow noise offset, scaled by the oval
        // width.
        for (int k = 0; k < kAuroraArcCount; ++k) {
            const double nk = Fbm(static_cast<float>(0.008 * 20.0), static_cast<float>(3.7 * k),
                                  0.5f, 2, RefSeed(F.noiseSeed, 30 + k));
            EXPECT_NEAR(F.arcCentre[k], (AuroraArcs[k].position + 0.12 * (nk - 0.5)) * F.ovalWidth,
                        1e-6);
        }
    }
}

TEST(AuroraFrame, EquatorHasTheLargestFieldTiltAndTheSouthLooksTheOtherWay) {
    const AuroraFrame eq = MakeAuroraFrame(AuroraSettings(kEquator, 5.0));
    EXPECT_NEAR(eq.geomagneticLatitude, 0.0, 1e-9);
    // At geomagnetic latitude zero the tilt floor applies: 1 / 0.3.
    EXPECT_DOUBLE_EQ(eq.fieldTilt, 1 / 0.3);

    const SkySettings south = AuroraSettings(kSouth, 5.0);
    const AuroraFrame F = MakeAuroraFrame(south);
    const RefFrame R = RefFrameOf(south);
    ASSERT_LT(F.geomagneticLatitude, -45.0);
    const double dl = kPoleLon - south.longitude;
    const double northward =
        std::atan2(std::cos(kPoleLat) * std::sin(dl),
                   std::sin(kPoleLat) * std::cos(south.latitude) -
                       std::cos(kPoleLat) * std::sin(south.latitude) * std::cos(dl));
    // The southern bearing is the northward one turned by half a turn, so its cosine and sine both
    // change sign.
    EXPECT_NEAR(F.cosBearing, -std::cos(northward), 1e-12);
    EXPECT_NEAR(F.sinBearing, -std::sin(northward), 1e-12);
    // Distances from |gm|.
    EXPECT_NEAR(F.ovalEdge, (62.5 + F.geomagneticLatitude) * 111000, 1e-6);
    EXPECT_NEAR(F.ovalEdge, R.d1, 1e-6);
    EXPECT_NEAR(F.fieldTilt, 1 / (2 * std::tan(-F.geomagneticLatitude * kDeg)), 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Geometry of the march.

TEST(AuroraMarch, JitterIsA24BitFractionUnrelatedBetweenNeighbours) {
    // The jitter must stay in [0, 1) on a 2^24 grid, match RefJitter and differ from its
    // neighbours in both directions.
    double diffSum = 0.0;
    int pairs = 0;
    for (int a = 0; a < 64; ++a) {
        for (int i = 0; i < 256; ++i) {
            const double u = AuroraJitter(i, a);
            ASSERT_GE(u, 0.0);
            ASSERT_LT(u, 1.0);
            const double scaled = u * 16777216.0;
            // u * 2^24 being an integer shows that no bits below the 24th are set.
            ASSERT_EQ(scaled, std::floor(scaled));
            ASSERT_EQ(u, RefJitter(i, a)) << i << " " << a;
            if (i > 0) {
                EXPECT_NE(u, AuroraJitter(i - 1, a));
                diffSum += std::fabs(u - AuroraJitter(i - 1, a));
                ++pairs;
            }
            if (a > 0) {
                EXPECT_NE(u, AuroraJitter(i, a - 1));
            }
        }
    }
    // Unrelated uniform values differ by 1/3 on average; a smooth sequence by far less.
    EXPECT_NEAR(diffSum / pairs, 1.0 / 3.0, 0.02);
}

TEST(AuroraMarch, ShellDistancesOfTheZenithAndTheHorizon) {
    // An argument of 1 gives the distances of a vertical ray, the radius differences; 0 gives
    // those of a horizontal ray, the tangent lengths sqrt(R^2 - r0^2).
    double t0 = 0.0, t1 = 0.0;
    AuroraShellDistances(1.0, t0, t1);
    EXPECT_NEAR(t0, 6450000.0 - 6360050.0, 1e-6);
    EXPECT_NEAR(t1, 6810000.0 - 6360050.0, 1e-6);
    AuroraShellDistances(0.0, t0, t1);
    EXPECT_NEAR(t0, std::sqrt(6450000.0 * 6450000.0 - 6360050.0 * 6360050.0), 1e-6);
    EXPECT_NEAR(t1, std::sqrt(6810000.0 * 6810000.0 - 6360050.0 * 6360050.0), 1e-6);
}

TEST(AuroraMarch, BufferIsHalfTheSkyWithItsMinimumSize) {
    // The buffer is half the image width, never below 64 columns, and a quarter of its own width
    // high: W 130 gives 65 x 16, W 200 gives 100 x 25, and W 64 or 100 give the minimum 64 x 16.
    struct Case {
        int W, aw, ah;
    };
    const Case cases[] = {
        {64, 64, 16}, {100, 64, 16}, {130, 65, 16}, {200, 100, 25}, {4096, 2048, 512}};
    for (const Case& c : cases) {
        const AuroraBuffers b = MakeAuroraBuffers(c.W, c.W / 2);
        for (const AuroraBuffer* one : {&b.buffer, &b.second}) {
            EXPECT_EQ(one->width, c.aw) << c.W;
            EXPECT_EQ(one->height, c.ah) << c.W;
            EXPECT_EQ(Sum(Texels(*one)), 0.0);
        }
        // Two separate buffers of aw x ah RGB texels.
        ASSERT_EQ(b.storage.size(), 2 * static_cast<size_t>(c.aw) * c.ah * 3) << c.W;
        // Both buffers share one storage vector, the second starting at its midpoint.
        EXPECT_EQ(b.buffer.texels, b.storage.data());
        EXPECT_EQ(b.second.texels, b.storage.data() + b.storage.size() / 2);
    }
}

// Texels of the render's march (tied to the plain march bit for bit by the shortcut test) against
// the step-by-step reading above, inside the oval overhead (far north) and low in the north at
// the default place. At a buffer width of 256 the smallest footprint is 2.2 km: too wide for the
// fine rays, and wide enough to keep the edge softness above its 6 km floor. At the default
// export's width of 2048 it is 300 m overhead, where both kinds of rays show, and near the
// horizon the floor sets the softness. At the smallest width (64) the footprints widen the arcs
// until their tails just inside 3.5 effective widths reach lit steps. Both sides round the same
// sums to float: they agree to a few parts in 1e8.
TEST(AuroraMarch, TexelsMatchAnIndependentReadingOfTheMarch) {
    struct Case {
        Place place;
        double kp;
        int aw;  // buffer width
        int row;
        // columnStep thins the columns read, which keeps the wide buffers cheap.
        int columnStep;
    };
    const Case cases[] = {{kFarNorth, 5.0, 256, 3, 5},         {kFarNorth, 5.0, 256, 40, 5},
                          {kDefaultPlace, 8.0, 256, 60, 5},    {kDefaultPlace, 5.0, 256, 63, 5},
                          {kFarNorth, 5.0, 2048, 60, 32},      {kDefaultPlace, 5.0, 2048, 500, 32},
                          {kDefaultPlace, 5.0, 2048, 511, 32}, {kFarNorth, 4.0, 64, 10, 1}};
    int lit = 0;
    for (const Case& c : cases) {
        // The image width is twice the buffer width, so the buffer comes out aw wide.
        const int W = 2 * c.aw;
        const SkySettings s = AuroraSettings(c.place, c.kp, W);
        const AuroraFrame F = MakeAuroraFrame(s);
        const RefFrame R = RefFrameOf(s);
        // Only the case's row is marched and read.
        AuroraBuffers buffers = MakeAuroraBuffers(W, W / 2, false);
        AuroraBuffer& buffer = buffers.buffer;
        // No rotation and no mirror, which RefTexel's azimuths assume.
        const SkyProjection projection{W, W / 2, 0.0, 1.0};
        RenderAuroraRow(F, projection, buffer, c.row);
        for (int i = 0; i < buffer.width; i += c.columnStep) {
            double ref[3];
            RefTexel(R, buffer.width, buffer.height, c.row, i, ref);
            for (int ch = 0; ch < 3; ++ch) {
                const double got = buffer.Row(c.row)[3 * i + ch];
                // A relative tolerance of 1e-6, plus a tiny absolute one so that texels dark on
                // both sides pass.
                EXPECT_NEAR(got, ref[ch], 1e-6 * std::fabs(ref[ch]) + 1e-30)
                    << c.place.name << " kp " << c.kp << " width " << c.aw << " row " << c.row
                    << " col " << i;
            }
            // Counts texels with real green, to show that the cases reach lit parts of the sky.
            if (ref[1] > 1e-3) ++lit;
        }
    }
    EXPECT_GT(lit, 40);  // the cases do reach the curtains
}

// Every shortcut, alone and together, gives the plain march's buffer bit for bit, and the
// skipping ones evaluate noise at fewer steps.
TEST(AuroraMarch, ShortcutsGiveThePlainMarchBitForBit) {
    struct Case {
        Place place;
        double kp;
        int W;
        bool someRows;  // only rows near the zenith, in the middle and near the horizon
    };
    const Case cases[] = {
        {kDefaultPlace, 3.0, 128, false}, {kDefaultPlace, 9.0, 128, false},
        {kFarNorth, 5.0, 128, false},     {kEquator, 9.0, 128, false},
        {kSouth, 7.0, 128, false},        {kDefaultPlace, 6.0, 1024, true},
        {kFarNorth, 5.0, 1024, true},     {kSouth, 9.0, 1024, true},
    };
    const AuroraMarchOptions plain = PlainMarch();
    // Each shortcut alone, all of them in the scalar march, and the lane march as the loader
    // picks it and compiled for each instruction set this CPU runs.
    std::vector<AuroraMarchOptions> variants(5, plain);
    // Variants 0 to 3 each turn on one shortcut over the plain march; variant 4 is the default
    // options with lanes off, the scalar march with every shortcut; then comes one variant per
    // lane target this CPU supports.
    variants[0].valuesPerRender = true;
    variants[1].skipFarSteps = true;
    variants[2].skipWarpedFarSteps = true;
    variants[3].skipFarTexels = true;
    variants[4] = AuroraMarchOptions{};
    variants[4].lanes = false;
    for (AuroraLaneTarget target : {AuroraLaneTarget::kLoaderChoice, AuroraLaneTarget::kAvx512,
                                    AuroraLaneTarget::kAvx2, AuroraLaneTarget::kBaseline}) {
        // Targets this CPU lacks are skipped, so the number of variants depends on the machine.
        if (!AuroraLaneTargetAvailable(target)) continue;
        variants.push_back(AuroraMarchOptions{});
        variants.back().laneTarget = target;
    }
    // At least one lane target must be available, adding to the five scalar variants.
    EXPECT_GE(variants.size(), 6u);

    for (const Case& c : cases) {
        const SkySettings s = AuroraSettings(c.place, c.kp, c.W);
        // Each run builds its own frame, buffers and counters; the projection is rotated by 0.4
        // and mirrored, so the shortcuts meet a rotated view.
        const auto march = [&](const AuroraMarchOptions& options, AuroraMarchCounts* counts) {
            AuroraFrame F = MakeAuroraFrame(s);
            F.march = options;
            F.counts = counts;
            AuroraBuffers buffers = MakeAuroraBuffers(c.W, c.W / 2);
            AuroraBuffer& buffer = buffers.buffer;
            const SkyProjection projection{c.W, c.W / 2, 0.4, -1.0};
            const int ah = buffer.height;
            for (int a = 0; a < ah; ++a) {
                // At W 1024 only four rows are marched: row 2, the middle row, and the third-last
                // and last rows.
                if (!c.someRows || a == 2 || a == ah / 2 || a == ah - 3 || a == ah - 1) {
                    RenderAuroraRow(F, projection, buffer, a);
                }
            }
            return Texels(buffer);
        };
        AuroraMarchCounts plainCounts;
        const std::vector<float> reference = march(plain, &plainCounts);
        for (size_t v = 0; v < variants.size(); ++v) {
            AuroraMarchCounts counts;
            EXPECT_TRUE(SameBits(march(variants[v], &counts), reference))
                << c.place.name << " kp " << c.kp << " W " << c.W << " variant " << v;
            // Every variant must visit the same steps; skipping shortcuts may only lower the
            // number of steps where noise is evaluated.
            EXPECT_EQ(counts.steps.load(), plainCounts.steps.load());
            EXPECT_LE(counts.noiseSteps.load(), plainCounts.noiseSteps.load());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The blurs and the upsampling.

// A zero-filled buffer that owns its texels.
struct SmallBuffer : AuroraBuffer {
    // The base's width, height and texels are set from the owned vector, so the texel pointer
    // refers to this object's storage.
    std::vector<float> storage;
    SmallBuffer(int aw, int ah) : storage(static_cast<size_t>(aw) * ah * 3, 0.0f) {
        width = aw;
        height = ah;
        texels = storage.data();
    }
};

TEST(AuroraBlur, HorizontalWrapsTheColumns) {
    SmallBuffer src(8, 2), dst(8, 2);
    // With kernel 0.25, 0.5, 0.25, the 4 at column 0 becomes 2 there and 1 at columns 1 and 7.
    src.Row(1)[0] = 4.0f;          // column 0, red
    src.Row(1)[3 * 7 + 2] = 8.0f;  // column 7, blue
    src.Row(1)[3 * 3 + 1] = 2.0f;  // column 3, green
    BlurAuroraRowH(src, dst, 1);
    const float* r = dst.Row(1);
    EXPECT_EQ(r[0], 2.0f);
    EXPECT_EQ(r[3 * 1 + 0], 1.0f);
    EXPECT_EQ(r[3 * 7 + 0], 1.0f);  // column 0's left neighbour is column 7
    EXPECT_EQ(r[3 * 7 + 2], 4.0f);
    EXPECT_EQ(r[3 * 0 + 2], 2.0f);  // column 7's right neighbour is column 0
    EXPECT_EQ(r[3 * 6 + 2], 2.0f);
    EXPECT_EQ(r[3 * 2 + 1], 0.5f);
    EXPECT_EQ(r[3 * 3 + 1], 1.0f);
    EXPECT_EQ(r[3 * 4 + 1], 0.5f);
    // The kernel weights sum to 1, so the row's total 4 + 8 + 2 = 14 is kept.
    EXPECT_EQ(Sum(dst.storage), 14.0);
    EXPECT_EQ(Sum(std::vector<float>(dst.Row(0), dst.Row(0) + 24)), 0.0);  // only its row
}

TEST(AuroraBlur, VerticalRepeatsTheZenithAndHorizonRows) {
    SmallBuffer second(4, 5), buf(4, 5);
    second.Row(0)[0] = 4.0f;  // zenith row
    second.Row(4)[5] = 8.0f;  // horizon row, column 1, blue
    second.Row(2)[3] = 2.0f;  // middle row, column 1, red
    // Reads second and writes buf, the reverse of the horizontal pass, as the stage chains them.
    for (int a = 0; a < 5; ++a) BlurAuroraRowV(second, buf, a);
    EXPECT_EQ(buf.Row(0)[0], 3.0f);  // 0.25 * 4 (row 0 again) + 0.5 * 4
    EXPECT_EQ(buf.Row(1)[0], 1.0f);
    EXPECT_EQ(buf.Row(4)[5], 6.0f);  // 0.5 * 8 + 0.25 * 8 (row 4 again)
    EXPECT_EQ(buf.Row(3)[5], 2.0f);
    EXPECT_EQ(buf.Row(1)[3], 0.5f);
    EXPECT_EQ(buf.Row(2)[3], 1.0f);
    EXPECT_EQ(buf.Row(3)[3], 0.5f);
    EXPECT_EQ(Sum(buf.storage), 14.0);
}

TEST(AuroraUpsampling, ABrightTexelInTheLastColumnLightsColumnsNearZero) {
    const int W = 128, H = 64, aw = 64, ah = 16;
    SmallBuffer buf(aw, ah);
    // Every buffer row is lit in its last column, so only the horizontal interpolation and the
    // seam matter.
    for (int a = 0; a < ah; ++a) buf.Row(a)[3 * (aw - 1) + 1] = 1.0f;  // green, last column
    AuroraFrame F;
    F.gain = 3.0;
    const double exposure = 2.0, haze = 0.5;
    const SkyProjection projection{W, H, 0.7, 1.0};
    SkyImage image = testing::BlackSkyImage(W);
    for (int a = 0; a < H / 2; ++a) AddAuroraRow(buf, F, exposure, haze, projection, image, a);
    for (int a : {0, 17, 31}) {
        const double el = kPi / 2 - (a + 0.5) / H * kPi;
        const Vec3 tr = TransmittanceToSpace(
            {std::cos(el) * std::sin(0.7), std::sin(el), std::cos(el) * std::cos(0.7)}, haze);
        // K is exposure times gain times the green transmittance at this row's elevation: what a
        // fully lit texel adds.
        const double K = exposure * 3.0 * tr.y;
        const float* row = image.pixels.data() + static_cast<size_t>(a) * W * 3;
        // Image column c samples buffer position c / 2 - 0.25: column 0 lies a quarter of the
        // way from buffer column 63 (wrapped) to column 0, column 127 three quarters.
        EXPECT_FLOAT_EQ(row[3 * 0 + 1], static_cast<float>(0.25 * K)) << a;
        EXPECT_FLOAT_EQ(row[3 * 127 + 1], static_cast<float>(0.75 * K)) << a;
        EXPECT_FLOAT_EQ(row[3 * 126 + 1], static_cast<float>(0.75 * K)) << a;
        EXPECT_FLOAT_EQ(row[3 * 125 + 1], static_cast<float>(0.25 * K)) << a;
        // Column 1 samples position 0.25 and column 124 position 61.75, both between dark columns.
        EXPECT_EQ(row[3 * 1 + 1], 0.0f) << a;
        EXPECT_EQ(row[3 * 124 + 1], 0.0f) << a;
        EXPECT_EQ(row[3 * 0 + 0], 0.0f) << a;
    }
}

TEST(AuroraUpsampling, RowsInterpolateBetweenBufferRowsAndClamp) {
    const int W = 128, H = 64, aw = 64, ah = 16;
    SmallBuffer buf(aw, ah);
    for (int a = 0; a < ah; ++a) {
        // Red holds the buffer row index, so the added value reveals the interpolated row
        // position.
        for (int i = 0; i < aw; ++i) buf.Row(a)[3 * i] = static_cast<float>(a);  // red = row
    }
    AuroraFrame F;
    F.gain = 1.0;
    const SkyProjection projection{W, H, 0.0, 1.0};
    SkyImage image = testing::BlackSkyImage(W);
    // The image starts at 1 everywhere, so the stage must add to the pixels rather than overwrite
    // them.
    std::fill(image.pixels.begin(), image.pixels.end(), 1.0f);
    for (int a = 0; a < H / 2; ++a) AddAuroraRow(buf, F, 1.0, 0.0, projection, image, a);
    for (int a = 0; a < H / 2; ++a) {
        const double el = kPi / 2 - (a + 0.5) / H * kPi;
        const double tr = TransmittanceToSpace({0.0, std::sin(el), std::cos(el)}, 0.0).x;
        // Image row a samples buffer row a / 2 - 0.25, clamped to [0, 15]: row 0 reads row 0 and
        // row 31 reads row 15.
        const double v = std::clamp((a + 0.5) / 32 * 16 - 0.5, 0.0, 15.0);  // buffer row
        const float* row = image.pixels.data() + static_cast<size_t>(a) * W * 3;
        EXPECT_FLOAT_EQ(row[3 * 40], 1.0f + static_cast<float>(v * tr)) << a;
        // Green texels are zero, so green keeps its starting 1.
        EXPECT_EQ(row[3 * 40 + 1], 1.0f);
    }
}

// Every pixel against the bilinear upsampling as written, on a buffer that is dark but for a
// few texels, each lit in one channel, so that pixels whose four texels are dark lie next to
// pixels with one lit texel in each of the four places. Rows 5 and 12 are lit only at a texel
// that few pixels reach: column 32 (image columns 63 to 66) and column 0 (image columns 0 and
// 127, across the seam). The image holds -0, ordinary values, infinity, NaN and values that the
// addition carries past the float range.
TEST(AuroraUpsampling, PixelsNextToDarkTexelsMatchTheInterpolation) {
    const int W = 128, H = 64, aw = 64, ah = 16;
    SmallBuffer buf(aw, ah);
    const struct {
        int row, column, channel;
        float value;
    } lit[] = {{0, 0, 0, 2.0f},   {3, 10, 1, 5.0f},  {4, 20, 2, 1.5f}, {9, 40, 0, 3.0f},
               {15, 63, 1, 7.0f}, {7, 31, 2, -0.0f}, {5, 32, 0, 4.0f}, {12, 0, 1, 6.0f}};
    for (const auto& t : lit) buf.Row(t.row)[3 * t.column + t.channel] = t.value;
    AuroraFrame F;
    // A gain of 1e30 carries the additions at lit texels past the float range.
    F.gain = 1e30;
    const double exposure = 2.0, haze = 0.3;
    const SkyProjection projection{W, H, 0.4, 1.0};
    SkyImage image = testing::BlackSkyImage(W);
    for (size_t n = 0; n < image.pixels.size(); ++n) {
        const float pattern[] = {-0.0f,
                                 0.25f,
                                 std::numeric_limits<float>::max(),
                                 3.0f,
                                 std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 1e-3f};
        // Seven values repeat across the pixels, and 7 shares no factor with 3 channels, so each
        // value lands in every channel.
        image.pixels[n] = pattern[n % 7];
    }
    const std::vector<float> before(image.pixels);
    for (int a = 0; a < H / 2; ++a) AddAuroraRow(buf, F, exposure, haze, projection, image, a);

    for (int a = 0; a < H / 2; ++a) {
        const double el = kPi / 2 - (a + 0.5) / H * kPi;
        const Vec3 tr = TransmittanceToSpace(
            {std::cos(el) * std::sin(0.4), std::sin(el), std::cos(el) * std::cos(0.4)}, haze);
        const double K[3] = {exposure * F.gain * tr.x, exposure * F.gain * tr.y,
                             exposure * F.gain * tr.z};
        // The row position and its two buffer rows; the lower one is clamped to the last row.
        const double v = std::clamp((a + 0.5) / (H / 2) * ah - 0.5, 0.0, ah - 1.0);
        const int ra = static_cast<int>(v);
        const int rb = std::min(ra + 1, ah - 1);
        for (int c = 0; c < W; ++c) {
            const double uc = (c + 0.5) / W * aw - 0.5;
            const double c0 = std::floor(uc);
            // A negative column position wraps the left texel to the last column, and the right
            // texel wraps by modulo.
            const int cA = c0 < 0.0 ? aw - 1 : static_cast<int>(c0);
            const int cB = (cA + 1) % aw;
            for (int ch = 0; ch < 3; ++ch) {
                const auto at = [&](int r, int col) { return buf.Row(r)[3 * col + ch]; };
                const double fu = uc - c0, fv = v - ra;
                const double t = at(ra, cB) * fu + at(ra, cA) * (1.0 - fu);
                const double b = at(rb, cB) * fu + at(rb, cA) * (1.0 - fu);
                const double added = (t + (b - t) * fv) * K[ch];
                const size_t n = (static_cast<size_t>(a) * W + c) * 3 + ch;
                // The addition is capped at the largest float before conversion and the sum after
                // it. An infinite pixel therefore comes out as the largest float, a NaN stays NaN,
                // and a -0 pixel with a zero addition becomes +0.
                const float expected = std::min(
                    before[n] + static_cast<float>(std::min(added, 3.4028234663852886e38)),
                    std::numeric_limits<float>::max());
                // Compared as bits, so -0, +0 and NaN are told apart.
                EXPECT_EQ(std::bit_cast<uint32_t>(image.pixels[n]),
                          std::bit_cast<uint32_t>(expected))
                    << "row " << a << " column " << c << " channel " << ch;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The stage.

TEST(AuroraStage, NoActivityLeavesTheImageAloneAndAllocatesNoBuffer) {
    // W 128 gives two 64 x 16 buffers of three floats per texel: 24576 bytes in all.
    const size_t bufferBytes = 2 * 64 * 16 * 3 * sizeof(float);  // both buffers, W = 128
    // Zero, negative, minus infinity and NaN activity all count as none.
    for (double kp : {0.0, -1.0, -kInf, kNaN}) {
        const SkySettings s = AuroraSettings(kFarNorth, kp);
        const RenderQuantities q = StageQuantities(s);
        SkyImage image = BlankImage(q, 0.25f);
        const PixelBuffer before = image.pixels;
        // Allocations of the buffers' size are made to fail; a failure count of zero shows that
        // the stage never asked for them.
        testing::ScopedAllocationFailure failure(bufferBytes, -1);
        AddAurora(s, q, image, Pool());
        EXPECT_EQ(failure.Failed(), 0) << kp;
        EXPECT_TRUE(SameBits(image.pixels, before)) << kp;
    }
    // With activity, that allocation is made and its failure leaves the render as an exception.
    testing::ScopedAllocationFailure failure(bufferBytes, -1);
    SkyImage image;
    // The full render must pass the bad_alloc on rather than return an image.
    EXPECT_THROW(RenderSkyImage(AuroraSettings(kFarNorth, 5.0), image, Pool()), std::bad_alloc);
    EXPECT_GE(failure.Failed(), 1);
}

TEST(AuroraStage, ActivityAboveNineRendersAsNineAndBrightnessZeroAddsNothing) {
    SkyImage kp9, kp12, dark, none;
    // Full renders here, so the sky beneath the aurora is included.
    ASSERT_TRUE(RenderSkyImage(AuroraSettings(kDefaultPlace, 9.0), kp9, Pool()));
    ASSERT_TRUE(RenderSkyImage(AuroraSettings(kDefaultPlace, 12.0), kp12, Pool()));
    SkySettings s = AuroraSettings(kDefaultPlace, 9.0);
    s.auroraBrightness = 0.0;
    ASSERT_TRUE(RenderSkyImage(s, dark, Pool()));
    ASSERT_TRUE(RenderSkyImage(AuroraSettings(kDefaultPlace, 0.0), none, Pool()));
    EXPECT_TRUE(SameBits(kp9.pixels, kp12.pixels));
    EXPECT_TRUE(SameBits(dark.pixels, none.pixels));
    // Kp 9 adds more than 1% to the whole image over no aurora.
    EXPECT_GT(Sum(kp9.pixels), Sum(none.pixels) * 1.01);
}

// Where the aurora lies: its green-weighted mean azimuth over the sky, and the brightest
// elevation.
struct AuroraPlaceInSky {
    double azimuth;
    double elevation;
};
AuroraPlaceInSky Locate(const SkyImage& image) {
    // The azimuth comes from a green-weighted sum of unit vectors, so a band across the seam at
    // plus or minus pi averages correctly; the elevation is the centre of the sky row with the
    // largest green sum.
    double sx = 0, sz = 0, best = -1, bestEl = 0;
    for (int a = 0; a < image.height / 2; ++a) {
        double rowSum = 0;
        for (int c = 0; c < image.width; ++c) {
            const double g = image.pixels[(static_cast<size_t>(a) * image.width + c) * 3 + 1];
            const double az = ((c + 0.5) / image.width - 0.5) * kTwoPi;
            sx += g * std::sin(az);
            sz += g * std::cos(az);
            rowSum += g;
        }
        if (rowSum > best) {
            best = rowSum;
            bestEl = kPi / 2 - (a + 0.5) / image.height * kPi;
        }
    }
    return {std::atan2(sx, sz), bestEl};
}

TEST(AuroraStage, OvalLiesLowTowardThePoleOverheadInsideAndSouthInTheSouth) {
    const auto pf = Pool();
    const SkyImage north = StageImage(AuroraSettings(kDefaultPlace, 6.0, 256), pf);
    const AuroraPlaceInSky n = Locate(north);
    // From the default place the aurora lies low, toward the bearing of about -0.27 rad checked in
    // the frame test.
    EXPECT_NEAR(n.azimuth, -0.27, 0.25);
    EXPECT_LT(n.elevation, 25 * kDeg);

    const SkyImage inside = StageImage(AuroraSettings(kFarNorth, 5.0, 256), pf);
    EXPECT_GT(Locate(inside).elevation, 30 * kDeg);

    const SkySettings south = AuroraSettings(kSouth, 7.0, 256);
    const AuroraFrame F = MakeAuroraFrame(south);
    const AuroraPlaceInSky sp = Locate(StageImage(south, pf));
    // The remainder wraps the difference into [-pi, pi] before the comparison.
    EXPECT_NEAR(std::remainder(sp.azimuth - std::atan2(F.sinBearing, F.cosBearing), kTwoPi), 0.0,
                0.25);
    EXPECT_LT(std::cos(std::atan2(F.sinBearing, F.cosBearing)), 0.0);  // toward the south

    // Nothing reaches an observer on the geomagnetic equator even at Kp 9.
    EXPECT_EQ(Sum(StageImage(AuroraSettings(kEquator, 9.0, 256), pf).pixels), 0.0);
}

TEST(AuroraStage, WithoutSpeedTimeChangesNothingAndWithSpeedItAnimates) {
    const auto pf = Pool();
    SkySettings a = AuroraSettings(kFarNorth, 5.0);
    SkySettings b = a;
    // With speed zero the phase is zero at every time, so the images match bit for bit; with speed
    // 1 the two times must differ.
    a.auroraSpeed = b.auroraSpeed = 0.0;
    a.time = 0.0;
    b.time = 1234.5;
    EXPECT_TRUE(SameBits(StageImage(a, pf).pixels, StageImage(b, pf).pixels));
    a.auroraSpeed = b.auroraSpeed = 1.0;
    EXPECT_FALSE(SameBits(StageImage(a, pf).pixels, StageImage(b, pf).pixels));
}

TEST(AuroraStage, LowerHemisphereRowsAreNeverTouched) {
    const SkySettings s = AuroraSettings(kFarNorth, 9.0, 130);  // odd H: 65 rows, 32 of sky
    const RenderQuantities q = StageQuantities(s);
    SkyImage image = BlankImage(q);
    // A repeating pattern, so any write to a ground pixel would show.
    for (size_t n = 0; n < image.pixels.size(); ++n) image.pixels[n] = static_cast<float>(n % 7);
    const PixelBuffer before = image.pixels;
    AddAurora(s, q, image, Pool());
    // Rows from halfH on are ground and must keep their bytes.
    const size_t firstGround = static_cast<size_t>(q.halfH) * q.W * 3;
    EXPECT_TRUE(
        std::equal(before.begin() + firstGround, before.end(), image.pixels.begin() + firstGround));
    // At least one sky pixel must have changed.
    EXPECT_FALSE(std::equal(before.begin(), before.begin() + firstGround, image.pixels.begin()));
}

// The whole stage, with the lane march, its per-render values and its order of rows, against
// the plain march's buffer blurred and added to a blank image by hand with the render's
// exposure and haze, on images rotated and mirrored.
TEST(AuroraStage, GivesTheImageOfThePlainMarchBitForBit) {
    const struct {
        Place place;
        double kp;
        double rotation;
        bool mirror;
    } cases[] = {
        {kDefaultPlace, 5.0, 0.0, false}, {kFarNorth, 5.0, 2.1, true}, {kSouth, 9.0, -0.8, false}};
    const auto pf = Pool();
    for (const auto& c : cases) {
        SkySettings s = AuroraSettings(c.place, c.kp, 256);
        s.rotation = c.rotation;
        s.mirror = c.mirror;
        const RenderQuantities q = StageQuantities(s);
        ASSERT_GT(q.haze, 0.0);  // a haze the upsampling's transmittance shows
        AuroraFrame F = MakeAuroraFrame(s);
        F.march = PlainMarch();
        AuroraBuffers buffers = MakeAuroraBuffers(q.W, q.H);
        AuroraBuffer& buffer = buffers.buffer;
        const int ah = buffer.height;
        // The steps run in the stage's order: march into buffer, blur rows from buffer into
        // second, blur columns back into buffer, then add the sky rows to the image.
        pf(ah, [&](int a) { RenderAuroraRow(F, q.projection, buffer, a); });
        pf(ah, [&](int a) { BlurAuroraRowH(buffer, buffers.second, a); });
        pf(ah, [&](int a) { BlurAuroraRowV(buffers.second, buffer, a); });
        SkyImage byHand = BlankImage(q);
        pf(q.halfH,
           [&](int a) { AddAuroraRow(buffer, F, q.exposure, q.haze, q.projection, byHand, a); });

        // The stage itself, with default options: lanes, shortcuts and per-render values.
        const PixelBuffer image = StageImage(s, pf).pixels;
        EXPECT_TRUE(SameBits(image, byHand.pixels)) << c.place.name;
        EXPECT_GT(Sum(image), 0.0) << c.place.name;
    }
}

TEST(AuroraStage, OneAndEightThreadsGiveTheSameImage) {
    // Rows are computed independently of one another, so the thread count must not change a single
    // bit.
    testing::ThreadPool one(1), eight(8);
    for (const Place& place : {kDefaultPlace, kFarNorth}) {
        const SkySettings s = AuroraSettings(place, 7.0, 256);
        EXPECT_TRUE(SameBits(StageImage(s, one.AsParallelFor()).pixels,
                             StageImage(s, eight.AsParallelFor()).pixels))
            << place.name;
    }
}

// Settings far outside their ranges: the stage finishes, the image stays finite, and each
// value acts as its stated stand-in.
TEST(AuroraStage, BadSettingsGiveFiniteImages) {
    const auto pf = Pool();
    const SkySettings base = AuroraSettings(kFarNorth, 5.0);
    const PixelBuffer reference = StageImage(base, pf).pixels;
    const auto with = [&](auto change) {
        SkySettings s = base;
        change(s);
        return StageImage(s, pf).pixels;
    };
    const auto finite = [](const PixelBuffer& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    // change alters the base settings; when the second function is set, the changed render must
    // equal, bit for bit, the base settings with that function applied instead.
    struct Case {
        const char* name;
        void (*change)(SkySettings&);
        // 0: only finite; 1: the same as the settings with the stand-in of `standIn`.
        void (*standIn)(SkySettings&);
    };
    // Activity too large reads as 9; NaN or negative brightness and speed read as 0; infinite
    // speed reads as time 0, that is, phase 0. Seeds wrap modulo 2^32, with NaN and infinite seeds
    // going to 0. A NaN latitude or infinite longitude gives no aurora. Cases with nullptr need
    // only stay finite.
    const Case cases[] = {
        {"activity inf", [](SkySettings& s) { s.auroraActivity = kInf; },
         [](SkySettings& s) { s.auroraActivity = 9; }},
        {"activity 1e30", [](SkySettings& s) { s.auroraActivity = 1e30; },
         [](SkySettings& s) { s.auroraActivity = 9; }},
        {"brightness NaN", [](SkySettings& s) { s.auroraBrightness = kNaN; },
         [](SkySettings& s) { s.auroraBrightness = 0; }},
        {"brightness -3", [](SkySettings& s) { s.auroraBrightness = -3; },
         [](SkySettings& s) { s.auroraBrightness = 0; }},
        {"brightness inf", [](SkySettings& s) { s.auroraBrightness = kInf; }, nullptr},
        {"brightness 1e30", [](SkySettings& s) { s.auroraBrightness = 1e30; }, nullptr},
        {"brightness 1e300", [](SkySettings& s) { s.auroraBrightness = 1e300; }, nullptr},
        {"speed NaN", [](SkySettings& s) { s.auroraSpeed = kNaN; },
         [](SkySettings& s) { s.auroraSpeed = 0; }},
        {"speed -2", [](SkySettings& s) { s.auroraSpeed = -2; },
         [](SkySettings& s) { s.auroraSpeed = 0; }},
        {"speed inf", [](SkySettings& s) { s.auroraSpeed = kInf; },
         [](SkySettings& s) { s.time = 0; }},  // phase infinite: frozen at 0
        {"speed 1e30", [](SkySettings& s) { s.auroraSpeed = 1e30; }, nullptr},
        {"time NaN", [](SkySettings& s) { s.time = kNaN; }, [](SkySettings& s) { s.time = 0; }},
        {"time 1e9", [](SkySettings& s) { s.time = 1e9; }, nullptr},
        {"time -1e300", [](SkySettings& s) { s.time = -1e300; }, nullptr},
        {"seed NaN", [](SkySettings& s) { s.seed = kNaN; }, [](SkySettings& s) { s.seed = 0; }},
        // 1e30 is a multiple of 2^32: its truncation wraps to 0.
        {"seed 1e30", [](SkySettings& s) { s.seed = 1e30; }, [](SkySettings& s) { s.seed = 0; }},
        {"seed -inf", [](SkySettings& s) { s.seed = -kInf; }, [](SkySettings& s) { s.seed = 0; }},
        {"seed 2^32 + 3", [](SkySettings& s) { s.seed = 4294967299.0; },
         [](SkySettings& s) { s.seed = 3; }},
        {"latitude NaN", [](SkySettings& s) { s.latitude = kNaN; },
         [](SkySettings& s) { s.auroraActivity = 0; }},
        {"longitude inf", [](SkySettings& s) { s.longitude = kInf; },
         [](SkySettings& s) { s.auroraActivity = 0; }},
        {"latitude 4", [](SkySettings& s) { s.latitude = 4.0; }, nullptr},
        {"latitude -1e30", [](SkySettings& s) { s.latitude = -1e30; }, nullptr},
        {"longitude 7", [](SkySettings& s) { s.longitude = 7.0; }, nullptr},
        {"longitude -1e30", [](SkySettings& s) { s.longitude = -1e30; }, nullptr},
    };
    // Each changed render must stay finite.
    for (const Case& c : cases) {
        const PixelBuffer got = with(c.change);
        EXPECT_TRUE(finite(got)) << c.name;
        if (c.standIn) {
            EXPECT_TRUE(SameBits(got, with(c.standIn))) << c.name;
        }
    }
    EXPECT_TRUE(finite(reference));
    // An infinite gain saturates the lit pixels at the largest float instead of overflowing.
    SkySettings bright = base;
    bright.auroraBrightness = kInf;
    // With infinite brightness the lit pixels saturate, so the largest element equals the largest
    // float exactly.
    const PixelBuffer saturated = StageImage(bright, pf).pixels;
    EXPECT_EQ(*std::max_element(saturated.begin(), saturated.end()),
              std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace helio
