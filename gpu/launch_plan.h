// How the GPU library tiles one pass of the cloud kernel into launches. A display GPU under
// Windows is reset by its 2-second watchdog when one launch runs longer, so every launch is
// planned from the slowest sample there is and from the size of the device, to stay a tenth of
// the watchdog. The tiling changes neither the texels written nor the order in which a texel's
// passes accumulate: each launch covers whole rows of one pass, and a pass ends before the
// next begins.
#pragma once

#include <algorithm>
#include <cstdint>

namespace hsc {

// The expected device time of one launch, s: a tenth of the display watchdog.
inline constexpr double kLaunchTargetSeconds = 0.2;
// The slowest sample of the driver's GPU record (128 view steps, 6 light steps) on one CPU
// core, s: measured 0.5 to 1.3 ms over row bands, cover, storm and quality
// (BM_DeviceRecordSample), planned with a margin. Records with more steps scale it.
inline constexpr double kPlannedSampleSeconds = 1.5e-3;
inline constexpr int32_t kPlannedViewSteps = 128;
inline constexpr int32_t kPlannedLightSteps = 6;
// One multiprocessor of the smallest supported device (compute capability 7.5 at laptop
// clocks) shades as fast as this many CPU cores; deliberately low, so that a faster device
// only finishes its launches sooner.
inline constexpr double kCoreEquivalentsPerMultiprocessor = 4.0;
// Multiprocessors assumed when the runtime does not report them.
inline constexpr int32_t kAssumedMultiprocessors = 8;
// Even on the largest device, a pass of at most this many rows is one launch, and a taller
// pass is at least kLaunchesPerPass launches of at most an eighth of its rows.
inline constexpr int32_t kSingleLaunchMaxRows = 64;
inline constexpr int32_t kLaunchesPerPass = 8;
// Threads of a block: 16 x 8 when a launch has 8 rows or more, else as many rows as fit in
// whole powers of two and the width that keeps a warp on one or two rows.
inline constexpr int32_t kBlockThreads = 128;
inline constexpr int32_t kFullBlockWidth = 16;
inline constexpr int32_t kFullBlockHeight = 8;

struct LaunchPlan {
    int64_t rowsPerLaunch;   // the last launch of a pass may have fewer
    int32_t blockWidth;      // threads across a row
    int32_t blockHeight;     // rows of a block
    double expectedSeconds;  // planned device time of a launch of rowsPerLaunch rows
};

// One sample's planned CPU time for a record's step counts: more steps than the driver's cost
// proportionally more, fewer are planned as the driver's.
inline double PlannedSampleSeconds(int32_t viewSteps, int32_t lightSteps) {
    const double view = std::max<double>(viewSteps, kPlannedViewSteps) / kPlannedViewSteps;
    const double light =
        (std::max<double>(lightSteps, kPlannedLightSteps) + 1.0) / (kPlannedLightSteps + 1.0);
    return kPlannedSampleSeconds * view * light;
}

// The tiling of a pass over width x height texels (both > 0) on a device of the given
// multiprocessors (<= 0: unknown).
inline LaunchPlan PlanLaunches(int64_t width, int64_t height, int32_t viewSteps, int32_t lightSteps,
                               int32_t multiprocessors) {
    const double coreEquivalents =
        (multiprocessors > 0 ? multiprocessors : kAssumedMultiprocessors) *
        kCoreEquivalentsPerMultiprocessor;
    const double sample = PlannedSampleSeconds(viewSteps, lightSteps);
    const double texels = kLaunchTargetSeconds * coreEquivalents / sample;
    const int64_t atMost = height <= kSingleLaunchMaxRows
                               ? height
                               : (height + kLaunchesPerPass - 1) / kLaunchesPerPass;
    // The rows the target allows, at least one; computed in double, so no width overflows it.
    const double allowed = texels / static_cast<double>(width);
    const int64_t rows =
        allowed < 1.0
            ? 1
            : (allowed >= static_cast<double>(atMost) ? atMost : static_cast<int64_t>(allowed));
    int32_t blockHeight = kFullBlockHeight;
    while (blockHeight > rows) blockHeight /= 2;
    const int32_t blockWidth =
        blockHeight == kFullBlockHeight ? kFullBlockWidth : kBlockThreads / blockHeight;
    return {rows, blockWidth, blockHeight,
            static_cast<double>(rows) * static_cast<double>(width) * sample / coreEquivalents};
}

}  // namespace hsc
