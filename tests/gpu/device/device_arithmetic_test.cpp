// The substitutes of the device's approximate operations: inside the documented bound in every
// placement, at its ends in the upper and lower placements, the same result for the same input,
// and flushed subnormals.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gpu/emulated/device_arithmetic.h"

namespace hsc_device {
namespace {

// Each approximate device operation is checked against a double-precision exact result under every
// placement that SetArithmetic selects. Operations() pairs each device call with its exact
// function, a bound half-width built by Ulps or Absolute, and sample inputs. The main test then
// walks every case through the nearest placement, three hashed seeds, upper, lower and a widened
// bound. SetArithmetic is global state, so each test sets it before calling, and the fixture's
// TearDown resets it so one test's placement never reaches the next.
constexpr double kPi = 3.141592653589793;

// One ulp at the float nearest to the exact result, taken at its magnitude so a negative result
// gets the same width; for 1/3, which lies in [0.25, 0.5), that is 2^-25.
double UlpAboveRounded(double exact) {
    const float m = std::fabs(static_cast<float>(exact));
    return static_cast<double>(std::nextafter(m, INFINITY)) - static_cast<double>(m);
}

struct OperationCase {
    const char* name;
    std::function<float(float, float)> device;
    std::function<double(double, double)> exact;
    // Half the width of the bound at the exact result for inputs (a, b).
    std::function<double(double exact, float a)> halfWidth;
    std::vector<std::pair<float, float>> inputs;
};

// A bound of n ulps of the rounded exact result; the input is not used.
std::function<double(double, float)> Ulps(double n) {
    return [n](double exact, float) { return n * UlpAboveRounded(exact); };
}

// An absolute bound of 2^log2Absolute that grows linearly with |x| beyond pi; for x = 100000.3 it
// is about 31831 times 2^log2Absolute.
std::function<double(double, float)> Absolute(double log2Absolute) {
    return [log2Absolute](double, float x) {
        return std::exp2(log2Absolute) * std::max(1.0, std::fabs(static_cast<double>(x)) / kPi);
    };
}

// Each set mixes ordinary inputs with edge cases, such as a huge or tiny numerator, a tiny
// negative exponent, one near the bottom of the normal range, and an angle far outside [-pi, pi];
// single-argument operations ignore the second member.
std::vector<OperationCase> Operations() {
    const std::vector<std::pair<float, float>> quotients = {
        {1.0f, 3.0f}, {-7.25f, 0.1f}, {6.4e13f, 6.36e6f}, {1e-30f, 3e7f}, {2.0f, 1.5f}};
    const std::vector<std::pair<float, float>> positives = {
        {0.7f, 0}, {2.5f, 0}, {4.0450e13f, 0}, {1e-30f, 0}, {3.99f, 0}};
    const std::vector<std::pair<float, float>> exponents = {
        {-1e-9f, 0}, {-0.5f, 0}, {3.3f, 0}, {-20.0f, 0}, {-125.5f, 0}};
    const std::vector<std::pair<float, float>> angles = {
        {0.3f, 0}, {-3.1f, 0}, {3.1415f, 0}, {5.2f, 0}, {100000.3f, 0}};
    const std::vector<std::pair<float, float>> sines = {{0.2f, 0}, {-0.9f, 0}, {0.999999f, 0}};
    return {
        {"divide", [](float a, float b) { return ApproxDivide(a, b); },
         [](double a, double b) { return a / b; }, Ulps(kDivideUlps), quotients},
        {"reciprocal", [](float a, float) { return ApproxReciprocal(a); },
         [](double a, double) { return 1.0 / a; }, Ulps(kReciprocalUlps), positives},
        {"sqrt", [](float a, float) { return ApproxSqrt(a); },
         [](double a, double) { return std::sqrt(a); }, Ulps(kSqrtUlps), positives},
        {"exp2", [](float a, float) { return ApproxExp2(a); },
         [](double a, double) { return std::exp2(a); }, Ulps(kExp2Ulps), exponents},
        {"sin", [](float a, float) { return ApproxSin(a); },
         [](double a, double) { return std::sin(a); }, Absolute(kSinLog2Absolute), angles},
        {"cos", [](float a, float) { return ApproxCos(a); },
         [](double a, double) { return std::cos(a); }, Absolute(kCosLog2Absolute), angles},
        {"asin", [](float a, float) { return LibraryAsin(a); },
         [](double a, double) { return std::asin(a); }, Ulps(kAsinUlps), sines},
    };
}

class DeviceArithmetic : public ::testing::Test {
  protected:
    // Restores the default arithmetic, so tests outside this fixture see no leftover placement.
    void TearDown() override { SetArithmetic({}); }
};

TEST_F(DeviceArithmetic, EveryPlacementStaysInsideTheBoundAndTheEndsReachIt) {
    for (const OperationCase& op : Operations()) {
        for (const auto& [a, b] : op.inputs) {
            const double exact = op.exact(a, b);
            const double half = op.halfWidth(exact, a);
            SCOPED_TRACE(std::string(op.name) + "(" + std::to_string(a) + ", " + std::to_string(b) +
                         ")");

            // With the nearest placement the result must equal the correctly rounded exact value,
            // with flushing applied.
            SetArithmetic({Placement::kNearest, 0u, 1.0f});
            EXPECT_EQ(op.device(a, b), Flushed(static_cast<float>(exact)));

            // Each seed must stay inside the bound and give the same result when called again with
            // the same input.
            for (uint32_t seed : {0u, 1u, 2u}) {
                SetArithmetic({Placement::kHashed, seed, 1.0f});
                const float v = op.device(a, b);
                EXPECT_LE(std::fabs(static_cast<double>(v) - exact), half);
                EXPECT_EQ(op.device(a, b), v) << "the same input gives the same result";
            }

            // The upper placement lies inside the bound, while the next float up lies outside it,
            // so it is the largest float the bound allows.
            SetArithmetic({Placement::kUpper, 0u, 1.0f});
            const float upper = op.device(a, b);
            EXPECT_LE(static_cast<double>(upper) - exact, half);
            EXPECT_GT(static_cast<double>(std::nextafter(upper, INFINITY)) - exact, half);

            // The lower placement mirrors this: it is the smallest float the bound allows.
            SetArithmetic({Placement::kLower, 0u, 1.0f});
            const float lower = op.device(a, b);
            EXPECT_LE(exact - static_cast<double>(lower), half);
            EXPECT_GT(exact - static_cast<double>(std::nextafter(lower, -INFINITY)), half);

            // A third member of 4 widens the bound, so the upper result lands beyond the unwidened
            // half-width.
            SetArithmetic({Placement::kUpper, 0u, 4.0f});
            EXPECT_GT(static_cast<double>(op.device(a, b)) - exact, half)
                << "a widened bound is wider";
        }
    }
}

// Over many inputs the hashed offsets cover the bound: both signs, and not only the nearest.
TEST_F(DeviceArithmetic, HashedOffsetsSpreadOverTheBound) {
    SetArithmetic({Placement::kHashed, 0u, 1.0f});
    int above = 0, below = 0;
    // The 1000 numerators run from 1.37 to about 371 in steps of 0.37. More than 100 results
    // beyond one ulp on each side show that the offsets reach past plain rounding in both
    // directions.
    for (int i = 1; i <= 1000; ++i) {
        const float a = 1.0f + static_cast<float>(i) * 0.37f;
        const double exact = static_cast<double>(a) / 3.0;
        const float v = ApproxDivide(a, 3.0f);
        if (static_cast<double>(v) > exact + UlpAboveRounded(exact)) ++above;
        if (static_cast<double>(v) < exact - UlpAboveRounded(exact)) ++below;
    }
    EXPECT_GT(above, 100);
    EXPECT_GT(below, 100);
}

// The case that made the device's renders infinite: exp of a tiny negative argument may be
// rounded above 1.
TEST_F(DeviceArithmetic, ExpOfATinyNegativeArgumentMayExceedOne) {
    SetArithmetic({Placement::kUpper, 0u, 1.0f});
    // exp(x) is computed as exp2(x * log2e), so both exp2 itself and the expf wrapper of Float are
    // held to exceed 1 here.
    EXPECT_GT(ApproxExp2(-1e-9f * kLog2e), 1.0f);
    EXPECT_GT(expf(Float(-1e-9f)).Value(), 1.0f);
}

TEST_F(DeviceArithmetic, SubnormalsAreFlushedAndHugeDivisorsGiveZero) {
    for (Placement p : {Placement::kNearest, Placement::kUpper, Placement::kLower}) {
        SetArithmetic({p, 0u, 1.0f});
        EXPECT_EQ(ApproxSqrt(1e-40f), 0.0f);
        EXPECT_EQ(ApproxDivide(1e-30f, 1e10f), 0.0f) << "a subnormal quotient";
        EXPECT_EQ(ApproxExp2(-130.0f), 0.0f);
        // 1e38 is above 2^126, so its reciprocal is subnormal and flushes to zero; the quotient is
        // then zero carrying a's sign.
        EXPECT_EQ(ApproxDivide(3.0f, 1e38f), 0.0f) << "above 2^126 the reciprocal flushes";
        EXPECT_TRUE(std::signbit(ApproxDivide(-3.0f, 1e38f)));
        // A flushed negative subnormal stays a negative zero, and FLT_MIN, the smallest normal
        // float, passes unchanged.
        EXPECT_EQ(Flushed(-1e-40f), 0.0f);
        EXPECT_TRUE(std::signbit(Flushed(-1e-40f)));
        EXPECT_EQ(Flushed(FLT_MIN), FLT_MIN);
    }
}

// The device divides by a times the reciprocal of b, which is exact for a power of two.
TEST_F(DeviceArithmetic, QuotientsByPowersOfTwoAreExact) {
    for (Placement p : {Placement::kHashed, Placement::kUpper, Placement::kLower}) {
        SetArithmetic({p, 0u, 1.0f});
        EXPECT_EQ(ApproxDivide(3.7f, 1024.0f), 3.7f / 1024.0f);
        EXPECT_EQ(ApproxDivide(-5.0f, 0.125f), -40.0f);
        EXPECT_EQ(ApproxReciprocal(-0.5f), -2.0f);
        // Without volatile the compiler could fold the quotient; with it, Float's division
        // operator runs in the device arithmetic, and 100 / 128 = 0.78125 exactly.
        volatile float divisor = 128.0f;  // not a constant to the compiler
        EXPECT_EQ((Float(100.0f) / Float(divisor)).Value(), 0.78125f);
        // Upper and lower placements must move a non-power-of-two reciprocal off the exact
        // quotient; the hashed placement may land on the nearest value, so it is left out.
        if (p != Placement::kHashed) {
            EXPECT_NE(ApproxDivide(3.7f, 1000.0f), 3.7f / 1000.0f) << "only powers of two";
        }
    }
}

TEST_F(DeviceArithmetic, SpecialValuesPassThrough) {
    SetArithmetic({Placement::kUpper, 0u, 1.0f});
    EXPECT_TRUE(std::isnan(ApproxSqrt(-1.0f)));
    EXPECT_TRUE(std::isnan(LibraryAsin(1.5f)));
    EXPECT_EQ(ApproxDivide(1.0f, 0.0f), INFINITY);
    EXPECT_EQ(ApproxExp2(200.0f), INFINITY);
    EXPECT_EQ(ApproxSqrt(0.0f), 0.0f);
    EXPECT_EQ(ApproxDivide(0.0f, 5.0f), 0.0f);
    EXPECT_LE(ApproxSin(1e30f), 1.0f) << "a sine far outside its range is still a sine";
}

// The device's own arctangent of the sky-light look-up, without the library's IEEE division:
// every quadrant, both axes and the origin.
TEST_F(DeviceArithmetic, SkyLightArctangentOfTheDeviceIsAtan2) {
    for (Placement p : {Placement::kNearest, Placement::kUpper, Placement::kLower}) {
        SetArithmetic({p, 0u, 1.0f});
        // 2001 angles step by pi/1000 over [-pi, pi], covering both axes and every quadrant. Each
        // runs at radius 1 and at 3e-4, and must match atan2 within 5e-7 absolute.
        for (int i = -1000; i <= 1000; ++i) {
            const double angle = kPi * i / 1000.0;
            for (const double radius : {1.0, 0.3e-3}) {
                const float y = static_cast<float>(radius * std::sin(angle));
                const float x = static_cast<float>(radius * std::cos(angle));
                const double exact = std::atan2(static_cast<double>(y), static_cast<double>(x));
                EXPECT_NEAR(DeviceSkyLightAtan2(y, x).Value(), exact, 5e-7) << y << ", " << x;
            }
        }
        // As atan2 does for two positive zeros, the origin gives 0.
        EXPECT_EQ(DeviceSkyLightAtan2(0.0f, 0.0f).Value(), 0.0f);
    }
}

}  // namespace
}  // namespace hsc_device
