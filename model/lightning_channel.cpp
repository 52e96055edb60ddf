#include "model/lightning_channel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/lightning.h"

namespace helio {
namespace {

// Salts of the channel's hashes.
constexpr uint32_t kStepSalt = 3000;      // + step of a jagged polyline
constexpr uint32_t kMidpointSalt = 7000;  // + segment of a jagged polyline
constexpr uint32_t kBranchSalt = 500;     // + branch
constexpr uint32_t kSubBranchSalt = 60;   // + sub-branch
constexpr uint32_t kPolylineSeedSalt = 9;

// Jagged polylines.
constexpr double kMinStep = 0.6;  // of the mean step length
constexpr double kStepSpread = 0.8;
constexpr double kPullToLine = 0.15;            // deliberate: how hard the walk returns to the line
constexpr double kMidpointDisplacement = 0.35;  // of the segment length

// The channel's shape: main channel, branches, sub-branches.
constexpr int32_t kMainSegments = 40;
constexpr int32_t kHorizontalMainSegments = 70;
constexpr double kMainDeviation = 0.7;
constexpr double kHorizontalMainDeviation = 0.6;
constexpr double kHorizontalMainVertical = 0.35;
constexpr int kBranches = 7;
constexpr int kHorizontalBranches = 10;
constexpr double kBranchReach = 0.75;  // branches leave from this share of the channel
constexpr double kHorizontalBranchReach = 0.95;
constexpr double kBranchMinLength = 0.12;  // of the channel length, + up to 0.28
constexpr double kBranchLengthSpread = 0.28;
constexpr double kHorizontalBranchMinLength = 0.15;  // + up to 0.3
constexpr double kHorizontalBranchLengthSpread = 0.3;
constexpr int32_t kBranchSegments = 14;
constexpr int32_t kSubBranchSegments = 8;
constexpr double kBranchDeviation = 0.8;
constexpr double kHorizontalBranchVertical = 0.4;
constexpr double kBranchMinWeight = 0.3;  // + up to 0.15
constexpr double kBranchWeightSpread = 0.15;
constexpr double kSubBranchWeight = 0.4;  // of its branch
constexpr int kSubBranches = 2;
constexpr double kSubBranchReach = 0.7;      // of its source polyline
constexpr double kSubBranchTurn = 2.0;       // rad, full range of the turn from the branch
constexpr double kSubBranchMinLength = 0.3;  // of the branch, + up to 0.3
constexpr double kSubBranchLengthSpread = 0.3;
constexpr double kDownwardSpread = 1.3;  // horizontal part of a downward branch
constexpr double kDownwardDrop = -0.8;
constexpr double kHorizontalTiltCentre = 0.6;  // tilt 0.5 (u - 0.6): mostly a little down
constexpr double kHorizontalTilt = 0.5;

// Drawing.
constexpr double kEyeHeight = 2.0;              // m above the ground, as for the clouds
constexpr double kMinVisibleElevation = -0.01;  // rad
constexpr double kFadeLength = 150.0;           // m above the cloud base, 1/e
constexpr double kMinFade = 0.01;
constexpr double kBoxMargin = 4.8;    // pixels around the projected segment
constexpr double kMinLength2 = 1e-9;  // pixels^2
constexpr double kHaloPeak = 0.25;
constexpr double kHaloFullBrightness = 3.0;  // the halo peaks from this brightness on
constexpr double kHaloWidth = 1.2;           // pixels, 1/e
constexpr double kMinValue = 1e-6;
constexpr double kTint[3] = {0.85, 0.9, 1.0};  // bluish white

// v / |v|, or straight up when |v| is 0 (a NaN stays NaN and hides what it touches).
Vec3 DirectionOrUp(const Vec3& v) {
    const double len = Length(v);
    if (len == 0.0) return {0.0, 1.0, 0.0};
    return v / len;
}

double Clamp01(double v) {
    if (!(v >= 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

// The float rounding of a non-negative value, saturating to infinity beyond the float range.
float ToFloat(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    return v > kMax ? std::numeric_limits<float>::infinity() : static_cast<float>(v);
}

Vec3 BranchDirection(double alpha, uint32_t h, bool horizontal) {
    if (horizontal) {
        return NormalizeOrUp({std::cos(alpha),
                              kHorizontalTilt * (LightningUniform(h, 3) - kHorizontalTiltCentre),
                              std::sin(alpha)});
    }
    return NormalizeOrUp(
        {kDownwardSpread * std::cos(alpha), kDownwardDrop, kDownwardSpread * std::sin(alpha)});
}

// Point number trunc((count - 1) * u * reach) of a polyline, for u in [0, 1) and reach < 1.
const Vec3& PointAt(const std::vector<Vec3>& points, double u, double reach) {
    const double last = static_cast<double>(points.size() - 1);
    return points[static_cast<size_t>(last * u * reach)];
}

}  // namespace

std::vector<Vec3> JaggedPolyline(const Vec3& start, const Vec3& end, int32_t segments,
                                 double deviation, uint32_t seed, double verticalFactor) {
    const int32_t n = segments > 1 ? segments : 1;
    // The walk lands on the even points, the displaced midpoints on the odd ones.
    std::vector<Vec3> out(2 * static_cast<size_t>(n) + 1);
    out[0] = start;
    const double length = Length(end - start);
    Vec3 cur = start;
    for (int32_t i = 1; i < n; ++i) {
        const uint32_t A = LightningHash(seed, kStepSalt + static_cast<uint32_t>(i));
        const Vec3 dir = DirectionOrUp(end - cur);
        const Vec3 jittered =
            dir + Vec3{2.0 * (LightningUniform(A, 1) - 0.5) * deviation,
                       2.0 * (LightningUniform(A, 2) - 0.5) * deviation * verticalFactor,
                       2.0 * (LightningUniform(A, 3) - 0.5) * deviation};
        const Vec3 nd = DirectionOrUp(jittered);
        const double step = (length / n) * (kMinStep + kStepSpread * LightningUniform(A, 4));
        const Vec3 P = cur + nd * step;
        const double w = static_cast<double>(i) / n;
        const Vec3 T = start + (end - start) * w;
        cur = P + (T - P) * (kPullToLine * w);
        out[2 * static_cast<size_t>(i)] = cur;
    }
    out[2 * static_cast<size_t>(n)] = end;
    for (int32_t j = 0; j < n; ++j) {
        const Vec3& a = out[2 * static_cast<size_t>(j)];
        const Vec3& b = out[2 * static_cast<size_t>(j) + 2];
        const uint32_t t = LightningHash(seed, kMidpointSalt + static_cast<uint32_t>(j));
        const double offset = kMidpointDisplacement * Length(b - a);
        out[2 * static_cast<size_t>(j) + 1] =
            (a + b) * 0.5 + Vec3{offset * (LightningUniform(t, 1) - 0.5),
                                 offset * (LightningUniform(t, 2) - 0.5),
                                 offset * (LightningUniform(t, 3) - 0.5)};
    }
    return out;
}

void BuildBoltGeometry(std::vector<BoltPolyline>& channel, const Vec3& start, const Vec3& end,
                       uint32_t seed, bool horizontal) {
    const int branches = horizontal ? kHorizontalBranches : kBranches;
    channel.reserve(channel.size() + 1 + static_cast<size_t>(branches) * (1 + kSubBranches));
    const double length = Length(end - start);
    const size_t main = channel.size();
    channel.push_back(
        {JaggedPolyline(start, end, horizontal ? kHorizontalMainSegments : kMainSegments,
                        horizontal ? kHorizontalMainDeviation : kMainDeviation, seed,
                        horizontal ? kHorizontalMainVertical : 1.0),
         1.0});
    const double vertical = horizontal ? kHorizontalBranchVertical : 1.0;
    for (int i = 0; i < branches; ++i) {
        const uint32_t v = LightningHash(seed, kBranchSalt + static_cast<uint32_t>(i));
        const Vec3 B0 = PointAt(channel[main].points, Frac24(v),
                                horizontal ? kHorizontalBranchReach : kBranchReach);
        const double lb =
            horizontal ? (kHorizontalBranchMinLength +
                          kHorizontalBranchLengthSpread * LightningUniform(v, 1)) *
                             length
                       : (kBranchMinLength + kBranchLengthSpread * LightningUniform(v, 1)) * length;
        const double alpha = kTwoPi * LightningUniform(v, 2);
        const Vec3 D = BranchDirection(alpha, v, horizontal);
        const double wb = kBranchMinWeight + kBranchWeightSpread * LightningUniform(v, 4);
        channel.push_back({JaggedPolyline(B0, B0 + D * lb, kBranchSegments, kBranchDeviation,
                                          LightningHash(v, kPolylineSeedSalt), vertical),
                           wb});
        for (int j = 0; j < kSubBranches; ++j) {
            const uint32_t s = LightningHash(v, kSubBranchSalt + static_cast<uint32_t>(j));
            // The source is the polyline appended last: the branch, then the first sub-branch.
            const Vec3 Q0 = PointAt(channel.back().points, Frac24(s), kSubBranchReach);
            const double turned = alpha + kSubBranchTurn * (LightningUniform(s, 1) - 0.5);
            const Vec3 D2 = BranchDirection(turned, s, horizontal);
            const double ls =
                (kSubBranchMinLength + kSubBranchLengthSpread * LightningUniform(s, 2)) * lb;
            channel.push_back(
                {JaggedPolyline(Q0, Q0 + D2 * ls, kSubBranchSegments, kBranchDeviation,
                                LightningHash(s, kPolylineSeedSalt), vertical),
                 kSubBranchWeight * wb});
        }
    }
}

bool ProjectToSkyPixel(const SkyProjection& projection, const Vec3& point, double& x, double& y) {
    const Vec3 dir = DirectionOrUp(point - Vec3{0.0, kEyeHeight, 0.0});
    const double el = std::asin(std::clamp(dir.y, -1.0, 1.0));
    const double az = std::atan2(dir.x, dir.z);
    const double u = (az - projection.azimuthOffset) * projection.azimuthSign / kTwoPi + 0.5;
    x = (u - std::floor(u)) * projection.width;
    y = projection.height * (kHalfPi - el) / kPi;
    // A point at infinity has an elevation but no azimuth: no pixel.
    return el > kMinVisibleElevation && std::isfinite(x);
}

void DrawBoltSegment(SkyImage& image, const SkyProjection& projection, double cloudBase,
                     const Vec3& a, const Vec3& b, double brightness) {
    if (!image.Usable()) return;
    const double fa = a.y <= cloudBase ? 1.0 : std::exp(-(a.y - cloudBase) / kFadeLength);
    const double fb = b.y <= cloudBase ? 1.0 : std::exp(-(b.y - cloudBase) / kFadeLength);
    if (fa < kMinFade && fb < kMinFade) return;

    double xa, ya, xb, yb;
    const bool aVisible = ProjectToSkyPixel(projection, a, xa, ya);
    const bool bVisible = ProjectToSkyPixel(projection, b, xb, yb);
    if (!aVisible || !bVisible) return;
    const int32_t W = image.width;
    if (std::fabs(xa - xb) > W * 0.5) return;  // it would cross the seam

    // The box; visible ends keep every bound within a few pixels of the image.
    const int64_t x0 = static_cast<int64_t>(std::floor(std::min(xa, xb) - kBoxMargin));
    const int64_t x1 = static_cast<int64_t>(std::ceil(std::max(xa, xb) + kBoxMargin));
    const int64_t y0 =
        std::max<int64_t>(static_cast<int64_t>(std::floor(std::min(ya, yb) - kBoxMargin)), 0);
    const int64_t y1 = std::min<int64_t>(
        static_cast<int64_t>(std::ceil(std::max(ya, yb) + kBoxMargin)), image.height / 2 - 1);
    if (y0 > y1) return;

    const double dx = xb - xa;
    const double dy = yb - ya;
    const double len2 = std::max(dx * dx + dy * dy, kMinLength2);
    const double halo = kHaloPeak * std::min(brightness / kHaloFullBrightness, 1.0);
    for (int64_t y = y0; y <= y1; ++y) {
        float* row = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(W) * 3u;
        const double cy = static_cast<double>(y) + 0.5;
        for (int64_t x = x0; x <= x1; ++x) {
            const double cx = static_cast<double>(x) + 0.5;
            const double s = Clamp01(((cx - xa) * dx + (cy - ya) * dy) / len2);
            const double ex = cx - (xa + s * dx);
            const double ey = cy - (ya + s * dy);
            const double dist = std::sqrt(ex * ex + ey * ey);
            const double v =
                (halo * std::exp(-dist / kHaloWidth) + Clamp01(1.0 - dist) * brightness) *
                (fa + (fb - fa) * s);
            if (!(v > kMinValue)) continue;
            const int64_t c = ((x % W) + W) % W;
            float* p = row + static_cast<size_t>(c) * 3u;
            for (int k = 0; k < 3; ++k) p[k] = std::max(p[k], ToFloat(kTint[k] * v));
        }
    }
}

void DrawLightningChannel(const LightningChannel& channel, const SkyProjection& projection,
                          SkyImage& image) {
    for (const BoltPolyline& line : channel.polylines) {
        const double I = channel.brightness * line.weight;
        for (size_t k = 1; k < line.points.size(); ++k) {
            DrawBoltSegment(image, projection, channel.cloudBase, line.points[k - 1],
                            line.points[k], I);
        }
    }
}

}  // namespace helio
