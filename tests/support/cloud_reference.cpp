/*
 * Recomputes in single precision, one texel sample at a time, what the cloud renderer makes of an
 * HSCloudParams record, so that tests can compare the two. ShadeCloudSample turns a texel position
 * into a view ray and runs the light-shaft and rain pre-marches below the cloud base. It then
 * marches the layer from coarse to fine steps, calling CombinedDensity for the main, upper and
 * cell fields, and lights dense samples by sun, moon, sky and any lightning channel. Geometry is
 * relative to an eye 2 m above a spherical ground centred kGround below the origin; only the
 * record is read. Agreement scores collected reference–renderer pairs.
 */
#include "tests/support/cloud_reference.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include "model/clouds/noise.h"

namespace helio::reference {
namespace {

constexpr float kGround = 6360000.0f;             // m
constexpr float kEye = 6360002.0f;                // m from the planet centre
constexpr float kEyeSquared = 40449624506368.0f;  // 6,360,002^2 as a float
constexpr float kPiF = 3.14159265f;
constexpr float kFourPiF = 12.566371f;

Vec3f Add(Vec3f a, Vec3f b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3f Sub(Vec3f a, Vec3f b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3f Mul(Vec3f a, float s) {
    return {a.x * s, a.y * s, a.z * s};
}
Vec3f Mul(Vec3f a, Vec3f b) {
    return {a.x * b.x, a.y * b.y, a.z * b.z};
}
float Dot(Vec3f a, Vec3f b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
float Len(Vec3f a) {
    return std::sqrt(Dot(a, a));
}
Vec3f Load(const float v[3]) {
    return {v[0], v[1], v[2]};
}

float Clamp01(float v) {
    if (v < 0.0f) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}
// Smoothstep of the clamped value: 0 at or below 0, 1 at or above 1, 0.5 at 0.5, with zero slope
// at both ends.
float Ss(float v) {
    const float c = Clamp01(v);
    return c * c * (3.0f - 2.0f * c);
}
float Lerp(float a, float b, float t) {
    return a + (b - a) * t;
}
Vec3f Lerp(Vec3f a, Vec3f b, float t) {
    return {Lerp(a.x, b.x, t), Lerp(a.y, b.y, t), Lerp(a.z, b.z, t)};
}
float Min(float a, float b) {
    return a < b ? a : b;
}
float Max(float a, float b) {
    return a > b ? a : b;
}
float Frac(float v) {
    return v - std::floor(v);
}

// Henyey-Greenstein. In single precision 1 + g^2 - 2 g mu cancels to a few digits for the
// forward droplet lobe (g = 0.995, mu near 1: 1 % error); written as (1 - g)^2 + 2 g (1 - mu)
// it keeps them, and the renderer uses that form too.
float HG(float g, float mu) {
    const float d = (1.0f - g) * (1.0f - g) + 2.0f * g * (1.0f - mu);
    // Normalised over the sphere: with g = 0, d = 1 and the result is 1 / (4π) = 0.0796, the
    // isotropic value used by the higher scattering octaves below.
    return (1.0f - g * g) / (kFourPiF * d * std::sqrt(d));
}
float TwoLobe(float mu) {
    // The lobe weights sum to 1, so the mix of a strong forward lobe and a weaker backward one
    // stays normalised.
    return 0.7f * HG(0.8f, mu) + 0.3f * HG(-0.25f, mu);
}

// The base seed and its offsets, with wrap-around.
int32_t BaseSeed(const HSCloudParams& P) {
    // The seed is truncated toward zero and multiplied by 101 in unsigned arithmetic, so large
    // values wrap instead of overflowing: seed 3.7 gives 303, and seed -5 gives -505.
    const uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(P.seed));
    return static_cast<int32_t>(s * 101u);
}
int32_t Seed(int32_t sb, int offset) {
    // Each field adds its own offset to pick a separate noise stream; the addition also wraps in
    // unsigned arithmetic.
    return static_cast<int32_t>(static_cast<uint32_t>(sb) + static_cast<uint32_t>(offset));
}
uint32_t USeed(int32_t sb, int offset) {
    return static_cast<uint32_t>(Seed(sb, offset));
}

float D(const HSCloudParams& P, Vec3f q, bool detail) {
    return CombinedDensity(P, q, Altitude(q), detail);
}

Vec3f Eye() {
    // The planet centre is at (0, -kGround, 0), so this eye lies kEye from it.
    return {0.0f, 2.0f, 0.0f};
}

// Forward distance from the eye to a sphere of radius Rs about the planet centre, -1 when the
// ray misses it.
float SphereHit(Vec3f dir, float Rs) {
    // With the eye at distance kEye on the centre's vertical, the ray meets the sphere at t = -b ±
    // sqrt(b² - (kEye² - Rs²)); while the eye is inside the sphere, the larger root is the forward
    // hit. Looking straight up at a base 1500 m high, under = Rs² and the hit is Rs - kEye = 1498
    // m.
    const float b = kEye * dir.y;
    const float under = b * b - (kEyeSquared - Rs * Rs);
    if (under < 0.0f) return -1.0f;
    return std::sqrt(under) - b;
}

}  // namespace

Vec3f ViewDirection(const HSCloudParams& P, float x, float y) {
    // Row y maps elevation from the zenith at y = 0 down to the horizon at y = height, so rows
    // past height look below it; with height 32, y = 16 is 45 degrees. The centre column looks
    // along azimuthOffset, and azimuthSign -1 mirrors the sweep.
    const float el = kPiF / 2.0f - y / (2.0f * static_cast<float>(P.height)) * kPiF;
    const float az =
        (x / static_cast<float>(P.width) - 0.5f) * P.azimuthSign * (2.0f * kPiF) + P.azimuthOffset;
    return {std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el)};
}

float LayerEntry(const HSCloudParams& P, Vec3f dir) {
    return SphereHit(dir, kGround + P.cloudBase);
}

float ShaftLimit(const HSCloudParams& P, Vec3f dir) {
    // A ray that misses the base, or meets it beyond maxDistance, is limited to maxDistance.
    const float V = LayerEntry(P, dir);
    return V >= 0.0f && V <= P.maxDistance ? V : P.maxDistance;
}

float Extinction(const HSCloudParams& P) {
    // Extinction per metre per unit density, tripled at storm 1: density 1.3 with storm 0 gives
    // 0.065.
    return P.density * 0.05f * (1.0f + 2.0f * P.storm);
}

float Altitude(Vec3f p) {
    // Height above the spherical ground, not above a plane: a point 10 km out horizontally at y =
    // 0 is about 8 m up.
    const Vec3f c{p.x, p.y + kGround, p.z};
    return Len(c) - kGround;
}

float CloudDensity(const HSCloudParams& P, Vec3f pos, float alt, bool detail) {
    // Scale is floored at 0.05 so that the noise frequencies stay finite. Wind shifts the
    // horizontal sample position, and evolution shifts the noise lookups.
    const float s = Max(P.scale, 0.05f);
    const float px = pos.x + P.windX;
    const float pz = pos.z + P.windZ;
    const float ev = P.evolution;
    const int32_t sb = BaseSeed(P);

    // 1. Upper-layer weight.
    const float uw = (1.0f - P.storm) * P.upperAmount;
    // hu stays -1, and only the main layer can hold the point, when the upper weight is zero, as
    // at storm 1 or with no upper amount.
    float hu = -1.0f;
    bool inUpper = false;
    if (uw > 0.0f) {
        hu = (alt - P.upperBase) / P.upperThickness;
        inUpper = 0.0f < hu && hu < 1.0f;
    }
    // 2. Height fraction in the main layer.
    float h = (alt - P.cloudBase) / P.mainThickness;
    // Both layer tests are strict, so a point exactly on a boundary has no density.
    const bool inMain = 0.0f < h && h < 1.0f;
    if (!inMain && !inUpper) return 0.0f;
    // 3. Storm-lowered base.
    if (inMain && P.storm > 0.0f && h < 0.2f) {
        // In the bottom fifth of the main layer, a storm lowers h by up to 0.06 × storm where the
        // noise is low: n of 0.25 or less gives the full drop, and 0.7 or more gives none. A point
        // pushed to h ≤ 0 is then treated as below the main layer.
        const float n = Fbm(px / (1400.0f * s), 0.15f * ev, pz / (1400.0f * s), 3, Seed(sb, 31));
        const float c = Clamp01((1.0f - n - 0.3f) / 0.45f);
        h = h - Ss(c) * (0.06f * P.storm);
        if (h <= 0.0f && !inUpper) return 0.0f;
    }
    // 4. Cover field.
    const float cx = px / (8000.0f * s);
    const float cz = pz / (8000.0f * s);
    const float e = 0.05f * ev;
    const float a = Fbm(2.0f * cx, e, 2.0f * cz - 5.1f, 2, Seed(sb, 43));
    const float b = Fbm(2.0f * cx + 3.7f, e, 2.0f * cz, 2, Seed(sb, 41));
    const float f = Fbm(cx + 0.3f * (b - 0.5f), e, cz + 0.3f * (a - 0.5f), 5, Seed(sb, 3));
    // The cover field maps f from 0.3 to 0.7 onto 0 to 1, while a and b warp where f is read.
    const float cov = Clamp01((f - 0.3f) / 0.4f);
    // 5. Layer amount.
    float A = Clamp01((cov - 0.5f) * 0.8f * (1.0f - P.coverage) + 1.25f * P.coverage);
    // With coverage 0.3, cov 0 gives an amount of 0.095, cov 0.5 gives 0.375 and cov 1 gives
    // 0.655. Coverage 1 gives 1 everywhere, and coverage 0 leaves cloud only where cov exceeds
    // 0.5. A storm then pulls the amount toward clamp(1.6 cov - 0.1) by the fraction 0.7 × storm.
    A = A + 0.7f * P.storm * (Clamp01(1.6f * cov - 0.1f) - A);
    // Points outside the main layer keep A = 0 and go on only for the upper layer.
    if (inMain && h > 0.0f) {
        if (A <= 0.0f && !inUpper) return 0.0f;
    } else {
        A = 0.0f;
        if (!inUpper) return 0.0f;
    }
    // 6. Domain warp.
    const float wq = 3000.0f * s;
    // The two warp offsets lie within ±0.175 and are reused, scaled, by every later noise lookup.
    const float wx = (Fbm(px / wq, alt / wq, pz / wq, 2, Seed(sb, 21)) - 0.5f) * 0.35f;
    const float wz =
        (Fbm(px / wq + 7.3f, alt / wq, pz / wq - 3.1f, 2, Seed(sb, 23)) - 0.5f) * 0.35f;
    // 7. Erosion.
    float E = 0.0f;
    // Erosion is skipped when only the upper layer can contribute.
    if (A > 0.0f) {
        const float q = 1000.0f * s;
        const float ex = px / q + wx;
        const float ey = alt / q - 0.1f * ev;
        const float ez = pz / q + wz;
        const float S = WorleyFbm(ex, ey, ez, Seed(sb, 9));
        const float F = Fbm(0.5f * ex, 0.5f * ey, 0.5f * ez, 3, Seed(sb, 7));
        // E remaps F from the range [S - 1, 1] onto [0, 1].
        E = Clamp01((F - (S - 1.0f)) / (1.0f - (S - 1.0f)));
    }
    // 8. Vertical profile and main density.
    const float tf = Lerp(0.25f + 0.4f * P.overcast, 0.8f, P.storm);
    // p1 rises over the bottom 6 % of the layer and falls from tf to the top. tf is 0.25 in clear
    // weather, up to 0.65 when overcast, and 0.8 at storm 1. p2 is the flatter overcast profile,
    // rising over the bottom 10 % and falling over the top 30 %.
    const float p1 = Ss(h / 0.06f) * Ss((1.0f - h) / (1.0f - tf));
    const float p2 = Ss(h / 0.1f) * Ss((1.0f - h) / 0.3f);
    const float X = E * Lerp(p1, p2, 0.6f * P.overcast);
    // anvil adds storm density near the top, from about h 0.74 to the last 7 %, and only where
    // cover is present.
    const float anvil =
        Ss((h - 0.74f) / 0.12f) * P.storm * Ss((1.0f - h) / 0.07f) * 0.55f * Clamp01(1.5f * cov);
    float m = 0.0f;
    // m keeps only what exceeds 1 - A and rescales it to 0 to 1: with A 0.375, a value must pass
    // 0.625 to count.
    if (A > 0.0f) m = Clamp01((X + anvil - (1.0f - A)) / (1.0f - (1.0f - A)));
    // Z can exceed 1 here; only the final result is clamped.
    float Z = m * A * 6.0f;
    // 9. Upper layer.
    bool haveE2 = false;
    float e2 = 0.0f;
    // The upper and main finishes share this noise, and haveE2 keeps it to at most one evaluation
    // per call.
    auto modulationNoise = [&]() {
        const float q = 450.0f * s;
        return Clamp01(
            (Fbm(px / q + 2.0f * wx, alt / q - 0.3f * ev, pz / q + 2.0f * wz, 2, Seed(sb, 61)) -
             0.3f) /
            0.4f);
    };
    if (inUpper) {
        const float uq = 2500.0f * s;
        const float ux = px / uq + 0.5f * wx;
        const float uy = 0.06f * ev;
        const float uz = pz / uq + 0.5f * wz;
        const float na = Fbm(ux + 4.1f, uy, uz - 2.7f, 2, Seed(sb, 87));
        const float nb = Fbm(ux, uy, uz, 3, Seed(sb, 85));
        const float d = nb - 0.5f;
        const float sq = 320.0f * s;
        const float sx = 3.0f * (na - 0.5f) + 0.8f * px / sq;
        const float sz = pz / sq + 3.0f * d;
        float f1a = 0.0f, f2a = 0.0f, f1b = 0.0f, f2b = 0.0f;
        WorleyF1F2(sx, 0.25f * ev, sz, USeed(sb, 81), f1a, f2a);
        WorleyF1F2(2.3f * sx + 1.7f, 0.5f * ev, 2.3f * sz - 0.9f, USeed(sb, 89), f1b, f2b);
        const float cq = 90.0f * s;
        const float nc =
            Fbm(px / cq + 3.0f * wx, 0.7f * hu - 0.4f * ev, pz / cq + 3.0f * wz, 2, Seed(sb, 83));
        const float streak =
            0.55f * (f2a - f1a) + 0.2f * (1.0f - f1a) + 0.25f * (f2b - f1b) + 0.4f * (nc - 0.5f);
        // More upper amount, cover and noise d lower the streak threshold th, so streaks widen: th
        // is 0.62 at g 0 and -0.05 at g 1.
        const float g = Clamp01(1.25f * uw * Clamp01(1.3f * cov + 0.15f) + 1.4f * d - 0.1f);
        const float th = 0.62f - 0.67f * g;
        const float r = Ss((streak - th) / 0.35f);
        // r ramps up over 0.35 of streak value above th. Stronger streaks get a lower and thicker
        // vertical band, from lo to hi, within the upper layer.
        if (r > 0.0f) {
            const float lo = 0.28f - 0.08f * r;
            const float hi = lo + 0.06f + 0.42f * r;
            const float vert = Ss((hu - lo) / 0.07f) * Ss((hi - hu) / 0.16f);
            e2 = modulationNoise();
            haveE2 = true;
            const float up = (0.3f * Ss(e2) + 0.3f) * vert * r;
            // Where the upper streak beats the clamped main density, it is returned as is,
            // skipping the main finish and the detail erosion.
            if (up > Clamp01(Z)) return up;
        }
    }
    // 10. Main layer finish.
    if (Z <= 0.0f) return 0.0f;
    if (!haveE2) e2 = modulationNoise();
    // M scales density between 0.3 and 1 by the modulation noise, times a factor of 0.75 at the
    // base that reaches 1 at two-thirds of the height.
    float M = (0.7f * Ss(e2) + 0.3f) * (0.75f + 0.25f * Clamp01(1.5f * h));
    // 11. Detail erosion.
    if (detail) {
        const float dq = 150.0f * s;
        const float dg = Clamp01(
            (Fbm(px / dq + 6.0f * wx, alt / dq - 0.8f * ev, pz / dq + 6.0f * wz, 2, Seed(sb, 67)) -
             0.25f) /
            0.45f);
        const float gq = 260.0f * s;
        const float gx = px / gq + 4.0f * wx;
        const float gy = alt / gq - 0.5f * ev;
        const float gz = pz / gq + 4.0f * wz;
        const float dn = 0.55f * (1.0f - WorleyF1(0.4f * gx + 5.3f, 0.4f * gy, 0.4f * gz - 2.9f,
                                                  USeed(sb, 19))) +
                         0.33f * WorleyFbm(gx, gy, gz, Seed(sb, 13)) +
                         0.12f * WorleyFbm(3.1f * gx, 3.1f * gy, 3.1f * gz, Seed(sb, 17));
        // k blends from inverted detail noise at the base to plain detail noise above h 1/6, so
        // the underside erodes differently from the tops.
        const float k = Clamp01(6.0f * h);
        // Detail noise is subtracted with gain 2.2 and the rest doubled; density left at or below
        // 0 is cut off.
        Z = 2.0f * (Z - 2.2f * Lerp(1.0f - dn, dn, k));
        if (Z <= 0.0f) return 0.0f;
        M = M * (0.55f + 0.45f * Ss(dg));
        // Density under 0.5 gets a further billow perturbation, whose effect shrinks to nothing as
        // Z nears 0.5.
        if (Z < 0.5f) {
            const float bq = 45.0f * s;
            const float bx = px / bq + 12.0f * wx;
            const float by = 1.6f * alt / bq - 1.5f * ev;
            const float bz = pz / bq + 12.0f * wz;
            const float q1 = 1.0f - WorleyFbm(bx, by, bz, Seed(sb, 71));
            const float q2 = Fbm(1.3f * bx, by, 1.3f * bz, 2, Seed(sb, 73));
            Z = Z + (Lerp(q2, q1, k) - 0.55f) * 2.4f * (0.5f - Z);
            if (Z <= 0.0f) return 0.0f;
        }
    }
    // 12.
    return Clamp01(Z) * M;
}

// The cell slab spans the first min(mainThickness, 450 m) above the cloud base. Two warped Worley
// patterns give cell edges, a billow noise B roughens them, and a slow regional field H raises the
// amount g in patches. Cells appear where edge passes the threshold th, through the ramp J, and a
// larger J both thickens and lifts the vertical band from bt to tp. Storm 1 or a zero cell amount
// removes them.
float CellCloudDensity(const HSCloudParams& P, Vec3f pos, float alt, bool detail) {
    const float s = Max(P.scale, 0.05f);
    const float px = pos.x + P.windX;
    const float pz = pos.z + P.windZ;
    const float ev = P.evolution;
    const int32_t sb = BaseSeed(P);

    const float cw = (1.0f - P.storm) * P.cellAmount;
    if (cw <= 0.0f) return 0.0f;
    // With mainThickness 1500 the slab is 450 m thick, so hc is 0.5 at 225 m above the base.
    const float hc = (alt - P.cloudBase) / Min(P.mainThickness, 450.0f);
    if (!(0.0f < hc && hc < 1.0f)) return 0.0f;
    const float wq = 4000.0f * s;
    const float u = Fbm(px / wq, 0.06f * ev, pz / wq, 2, Seed(sb, 92));
    const float v = Fbm(px / wq + 4.1f, 0.06f * ev, pz / wq - 2.7f, 2, Seed(sb, 94));
    const float cq = 1400.0f * s;
    const float gx = 0.65f * px / cq + 2.5f * (v - 0.5f);
    const float gz = pz / cq + 2.5f * (u - 0.5f);
    float f1a = 0.0f, f2a = 0.0f, f1b = 0.0f, f2b = 0.0f;
    WorleyF1F2(gx, 0.2f * ev, gz, USeed(sb, 93), f1a, f2a);
    WorleyF1F2(2.5f * gx + 1.3f, 0.4f * ev, 2.5f * gz - 0.7f, USeed(sb, 95), f1b, f2b);
    const float bq = 250.0f * s;
    const float B = Fbm(2.0f * u + px / bq, 0.8f * hc - 0.4f * ev, 2.0f * v + pz / bq,
                        detail ? 3 : 2, Seed(sb, 97));
    const float rq = 12000.0f * s;
    const float H = Fbm(px / rq + 2.3f, 0.04f * ev, pz / rq - 1.1f, 3, Seed(sb, 91));
    const float g = Clamp01(1.6f * (H - 0.5f) + 1.35f * cw - 0.15f);
    const float th = 0.6f - 0.7f * g;
    const float edge =
        0.55f * (f2a - f1a) + 0.2f * (1.0f - f1a) + 0.25f * (f2b - f1b) + 0.45f * (B - 0.5f);
    const float J = Ss((edge - th) / 0.3f);
    if (J <= 0.0f) return 0.0f;
    // At J 1 and B 0.5 the band runs from hc 0.04 to 0.94; as J nears 0, it shrinks toward 0.14 to
    // 0.39.
    const float bt = 0.1f * (1.0f - J) + 0.04f + 0.06f * (B - 0.5f);
    const float tp = bt + 0.25f + 0.65f * J;
    const float vert = Ss((hc - bt) / 0.08f) * Ss((tp - hc) / 0.25f);
    const float oq = 600.0f * s;
    const float o =
        Clamp01((Fbm(px / oq, alt / oq - 0.3f * ev, pz / oq, 2, Seed(sb, 99)) - 0.3f) / 0.4f);
    // The result reaches 1 only at J = 1, with full modulation and in the middle of the band.
    return (0.5f + 0.5f * Ss(o)) * (0.4f + 0.6f * J) * vert * J;
}

float CombinedDensity(const HSCloudParams& P, Vec3f pos, float alt, bool detail) {
    const float main = CloudDensity(P, pos, alt, detail);
    // The negated test also returns the main density when cellAmount is NaN.
    if (!(P.cellAmount > 0.0f)) return main;
    return Max(main, CellCloudDensity(P, pos, alt, detail));
}

float NextUniform(uint32_t& state) {
    // Advances a 32-bit linear congruential state in place and scrambles it. The top 24 bits
    // divided by 2^24 give a float in [0, 1), and every such value is exact.
    state = state * 747796405u + 2891336453u;
    uint32_t w = ((state >> ((state >> 28) + 4u)) ^ state) * 277803737u;
    w = w ^ (w >> 22);
    return static_cast<float>(w >> 8) * (1.0f / 16777216.0f);
}

namespace {

float ClosestPointOnBolt(const HSCloudParams& P, Vec3f p, Vec3f& c) {
    const Vec3f start = Load(P.boltStart);
    const Vec3f e = Sub(Load(P.boltEnd), start);
    const float L2 = Dot(e, e);
    float s = 0.0f;
    // The projection parameter is clamped to the segment, and a segment shorter than 1e-3 m counts
    // as its start point.
    if (L2 > 1e-6f) s = Clamp01(Dot(Sub(p, start), e) / L2);
    c = Add(start, Mul(e, s));
    return Len(Sub(p, c));
}

}  // namespace

// Glow at p falls off with distance d to the channel as exp(-d / 2r) × r / (r + d), then is dimmed
// by the cloud between p and the nearest point of the channel. At d = r the falloff gives 0.61 ×
// 0.5 = 0.30 of boltGlow before occlusion.
float BoltLightAt(const HSCloudParams& P, Vec3f p, float k) {
    Vec3f c;
    const float d = ClosestPointOnBolt(P, p, c);
    const float r = P.boltRadius;
    // Beyond eight radii the glow is taken as zero.
    if (d > 8.0f * r) return 0.0f;
    const float L = Min(d, 4000.0f);
    float nearSum = 0.0f, farSum = 0.0f;
    // The occlusion march runs at most 4000 m toward the channel and is skipped within 5 m, which
    // also keeps the division by d away from zero.
    if (L > 5.0f) {
        const Vec3f u{(c.x - p.x) / d, (c.y - p.y) / d, (c.z - p.z) / d};
        float t0 = 0.0f;
        float boundary = 15.0f;
        // Segments end at 15, 45, 135, 405 and 1215 m, and the sixth runs to L; they stop early
        // once a boundary passes L, so L 100 gives 0–15, 15–45 and 45–100. The first three count
        // as near, and the first two use detail.
        for (int i = 0; i <= 5 && t0 < L; ++i) {
            const float t1 = (i == 5 || boundary > L) ? L : boundary;
            const Vec3f q = Add(p, Mul(u, (t0 + t1) / 2.0f));
            const float add = D(P, q, i < 2) * (t1 - t0);
            if (i < 3) {
                nearSum += add;
            } else {
                farSum += add;
            }
            t0 = t1;
            boundary *= 3.0f;
        }
    }
    // Near density attenuates exponentially while all density only divides, so a thick cloud still
    // passes some glow.
    return P.boltGlow * std::exp(-d / (2.0f * r)) * r / (r + d) * std::exp(-0.12f * k * nearSum) /
           (1.0f + 0.12f * k * (nearSum + farSum));
}

// Sunlit and shadowed haze along the ray below the cloud base, returned as multiples of
// sunLightLow. lit adds in-scattered light, and dark is a negative term for haze that the cloud
// shadows.
Shafts MarchLightShafts(const HSCloudParams& P, Vec3f dir, float limit, float x, float y,
                        uint32_t sampleSeed, float k) {
    const float len = Min(30000.0f, limit);
    // 48 view steps give 24 shaft steps; fewer than 34 view steps give a fixed 16.
    const int n = P.viewSteps >= 34 ? P.viewSteps / 2 : 16;
    const float step = len / static_cast<float>(n);
    // The jitter stream depends on the quarter-texel cell and on the sample seed, so the
    // sub-samples of a texel get different jitter.
    uint32_t state = LatticeHash(static_cast<int32_t>(std::floor(4.0f * x)),
                                 static_cast<int32_t>(std::floor(4.0f * y)),
                                 static_cast<int32_t>(sampleSeed), 4441u);
    const Vec3f sun = Load(P.sunDir);
    const float horizontal = std::sqrt(sun.x * sun.x + sun.z * sun.z) + 1e-6f;
    // perp is horizontal and at right angles to the sun's azimuth; the 1e-6 keeps the division
    // finite with the sun at the zenith.
    const Vec3f perp{-sun.z / horizontal, 0.0f / horizontal, sun.x / horizontal};
    // sun.y is floored at 0.05 so that distances along the sun to the layer stay finite: at most
    // 1500 m / 0.05 = 30 km under a 1500 m base.
    const float sy = Max(sun.y, 0.05f);
    const float phi = HG(0.76f, Dot(sun, dir));
    float Ts = 1.0f, lit = 0.0f, dark = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float u0 = NextUniform(state);
        const float t = (u0 + static_cast<float>(i)) * step;
        const Vec3f p = Add(Mul(dir, t), Eye());
        const float a = Altitude(p);
        // The march ends at the first sample at or above the cloud base.
        if (a >= P.cloudBase) break;
        // hz is this step's haze, thinning with altitude on a 1200 m scale height.
        const float hz = std::exp(-a / 1200.0f) * step;
        const float u1 = NextUniform(state);
        const float u2 = NextUniform(state);
        // The shadow test point moves sideways by a random share of a span that grows with depth
        // below the base. At the ground, under a 1500 m base with sy 0.5, the span is 160 m, so
        // the offset stays within ±80 m.
        const Vec3f q =
            Add(p, Mul(perp, (100.0f + 0.02f * Max(0.0f, P.cloudBase - a) / sy) * (u1 - 0.5f)));
        const float aq = Altitude(q);
        const float vLow = Max(0.0f, (P.cloudBase - aq) / sy);
        float Tsun = 1.0f;
        // A base more than 40 km away along the sun casts no shadow here. Otherwise six jittered
        // samples cover the path from the base up to 8 km into the layer along the sun: vLow 3000
        // and vHigh 6000 give 500 m per sample.
        if (!(vLow > 40000.0f)) {
            const float vHigh = (P.cloudBase + P.cloudExtent - aq) / sy;
            const float span = (Min(vLow + 8000.0f, vHigh) - vLow) / 6.0f;
            float sum = 0.0f;
            for (int j = 0; j < 6; ++j) {
                const float dist = (static_cast<float>(j) + u2) * span + vLow;
                sum += D(P, Add(q, Mul(sun, dist)), false) * span;
            }
            Tsun = std::exp(-k * sum);
        }
        // Both terms are weighted by the haze transmittance so far; Ts then drops by this step's
        // haze plus a small constant extinction.
        lit += Tsun * hz * Ts;
        dark += (1.0f - Tsun) * hz * Ts;
        Ts = Ts * std::exp(-(0.37f * P.hazeExtinction + 1.2e-5f) * hz);
    }
    // Shafts fade in over view directions up to 0.12 in height, so dir.y 0.06 gives half.
    const float f = Ss(dir.y / 0.12f);
    // The lit term's phase is capped at 0.5, while the dark term uses it uncapped.
    const float M = Min(phi, 0.5f) * P.hazeExtinction * P.shaftStrength * lit * f;
    const float K = -0.3f * P.hazeExtinction * phi * dark * f;
    const Vec3f low = Load(P.sunLightLow);
    return {Mul(low, M), Mul(low, K)};
}

// Rain below the base takes 40 fixed steps over at most 30 km. Each step reads the cloud density
// above it at one fifth of the main thickness into the layer, and rain radiance is composited
// front to back with transmittance Tr.
Rain MarchRainShafts(const HSCloudParams& P, Vec3f dir, float limit) {
    const float len = Min(30000.0f, limit);
    const float step = len / 40.0f;
    const Vec3f col =
        Mul(Lerp(Load(P.groundAmbient), Load(P.skyAmbient), 0.45f), 0.8f * P.rainBrightness);
    Rain out;
    float Tr = 1.0f;
    const int32_t rs = Seed(BaseSeed(P), 77);
    // The march stops once rain transmittance falls to 0.01 or the ray reaches the base.
    for (int i = 0; i < 40 && Tr > 0.01f; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) * step;
        const Vec3f p = Add(Mul(dir, t), Eye());
        const float a = Altitude(p);
        if (a >= P.cloudBase) break;
        const float qa = P.cloudBase + 0.2f * P.mainThickness;
        // q keeps p's horizontal position and is raised by qa - a, so its altitude is close to qa
        // without being recomputed.
        const Vec3f q{p.x, p.y + qa - a, p.z};
        const float d = CombinedDensity(P, q, qa, false);
        if (d <= 0.0f) continue;
        const float nz = Fbm((p.x + P.windX) / 90.0f, a / 2500.0f, (p.z + P.windZ) / 90.0f, 2, rs);
        // Rain strength grows from 0.6 at the ground toward 1 at the base, saturates at density
        // 0.4, and varies with noise between 0.55 and 1 times.
        const float Pr =
            (0.6f + 0.4f * Ss(a / P.cloudBase)) * Clamp01(2.5f * d) * P.rain * (0.55f + 0.45f * nz);
        if (Pr <= 0.0f) continue;
        // Pr 0.5 over a 750 m step (30 km / 40) gives att = exp(-0.1125) = 0.894.
        const float att = std::exp(-3e-4f * Pr * step);
        float glow = 0.0f;
        // Near a lightning channel the rain also glows, at 0.3 of the bolt glow with the same
        // distance falloff.
        if (P.boltGlow > 0.0f) {
            Vec3f c;
            const float dist = ClosestPointOnBolt(P, p, c);
            glow = 0.3f * P.boltGlow * std::exp(-dist / (2.0f * P.boltRadius));
        }
        const Vec3f light{col.x + glow, col.y + glow, col.z + glow};
        out.radiance = Add(out.radiance, Mul(light, Tr * (1.0f - att)));
        Tr = Tr * att;
    }
    out.transmittance = Tr;
    return out;
}

