/*
 * Builds the render state the sheet stages start from and re-derives the streak and ripple sheets
 * pixel by pixel from scalar noise calls, so that the render's rows can be checked against them. A
 * test makes a SheetScene and takes ReferenceLights at a sheet's altitude. CompareSheetPixels then
 * calls ReferenceStreak or ReferenceRipple for each sky pixel, passing that pixel's colour from
 * before the stage. Both sheets trace their view ray with TraceReferenceSheetRay, feed its
 * wind-frame coordinates to the noise, and blend a lit sheet colour over the old colour. The small
 * helpers hold the clamps, seed arithmetic and minimum sizes that both sheets share.
 */
#include "tests/support/sheet_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "model/atmosphere.h"
#include "model/clouds/noise.h"
#include "model/render.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"
#include "tests/support/sky_fixtures.h"

namespace helio::testing {

SheetScene MakeSheetScene(const SkySettings& settings) {
    SheetScene scene;
    scene.settings = settings;
    // The image is at least 64 wide and half as high: a resolution of 32 gives 64 x 32, and one of
    // 500 gives 500 x 250.
    const int32_t W = settings.resolution > 64 ? settings.resolution : 64;
    scene.q = ComputeRenderQuantities(settings, W, W / 2);
    PrepareSkyRows(settings, scene.q);
    // The table is filled by formula instead of by integrating an atmosphere, whatever size it had
    // before. Red and green fall linearly with the row, by 1/255 of their span per row, and blue
    // falls by less; only red and green are scaled per column.
    std::vector<Vec3>& entries = scene.q.skyView.entries;
    entries.resize(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns);
    // The glow depends only on the column, so it is computed once: 1.3 at column 0, down to 0.7
    // halfway round when the column count is even.
    std::vector<double> glows(SkyViewTable::kColumns);
    for (int i = 0; i < SkyViewTable::kColumns; ++i) {
        glows[i] = 1.0 + 0.3 * std::cos(i * 2.0 * kPi / SkyViewTable::kColumns);
    }
    for (int a = 0; a < SkyViewTable::kRows; ++a) {
        const double f = a / 255.0;
        for (int i = 0; i < SkyViewTable::kColumns; ++i) {
            const double glow = glows[i];
            entries[static_cast<size_t>(a) * SkyViewTable::kColumns + i] = {
                (0.6 - 0.4 * f) * glow, (0.8 - 0.4 * f) * glow, 1.2 - 0.3 * f};
        }
    }
    scene.image = MakeSkyLikeImage(W);
    return scene;
}

ReferenceSheetRay TraceReferenceSheetRay(const SkySettings& settings, int W, int H, int row,
                                         int col, double altitude, double windOffset) {
    ReferenceSheetRay r;
    const double pi = 3.14159265358979323846;
    // Rows map linearly from elevation pi/2 at the top edge to -pi/2 at the bottom, and columns
    // over a full turn centred on the rotation; mirror reverses the azimuth. For H = 100, row 0
    // sits at pi/2 - 0.005 pi.
    const double el = pi / 2 - (row + 0.5) / H * pi;
    const double sign = settings.mirror ? -1.0 : 1.0;
    const double az = ((col + 0.5) / W - 0.5) * sign * 2 * pi + settings.rotation;
    r.d = {std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el)};
    // The camera stands 50 m above the 6360 km ground. Solving |R0 up + t d| = R gives t^2 + 2bt +
    // R0^2 - R^2 = 0; for a sheet above the camera the constant term is negative, so disc is
    // positive and the larger root, taken below, is the hit ahead.
    const double R0 = 6360050.0;
    const double R = 6360000.0 + altitude;
    const double b = R0 * r.d.y;
    const double disc = b * b - (R0 * R0 - R * R);
    if (disc <= 0.0) return r;
    r.hit = true;
    r.t = std::sqrt(disc) - b;
    r.P = {r.d.x * r.t, R0 + r.d.y * r.t, r.d.z * r.t};
    const double len = std::sqrt(Dot(r.P, r.P));
    const Vec3 n = len > 0.0 ? r.P / len : Vec3{0.0, 1.0, 0.0};
    // mu is the cosine between the ray and the outward normal at the hit. It is floored at 0.02 so
    // that the slant 1/mu in the sheets' optical depth stays at most 50.
    r.mu = std::max(Dot(n, r.d), 0.02);
    const double ws = std::sin(settings.windDirection);
    const double wc = std::cos(settings.windDirection);
    // u and v rotate the hit's x and z into the wind frame; only u carries the drift, so features
    // move along the wind.
    r.u = r.P.x * ws + r.P.z * wc - windOffset;
    r.v = r.P.z * ws - r.P.x * wc;
    return r;
}

