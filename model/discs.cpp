#include "model/discs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "model/astronomy.h"
#include "model/atmosphere.h"
#include "model/moon_albedo_table.h"
#include "model/render_quantities.h"
#include "model/table_index.h"

namespace helio {
namespace {

constexpr int kSubsamples = 4;               // per pixel and axis
constexpr double kSubsampleWeight = 0.0625;  // 1 / (4 x 4)
constexpr double kWindowMarginRows = 3.0;    // pixel heights added around the disc
constexpr double kMinWindowCosine = 0.001;   // caps the widening toward the zenith
constexpr double kTangentEpsilon = 1e-9;

constexpr double kEnlargementFade = 0.3490658503988659;  // 20 degrees: full size above

constexpr double kMoonLightIntensity = 5e-5;  // the moon as a light source (the sun's is 20)
// Deliberate artistic gains of the disc radiances.
constexpr double kMoonDiscGain = 2.0;
constexpr double kSunDiscGain = 1.25;
constexpr double kMoonDiscGreen = 0.96;  // deliberate warm tint of the moon disc
constexpr double kMoonDiscBlue = 0.9;

constexpr double kMaxEarthshine = 5e-4;    // of the albedo, on the dark side at new moon
constexpr double kOppositionSurge = 0.35;  // extra brightness at full moon
constexpr double kOppositionWidth = 0.1;   // rad of phase angle
constexpr double kSunLimbDarkening = 0.6;  // brightness lost at the limb
constexpr double kMoonMapExponent = 0.7;   // flattens a moon map's contrast
constexpr double kMinMoonLuminance = 1e-6;

double Smoothstep(double t) {
    return t * t * (3.0 - 2.0 * t);
}

bool UsableMap(const StarMap* map) {
    return map && map->width >= 1 && map->height >= 1 &&
           map->pixels.size() ==
               static_cast<uint64_t>(map->width) * static_cast<uint64_t>(map->height) * 3u;
}

// Tangent axes of a disc centred on the unit direction d; shared by the drawer and the moon.
void DiscAxes(const Vec3& d, Vec3& right, Vec3& up) {
    Vec3 c{d.z, 0.0, -d.x};  // (0, 1, 0) x d
    if (Length(c) < kTangentEpsilon) c = Vec3{1.0, 0.0, 0.0};
    right = NormalizeOrUp(c);
    up = NormalizeOrUp(Cross(d, right));
}

}  // namespace

void DrawDisc(std::span<float> pixels, const SkyProjection& projection, const Vec3& d, double r,
              const Vec3& colour, const DiscProfileFn& profile) {
    const int64_t W = projection.width;
    const int64_t H = projection.height;
    if (W < 1 || H < 1 || pixels.size() != static_cast<uint64_t>(W * H) * 3u) return;
    if (!(r > 0.0) || !std::isfinite(r)) return;

    const double el = std::asin(std::clamp(d.y, -1.0, 1.0));
    double az = std::atan2(d.x, d.z);
    if (az < 0.0) az += kTwoPi;
    const double elApp = ApparentAltitude(el);
    if (elApp < -r) return;

    Vec3 right, up;
    DiscAxes(d, right, up);

    const double dRow = kPi / static_cast<double>(H);
    double u = (az - projection.azimuthOffset) * projection.azimuthSign / kTwoPi + 0.5;
    u = u - std::floor(u);
    if (u >= 1.0) u = 0.0;
    if (!std::isfinite(u)) return;  // a non-finite rotation places the disc nowhere
    const double cx = static_cast<double>(W) * u;

    // Window sizes are bounded in double first, so a huge disc cannot overflow them; rows past
    // the image are skipped anyway and the columns stop at half the width.
    const double reach = r + kWindowMarginRows * dRow;
    const int64_t rowHalf =
        static_cast<int64_t>(std::min(std::ceil(reach / dRow), static_cast<double>(H))) + 1;
    const double colSpan = std::ceil(reach / (dRow * std::max(kMinWindowCosine, std::cos(elApp))));
    const int64_t colHalf =
        std::min(static_cast<int64_t>(std::min(colSpan, static_cast<double>(W))) + 1, W / 2);
    const int64_t cy = static_cast<int64_t>((kHalfPi - elApp) / kPi * static_cast<double>(H));
    const int64_t cxi = static_cast<int64_t>(cx);
    const int64_t colCount = std::min(2 * colHalf + 1, W);  // every column at most once a row

    const double sinR = std::sin(r);
    const double cosR = std::cos(r);

    // Subsample azimuths depend on the column alone, subsample elevations on the row alone.
    std::vector<double> columnSinCos(static_cast<size_t>(colCount) * kSubsamples * 2);
    std::vector<int64_t> columns(static_cast<size_t>(colCount));
    for (int64_t k = 0; k < colCount; ++k) {
        const int64_t i = cxi - colHalf + k;
        const int64_t wc = ((i % W) + W) % W;
        columns[k] = wc;
        for (int j = 0; j < kSubsamples; ++j) {
            const double sx = static_cast<double>(wc) + (j + 0.5) * 0.25;
            const double azS =
                (sx / static_cast<double>(W) - 0.5) * projection.azimuthSign * kTwoPi +
                projection.azimuthOffset;
            columnSinCos[(k * kSubsamples + j) * 2 + 0] = std::sin(azS);
            columnSinCos[(k * kSubsamples + j) * 2 + 1] = std::cos(azS);
        }
    }

    for (int64_t row = cy - rowHalf; row <= cy + rowHalf; ++row) {
        if (row < 0 || row >= H) continue;
        // Each subsample row is taken as seen: its true elevation lies lower by the refraction.
        bool rowAbove[kSubsamples];
        double cosE[kSubsamples], sinE[kSubsamples];
        bool any = false;
        for (int i = 0; i < kSubsamples; ++i) {
            const double sy = static_cast<double>(row) + (i + 0.5) * 0.25;
            const double t = sy / static_cast<double>(H);
            rowAbove[i] = !(t > 0.5);
            if (!rowAbove[i]) continue;
            const double elS = kHalfPi - t * kPi;
            const double e = elS - BennettRefraction(elS);
            cosE[i] = std::cos(e);
            sinE[i] = std::sin(e);
            any = true;
        }
        if (!any) continue;

        float* rowPixels = pixels.data() + row * W * 3;
        for (int64_t k = 0; k < colCount; ++k) {
            double sum = 0.0;
            for (int i = 0; i < kSubsamples; ++i) {
                if (!rowAbove[i]) continue;
                for (int j = 0; j < kSubsamples; ++j) {
                    const double sinAz = columnSinCos[(k * kSubsamples + j) * 2 + 0];
                    const double cosAz = columnSinCos[(k * kSubsamples + j) * 2 + 1];
                    const Vec3 s{cosE[i] * sinAz, sinE[i], cosE[i] * cosAz};
                    if (Dot(s, d) < cosR) continue;
                    const double v = profile(Dot(s, right) / sinR, Dot(s, up) / sinR);
                    if (v > 0.0) sum += v;
                }
            }
            if (sum > 0.0) {
                float* px = rowPixels + columns[k] * 3;
                px[0] += static_cast<float>(sum * kSubsampleWeight * colour.x);
                px[1] += static_cast<float>(sum * kSubsampleWeight * colour.y);
                px[2] += static_cast<float>(sum * kSubsampleWeight * colour.z);
            }
        }
    }
}

MoonFrame MakeMoonFrame(const Vec3& moon, const Vec3& sun, double phase, double latitude,
                        const StarMap* moonMap) {
    MoonFrame f;
    // Phase angle: 0 at full moon, pi at new moon.
    const double pa = std::acos(std::clamp(2.0 * phase - 1.0, -1.0, 1.0));
    f.V = -moon;
    DiscAxes(moon, f.right, f.up);

    // The lit side faces the sun's position on the sky, at the angle the phase sets.
    const Vec3 p = sun - Dot(sun, moon) * moon;
    const Vec3 sunSide = Length(p) > kTangentEpsilon ? NormalizeOrUp(p) : f.right;
    f.L = std::cos(pa) * f.V + std::sin(pa) * sunSide;

    // The moon's axis points to the celestial pole as projected on its disc.
    const Vec3 pole{0.0, std::sin(latitude), std::cos(latitude)};
    const Vec3 q = pole - Dot(pole, moon) * moon;
    f.north = Length(q) > kTangentEpsilon ? NormalizeOrUp(q) : f.up;
    f.east = NormalizeOrUp(Cross(f.north, moon));

    f.earthshine = kMaxEarthshine * std::pow(0.5 * (1.0 + std::cos(kPi - pa)), 1.5);
    f.surge =
        (1.0 + kOppositionSurge * std::exp(-pa / kOppositionWidth)) / (1.0 + kOppositionSurge);
    f.map = moonMap;
    return f;
}

double ShadeMoonDisc(const MoonFrame& f, double x, double y) {
    const double r2 = x * x + y * y;
    if (!(r2 < 1.0)) return -1.0;
    const double z = std::sqrt(1.0 - x * x - y * y);
    const Vec3 N = x * f.right + y * f.up + z * f.V;
    const double longitude = std::atan2(Dot(N, f.east), Dot(N, f.V));
    const double latitude = std::asin(std::clamp(Dot(N, f.north), -1.0, 1.0));
    const double a = MoonAlbedo(f.map, longitude, latitude);
    const double mu0 = Dot(N, f.L);
    double value = a * f.earthshine;
    // Lommel-Seeliger: z is the cosine toward the observer.
    if (mu0 > 0.0) value += a * f.surge * mu0 / (mu0 + z);
    return value;
}

double SunLimbDarkening(double x, double y) {
    const double r2 = x * x + y * y;
    if (!(r2 < 1.0)) return -1.0;
    return 1.0 - kSunLimbDarkening * (1.0 - std::sqrt(1.0 - r2));
}

double MoonAlbedo(const StarMap* map, double longitude, double latitude) {
    double u = longitude / kTwoPi + 0.5;
    u = u - std::floor(u);
    if (!std::isfinite(u)) u = 0.0;  // NaN or infinite longitude: no index from a NaN
    const double v = ClampOrLow(0.5 - latitude / kPi, 0.0, 1.0);

    if (UsableMap(map)) {
        const int64_t w = map->width;
        const int64_t h = map->height;
        const int64_t x = std::min(static_cast<int64_t>(static_cast<double>(w) * u), w - 1);
        const int64_t y = std::min(static_cast<int64_t>(static_cast<double>(h) * v), h - 1);
        const float* t = map->pixels.data() + (y * w + x) * 3;
        const double lum = 0.7152 * t[1] + 0.2126 * t[0] + 0.0722 * t[2];
        const double m =
            map->meanLuminance > kMinMoonLuminance ? map->meanLuminance : kMinMoonLuminance;
        return std::pow(std::max(lum / m, kMinMoonLuminance), kMoonMapExponent);
    }

    const double fxPos = u * kMoonAlbedoColumns - 0.5;
    const double fyPos = v * kMoonAlbedoRows - 0.5;
    const double x0 = std::floor(fxPos);
    const double y0 = std::floor(fyPos);
    const int ix0 = static_cast<int>(x0);
    const int iy0 = static_cast<int>(y0);
    const int colA = ((ix0 % kMoonAlbedoColumns) + kMoonAlbedoColumns) % kMoonAlbedoColumns;
    const int colB = ((ix0 + 1) % kMoonAlbedoColumns + kMoonAlbedoColumns) % kMoonAlbedoColumns;
    const int rowA = std::clamp(iy0, 0, kMoonAlbedoRows - 1);
    const int rowB = std::clamp(iy0 + 1, 0, kMoonAlbedoRows - 1);
    const double fx = fxPos - x0;
    const double fy = fyPos - y0;
    auto A = [](int row, int col) {
        return MoonAlbedoTable[static_cast<size_t>(row) * kMoonAlbedoColumns + col] *
               kMoonAlbedoByteScale;
    };
    const double top = A(rowA, colA) + (A(rowA, colB) - A(rowA, colA)) * fx;
    const double bottom = A(rowB, colA) + (A(rowB, colB) - A(rowB, colA)) * fx;
    return top + (bottom - top) * fy;
}

double SunDiscHorizonScale(double elevation, double horizonEnlargement) {
    const double h = horizonEnlargement > 0.0 ? horizonEnlargement : 0.0;
    if (h <= 0.0) return 1.0;
    const double s = Smoothstep(std::clamp(std::max(elevation, 0.0) / kEnlargementFade, 0.0, 1.0));
    return (1.0 - s) * h + 1.0;
}

void DrawMoon(const SkySettings& settings, const RenderQuantities& q, SkyImage& image) {
    const double size = settings.moonSize > kMinDiscSize ? settings.moonSize : kMinDiscSize;
    const double r0 = size * kMoonRadius;
    const double r = r0 * SunDiscHorizonScale(q.moonEl, settings.horizonEnlargement);

    const MoonFrame frame =
        MakeMoonFrame(q.moon, q.sun, q.phase, settings.latitude, settings.moonMap.get());

    // Normalised by the base disc alone: a disc enlarged near the horizon keeps its radiance
    // per pixel, so its total light grows with its area.
    const double brightness = settings.moonBrightness > 0.0 ? settings.moonBrightness : 0.0;
    const double k =
        (kMoonLightIntensity / (kPi * r0 * r0)) * kMoonDiscGain * q.exposure * brightness;
    const Vec3 T = ApparentTransmittance(q.moon, q.haze);
    const Vec3 colour{k * T.x, k * T.y * kMoonDiscGreen, k * T.z * kMoonDiscBlue};

    DrawDisc(image.pixels, q.projection, q.moon, r, colour,
             [&frame](double x, double y) { return ShadeMoonDisc(frame, x, y); });
}

void DrawSun(const SkySettings& settings, const RenderQuantities& q, SkyImage& image) {
    const double size = settings.sunSize > kMinDiscSize ? settings.sunSize : kMinDiscSize;
    const double r =
        SunDiscHorizonScale(q.sunEl, settings.horizonEnlargement) * (size * kSunRadius);
    // Normalised by the drawn disc: an enlarged sun spreads the same light over more pixels.
    const double intensity = settings.sunIntensity > 0.0 ? settings.sunIntensity : 0.0;
    const double radiance =
        intensity * kSunLightIntensity / (kPi * r * r) * kSunDiscGain * q.exposure;
    const Vec3 colour = radiance * ApparentTransmittance(q.sun, q.haze);
    DrawDisc(image.pixels, q.projection, q.sun, r, colour, SunLimbDarkening);
}

}  // namespace helio