namespace {

// Bilinear look-up of the sky-light map for a direction above the horizon.
Vec3f SkyLightAt(const HSCloudParams& P, Vec3f d) {
    // Elevation maps onto 8 rows whose centres sit at half-row offsets, and the row is clamped to
    // [0, 7]: d.y = sin 45° gives row 3.5, blending rows 3 and 4 equally.
    const float row = Max(0.0f, Min(std::asin(Min(d.y, 1.0f)) / (kPiF / 2.0f) * 8.0f - 0.5f, 7.0f));
    const int row0 = static_cast<int>(row);
    const int row1 = row0 + 1 < 7 ? row0 + 1 : 7;
    float alpha = std::atan2(d.x, d.z);
    if (alpha < 0.0f) alpha += 2.0f * kPiF;
    // Azimuth maps onto 16 wrapping columns, measured from +z as in ViewDirection: alpha 0 gives
    // column -0.5, which blends columns 15 and 0 equally.
    const float column = alpha / (2.0f * kPiF) * 16.0f - 0.5f;
    const float fl = std::floor(column);
    const int col0 = ((static_cast<int>(fl) % 16) + 16) % 16;
    const int col1 = (col0 + 1) % 16;
    const float fx = column - fl;
    const float fy = row - static_cast<float>(row0);
    const Vec3f c00 = Load(P.skyLight[row0 * 16 + col0]);
    const Vec3f c01 = Load(P.skyLight[row0 * 16 + col1]);
    const Vec3f c10 = Load(P.skyLight[row1 * 16 + col0]);
    const Vec3f c11 = Load(P.skyLight[row1 * 16 + col1]);
    return Lerp(Lerp(c00, c01, fx), Lerp(c10, c11, fx), fy);
}

}  // namespace