Vec3 ReferenceSheetAmbient(const SkyViewTable& table) {
    const double pi = 3.14159265358979323846;
    Vec3 sum;
    // The first argument takes eight values at the centres of [0, pi/2), the second sixteen at the
    // centres of a full turn; all 128 samples weigh the same.
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 16; ++j) {
            sum += SampleSkyViewTable(table, (i + 0.5) / 8 * pi / 2, (j + 0.5) / 16 * 2 * pi);
        }
    }
    return sum / 128.0;
}

double ReferenceHg(double mu, double g) {
    // For g = 0 this is 1/(4 pi), about 0.0796, in every direction; g > 0 favours mu near 1.
    return (1 - g * g) / (12.566371 * std::pow(1 + g * g - 2 * g * mu, 1.5));
}

Vec3 PixelAt(const SkyImage& image, int row, int col) {
    const float* p = &image.pixels[(static_cast<size_t>(row) * image.width + col) * 3];
    return {p[0], p[1], p[2]};
}

Vec3 Direction(double elevation, double azimuth) {
    return {std::sin(azimuth) * std::cos(elevation), std::sin(elevation),
            std::cos(azimuth) * std::cos(elevation)};
}

double Clamp01(double v) {
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

bool Positive(const Vec3& v) {
    return v.x > 0 || v.y > 0 || v.z > 0;
}

int32_t Plus(int32_t seed, int32_t offset) {
    // Adding as unsigned wraps modulo 2^32 where signed addition could overflow; INT32_MAX plus 1
    // comes back as INT32_MIN.
    return static_cast<int32_t>(static_cast<uint32_t>(seed) + static_cast<uint32_t>(offset));
}

int32_t SheetSeedOf(double seed) {
    // Truncation goes toward zero and the product wraps: seed 2.9 gives 2 * 131 + 7 = 269, and
    // seed -1.5 gives -131 + 7 = -124.
    const int64_t t = static_cast<int64_t>(std::trunc(seed));
    return static_cast<int32_t>(static_cast<uint32_t>(t) * 131u + 7u);
}

SheetLights ReferenceLights(const SheetScene& scene, double altitude) {
    const RenderQuantities& q = scene.q;
    SheetLights l;
    // The sun lights the sheet while its elevation is above -0.3, with a fixed strength of 20. The
    // moon lights it only when on and above -0.1, at its own light and slightly warmed. Otherwise
    // each stays at its default value, and the ambient term does not depend on the altitude.
    if (q.sunEl > -0.3) l.sun = LightAtSheetAltitude(altitude, q.haze, q.sun, 20.0);
    if (q.moonOn && q.moonEl > -0.1) {
        l.moon =
            Mul(LightAtSheetAltitude(altitude, q.haze, q.moon, q.moonLight), Vec3{1.0, 0.97, 0.93});
    }
    l.ambient = ReferenceSheetAmbient(q.skyView);
    return l;
}

double StreakAltitudeOf(const SkySettings& s) {
    return s.streakSheetAltitude > 3000.0 ? s.streakSheetAltitude : 3000.0;
}

double ScaleOf(const SkySettings& s) {
    return s.cloudScale > 0.05 ? s.cloudScale : 0.05;
}

Vec3 ReferenceStreak(const SheetScene& scene, const SheetLights& lights, int row, int col,
                     const Vec3& before) {
    const SkySettings& s = scene.settings;
    const double A = StreakAltitudeOf(s);
    // The drift is twice the wind speed times the time: 10 m/s for 60 s moves the sheet 1200 m
    // along u.
    const ReferenceSheetRay r =
        TraceReferenceSheetRay(s, scene.q.W, scene.q.H, row, col, A, 2 * s.windSpeed * s.time);
    if (!r.hit) return before;
    const double S = ScaleOf(s);
    const double c = Clamp01(s.streakSheetCover);
    const int32_t k = SheetSeedOf(s.seed);
    const float e = static_cast<float>(s.time * s.evolutionSpeed);
    // The warp shifts the filaments' across-wind coordinate by (warp - 0.5) * 9000 S metres, and
    // the filaments are stretched about eleven times longer along the wind than across. The patch
    // field uses world x and z, so coverage does not drift with the wind.
    const float warp = Fbm(static_cast<float>(r.u / (25000 * S)),
                           static_cast<float>(r.v / (25000 * S)), e * 0.05f, 3, k);
    const float filament = Fbm(static_cast<float>(r.u / (12000 * S)),
                               static_cast<float>(((warp - 0.5) * 9000 * S + r.v) / (1100 * S)),
                               e * 0.1f, 5, Plus(k, 11));
    const float patch = Fbm(static_cast<float>(r.P.x / (45000 * S)),
                            static_cast<float>(r.P.z / (45000 * S)), e * 0.03f, 3, Plus(k, 23));
    // With cover c = 0.5 the patch threshold is 0.45 and coverage is full at patch 0.75. The
    // streak ramp is (filament - 0.51) * 3.5, full at about 0.80; larger cover lowers both
    // thresholds.
    const double coverage = Clamp01((patch - (1 - 1.1 * c)) / 0.3);
    const double streaks = Clamp01((filament - 0.62 + 0.22 * c) * 3.5);
    const float detail = Fbm(static_cast<float>(r.u / (6000 * S)),
                             static_cast<float>(r.v / (3000 * S)), e * 0.1f, 3, Plus(k, 31));
    const double w = (1.3 * detail + 0.35) * streaks * coverage;
    // A zero weight returns before unchanged, so uncovered pixels keep their exact bits.
    if (w <= 0) return before;
    // The optical depth is 0.4 w over the slant 1/mu. With w = 1, mu = 1 gives alpha = 1 - e^-0.4,
    // about 0.33, while mu = 0.02 near the horizon gives almost 1.
    const double alpha = 1 - std::exp(-0.4 * w / r.mu);
    auto phase = [](double mu) {
        return 0.75 * ReferenceHg(mu, 0.75) + 0.25 * ReferenceHg(mu, -0.2);
    };
    Vec3 colour = 0.9 * lights.ambient;
    if (Positive(lights.sun)) colour += phase(Dot(r.d, scene.q.sun)) * lights.sun;
    if (Positive(lights.moon)) colour += phase(Dot(r.d, scene.q.moon)) * lights.moon;
    // Opacity fades with distance along the ray, falling by e^-1 at 150 km. The lit colour, scaled
    // by exposure, is blended over before by that opacity.
    const double a = alpha * std::exp(-r.t / 150000);
    return colour * scene.q.exposure * a + (1 - a) * before;
}

Vec3 ReferenceRipple(const SheetScene& scene, const SheetLights& lights, int row, int col,
                     const Vec3& before) {
    const SkySettings& s = scene.settings;
    // The ripple sheet sits 500 m below the streak sheet but never below 2500 m: a streak altitude
    // of 3000 puts it at 2500, and 6000 puts it at 5500.
    const double altitude = std::max(2500.0, StreakAltitudeOf(s) - 500);
    const ReferenceSheetRay r = TraceReferenceSheetRay(s, scene.q.W, scene.q.H, row, col, altitude,
                                                       2 * s.windSpeed * s.time);
    if (!r.hit) return before;
    const double S = ScaleOf(s);
    const double c = Clamp01(s.rippleSheetCover);
    const int32_t k = SheetSeedOf(s.seed);
    const float e = static_cast<float>(s.time * s.evolutionSpeed);
    const float patch = Fbm(static_cast<float>(r.P.x / (30000 * S)),
                            static_cast<float>(r.P.z / (30000 * S)), e * 0.03f, 3, Plus(k, 53));
    // At the low end coverage is cut off rather than clamped: a negative value, or an exact zero
    // after capping at 1, returns before. With c = 0.5 coverage begins at patch 0.6 and is full at
    // 0.78.
    double coverage = (patch - (1 - 0.8 * c)) / 0.18;
    if (coverage < 0) return before;
    coverage = std::min(1.0, coverage);
    if (coverage == 0) return before;
    const float warp = Fbm(static_cast<float>(r.u / (9000 * S)),
                           static_cast<float>(r.v / (9000 * S)), e * 0.05f, 2, Plus(k, 61));
    const double pi = 3.14159265358979323846;
    // The ripples are waves along u with a period of 750 S m, whose phase is pushed by (warp -
    // 0.5) * 2500 S m. They are broken into cells by a Worley distance stretched 160 by 220 and
    // modulated by a broad and a fine field.
    const double wave = 0.5 + 0.5 * std::sin(((warp - 0.5) * 2500 * S + r.u) * 2 * pi / (750 * S));
    const double cell =
        1.0 - WorleyF1(static_cast<float>(r.u / (160 * S)), static_cast<float>(r.v / (220 * S)),
                       e * 0.2f, static_cast<uint32_t>(Plus(k, 71)));
    const float fine = Fbm(static_cast<float>(r.u / (70 * S)), static_cast<float>(r.v / (70 * S)),
                           e * 0.3f, 2, Plus(k, 79));
    const float broad = Fbm(static_cast<float>(r.u / (1800 * S)),
                            static_cast<float>(r.v / (1800 * S)), e * 0.1f, 3, Plus(k, 83));
    const double rr = (0.45 + 0.55 * wave) * cell * (0.5 + 0.9 * broad) + 0.2 * fine;
    // With c = 0.5 the weight ramps from rr = 0.545 up to 0.745, and coverage then scales it.
    const double w = Clamp01((rr - 0.62 + 0.15 * c) * 5) * coverage;
    if (w <= 0) return before;
    // Per unit weight the optical depth is twice the streak sheet's. The forward phase is scaled
    // by 0.6 with a constant added, and the sheet fades by e^-1 at 120 km.
    const double alpha = 1 - std::exp(-0.8 * w / r.mu);
    auto phase = [](double mu) {
        return 0.75 * ReferenceHg(mu, 0.75) + 0.25 * ReferenceHg(mu, -0.2);
    };
    Vec3 colour = 0.9 * lights.ambient;
    if (Positive(lights.sun)) colour += (0.6 * phase(Dot(r.d, scene.q.sun)) + 0.03184) * lights.sun;
    if (Positive(lights.moon)) {
        colour += (0.6 * phase(Dot(r.d, scene.q.moon)) + 0.03184) * lights.moon;
    }
    const double a = alpha * std::exp(-r.t / 120000);
    return colour * scene.q.exposure * a + (1 - a) * before;
}

std::vector<SheetLaneCase> SheetLaneCases(double time) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Only the first case is 333 wide; the rest are 256. Time times wind speed is 1.2e7 in the
    // third case and 1e18 in the fourth, and the fifth has a NaN time; only the first three are
    // marked as drawn.
    return {{333, time, 12.0, 0.8, true},
            {256, time, 12.0, 0.8, true},
            {256, 3e5, 40.0, 0.05, true},
            {256, 1e9, 1e9, 0.8, false},
            {256, nan, 12.0, 0.8, false}};
}

