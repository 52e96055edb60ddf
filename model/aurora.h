// Aurora: curtains rendered into a buffer of their own, blurred and added to the sky rows
// (stage 8).
#pragma once

#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

void AddAurora(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
               const ParallelForFn& parallelFor);

}  // namespace helio