// Writes radiance to v[0..2] and transmittance to v[3]. v[4] holds the part of the cloud's opacity
// that distance fading removes. All five channels are already dimmed by the rain in front.
Texel ShadeCloudSample(const HSCloudParams& P, float x, float y, uint32_t sampleSeed) {
    Texel out;
    // 2. View direction.
    const float el = kPiF / 2.0f - y / (2.0f * static_cast<float>(P.height)) * kPiF;
    // Rows at or past the horizon, and records with no main, upper or cell amount, return out
    // untouched.
    if (el <= 0.0f) return out;
    if (P.coverage <= 0.0f && P.upperAmount <= 0.0f && P.cellAmount <= 0.0f) return out;
    const Vec3f dir = ViewDirection(P, x, y);
    // 3. Layer intersections.
    const float V = LayerEntry(P, dir);
    const float W = SphereHit(dir, kGround + P.cloudBase + P.cloudExtent);
    // inLayer needs the base within maxDistance. coarse then splits the path from the base to the
    // top of the layer, or to maxDistance, into viewSteps steps: straight up through 1500 m to
    // 3000 m with 48 steps, each is about 31 m.
    const bool inLayer = V >= 0.0f && V <= P.maxDistance;
    const float end = Min(W, P.maxDistance);
    const float coarse = inLayer ? (end - V) / static_cast<float>(P.viewSteps) : 0.0f;
    const float k = Extinction(P);
    // 4. Phase functions.
    const Vec3f sun = Load(P.sunDir);
    const Vec3f moon = Load(P.moonDir);
    const float muS = Dot(sun, dir);
    const float muM = Dot(moon, dir);
    float phiS = 0.0f;
    // Final quality lights the sun with the record's Draine and HG mixture. Draft quality uses the
    // fixed two-lobe phase, which the moon always uses.
    if (P.finalQuality != 0) {
        const float w = P.mieWeight;
        const float g = P.mieGDraine;
        const float alpha = P.mieAlpha;
        const float draine =
            HG(g, muS) * (1.0f + alpha * muS * muS) / (1.0f + alpha * (1.0f + 2.0f * g * g) / 3.0f);
        phiS = w * draine + (1.0f - w) * HG(P.mieGHG, muS);
    } else {
        phiS = TwoLobe(muS);
    }
    const float phiM = TwoLobe(muM);
    // 5. Light presence.
    const float sunSum = P.sunLightLow[0] + P.sunLightLow[1] + P.sunLightLow[2] + P.sunLightTop[0] +
                         P.sunLightTop[1] + P.sunLightTop[2];
    // A light counts as present only when its colour sum passes a tiny threshold, so a zero sun or
    // moon colour skips its whole light march.
    const bool sunOn = sunSum > 1e-9f;
    const bool moonOn = P.moonLight[0] + P.moonLight[1] + P.moonLight[2] > 1e-12f;
    // 6. Pre-passes.
    const float limit = ShaftLimit(P, dir);
    Shafts shafts;
    // The shaft pre-pass needs the sun on and no lower than -0.02, plus either shaft strength or
    // haze; the rain pre-pass needs rain.
    if (sunOn && sun.y > -0.02f && (P.shaftStrength > 0.0f || P.hazeExtinction > 0.0f)) {
        shafts = MarchLightShafts(P, dir, limit, x, y, sampleSeed, k);
    }
    Rain rain;
    if (P.rain > 0.0f) rain = MarchRainShafts(P, dir, limit);
    const float Tr = rain.transmittance;
    // 7. No cloud on the ray.
    if (!inLayer) {
        // A ray that never reaches the layer within maxDistance gets only shafts and rain; with no
        // cloud in front, dark is added in full.
        out.v[0] = (shafts.lit.x + shafts.dark.x) * Tr + rain.radiance.x;
        out.v[1] = (shafts.lit.y + shafts.dark.y) * Tr + rain.radiance.y;
        out.v[2] = (shafts.lit.z + shafts.dark.z) * Tr + rain.radiance.z;
        out.v[3] = Tr;
        out.v[4] = 0.0f;
        return out;
    }
    // 8. Main march.
    float t = V + coarse / 2.0f;
    // T is the cloud transmittance, and Tb is a separate one for lightning. runStart marks where
    // the current coarse run began and bounds any backing up.
    float T = 1.0f, Tb = 1.0f;
    bool fine = false;
    float runStart = V;
    float lastEmpty = -1.0f;
    int emptyCount = 0;
    int iteration = 0;
    // The budget counts coarse and fine steps alike: 768 for 48 view steps.
    const int budget = 16 * P.viewSteps;
    Vec3f rad, bolt, S;
    float distSum = 0.0f, weightSum = 0.0f;
    const float lowSun = 1.0f - Ss((sun.y - 0.05f) * 4.0f);
    // The march continues while the view still sees through, or while bolt light can still pass.
    while (iteration < budget && t < end && (T > 0.01f || (P.boltGlow > 0.0f && Tb > 0.02f))) {
        Vec3f p = Add(Mul(dir, t), Eye());
        float a = Altitude(p);
        // In coarse mode the march steps by coarse until it finds density. It then backs up one
        // coarse step, no further than runStart, and resamples in fine mode with detail.
        if (!fine) {
            const float d = CombinedDensity(P, p, a, false);
            if (d > 0.0f) {
                t = Max(t - coarse, runStart);
                fine = true;
                lastEmpty = -1.0f;
                emptyCount = 0;
            } else {
                t = t + coarse;
            }
            ++iteration;
            continue;
        }
        // Fine steps lengthen with distance and as the cloud grows opaque, but never exceed
        // coarse: at t 10 km and T 0.8 the step is max(20, 25) = 25 m, and at T 0.05 it is 100 m.
        const float f = T > 0.5f ? 1.0f : (T > 0.1f ? 2.0f : 4.0f);
        const float ds = Min(coarse, f * Max(20.0f, 0.0025f * t));
        float d = CombinedDensity(P, p, a, true);
        if (d <= 0.0f) {
            emptyCount = emptyCount + 1;
            lastEmpty = t;
            t = t + ds;
            // More than eight empty fine samples in a row return the march to coarse mode from
            // here.
            if (emptyCount > 8) {
                fine = false;
                runStart = t;
            }
            ++iteration;
            continue;
        }
        // After a gap, five halvings between the last empty sample and this one pull t back to the
        // cloud's edge, to within 1/32 of the gap.
        if (lastEmpty >= 0.0f) {
            for (int i = 0; i < 5; ++i) {
                const float mid = (t + lastEmpty) / 2.0f;
                if (D(P, Add(Mul(dir, mid), Eye()), true) > 0.0f) {
                    t = mid;
                } else {
                    lastEmpty = mid;
                }
            }
            p = Add(Mul(dir, t), Eye());
            a = Altitude(p);
            d = CombinedDensity(P, p, a, true);
            // If the density at the bisected point reads zero or NaN, 1e-4 is used so that the
            // step still integrates.
            if (!(d > 0.0f)) d = 1e-4f;
            lastEmpty = -1.0f;
        }
        emptyCount = 0;
        const float sigma = d * k;
        // Once T falls to 0.01, no lighting is computed and only the bolt keeps integrating.
        const bool lit = T > 0.01f;
        if (lit) {
            // 9. Height fraction.
            float hf = 0.0f;
            // hf measures height within the upper layer for points more than 150 m above the main
            // top, and within the whole extent otherwise.
            if (P.upperAmount > 0.0f && a > P.cloudBase + P.mainThickness + 150.0f) {
                hf = (a - P.upperBase) / P.upperThickness;
            } else {
                hf = (a - P.cloudBase) / P.cloudExtent;
            }
            hf = Clamp01(hf);
            S = Vec3f{};
            // 10. Direct light.
            for (int light = 0; light < 2; ++light) {
                if (light == 0 && !sunOn) continue;
                if (light == 1 && !moonOn) continue;
                const Vec3f l = light == 0 ? sun : moon;
                // Sunlight is interpolated from sunLightLow at the base to sunLightTop at the top
                // of the extent; moonlight is one colour.
                const Vec3f C = light == 0 ? Lerp(Load(P.sunLightLow), Load(P.sunLightTop),
                                                  Clamp01((a - P.cloudBase) / P.cloudExtent))
                                           : Load(P.moonLight);
                const float phi = light == 0 ? phiS : phiM;
                const float mu = light == 0 ? muS : muM;
                // L is the path along the light to the layer top when the light is above the
                // horizon, and to the base when it is below. The two blend as l.y goes from 0.01
                // down to -0.012, and the y floors of 0.08 and 0.3 keep L finite. With sun.y 0.5
                // at 2000 m under a 3000 m top, L = 2000 m.
                const float up = (P.cloudBase + P.cloudExtent - a) / Max(l.y, 0.08f);
                const float down = (a - P.cloudBase) / Max(-l.y, 0.3f);
                float L = Lerp(up, down, Ss((0.01f - l.y) / 0.022f));
                // The light path is capped at 4 km, plus 10 km at storm 1.
                L = Max(0.0f, Min(L, 4000.0f + 10000.0f * P.storm));
                float sum = 0.0f;
                float t0 = 0.0f;
                float boundary = 10.0f;
                // Segments end at 10, 30, 90, … m, and the last of lightSteps runs to L: with 4
                // steps and L 2000 they are 0–10, 10–30, 30–90 and 90–2000. The first three use
                // detail.
                for (int j = 0; j < P.lightSteps; ++j) {
                    if (t0 >= L) break;
                    const float t1 = (j == P.lightSteps - 1 || boundary > L) ? L : boundary;
                    sum += (t1 - t0) * D(P, Add(p, Mul(l, (t0 + t1) / 2.0f)), j < 3);
                    t0 = t1;
                    boundary *= 3.0f;
                }
                const float tau = k * sum;
                // blend moves the phase toward isotropic with distance, on a 40 km scale, and as T
                // falls.
                const float blend = std::exp(-t / 40000.0f) * T * T;
                const float psi1 = 0.7f * HG(0.4f, mu) + 0.3f * HG(-0.125f, mu);
                float ms = 0.0f;
                float w = 1.0f;
                float e = 1.0f;
                // Five scattering octaves with weights 1, 0.55, 0.3025, … and optical depth scaled
                // by 1, 0.35, 0.1225, then 0.08. The first octave uses the light's phase, the
                // second a softer two-lobe phase, and the rest the isotropic 0.0796.
                for (int j = 0; j < 5; ++j) {
                    const float psi = j == 0 ? phi : (j == 1 ? psi1 : 0.0796f);
                    ms += std::exp(-tau * e) * (0.0796f + (psi - 0.0796f) * blend) * w;
                    w *= 0.55f;
                    e = Max(e * 0.35f, 0.08f);
                }
                // The first factor dims thin samples, down to 0.4 at sigma 0. The second part adds
                // a term that decays with optical depth, starting at 0.12 for a high sun and 0.06
                // for a low one.
                const float term =
                    ms * (1.0f - 0.6f * std::exp(-120.0f * sigma)) +
                    (0.12f - 0.06f * lowSun) /
                        (1.0f + (0.11f + 0.19f * lowSun) * tau * (1.0f + 4.0f * P.storm));
                S = Add(S, Mul(C, term));
            }
            // 11. Sky light.
            if (P.finalQuality != 0) {
                // Final quality estimates sky light from 8 directions while T exceeds 0.5, and
                // from 2 after that.
                const int nDir = T > 0.5f ? 8 : 2;
                // The random shifts ra and rb depend on the texel and the iteration, and they
                // offset a fixed additive sequence indexed by sampleSeed × 8 + j, so each sample
                // of a texel takes different directions.
                uint32_t state = LatticeHash(static_cast<int32_t>(std::floor(x)),
                                             static_cast<int32_t>(std::floor(y)), iteration, 7919u);
                const float ra = NextUniform(state);
                const float rb = NextUniform(state);
                Vec3f sum;
                for (int j = 0; j < nDir; ++j) {
                    const float m = static_cast<float>(sampleSeed * 8u + static_cast<uint32_t>(j));
                    const float yy = 1.0f - 2.0f * Frac(0.7548777f * m + 0.5f + ra);
                    const float ph = 2.0f * kPiF * Frac(0.5698403f * m + 0.5f + rb);
                    const float sinTheta = yy >= 1.0f ? 0.0f : std::sqrt(1.0f - yy * yy);
                    const Vec3f dj{std::cos(ph) * sinTheta, yy, std::sin(ph) * sinTheta};
                    // yy is uniform in [-1, 1], so the directions are uniform over the sphere;
                    // directions below the horizon get groundAmbient instead of the sky-light map.
                    const Vec3f Lj = yy <= 0.0f ? Load(P.groundAmbient) : SkyLightAt(P, dj);
                    float occ = 0.0f;
                    float t0 = 0.0f;
                    float boundary = 20.0f;
                    // Occlusion segments end at 20, 60, 180, 540, 1620 and 4860 m, and the march
                    // stops when a midpoint lies more than 20 m outside the layer.
                    for (int i = 0; i < 6; ++i) {
                        const float t1 = boundary;
                        const Vec3f q = Add(p, Mul(dj, (t0 + t1) / 2.0f));
                        const float aq = Altitude(q);
                        if (aq > P.cloudBase + P.cloudExtent + 20.0f || aq < P.cloudBase - 20.0f) {
                            break;
                        }
                        occ += (t1 - t0) * CombinedDensity(P, q, aq, i < 2);
                        t0 = t1;
                        boundary *= 3.0f;
                    }
                    const float tauS = k * occ;
                    // The three exponentials sum to 1.75 at zero depth and keep some light through
                    // thick cloud.
                    const float Ts = 0.5f * std::exp(-tauS / 4.0f) + std::exp(-tauS) +
                                     0.25f * std::exp(-tauS / 16.0f);
                    sum = Add(sum, Mul(Lj, Ts));
                }
                S = Add(S, Mul(sum, P.skyLightScale / static_cast<float>(nDir)));
            } else {
                // Draft sky light mixes ground ambient with occluded sky ambient by hm, which
                // rises from 0.15 at the base to 1 at the top and is flatter under storm.
                const float hm = Lerp(0.15f + 0.85f * hf, 0.6f + 0.4f * hf, P.storm);
                float so = 1.0f;
                // Under storm, low points sample density down and outward at 4 azimuths and radii
                // of 120, 480 and 1080 m, weighting each sample by its ring width of 120, 360 or
                // 600 m.
                if (P.storm > 0.0f && hf < 0.3f) {
                    float sum = 0.0f;
                    for (int j = 0; j < 4; ++j) {
                        const float angle = static_cast<float>(j) * (kPiF / 2.0f) + 0.4f;
                        for (int R = 1; R <= 3; ++R) {
                            const float r2 = 120.0f * static_cast<float>(R * R);
                            const Vec3f q = Add(p, Vec3f{0.9f * std::cos(angle) * r2, -0.44f * r2,
                                                         0.9f * std::sin(angle) * r2});
                            sum += D(P, q, false) * 120.0f * static_cast<float>(2 * R - 1);
                        }
                    }
                    so = Lerp(1.0f, 0.15f + 0.85f * std::exp(-0.03f * k * sum), P.storm);
                }
                // Density 30, 150 and 600 m straight above, weighted by 60, 180 and 720 m, sets
                // how much of the sky ambient reaches the sample.
                const float sumU = 60.0f * D(P, Add(p, Vec3f{0.0f, 30.0f, 0.0f}), false) +
                                   180.0f * D(P, Add(p, Vec3f{0.0f, 150.0f, 0.0f}), false) +
                                   720.0f * D(P, Add(p, Vec3f{0.0f, 600.0f, 0.0f}), false);
                const float occ = 1.0f / (1.0f + 0.1125f * k * sumU);
                const float gain =
                    (0.9f * hf + 0.55f * (1.0f - 0.45f * P.storm)) * P.rainBrightness * so;
                const Vec3f ambient =
                    Mul(Lerp(Load(P.groundAmbient), Mul(Load(P.skyAmbient), occ), hm), gain);
                // At storm 1, red is scaled by 0.92 and blue by 1.06.
                const Vec3f tint{1.0f - 0.08f * P.storm, 1.0f, 1.0f + 0.06f * P.storm};
                S = Add(S, Mul(ambient, tint));
            }
        }
        // 12. Integration.
        if (P.boltGlow > 0.0f) {
            // Lightning uses 0.15 of the cloud extinction and its own transmittance Tb, so bolt
            // light can reach the eye from deeper than the view sees.
            const float ab = std::exp(-0.15f * sigma * ds);
            const float g = BoltLightAt(P, p, k);
            const float c = g * Tb * (1.0f - ab) * 1.6f;
            bolt = Add(bolt, Mul(Vec3f{0.85f, 0.9f, 1.0f}, c));
            Tb = Tb * ab;
        }
        if (lit) {
            // Front-to-back compositing; distSum and weightSum give the opacity-weighted mean
            // distance used for fading.
            const float att = std::exp(-sigma * ds);
            rad = Add(rad, Mul(S, T * (1.0f - att)));
            distSum += t * T * (1.0f - att);
            weightSum += T * (1.0f - att);
            T = T * att;
        }
        t = t + ds;
        ++iteration;
    }
    // 13. End composition. The budget ended the loop only when the march would have gone on.
    const bool marching = T > 0.01f || (P.boltGlow > 0.0f && Tb > 0.02f);
    // When the budget ran out inside cloud, in fine mode with the view still open, the remaining
    // transmittance is filled with the last sample's light as if the rest were opaque.
    if (iteration >= budget && t < end && marching && fine) {
        rad = Add(rad, Mul(S, T));
        T = 0.0f;
    } else if (T < 0.02f) {
        // Otherwise a transmittance under 0.02 is snapped to 0.
        T = 0.0f;
    }
    rad = Add(rad, bolt);
    // A ray with no lit density fades by the base distance V. A mean of 35 km with fadeDistance 35
    // km keeps v = e^-1 = 0.37 of the cloud radiance.
    const float mean = weightSum > 0.0f ? distSum / weightSum : V;
    const float v = std::exp(-mean / P.fadeDistance);
    out.v[3] = T * Tr;
    // Shaft light is added in full, but the shadow term only in proportion to T. Everything is
    // then dimmed by the rain transmittance, and the rain radiance is added.
    out.v[4] = (1.0f - v) * (1.0f - T) * Tr;
    out.v[0] = (v * rad.x + shafts.lit.x + T * shafts.dark.x) * Tr + rain.radiance.x;
    out.v[1] = (v * rad.y + shafts.lit.y + T * shafts.dark.y) * Tr + rain.radiance.y;
    out.v[2] = (v * rad.z + shafts.lit.z + T * shafts.dark.z) * Tr + rain.radiance.z;
    return out;
}

