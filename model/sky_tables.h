// Sky radiance and its lookup tables: the multiple-scattering table (cached process-wide per
// haze value) and the per-render sky-view table of the upper hemisphere. Stages 1 and 2.
#pragma once

#include <memory>
#include <vector>

#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

// Multiple-scattering factors: 32 altitude rows x 64 sun-zenith-cosine columns.
struct MsTable {
    static constexpr int kRows = 32;
    static constexpr int kColumns = 64;
    std::vector<Vec3> entries;  // row * kColumns + column
};

// Sky radiance of the atmosphere alone over the upper hemisphere: 256 elevation rows (squared
// spacing, row 0 at the horizon) x 1024 azimuth columns.
struct SkyViewTable {
    static constexpr int kRows = 256;
    static constexpr int kColumns = 1024;
    std::vector<Vec3> entries;  // row * kColumns + column
};

// Bilinear sample of a filled sky-view table; elevation clamped to [0, pi/2], azimuth wraps.
Vec3 SampleSkyViewTable(const SkyViewTable& table, double elevation, double azimuth);

// Stage 1: looks the table up in the process-wide cache, building it on a miss.
void ObtainMsTable(RenderQuantities& q, const ParallelForFn& parallelFor);

// Stage 2: allocates and fills the sky-view table; false when its allocation ran out of memory.
bool FillSkyViewTable(RenderQuantities& q, const ParallelForFn& parallelFor);

}  // namespace helio
