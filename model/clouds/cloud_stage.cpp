#include "model/clouds/cloud_stage.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "model/airglow.h"
#include "model/atmosphere.h"
#include "model/clouds/cloud_composite.h"
#include "model/clouds/cloud_shading.h"
#include "model/clouds/cloud_shading_lanes.h"
#include "model/clouds/density_lanes.h"
#include "model/lightning.h"
#include "model/lightning_channel.h"
#include "model/render_quantities.h"
#include "model/scalar_math.h"
#include "model/sky_tables.h"

namespace helio {
namespace {

constexpr double kDegree = kPi / 180.0;  // rad

// Layer geometry.
constexpr double kStormBase = 700.0;        // m, the base a full storm pulls the layer to
constexpr double kStormThickness = 8500.0;  // m, the thickness of a full storm
constexpr double kMinThickness = 50.0;      // m
constexpr double kUpperThickness = 600.0;   // m, thin upper layer
constexpr double kUpperClearance = 300.0;   // m between the main top and the upper base

// Lights.
constexpr double kSunUpForClouds = -0.2;     // rad: below it the clouds get no sunlight
constexpr double kMoonUpForClouds = -0.1;    // rad
constexpr double kSunLowLevel = 0.3;         // fraction of the thickness: "lower cloud level"
constexpr double kMoonLevel = 0.5;           // mid layer
constexpr double kGroundShadeByCloud = 0.8;  // deliberate: cloud cover shades the ground's sun
constexpr double kCellShadeWeight = 0.8;     // cell cover counts 0.8 of cloud cover there

// Ground ambient's horizon term: the sky just above the horizon, faded out as the sun rises.
constexpr int kHorizonRows = 6;
constexpr int kHorizonColumns = 64;
constexpr double kHorizonBand = 10.0 * kDegree;      // rad
constexpr double kHorizonGain = 0.24;                // deliberate
constexpr double kHorizonFadeStart = 3.0 * kDegree;  // rad of sun elevation
constexpr double kHorizonFadeWidth = 9.0 * kDegree;  // rad

constexpr double kSkyAmbientAirglowElevation = 0.5;  // rad
constexpr double kSkyLightCap = 2.5;  // deliberate: a map cell at most 2.5 x the sky ambient
constexpr int kSkyLightSubsteps = 4;  // per axis, per map cell

// Droplet phase of cloud droplets of 20 um diameter: the exponents of the approximate Mie
// phase fit (Jendersie and d'Eon 2023).
constexpr double kMieLogGHG = -0.005404529349437978;
constexpr double kMieLogGDraine = -0.5212285727550774;
constexpr double kMieLogAlpha = 3.300038903665547;
constexpr double kMieLogWeight = -0.6968350035695584;

constexpr double kOvercastStart = 0.7;  // cloud cover where the sky starts to close
constexpr double kMinFadeHaze = 0.1;
constexpr double kFadeDistanceAtUnitHaze = 35000.0;  // m
constexpr double kHazeExtinctionGain = 2.5;          // deliberate: the fade's haze is 2.5 x the Mie
constexpr double kMinScale = 0.05;
constexpr double kStormRainDimming = 0.7;
constexpr double kMaxRayDistance = 250000.0;  // m

constexpr double kBounceExtinction = 0.14;  // 1/m
constexpr int32_t kExternalViewSteps = 128;
constexpr int32_t kExternalLightSteps = 6;
constexpr int32_t kExternalFinalSamples = 4;
constexpr int32_t kCpuViewSteps = 48;
constexpr int32_t kCpuLightSteps = 4;
constexpr int32_t kCpuFinalSamples = 2;
constexpr int32_t kCpuMinWidth = 64;
constexpr int32_t kCpuMinHeight = 16;

Vec3 Max(const Vec3& a, const Vec3& b) {
    return {a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z};
}

Vec3 Min(const Vec3& a, const Vec3& b) {
    return {a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z};
}

// Light from above: the sky-view rows weighted by sin(e) cos(e) (cosine-weighted irradiance
// over the squared elevation spacing), plus the airglow.
Vec3 SkyAmbient(const SkyViewTable& table) {
    constexpr int rows = SkyViewTable::kRows;
    constexpr int columns = SkyViewTable::kColumns;
    Vec3 sum;
    double weightSum = 0.0;
    for (int a = 0; a < rows; ++a) {
        const double f = a / 255.0;
        const double e = f * f * kHalfPi;
        const double w = std::sin(e) * std::cos(e) * f + 1e-6;
        Vec3 row;
        const Vec3* entry = table.entries.data() + static_cast<size_t>(a) * columns;
        for (int c = 0; c < columns; ++c) row += entry[c];
        sum += (row / columns) * w;
        weightSum += w;
    }
    return sum / weightSum + Airglow(kSkyAmbientAirglowElevation);
}

// Light from below: the ground lit by the sky and by the sun (shaded by the cloud cover),
// reflected by groundColor, but never darker than a share of the sky near the horizon.
Vec3 GroundAmbient(const SkySettings& settings, const RenderQuantities& q, const Vec3& skyAmbient) {
    Vec3 G = skyAmbient * kPi;
    if (q.sun.y > 0.0) {
        const double cover = kCellShadeWeight * settings.cellCover > settings.cloudCover
                                 ? kCellShadeWeight * settings.cellCover
                                 : settings.cloudCover;
        G += TransmittanceToSpace(q.sun, q.haze) *
             (kSunLightIntensity * q.sun.y * (1.0 - kGroundShadeByCloud * Clamp01(cover)));
    }
    const Vec3 ground = Mul(G, settings.groundColor) / kPi;

    Vec3 horizon;
    for (int i = 0; i < kHorizonRows; ++i) {
        const double el = (i + 0.5) / kHorizonRows * kHorizonBand;
        for (int j = 0; j < kHorizonColumns; ++j) {
            horizon += SampleSkyViewTable(q.skyView, el, (j + 0.5) / kHorizonColumns * kTwoPi);
        }
    }
    const double fade =
        1.0 - Smoothstep(Clamp01((q.sunEl - kHorizonFadeStart) / kHorizonFadeWidth));
    horizon = horizon / (kHorizonRows * kHorizonColumns) * (kHorizonGain * fade);
    return Max(horizon, ground);
}

// The sky-light map: 8 elevation bands x 16 azimuth sectors of the sky with its airglow, each
// the mean of 4 x 4 samples, capped at 2.5 x the sky ambient so that the sun's aureole does
// not dominate a cell.
void FillSkyLightMap(const RenderQuantities& q, const Vec3& skyAmbient, HSCloudParams& P) {
    const Vec3 cap = skyAmbient * kSkyLightCap;
    for (int r = 0; r < kSkyLightRows; ++r) {
        for (int c = 0; c < kSkyLightColumns; ++c) {
            Vec3 sum;
            for (int i = 0; i < kSkyLightSubsteps; ++i) {
                const double e = (r + (i + 0.5) / kSkyLightSubsteps) / kSkyLightRows * kHalfPi;
                const Vec3 glow = Airglow(e);
                for (int j = 0; j < kSkyLightSubsteps; ++j) {
                    const double phi =
                        (c + (j + 0.5) / kSkyLightSubsteps) / kSkyLightColumns * kTwoPi;
                    sum += SampleSkyViewTable(q.skyView, e, phi) + glow;
                }
            }
            const Vec3 mean = sum / (kSkyLightSubsteps * kSkyLightSubsteps);
            StoreFloats(P.skyLight[r * kSkyLightColumns + c], Min(mean, cap));
        }
    }
}

// The lightning flash of the frame: writes the bolt fields of the record and the horizon
// glow of a distant flash, and builds the channel geometry of a near one. Without a flash the
// bolt fields keep the zeros of the record.
void ChooseLightningFlash(const SkySettings& settings, RenderQuantities& q,
                          const CloudLayerGeometry& layer, HSCloudParams& P) {
    const FrameLightning lightning =
        ChooseFrameLightning(settings, layer.base, layer.storm, q.exposure);
    if (!lightning.lit) return;
    StoreBoltFields(lightning, P);
    q.horizonGlowStrength = lightning.horizonGlowStrength;
    q.horizonGlowAzimuth = lightning.horizonGlowAzimuth;
    if (lightning.channel) {
        LightningChannel& channel = q.lightningChannel;
        BuildBoltGeometry(channel.polylines, lightning.boltStart, lightning.boltEnd,
                          lightning.flash.seed, lightning.flash.type == 2);
        channel.brightness = lightning.channelBrightness;
        channel.cloudBase = layer.base;
    }
}

// The row medians of the sky, the horizon smoothing of the cloud buffer and its composite
// onto the sky rows, each a parallel loop over rows that finishes before the next starts;
// the table and the buffer are released after the composite.
void CompositeCloudLayer(const SkySettings&, const RenderQuantities& q, const HSCloudParams& P,
                         CloudBuffer& buffer, SkyImage& image, const ParallelForFn& parallelFor) {
    const int skyRows = q.H / 2;
    RowMedianTable medians;
    medians.entries.assign(static_cast<size_t>(skyRows) * kRowMedianChannels, 0.0f);
    parallelFor(skyRows, [&](int row) { SkyRowMedian(image, medians, row); });

    const int32_t radius = CloudSmoothingRadius(P.width);
    float* cloud = buffer.Data();
    parallelFor(P.height,
                [&](int row) { SmoothCloudHorizonRow(cloud, P.width, P.height, radius, row); });

    CloudCompositeInputs in;
    in.cloud = cloud;
    in.cloudWidth = P.width;
    in.cloudHeight = P.height;
    in.medians = &medians;
    in.skyView = &q.skyView;
    in.projection = q.projection;
    in.exposure = q.exposure;
    in.horizonGlowStrength = q.horizonGlowStrength;
    in.horizonGlowAzimuth = q.horizonGlowAzimuth;
    parallelFor(skyRows, [&](int row) { CompositeCloudsRow(in, image, row); });

    std::vector<float>().swap(medians.entries);
    buffer.Release();
}

// The lightning channel of the frame's flash, drawn over the composite, when there is one.
void DrawBolts(const SkySettings&, const RenderQuantities& q, SkyImage& image) {
    DrawLightningChannel(q.lightningChannel, q.projection, image);
}

// The CPU renderer: one body per buffer row (RenderCloudRowCpu), with the record's values
// computed once.
void RenderCloudRowsOnCpu(const HSCloudParams& P, CloudBuffer& buffer,
                          const ParallelForFn& parallelFor) {
    const CloudLaneRecord record = MakeCloudLaneRecord(P);
    float* texels = buffer.Data();
    const int height = buffer.height;
    parallelFor(height, [&record, texels, height](int index) {
        RenderCloudRowLanes(record, texels, CloudRowForIndex(index, height),
                            EvaluateDensityRequests);
    });
}

}  // namespace

double CoverageRemap(double c) {
    static constexpr double kX[8] = {0.0, 0.11, 0.24, 0.43, 0.69, 0.92, 0.995, 1.0};
    static constexpr double kY[8] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 1.0};
    if (!(c > kX[0])) return kY[0];
    for (int i = 1; i < 8; ++i) {
        if (kX[i] >= c)
            return kY[i - 1] + (kY[i] - kY[i - 1]) * (c - kX[i - 1]) / (kX[i] - kX[i - 1]);
    }
    return kY[7];
}

