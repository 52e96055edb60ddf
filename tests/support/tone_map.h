// Turns a rendered sky into something a person can look at: a tone-mapped 8-bit sRGB PNG next
// to the HDR file itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/sky_image.h"

namespace helio::testing {

// Middle grey: the luminance that AutoExposure maps the sky rows' log-average to.
inline constexpr double kMiddleGrey = 0.18;

// Exposure that maps the log-average luminance of the sky rows to middle grey; the brightest
// percent (sun disc, bright stars) is left out of the average.
double AutoExposure(const SkyImage& image);

// RGB bytes of the whole image: scale, then the Reinhard curve x / (1 + x) per channel, then
// the sRGB transfer curve.
std::vector<uint8_t> ToneMap(const SkyImage& image, double scale);

// Writes basePath + ".hdr" and basePath + ".png" (scale <= 0 picks AutoExposure). False when
// either file cannot be written.
bool WriteSkyLook(const SkyImage& image, const std::string& basePath, double scale = 0.0);

}  // namespace helio::testing
