// The volumetric cloud renderer's complete input, one flat record copied byte for byte to the
// GPU library, and the texel and buffer formats both renderers write. The record stands outside
// any namespace because the GPU library's C interface shares it.
// A guard rather than #pragma once: the emulated-device build of the GPU library reads this
// header twice, once in the device's floats for its kernel and once for its host side.
#ifndef HELIO_MODEL_CLOUDS_CLOUD_PARAMS_H
#define HELIO_MODEL_CLOUDS_CLOUD_PARAMS_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "model/host_device.h"

// 67 little-endian 32-bit fields (floats except seven int32) and the sky-light map; 1804 bytes,
// no padding. Every float is the single-precision rounding of a value the cloud stage computes
// in double. Directions are unit vectors (x east, y up, z north), colours RGB radiance without
// exposure, lengths metres.
struct HSCloudParams {
    float sunDir[3];         // toward the sun
    float sunLightLow[3];    // direct sunlight at the lower cloud level
    float sunLightTop[3];    // direct sunlight at the cloud top
    float moonDir[3];        // toward the moon
    float moonLight[3];      // moonlight at mid layer
    float skyAmbient[3];     // ambient light from above
    float groundAmbient[3];  // ambient light from below
    float coverage;          // remapped cloud cover, 0..1
    float upperAmount;       // amount of the thin upper layer, 0..1
    float upperBase;         // m
    float upperThickness;    // m
    float mainThickness;     // m
    float overcast;          // 0..1
    float cellAmount;        // weight of the cellular density field, 0..1
    float cloudBase;         // m
    float cloudExtent;       // effective top minus base, m
    float density;           // extinction scale
    float scale;             // feature-size multiplier of all cloud noise
    float windX;             // wind offset along x, m
    float windZ;             // wind offset along z, m
    float evolution;         // noise animation phase
    float seed;              // render seed, an integer held as a float
    float fadeDistance;      // distance of the aerial fade, m
    float shaftStrength;
    float hazeExtinction;    // 1/m
    float storm;             // 0..1
    float rain;              // 0..1
    float rainBrightness;    // rain in-scatter gain
    float boltStart[3];      // lightning channel segment, m; zero without a flash
    float boltEnd[3];        // m
    float boltGlow;          // 0 = no lightning
    float boltRadius;        // m
    float azimuthOffset;     // azimuth of the buffer's centre column, rad
    float azimuthSign;       // -1 mirrored, +1 otherwise
    int32_t width;           // buffer width, texels
    int32_t height;          // buffer height, texels
    int32_t viewSteps;       // main ray-march step count
    int32_t lightSteps;      // light-march step count
    float maxDistance;       // ray length cap, m
    int32_t samplesPerAxis;  // n of the n x n samples per texel
    int32_t finalQuality;    // 1 = final-quality shading
    float skyLightScale;
    int32_t bouncePaths;
    float bounceExtinction;  // 1/m
    float bounceScale;
    float mieGHG;      // g of the Henyey-Greenstein lobe of the droplet phase
    float mieGDraine;  // g of the Draine lobe
    float mieAlpha;    // alpha of the Draine lobe
    float mieWeight;   // weight of the Draine lobe
    // 8 elevation rows (row 0 at the horizon) x 16 azimuth columns, index row * 16 + column.
    float skyLight[128][3];
};

static_assert(sizeof(HSCloudParams) == 1804, "HSCloudParams is shared byte for byte");
static_assert(alignof(HSCloudParams) == 4, "HSCloudParams is 4-byte aligned");
static_assert(sizeof(float) == 4 && sizeof(int32_t) == 4, "32-bit fields");
static_assert(std::is_trivially_copyable_v<HSCloudParams> &&
                  std::is_standard_layout_v<HSCloudParams>,
              "HSCloudParams travels as a byte copy");
