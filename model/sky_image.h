// The records a render produces and reads: the sky image, a loaded moon or star map, and the
// mapping between image pixels and directions.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "model/pixel_buffer.h"

namespace helio {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTwoPi = 6.28318530717958647692;
inline constexpr double kHalfPi = 1.57079632679489661923;

// One rendered sky: equirectangular, row 0 at the zenith, row height - 1 at the nadir, linear
// RGB already multiplied by the render's exposure.
struct SkyImage {
    int32_t width = 0;
    int32_t height = 0;
    PixelBuffer pixels;        // height * width * 3
    bool cloudsOnGpu = false;  // the volumetric cloud layer came from the external renderer

    // Usable when the pixel vector holds exactly width * height * 3 floats; readers treat any
    // other image as empty.
    bool Usable() const {
        return width > 0 && height > 0 &&
               pixels.size() == static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3u;
    }
};

// A loaded equirectangular map (moon map or star map), row 0 at +90 degrees.
struct StarMap {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> pixels;   // width * height * 3, linear RGB
    double meanLuminance = 1.0;  // cos-latitude weighted mean Rec. 709 luminance
};

// Columns to azimuth (from north through east) and rows to elevation, and back.
struct SkyProjection {
    int32_t width = 0;
    int32_t height = 0;
    double azimuthOffset = 0.0;  // azimuth of the centre column, rad
    double azimuthSign = 1.0;    // -1 when the image is mirrored

    double ColumnToAzimuth(double col) const {
        return ((col + 0.5) / width - 0.5) * azimuthSign * kTwoPi + azimuthOffset;
    }
    double RowToElevation(double row) const { return kHalfPi - (row + 0.5) / height * kPi; }

    // Fractional pixel position of a direction; the column wraps into [-0.5, width - 0.5).
    double AzimuthToColumn(double azimuth) const {
        const double t = 0.5 + (azimuth - azimuthOffset) * azimuthSign / kTwoPi;
        return (t - std::floor(t)) * width - 0.5;
    }
    double ElevationToRow(double elevation) const {
        return height * (kHalfPi - elevation) / kPi - 0.5;
    }
};

}  // namespace helio
