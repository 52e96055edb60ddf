// Moon and star map files loaded through the host's bitmaps into shared, immutable StarMap
// records, one process-wide cache per kind keyed by the file's path. The star cache also keeps
// power-of-two box reductions that match the sky width, so repeated renders pay nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/sdk/host_types.h"
#include "model/sky_image.h"

namespace helio {

// Widest map kept after loading, texels; wider files are reduced by a power of two while read.
inline constexpr int32_t kMaxSkyMapWidth = 8192;
// Smallest map accepted, texels.
inline constexpr int32_t kMinSkyMapWidth = 64;
inline constexpr int32_t kMinSkyMapHeight = 32;

struct MapCache {
    HostString mapPath;  // empty at start
    bool loadFailed = false;
    std::shared_ptr<const StarMap> fullMap;                  // at most kMaxSkyMapWidth wide
    std::vector<std::shared_ptr<const StarMap>> reductions;  // star cache only
};

// None for an unset file name (cache untouched). Loads on the first call with a path and
// returns the cached map for every later call with the same path; a failed load is reported
// once on the console, its line followed by one with the reason, and then returns none
// silently until the path changes. Out of memory for the row buffer leaves as std::bad_alloc
// with the mutex released.
std::shared_ptr<const StarMap> GetMoonMap(const HostFilename& file);
// As GetMoonMap, then the largest power-of-two reduction (factor >= 2) that is still at least
// skyWidth wide, or the full map when half of it would be narrower than skyWidth. skyWidth is
// the sky image width in pixels (>= 1).
std::shared_ptr<const StarMap> GetStarMap(const HostFilename& file, int32_t skyWidth);

// Loads file into cache.fullMap and writes the "loaded" console line; false on a failed load
// (nothing kept), with reason set to why in the message language: the host's result worded, or
// the plug-in's own refusal (too small, no rows left, no memory, a row not delivered). isMoon
// picks the wording.
bool LoadSkyMap(const HostFilename& file, MapCache& cache, bool isMoon, HostString& reason);

// One row of a star-map reduction: the mean of factor x factor source texels per texel.
struct StarMapReduction {
    const StarMap* source = nullptr;
    StarMap* target = nullptr;
    int32_t factor = 2;
    float weight = 0.25f;  // 1 / factor^2
};
void ReduceStarMapRow(const StarMapReduction& reduction, int32_t row);

// Empties both caches (as at module load). For tests and for the module's unload.
void ResetSkyMapCaches();

}  // namespace helio
