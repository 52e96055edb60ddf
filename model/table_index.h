// Cells of continuous table coordinates, defined for every input: a look-up never converts a
// NaN, an infinity or an out-of-range value to an integer (that conversion is undefined, and
// on x86 it yields INT_MIN, an index far outside any table). Shared with the GPU kernel.
#pragma once

#include "model/host_device.h"

namespace helio {

// v clamped to [lo, hi]; NaN gives lo. The same as std::clamp for every other value.
HELIO_HD_INLINE double ClampOrLow(double v, double lo, double hi) {
    return v >= lo ? (v <= hi ? v : hi) : lo;
}
HELIO_HD_INLINE float ClampOrLow(float v, float lo, float hi) {
    return v >= lo ? (v <= hi ? v : hi) : lo;
}

// floor(coord) clamped to [0, last] (last >= 0): below 1, -inf and NaN give cell 0, last and
// above (+inf) give last. For coordinates in [0, last] it is the truncation.
HELIO_HD_INLINE int ClampedCell(double coord, int last) {
    if (!(coord >= 1.0)) return 0;
    if (!(coord < static_cast<double>(last))) return last;
    return static_cast<int>(coord);
}
HELIO_HD_INLINE int ClampedCell(float coord, int last) {
    if (!(coord >= 1.0f)) return 0;
    if (!(coord < static_cast<float>(last))) return last;
    return static_cast<int>(coord);
}

// An already floored coordinate wrapped into [0, count) (count > 0) for a periodic axis; NaN,
// infinities and values beyond the exact integers of a float give 0.
HELIO_HD_INLINE int WrappedCell(float flooredCoord, int count) {
    constexpr float kExactIntegers = 16777216.0f;  // 2^24
    if (!(flooredCoord > -kExactIntegers && flooredCoord < kExactIntegers)) return 0;
    const int cell = static_cast<int>(flooredCoord) % count;
    return cell < 0 ? cell + count : cell;
}

}  // namespace helio
