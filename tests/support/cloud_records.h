// Cloud parameter records for tests and benchmarks of the cloud renderer, filled by hand with
// values like those the cloud stage writes for a clear noon, so that the renderer can be
// exercised without the rest of the sky.
#pragma once

#include "model/clouds/cloud_params.h"
#include "model/sky_settings.h"

namespace helio::testing {

// Cloud cover 0.3 (coverage 0.2316) at 1500 m, 1500 m thick, sun 45 degrees up toward the
// south-east, no moon, no upper layer, cells, storm, rain or flash; a `width` x `height`
// buffer with the CPU's 48 view steps and 4 light steps, one sample per texel, draft quality.
HSCloudParams MakeNoonCloudRecord(int width = 128, int height = 32);

// The record the cloud stage's set-up fills for the settings on the CPU path of a sky image
// `imageWidth` wide, over a smooth made-up sky-view table (brighter toward the horizon and
// with a gentle azimuth ripple) instead of the atmosphere's, which takes long to build.
HSCloudParams MakeStageCloudRecord(const SkySettings& settings, int imageWidth);

}  // namespace helio::testing
