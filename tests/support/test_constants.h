// Values that many tests feed the model: the non-finite doubles of the bad-input cases and a
// degree in radians. One definition for every test file, so that the files of a test program
// can be compiled together as one unit.
#pragma once

#include <limits>

#include "model/astronomy.h"

namespace helio::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kDeg = kDegToRad;  // rad

}  // namespace helio::testing
