// Sun and moon discs: drawn serially into the sky rows after the stars (stages 6 and 7).
#pragma once

#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

void DrawMoon(const SkySettings& settings, const RenderQuantities& q, SkyImage& image);
void DrawSun(const SkySettings& settings, const RenderQuantities& q, SkyImage& image);

}  // namespace helio