// Values are kept in the order added, and where labels a value in the worst-case text.
void Agreement::Add(float ref, float got, std::string where) {
    values_.push_back({ref, got, std::move(where)});
}

// A value's miss is its error measured in tolerances of floor × mean |ref| + relative × |ref|.
// Bit-equal pairs count as exact and skip the test, so +0 against -0 is not exact. With relative
// 1e-5, floor 1e-6 and mean 2, ref 1 with got 1.00002 misses by 2e-5 / 1.2e-5 = 1.67, which is
// outside.
Agreement::Result Agreement::Check(double relative, double floor) const {
    Result r;
    double meanMagnitude = 0.0;
    for (const Value& v : values_) meanMagnitude += std::fabs(static_cast<double>(v.ref));
    if (!values_.empty()) meanMagnitude /= static_cast<double>(values_.size());
    // The 1e-30 keeps the divisor positive when every reference is zero.
    const double absolute = floor * meanMagnitude + 1e-30;
    for (const Value& v : values_) {
        ++r.total;
        if (v.ref != 0.0f) ++r.nonZero;
        if (std::memcmp(&v.ref, &v.got, sizeof v.ref) == 0) {
            ++r.exact;
            continue;
        }
        const double miss = std::fabs(static_cast<double>(v.got) - static_cast<double>(v.ref)) /
                            (absolute + relative * std::fabs(static_cast<double>(v.ref)));
        // A NaN miss fails the comparison, so it counts as outside.
        if (!(miss <= 1.0)) ++r.outside;
        if (!(miss <= r.worst)) {
            r.worst = miss;
            std::ostringstream text;
            text << v.where << ": reference " << std::setprecision(9) << v.ref << ", renderer "
                 << v.got;
            r.worstAt = text.str();
        }
    }
    return r;
}

// Reports the counts, and names the worst value only when one was recorded.
std::string Agreement::Result::Summary() const {
    std::ostringstream text;
    text << exact << " of " << total << " bit-equal, " << outside << " beyond the tolerance, "
         << nonZero << " non-zero";
    if (!worstAt.empty()) text << "; worst " << worst << " tolerances at " << worstAt;
    return text.str();
}

}  // namespace helio::reference
