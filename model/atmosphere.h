// The clear atmosphere: a spherical planet with a 60 km shell of air holding Rayleigh
// scatterers, haze (Mie scatterers) and ozone. Optical depths and transmittances of paths to
// space, and the light of the sun or moon that reaches a given altitude.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/vec3.h"

namespace helio {

// Geometry, in a planet-centred frame whose y axis runs through the observer.
inline constexpr double kGroundRadius = 6360000.0;          // m
inline constexpr double kGroundRadiusSquared = 4.04496e13;  // m^2
inline constexpr double kTopRadius = 6420000.0;             // m, top of the atmosphere
inline constexpr double kTopRadiusSquared = 4.12164e13;     // m^2
inline constexpr double kObserverAltitude = 50.0;           // m above the ground
inline constexpr Vec3 kObserverPoint{0.0, 6360050.0, 0.0};  // m

// Rayleigh scattering (also its extinction: air molecules do not absorb here), per metre at
// the ground, red, green, blue.
inline constexpr Vec3 kRayleighScattering{5.802e-6, 1.3558e-5, 3.31e-5};  // 1/m
inline constexpr double kRayleighScaleHeight = 7994.0;                    // m

// Haze: grey Mie scattering proportional to the haze amount; extinction includes absorption.
inline constexpr double kMieScatteringPerHaze = 2.1e-5;  // 1/m per unit haze
inline constexpr double kMieExtinctionRatio = 1.11;      // extinction / scattering
inline constexpr double kMieScaleHeight = 1200.0;        // m
inline constexpr double kMieAsymmetry = 0.76;            // Cornette-Shanks g

// Ozone: absorption only, in a tent-shaped layer from 10 km to 40 km peaking at 25 km.
inline constexpr Vec3 kOzoneAbsorption{1.5e-6, 1.881e-6, 8.5e-8};  // 1/m at the peak
inline constexpr double kOzonePeakAltitude = 25000.0;              // m
inline constexpr double kOzoneHalfWidth = 15000.0;                 // m

// Lambertian ground albedo seen by the multiple-scattering table only: a deliberate fixed
// value of the model, independent of the ground colour setting.
inline constexpr double kMsGroundAlbedo = 0.2;

// Soft planet shadow: the light fades out between a ray passing 4 km above the ground and one
// passing 20 km below it (closest approach to the planet centre).
inline constexpr double kShadowInnerDepth = 20000.0;  // m below the ground: fully dark
inline constexpr double kShadowBandWidth = 24000.0;   // m, from -20 km to +4 km

// Light sources. The sun's light is fixed; the sun-intensity setting scales only its disc.
inline constexpr double kSunLightIntensity = 20.0;
inline constexpr Vec3 kMoonLightTint{1.0, 0.97, 0.93};  // moonlight colour, red, green, blue

// Sample counts of the path integrals.
inline constexpr int kShadowPathSteps = 8;     // midpoint steps of a path toward the light
inline constexpr int kObserverPathSteps = 32;  // quadratic steps of a path from the observer

// Sample i of a path of length L from the observer, placed quadratically so that samples
// crowd near the observer where the air is densest: distance t, segment length ds.
inline void ObserverPathSample(int i, double L, double& t, double& ds) {
    const double u0 = static_cast<double>(i) / kObserverPathSteps;
    const double u1 = static_cast<double>(i + 1) / kObserverPathSteps;
    t = L * (u0 * u0 + u1 * u1) / 2.0;
    ds = (u1 * u1 - u0 * u0) * L;
}

// Intersections of the ray p + t d (d of unit length) with the centred sphere of squared
// radius radiusSquared: hit when the discriminant is not negative; tNear <= tFar.
struct SphereHit {
    bool hit = false;
    double tNear = 0.0;
    double tFar = 0.0;
};
SphereHit IntersectSphere(const Vec3& p, const Vec3& d, double radiusSquared);

// The ray from p along d ends on the ground: it meets the ground sphere ahead of p.
// On true, tGround is the distance to that point.
bool RayHitsGround(const Vec3& p, const Vec3& d, double& tGround);

// Density profiles over altitude h in m: Rayleigh, Mie and the ozone tent (0 to 1).
double RayleighDensity(double h);
double MieDensity(double h);
double OzoneDensity(double h);

// Phase functions of mu, the cosine between view and light directions, per steradian.
double RayleighPhase(double mu);
double CornetteShanksPhase(double mu);  // the haze's, g = kMieAsymmetry

// exp(-(betaR * rayleighDepth + 1.11 * 2.1e-5 * haze * mieDepth + betaO * ozoneDepth)) per
// channel; the depths are density-weighted lengths in m.
Vec3 TransmittanceOfDepths(double rayleighDepth, double mieDepth, double ozoneDepth, double haze);

// Optical depths from point (inside the shell) along the unit direction to the top of the
// atmosphere, 8 midpoint samples. Returns the soft planet-shadow factor in [0, 1]; when it
// returns 0 the light is absent and the three depths are left unwritten.
double OpticalDepthToSpace(const Vec3& point, const Vec3& direction, double& rayleighDepth,
                           double& mieDepth, double& ozoneDepth);

// 2^(j/64) for j = 0..63, correctly rounded: the table of FastExp.
inline constexpr double kExp2Fraction[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

// Cody-Waite reduction of x to x = k step + r, |r| <= step/2, where step = stepHi + stepLo and
// stepHi has few enough bits for k stepHi to be exact. The integer k is held in the low
// mantissa bits of shifted, as 2^51 + k.
struct ReducedArgument {
    double shifted;
    double r;
};
inline ReducedArgument ReduceArgument(double x, double invStep, double stepHi, double stepLo) {
    constexpr double kRoundShift = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer
    const double shifted = x * invStep + kRoundShift;
    const double k = shifted - kRoundShift;
    return {shifted, (x - k * stepHi) - k * stepLo};
}

// exp(x) for x in [-708, 709], for the inner loops of the lookup tables where the argument is
// known to lie there (the densities): branch-free and inlined. x = (64 m + j) ln2/64 + r with
// |r| <= ln2/128, exp(x) = 2^m 2^(j/64) p(r) with a degree-4 Taylor polynomial; relative
// error below 1e-13. Outside that range the result is meaningless; NaN stays NaN.
inline double FastExpInRange(double x) {
    constexpr double kSixtyFourOverLn2 = 92.33248261689366;
    constexpr double kLn2Over64Hi = 0.01083042469326756;     // 32 significant bits
    constexpr double kLn2Over64Lo = 2.9815858269852933e-12;  // ln2/64 - kLn2Over64Hi
    const ReducedArgument a = ReduceArgument(x, kSixtyFourOverLn2, kLn2Over64Hi, kLn2Over64Lo);
    const double r = a.r;
    double p = 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // j = k mod 64 is in the lowest six bits, and the next twelve give m = floor(k / 64) modulo
    // 2^12, added straight into the exponent field of 2^(j/64) (wrapping modulo 2^64 is the
    // two's complement of a negative m).
    const uint64_t bits = std::bit_cast<uint64_t>(a.shifted);
    const uint64_t scaled =
        std::bit_cast<uint64_t>(kExp2Fraction[bits & 63u]) + ((bits >> 6) << 52);
    return p * std::bit_cast<double>(scaled);
}

// exp(x) for x in [-708, 709] in loops over vector lanes: x = k ln2 + r with |r| <= ln2/2 and
// a degree-11 Taylor polynomial, relative error below 1e-14. It reads no table: a table read
// per lane is a gather, which keeps the baseline and AVX2 builds from vectorising. Outside
// that range the result is meaningless; NaN stays NaN.
inline double VectorExpInRange(double x) {
    constexpr double kInvLn2 = 1.4426950408889634;
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits
    constexpr double kLn2Lo = 1.90821492927058770002e-10;  // ln2 - kLn2Hi
    const ReducedArgument a = ReduceArgument(x, kInvLn2, kLn2Hi, kLn2Lo);
    const double r = a.r;
    double p = 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // The lowest twelve bits of k plus the bias are the exponent field of 2^k.
    const uint64_t bits = std::bit_cast<uint64_t>(a.shifted);
    return p * std::bit_cast<double>((bits + 1023u) << 52);
}

// exp(x) for every x from an in-range form, with the range handled by value selects, not
// branches: below -708 it gives 0 (std::exp would give a subnormal), above 709 infinity.
template <double (*ExpInRange)(double)>
inline double ExpOfAnyArgument(double x) {
    const double e = ExpInRange(x < -708.0 ? -708.0 : (709.0 < x ? 709.0 : x));  // NaN passes
    const double low = x < -708.0 ? 0.0 : e;
    return x > 709.0 ? std::numeric_limits<double>::infinity() : low;
}

inline double FastExp(double x) {
    return ExpOfAnyArgument<FastExpInRange>(x);
}
inline double VectorExp(double x) {
    return ExpOfAnyArgument<VectorExpInRange>(x);
}

// TransmittanceOfDepths with FastExp.
inline Vec3 TransmittanceOfDepthsFast(double rayleighDepth, double mieDepth, double ozoneDepth,
                                      double haze) {
    const double mie = kMieExtinctionRatio * kMieScatteringPerHaze * haze * mieDepth;
    return {
        FastExp(-(kRayleighScattering.x * rayleighDepth + mie + kOzoneAbsorption.x * ozoneDepth)),
        FastExp(-(kRayleighScattering.y * rayleighDepth + mie + kOzoneAbsorption.y * ozoneDepth)),
        FastExp(-(kRayleighScattering.z * rayleighDepth + mie + kOzoneAbsorption.z * ozoneDepth))};
}

// OpticalDepthToSpace with FastExp, the sample radius taken as sqrt(|p|^2 + 2 t b + t^2) and
// the divisions in the loop as products with reciprocals: the same shadow factor, path and
// clamps, depths agreeing to about 1e-13 relative. For the table builders, which call it
// millions of times.
inline double OpticalDepthToSpaceFast(const Vec3& point, const Vec3& direction,
                                      double& rayleighDepth, double& mieDepth, double& ozoneDepth) {
    constexpr double kInvRayleighH = 1.0 / kRayleighScaleHeight;
    constexpr double kInvMieH = 1.0 / kMieScaleHeight;
    constexpr double kInvOzoneHalfWidth = 1.0 / kOzoneHalfWidth;
    const double b = Dot(point, direction);
    const double pp = Dot(point, point);
    const double rMin = -b > 0.0 ? Length(point - direction * b) : std::sqrt(pp);
    const double x =
        std::clamp((rMin - kGroundRadius + kShadowInnerDepth) / kShadowBandWidth, 0.0, 1.0);
    const double factor = x * x * (3.0 - 2.0 * x);
    if (!(factor > 0.0)) return 0.0;
    const double disc = b * b - (pp - kTopRadiusSquared);
    if (disc < 0.0) return 0.0;
    const double L = std::sqrt(disc) - b;
    if (L <= 0.0) return 0.0;

    const double w = L / kShadowPathSteps;
    const double twoB = 2.0 * b;
    double depthR = 0.0;
    double depthM = 0.0;
    double depthO = 0.0;
    for (int i = 0; i < kShadowPathSteps; ++i) {
        const double t = (i + 0.5) * w;
        const double h = std::max(std::sqrt(pp + t * (twoB + t)) - kGroundRadius, 0.0);
        depthR += FastExpInRange(-h * kInvRayleighH);  // h in [0, 60 km]
        depthM += FastExpInRange(-h * kInvMieH);
        depthO += std::max(0.0, 1.0 - std::abs(h - kOzonePeakAltitude) * kInvOzoneHalfWidth);
    }
    rayleighDepth = depthR * w;
    mieDepth = depthM * w;
    ozoneDepth = depthO * w;
    return factor;
}

// Transmittance from the observer point to space along a unit direction; (0, 0, 0) when the
// ray ends on the ground.
Vec3 TransmittanceToSpace(const Vec3& direction, double haze);

// Light of the given intensity from a source in the unit direction as it arrives at the point
// altitude metres above the ground below the observer, dimmed by the air and the planet's
// soft shadow. The two forms compute the same; they differ only in argument order, so a
// caller can bind the render's haze (cloud stage) or a sheet's altitude and haze (sheets).
Vec3 LightAtAltitude(const Vec3& direction, double intensity, double altitude, double haze);
Vec3 LightAtSheetAltitude(double altitude, double haze, const Vec3& direction, double intensity);

}  // namespace helio
