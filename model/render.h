// The sky render driver: one settings record into one full-sphere HDR image, in thirteen
// stages run in order on the calling thread, each spreading its rows over parallelFor.
#pragma once

#include <cstdint>

#include "model/render_quantities.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

// True when the image is complete. False only when memory ran out at the image, the sky-view
// table or the CPU cloud buffer (after the first, the image is empty). Any other failure
// leaves as an exception. parallelFor must not be empty.
bool RenderSkyImage(const SkySettings& settings, SkyImage& image, const ParallelForFn& parallelFor);

// Stage 0's shared quantities for an image of W x H: normalised directions, elevations,
// clamped haze, exposure, moonlight and the sun-up and moon-up gates.
RenderQuantities ComputeRenderQuantities(const SkySettings& settings, int32_t W, int32_t H);

}  // namespace helio
