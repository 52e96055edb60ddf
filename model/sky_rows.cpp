/*
 * Renders the upper half of the sky image in three ordered steps that share one RenderQuantities.
 * PrepareSkyRows sets halfH, the column and row projection, and the star-map gain. ComposeSkyRows
 * computes each column's azimuth, sine and cosine once, then has each row overwrite its pixels
 * with sky-view radiance, airglow and, when a usable map is set, a star-map sample dimmed by the
 * air. DrawPointStars adds catalogue stars with +=, so it must run after the rows are composed or
 * the rows would erase the stars. Only rows [0, halfH) are written.
 */
#include "model/sky_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/airglow.h"
#include "model/astronomy.h"
#include "model/atmosphere.h"
#include "model/render_quantities.h"
#include "model/sky_tables.h"
#include "model/stars.h"

namespace helio {
namespace {

constexpr double kStarMapGain = 1.2e-6;  // star-map radiance per unit of mean luminance
constexpr double kMinStarMapLuminance = 1e-30;
constexpr double kMinExtinctionElevation = 0.002;  // rad: the row extinction never grazes
constexpr double kPointStarGain = 5e-10;           // radiance scale of a star of flux 1
constexpr double kMinStarHeight = 0.002;   // sine of the lowest elevation a star is drawn at
constexpr double kMinPixelCosine = 0.001;  // keeps the zenith pixels' solid angle finite

// ((i mod n) + n) mod n: a column index wrapped into [0, n).
inline int64_t WrapIndex(int64_t i, int64_t n) {
    // C++ % keeps the sign of the dividend, hence the second modulo: WrapIndex(-1, 5) = ((-1) + 5)
    // % 5 = 4. n must be at least 1.
    return ((i % n) + n) % n;
}

}  // namespace

// ComposeSkyRow treats a null q.starMap as "no stars from the map", so an unusable map both nulls
// the pointer and zeroes the scale.
void PrepareSkyRows(const SkySettings& settings, RenderQuantities& q) {
    q.halfH = q.H / 2;
    q.projection = SkyProjection{q.W, q.H, settings.rotation, settings.mirror ? -1.0 : 1.0};

    const StarMap* map = settings.starMap.get();
    // The expected size is computed in 64 bits so that width * height * 3 cannot overflow int
    // before it is compared with the vector size.
    const bool usable = map && map->width >= 1 && map->height >= 1 &&
                        map->pixels.size() == static_cast<uint64_t>(map->width) *
                                                  static_cast<uint64_t>(map->height) * 3u;
    q.starMap = usable ? map : nullptr;
    if (!usable) {
        q.starMapScale = 0.0;
        return;
    }
    // A mean luminance that is NaN, zero or tiny is raised to 1e-30 so the division stays finite;
    // a NaN or negative brightness gives 0. For example, mean 0.5 and brightness 2 give 1.2e-6 /
    // 0.5 * 2 = 4.8e-6.
    const double m =
        map->meanLuminance > kMinStarMapLuminance ? map->meanLuminance : kMinStarMapLuminance;
    const double b = settings.starMapBrightness > 0.0 ? settings.starMapBrightness : 0.0;
    q.starMapScale = kStarMapGain / m * b;
}

Vec3 SampleStarMap(const StarMap& map, double rightAscension, double declination) {
    const int64_t W = map.width;
    const int64_t H = map.height;
    // u wraps into [0, 1). Right ascension 0 gives 0.5, the centre column, and pi/2 gives 0.25,
    // left of centre.
    double u = 0.5 - rightAscension / kTwoPi;
    u = u - std::floor(u);
    // The -0.5 puts texel centres at integer coordinates. The row coordinate is clamped to the
    // map, but x is wrapped below instead.
    const double x = u * static_cast<double>(W) - 0.5;
    const double v = std::clamp((0.5 - declination / kPi) * static_cast<double>(H) - 0.5, 0.0,
                                static_cast<double>(H - 1));
    // Checked before the casts to int64, where a non-finite value would be undefined.
    if (!std::isfinite(x) || !std::isfinite(v)) return {};

    const double fx0 = std::floor(x);
    const int64_t x0 = static_cast<int64_t>(fx0);
    // The lower row is clamped to H - 2 so that y0 + 1 stays a row; a map of one row has only
    // row 0, so both rows are row 0 there.
    const int64_t y0 =
        std::clamp(static_cast<int64_t>(std::floor(v)), int64_t{0}, std::max<int64_t>(H - 2, 0));
    const int64_t y1 = std::min(y0 + 1, H - 1);
    const double fx = x - fx0;
    const double fy = std::clamp(v - static_cast<double>(y0), 0.0, 1.0);
    // At the seam, x = -0.5 gives x0 = -1, so xa = W - 1 and xb = 0 with fx = 0.5, blending the
    // last and first columns.
    const int64_t xa = WrapIndex(x0, W);
    const int64_t xb = WrapIndex(x0 + 1, W);

    const float* p = map.pixels.data();
    Vec3 result;
    double* out[3] = {&result.x, &result.y, &result.z};
    for (int k = 0; k < 3; ++k) {
        const double t00 = p[(y0 * W + xa) * 3 + k];
        const double t01 = p[(y0 * W + xb) * 3 + k];
        const double t10 = p[(y1 * W + xa) * 3 + k];
        const double t11 = p[(y1 * W + xb) * 3 + k];
        const double top = t00 + (t01 - t00) * fx;
        const double bottom = t10 + (t11 - t10) * fx;
        *out[k] = top + (bottom - top) * fy;
    }
    return result;
}

SkyRowColumns MakeSkyRowColumns(const SkySettings& settings, const RenderQuantities& q) {
    SkyRowColumns columns;
    const size_t W = static_cast<size_t>(q.W);
    columns.azimuth.resize(W);
    columns.sinAzimuth.resize(W);
    columns.cosAzimuth.resize(W);
    for (size_t c = 0; c < W; ++c) {
        const double az = q.projection.ColumnToAzimuth(static_cast<double>(c));
        columns.azimuth[c] = az;
        columns.sinAzimuth[c] = std::sin(az);
        columns.cosAzimuth[c] = std::cos(az);
    }
    columns.sinLatitude = std::sin(settings.latitude);
    columns.cosLatitude = std::cos(settings.latitude);
    return columns;
}

void ComposeSkyRow(const SkySettings& settings, const RenderQuantities& q,
                   const SkyRowColumns& columns, SkyImage& image, int row) {
    const int W = q.W;
    const double el = q.projection.RowToElevation(row);
    const double cosEl = std::cos(el);
    const double sinEl = std::sin(el);
    const StarMap* map = q.starMap;

    // The atmosphere is spherically symmetric: one extinction at azimuth 0 serves the row.
    Vec3 extinction;
    if (map) {
        // The row direction uses azimuth 0. Its x = sin az, z = cos az convention matches the one
        // the sky-view table was filled with.
        const double e = std::max(el, kMinExtinctionElevation);
        extinction = TransmittanceToSpace(Vec3{0.0, std::sin(e), std::cos(e)}, q.haze);
    }
    const Vec3 glow = Airglow(el);

    float* dst = image.pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(W) * 3u;
    for (int c = 0; c < W; ++c) {
        Vec3 p = SampleSkyViewTable(q.skyView, el, columns.azimuth[c]) + glow;
        if (map) {
            const Vec3 dir{cosEl * columns.sinAzimuth[c], sinEl, cosEl * columns.cosAzimuth[c]};
            double rightAscension = 0.0;
            double declination = 0.0;
            HorizontalToEquatorial(dir, settings.siderealTime, columns.sinLatitude,
                                   columns.cosLatitude, rightAscension, declination);
            const Vec3 m = SampleStarMap(*map, rightAscension, declination);
            p += Mul(extinction, m) * q.starMapScale;
        }
        // Exposure scales the sum of sky, airglow and stars as the last step.
        dst[c * 3 + 0] = static_cast<float>(p.x * q.exposure);
        dst[c * 3 + 1] = static_cast<float>(p.y * q.exposure);
        dst[c * 3 + 2] = static_cast<float>(p.z * q.exposure);
    }
}

// The columns are built before parallelFor and captured by reference. parallelFor returns only
// after every row has finished. Each row writes only its own slice of pixels, so rows need no
// locking.
void ComposeSkyRows(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                    const ParallelForFn& parallelFor) {
    const SkyRowColumns columns = MakeSkyRowColumns(settings, q);
    parallelFor(q.halfH, [&](int row) { ComposeSkyRow(settings, q, columns, image, row); });
}

void DrawPointStars(const SkySettings& settings, const RenderQuantities& q, SkyImage& image) {
    const int64_t W = q.W;
    const int64_t H = q.H;
    const SkyProjection& proj = q.projection;
    const double k = (settings.starBrightness * kPointStarGain) * q.exposure;
    // Solid angle of one pixel before the cosine factor. With W = 2048 and H = 1024 it is about
    // 0.00307 * 0.00307, or roughly 9.4e-6 sr.
    const double dOmega = (kPi / static_cast<double>(H)) * (kTwoPi / static_cast<double>(W));
    float* pixels = image.pixels.data();

    for (const Star& star : StarCatalogue()) {
        const Vec3 d = EquatorialToHorizontal(star.rightAscension, star.declination,
                                              settings.siderealTime, settings.latitude);
        if (!(d.y >= kMinStarHeight)) continue;  // also skips a NaN direction
        const double el = std::asin(std::clamp(d.y, -1.0, 1.0));
        double az = std::atan2(d.x, d.z);
        // atan2 returns values in (-pi, pi]; this moves them into [0, 2pi).
        if (az < 0.0) az += kTwoPi;

        const double c = k * star.flux;
        const Vec3 T = TransmittanceToSpace(d, q.haze);
        const double rgb[3] = {star.color.x * T.x * c, star.color.y * T.y * c,
                               star.color.z * T.z * c};

        // Maps an azimuth back to a column using the projection's offset and sign, where the sign
        // is -1 when the image is mirrored.
        double u = (az - proj.azimuthOffset) * proj.azimuthSign / kTwoPi + 0.5;
        u = u - std::floor(u);
        // A tiny negative u can round up to exactly 1.0 after subtracting its floor, so it is
        // reset to 0.
        if (u >= 1.0) u = 0.0;
        const double x = static_cast<double>(W) * u - 0.5;
        // An elevation of pi/2 gives y = -0.5 and an elevation of 0 gives H/2 - 0.5, the
        // pixel-centre convention used above.
        const double y = (kHalfPi - el) / kPi * static_cast<double>(H) - 0.5;
        if (!std::isfinite(x) || !std::isfinite(y)) continue;  // a non-finite rotation

        const double fx0 = std::floor(x);
        const double fy0 = std::floor(y);
        const double fx = x - fx0;
        const double fy = y - fy0;
        const int64_t x0 = static_cast<int64_t>(fx0);
        const int64_t y0 = static_cast<int64_t>(fy0);
        // The four bilinear weights sum to 1, so the star's flux is split across up to four
        // pixels.
        const struct {
            int64_t col, row;
            double w;
        } taps[4] = {{x0, y0, (1.0 - fx) * (1.0 - fy)},
                     {x0 + 1, y0, fx * (1.0 - fy)},
                     {x0, y0 + 1, (1.0 - fx) * fy},
                     {x0 + 1, y0 + 1, fx * fy}};
        for (const auto& tap : taps) {
            // Taps outside the composed rows are dropped along with their share of the weight.
            if (tap.row < 0 || tap.row >= q.halfH) continue;
            const int64_t col = WrapIndex(tap.col, W);
            const double e = kHalfPi - (static_cast<double>(tap.row) + 0.5) / H * kPi;
            // Dividing by the pixel's solid angle, dOmega times the cosine of its centre's
            // elevation, turns the flux into radiance. Pixels near the zenith, where that cosine
            // nears 0, therefore receive a larger value per tap.
            const double weight = tap.w / (dOmega * std::max(std::cos(e), kMinPixelCosine));
            float* px = pixels + (tap.row * W + col) * 3;
            for (int ch = 0; ch < 3; ++ch) px[ch] += static_cast<float>(rgb[ch] * weight);
        }
    }
}

}  // namespace helio