static_assert(offsetof(HSCloudParams, sunDir) == 0, "layout");
static_assert(offsetof(HSCloudParams, sunLightLow) == 12, "layout");
static_assert(offsetof(HSCloudParams, sunLightTop) == 24, "layout");
static_assert(offsetof(HSCloudParams, moonDir) == 36, "layout");
static_assert(offsetof(HSCloudParams, moonLight) == 48, "layout");
static_assert(offsetof(HSCloudParams, skyAmbient) == 60, "layout");
static_assert(offsetof(HSCloudParams, groundAmbient) == 72, "layout");
static_assert(offsetof(HSCloudParams, coverage) == 84, "layout");
static_assert(offsetof(HSCloudParams, upperAmount) == 88, "layout");
static_assert(offsetof(HSCloudParams, upperBase) == 92, "layout");
static_assert(offsetof(HSCloudParams, upperThickness) == 96, "layout");
static_assert(offsetof(HSCloudParams, mainThickness) == 100, "layout");
static_assert(offsetof(HSCloudParams, overcast) == 104, "layout");
static_assert(offsetof(HSCloudParams, cellAmount) == 108, "layout");
static_assert(offsetof(HSCloudParams, cloudBase) == 112, "layout");
static_assert(offsetof(HSCloudParams, cloudExtent) == 116, "layout");
static_assert(offsetof(HSCloudParams, density) == 120, "layout");
static_assert(offsetof(HSCloudParams, scale) == 124, "layout");
static_assert(offsetof(HSCloudParams, windX) == 128, "layout");
static_assert(offsetof(HSCloudParams, windZ) == 132, "layout");
static_assert(offsetof(HSCloudParams, evolution) == 136, "layout");
static_assert(offsetof(HSCloudParams, seed) == 140, "layout");
static_assert(offsetof(HSCloudParams, fadeDistance) == 144, "layout");
static_assert(offsetof(HSCloudParams, shaftStrength) == 148, "layout");
static_assert(offsetof(HSCloudParams, hazeExtinction) == 152, "layout");
static_assert(offsetof(HSCloudParams, storm) == 156, "layout");
static_assert(offsetof(HSCloudParams, rain) == 160, "layout");
static_assert(offsetof(HSCloudParams, rainBrightness) == 164, "layout");
static_assert(offsetof(HSCloudParams, boltStart) == 168, "layout");
static_assert(offsetof(HSCloudParams, boltEnd) == 180, "layout");
static_assert(offsetof(HSCloudParams, boltGlow) == 192, "layout");
static_assert(offsetof(HSCloudParams, boltRadius) == 196, "layout");
static_assert(offsetof(HSCloudParams, azimuthOffset) == 200, "layout");
static_assert(offsetof(HSCloudParams, azimuthSign) == 204, "layout");
static_assert(offsetof(HSCloudParams, width) == 208, "layout");
static_assert(offsetof(HSCloudParams, height) == 212, "layout");
static_assert(offsetof(HSCloudParams, viewSteps) == 216, "layout");
static_assert(offsetof(HSCloudParams, lightSteps) == 220, "layout");
static_assert(offsetof(HSCloudParams, maxDistance) == 224, "layout");
static_assert(offsetof(HSCloudParams, samplesPerAxis) == 228, "layout");
static_assert(offsetof(HSCloudParams, finalQuality) == 232, "layout");
static_assert(offsetof(HSCloudParams, skyLightScale) == 236, "layout");
static_assert(offsetof(HSCloudParams, bouncePaths) == 240, "layout");
static_assert(offsetof(HSCloudParams, bounceExtinction) == 244, "layout");
static_assert(offsetof(HSCloudParams, bounceScale) == 248, "layout");
static_assert(offsetof(HSCloudParams, mieGHG) == 252, "layout");
static_assert(offsetof(HSCloudParams, mieGDraine) == 256, "layout");
static_assert(offsetof(HSCloudParams, mieAlpha) == 260, "layout");
static_assert(offsetof(HSCloudParams, mieWeight) == 264, "layout");
static_assert(offsetof(HSCloudParams, skyLight) == 268, "layout");

namespace helio {

inline constexpr int kSkyLightRows = 8;      // elevation bands, row 0 at the horizon
inline constexpr int kSkyLightColumns = 16;  // azimuth sectors from north through east
static_assert(kSkyLightRows * kSkyLightColumns == 128, "sky-light map size");

// One texel of a cloud buffer. A texel that sees no cloud is (0, 0, 0, 1, 0).
struct CloudTexel {
    float r;  // in-scattered radiance of clouds, shafts and rain
    float g;
    float b;
    float transmittance;  // 1 = clear view through the layer
    float fade;           // aerial-fade weight
};

inline constexpr int kCloudTexelFloats = 5;
static_assert(sizeof(CloudTexel) == kCloudTexelFloats * sizeof(float), "five packed floats");
static_assert(offsetof(CloudTexel, r) == 0 && offsetof(CloudTexel, g) == 4 &&
                  offsetof(CloudTexel, b) == 8 && offsetof(CloudTexel, transmittance) == 12 &&
                  offsetof(CloudTexel, fade) == 16,
              "CloudTexel layout");

// The cloud layer of one render: width x height texels of five floats, row-major, row 0 at
// the zenith and the last row at the horizon. Host only; renderers write through Data().
struct CloudBuffer {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> floats;  // (y * width + x) * 5 + channel

    // width x height zeroed texels, reusing the storage when it is large enough. Throws
    // std::bad_alloc when memory runs out, also for a size the vector cannot hold.
    void Assign(int32_t w, int32_t h) {
        const uint64_t count = FloatCount(w, h);
        if (count > floats.max_size()) throw std::bad_alloc();
        floats.assign(static_cast<size_t>(count), 0.0f);
        width = w;
        height = h;
    }

    void Release() {
        std::vector<float>().swap(floats);
        width = 0;
        height = 0;
    }

    static uint64_t FloatCount(int32_t w, int32_t h) {
        if (w <= 0 || h <= 0) return 0;
        return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * kCloudTexelFloats;
    }

    float* Data() { return floats.data(); }
    const float* Data() const { return floats.data(); }
    float* Texel(int32_t x, int32_t y) {
        return floats.data() +
               (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                   kCloudTexelFloats;
    }
    const float* Texel(int32_t x, int32_t y) const {
        return floats.data() +
               (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                   kCloudTexelFloats;
    }
};

}  // namespace helio

#endif  // HELIO_MODEL_CLOUDS_CLOUD_PARAMS_H
