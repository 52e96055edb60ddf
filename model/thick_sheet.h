// The thick cloud sheet (stage 10): a sheet at 2 to 8 km with an optical depth of its own,
// lit through a forward-peaked phase for the light that crosses it unscattered, a diffuse
// transmission term, the ambient sky and an afterglow after sunset. Its optical depth along
// the sun's path dims the sunlight of the volumetric clouds.
#pragma once

#include <optional>

#include "model/sheet_geometry.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

inline constexpr double kThickMinAltitude = 2000.0;  // m
inline constexpr double kThickMaxAltitude = 8000.0;  // m

// The thick sheet's altitude: 2000 m below 2000 m, at most 8000 m (8000 m for NaN).
double ThickSheetAltitude(double setting);

// The pass inputs: the common sheet inputs plus the sheet's own three.
struct ThickSheetInputs {
    SheetInputs sheet;
    double depthScale = 0.3;  // scale of the optical depth: 9.7 c^2 + 0.3
    double sunSlope = 0.03;   // sunDir.y, at least 0.03
    double afterglow = 0.0;   // 0 .. 1 while the sun is just below the horizon but lights the sheet
};

// The pass of stage 10, or nothing when thickSheetCover is 0 or less.
std::optional<ThickSheetInputs> PrepareThickSheet(const SkySettings& settings,
                                                  const RenderQuantities& q, SkyImage& image);

// Mean optical depth along the sun's path through the sheet, which dims the clouds' direct
// sunlight by exp(-depth): grows with the slant of the path, falls to 0 as the sun reaches
// the horizon (sunEl in radians).
double ThickSheetSunDepth(const ThickSheetInputs& in, double sunElevation);

// 0.45 HG(mu, 0.6) + 0.55 HG(mu, 0.9).
double ThickSheetPhase(double mu);

// The light of a sheet pixel of optical depth J and slant factor mu seen along the unit
// direction d, already weighted by its opacity, and that opacity alpha.
struct ThickSheetShade {
    Vec3 colour;
    double alpha = 0.0;
};
ThickSheetShade ShadeThickSheet(const ThickSheetInputs& in, double J, double mu, const Vec3& d);

// Row body over rows 0 .. H/2 - 1, the columns in blocks of kSheetLanes. Compiled for several
// instruction sets.
void ThickSheetRow(const ThickSheetInputs& in, int row, SheetNoise noise = SheetNoise::kLanes);

// Stage 10: sets q.thickSheetSunDepth (0 without a pass) and blends the sheet into the sky
// rows, one parallel loop over them.
void BlendThickSheet(const SkySettings& settings, RenderQuantities& q, SkyImage& image,
                     const ParallelForFn& parallelFor);

}  // namespace helio