SheetPixelComparison CompareSheetPixels(const SheetScene& scene, const SkyImage& before,
                                        const SkyImage& after,
                                        const SheetPixelReference& reference) {
    SheetPixelComparison out;
    std::ostringstream text;
    // Only sky rows 0 to halfH - 1 are compared; ground rows are never read.
    for (int row = 0; row < scene.q.halfH; ++row) {
        for (int col = 0; col < scene.q.W; ++col) {
            const Vec3 b = PixelAt(before, row, col);
            const Vec3 e = reference(row, col, b);
            const Vec3 a = PixelAt(after, row, col);
            const double ev[3] = {e.x, e.y, e.z};
            const double av[3] = {a.x, a.y, a.z};
            for (int ch = 0; ch < 3; ++ch) {
                // The tolerance is relative plus absolute: an expected 1.0 allows 2.1e-6 and an
                // expected 0 allows 1e-7. Because && short-circuits, failures grows only for a
                // channel out of tolerance, so it counts every such channel while the text keeps
                // the first five.
                if (std::abs(ev[ch] - av[ch]) > 2e-6 * std::abs(ev[ch]) + 1e-7 &&
                    ++out.failures <= 5) {
                    text << "\n  pixel (" << row << ", " << col << ") channel " << ch
                         << ": expected " << ev[ch] << ", got " << av[ch];
                }
            }
            // changed counts pixels that differ from before in any channel, compared exactly,
            // whatever the reference says.
            if (a.x != b.x || a.y != b.y || a.z != b.z) ++out.changed;
        }
    }
    out.firstFailures = text.str();
    return out;
}

}  // namespace helio::testing
