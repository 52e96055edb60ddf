// floor() without a library call: on the x86-64 baseline (no SSE4.1 rounding instruction)
// std::floor is a function call, which dominates short per-sample routines. Exact for every
// double: values of magnitude 2^52 or more are integral already, and NaN passes through.
#pragma once

#include <cstdint>

namespace helio {

inline double FloorExact(double x) {
    if (!(x > -4503599627370496.0 && x < 4503599627370496.0)) return x;  // |x| >= 2^52 or NaN
    const double t = static_cast<double>(static_cast<int64_t>(x));
    return t > x ? t - 1.0 : t;
}

}  // namespace helio
