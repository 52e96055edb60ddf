/*
 * Checks the sun and moon position model in a frame where x is east, y is up and z is north, with
 * unit directions built from elevation and azimuth by DirectionFromAngles. SunDirection turns a
 * month, day and hour in a fixed 365-day year into a direction, and can also write a sidereal
 * angle that is zero at noon on day 80. MoonDirection takes that angle as an argument. It follows
 * the path JulianDate, then MoonEquatorial, then EquatorialToHorizontal, and then lowers the moon
 * for parallax. Refraction, transmittance through the refracted air and the city presets come
 * last, with out-of-range and NaN input included.
 */
#include "model/astronomy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/atmosphere.h"
#include "model/sky_image.h"
#include "tests/support/test_constants.h"

namespace helio {
namespace {

using testing::kDeg;
using testing::kNaN;

// The elevation of a unit direction comes from its up component. The clamp keeps asin defined when
// rounding pushes y a hair past ±1, as it can at the zenith or nadir.
double Elevation(const Vec3& d) {
    return std::asin(std::clamp(d.y, -1.0, 1.0));
}

// The declination of the simple sun model for a day of the year.
double SunDeclination(int dayOfYear) {
    // Worked example: day 80 gives cos(0.0172142 × 90) ≈ 0.02152, so the declination is about
    // -0.0088 rad. Day 172 gives cos(3.13298) ≈ -0.99996, so the declination is about 0.40909 rad,
    // just under the amplitude.
    return -0.40910517666747087 * std::cos(0.01721420632103996 * (dayOfYear + 10));
}

TEST(DirectionFromAngles, PointsAlongTheFrameAxes) {
    const struct {
        double elevation, azimuth;
        Vec3 expected;
    } cases[] = {
        {0.0, 0.0, {0, 0, 1}},           // north
        {0.0, kHalfPi, {1, 0, 0}},       // east
        {0.0, kPi, {0, 0, -1}},          // south
        {0.0, 3 * kHalfPi, {-1, 0, 0}},  // west
        {kHalfPi, 1.0, {0, 1, 0}},       // zenith, whatever the azimuth
        {-kHalfPi, 2.0, {0, -1, 0}},     // nadir
        {kPi / 6, kPi / 4, {0.6123724356957945, 0.5, 0.6123724356957945}},
    };
    for (const auto& c : cases) {
        const Vec3 d = DirectionFromAngles(c.elevation, c.azimuth);
        EXPECT_NEAR(d.x, c.expected.x, 1e-15) << c.elevation << " " << c.azimuth;
        EXPECT_NEAR(d.y, c.expected.y, 1e-15) << c.elevation << " " << c.azimuth;
        EXPECT_NEAR(d.z, c.expected.z, 1e-15) << c.elevation << " " << c.azimuth;
    }
}

TEST(SunDirection, MarchEquinoxNoonAtTheEquatorStandsJustSouthOfTheZenith) {
    double sidereal = 123.0;
    // The sidereal angle starts at a non-zero value, so the exact-zero check proves that the call
    // wrote it.
    const Vec3 d = SunDirection(0.0, 3, 21, 12.0, &sidereal);
    EXPECT_EQ(sidereal, 0.0);  // day 80, hour angle 0
    // The cosine curve crosses zero at day 81.25, so on day 80 the sun is still south.
    const double declination = SunDeclination(80);
    ASSERT_LT(declination, 0.0);
    EXPECT_NEAR(d.x, 0.0, 1e-8);  // acos near -1 is ill-conditioned
    EXPECT_LT(d.y, 1.0);
    EXPECT_GT(d.y, 0.9999);
    // Negative z means south of the zenith. At latitude 0 and hour angle 0, the north component is
    // the sine of the declination.
    EXPECT_LT(d.z, 0.0);
    EXPECT_NEAR(d.z, std::sin(declination), 1e-12);
    EXPECT_NEAR(Elevation(d), kHalfPi + declination, 1e-9);
}

TEST(SunDirection, JuneSolsticeDeclinationIsJustBelowItsMaximum) {
    // At the equator at noon the sun stands north of the zenith by its declination.
    const Vec3 d = SunDirection(0.0, 6, 21, 12.0);
    // At the equator at noon, d.z is sin(declination), so asin recovers the declination directly.
    const double declination = std::asin(d.z);
    EXPECT_NEAR(declination, SunDeclination(172), 1e-12);
    EXPECT_LT(declination, 0.40910517666747087);
    EXPECT_GT(declination, 0.40910517666747087 - 1e-4);  // the maximum falls on day 172.5
    EXPECT_NEAR(d.x, 0.0, 1e-12);
}

// Latitude 0.7 does not enter the sidereal angle. Each case is a whole number of days and hours
// away from day 80 noon. 1 January at 0 h lies 79 days and 12 hours earlier, and 31 December at 24
// h lies 285 days and 12 hours later, so the two are 365 days apart.
TEST(SunDirection, SiderealAngleGrowsWithDayAndHour) {
    const struct {
        int month, day;
        double hour, expected;
    } cases[] = {
        {3, 21, 12.0, 0.0},
        {3, 22, 12.0, 0.017202791208627003},
        {3, 21, 13.0, 0.2617993877991494},
        {1, 1, 0.0, -79 * 0.017202791208627003 - 12 * 0.2617993877991494},
        {12, 31, 24.0, 285 * 0.017202791208627003 + 12 * 0.2617993877991494},
    };
    for (const auto& c : cases) {
        double sidereal = kNaN;
        SunDirection(0.7, c.month, c.day, c.hour, &sidereal);
        EXPECT_NEAR(sidereal, c.expected, 1e-12) << c.month << "/" << c.day << " " << c.hour;
    }
}

// Months clamp to 1..12 and days to 1..31. Days past a month's end then run on into the next
// month, with no leap day: 29 February equals 1 March and 31 February equals 3 March. The
// comparison is exact and includes the sidereal angle, and the INT_MIN/INT_MAX row checks that the
// clamps take extreme values.
TEST(SunDirection, OutOfRangeDatesAreClampedOrFoldedIntoTheFixedYear) {
    const struct {
        int month, day, sameMonth, sameDay;
    } cases[] = {
        {0, 15, 1, 15},   {-7, 15, 1, 15},
        {13, 15, 12, 15}, {1000, 15, 12, 15},
        {5, 0, 5, 1},     {5, -3, 5, 1},
        {5, 40, 5, 31},   {5, 1 << 30, 5, 31},
        {2, 29, 3, 1},    {2, 31, 3, 3},
        {4, 31, 5, 1},    {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 1, 31},
    };
    for (const auto& c : cases) {
        double s1 = 0.0, s2 = 0.0;
        const Vec3 a = SunDirection(0.9, c.month, c.day, 9.5, &s1);
        const Vec3 b = SunDirection(0.9, c.sameMonth, c.sameDay, 9.5, &s2);
        EXPECT_EQ(a.x, b.x) << c.month << "/" << c.day;
        EXPECT_EQ(a.y, b.y) << c.month << "/" << c.day;
        EXPECT_EQ(a.z, b.z) << c.month << "/" << c.day;
        EXPECT_EQ(s1, s2) << c.month << "/" << c.day;
    }
}

// Six hours either side of noon give hour angles of equal size and opposite sign, so only the east
// component changes sign.
TEST(SunDirection, MorningSunIsEastAndEveningSunWest) {
    const Vec3 morning = SunDirection(0.9, 6, 21, 6.0);
    const Vec3 evening = SunDirection(0.9, 6, 21, 18.0);
    EXPECT_GT(morning.x, 0.0);
    EXPECT_LT(evening.x, 0.0);
    // Symmetric about noon.
    EXPECT_NEAR(morning.x, -evening.x, 1e-12);
    EXPECT_NEAR(morning.y, evening.y, 1e-12);
    EXPECT_NEAR(morning.z, evening.z, 1e-12);
}

// The sidereal pointer is optional. Leaving it out must give a bit-identical direction.
TEST(SunDirection, WithoutOutputNothingIsWrittenAndTheDirectionIsTheSame) {
    double sidereal = 0.0;
    const Vec3 a = SunDirection(0.5, 8, 3, 15.25, &sidereal);
    const Vec3 b = SunDirection(0.5, 8, 3, 15.25);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
}

// Inputs a user can type: each gives a unit direction (NaN only from a NaN input), and never
// traps under the sanitizers.
TEST(Astronomy, BadInputGivesUnitOrNaNDirectionsWithoutFaults) {
    // Each row carries a name for the failure message. nanExpected permits a NaN direction but
    // does not require one.
    const struct {
        std::string name;
        double latitude, hour;
        int month, day;
        bool nanExpected;
    } cases[] = {
        {"hour NaN", 0.9, kNaN, 6, 1, true},           {"hour 1e9", 0.9, 1e9, 6, 1, false},
        {"hour -1e9", 0.9, -1e9, 6, 1, false},         {"latitude 2", 2.0, 10.0, 6, 1, false},
        {"latitude -2", -2.0, 10.0, 6, 1, false},      {"latitude 100", 100.0, 10.0, 6, 1, false},
        {"latitude NaN", kNaN, 10.0, 6, 1, true},      {"month 0 day 0", 0.9, 10.0, 0, 0, false},
        {"month 13 day 40", 0.9, 10.0, 13, 40, false},
    };
    for (const auto& c : cases) {
        double sidereal = 0.0;
        const Vec3 sun = SunDirection(c.latitude, c.month, c.day, c.hour, &sidereal);
        // The longitude is fixed at 0.2, and the moon reuses the sidereal angle the sun call wrote
        // for the same input.
        const Vec3 moon = MoonDirection(2024, c.month, c.day, c.hour, 0.2, c.latitude, sidereal);
        for (const Vec3& d : {sun, moon}) {
            // A direction is skipped only when NaN was allowed and actually occurred. Any finite
            // result must still have unit length, even for latitudes beyond ±π/2.
            if (c.nanExpected && std::isnan(d.x + d.y + d.z)) continue;
            EXPECT_NEAR(Length(d), 1.0, 1e-12) << c.name;
        }
    }
}

TEST(JulianDate, J2000AndTheLongitudeShift) {
    // 2451545.0 is Greenwich noon on the first day of 2000. The later rows check half-day and
    // whole-day offsets across two centuries.
    EXPECT_EQ(JulianDate(2000, 1, 1, 12.0, 0.0), 2451545.0);
    // Six hours east of Greenwich the same local hour is six hours earlier in universal time.
    EXPECT_NEAR(JulianDate(2000, 1, 1, 12.0, kHalfPi), 2451545.0 - 0.25, 1e-9);
    EXPECT_EQ(JulianDate(1992, 4, 12, 0.0, 0.0), 2448724.5);
    EXPECT_EQ(JulianDate(1900, 1, 1, 12.0, 0.0), 2415021.0);
    EXPECT_EQ(JulianDate(2100, 12, 31, 0.0, 0.0), 2488433.5);
    // The calendar's own leap day and the clamps.
    EXPECT_EQ(JulianDate(2024, 3, 1, 0.0, 0.0) - JulianDate(2024, 2, 28, 0.0, 0.0), 2.0);
    EXPECT_EQ(JulianDate(2024, 0, 0, 0.0, 0.0), JulianDate(2024, 1, 1, 0.0, 0.0));
    EXPECT_EQ(JulianDate(2024, 13, 40, 0.0, 0.0), JulianDate(2024, 12, 31, 0.0, 0.0));
}

TEST(MoonEquatorial, AgreesWithTheWorkedEphemerisWithinTheTruncation) {
    // 1992 April 12, 0 h: right ascension 134.688470 degrees, declination 13.768368 degrees,
    // distance 368409.7 km from the full series; the leading terms come within a few tenths
    // of a degree and a few thousand km.
    double ra = 0.0, dec = 0.0;
    const double distance = MoonEquatorial(2448724.5, ra, dec);
    EXPECT_NEAR(ra / kDeg, 134.688470, 0.3);
    EXPECT_NEAR(dec / kDeg, 13.768368, 0.3);
    EXPECT_NEAR(distance, 368409.7, 3000.0);
    // At J2000.0 the moon was five days before new moon, some 60 degrees west of the sun
    // (ecliptic longitude about 223 degrees, south of the equator).
    MoonEquatorial(2451545.0, ra, dec);
    // Right ascension can come back negative, so 360 degrees is added before wrapping into 0..360.
    const double raDeg = std::fmod(ra / kDeg + 360.0, 360.0);
    EXPECT_GT(raDeg, 215.0);
    EXPECT_LT(raDeg, 230.0);
    EXPECT_LT(dec, 0.0);
}

// The truncated series at dates from 1900 to 2100, computed by tools/lunar_reference.py from
// the table of terms; at these dates dropping any term, flipping its sign or changing one
// multiplier of its argument moves the moon by 5e-4 rad or more.
TEST(MoonEquatorial, PinnedToTheSeriesAtSevenDates) {
    const struct {
        double jd, rightAscension, declination, distance;  // rad, rad, km
    } kPinned[] = {
        {2415021.0, -1.3901838384460248, -0.37263580069755975, 366827.30640550033},
        {2440423.345139, -3.0253393128781023, -0.07609296795840692, 389119.623680193},
        {2448724.5, 2.3503667617619715, 0.24005767859078614, 368895.40684845194},
        {2451545.0, -2.4007660188443607, -0.18982732737544392, 402128.3278771495},
        {2460507.416667, -2.4023296808131023, -0.33825236393763053, 396845.42075902945},
        {2474000.75, -2.9706324018306893, -0.06379454988136551, 396374.99500462564},
        {2488433.5, -1.3884470329380847, -0.47193404664894006, 364409.0446149077},
    };
    for (const auto& c : kPinned) {
        double ra = 0.0, dec = 0.0;
        const double distance = MoonEquatorial(c.jd, ra, dec);
        // std::remainder wraps the difference into [-π, π], so a right ascension that is a whole
        // turn off still matches. Declination and distance are compared directly.
        EXPECT_NEAR(std::remainder(ra - c.rightAscension, 2.0 * kPi), 0.0, 1e-9) << c.jd;
        EXPECT_NEAR(dec, c.declination, 1e-9) << c.jd;
        EXPECT_NEAR(distance, c.distance, 1e-6) << c.jd;
    }
}

// The sidereal angle is passed in rather than derived from the date, so any value can be paired
// with a date. The expected elevation lowers the geocentric one by cos(a) asin(6378.14 km /
// distance).
TEST(MoonDirection, ParallaxLowersTheMoonByCosAltitudeTimesItsAngle) {
    const struct {
        int year, month, day;
        double hour, longitude, latitude, sidereal;
    } cases[] = {
        {2000, 1, 1, 12.0, 0.0, 0.9, 0.3},
        {2024, 7, 15, 22.0, 0.19, 0.94, 4.0},
        {1950, 3, 3, 3.0, -1.2, -0.6, 1.0},
        {2099, 11, 30, 17.5, 2.5, 0.1, 5.5},
    };
    for (const auto& c : cases) {
        double ra = 0.0, dec = 0.0;
        const double distance =
            MoonEquatorial(JulianDate(c.year, c.month, c.day, c.hour, c.longitude), ra, dec);
        const Vec3 geocentric = EquatorialToHorizontal(ra, dec, c.sidereal, c.latitude);
        const Vec3 d =
            MoonDirection(c.year, c.month, c.day, c.hour, c.longitude, c.latitude, c.sidereal);
        const double a = Elevation(geocentric);
        EXPECT_NEAR(Elevation(d), a - std::cos(a) * std::asin(6378.14 / distance), 1e-12);
        EXPECT_NEAR(Length(d), 1.0, 1e-12);
        // Azimuth unchanged.
        EXPECT_NEAR(std::atan2(d.x, d.z), std::atan2(geocentric.x, geocentric.z), 1e-12);
    }
}

TEST(MoonDirection, ParallaxIsAboutADegreeAtTheHorizonAndNothingAtTheZenith) {
    double ra = 0.0, dec = 0.0;
    const double jd = JulianDate(2024, 5, 5, 20.0, 0.0);
    MoonEquatorial(jd, ra, dec);
    // Latitude equal to the declination and the moon on the meridian: the zenith.
    const Vec3 zenith = EquatorialToHorizontal(ra, dec, ra, dec);
    // Here the hour angle is ra - ra = 0 and the latitude equals the declination, so cos(altitude)
    // is zero and parallax must leave the direction unchanged.
    const Vec3 atZenith = MoonDirection(2024, 5, 5, 20.0, 0.0, dec, ra);
    EXPECT_NEAR(atZenith.x, zenith.x, 1e-9);
    EXPECT_NEAR(atZenith.y, zenith.y, 1e-9);
    EXPECT_NEAR(atZenith.z, zenith.z, 1e-9);
    // Six hours from the meridian at the equator: the moon stands near the horizon.
    const Vec3 geocentric = EquatorialToHorizontal(ra, 0.0, ra + kHalfPi, 0.0);
    ASSERT_NEAR(Elevation(geocentric), 0.0, 1e-9);
    // Calling MoonEquatorial again for the same date only supplies the distance. The ra passed to
    // the horizon check above was already set for this date.
    const double distance = MoonEquatorial(jd, ra, dec);
    const double lowering = std::asin(6378.14 / distance);
    // The band admits distances from about 358,000 km (1.02 degrees) to about 406,000 km (0.9
    // degrees).
    EXPECT_GT(lowering / kDeg, 0.9);  // about 0.95 degrees at the mean distance
    EXPECT_LT(lowering / kDeg, 1.02);
}

TEST(EquatorialToHorizontal, BodyAtTheLatitudesDeclinationOnTheMeridianIsAtTheZenith) {
    for (double latitude : {-1.2, -0.3, 0.0, 0.5, 0.94, 1.4}) {
        for (double sidereal : {0.0, 1.0, 4.0}) {
            // An hour angle of zero (ra equals sidereal) with the declination equal to the
            // latitude is the zenith, checked in both hemispheres.
            const Vec3 d = EquatorialToHorizontal(sidereal, latitude, sidereal, latitude);
            EXPECT_NEAR(d.x, 0.0, 1e-7) << latitude;
            EXPECT_NEAR(d.y, 1.0, 1e-12) << latitude;
            EXPECT_NEAR(d.z, 0.0, 1e-7) << latitude;
        }
    }
}

TEST(EquatorialToHorizontal, AtThePoleEveryAzimuthIsZero) {
    for (double ra : {0.0, 1.0, 2.0, 4.0}) {
        for (double dec : {-0.5, 0.0, 0.3, 1.2}) {
            // At latitude π/2 the hour angle cannot change the altitude, and every body is given
            // north as its azimuth. x must be exactly zero and z non-negative.
            const Vec3 d = EquatorialToHorizontal(ra, dec, 0.7, kHalfPi);
            EXPECT_EQ(d.x, 0.0);
            EXPECT_GE(d.z, 0.0);
            EXPECT_NEAR(d.y, std::sin(dec), 1e-12);  // the altitude is the declination
        }
    }
}

TEST(EquatorialToHorizontal, WestOfTheMeridianMeansNegativeX) {
    // Hour angle +1 rad: the body has crossed the meridian and moves west.
    const Vec3 west = EquatorialToHorizontal(0.0, 0.2, 1.0, 0.8);
    const Vec3 east = EquatorialToHorizontal(0.0, 0.2, -1.0, 0.8);
    EXPECT_LT(west.x, 0.0);
    EXPECT_GT(east.x, 0.0);
}

TEST(HorizontalToEquatorial, ZenithHasHourAngleZeroAndTheLatitudeAsDeclination) {
    for (double latitude : {-1.0, 0.0, 0.94}) {
        double ra = kNaN, dec = kNaN;
        // The function returns the hour angle and writes ra as sidereal minus it. A zero hour
        // angle therefore gives ra exactly equal to the sidereal 2.5.
        const double H = HorizontalToEquatorial({0.0, 1.0, 0.0}, 2.5, latitude, ra, dec);
        EXPECT_EQ(H, 0.0);
        EXPECT_NEAR(dec, latitude, 1e-15);
        EXPECT_EQ(ra, 2.5);
    }
}

TEST(HorizontalToEquatorial, RoundTripsThroughEquatorialToHorizontal) {
    for (double latitude : {-1.2, -0.3, 0.0, 0.94, 1.5}) {
        for (double sidereal : {0.0, 2.0, -5.0}) {
            // Steps of 0.25 are exact in binary, so the loop reaches 1.5 and stays short of both
            // poles of the sky. Latitude 1.5 tests close to the earth's pole.
            for (double el = -1.5; el <= 1.55; el += 0.25) {
                for (double az = 0.05; az < kTwoPi; az += 0.4) {
                    const Vec3 d = DirectionFromAngles(el, az);
                    double ra = 0.0, dec = 0.0;
                    HorizontalToEquatorial(d, sidereal, latitude, ra, dec);
                    const Vec3 back = EquatorialToHorizontal(ra, dec, sidereal, latitude);
                    EXPECT_NEAR(back.x, d.x, 1e-9) << latitude << " " << el << " " << az;
                    EXPECT_NEAR(back.y, d.y, 1e-9) << latitude << " " << el << " " << az;
                    EXPECT_NEAR(back.z, d.z, 1e-9) << latitude << " " << el << " " << az;
                }
            }
        }
    }
}

TEST(ApparentAltitude, LiftsTheTrueHorizonByJustUnderHalfADegree) {
    // ApparentAltitude solves a - BennettRefraction(a) = h for a. At the true horizon, the lift
    // equals the refraction at the apparent altitude.
    const double lift = ApparentAltitude(0.0);
    EXPECT_GT(lift / kDeg, 0.45);
    EXPECT_LT(lift / kDeg, 0.5);
    // The inverse is exact within the bisection's resolution: apparent minus refraction.
    EXPECT_NEAR(lift - BennettRefraction(lift), 0.0, 1e-12);
}

TEST(ApparentAltitude, LiftShrinksWithAltitudeAndStaysInItsBracket) {
    // previous starts at infinity so the first step passes. After that, each lift may exceed the
    // one before only by rounding.
    double previous = std::numeric_limits<double>::infinity();
    for (double h = -0.1; h < kHalfPi; h += 0.01) {
        const double a = ApparentAltitude(h);
        EXPECT_GE(a, h);
        EXPECT_LE(a, h + 0.03);
        EXPECT_LE(a - h, previous + 1e-12) << h;
        previous = a - h;
    }
}

TEST(ApparentAltitude, LiftIsConstantBelowMinusOneDegreeAndZeroNearTheZenith) {
    // deep is the lift at -5 degrees. Every lower altitude down to the nadir must get this same
    // lift, which equals the refraction at -1 degree.
    const double deep = ApparentAltitude(-5 * kDeg) + 5 * kDeg;
    for (double h : {-2 * kDeg, -10 * kDeg, -30 * kDeg, -kHalfPi}) {
        EXPECT_NEAR(ApparentAltitude(h) - h, deep, 1e-12) << h;
    }
    EXPECT_NEAR(deep, BennettRefraction(-kDeg), 1e-12);
    // From just above 89 degrees up to the zenith, the lift must vanish to within 1e-12.
    for (double h : {89.01 * kDeg, 89.5 * kDeg, kHalfPi}) {
        EXPECT_NEAR(ApparentAltitude(h), h, 1e-12) << h;
    }
}

TEST(ApparentTransmittance, BodyBelowTheHorizonIsDimmedButNotCutOff) {
    const Vec3 below = DirectionFromAngles(-2 * kDeg, 1.0);
    // Without refraction, a body 2 degrees down is behind the ground and gets exactly zero. The
    // apparent form raises it first and so still sees air.
    const Vec3 ground = TransmittanceToSpace(below, 1.0);
    EXPECT_EQ(ground.x, 0.0);
    EXPECT_EQ(ground.y, 0.0);
    EXPECT_EQ(ground.z, 0.0);
    const Vec3 t = ApparentTransmittance(below, 1.0);
    const Vec3 zenith = ApparentTransmittance({0.0, 1.0, 0.0}, 1.0);
    for (double c : {t.x, t.y, t.z}) {
        EXPECT_GT(c, 0.0);
        EXPECT_LT(c, 0.05);
    }
    EXPECT_LT(t.x, zenith.x);
    EXPECT_LT(t.z, t.x);  // the long path reddens
}

TEST(ApparentTransmittance, HighBodySeesTheUnrefractedAir) {
    const Vec3 d = DirectionFromAngles(60 * kDeg, 2.0);
    const Vec3 a = ApparentTransmittance(d, 0.5);
    // Above the horizon, the apparent transmittance is the plain one taken at the refracted
    // elevation, with the same azimuth and haze. EXPECT_DOUBLE_EQ allows a few units in the last
    // place.
    const Vec3 b = TransmittanceToSpace(DirectionFromAngles(ApparentAltitude(60 * kDeg), 2.0), 0.5);
    EXPECT_DOUBLE_EQ(a.x, b.x);
    EXPECT_DOUBLE_EQ(a.y, b.y);
    EXPECT_DOUBLE_EQ(a.z, b.z);
}

TEST(CityPreset, KnownIndicesWriteRadiansAndOthersLeaveTheOutputs) {
    // Index 0, 32, -1 and INT_MIN are unknown, while 1 and 31 are known, which bounds the known
    // indices in these cases.
    const struct {
        int index;
        bool known;
        double latitude, longitude;
    } cases[] = {
        {1, true, 0.9402088680493453, 0.18657569703819382},
        {2, true, 52.52 * kDeg, 13.40 * kDeg},
        {17, true, -23.55 * kDeg, -46.63 * kDeg},
        {25, true, 51.51 * kDeg, -0.13 * kDeg},
        {31, true, 64.84 * kDeg, -147.72 * kDeg},
        {0, false, 0, 0},
        {32, false, 0, 0},
        {-1, false, 0, 0},
        {std::numeric_limits<int>::min(), false, 0, 0},
    };
    for (const auto& c : cases) {
        // The outputs start at -7 and -8, so a false return can be seen to leave them untouched.
        // Known presets are compared exactly, so they must yield these same degree-times-kDeg
        // products.
        double latitude = -7.0, longitude = -8.0;
        EXPECT_EQ(CityPreset(c.index, latitude, longitude), c.known) << c.index;
        EXPECT_EQ(latitude, c.known ? c.latitude : -7.0) << c.index;
        EXPECT_EQ(longitude, c.known ? c.longitude : -8.0) << c.index;
    }
}

}  // namespace
}  // namespace helio
