#include "model/stars.h"

#include <cmath>
#include <random>

namespace helio {
namespace {

constexpr double kTwoToThe64 = 18446744073709551616.0;

// Brightness: the magnitude m = 0.45^-1 log10(x) for x uniform between a and b, so the
// faint stars far outnumber the bright ones.
constexpr double kMagnitudeExponentScale = 0.45;
constexpr double kMinMagnitude = -1.5;
constexpr double kMaxMagnitude = 6.5;

// Colour classes over a uniform draw: bluish below 0.35, white to 0.75, reddish above.
constexpr double kBluishShare = 0.35;
constexpr double kWhiteEnd = 0.75;

constexpr double kStarTwoPi = 6.283185307179586;

// One canonical uniform number from two successive 32-bit outputs: (o1 + o2 2^32) / 2^64, the
// 64-bit sum rounded once to double. A result of exactly 1 stays 1.
double CanonicalDraw(std::mt19937& generator) {
    const uint64_t o1 = generator();
    const uint64_t o2 = generator();
    return static_cast<double>(o1 + (o2 << 32)) / kTwoToThe64;
}

Vec3 StarColor(double u) {
    if (u < kBluishShare) {
        const double c = u / kBluishShare;
        // 0.28 = 1 - 0.72 and 0.18000000000000005 = 1 - 0.82 as doubles: each tint runs
        // linearly from the class's end colour to white.
        return {0.72 + 0.28 * c, 0.82 + 0.18000000000000005 * c, 1.0};
    }
    if (u < kWhiteEnd) return {1.0, 1.0, 1.0};
    const double c = (u - kWhiteEnd) * 4.0;
    return {1.0, 1.0 - 0.18000000000000005 * c, 1.0 - 0.38 * c};
}

}  // namespace

std::vector<Star> BuildProceduralStars() {
    std::mt19937 generator(kProceduralStarSeed);
    const double a = std::pow(10.0, kMinMagnitude * kMagnitudeExponentScale);
    const double b = std::pow(10.0, kMaxMagnitude * kMagnitudeExponentScale);
    const double span = b - a;

    std::vector<Star> stars;
    stars.reserve(kProceduralStarCount);
    for (int i = 0; i < kProceduralStarCount; ++i) {
        const double u1 = CanonicalDraw(generator);
        const double u2 = CanonicalDraw(generator);
        const double u3 = CanonicalDraw(generator);
        const double u4 = CanonicalDraw(generator);
        Star star;
        star.rightAscension = u1 * kStarTwoPi;
        star.declination = std::asin(2.0 * u2 - 1.0);
        const double magnitude = std::log10(u3 * span + a) / kMagnitudeExponentScale;
        star.flux = std::pow(10.0, magnitude * -0.4);
        star.color = StarColor(u4);
        stars.push_back(star);
    }
    return stars;
}

const std::vector<Star>& StarCatalogue() {
    // A throwing initialiser leaves the static uninitialised; the next caller tries again.
    static const std::vector<Star> catalogue = BuildProceduralStars();
    return catalogue;
}

}  // namespace helio
