// Cloud parameter records for tests and benchmarks of the cloud renderer, filled by hand with
// values like those the cloud stage writes for a clear noon, so that the renderer can be
// exercised without the rest of the sky.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/clouds/cloud_params.h"
#include "model/sky_settings.h"

namespace helio::testing {

// Cloud cover 0.3 (coverage 0.2316) at 1500 m, 1500 m thick, sun 45 degrees up toward the
// south-east, no moon, no upper layer, cells, storm, rain or flash; a `width` x `height`
// buffer with the CPU's 48 view steps and 4 light steps, one sample per texel, draft quality.
HSCloudParams MakeNoonCloudRecord(int width = 128, int height = 32);

// A record as the cloud stage fills it for cover 0.5 with an upper layer and cells: main layer
// 1500 m to 3000 m, upper layer 3300 m to 3900 m (300 m above the main top), cell slab
// 1500 m to 1950 m; no storm, not overcast. For tests of the density fields.
inline HSCloudParams MakeLayerCloudRecord() {
    HSCloudParams P{};
    P.coverage = 0.3f;
    P.upperAmount = 0.7f;
    P.upperBase = 3300.0f;
    P.upperThickness = 600.0f;
    P.mainThickness = 1500.0f;
    P.cellAmount = 0.6f;
    P.cloudBase = 1500.0f;
    P.cloudExtent = 2400.0f;
    P.density = 1.0f;
    P.scale = 1.0f;
    P.windX = 120.0f;
    P.windZ = -40.0f;
    P.evolution = 3.0f;
    P.seed = 3.0f;
    return P;
}

// The record the cloud stage's set-up fills for the settings on the CPU path of a sky image
// `imageWidth` wide, over a smooth made-up sky-view table (brighter toward the horizon and
// with a gentle azimuth ripple) instead of the atmosphere's, which takes long to build.
HSCloudParams MakeStageCloudRecord(const SkySettings& settings, int imageWidth);

// The record the cloud stage builds for these settings on an image `width` wide: stage 0's
// quantities, the multiple-scattering and sky-view tables, the sky rows' projection, then the
// cloud set-up with the sizes and step counts of the external renderer (`external`) or of the
// CPU path, all on the calling thread. The bolt fields stay zero.
HSCloudParams MakeDriverCloudRecord(const SkySettings& settings, int width, bool external);

// Records of the cloud stage for a spread of settings, built once per process on a 256-pixel
// image: draft and final quality, a deep veil that uses up the march's iteration budget, storm
// with rain, an upper layer, cells in a mirrored and rotated view, and a night storm with a
// lightning channel (its bolt fields set as a type-1
// flash 6 km away would set them). Between them every term of the cloud maths matters.
struct DriverCloudRecord {
    std::string name;
    HSCloudParams P;
};
const std::vector<DriverCloudRecord>& DriverCloudRecords();

// Record `k` of those alone, built once per test run (tests/support/run_memo.h): a test of one
// record does not wait for the tables of the others (each takes seconds, minutes under the
// sanitizers).
const DriverCloudRecord& DriverCloudRecordAt(size_t k);

// The settings of those records, in the same order, and whether each record is the one the
// external renderer gets (else the CPU path's). The lightning settings hold no flash: its
// channel is set in the record alone.
struct DriverCloudSettings {
    std::string name;
    SkySettings settings;
    bool external;
};
const std::vector<DriverCloudSettings>& DriverCloudSettingsList();

}  // namespace helio::testing
