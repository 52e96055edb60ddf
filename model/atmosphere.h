// The clear atmosphere: a spherical planet with a 60 km shell of air holding Rayleigh
// scatterers, haze (Mie scatterers) and ozone. Optical depths and transmittances of paths to
// space, and the light of the sun or moon that reaches a given altitude.
#pragma once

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

// Lambertian ground albedo seen by the multiple-scattering table only.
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
