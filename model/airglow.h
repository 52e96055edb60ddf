// Airglow: the faint light of the upper atmosphere's own chemistry, the floor under every night
// sky. Thicker toward the horizon, where the line of sight crosses more of the glowing layer.
#pragma once

#include <algorithm>
#include <cmath>

#include "model/vec3.h"

namespace helio {

inline constexpr double kAirglowZenith = 1.2e-7;      // radiance at the zenith, grey scale
inline constexpr Vec3 kAirglowTint{0.55, 0.75, 1.2};  // red, green, blue

// Airglow radiance at elevation el, rad: kAirglowZenith * kAirglowTint at the zenith and three
// times that at and below the horizon.
inline Vec3 Airglow(double el) {
    const double s = std::max(0.0, std::sin(std::max(0.0, el)));
    const double a = (1.0 + 2.0 * (1.0 - s)) * kAirglowZenith;
    return {kAirglowTint.x * a, kAirglowTint.y * a, kAirglowTint.z * a};
}

}  // namespace helio
