// Sky rows and stars: the projection and star-map check (stage 3), the sky rows of the upper
// hemisphere (stage 4) and the procedural point stars (stage 5).
#pragma once

#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

// Stage 3: projection, halfH, the usable star map and its gain.
void PrepareSkyRows(const SkySettings& settings, RenderQuantities& q);

// Stage 4: writes every pixel of rows [0, halfH).
void ComposeSkyRows(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                    const ParallelForFn& parallelFor);

// Stage 5: splats the procedural star catalogue into the sky rows.
void DrawPointStars(const SkySettings& settings, const RenderQuantities& q, SkyImage& image);

}  // namespace helio
