// Slow per-pixel references for the thin cloud sheets, written straight from the sheets'
// definitions (no shared code with the row bodies), and the render state the sheet stages
// start from.
#pragma once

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

}  // namespace helio::testing
