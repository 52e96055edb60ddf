// Synthetic sky images for tests and benchmarks.
#pragma once

#include "model/sky_image.h"

namespace helio::testing {

// A black image `width` wide and width / 2 high.
SkyImage BlackSkyImage(int width);

// A sky-like image: smooth gradients over elevation and azimuth, a few bright spots (sun-like
// discs), ground rows left at 0. Deterministic.
SkyImage MakeSkyLikeImage(int width);

}  // namespace helio::testing
