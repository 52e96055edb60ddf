// Slow per-pixel references for the thin cloud sheets, written straight from the sheets'
// definitions (no shared code with the row bodies), and the render state the sheet stages
// start from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/render_quantities.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio::testing {

// The render's state just before stage 9: the quantities of stages 0 and 3 for the settings,
// a smooth synthetic sky-view table (brighter toward the horizon and toward azimuth 0) and a
// sky-like image. No atmosphere is integrated, so building one is quick.
struct SheetScene {
    SkySettings settings;
    RenderQuantities q;
    SkyImage image;
};
SheetScene MakeSheetScene(const SkySettings& settings);

// A view ray of pixel (row, col) of a W x H image against a sheet sphere, and the hit point in
// the wind frame.
struct ReferenceSheetRay {
    bool hit = false;
    Vec3 d;  // view direction
    double t = 0.0;
    Vec3 P;  // hit point, planet centre at the origin
    double mu = 0.0;
    double u = 0.0;  // along the wind, minus the drift
    double v = 0.0;  // across the wind
};
ReferenceSheetRay TraceReferenceSheetRay(const SkySettings& settings, int W, int H, int row,
                                         int col, double altitude, double windOffset);

// The 8 x 16 mean of the sky-view table a sheet sees.
Vec3 ReferenceSheetAmbient(const SkyViewTable& table);

// Henyey-Greenstein with 4 pi written as 12.566371.
double ReferenceHg(double mu, double g);

// The pixel of `image` at (row, col) as RGB doubles.
Vec3 PixelAt(const SkyImage& image, int row, int col);

// The unit direction of an elevation and an azimuth (clockwise from north, x east, z north).
Vec3 Direction(double elevation, double azimuth);

// min(1, max(0, v)); NaN passes.
double Clamp01(double v);

// Whether any component is above 0.
bool Positive(const Vec3& v);

// A sheet seed plus an offset, wrapping.
int32_t Plus(int32_t seed, int32_t offset);

// The seed of the streak and ripple sheets: trunc(seed) * 131 + 7, wrapping.
int32_t SheetSeedOf(double seed);
// The streak sheet's altitude (at least 3000 m) and the sheets' feature scale (at least 0.05).
double StreakAltitudeOf(const SkySettings& s);
double ScaleOf(const SkySettings& s);

// The lights the streak and ripple sheets see: sun and moon at `altitude` (0 where they do not
// light the sheets) and the mean sky.
struct SheetLights {
    Vec3 sun, moon, ambient;
};
SheetLights ReferenceLights(const SheetScene& scene, double altitude);

// The streak and the ripple sheet over pixel (row, col) of the scene, drawn over the colour
// `before`, transcribed from their definitions.
Vec3 ReferenceStreak(const SheetScene& scene, const SheetLights& lights, int row, int col,
                     const Vec3& before);
Vec3 ReferenceRipple(const SheetScene& scene, const SheetLights& lights, int row, int col,
                     const Vec3& before);

// The cases in which a sheet's rows with lane noise must give the bits of its rows with scalar
// noise: a width that leaves a partial block at the end of each row, small features far out,
// and coordinates beyond the lattice's range or NaN. `drawn`: the sheet changes the image.
struct SheetLaneCase {
    int W;
    double time, windSpeed, scale;
    bool drawn;
};
std::vector<SheetLaneCase> SheetLaneCases(double time);

// Every sky pixel (rows 0 .. H/2 - 1) of `after` against reference(row, col, pixel of
// `before`), each channel to 2e-6 of the expected value plus 1e-7: the number of channels
// off, the first five of them described, and the number of pixels the stage changed.
struct SheetPixelComparison {
    int failures = 0;
    std::string firstFailures;
    int changed = 0;
};
using SheetPixelReference = std::function<Vec3(int row, int col, const Vec3& before)>;
SheetPixelComparison CompareSheetPixels(const SheetScene& scene, const SkyImage& before,
                                        const SkyImage& after,
                                        const SheetPixelReference& reference);

}  // namespace helio::testing
