// The volumetric cloud layer and its lightning (stage 11): set-up of the cloud record, the
// external renderer or the CPU renderer, post-processing and composite, bolts.
#pragma once

#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

// False only when the CPU cloud buffer could not be allocated.
bool RenderVolumetricClouds(const SkySettings& settings, RenderQuantities& q, SkyImage& image,
                            const ParallelForFn& parallelFor);

}  // namespace helio
