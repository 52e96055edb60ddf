// Post-processing of the rendered cloud buffer and its composite onto the sky image: per-row
// medians that cap the haze colour, the wrap-around blur near the horizon, and the blend of
// cloud light, background and aerial haze with the horizon glow of a distant flash.
#pragma once

#include <cstdint>
#include <vector>

#include "model/sky_image.h"
#include "model/sky_tables.h"

namespace helio {

// Eight times the per-channel median of every upper-hemisphere image row: (H/2) x 3 floats,
// index row * 3 + channel.
struct RowMedianTable {
    std::vector<float> entries;
};

inline constexpr int kRowMedianChannels = 3;
inline constexpr float kRowMedianGain = 8.0f;            // deliberate cap: 8 x the row median
inline constexpr double kHorizonSmoothElevation = 0.06;  // rad above the horizon
inline constexpr double kHorizonGlowTopElevation = 0.8;  // rad; rows above get no glow
inline constexpr double kHorizonGlowMinStrength = 1e-4;
inline constexpr float kHorizonGlowTint[3] = {1.0f, 0.9f, 0.82f};

// One row of the table: 8 x the element of rank W/2 (0-based, ascending) of each channel of
// image row `row`. Allocates its own scratch row.
void SkyRowMedian(const SkyImage& image, RowMedianTable& table, int row);

// The half-width of the horizon blur, in texels: max(1, cloudWidth / 20).
int32_t CloudSmoothingRadius(int32_t cloudWidth);

// Weight of the horizon blur for buffer row `row` of a buffer `cloudHeight` rows high: 0 for
// rows whose texel centres lie above 0.06 rad, rising smoothly to nearly 1 at the horizon.
double HorizonSmoothWeight(int32_t cloudHeight, int row);

// Blends row `row` of the cloud buffer (all five channels) toward its wrap-around box mean over
// 2 * radius + 1 columns, by HorizonSmoothWeight. Reads and writes that row only.
void SmoothCloudHorizonRow(float* cloud, int32_t cloudWidth, int32_t cloudHeight, int32_t radius,
                           int row);

// Everything the composite reads besides the image it writes.
struct CloudCompositeInputs {
    const float* cloud = nullptr;  // cloudWidth x cloudHeight texels of five floats
    int32_t cloudWidth = 0;
    int32_t cloudHeight = 0;
    const RowMedianTable* medians = nullptr;
    const SkyViewTable* skyView = nullptr;
    SkyProjection projection;  // of the image
    double exposure = 0.0;
    double horizonGlowStrength = 0.0;  // 0 = no distant flash
    double horizonGlowAzimuth = 0.0;   // rad
};

// The horizon glow of a distant flash at elevation el and azimuth az, in output units (not
// multiplied by the exposure); 0 without a flash and at 0.8 rad and above.
float HorizonGlow(double strength, double flashAzimuth, double el, double az);

// One channel of the composite, in single precision: the cloud's own light (times the
// exposure) over the background p plus glow seen through transmittance T, plus the haze (the
// sky colour capped by the row median) weighted by the fade F; never below half of the
// background-plus-haze term.
float CompositeCloudChannel(float cloudRadiance, float transmittance, float fade, double sky,
                            float median, float pixel, float tintedGlow, double exposure);

// Composites the cloud buffer onto image row `row` (an upper-hemisphere row), looking the
// buffer up bilinearly with wrapping columns. Writes that image row only.
void CompositeCloudsRow(const CloudCompositeInputs& in, SkyImage& image, int row);

}  // namespace helio
