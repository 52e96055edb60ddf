// The device's approximate operations as CPU substitutes: the exact result in double precision,
// moved to the place inside the documented bound that the arithmetic's Placement asks for.
#include "gpu/emulated/device_arithmetic.h"

#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "model/lightning.h"

namespace hsc_device {
namespace {

Arithmetic gArithmetic;

enum class Operation : uint32_t {
    kDivide = 1,
    kReciprocal,
    kSqrt,
    kExp2,
    kSin,
    kCos,
    kAsin,
};

constexpr double kPi = 3.141592653589793;
constexpr float kLargestDivisor = 8.50705917e37f;  // 2^126

uint32_t Bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// A value in [-1, 1) fixed by the operation, its inputs and the arithmetic's seed.
double HashedUnit(Operation op, uint32_t a, uint32_t b) {
    uint32_t h = helio::fmix32(static_cast<uint32_t>(op) * 0x9E3779B9u ^ gArithmetic.seed);
    h = helio::fmix32(h ^ a);
    h = helio::fmix32(h ^ b);
    return static_cast<double>(h >> 8) * (2.0 / 16777216.0) - 1.0;
}

float FromBits(uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The neighbours of a normal float, stepped on its bits: the FTZ and DAZ flags of the thread
// that runs the kernel would make a library's nextafter walk the subnormals one by one.
float NextUp(float f) {
    return FromBits(f >= 0.0f ? Bits(f) + 1u : Bits(f) - 1u);
}
float NextDown(float f) {
    return FromBits(f > 0.0f ? Bits(f) - 1u : Bits(f) + 1u);
}

// The spacing above the correctly rounded magnitude of `exact`: an ulp, 2^(e - 23) for a
// float in [2^e, 2^(e+1)). 0 for a zero or subnormal result, which is flushed to exactly 0.
double UlpAbove(double exact) {
    const double m = std::fabs(exact);
    if (!(m >= static_cast<double>(FLT_MIN)) || !(m <= static_cast<double>(FLT_MAX))) return 0.0;
    const uint64_t biased = Bits(static_cast<float>(m)) >> 23;     // exponent of the rounded value
    const uint64_t ulpBits = (biased + 1023u - 127u - 23u) << 52;  // 2^(e - 23) as a double
    double ulp;
    std::memcpy(&ulp, &ulpBits, sizeof ulp);
    return ulp;
}

// The float the placement picks within `halfWidth` of `exact`, flushed.
float Place(double exact, double halfWidth, Operation op, uint32_t a, uint32_t b) {
    if (std::isnan(exact) || std::isinf(exact)) return static_cast<float>(exact);
    halfWidth *= static_cast<double>(gArithmetic.boundScale);
    double target = exact;
    switch (gArithmetic.placement) {
        case Placement::kNearest:
            break;
        case Placement::kHashed:
            target = exact + HashedUnit(op, a, b) * halfWidth;
            break;
        case Placement::kUpper:
            target = exact + halfWidth;
            break;
        case Placement::kLower:
            target = exact - halfWidth;
            break;
    }
    if (!(std::fabs(target) >= static_cast<double>(FLT_MIN)))
        return std::copysign(0.0f, static_cast<float>(target));
    float f = static_cast<float>(target);
    if (gArithmetic.placement != Placement::kNearest && std::isfinite(f)) {
        // Rounding to the nearest float may step just outside the bound, never by a spacing.
        if (static_cast<double>(f) > exact + halfWidth) f = NextDown(f);
        if (static_cast<double>(f) < exact - halfWidth) f = NextUp(f);
    }
    return Flushed(f);
}

float PlaceUlps(double exact, double ulps, Operation op, uint32_t a, uint32_t b = 0) {
    return Place(exact, ulps * UlpAbove(exact), op, a, b);
}

// The sine and cosine have an absolute bound on [-pi, pi]; beyond, the error of scaling the
// argument to turns grows with it. Their results stay in [-1, 1].
float PlaceSinCos(double exact, double log2Absolute, float x, Operation op) {
    const double reach = std::fabs(static_cast<double>(x)) / kPi;
    const double halfWidth = std::exp2(log2Absolute) * (reach > 1.0 ? reach : 1.0);
    const float v = Place(exact, halfWidth, op, Bits(x), 0);
    if (reach <= 1.0) return v;
    return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
}

}  // namespace

void SetArithmetic(const Arithmetic& arithmetic) {
    gArithmetic = arithmetic;
}

Arithmetic GetArithmetic() {
    return gArithmetic;
}

float ApproxDivide(float a, float b) {
    a = Flushed(a);
    b = Flushed(b);
    // a times the reciprocal of b, which flushes to zero above 2^126 and is exact for a power
    // of two.
    if (std::fabs(b) > kLargestDivisor && std::isfinite(b)) return Flushed(a * 0.0f);
    if (IsNormalPowerOfTwo(b)) return Flushed(a * (1.0f / b));
    return PlaceUlps(static_cast<double>(a) / static_cast<double>(b), kDivideUlps,
                     Operation::kDivide, Bits(a), Bits(b));
}

float ApproxReciprocal(float b) {
    b = Flushed(b);
    if (IsNormalPowerOfTwo(b)) return 1.0f / b;
    return PlaceUlps(1.0 / static_cast<double>(b), kReciprocalUlps, Operation::kReciprocal,
                     Bits(b));
}

float ApproxSqrt(float x) {
    x = Flushed(x);
    return PlaceUlps(std::sqrt(static_cast<double>(x)), kSqrtUlps, Operation::kSqrt, Bits(x));
}

float ApproxExp2(float x) {
    x = Flushed(x);
    return PlaceUlps(std::exp2(static_cast<double>(x)), kExp2Ulps, Operation::kExp2, Bits(x));
}

float ApproxSin(float x) {
    x = Flushed(x);
    return PlaceSinCos(std::sin(static_cast<double>(x)), kSinLog2Absolute, x, Operation::kSin);
}

float ApproxCos(float x) {
    x = Flushed(x);
    return PlaceSinCos(std::cos(static_cast<double>(x)), kCosLog2Absolute, x, Operation::kCos);
}

float LibraryAsin(float x) {
    x = Flushed(x);
    return PlaceUlps(std::asin(static_cast<double>(x)), kAsinUlps, Operation::kAsin, Bits(x));
}

FlushSubnormals::FlushSubnormals() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON | 0x0040u /* denormals are zero */);
}

FlushSubnormals::~FlushSubnormals() {
    _mm_setcsr(saved_);
}

}  // namespace hsc_device
