// Component-wise comparison of vectors for GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "model/vec3.h"

namespace helio::testing {

// Each component of `actual` within 1e-9 of `expected`, relative to 1 + |expected|.
inline void ExpectNearVec(const Vec3& expected, const Vec3& actual, const char* what) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9 * (1.0 + std::fabs(expected.x))) << what;
    EXPECT_NEAR(actual.y, expected.y, 1e-9 * (1.0 + std::fabs(expected.y))) << what;
    EXPECT_NEAR(actual.z, expected.z, 1e-9 * (1.0 + std::fabs(expected.z))) << what;
}

}  // namespace helio::testing
