// The visible lightning channel of a near flash: a jagged main channel between the end points
// of the flash's segment with branches and sub-branches, all shaped by the flash's seed, and
// its drawing into the sky image as a thin glowing line over the cloud composite.
#pragma once

#include <cstdint>
#include <vector>

#include "model/sky_image.h"
#include "model/vec3.h"

namespace helio {

// One polyline of the channel, in metres in the observer frame (x east, y height above the
// ground, z north).
struct BoltPolyline {
    std::vector<Vec3> points;
    double weight =
        1.0;  // relative brightness: main 1, branch 0.3 to 0.45, sub-branch 0.4 x branch
};

// 2n + 1 points from start to end (both exactly): a walk of n steps of jittered length and
// direction toward the end, pulled back toward the straight line, with every step split at a
// displaced midpoint. verticalFactor scales the vertical jitter. n below 1 counts as 1.
std::vector<Vec3> JaggedPolyline(const Vec3& start, const Vec3& end, int32_t segments,
                                 double deviation, uint32_t seed, double verticalFactor);

// Appends the channel between start and end (the flash segment's end points) for the flash's
// seed: the main channel, then per branch the branch and its two sub-branches, the second
// forking from the first. horizontal (type 2): 10 near-horizontal branches, 31 polylines;
// otherwise 7 downward branches, 22 polylines.
void BuildBoltGeometry(std::vector<BoltPolyline>& channel, const Vec3& start, const Vec3& end,
                       uint32_t seed, bool horizontal);

// Fractional pixel position of a point seen from the eye 2 m above the ground; column c spans
// [c, c + 1) and row r spans [r, r + 1). Visible when the point lies above -0.01 rad elevation.
bool ProjectToSkyPixel(const SkyProjection& projection, const Vec3& point, double& x, double& y);

// Paints the segment a-b with brightness I (core I on the projected line, falling to 0 one
// pixel away, and a halo of up to 0.25) into the upper hemisphere of the image, tinted
// (0.85, 0.9, 1) and max-blended. Fades out above the cloud base cb (m); skips a segment with
// an end at or below -0.01 rad elevation or one that would cross the image seam.
void DrawBoltSegment(SkyImage& image, const SkyProjection& projection, double cloudBase,
                     const Vec3& a, const Vec3& b, double brightness);

// The channel of the frame's flash, left by the lightning step for the drawing after the
// composite.
struct LightningChannel {
    std::vector<BoltPolyline> polylines;  // empty: nothing to draw
    double brightness = 0.0;              // I0, the main channel's brightness
    double cloudBase = 0.0;               // m, the base the channel fades above
};

// Every segment of every polyline in order, each at brightness I0 x the polyline's weight.
void DrawLightningChannel(const LightningChannel& channel, const SkyProjection& projection,
                          SkyImage& image);

}  // namespace helio
