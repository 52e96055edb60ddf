/*
 * Fills the per-pass inputs the cloud sheets share, derives their seeds and averages the ambient
 * sky they see. MakeSheetInputs copies image, projection, light directions and exposure from the
 * render quantities, takes wind, scale, evolution and seed from the settings, and fills the
 * per-column azimuth tables once for every row.
 */
#include "model/sheet_geometry.h"

#include <cmath>

#include "model/render_quantities.h"

namespace helio {
namespace {

constexpr int kAmbientRows = 8;
constexpr int kAmbientColumns = 16;

}  // namespace

int32_t SheetSeed(double seed, uint32_t stride, uint32_t offset) {
    uint32_t bits = 0u;
    // Only inside (-2^63, 2^63) is the int64 cast defined; NaN fails both compares and keeps 0.
    // Through uint64 to uint32 keeps the low 32 bits, so seed -1 gives 0xFFFFFFFF.
    if (seed > -9223372036854775808.0 && seed < 9223372036854775808.0) {
        bits = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(seed)));
    }
    // The product and sum wrap in uint32, avoiding signed overflow.
    return static_cast<int32_t>(bits * stride + offset);
}

Vec3 SheetAmbient(const SkyViewTable& table) {
    Vec3 sum;
    for (int i = 0; i < kAmbientRows; ++i) {
        // Cell centres: i = 0 gives 0.5 / 8 * pi/2, about 0.098 rad.
        const double elevation = (i + 0.5) / kAmbientRows * kHalfPi;
        for (int j = 0; j < kAmbientColumns; ++j) {
            sum += SampleSkyViewTable(table, elevation, (j + 0.5) / kAmbientColumns * kTwoPi);
        }
    }
    return sum * (1.0 / (kAmbientRows * kAmbientColumns));
}

SheetInputs MakeSheetInputs(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                            double windFactor, uint32_t seedStride, uint32_t seedOffset) {
    SheetInputs in;
    in.image = &image;
    in.W = q.W;
    in.H = q.H;
    in.projection = q.projection;
    in.observerRadius = kSheetObserverRadius;
    in.windSin = std::sin(settings.windDirection);
    in.windCos = std::cos(settings.windDirection);
    in.windOffset = windFactor * settings.windSpeed * settings.time;
    // A NaN cloudScale fails the compare and also gets kSheetMinScale.
    in.scale = settings.cloudScale > kSheetMinScale ? settings.cloudScale : kSheetMinScale;
    in.evolution = SheetNoiseCoordinate(settings.time * settings.evolutionSpeed);
    in.seed = SheetSeed(settings.seed, seedStride, seedOffset);
    in.sunDir = q.sun;
    in.moonDir = q.moon;
    in.exposure = q.exposure;
    in.sinAzimuth.resize(static_cast<size_t>(q.W));
    in.cosAzimuth.resize(static_cast<size_t>(q.W));
    for (int32_t i = 0; i < q.W; ++i) {
        const double az = q.projection.ColumnToAzimuth(static_cast<double>(i));
        in.sinAzimuth[static_cast<size_t>(i)] = std::sin(az);
        in.cosAzimuth[static_cast<size_t>(i)] = std::cos(az);
    }
    return in;
}

}  // namespace helio
