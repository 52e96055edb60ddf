// Sky radiance and its lookup tables: the multiple-scattering table (cached process-wide per
// haze value) and the per-render sky-view table of the upper hemisphere. Stages 1 and 2.
#pragma once

#include <array>
#include <cstdint>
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

// Sky radiance seen from the observer point along the unit view direction, lit by a source of
// the given intensity in the unit light direction: single scattering over 32 view samples
// plus the multiple-scattering term read from msTable (none when msTable is null). A view
// that hits the ground is integrated up to the ground point; the ground adds no light.
Vec3 SkyRadiance(const Vec3& view, const Vec3& light, double intensity, double haze,
                 const MsTable* msTable);

// Sample directions of a multiple-scattering entry: a Fibonacci sphere.
inline constexpr int kMsDirections = 64;
using MsDirections = std::array<Vec3, kMsDirections>;
MsDirections MakeMsDirections();

// Fills table for the given haze through parallelFor (must not be empty), in two loops that
// give a job system handing out items in chunks (16 at a time in the host) work for every
// thread: the sun-independent part of each entry's paths, kMsPathItems items (one row and
// one direction each), then the entries, kMsEntryItems items (kMsColumnBlock sun columns of
// one row each). Every entry is the same to the last bit as one row computed at a time.
void BuildMsTable(MsTable& table, double haze, const ParallelForFn& parallelFor);

inline constexpr int kMsColumnBlock = 8;  // sun columns computed side by side
inline constexpr int kMsPathItems = MsTable::kRows * kMsDirections;
inline constexpr int kMsEntryItems = MsTable::kRows * (MsTable::kColumns / kMsColumnBlock);

// Row body of stage 2: writes the 1024 entries of row a of table (already sized) with the
// sunlit and moonlit sky radiance.
struct FillSkyViewRow {
    const bool& sunUp;
    const bool& moonUp;
    const Vec3& sun;
    const Vec3& moon;
    const double& haze;
    const MsTable* const& msTable;
    const double& moonLight;
    SkyViewTable& table;
    void operator()(int a) const;
};

// Stage 1: looks the table up in the process-wide cache, building it on a miss.
void ObtainMsTable(RenderQuantities& q, const ParallelForFn& parallelFor);

// Stage 2: allocates and fills the sky-view table; false when its allocation ran out of memory.
bool FillSkyViewTable(RenderQuantities& q, const ParallelForFn& parallelFor);

// Diagnostics of the process-wide multiple-scattering cache, for tests and tools: how many
// tables stage 1 has built in this process, and the table the cache holds now (null before
// the first build).
uint64_t MsTableBuildCount();
std::shared_ptr<const MsTable> CachedMsTable();

// For tests and tools that keep a table built earlier (in another process, say): puts table,
// BuildMsTable's result for haze, in the cache in place of what it holds, as stage 1 stores a
// table it has built, and counts no build. A null table empties the cache.
void StoreMsTable(double haze, std::shared_ptr<const MsTable> table);

}  // namespace helio
