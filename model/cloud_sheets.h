// The thin streak and ripple cloud sheets blended into the sky rows (stage 9).
#pragma once

#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

void BlendCloudSheets(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                      const ParallelForFn& parallelFor);

}  // namespace helio
