/*
 * Post-processes the rendered cloud buffer and composites it into the upper half of the sky image.
 * SkyRowMedian fills one row of the median table. SmoothCloudHorizonRow blends the buffer rows
 * near the horizon toward a wrap-around box mean, in place. CompositeCloudsRow reads both the
 * median table and the cloud buffer, so they must be ready before it runs for a row. It samples
 * the five-float texels bilinearly with wrapping columns, and CompositeCloudChannel mixes them
 * with the sky-view colour, the airglow and the horizon glow. Each row function writes only its
 * own row.
 */
#include "model/clouds/cloud_composite.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "model/airglow.h"
#include "model/clouds/cloud_params.h"
#include "model/vec3.h"

namespace helio {
namespace {

constexpr double kGlowAzimuthWidth = 0.35;  // rad, 1/e half-width of the glow across azimuth
constexpr double kGlowLowScale = 0.3;       // rad, elevation scale of the broad glow
constexpr double kGlowHighScale = 0.1;      // rad, elevation scale of the bright glow
constexpr double kGlowBroadWeight = 0.25;
constexpr double kGlowStrengthGain = 0.1;

// A total order for the selection: NaN counts as larger than every number, so a stray NaN
// pixel can neither break the selection nor win the median of a finite row.
bool LessWithNanLast(float a, float b) {
    // Two NaNs are neither less than each other, so the order stays a strict weak ordering.
    return a < b || (!std::isnan(a) && std::isnan(b));
}

}  // namespace

void SkyRowMedian(const SkyImage& image, RowMedianTable& table, int row) {
    const int32_t W = image.width;
    const size_t rowStart = static_cast<size_t>(row) * static_cast<size_t>(W) * 3u;
    std::vector<float> scratch(static_cast<size_t>(W));
    // For even W this is the upper median: with W = 4 it is the element at sorted index 2.
    const auto rank = scratch.begin() + W / 2;
    for (int c = 0; c < kRowMedianChannels; ++c) {
        for (int32_t i = 0; i < W; ++i) {
            scratch[static_cast<size_t>(i)] =
                image.pixels[rowStart + static_cast<size_t>(i) * 3u + static_cast<size_t>(c)];
        }
        // nth_element places only the chosen rank, in linear time on average.
        std::nth_element(scratch.begin(), rank, scratch.end(), LessWithNanLast);
        // table.entries must already hold at least (row + 1) * 3 floats.
        table.entries[static_cast<size_t>(row) * kRowMedianChannels + static_cast<size_t>(c)] =
            *rank * kRowMedianGain;
    }
}

int32_t CloudSmoothingRadius(int32_t cloudWidth) {
    // For example, width 1024 gives 51 texels; any width below 40 gives 1.
    return std::max<int32_t>(1, cloudWidth / 20);
}

double HorizonSmoothWeight(int32_t cloudHeight, int row) {
    // Row centres map from near pi/2 at row 0 down toward 0 at the last row.
    const double el = (1.0 - (row + 0.5) / cloudHeight) * kHalfPi;
    if (el > kHorizonSmoothElevation) return 0.0;
    // This is a smoothstep of 1 - el / 0.06. For cloudHeight 256, the last row has el of about
    // 0.0031, c of about 0.949 and a weight of about 0.99.
    const double c = std::clamp(1.0 - el / kHorizonSmoothElevation, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

void SmoothCloudHorizonRow(float* cloud, int32_t cloudWidth, int32_t cloudHeight, int32_t radius,
                           int row) {
    const double w = HorizonSmoothWeight(cloudHeight, row);
    // A zero weight returns before the prefix sums are built.
    if (w <= 0.0) return;
    constexpr int kC = kCloudTexelFloats;
    float* texels = cloud + static_cast<size_t>(row) * static_cast<size_t>(cloudWidth) * kC;

    // Prefix sums of the five channels; the wrap-around window is the whole-row total times
    // the number of wraps plus a partial sum, so any radius costs O(cloudWidth).
    std::vector<double> prefix((static_cast<size_t>(cloudWidth) + 1) * kC, 0.0);
    // prefix[i + 1] holds the sum of columns 0 .. i, accumulated in double.
    for (int32_t i = 0; i < cloudWidth; ++i) {
        for (int k = 0; k < kC; ++k) {
            prefix[(static_cast<size_t>(i) + 1) * kC + k] =
                prefix[static_cast<size_t>(i) * kC + k] +
                static_cast<double>(texels[static_cast<size_t>(i) * kC + k]);
        }
    }
    const auto P = [&](int64_t index, int k) {
        return prefix[static_cast<size_t>(index) * kC + k];
    };

    std::vector<float> mean(static_cast<size_t>(cloudWidth) * kC);
    const double count = 2.0 * radius + 1.0;
    for (int32_t i = 0; i < cloudWidth; ++i) {
        // The window is [lo, hi) in unwrapped columns. Floor division splits each end into a wrap
        // count and an index in 0 .. cloudWidth. For example, width 10, radius 2, i = 0 gives lo =
        // -2 (ql = -1, index 8) and hi = 3 (qh = 0, index 3), so the sum is P(3) + total - P(8):
        // columns 0..2 plus 8..9.
        const int64_t hi = static_cast<int64_t>(i) + radius + 1;
        const int64_t lo = static_cast<int64_t>(i) - radius;
        const double qh = std::floor(static_cast<double>(hi) / cloudWidth);
        const double ql = std::floor(static_cast<double>(lo) / cloudWidth);
        const int64_t hiIndex = hi - static_cast<int64_t>(qh) * cloudWidth;
        const int64_t loIndex = lo - static_cast<int64_t>(ql) * cloudWidth;
        for (int k = 0; k < kC; ++k) {
            const double total = P(cloudWidth, k);
            const double sum = (qh * total + P(hiIndex, k)) - (ql * total + P(loIndex, k));
            mean[static_cast<size_t>(i) * kC + k] = static_cast<float>(sum / count);
        }
    }
    // The mean is computed from the original texels, then each value moves toward it by w.
    for (size_t f = 0; f < mean.size(); ++f) {
        const double old = static_cast<double>(texels[f]);
        texels[f] = static_cast<float>(old + w * (static_cast<double>(mean[f]) - old));
    }
}

float HorizonGlow(double strength, double flashAzimuth, double el, double az) {
    // The negated tests also turn a NaN strength or elevation into no glow.
    if (!(strength > kHorizonGlowMinStrength) || !(el < kHorizonGlowTopElevation)) return 0.0f;
    double d = az - flashAzimuth;
    // For example, d = 3pi/2 gives floor(1.25) = 1, so d becomes -pi/2.
    d = d - std::floor((d + kPi) / kTwoPi) * kTwoPi;  // into [-pi, pi)
    // Below the horizon the glow is held at its horizon value.
    const double e = std::max(el, 0.0);
    // At el = 0 the rise is 1.25; at el = 0.3 it is about 0.09 + 0.05 = 0.14.
    const double rise =
        kGlowBroadWeight * std::exp(-e / kGlowLowScale) + std::exp(-e / kGlowHighScale);
    return static_cast<float>(rise * (kGlowStrengthGain * strength) *
                              std::exp(-d * d / (kGlowAzimuthWidth * kGlowAzimuthWidth)));
}

float CompositeCloudChannel(float cloudRadiance, float transmittance, float fade, double sky,
                            float median, float pixel, float tintedGlow, double exposure) {
    const float skyF = static_cast<float>(sky);
    // The haze is the sky colour, capped by the row's scaled median.
    const float haze = median < skyF ? median : skyF;
    const float background = haze * fade + transmittance * (pixel + tintedGlow);
    const float candidate =
        static_cast<float>(static_cast<double>(cloudRadiance) * exposure) + background;
    const float floor = 0.5f * background;
    // A negative cloud radiance can pull the result down only to half the background.
    return candidate > floor ? candidate : floor;
}

void CompositeCloudsRow(const CloudCompositeInputs& in, SkyImage& image, int row) {
    constexpr int kC = kCloudTexelFloats;
    const int32_t W = image.width;
    const int32_t H = image.height;
    const int32_t cw = in.cloudWidth;
    const int32_t ch = in.cloudHeight;

    // The H/2 image rows stretch over the ch buffer rows. y is clamped to the buffer, and y1
    // repeats the last row at the bottom edge.
    double y = (row + 0.5) / (H / 2) * ch - 0.5;
    y = y < 0.0 ? 0.0 : std::min(y, static_cast<double>(ch - 1));
    const int32_t y0 = static_cast<int32_t>(std::floor(y));
    const double fy = y - y0;
    const int32_t y1 = std::min(y0 + 1, ch - 1);

    // Elevation runs from pi/2 at the top of the image to 0 at row H/2.
    const double el = kHalfPi - (row + 0.5) / H * kPi;
    const Vec3 glowOfAir = Airglow(el);
    const float* medians = in.medians->entries.data() + static_cast<size_t>(row) * 3u;
    const float* rowTop = in.cloud + static_cast<size_t>(y0) * static_cast<size_t>(cw) * kC;
    const float* rowBottom = in.cloud + static_cast<size_t>(y1) * static_cast<size_t>(cw) * kC;
    float* pixels = image.pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(W) * 3u;

    for (int32_t i = 0; i < W; ++i) {
        const double o = (i + 0.5) / W;
        const double x = cw * o - 0.5;
        const int64_t x0 = static_cast<int64_t>(std::floor(x));
        const double fx = x - static_cast<double>(x0);
        // The adjusted modulo keeps negative columns in range: x0 = -1 gives c0 = cw - 1, so the
        // lookup wraps across the seam.
        const int64_t c0 = ((x0 % cw) + cw) % cw;
        const int64_t c1 = ((x0 + 1) % cw + cw) % cw;

        const auto at = [](const float* texels, int64_t column, int k) {
            return static_cast<double>(texels[column * kC + k]);
        };
        float v[kC];
        for (int k = 0; k < kC; ++k) {
            const double top = at(rowTop, c0, k) * (1.0 - fx) + at(rowTop, c1, k) * fx;
            const double bottom = at(rowBottom, c0, k) * (1.0 - fx) + at(rowBottom, c1, k) * fx;
            v[k] = static_cast<float>((bottom - top) * fy + top);
        }

        const double az =
            (o - 0.5) * in.projection.azimuthSign * kTwoPi + in.projection.azimuthOffset;
        // The sky colour is multiplied by the exposure here; the horizon glow S is not.
        const Vec3 sky = (SampleSkyViewTable(*in.skyView, el, az) + glowOfAir) * in.exposure;
        const float S = HorizonGlow(in.horizonGlowStrength, in.horizonGlowAzimuth, el, az);
        const double glow = static_cast<double>(S);
        const double s[3] = {sky.x + glow * static_cast<double>(kHorizonGlowTint[0]),
                             sky.y + glow * static_cast<double>(kHorizonGlowTint[1]),
                             sky.z + glow * static_cast<double>(kHorizonGlowTint[2])};
        float* p = pixels + static_cast<size_t>(i) * 3u;
        for (int k = 0; k < 3; ++k) {
            // v[3] is the transmittance and v[4] the fade. p[k] is read as the background before
            // it is overwritten.
            p[k] = CompositeCloudChannel(v[k], v[3], v[4], s[k], medians[k], p[k],
                                         kHorizonGlowTint[k] * S, in.exposure);
        }
    }
}

}  // namespace helio
