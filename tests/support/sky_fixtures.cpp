/*
 * Makes deterministic synthetic sky images: an all-black RGB float image, width wide and width / 2
 * high, and a sky-like image painted only on the top half of its rows, with the rest left black.
 */
#include "tests/support/sky_fixtures.h"

#include <cmath>

namespace helio::testing {

SkyImage BlackSkyImage(int width) {
    SkyImage image;
    image.width = width;
    image.height = width / 2;
    image.pixels.assign(static_cast<size_t>(image.width) * image.height * 3, 0.0f);
    return image;
}

SkyImage MakeSkyLikeImage(int width) {
    SkyImage image = BlackSkyImage(width);
    const SkyProjection p{image.width, image.height, 0.0, 1.0};
    // Only the first height / 2 rows are painted: a width of 256 paints 64 of 128 rows.
    const int halfH = image.height / 2;
    struct Spot {
        double az, el, radius, gain;
    };
    // Inside its radius, each spot adds its gain to red, 0.9 of it to green and 0.8 of it to blue;
    // overlapping spots add up.
    const Spot spots[] = {{0.5, 0.6, 0.01, 5e4}, {2.5, 0.05, 0.004, 800}, {4.0, 1.2, 0.02, 30}};
    for (int row = 0; row < halfH; ++row) {
        const double el = p.RowToElevation(row);
        for (int col = 0; col < image.width; ++col) {
            const double az = p.ColumnToAzimuth(col);
            // At elevation 0 and azimuth 0 the base colour is 0.55, 0.6, 0.8, and red and green
            // fall with elevation.
            double r = 0.2 + 0.3 * std::exp(-4.0 * el) + 0.05 * std::cos(az);
            double g = 0.35 + 0.25 * std::exp(-4.0 * el);
            double b = 0.8 - 0.2 * el + 0.05 * std::sin(2 * az);
            for (const auto& s : spots) {
                // The azimuth difference is shrunk by cos(el), so a spot keeps roughly its angular
                // radius at any elevation.
                const double d = std::hypot((az - s.az) * std::cos(el), el - s.el);
                if (d < s.radius) {
                    r += s.gain;
                    g += s.gain * 0.9;
                    b += s.gain * 0.8;
                }
            }
            float* px = &image.pixels[(static_cast<size_t>(row) * image.width + col) * 3];
            px[0] = static_cast<float>(r);
            px[1] = static_cast<float>(g);
            px[2] = static_cast<float>(b);
        }
    }
    return image;
}

}  // namespace helio::testing
