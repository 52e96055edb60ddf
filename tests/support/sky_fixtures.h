// Synthetic sky images for tests and benchmarks.
#pragma once

#include "model/sky_image.h"

namespace helio::testing {

// A sky-like image: smooth gradients over elevation and azimuth, a few bright spots (sun-like
// discs), ground rows left at 0. Deterministic.
SkyImage MakeSkyLikeImage(int width);

}  // namespace helio::testing
