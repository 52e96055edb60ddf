#include "tests/support/sheet_reference.h"

#include <algorithm>
#include <cmath>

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

}  // namespace helio::testing
