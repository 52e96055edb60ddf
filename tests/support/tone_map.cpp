/*
 * Computes an exposure from the log-average luminance of the image's top half, tone-maps every
 * channel to 8-bit sRGB, and writes the HDR encoding and a PNG side by side.
 */
#include "tests/support/tone_map.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "model/sky_image_io.h"
#include "tests/support/png_writer.h"

namespace helio::testing {
namespace {

constexpr double kTinyLuminance = 1e-12;

double Luminance(const float* p) {
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

uint8_t EncodeSrgb(double linear) {
    const double c = std::clamp(linear, 0.0, 1.0);
    // This is the piecewise sRGB transfer: a linear segment near black, then a 1/2.4 power.
    const double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(s * 255.0));
}

}  // namespace

double AutoExposure(const SkyImage& image) {
    if (!image.Usable()) return 1.0;
    // Only the top half of the rows counts as sky; an odd height leaves out the middle row.
    const size_t skyPixels = static_cast<size_t>(image.width) * (image.height / 2);
    std::vector<double> logs;
    logs.reserve(skyPixels);
    for (size_t i = 0; i < skyPixels; ++i) {
        // The floor keeps black pixels from giving log(0).
        logs.push_back(std::log(std::max(Luminance(&image.pixels[i * 3]), kTinyLuminance)));
    }
    std::sort(logs.begin(), logs.end());
    // This drops the brightest percent after sorting: 250 values keep 248.
    const size_t kept = logs.size() - logs.size() / 100;
    double sum = 0.0;
    for (size_t i = 0; i < kept; ++i) sum += logs[i];
    return kMiddleGrey / std::exp(sum / static_cast<double>(kept));
}

std::vector<uint8_t> ToneMap(const SkyImage& image, double scale) {
    std::vector<uint8_t> out(image.pixels.size());
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const double x = std::max(0.0, static_cast<double>(image.pixels[i]) * scale);
        // Reinhard maps any non-negative value below 1, so only the clamp's lower bound can
        // matter.
        out[i] = EncodeSrgb(x / (1.0 + x));
    }
    return out;
}

bool WriteSkyLook(const SkyImage& image, const std::string& basePath, double scale) {
    if (!image.Usable()) return false;
    std::vector<uint8_t> hdr;
    if (!EncodeHdr(image, hdr)) return false;
    std::ofstream file(basePath + ".hdr", std::ios::binary);
    file.write(reinterpret_cast<const char*>(hdr.data()), static_cast<std::streamsize>(hdr.size()));
    if (!file) return false;
    // A non-positive scale falls back to auto exposure.
    const double s = scale > 0.0 ? scale : AutoExposure(image);
    return WritePng(basePath + ".png", image.width, image.height, 3, ToneMap(image, s));
}

}  // namespace helio::testing
