// The lit ground below the horizon (stage 12): the irradiance of the finished sky onto a
// horizontal plane, reflected by the ground albedo, faded in from a median-filtered horizon
// row over the first half degree.
#pragma once

#include <vector>

#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

void FillGround(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                const ParallelForFn& parallelFor);

// Horizontal irradiance of the sky rows [0, halfH), each pixel weighted by its solid angle and
// the cosine of its zenith angle: the weighted sum of the per-row channel sums, in row order.
Vec3 SkyIrradiance(const SkyImage& image, int halfH);
Vec3 SkyRowSum(const SkyImage& image, int row);
Vec3 SkyIrradianceFromRowSums(const Vec3* rowSums, int width, int height, int halfH);

// Median-window radius of the horizon filter: about one degree of azimuth, at least 2.
int HorizonWindowRadius(int width);

// One column of the filtered horizon row: the last sky row's value at col, capped at the
// median of the window around it, per channel. Writes horizon[col * 3 .. col * 3 + 2].
void ClampRowToMedian(const SkyImage& image, int halfH, int radius, int col, float* horizon);

// One ground row: fades from the filtered horizon colour into the ground radiance g.
void FillGroundRow(SkyImage& image, int halfH, const float* horizon, const Vec3& g, int i);

}  // namespace helio
