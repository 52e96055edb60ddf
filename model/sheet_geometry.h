// What the three thin cloud sheets (streak, ripple, thick) share: the inputs of one sheet
// pass, the ambient sky they see, and the geometry of a view ray against a sheet sphere,
// worked out for a block of columns of one image row at a time so that the noise of a block
// can be evaluated in vector lanes.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/clouds/noise.h"
#include "model/clouds/noise_lanes.h"
#include "model/host_device.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/sky_tables.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

inline constexpr double kSheetObserverRadius = 6360050.0;  // m: the eye 50 m above the ground
inline constexpr double kSheetGroundRadius = 6360000.0;    // m
inline constexpr double kSheetMinScale = 0.05;             // smallest feature-size factor
inline constexpr double kSheetMinSlant = 0.02;             // slant factor of a grazing ray
inline constexpr double kSheetMinLightElevation = -0.1;    // rad: the moon still lights a sheet
inline constexpr double kHgFourPi = 12.566371;             // 4 pi to eight digits

// Columns of a row handled together: sixteen floats fill an AVX-512 register, two AVX2 ones.
inline constexpr int kSheetLanes = 16;

// The inputs of one sheet pass, filled once by the stage's set-up and read by every row.
struct SheetInputs {
    SkyImage* image = nullptr;  // rows 0 .. H/2 - 1 are blended in place
    int32_t W = 0;
    int32_t H = 0;
    SkyProjection projection;
    double observerRadius = kSheetObserverRadius;  // m
    double sheetRadius = kSheetGroundRadius;       // m: ground radius + the sheet's altitude
    double windSin = 0.0;                          // sin and cos of the wind direction
    double windCos = 1.0;
    double windOffset = 0.0;  // m: drift of the pattern along the wind
    double scale = 1.0;       // feature-size factor, at least kSheetMinScale
    float evolution = 0.0f;   // time * evolution speed
    int32_t seed = 0;
    double cover = 0.0;  // in [0, 1]
    Vec3 ambient;        // mean sky radiance seen by the sheet
    Vec3 sunLight;       // direct light arriving at the sheet (0 when off)
    Vec3 moonLight;
    Vec3 sunDir;  // unit directions toward the sun and the moon
    Vec3 moonDir;
    double exposure = 0.0;
    // Sine and cosine of each column's azimuth, shared by every row of the pass.
    std::vector<double> sinAzimuth;
    std::vector<double> cosAzimuth;
};

// The part of SheetInputs every sheet fills alike: the image and its projection with the
// column table, the wind frame with windOffset = windFactor * windSpeed * time, the feature
// scale, the evolution, the seed trunc(seed) * seedStride + seedOffset (wrapping) and the
// exposure. The sheet radius, cover, ambient and lights are left to the sheet's set-up.
SheetInputs MakeSheetInputs(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                            double windFactor, uint32_t seedStride, uint32_t seedOffset);

// The render seed truncated toward zero and taken modulo 2^32, times stride, plus offset
// (wrapping). A NaN seed or one of 2^63 or more in magnitude counts as 0.
int32_t SheetSeed(double seed, uint32_t stride, uint32_t offset);

// Mean sky radiance over the upper hemisphere seen by a sheet: the sky-view table sampled at
// 8 elevations x 16 azimuths, cell centres, plain mean.
Vec3 SheetAmbient(const SkyViewTable& table);

