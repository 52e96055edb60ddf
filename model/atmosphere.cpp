// Optical depths, transmittance and arriving light of the clear atmosphere.
#include "model/atmosphere.h"

#include <algorithm>
#include <cmath>

namespace helio {
namespace {

constexpr double kRayleighPhaseScale = 0.05968310365946075;  // 3 / (16 pi)
constexpr double kMiePhaseScale = 0.1193662073189215;        // 3 / (8 pi)
// Cornette-Shanks terms for g = 0.76: 1 - g^2, 2 + g^2, 1 + g^2, 2 g.
constexpr double kCsOneMinusG2 = 0.4224;
constexpr double kCsTwoPlusG2 = 2.5776;
constexpr double kCsOnePlusG2 = 1.5776;
constexpr double kCsTwoG = 1.52;

}  // namespace

// With d of unit length, |p + t d|^2 = R^2 becomes t^2 + 2bt + (|p|^2 - R^2) = 0, solved in half-b
// form. For example, from kObserverPoint straight up to the top sphere: b = 6360050, disc =
// 6420000^2, so tNear = -12780050 and tFar = 59950 m.
SphereHit IntersectSphere(const Vec3& p, const Vec3& d, double radiusSquared) {
    const double b = Dot(p, d);
    const double disc = b * b - (Dot(p, p) - radiusSquared);
    SphereHit hit;
    if (disc < 0.0) return hit;
    const double s = std::sqrt(disc);
    hit.hit = true;
    hit.tNear = -b - s;
    hit.tFar = s - b;
    return hit;
}

// A negative tNear puts the near hit behind p, so the ray is not blocked by the ground. The
// negated comparison also rejects NaN.
bool RayHitsGround(const Vec3& p, const Vec3& d, double& tGround) {
    const SphereHit g = IntersectSphere(p, d, kGroundRadiusSquared);
    if (!g.hit || !(g.tNear > 0.0)) return false;
    tGround = g.tNear;
    return true;
}

double RayleighDensity(double h) {
    return std::exp(-h / kRayleighScaleHeight);
}

double MieDensity(double h) {
    return std::exp(-h / kMieScaleHeight);
}

// The tent is 1 at 25 km, 0.5 at 17.5 km, and 0 at and beyond 10 km and 40 km.
double OzoneDensity(double h) {
    return std::max(0.0, 1.0 - std::abs(h - kOzonePeakAltitude) / kOzoneHalfWidth);
}

double RayleighPhase(double mu) {
    return kRayleighPhaseScale * (1.0 + mu * mu);
}

double CornetteShanksPhase(double mu) {
    return kMiePhaseScale * kCsOneMinusG2 * (1.0 + mu * mu) /
           (kCsTwoPlusG2 * std::pow(kCsOnePlusG2 - kCsTwoG * mu, 1.5));
}

// Haze extinction is grey and enters all three channels alike. With haze 0, only Rayleigh and
// ozone attenuate.
Vec3 TransmittanceOfDepths(double rayleighDepth, double mieDepth, double ozoneDepth, double haze) {
    const double mieExtinction = kMieExtinctionRatio * kMieScatteringPerHaze * haze;
    const double mie = mieExtinction * mieDepth;
    return {
        std::exp(-(kRayleighScattering.x * rayleighDepth + mie + kOzoneAbsorption.x * ozoneDepth)),
        std::exp(-(kRayleighScattering.y * rayleighDepth + mie + kOzoneAbsorption.y * ozoneDepth)),
        std::exp(-(kRayleighScattering.z * rayleighDepth + mie + kOzoneAbsorption.z * ozoneDepth))};
}

double OpticalDepthToSpace(const Vec3& point, const Vec3& direction, double& rayleighDepth,
                           double& mieDepth, double& ozoneDepth) {
    const double b = Dot(point, direction);
    // Closest approach of the forward ray to the planet centre.
    const double rMin = -b > 0.0 ? Length(point - direction * b) : Length(point);
    // Smoothstep over the shadow band. For example, rMin = kGroundRadius - 8 km gives x =
    // 12000/24000 = 0.5 and factor 0.5.
    const double x =
        std::clamp((rMin - kGroundRadius + kShadowInnerDepth) / kShadowBandWidth, 0.0, 1.0);
    const double factor = x * x * (3.0 - 2.0 * x);
    // The negated test also returns 0 for a NaN factor.
    if (!(factor > 0.0)) return 0.0;

    const double disc = b * b - (Dot(point, point) - kTopRadiusSquared);
    // A negative discriminant means the ray never meets the top sphere, so there is no path to
    // integrate.
    if (disc < 0.0) return 0.0;
    const double L = std::sqrt(disc) - b;
    if (L <= 0.0) return 0.0;

    double depthR = 0.0;
    double depthM = 0.0;
    double depthO = 0.0;
    // Midpoint rule with 8 equal segments; each sample's density is weighted by w.
    const double w = L / kShadowPathSteps;
    for (int i = 0; i < kShadowPathSteps; ++i) {
        const double t = (i + 0.5) * w;
        // Clamping at 0 keeps sample points below the ground, which occur inside the shadow band,
        // at ground-level density.
        const double h = std::max(Length(point + direction * t) - kGroundRadius, 0.0);
        depthR += RayleighDensity(h) * w;
        depthM += MieDensity(h) * w;
        depthO += OzoneDensity(h) * w;
    }
    rayleighDepth = depthR;
    mieDepth = depthM;
    ozoneDepth = depthO;
    return factor;
}

Vec3 TransmittanceToSpace(const Vec3& direction, double haze) {
    const Vec3& o = kObserverPoint;
    const SphereHit top = IntersectSphere(o, direction, kTopRadiusSquared);
    // A ray that misses the top sphere crosses no air.
    if (!top.hit) return {1.0, 1.0, 1.0};
    double tGround = 0.0;
    if (RayHitsGround(o, direction, tGround)) return {0.0, 0.0, 0.0};

    // The observer lies inside the top sphere, so tFar is the distance to where the ray leaves the
    // atmosphere.
    const double L = top.tFar;
    double depthR = 0.0;
    double depthM = 0.0;
    double depthO = 0.0;
    for (int i = 0; i < kObserverPathSteps; ++i) {
        double t = 0.0;
        double ds = 0.0;
        // The segment lengths telescope to L, since the sum of u1^2 - u0^2 over all steps is 1.
        ObserverPathSample(i, L, t, ds);
        const double h = Length(o + direction * t) - kGroundRadius;
        depthR += RayleighDensity(h) * ds;
        depthM += MieDensity(h) * ds;
        depthO += OzoneDensity(h) * ds;
    }
    return TransmittanceOfDepths(depthR, depthM, depthO, haze);
}

Vec3 LightAtSheetAltitude(double altitude, double haze, const Vec3& direction, double intensity) {
    // The point lies on the y axis, directly below or above the observer.
    const Vec3 p{0.0, kGroundRadius + altitude, 0.0};
    double depthR = 0.0;
    double depthM = 0.0;
    double depthO = 0.0;
    const double factor = OpticalDepthToSpace(p, direction, depthR, depthM, depthO);
    if (!(factor > 0.0)) return {0.0, 0.0, 0.0};
    // The transmitted colour is scaled both by the source intensity and by the soft shadow factor.
    return TransmittanceOfDepths(depthR, depthM, depthO, haze) * (intensity * factor);
}

Vec3 LightAtAltitude(const Vec3& direction, double intensity, double altitude, double haze) {
    return LightAtSheetAltitude(altitude, haze, direction, intensity);
}

}  // namespace helio
