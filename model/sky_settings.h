// SkySettings: every input of one sky render in model units (radians, metres, seconds, unit
// directions, linear RGB), and the function types through which the model reaches work
// supplied from outside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "model/sky_image.h"
#include "model/vec3.h"

struct HSCloudParams;  // the cloud renderer's flat input record, shared with the GPU library

namespace helio {

// Runs body(i) once for every i in [0, count), possibly on several threads, and returns when
// every call has finished. A count of 0 or less does nothing.
using ParallelBody = std::function<void(int)>;
using ParallelForFn = std::function<void(int, const ParallelBody&)>;

// An external renderer of the volumetric cloud layer: fills params.width * params.height
// texels of 5 floats and returns true, or returns false when the buffer is not fully written.
using CloudRenderFn = std::function<bool(const HSCloudParams&, float*)>;

// Relative brightness of a disc at (x, y) of its tangent plane, rim at the unit circle;
// values of 0 or less add nothing.
using DiscProfileFn = std::function<double(double, double)>;

struct SkySettings {
    Vec3 sunDir{0.0, 0.5, 0.866};
    double sunIntensity = 1.0;  // sun disc radiance factor only
    double sunSize = 1.0;
    double horizonEnlargement = 0.0;
    double haze = 1.0;
    double brightness = 1.0;
    double nightBoost = 10000.0;  // exposure multiplier with the sun 12 degrees or more below
    double starBrightness = 1.0;
    double siderealTime = 0.0;  // rad
    double latitude = 0.94;     // rad
    double longitude = 0.1866;  // rad
    bool moonEnabled = true;
    Vec3 moonDir{-0.5, 0.42, -0.75};
    double moonPhase = 1.0;  // illuminated fraction
    double moonBrightness = 1.0;
    std::shared_ptr<const StarMap> moonMap;  // null: the built-in albedo table
    double moonSize = 1.0;
    bool groundEnabled = true;
    Vec3 groundColor{0.18, 0.18, 0.18};
    double rotation = 0.0;  // azimuth of the image's centre column, rad
    bool mirror = false;
    int32_t resolution = 2048;  // image width, px
    double cloudCover = 0.0;
    double cloudBaseHeight = 1500.0;  // m
    double cloudThickness = 1500.0;   // m
    double cloudDensity = 1.0;
    double cloudScale = 1.0;
    double windDirection = 0.0;  // rad
    double windSpeed = 10.0;     // m/s
    double time = 0.0;           // s
    double evolutionSpeed = 0.3;
    double seed = 0.0;  // an integer held as a double
    double shaftStrength = 1.0;
    double upperCover = 0.0;
    double upperAltitude = 4000.0;  // m
    double cellCover = 0.0;
    double streakSheetCover = 0.0;
    double streakSheetAltitude = 9000.0;  // m
    double rippleSheetCover = 0.0;
    double thickSheetCover = 0.0;
    double thickSheetAltitude = 4500.0;  // m
    double auroraActivity = 0.0;         // Kp index 0..9
    double auroraBrightness = 1.0;
    double auroraSpeed = 1.0;
    double storm = 0.0;
    double rain = 0.0;
    double lightningRate = 0.0;  // flashes per minute
    double lightningIntensity = 1.0;
    double flashIntensity = 0.0;
    double flashAzimuth = 0.0;      // rad
    double flashDistance = 8000.0;  // m
    bool boltsEnabled = true;
    int32_t lightningType = 0;  // 1, 2 or 3; anything else a random mix
    std::shared_ptr<const StarMap> starMap;
    double starMapBrightness = 1.0;
    int32_t finalQuality = 0;
    CloudRenderFn cloudRenderer;  // empty: clouds always on the CPU
};

// Exact field-by-field equality: doubles by IEEE ==, maps by pointer, the renderer by
// emptiness only. The image cache reuses an image only when this holds.
bool SkySettingsEqual(const SkySettings& a, const SkySettings& b);

}  // namespace helio