// 0 below 0 and for NaN, 1 above 1.
inline double SheetClamp01(double v) {
    if (!(v >= 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

inline double SheetSmoothstep(double s) {
    return s * s * (3.0 - 2.0 * s);
}

inline bool AnyPositive(const Vec3& v) {
    return v.x > 0.0 || v.y > 0.0 || v.z > 0.0;
}

// The single-precision rounding of a noise coordinate computed in double, with IEEE rounding
// to an infinity beyond the float range written out (never an undefined conversion).
inline float SheetNoiseCoordinate(double v) {
    constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (v >= kOverflow) return kInf;
    if (v <= -kOverflow) return -kInf;
    return static_cast<float>(v);  // NaN stays NaN
}

// A view ray from the eye against the sheet sphere.
struct SheetHit {
    bool hit = false;                     // the ray meets the sphere at a finite distance
    double t = 0.0;                       // m along the ray
    double px = 0.0, py = 0.0, pz = 0.0;  // the hit point, planet centre at the origin
    double mu = kSheetMinSlant;           // slant factor max(n . d, 0.02)
};

// The hit of the unit direction (dx, dy, dz). A ray that misses the sphere, or meets it only
// at an infinite distance (a sheet radius whose square overflows), has no hit.
HELIO_ALWAYS_INLINE SheetHit SheetRayHit(double observerRadius, double sheetRadius, double dx,
                                         double dy, double dz) {
    SheetHit h;
    const double b = observerRadius * dy;
    const double disc = b * b - (observerRadius * observerRadius - sheetRadius * sheetRadius);
    const double t = std::sqrt(disc > 0.0 ? disc : 0.0) - b;
    h.hit = disc > 0.0 && t < std::numeric_limits<double>::infinity();
    h.t = t;
    h.px = dx * t;
    h.py = observerRadius + dy * t;
    h.pz = dz * t;
    const double len = std::sqrt(h.px * h.px + h.py * h.py + h.pz * h.pz);
    const bool unit = len > 0.0;
    const double nx = unit ? h.px / len : 0.0;
    const double ny = unit ? h.py / len : 1.0;
    const double nz = unit ? h.pz / len : 0.0;
    const double cosine = nx * dx + ny * dy + nz * dz;
    h.mu = cosine < kSheetMinSlant ? kSheetMinSlant : cosine;
    return h;
}

// Coordinates of a hit point in the wind frame: u along the wind, minus the drift, and v
// across it. As windOffset grows the pattern moves toward the wind's azimuth.
HELIO_ALWAYS_INLINE void SheetWindFrame(const SheetInputs& in, double px, double pz, double& u,
                                        double& v) {
    u = px * in.windSin + pz * in.windCos - in.windOffset;
    v = pz * in.windSin - px * in.windCos;
}

// The view direction's elevation of one row, shared by its blocks.
struct SheetRowFrame {
    int row = 0;
    double sinEl = 0.0;
    double cosEl = 1.0;
};

inline SheetRowFrame MakeSheetRowFrame(const SheetInputs& in, int row) {
    const double el = in.projection.RowToElevation(row);
    return {row, std::sin(el), std::cos(el)};
}

// The geometry of kSheetLanes consecutive columns of one row, from column i0 on. Lanes past
// the image's last column repeat it and are marked as no hit.
struct SheetBlock {
    int i0 = 0;
    bool hit[kSheetLanes];
    double dx[kSheetLanes];  // view direction; its y is the row's sinEl
    double dz[kSheetLanes];
    double t[kSheetLanes];
    double px[kSheetLanes];
    double pz[kSheetLanes];
    double mu[kSheetLanes];
    double u[kSheetLanes];
    double v[kSheetLanes];
};

// Fills the block and returns whether any of its lanes hits the sheet.
HELIO_ALWAYS_INLINE bool SheetBlockGeometry(const SheetInputs& in, const SheetRowFrame& f, int i0,
                                            SheetBlock& g) {
    g.i0 = i0;
    const int last = in.W - 1;
    bool any = false;
    for (int k = 0; k < kSheetLanes; ++k) {
        const int i = i0 + k < last ? i0 + k : last;
        const double dx = in.sinAzimuth[static_cast<size_t>(i)] * f.cosEl;
        const double dz = in.cosAzimuth[static_cast<size_t>(i)] * f.cosEl;
        const SheetHit h = SheetRayHit(in.observerRadius, in.sheetRadius, dx, f.sinEl, dz);
        g.hit[k] = h.hit && i0 + k <= last;
        g.dx[k] = dx;
        g.dz[k] = dz;
        g.t[k] = h.t;
        g.px[k] = h.px;
        g.pz[k] = h.pz;
        g.mu[k] = h.mu;
        SheetWindFrame(in, h.px, h.pz, g.u[k], g.v[k]);
        any = any || g.hit[k];
    }
    return any;
}

// Blends one pixel: each channel p becomes colour * exposure * a + keep * p, in double,
// stored as float.
inline void BlendSheetPixel(float* pixel, const Vec3& colour, double exposure, double a,
                            double keep) {
    pixel[0] = static_cast<float>(colour.x * exposure * a + keep * static_cast<double>(pixel[0]));
    pixel[1] = static_cast<float>(colour.y * exposure * a + keep * static_cast<double>(pixel[1]));
    pixel[2] = static_cast<float>(colour.z * exposure * a + keep * static_cast<double>(pixel[2]));
}

// How a row body evaluates its noise: in vector lanes, or one value at a time (the reference
// the lanes must equal bit for bit).
enum class SheetNoise { kLanes, kScalar };

// The noise of a block of N lanes, one scalar call per lane.
struct ScalarSheetNoise {
    template <int N>
    static HELIO_ALWAYS_INLINE void Fbm(const float* x, const float* y, const float* z, int octaves,
                                        int32_t seed, float* out) {
        for (int k = 0; k < N; ++k) out[k] = helio::Fbm(x[k], y[k], z[k], octaves, seed);
    }
    template <int N>
    static HELIO_ALWAYS_INLINE void WorleyF1(const float* x, const float* y, const float* z,
                                             uint32_t seed, float* out) {
        for (int k = 0; k < N; ++k) out[k] = helio::WorleyF1(x[k], y[k], z[k], seed);
    }
};

// The noise of a block of N lanes evaluated side by side: the bits of ScalarSheetNoise.
struct LaneSheetNoise {
    template <int N>
    static HELIO_ALWAYS_INLINE void Fbm(const float* x, const float* y, const float* z, int octaves,
                                        int32_t seed, float* out) {
        FbmLanes<N>(x, y, z, octaves, seed, out);
    }
    template <int N>
    static HELIO_ALWAYS_INLINE void WorleyF1(const float* x, const float* y, const float* z,
                                             uint32_t seed, float* out) {
        WorleyF1Lanes<N>(x, y, z, seed, out);
    }
};

// A seed plus an offset, wrapping, as the signed value the fractal sum takes.
inline int32_t SheetSeedPlus(int32_t seed, uint32_t offset) {
    return static_cast<int32_t>(static_cast<uint32_t>(seed) + offset);
}

}  // namespace helio
