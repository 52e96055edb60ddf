/*
 * Lights the ground rows below the horizon from the finished sky above them. The channel sums of
 * the upper-half rows are weighted by solid angle and zenith cosine into a horizontal irradiance.
 * That irradiance times the ground albedo over pi gives the ground radiance. The last sky row is
 * capped per column at a windowed median to form a horizon row. Each ground row then blends from
 * that horizon row into the ground radiance over the first half degree.
 */
#include "model/ground.h"

#include <algorithm>
#include <cmath>

#include "model/render_quantities.h"

namespace helio {
namespace {

constexpr double kInvPi = 0.3183098861837907;
constexpr double kHalfDegree = 0.008726646259971648;  // rad
constexpr int kMaxWindow = 1024;

}  // namespace

Vec3 SkyRowSum(const SkyImage& image, int row) {
    const float* px = image.pixels.data() + static_cast<size_t>(row) * image.width * 3;
    Vec3 sum;
    for (int c = 0; c < image.width; ++c) {
        sum.x += static_cast<double>(px[c * 3 + 0]);
        sum.y += static_cast<double>(px[c * 3 + 1]);
        sum.z += static_cast<double>(px[c * 3 + 2]);
    }
    return sum;
}

Vec3 SkyIrradianceFromRowSums(const Vec3* rowSums, int width, int height, int halfH) {
    Vec3 E;
    for (int r = 0; r < halfH; ++r) {
        // Elevation of the row centre: with H = 4, row 0 sits at 67.5 degrees. sin(el) is the
        // zenith cosine, and cos(el) narrows the row's solid angle toward the zenith.
        const double el = kHalfPi - (r + 0.5) / height * kPi;
        const double w = std::sin(el) * std::cos(el) * (kTwoPi / width) * (kPi / height);
        E += w * rowSums[r];
    }
    return E;
}

Vec3 SkyIrradiance(const SkyImage& image, int halfH) {
    std::vector<Vec3> rowSums(static_cast<size_t>(halfH));
    for (int r = 0; r < halfH; ++r) rowSums[r] = SkyRowSum(image, r);
    return SkyIrradianceFromRowSums(rowSums.data(), image.width, image.height, halfH);
}

int HorizonWindowRadius(int width) {
    // About one degree of azimuth on each side: a width of 4096 gives ceil(11.4) = 12, while
    // narrow images keep the floor of 2.
    return std::max(2, static_cast<int>(std::ceil(width / 360.0)));
}

void ClampRowToMedian(const SkyImage& image, int halfH, int radius, int col, float* horizon) {
    const int W = image.width;
    const int n = std::min(2 * radius + 1, kMaxWindow);
    const int half = n / 2;
    const float* src = image.pixels.data() + static_cast<size_t>(halfH - 1) * W * 3;

    float window[3][kMaxWindow];
    for (int k = 0; k < n; ++k) {
        // Azimuth wraps, so a window near column 0 continues from the last columns.
        int x = (col - half + k) % W;
        if (x < 0) x += W;
        for (int c = 0; c < 3; ++c) window[c][k] = src[x * 3 + c];
    }
    for (int c = 0; c < 3; ++c) {
        std::nth_element(window[c], window[c] + half, window[c] + n);
        const float m = window[c][half];
        const float v = src[col * 3 + c];
        // Only values above the median are lowered, which removes narrow bright spikes on the
        // horizon while keeping darker detail.
        horizon[col * 3 + c] = v > m ? m : v;
    }
}

void FillGroundRow(SkyImage& image, int halfH, const float* horizon, const Vec3& g, int i) {
    const int W = image.width;
    const int H = image.height;
    const int row = halfH + i;
    const double d = (row + 0.5) / H * kPi - kHalfPi;
    // t is the row's depression in units of half a degree, capped at 1; the smoothstep makes 0.25
    // degrees give s = 0.5.
    const double t = std::clamp(d / kHalfDegree, 0.0, 1.0);
    const double s = t * t * (3.0 - 2.0 * t);
    const double gc[3] = {g.x, g.y, g.z};
    float* dst = image.pixels.data() + static_cast<size_t>(row) * W * 3;
    for (int col = 0; col < W; ++col) {
        for (int c = 0; c < 3; ++c) {
            const double h = horizon[col * 3 + c];
            dst[col * 3 + c] = static_cast<float>(h + (gc[c] - h) * s);
        }
    }
}

void FillGround(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                const ParallelForFn& parallelFor) {
    // The row sums run in parallel; they are combined in row order, so the irradiance is the
    // same to the last bit as one serial pass over the upper half.
    std::vector<Vec3> rowSums(static_cast<size_t>(q.halfH));
    parallelFor(q.halfH, [&](int r) { rowSums[r] = SkyRowSum(image, r); });
    const Vec3 E = SkyIrradianceFromRowSums(rowSums.data(), q.W, q.H, q.halfH);
    // Lambertian ground: the radiance is irradiance times albedo over pi.
    const Vec3 g = Mul(E, settings.groundColor) * kInvPi;

    std::vector<float> horizon(static_cast<size_t>(q.W) * 3, 0.0f);
    const int radius = HorizonWindowRadius(q.W);
    parallelFor(q.W,
                [&](int col) { ClampRowToMedian(image, q.halfH, radius, col, horizon.data()); });
    // Must run after the horizon row is complete, since every ground row reads it; the ground rows
    // start at halfH, so the source row halfH - 1 is never overwritten.
    parallelFor(q.H - q.halfH, [&](int i) { FillGroundRow(image, q.halfH, horizon.data(), g, i); });
}

}  // namespace helio
