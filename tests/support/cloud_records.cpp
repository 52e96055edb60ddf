#include "tests/support/cloud_records.h"

#include <cmath>
#include <cstddef>

#include "model/clouds/cloud_stage.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"

namespace helio::testing {

HSCloudParams MakeNoonCloudRecord(int width, int height) {
    HSCloudParams P{};
    const double el = 0.7853981633974483;  // 45 degrees
    const double az = 2.356194490192345;   // 135 degrees, south-east
    P.sunDir[0] = static_cast<float>(std::sin(az) * std::cos(el));
    P.sunDir[1] = static_cast<float>(std::sin(el));
    P.sunDir[2] = static_cast<float>(std::cos(az) * std::cos(el));
    const float low[3] = {17.0f, 16.5f, 15.0f};
    const float top[3] = {18.5f, 18.0f, 17.0f};
    const float sky[3] = {0.08f, 0.12f, 0.21f};
    const float ground[3] = {0.05f, 0.05f, 0.045f};
    for (int c = 0; c < 3; ++c) {
        P.sunLightLow[c] = low[c];
        P.sunLightTop[c] = top[c];
        P.skyAmbient[c] = sky[c];
        P.groundAmbient[c] = ground[c];
    }
    P.moonDir[0] = -0.5f;
    P.moonDir[1] = 0.42f;
    P.moonDir[2] = -0.757f;
    P.coverage = 0.23157895f;
    P.upperAmount = 0.0f;
    P.upperBase = 4000.0f;
    P.upperThickness = 600.0f;
    P.mainThickness = 1500.0f;
    P.overcast = 0.0f;
    P.cellAmount = 0.0f;
    P.cloudBase = 1500.0f;
    P.cloudExtent = 1500.0f;
    P.density = 1.0f;
    P.scale = 1.0f;
    P.seed = 0.0f;
    P.fadeDistance = 35000.0f;
    P.shaftStrength = 1.0f;
    P.hazeExtinction = 5.25e-5f;
    P.rainBrightness = 1.0f;
    P.azimuthOffset = 0.0f;
    P.azimuthSign = 1.0f;
    P.width = width;
    P.height = height;
    P.viewSteps = 48;
    P.lightSteps = 4;
    P.maxDistance = 250000.0f;
    P.samplesPerAxis = 1;
    P.finalQuality = 0;
    P.skyLightScale = 1.0f;
    P.bounceExtinction = 0.14f;
    P.bounceScale = 1.0f;
    P.mieGHG = static_cast<float>(std::exp(-0.005404529349437978));
    P.mieGDraine = static_cast<float>(std::exp(-0.5212285727550774));
    P.mieAlpha = static_cast<float>(std::exp(3.300038903665547));
    P.mieWeight = static_cast<float>(std::exp(-0.6968350035695584));
    // A sky brighter toward the horizon and toward the sun's azimuth.
    for (int r = 0; r < kSkyLightRows; ++r) {
        for (int c = 0; c < kSkyLightColumns; ++c) {
            const double toward = 0.5 + 0.5 * std::cos((c + 0.5) / 16.0 * 6.283185307179586 - az);
            const double gain = (1.4 - 0.1 * r) * (0.8 + 0.4 * toward);
            for (int k = 0; k < 3; ++k) {
                P.skyLight[r * kSkyLightColumns + c][k] = static_cast<float>(sky[k] * gain);
            }
        }
    }
    return P;
}

HSCloudParams MakeStageCloudRecord(const SkySettings& settings, int imageWidth) {
    RenderQuantities q = ComputeRenderQuantities(settings, imageWidth, imageWidth / 2);
    constexpr int rows = SkyViewTable::kRows;
    constexpr int columns = SkyViewTable::kColumns;
    q.skyView.entries.resize(static_cast<size_t>(rows) * columns);
    for (int a = 0; a < rows; ++a) {
        for (int c = 0; c < columns; ++c) {
            const double ripple = 1.0 + 0.2 * std::sin(c * 0.01);
            q.skyView.entries[static_cast<size_t>(a) * columns + c] =
                Vec3{0.02 + 1e-4 * a, 0.05 + 3e-5 * c, 0.11 + 2e-4 * a} * ripple;
        }
    }
    PrepareSkyRows(settings, q);
    HSCloudParams P{};
    FillCloudParams(settings, q, ComputeCloudLayerGeometry(settings), P);
    SetCpuRendererSize(settings, q, P);
    return P;
}

}  // namespace helio::testing
