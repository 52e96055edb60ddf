#include "model/render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "model/aurora.h"
#include "model/cloud_sheets.h"
#include "model/clouds/cloud_stage.h"
#include "model/discs.h"
#include "model/ground.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"
#include "model/thick_sheet.h"

namespace helio {
namespace {

constexpr double kExposureScale = 0.15707963267948966;     // pi / 20
constexpr double kSunUpElevation = -0.3490658503988659;    // -20 degrees
constexpr double kMoonUpElevation = -0.08726646259971647;  // -5 degrees
constexpr double kDiscVisibleElevation = -0.02;            // rad: a disc rim can still show

// Stage 0, step 1: W x W/2 pixels, reusing the vector's storage when it is large enough.
// Memory exhaustion (including a size past what the vector can hold) resets the image and
// fails. The pixels are not written here: ZeroImageRows zeroes them in the render's parallel
// loop, so that a fresh image's pages are first touched by the threads that later write them.
bool AllocateImage(const SkySettings& settings, SkyImage& image) {
    const int32_t W = settings.resolution > 64 ? settings.resolution : 64;
    const int32_t H = W / 2;
    const uint64_t count = static_cast<uint64_t>(W) * static_cast<uint64_t>(H) * 3u;
    try {
        if (count > image.pixels.max_size()) throw std::bad_alloc();
        const size_t oldCapacity = image.pixels.capacity();
        image.pixels.ResizeForOverwrite(static_cast<size_t>(count));
        if (image.pixels.capacity() != oldCapacity) {
            AdviseLargePages(image.pixels.data(), image.pixels.capacity() * sizeof(float));
        }
    } catch (const std::bad_alloc&) {
        image = SkyImage{};
        return false;
    }
    image.width = W;
    image.height = H;
    return true;
}

// Stage 0, step 1 continued: every pixel 0, one row per loop index.
void ZeroImageRows(SkyImage& image, const ParallelForFn& parallelFor) {
    const size_t rowFloats = static_cast<size_t>(image.width) * 3u;
    float* pixels = image.pixels.data();
    parallelFor(image.height, [pixels, rowFloats](int row) {
        std::fill_n(pixels + static_cast<size_t>(row) * rowFloats, rowFloats, 0.0f);
    });
}

double Elevation(const Vec3& unitDir) {
    return std::asin(std::clamp(unitDir.y, -1.0, 1.0));
}

// Exposure: (pi/20) * brightness, rising smoothly to that times nightBoost as the sun sinks to
// 12 degrees below the horizon.
double Exposure(const SkySettings& settings, double sunEl) {
    const double b = settings.brightness > 0.0 ? settings.brightness : 0.0;
    const double n = settings.nightBoost > 1.0 ? settings.nightBoost : 1.0;
    const double t = std::clamp(-sunEl * 180.0 / kPi / 12.0, 0.0, 1.0);
    const double s = t * t * (3.0 - 2.0 * t);
    return kExposureScale * b * std::pow(n, s);
}

}  // namespace

RenderQuantities ComputeRenderQuantities(const SkySettings& settings, int32_t W, int32_t H) {
    RenderQuantities q;
    q.W = W;
    q.H = H;
    q.sun = NormalizeOrUp(settings.sunDir);
    q.moon = NormalizeOrUp(settings.moonDir);
    q.sunEl = Elevation(q.sun);
    q.moonEl = Elevation(q.moon);
    q.haze = settings.haze > 0.0 ? settings.haze : 0.0;
    q.exposure = Exposure(settings, q.sunEl);
    q.phase = std::clamp(settings.moonPhase, 0.0, 1.0);
    if (std::isnan(q.phase)) q.phase = 0.0;
    q.moonOn = settings.moonEnabled && q.phase > 0.0;
    q.moonLight = std::pow(q.phase, 1.5) * 5e-5;
    q.sunUp = q.sunEl > kSunUpElevation;
    q.moonUp = q.moonOn && q.moonEl > kMoonUpElevation;
    return q;
}

bool RenderSkyImage(const SkySettings& settings, SkyImage& image,
                    const ParallelForFn& parallelFor) {
    if (!parallelFor) throw std::invalid_argument("RenderSkyImage: empty ParallelForFn");

    // Stage 0: size, directions, exposure, moonlight.
    if (!AllocateImage(settings, image)) return false;
    ZeroImageRows(image, parallelFor);
    RenderQuantities q = ComputeRenderQuantities(settings, image.width, image.height);

    if (q.sunUp || q.moonUp) ObtainMsTable(q, parallelFor);                               // 1
    if (!FillSkyViewTable(q, parallelFor)) return false;                                  // 2
    PrepareSkyRows(settings, q);                                                          // 3
    ComposeSkyRows(settings, q, image, parallelFor);                                      // 4
    if (settings.starBrightness > 0.0 && !q.starMap) DrawPointStars(settings, q, image);  // 5
    if (q.moonOn && q.moonEl > kDiscVisibleElevation) DrawMoon(settings, q, image);       // 6
    if (q.sunEl > kDiscVisibleElevation) DrawSun(settings, q, image);                     // 7
    if (settings.auroraActivity > 0.0) AddAurora(settings, q, image, parallelFor);        // 8
    if (settings.streakSheetCover > 0.0 || settings.rippleSheetCover > 0.0)               // 9
        BlendCloudSheets(settings, q, image, parallelFor);
    if (settings.thickSheetCover > 0.0) BlendThickSheet(settings, q, image, parallelFor);  // 10
    if (settings.cloudCover > 0.0 || settings.upperCover > 0.0 || settings.cellCover > 0.0) {
        if (!RenderVolumetricClouds(settings, q, image, parallelFor)) return false;  // 11
    }
    if (settings.groundEnabled) FillGround(settings, q, image, parallelFor);  // 12
    return true;
}

}  // namespace helio
