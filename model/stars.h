// The procedural star field: 9000 stars drawn once per process from a fixed seed, the same on
// every platform and in every run, used when no star map is set.
#pragma once

#include <cstdint>
#include <vector>

#include "model/vec3.h"

namespace helio {

struct Star {
    double rightAscension = 0.0;  // rad, [0, 2 pi]
    double declination = 0.0;     // rad, [-pi/2, pi/2]; uniform over the sphere
    double flux = 0.0;            // 10^(-0.4 m) for a magnitude m from -1.5 to 6.5
    Vec3 color{1.0, 1.0, 1.0};    // RGB tint, each component in [0.62, 1]
};

inline constexpr int kProceduralStarCount = 9000;
inline constexpr uint32_t kProceduralStarSeed = 74647;

// Draws the 9000 stars from MT19937 seeded kProceduralStarSeed, in drawing order.
std::vector<Star> BuildProceduralStars();

// The process-wide catalogue, built by the first caller; a caller that arrives during the
// build waits for it. If the build throws (memory exhaustion) nothing is kept and the next
// caller builds again. Read-only afterwards.
const std::vector<Star>& StarCatalogue();

}  // namespace helio
