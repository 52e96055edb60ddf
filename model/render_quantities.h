// The quantities of one render that several stages share. They live for one call of
// RenderSkyImage and are written only by the stage that owns each of them.
#pragma once

#include <cstdint>
#include <memory>

#include "model/lightning_channel.h"
#include "model/sky_image.h"
#include "model/sky_tables.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities {
    // Stage 0.
    int32_t W = 0;
    int32_t H = 0;
    Vec3 sun{0.0, 1.0, 0.0};   // unit direction toward the sun
    Vec3 moon{0.0, 1.0, 0.0};  // unit direction toward the moon
    double sunEl = 0.0;        // rad
    double moonEl = 0.0;       // rad
    double haze = 0.0;         // clamped to 0 or more
    double exposure = 0.0;
    double phase = 0.0;  // moon phase clamped to [0, 1]
    bool moonOn = false;
    double moonLight = 0.0;  // moon intensity as a light source (the sun's is 20)
    bool sunUp = false;
    bool moonUp = false;

    // Stage 1: the render's own reference to the multiple-scattering table (null when neither
    // sun nor moon is up).
    std::shared_ptr<const MsTable> msTable;
    // Stage 2.
    SkyViewTable skyView;

    // Stage 3.
    int32_t halfH = 0;  // rows [0, halfH) are sky, [halfH, H) ground
    SkyProjection projection;
    const StarMap* starMap = nullptr;  // the usable star map, or null
    double starMapScale = 0.0;

    // Stage 10 to stage 11: the thick sheet's optical depth along the sun's path.
    double thickSheetSunDepth = 0.0;
    // Lightning step to the cloud composite (stage 11): glow of a distant flash.
    double horizonGlowStrength = 0.0;
    double horizonGlowAzimuth = 0.0;
    // Lightning step to the drawing after the composite (stage 11): the near flash's channel.
    LightningChannel lightningChannel;
};

}  // namespace helio