CloudLayerGeometry ComputeCloudLayerGeometry(const SkySettings& settings) {
    CloudLayerGeometry g;
    g.storm = Clamp01(settings.storm);
    const double base =
        settings.cloudBaseHeight + (kStormBase - settings.cloudBaseHeight) * g.storm;
    g.base = base > 0.0 ? base : 0.0;
    const double thickness =
        settings.cloudThickness + (kStormThickness - settings.cloudThickness) * g.storm;
    g.thickness = thickness > kMinThickness ? thickness : kMinThickness;
    g.upperAmount = (1.0 - g.storm) * Clamp01(settings.upperCover);
    g.top = g.thickness + g.base;
    g.upperBase = g.top + kUpperClearance > settings.upperAltitude ? g.top + kUpperClearance
                                                                   : settings.upperAltitude;
    g.effectiveTop = g.top;
    if (g.upperAmount > 0.0 && g.upperBase + kUpperThickness > g.top) {
        g.effectiveTop = g.upperBase + kUpperThickness;
    }
    return g;
}

void FillCloudParams(const SkySettings& settings, const RenderQuantities& q,
                     const CloudLayerGeometry& layer, HSCloudParams& P) {
    const Vec3 skyAmbient = SkyAmbient(q.skyView);

    // Direct light at cloud altitudes; the thick sheet above dims the sun only.
    const double k = std::exp(-q.thickSheetSunDepth);
    Vec3 sunLow, sunTop, moon;
    if (q.sunEl > kSunUpForClouds) {
        sunLow = LightAtAltitude(q.sun, kSunLightIntensity,
                                 layer.base + kSunLowLevel * layer.thickness, q.haze) *
                 k;
        sunTop = LightAtAltitude(q.sun, kSunLightIntensity, layer.effectiveTop, q.haze) * k;
    }
    if (q.moonOn && q.moonEl > kMoonUpForClouds) {
        moon = Mul(
            LightAtAltitude(q.moon, q.moonLight, layer.base + kMoonLevel * layer.thickness, q.haze),
            kMoonLightTint);
    }
    const Vec3 groundAmbient = GroundAmbient(settings, q, skyAmbient);

    P = HSCloudParams{};
    StoreFloats(P.sunDir, q.sun);
    StoreFloats(P.sunLightLow, sunLow);
    StoreFloats(P.sunLightTop, sunTop);
    StoreFloats(P.moonDir, q.moon);
    StoreFloats(P.moonLight, moon);
    StoreFloats(P.skyAmbient, skyAmbient);
    StoreFloats(P.groundAmbient, groundAmbient);

    FillSkyLightMap(q, skyAmbient, P);

    P.mieGHG = ToFloat(std::exp(kMieLogGHG));
    P.mieGDraine = ToFloat(std::exp(kMieLogGDraine));
    P.mieAlpha = ToFloat(std::exp(kMieLogAlpha));
    P.mieWeight = ToFloat(std::exp(kMieLogWeight));
    P.skyLightScale = 1.0f;
    P.bouncePaths = 0;
    P.bounceExtinction = ToFloat(kBounceExtinction);
    P.bounceScale = 1.0f;

    P.storm = ToFloat(layer.storm);
    P.cloudBase = ToFloat(layer.base);
    P.mainThickness = ToFloat(layer.thickness);
    P.upperAmount = ToFloat(layer.upperAmount);
    P.upperBase = ToFloat(layer.upperBase);
    P.upperThickness = ToFloat(kUpperThickness);
    P.cloudExtent = ToFloat(layer.effectiveTop - layer.base);

    const double c = Clamp01(settings.cloudCover);
    P.coverage = ToFloat(CoverageRemap(c));
    P.overcast = ToFloat(Smoothstep(Clamp01((c - kOvercastStart) / (1.0 - kOvercastStart))));
    P.cellAmount = ToFloat(Clamp01(settings.cellCover));
    P.density = ToFloat(settings.cloudDensity > 0.0 ? settings.cloudDensity : 0.0);
    P.scale = ToFloat(settings.cloudScale > kMinScale ? settings.cloudScale : kMinScale);
    P.windX = ToFloat(std::sin(settings.windDirection) * settings.windSpeed * settings.time);
    P.windZ = ToFloat(std::cos(settings.windDirection) * settings.windSpeed * settings.time);
    P.evolution = ToFloat(settings.time * settings.evolutionSpeed);
    P.seed = ToFloat(settings.seed);
    P.fadeDistance =
        ToFloat(kFadeDistanceAtUnitHaze / (q.haze > kMinFadeHaze ? q.haze : kMinFadeHaze));
    P.hazeExtinction = ToFloat(q.haze * kMieScatteringPerHaze * kHazeExtinctionGain);
    P.shaftStrength = ToFloat(settings.shaftStrength > 0.0 ? settings.shaftStrength : 0.0);
    P.rain = ToFloat(Clamp01(settings.rain));
    P.rainBrightness = ToFloat(1.0 - kStormRainDimming * layer.storm);

    P.azimuthOffset = ToFloat(settings.rotation);
    P.azimuthSign = settings.mirror ? -1.0f : 1.0f;
    P.maxDistance = ToFloat(kMaxRayDistance);
}

