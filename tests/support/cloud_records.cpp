/*
 * Builds HSCloudParams records three ways: filled by hand for a clear noon, from the cloud stage's
 * own set-up over a made-up sky-view table, and from the full stage pipeline for a fixed list of
 * named settings. The named records are indexed by their position in DriverCloudSettingsList.
 * DriverCloudRecordAt builds each one lazily under a mutex and reuses a copy memoized for the test
 * run. DriverCloudRecords copies all of them into one vector the first time it is called, so that
 * first call builds every record.
 */
#include "tests/support/cloud_records.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "model/astronomy.h"
#include "model/clouds/cloud_stage.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"
#include "tests/support/run_memo.h"
#include "tests/support/thread_pool.h"

namespace helio::testing {

HSCloudParams MakeNoonCloudRecord(int width, int height) {
    HSCloudParams P{};
    const double el = 0.7853981633974483;  // 45 degrees
    const double az = 2.356194490192345;   // 135 degrees, south-east
    // The sun direction uses the same axes as the cloud reference's view directions: x = sin(az)
    // cos(el), y = sin(el), z = cos(az) cos(el), so azimuth 0 points along +z.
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
    // The phase-function fields are stored as exponentials of fixed logarithms.
    P.mieGHG = static_cast<float>(std::exp(-0.005404529349437978));
    P.mieGDraine = static_cast<float>(std::exp(-0.5212285727550774));
    P.mieAlpha = static_cast<float>(std::exp(3.300038903665547));
    P.mieWeight = static_cast<float>(std::exp(-0.6968350035695584));
    // A sky brighter toward the horizon and toward the sun's azimuth.
    for (int r = 0; r < kSkyLightRows; ++r) {
        for (int c = 0; c < kSkyLightColumns; ++c) {
            // toward is 1 where a column's centre azimuth, (c + 0.5) / 16 of a full turn, matches
            // the sun's azimuth, and 0 opposite it. Row 0 gets gain 1.4 and each row above loses
            // 0.1. For column 5 the centre is 2.16 rad, so cos(2.16 - 2.356) = 0.98 and toward =
            // 0.99; row 0 then scales sky by 1.4 × 1.196 = 1.67.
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
    // The image height is taken as half the width, as in MakeDriverCloudRecord.
    RenderQuantities q = ComputeRenderQuantities(settings, imageWidth, imageWidth / 2);
    constexpr int rows = SkyViewTable::kRows;
    constexpr int columns = SkyViewTable::kColumns;
    // The synthetic table is sized and filled before the sky rows and the cloud set-up are derived
    // from q, in the order the stage runs them.
    q.skyView.entries.resize(static_cast<size_t>(rows) * columns);
    for (int a = 0; a < rows; ++a) {
        for (int c = 0; c < columns; ++c) {
            // The ripple scales each value by up to 20 % along the columns: 1 at column 0, and 1.2
            // where sin(0.01 c) reaches 1, near column 157.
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

HSCloudParams MakeDriverCloudRecord(const SkySettings& settings, int width, bool external) {
    const ParallelForFn parallelFor = ThreadPool::Shared().AsParallelFor();
    RenderQuantities q = ComputeRenderQuantities(settings, width, width / 2);
    // The multiple-scattering table is built only when the sun or the moon is up, so a sky with
    // neither skips its cost.
    if (q.sunUp || q.moonUp) ObtainMsTable(q, parallelFor);
    FillSkyViewTable(q, parallelFor);
    PrepareSkyRows(settings, q);
    HSCloudParams P{};
    FillCloudParams(settings, q, ComputeCloudLayerGeometry(settings), P);
    if (external) {
        // Only these sizing calls differ between the two paths. They set the buffer size and step
        // counts for the external renderer or for the CPU path; every step before them is the
        // same.
        SetExternalRendererSize(settings, q, P);
    } else {
        SetCpuRendererSize(settings, q, P);
    }
    return P;
}

namespace {

constexpr double kDeg = 0.017453292519943295;
// Every driver record is built for an image 256 pixels wide and 128 high.
constexpr int kDriverRecordWidth = 256;

std::vector<DriverCloudSettings> BuildDriverCloudSettings() {
    std::vector<DriverCloudSettings> out;
    // The list's order fixes each record's index, which DriverCloudRecordAt and its memo key use,
    // so inserting an entry shifts the index and the key of every later record.
    auto add = [&](const char* name, const SkySettings& s, bool external) {
        out.push_back({name, s, external});
    };
    // Every entry starts from the same wind, time and evolution speed and overrides only its own
    // fields.
    SkySettings base;
    base.windDirection = 0.6;
    base.windSpeed = 12.0;
    base.time = 140.0;
    base.evolutionSpeed = 0.3;

    SkySettings draft = base;
    draft.cloudCover = 0.55;
    draft.sunDir = DirectionFromAngles(35.0 * kDeg, 140.0 * kDeg);
    draft.seed = 7.0;
    add("draft", draft, false);

    // A veil: overcast but nearly transparent and 12 km deep, so that the march stays in cloud
    // over its whole length and uses up its iteration budget.
    SkySettings veil = base;
    veil.cloudCover = 1.0;
    veil.cloudDensity = 0.0005;
    veil.cloudThickness = 12000.0;
    veil.sunDir = DirectionFromAngles(60.0 * kDeg, 300.0 * kDeg);
    veil.seed = 9.0;
    add("veil", veil, false);

    // Cover 0.85, a low sun, the droplet phase and the stochastic sky light.
    SkySettings final = base;
    final.cloudCover = 0.85;
    final.sunDir = DirectionFromAngles(10.0 * kDeg, 250.0 * kDeg);
    final.seed = 11.0;
    final.cloudScale = 0.7;
    final.cloudDensity = 1.3;
    final.finalQuality = 1;
    add("final", final, true);

    SkySettings storm = base;
    storm.cloudCover = 0.8;
    storm.storm = 0.7;
    storm.rain = 0.6;
    storm.cloudBaseHeight = 1200.0;
    storm.cloudThickness = 3000.0;
    storm.sunDir = DirectionFromAngles(25.0 * kDeg, 80.0 * kDeg);
    storm.seed = 2.0;
    add("storm", storm, false);

    SkySettings upper = base;
    upper.cloudCover = 0.35;
    upper.upperCover = 0.8;
    upper.upperAltitude = 5200.0;
    upper.storm = 0.15;
    upper.sunDir = DirectionFromAngles(50.0 * kDeg, 200.0 * kDeg);
    upper.seed = -5.0;
    add("upper", upper, false);

    SkySettings cells = base;
    cells.cloudCover = 0.25;
    cells.cellCover = 0.8;
    cells.cloudThickness = 2000.0;
    cells.storm = 0.1;
    cells.rain = 0.3;
    cells.mirror = true;
    cells.rotation = 0.7;
    cells.sunDir = DirectionFromAngles(30.0 * kDeg, 20.0 * kDeg);
    cells.seed = 23.0;
    cells.finalQuality = 1;
    add("cells", cells, true);

    // Night storm under a gibbous moon, with a channel from the cloud down to the ground.
    SkySettings night = base;
    night.cloudCover = 0.9;
    night.storm = 0.6;
    night.rain = 0.8;
    night.sunDir = DirectionFromAngles(-15.0 * kDeg, 300.0 * kDeg);
    night.moonDir = DirectionFromAngles(40.0 * kDeg, 160.0 * kDeg);
    night.moonPhase = 0.8;
    night.seed = 5.0;
    add("lightning", night, false);
    return out;
}

DriverCloudRecord BuildDriverCloudRecord(size_t k) {
    // at(k) throws std::out_of_range for an index past the end of the list.
    const DriverCloudSettings& s = DriverCloudSettingsList().at(k);
    DriverCloudRecord record{s.name,
                             MakeDriverCloudRecord(s.settings, kDriverRecordWidth, s.external)};
    // Only the record named "lightning" gets bolt fields. It is matched by name, so renaming it
    // drops the channel.
    if (s.name != "lightning") return record;
    const RenderQuantities q =
        ComputeRenderQuantities(s.settings, kDriverRecordWidth, kDriverRecordWidth / 2);
    HSCloudParams& P = record.P;
    // fw is a horizontal unit direction at angle A, with x = sin A and z = cos A. sd is the
    // horizontal direction at right angles to it, since fw · sd = sin A cos A - cos A sin A = 0.
    const double A = 1.0, d = 6000.0;
    const double fw[2] = {std::sin(A), std::cos(A)};
    const double sd[2] = {std::cos(A), -std::sin(A)};
    const double a1 = 310.0, a2 = -240.0, a3 = 520.0;
    // The channel starts 6000 m out along fw, 310 m to the side and 1200 m above the cloud base,
    // and ends on the ground 5760 m out and 520 m to the side.
    P.boltStart[0] = static_cast<float>(d * fw[0] + a1 * sd[0]);
    P.boltStart[1] = P.cloudBase + 1200.0f;
    P.boltStart[2] = static_cast<float>(d * fw[1] + a1 * sd[1]);
    P.boltEnd[0] = static_cast<float>((d + a2) * fw[0] + a3 * sd[0]);
    P.boltEnd[1] = 0.0f;
    P.boltEnd[2] = static_cast<float>((d + a2) * fw[1] + a3 * sd[1]);
    // Glow times the stage's exposure comes to 3; the exposure is floored at 1e-12 so that a zero
    // exposure cannot divide by zero.
    P.boltGlow = static_cast<float>(3.0 / std::max(q.exposure, 1e-12));
    // The radius grows with the record's storm amount, from 900 m with no storm to 1500 m at storm
    // 1.
    P.boltRadius = 900.0f + 600.0f * P.storm;
    return record;
}

}  // namespace

const std::vector<DriverCloudSettings>& DriverCloudSettingsList() {
    static const std::vector<DriverCloudSettings> settings = BuildDriverCloudSettings();
    return settings;
}

const DriverCloudRecord& DriverCloudRecordAt(size_t k) {
    // One mutex guards the whole build, so a caller for any index waits while another index is
    // built. Entries are heap-allocated, so references already returned stay valid.
    static std::mutex mutex;
    static std::vector<std::unique_ptr<const DriverCloudRecord>> built(
        DriverCloudSettingsList().size());
    const std::lock_guard<std::mutex> lock(mutex);
    if (built.at(k) == nullptr) {
        DriverCloudRecord record{DriverCloudSettingsList()[k].name, HSCloudParams{}};
        // The memo key holds only the index. Memoized fills record.P either from the copy an
        // earlier process of the run stored or by running the lambda, which builds the full record
        // and keeps only its P.
        Memoized(MemoKey("driver-record").Add(k), &record.P, sizeof record.P,
                 [&](void*) { record.P = BuildDriverCloudRecord(k).P; });
        built[k] = std::make_unique<const DriverCloudRecord>(std::move(record));
    }
    return *built[k];
}

const std::vector<DriverCloudRecord>& DriverCloudRecords() {
    // Built on the first call by going through DriverCloudRecordAt for each index, so it shares
    // the memoized records but holds its own copies.
    static const std::vector<DriverCloudRecord> records = [] {
        std::vector<DriverCloudRecord> out;
        for (size_t k = 0; k < DriverCloudSettingsList().size(); ++k) {
            out.push_back(DriverCloudRecordAt(k));
        }
        return out;
    }();
    return records;
}

}  // namespace helio::testing
