// Sky rows and stars: the projection and star-map check (stage 3), the sky rows of the upper
// hemisphere (stage 4) and the procedural point stars (stage 5).
#pragma once

#include <vector>
#include "model/airglow.h"  // Airglow, which the cloud stage shares
#include "model/sky_image.h"

#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

// Stage 3: projection, halfH, the usable star map and its gain.
void PrepareSkyRows(const SkySettings& settings, RenderQuantities& q);

// Stage 4: writes every pixel of rows [0, halfH), one ComposeSkyRow per row.
void ComposeSkyRows(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                    const ParallelForFn& parallelFor);

// What every sky row shares: each column's azimuth with its sine and cosine, and the sine and
// cosine of the observer's latitude.
struct SkyRowColumns {
    std::vector<double> azimuth;
    std::vector<double> sinAzimuth;
    std::vector<double> cosAzimuth;
    double sinLatitude = 0.0;
    double cosLatitude = 1.0;
};
SkyRowColumns MakeSkyRowColumns(const SkySettings& settings, const RenderQuantities& q);

// One sky row: sky-view radiance plus airglow plus, with a usable star map, the map dimmed by
// the air, times the exposure. Overwrites that row of the image and touches nothing else.
void ComposeSkyRow(const SkySettings& settings, const RenderQuantities& q,
                   const SkyRowColumns& columns, SkyImage& image, int row);

// Bilinear RGB sample of an equirectangular map (row 0 at declination +90 degrees, right
// ascension growing to the left from 0 at the centre column). The map must be usable: width
// and height at least 1 and width * height * 3 floats. A map of one row is sampled along that
// row alone. Non-finite angles give black.
Vec3 SampleStarMap(const StarMap& map, double rightAscension, double declination);

// Stage 5: splats the procedural star catalogue into the sky rows, serially.
void DrawPointStars(const SkySettings& settings, const RenderQuantities& q, SkyImage& image);

}  // namespace helio
