#include "tests/support/sheet_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "model/render.h"
#include "model/sky_rows.h"
#include "model/sky_tables.h"
#include "tests/support/sky_fixtures.h"

namespace helio::testing {

SheetScene MakeSheetScene(const SkySettings& settings) {
    SheetScene scene;
    scene.settings = settings;
    const int32_t W = settings.resolution > 64 ? settings.resolution : 64;
    scene.q = ComputeRenderQuantities(settings, W, W / 2);
    PrepareSkyRows(settings, scene.q);
    std::vector<Vec3>& entries = scene.q.skyView.entries;
    entries.resize(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns);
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
    const double el = pi / 2 - (row + 0.5) / H * pi;
    const double sign = settings.mirror ? -1.0 : 1.0;
    const double az = ((col + 0.5) / W - 0.5) * sign * 2 * pi + settings.rotation;
    r.d = {std::sin(az) * std::cos(el), std::sin(el), std::cos(az) * std::cos(el)};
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
    r.mu = std::max(Dot(n, r.d), 0.02);
    const double ws = std::sin(settings.windDirection);
    const double wc = std::cos(settings.windDirection);
    r.u = r.P.x * ws + r.P.z * wc - windOffset;
    r.v = r.P.z * ws - r.P.x * wc;
    return r;
}

Vec3 ReferenceSheetAmbient(const SkyViewTable& table) {
    const double pi = 3.14159265358979323846;
    Vec3 sum;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 16; ++j) {
            sum += SampleSkyViewTable(table, (i + 0.5) / 8 * pi / 2, (j + 0.5) / 16 * 2 * pi);
        }
    }
    return sum / 128.0;
}

double ReferenceHg(double mu, double g) {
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
    return static_cast<int32_t>(static_cast<uint32_t>(seed) + static_cast<uint32_t>(offset));
}

std::vector<SheetLaneCase> SheetLaneCases(double time) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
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
    for (int row = 0; row < scene.q.halfH; ++row) {
        for (int col = 0; col < scene.q.W; ++col) {
            const Vec3 b = PixelAt(before, row, col);
            const Vec3 e = reference(row, col, b);
            const Vec3 a = PixelAt(after, row, col);
            const double ev[3] = {e.x, e.y, e.z};
            const double av[3] = {a.x, a.y, a.z};
            for (int ch = 0; ch < 3; ++ch) {
                if (std::abs(ev[ch] - av[ch]) > 2e-6 * std::abs(ev[ch]) + 1e-7 &&
                    ++out.failures <= 5) {
                    text << "\n  pixel (" << row << ", " << col << ") channel " << ch
                         << ": expected " << ev[ch] << ", got " << av[ch];
                }
            }
            if (a.x != b.x || a.y != b.y || a.z != b.z) ++out.changed;
        }
    }
    out.firstFailures = text.str();
    return out;
}

}  // namespace helio::testing
