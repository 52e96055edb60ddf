// The thick cloud sheet (stage 10); its optical depth along the sun's path dims the sunlight
// of the volumetric clouds.
#pragma once

#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

void BlendThickSheet(const SkySettings& settings, RenderQuantities& q, SkyImage& image,
                     const ParallelForFn& parallelFor);

}  // namespace helio
