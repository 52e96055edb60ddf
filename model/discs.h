// Sun and moon discs, drawn serially into the sky rows after the stars (stages 6 and 7). Both
// are supersampled around the body and seen through the refraction of the air; the moon is a
// lit, textured sphere with its phase, the sun a limb-darkened disc.
#pragma once

#include <span>
#include <vector>

#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

inline constexpr double kSunRadius = 0.004652;  // rad, angular radius at sunSize 1
inline constexpr double kMoonRadius = 0.00452;  // rad, angular radius at moonSize 1
inline constexpr double kMinDiscSize = 0.05;    // smallest size factor of either disc

// Adds one disc to the sky rows of pixels (W * H RGB triples of projection, row 0 at the
// zenith): the body in the true unit direction, of angular radius radius, with radiance colour
// times profile. Each pixel of a window around the refracted body takes 4 x 4 subsamples;
// subsamples below the horizon receive nothing. Pixels of another size draw nothing.
void DrawDisc(std::span<float> pixels, const SkyProjection& projection, const Vec3& direction,
              double radius, const Vec3& colour, const DiscProfileFn& profile);

// The moon as seen this render: its disc and selenographic frame, the illuminating direction
// in that frame, and the phase terms. Built once per moon stage, read-only afterwards.
struct MoonFrame {
    Vec3 V;      // from the moon toward the observer
    Vec3 right;  // disc tangent axes, as DrawDisc's
    Vec3 up;
    Vec3 north;  // selenographic axes
    Vec3 east;
    Vec3 L;  // direction of the sunlight falling on the moon
    double earthshine = 0.0;
    double surge = 1.0;            // opposition surge, 1 at full moon
    const StarMap* map = nullptr;  // the moon map, or null for the built-in table
};

// moon and sun are unit directions, phase the illuminated fraction in [0, 1], latitude the
// observer's (it sets where the moon's north points on the sky).
MoonFrame MakeMoonFrame(const Vec3& moon, const Vec3& sun, double phase, double latitude,
                        const StarMap* moonMap);

// The moon's disc profile at (x, y) of the unit disc: Lommel-Seeliger shading of the albedo,
// with the opposition surge and earthshine; -1 outside the disc.
double ShadeMoonDisc(const MoonFrame& frame, double x, double y);

// Linear limb darkening: 1 at the centre, 0.4 at the limb; -1 outside the disc.
double SunLimbDarkening(double x, double y);

// Surface albedo at selenographic longitude and latitude, rad: the moon map's nearest texel
// relative to its mean luminance, raised to 0.7, or the built-in table, bilinear. A map that
// is not usable (no texels, or a pixel count other than width * height * 3) counts as none.
double MoonAlbedo(const StarMap* map, double longitude, double latitude);

// Size factor of a disc at elevation rad: 1 + horizonEnlargement at and below the horizon,
// easing to 1 at 20 degrees and above. The moon grows by the same law.
double SunDiscHorizonScale(double elevation, double horizonEnlargement);

void DrawMoon(const SkySettings& settings, const RenderQuantities& q, SkyImage& image);
void DrawSun(const SkySettings& settings, const RenderQuantities& q, SkyImage& image);

}  // namespace helio