void SetExternalRendererSize(const SkySettings& settings, const RenderQuantities& q,
                             HSCloudParams& P) {
    const bool finalQuality = settings.finalQuality > 0;
    P.width = q.W;
    P.height = q.halfH;
    P.viewSteps = kExternalViewSteps;
    P.lightSteps = kExternalLightSteps;
    P.samplesPerAxis = finalQuality ? kExternalFinalSamples : 1;
    P.finalQuality = finalQuality ? 1 : 0;
}

void SetCpuRendererSize(const SkySettings& settings, const RenderQuantities& q, HSCloudParams& P) {
    P.width = q.W / 2 > kCpuMinWidth ? q.W / 2 : kCpuMinWidth;
    P.height = q.halfH / 2 > kCpuMinHeight ? q.halfH / 2 : kCpuMinHeight;
    P.viewSteps = kCpuViewSteps;
    P.lightSteps = kCpuLightSteps;
    P.samplesPerAxis = settings.finalQuality > 0 ? kCpuFinalSamples : 1;
    // finalQuality keeps its value: 0 unless a failed external attempt asked for it.
}

bool RenderCloudBuffer(const SkySettings& settings, const RenderQuantities& q,
                       const ParallelForFn& parallelFor, HSCloudParams& P, CloudBuffer& buffer,
                       bool& onGpu) {
    onGpu = false;
    if (settings.cloudRenderer) {
        SetExternalRendererSize(settings, q, P);
        try {
            buffer.Assign(P.width, P.height);
            onGpu = settings.cloudRenderer(P, buffer.Data());
        } catch (const std::bad_alloc&) {
            onGpu = false;
        }
        if (onGpu) return true;
    }
    SetCpuRendererSize(settings, q, P);
    try {
        buffer.Assign(P.width, P.height);
    } catch (const std::bad_alloc&) {
        buffer.Release();
        return false;
    }
    RenderCloudRowsOnCpu(P, buffer, parallelFor);
    return true;
}

bool RenderVolumetricClouds(const SkySettings& settings, RenderQuantities& q, SkyImage& image,
                            const ParallelForFn& parallelFor) {
    const CloudLayerGeometry layer = ComputeCloudLayerGeometry(settings);
    HSCloudParams P;
    FillCloudParams(settings, q, layer, P);
    ChooseLightningFlash(settings, q, layer, P);

    CloudBuffer buffer;
    bool onGpu = false;
    if (!RenderCloudBuffer(settings, q, parallelFor, P, buffer, onGpu)) return false;
    image.cloudsOnGpu = onGpu;

    CompositeCloudLayer(settings, q, P, buffer, image, parallelFor);
    DrawBolts(settings, q, image);
    return true;
}

}  // namespace helio
