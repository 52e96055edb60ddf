// The clear atmosphere: transmittance figures, the soft planet shadow, the arriving light,
// the phase functions and the fast exponential of the table builders.
#include "model/atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/sky_image.h"
#include "tests/support/sheet_reference.h"
#include "tests/support/test_constants.h"

namespace helio {
namespace {

using testing::kDeg;
using testing::kNaN;

Vec3 AtAltitude(double altitude) {
    return {0.0, kGroundRadius + altitude, 0.0};
}

// Integral of exp(-h/H) dh from h0 to h1.
double ExponentialColumn(double scaleHeight, double h0, double h1) {
    return scaleHeight * (std::exp(-h0 / scaleHeight) - std::exp(-h1 / scaleHeight));
}

TEST(TransmittanceToSpace, ZenithWithoutHazeMatchesTheVerticalColumn) {
    const Vec3 t = TransmittanceToSpace({0.0, 1.0, 0.0}, 0.0);
    // Straight up the path is the vertical column above 50 m: Rayleigh depth from the
    // exponential profile, ozone depth the whole tent (15 km). 32 samples resolve it to 1e-3.
    const double rayleigh = ExponentialColumn(kRayleighScaleHeight, kObserverAltitude, 60000.0);
    const double ozone = 15000.0;
    const Vec3 expected{std::exp(-(kRayleighScattering.x * rayleigh + kOzoneAbsorption.x * ozone)),
                        std::exp(-(kRayleighScattering.y * rayleigh + kOzoneAbsorption.y * ozone)),
                        std::exp(-(kRayleighScattering.z * rayleigh + kOzoneAbsorption.z * ozone))};
    EXPECT_NEAR(t.x, expected.x, 5e-4);
    EXPECT_NEAR(t.y, expected.y, 5e-4);
    EXPECT_NEAR(t.z, expected.z, 5e-4);
    EXPECT_LT(t.x, 1.0);
    EXPECT_LT(t.z, t.y);  // blue lowest
    EXPECT_LT(t.y, t.x);
}

TEST(TransmittanceToSpace, BelowTheHorizonTheGroundBlocksEverything) {
    for (double el : {-10.0, -1.0, -0.5, -90.0}) {
        for (double az : {0.0, 1.0, 4.0}) {
            const Vec3 t = TransmittanceToSpace(testing::Direction(el * kDeg, az), 1.0);
            EXPECT_EQ(t.x, 0.0) << el;
            EXPECT_EQ(t.y, 0.0) << el;
            EXPECT_EQ(t.z, 0.0) << el;
        }
    }
}

TEST(TransmittanceToSpace, HorizontalIsPositiveButFarBelowTheZenith) {
    const Vec3 zenith = TransmittanceToSpace({0.0, 1.0, 0.0}, 1.0);
    const Vec3 horizon = TransmittanceToSpace({1.0, 0.0, 0.0}, 1.0);
    EXPECT_GT(horizon.x, 0.0);
    EXPECT_GT(horizon.z, 0.0);
    // Some 35 air masses: red keeps well under a quarter of its zenith value, blue far less.
    EXPECT_LT(horizon.x, 0.25 * zenith.x);
    EXPECT_LT(horizon.z, 0.01 * zenith.z);
}

TEST(TransmittanceToSpace, FallsMonotonicallyTowardTheHorizon) {
    Vec3 previous = TransmittanceToSpace({0.0, 1.0, 0.0}, 1.0);
    for (double el = 80.0; el >= 0.0; el -= 10.0) {
        const Vec3 t = TransmittanceToSpace(testing::Direction(el * kDeg, 2.0), 1.0);
        EXPECT_LT(t.x, previous.x) << el;
        EXPECT_LT(t.z, previous.z) << el;
        previous = t;
    }
}

TEST(TransmittanceToSpace, HazeDimsAllChannelsByOneGreyFactor) {
    const Vec3 up{0.0, 1.0, 0.0};
    const Vec3 clear = TransmittanceToSpace(up, 0.0);
    // The Mie column above 50 m, about 1150 m; 32 quadratic samples get it within 1 %.
    const double mieColumn = ExponentialColumn(kMieScaleHeight, kObserverAltitude, 60000.0);
    for (double haze : {0.5, 1.0, 4.0}) {
        const Vec3 hazy = TransmittanceToSpace(up, haze);
        const double ratio = hazy.x / clear.x;
        EXPECT_NEAR(hazy.y / clear.y, ratio, 1e-12 * ratio);
        EXPECT_NEAR(hazy.z / clear.z, ratio, 1e-12 * ratio);
        const double expected =
            std::exp(-kMieExtinctionRatio * kMieScatteringPerHaze * haze * mieColumn);
        EXPECT_NEAR(std::log(ratio) / std::log(expected), 1.0, 0.01) << haze;
    }
}

TEST(TransmittanceOfDepths, HazeZeroRemovesTheMieDepth) {
    const Vec3 a = TransmittanceOfDepths(8000.0, 0.0, 15000.0, 0.0);
    const Vec3 b = TransmittanceOfDepths(8000.0, 1e6, 15000.0, 0.0);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(TransmittanceOfDepths(0.0, 0.0, 0.0, 3.0).x, 1.0);
}

struct ShadowCase {
    std::string name;
    Vec3 point;
    Vec3 direction;
    double factor;  // expected, to 1e-12
};

std::vector<ShadowCase> ShadowCases() {
    // A ray from the observer at elevation -e passes r0 cos(e) from the planet centre.
    const double r0 = kObserverPoint.y;
    const double el30kmBelow = -std::acos((kGroundRadius - 30000.0) / r0);
    const double el10kmBelow = -std::acos((kGroundRadius - 10000.0) / r0);
    const double x10 = 10000.0 / 24000.0;  // 10 km into the 24 km band
    return {
        // Inside the soft band below 4 km: x = 20,050 / 24,000.
        {"observer to zenith", kObserverPoint, {0.0, 1.0, 0.0}, 0.9276533383969907},
        {"5 km to zenith", AtAltitude(5000.0), {0.0, 1.0, 0.0}, 1.0},
        {"5 km horizontal", AtAltitude(5000.0), {1.0, 0.0, 0.0}, 1.0},
        {"ray 10 km below the surface", kObserverPoint, testing::Direction(el10kmBelow, 0.3),
         x10 * x10 * (3.0 - 2.0 * x10)},
        {"ray 30 km below the surface", kObserverPoint, testing::Direction(el30kmBelow, 0.3), 0.0},
        {"nadir", kObserverPoint, {0.0, -1.0, 0.0}, 0.0},
        {"above the top looking up", AtAltitude(70000.0), {0.0, 1.0, 0.0}, 0.0},
    };
}

TEST(OpticalDepthToSpace, SoftPlanetShadowFactor) {
    for (const ShadowCase& c : ShadowCases()) {
        const double sentinel = -123.0;
        double r = sentinel;
        double m = sentinel;
        double o = sentinel;
        const double factor = OpticalDepthToSpace(c.point, c.direction, r, m, o);
        EXPECT_NEAR(factor, c.factor, 1e-12) << c.name;
        if (factor > 0.0) {
            EXPECT_GT(r, 0.0) << c.name;
            EXPECT_GT(m, 0.0) << c.name;
            EXPECT_GE(o, 0.0) << c.name;
        } else {
            EXPECT_EQ(r, sentinel) << c.name << ": outputs must stay unwritten";
            EXPECT_EQ(m, sentinel) << c.name;
            EXPECT_EQ(o, sentinel) << c.name;
        }
    }
}

TEST(OpticalDepthToSpace, VerticalDepthsFromFiveKilometres) {
    double r = 0.0;
    double m = 0.0;
    double o = 0.0;
    ASSERT_EQ(OpticalDepthToSpace(AtAltitude(5000.0), {0.0, 1.0, 0.0}, r, m, o), 1.0);
    // Eight midpoint samples of 6.9 km: Rayleigh within 4 % of the column, the whole ozone
    // tent exactly (its corners fall between samples), Mie only coarsely.
    EXPECT_NEAR(r / ExponentialColumn(kRayleighScaleHeight, 5000.0, 60000.0), 1.0, 0.04);
    EXPECT_NEAR(o, 15000.0, 1500.0);
    EXPECT_GT(m, 0.0);
    EXPECT_LT(m, ExponentialColumn(kMieScaleHeight, 5000.0, 60000.0));
}

TEST(OpticalDepthToSpaceFast, AgreesWithTheReference) {
    std::vector<ShadowCase> cases = ShadowCases();
    for (double alt : {1.0, 900.0, 12000.0, 45000.0}) {
        for (double el : {-30.0, -8.0, -2.0, 0.0, 3.0, 40.0, 89.0}) {
            cases.push_back({"grid", AtAltitude(alt), testing::Direction(el * kDeg, 1.1), 0.0});
        }
    }
    for (const ShadowCase& c : cases) {
        double r0 = -1.0, m0 = -1.0, o0 = -1.0;
        double r1 = -1.0, m1 = -1.0, o1 = -1.0;
        const double f0 = OpticalDepthToSpace(c.point, c.direction, r0, m0, o0);
        const double f1 = OpticalDepthToSpaceFast(c.point, c.direction, r1, m1, o1);
        EXPECT_EQ(f0, f1) << c.name;
        EXPECT_NEAR(r1, r0, 1e-12 * std::abs(r0)) << c.name;
        EXPECT_NEAR(m1, m0, 1e-12 * std::abs(m0)) << c.name;
        EXPECT_NEAR(o1, o0, 1e-9 + 1e-12 * std::abs(o0)) << c.name;
    }
}

struct LightCase {
    double elevationDeg;
    double altitude;  // m
};

TEST(LightAtAltitude, BothFormsAgreeAndScaleWithIntensity) {
    const LightCase cases[] = {{60.0, 0.0},    {5.0, 1500.0},   {0.0, 4000.0},  {-3.0, 9000.0},
                               {-8.0, 9000.0}, {-30.0, 2000.0}, {30.0, 59000.0}};
    for (const LightCase& c : cases) {
        const Vec3 d = testing::Direction(c.elevationDeg * kDeg, 0.7);
        for (double haze : {0.0, 1.0, 3.0}) {
            const Vec3 a = LightAtAltitude(d, 20.0, c.altitude, haze);
            const Vec3 b = LightAtSheetAltitude(c.altitude, haze, d, 20.0);
            EXPECT_EQ(a.x, b.x);
            EXPECT_EQ(a.y, b.y);
            EXPECT_EQ(a.z, b.z);
            const Vec3 twice = LightAtAltitude(d, 40.0, c.altitude, haze);
            EXPECT_EQ(twice.x, 2.0 * a.x);
            EXPECT_EQ(twice.z, 2.0 * a.z);
            EXPECT_GE(a.x, 0.0);
            EXPECT_LE(a.x, 20.0);
        }
    }
}

TEST(LightAtAltitude, IsTheShadowedTransmittanceOfTheLightPath) {
    const Vec3 d = testing::Direction(20.0 * kDeg, 2.0);
    const double altitude = 3000.0;
    double r = 0.0, m = 0.0, o = 0.0;
    const double factor = OpticalDepthToSpace(AtAltitude(altitude), d, r, m, o);
    const Vec3 t = TransmittanceOfDepths(r, m, o, 1.5);
    const Vec3 light = LightAtAltitude(d, 5e-5, altitude, 1.5);
    EXPECT_DOUBLE_EQ(light.x, 5e-5 * factor * t.x);
    EXPECT_DOUBLE_EQ(light.y, 5e-5 * factor * t.y);
    EXPECT_DOUBLE_EQ(light.z, 5e-5 * factor * t.z);
    // From a sheet altitude the sun far below the horizon is gone.
    const Vec3 gone = LightAtSheetAltitude(altitude, 1.0, testing::Direction(-60 * kDeg, 0), 20);
    EXPECT_EQ(gone.x, 0.0);
    EXPECT_EQ(gone.z, 0.0);
}

TEST(LightAtAltitude, ALowSunIsRedderAndBrighterHigherUp) {
    const Vec3 d = testing::Direction(3.0 * kDeg, 0.0);
    Vec3 previous = LightAtAltitude(d, 20.0, 0.0, 1.0);
    EXPECT_GT(previous.x, previous.z);
    for (double altitude : {1000.0, 3000.0, 8000.0, 20000.0}) {
        const Vec3 light = LightAtAltitude(d, 20.0, altitude, 1.0);
        EXPECT_GT(light.x, previous.x) << altitude;
        EXPECT_GT(light.z, previous.z) << altitude;
        previous = light;
    }
}

TEST(Atmosphere, RaySphereRule) {
    // From the observer: straight up meets the top at 59,950 m; down meets the ground at 50 m.
    const SphereHit up = IntersectSphere(kObserverPoint, {0.0, 1.0, 0.0}, kTopRadiusSquared);
    ASSERT_TRUE(up.hit);
    EXPECT_NEAR(up.tFar, 59950.0, 1e-6);
    double tGround = -1.0;
    ASSERT_TRUE(RayHitsGround(kObserverPoint, {0.0, -1.0, 0.0}, tGround));
    EXPECT_NEAR(tGround, 50.0, 1e-6);
    // Horizontal from 50 m misses the ground; a ray from above the ground sphere's far side
    // that only meets it behind the start (near distance negative) does not count as a hit.
    EXPECT_FALSE(RayHitsGround(kObserverPoint, {1.0, 0.0, 0.0}, tGround));
    EXPECT_FALSE(RayHitsGround(kObserverPoint, {0.0, 1.0, 0.0}, tGround));
    EXPECT_FALSE(IntersectSphere({0.0, 7e6, 0.0}, {1.0, 0.0, 0.0}, kTopRadiusSquared).hit);
}

// Integral of a phase function over the sphere, 2 pi times the integral over mu.
template <typename Phase>
double SphereIntegral(Phase phase) {
    constexpr int kSteps = 200000;
    double sum = 0.0;
    for (int i = 0; i < kSteps; ++i) sum += phase(-1.0 + (i + 0.5) * 2.0 / kSteps);
    return sum * 2.0 / kSteps * 2.0 * kPi;
}

TEST(PhaseFunctions, IntegrateToOneAndPeakForwardForHaze) {
    EXPECT_NEAR(SphereIntegral(RayleighPhase), 1.0, 1e-6);
    EXPECT_NEAR(SphereIntegral(CornetteShanksPhase), 1.0, 1e-6);
    EXPECT_NEAR(RayleighPhase(0.0), 3.0 / (16.0 * kPi), 1e-15);
    EXPECT_EQ(RayleighPhase(1.0), RayleighPhase(-1.0));
    EXPECT_NEAR(CornetteShanksPhase(1.0), 2.829997500922781, 1e-12);
    EXPECT_NEAR(CornetteShanksPhase(-1.0), 0.007175989155232423, 1e-15);
}

// The two fast exponentials: with a table (scalar loops) and without (vector lanes).
struct ExpVariant {
    const char* name;
    double (*exp)(double);
    double (*inRange)(double);
    double tolerance;  // relative
};

class FastExpTest : public ::testing::TestWithParam<ExpVariant> {};

TEST_P(FastExpTest, MatchesStdExpOverItsRange) {
    const ExpVariant& v = GetParam();
    double worst = 0.0;
    for (double x = -708.0; x <= 709.0; x += 0.0137) {
        const double e = std::exp(x);
        worst = std::max(worst, std::abs(v.exp(x) - e) / e);
        ASSERT_EQ(v.inRange(x), v.exp(x)) << x;
    }
    EXPECT_LT(worst, v.tolerance);
    // The densities' range, finely: every table slot and both ends of the reduced interval.
    for (double x = -52.0; x <= 0.0; x += 0.000731) {
        const double e = std::exp(x);
        ASSERT_LT(std::abs(v.inRange(x) - e), v.tolerance * e) << x;
    }
    for (double x : {0.0, -0.0}) EXPECT_EQ(v.exp(x), 1.0);
    for (double x : {1.0, -708.0, 709.0}) {
        EXPECT_NEAR(v.exp(x), std::exp(x), v.tolerance * std::exp(x)) << x;
    }
}

TEST_P(FastExpTest, OutsideItsRange) {
    const ExpVariant& v = GetParam();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(v.exp(-709.0), 0.0);
    EXPECT_EQ(v.exp(-1e300), 0.0);
    EXPECT_EQ(v.exp(-kInf), 0.0);
    EXPECT_EQ(v.exp(710.0), kInf);
    EXPECT_EQ(v.exp(kInf), kInf);
    EXPECT_TRUE(std::isnan(v.exp(kNaN)));
}

INSTANTIATE_TEST_SUITE_P(
    Variants, FastExpTest,
    ::testing::Values(ExpVariant{"Table", FastExp, FastExpInRange, 1e-13},
                      ExpVariant{"Vector", VectorExp, VectorExpInRange, 1e-14}),
    [](const ::testing::TestParamInfo<ExpVariant>& p) { return p.param.name; });

}  // namespace
}  // namespace helio
