#include "model/astronomy.h"

#include <algorithm>
#include <cmath>

#include "model/atmosphere.h"
#include "model/sky_image.h"

namespace helio {
namespace {

// Days before the first of each month in a year without leap days.
constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr double kMaxSunDeclination = 0.40910517666747087;  // 23.44 degrees
constexpr double kYearDayAngle = 0.01721420632103996;       // 2 pi / 365, rad per day
constexpr double kSiderealDayAngle = 0.017202791208627003;  // 2 pi / 365.2422, rad per day
constexpr double kHourAngleRate = 0.2617993877991494;       // 15 degrees per hour, rad
constexpr double kNoon = 12.0;                              // h, local solar time
constexpr int kVernalEquinoxDay = 80;                       // day of year of 21 March

// (latitude, longitude) in degrees, north and east positive; preset k is row k - 1.
constexpr double kCityPresets[kCityPresetCount][2] = {
    {53.87, 10.69},   {52.52, 13.40},   {53.55, 9.99},   {48.14, 11.58},  {-6.21, 106.85},
    {23.81, 90.41},   {35.68, 139.69},  {28.61, 77.21},  {31.23, 121.47}, {23.13, 113.26},
    {30.04, 31.24},   {14.60, 120.98},  {22.57, 88.36},  {37.57, 126.98}, {19.08, 72.88},
    {39.90, 116.40},  {-23.55, -46.63}, {19.43, -99.13}, {40.71, -74.01}, {34.05, -118.24},
    {-34.60, -58.38}, {6.52, 3.38},     {41.01, 28.98},  {55.76, 37.62},  {51.51, -0.13},
    {48.86, 2.35},    {-33.87, 151.21}, {-33.92, 18.42}, {69.65, 18.96},  {64.15, -21.94},
    {64.84, -147.72},
};

// One periodic term of the lunar series: multiples of the mean elongation D, the sun's mean
// anomaly M, the moon's mean anomaly M' and the argument of latitude F, and the coefficient.
struct LunarTerm {
    int d, m, mPrime, f;
    double coefficient;
};

// Leading terms of the lunar series of Meeus, Astronomical Algorithms, chapter 47.
constexpr LunarTerm kLongitudeTerms[] = {
    // sine terms, degrees
    {0, 0, 1, 0, 6.288774},  {2, 0, -1, 0, 1.274027},  {2, 0, 0, 0, 0.658314},
    {0, 0, 2, 0, 0.213618},  {0, 1, 0, 0, -0.185116},  {0, 0, 0, 2, -0.114332},
    {2, 0, -2, 0, 0.058793}, {2, -1, -1, 0, 0.057066}, {2, 0, 1, 0, 0.053322},
    {2, -1, 0, 0, 0.045758}, {0, 1, -1, 0, -0.040923}, {1, 0, 0, 0, -0.034720},
    {0, 1, 1, 0, -0.030383},
};
constexpr LunarTerm kLatitudeTerms[] = {
    // sine terms, degrees
    {0, 0, 0, 1, 5.128122},  {0, 0, 1, 1, 0.280602},  {0, 0, 1, -1, 0.277693},
    {2, 0, 0, -1, 0.173237}, {2, 0, -1, 1, 0.055413}, {2, 0, -1, -1, 0.046271},
};
constexpr LunarTerm kDistanceTerms[] = {
    // cosine terms, km
    {0, 0, 1, 0, -20905.355},
    {2, 0, -1, 0, -3699.111},
    {2, 0, 0, 0, -2955.968},
};

constexpr double kJ2000 = 2451545.0;                   // Julian date of 1 January 2000, 12 h UT
constexpr double kDaysPerCentury = 36525.0;            // Julian century
constexpr double kMoonMeanDistance = 385000.56;        // km
constexpr double kEarthRadiusKm = 6378.14;             // equatorial radius for the parallax, km
constexpr double kHoursPerRadian = 3.819718634205488;  // 12 / pi: longitude to hours

constexpr double kAzimuthEpsilon = 1e-9;  // cosines below this leave the azimuth undefined

// Refraction lift, bisection bracket and steps.
constexpr double kRefractionBracket = 0.03;  // rad above the true altitude
constexpr int kRefractionSteps = 40;
constexpr double kArcMinutesPerDegree = 60.0;
constexpr double kMinSightAltitude = 0.0005;  // rad: keeps the sight line off the ground

template <size_t N>
double SeriesSum(const LunarTerm (&terms)[N], double D, double M, double Mp, double F,
                 bool cosine) {
    double sum = 0.0;
    for (const LunarTerm& t : terms) {
        const double arg = t.d * D + t.m * M + t.mPrime * Mp + t.f * F;
        sum += t.coefficient * (cosine ? std::cos(arg) : std::sin(arg));
    }
    return sum;
}

}  // namespace

Vec3 DirectionFromAngles(double elevation, double azimuth) {
    const double c = std::cos(elevation);
    return {c * std::sin(azimuth), std::sin(elevation), c * std::cos(azimuth)};
}

Vec3 SunDirection(double latitude, int32_t month, int32_t day, double hour, double* siderealAngle) {
    month = std::clamp(month, 1, 12);
    day = std::clamp(day, 1, 31);
    const int n = day + kDaysBeforeMonth[month - 1];
    const double declination = -kMaxSunDeclination * std::cos(kYearDayAngle * (n + 10));
    const double hourAngle = (hour - kNoon) * kHourAngleRate;
    if (siderealAngle) *siderealAngle = (n - kVernalEquinoxDay) * kSiderealDayAngle + hourAngle;
    // The sun's right ascension is taken as 0, so the sidereal angle it is placed with is its
    // hour angle.
    return EquatorialToHorizontal(0.0, declination, hourAngle, latitude);
}

double JulianDate(int32_t year, int32_t month, int32_t day, double hour, double longitude) {
    month = std::clamp(month, 1, 12);
    day = std::clamp(day, 1, 31);
    // 64-bit so that no year the type can hold overflows; the caller keeps it in 1900..2100.
    int64_t Y = year;
    int64_t m = month;
    if (month <= 2) {
        Y -= 1;
        m += 12;
    }
    const int64_t A = Y / 100;
    const int64_t B = 2 - A + A / 4;  // Gregorian correction
    // The local solar hour becomes universal time by taking off the longitude in hours.
    return std::floor(365.25 * static_cast<double>(Y + 4716)) +
           std::floor(30.6001 * static_cast<double>(m + 1)) + day + static_cast<double>(B) -
           1524.5 + (hour - longitude * kHoursPerRadian) / 24.0;
}

double MoonEquatorial(double julianDate, double& rightAscension, double& declination) {
    const double T = (julianDate - kJ2000) / kDaysPerCentury;

    const double Lp = (218.3164477 + 481267.88123421 * T) * kDegToRad;
    const double D = (297.8501921 + 445267.1114034 * T) * kDegToRad;
    const double M = (357.5291092 + 35999.0502909 * T) * kDegToRad;
    const double Mp = (134.9633964 + 477198.8675055 * T) * kDegToRad;
    const double F = (93.272095 + 483202.0175233 * T) * kDegToRad;

    const double lambda = Lp + SeriesSum(kLongitudeTerms, D, M, Mp, F, false) * kDegToRad;
    const double beta = SeriesSum(kLatitudeTerms, D, M, Mp, F, false) * kDegToRad;
    const double distance = kMoonMeanDistance + SeriesSum(kDistanceTerms, D, M, Mp, F, true);

    const double epsilon = (23.4393 - 0.013 * T) * kDegToRad;  // obliquity of the ecliptic
    rightAscension =
        std::atan2(std::sin(lambda) * std::cos(epsilon) - std::tan(beta) * std::sin(epsilon),
                   std::cos(lambda));
    declination = std::asin(std::clamp(
        std::sin(beta) * std::cos(epsilon) + std::cos(beta) * std::sin(epsilon) * std::sin(lambda),
        -1.0, 1.0));
    return distance;
}

Vec3 MoonDirection(int32_t year, int32_t month, int32_t day, double hour, double longitude,
                   double latitude, double siderealAngle) {
    double rightAscension = 0.0;
    double declination = 0.0;
    const double distance =
        MoonEquatorial(JulianDate(year, month, day, hour, longitude), rightAscension, declination);
    const Vec3 v = EquatorialToHorizontal(rightAscension, declination, siderealAngle, latitude);

    // Seen from the surface rather than the Earth's centre the moon stands lower by the
    // parallax, most at the horizon and not at all at the zenith.
    const double parallax = std::asin(kEarthRadiusKm / distance);
    const double altitude = std::asin(std::clamp(v.y, -1.0, 1.0));
    const double lowered = altitude - std::cos(altitude) * parallax;
    const double horizontal = std::sqrt(v.x * v.x + v.z * v.z);
    if (!(horizontal > kAzimuthEpsilon)) return v;
    const double c = std::cos(lowered);
    return {v.x / horizontal * c, std::sin(lowered), v.z / horizontal * c};
}

bool CityPreset(int32_t index, double& latitude, double& longitude) {
    if (index < 1 || index > kCityPresetCount) return false;
    latitude = kCityPresets[index - 1][0] * kDegToRad;
    longitude = kCityPresets[index - 1][1] * kDegToRad;
    return true;
}

Vec3 EquatorialToHorizontal(double rightAscension, double declination, double siderealAngle,
                            double latitude) {
    const double H = siderealAngle - rightAscension;
    const double sinDec = std::sin(declination);
    const double sinLat = std::sin(latitude);
    const double cosLat = std::cos(latitude);
    const double s = std::cos(declination) * cosLat * std::cos(H) + sinLat * sinDec;
    const double a = std::asin(std::clamp(s, -1.0, 1.0));
    const double cosA = std::cos(a);
    double A = 0.0;
    if (cosA > kAzimuthEpsilon && std::fabs(cosLat) > kAzimuthEpsilon) {
        const double c = std::clamp((sinDec - sinLat * s) / (cosLat * cosA), -1.0, 1.0);
        A = std::acos(c);
        if (std::sin(H) > 0.0) A = kTwoPi - A;  // west of the meridian
    }
    return {std::sin(A) * cosA, std::sin(a), std::cos(A) * cosA};
}

double HorizontalToEquatorial(const Vec3& d, double siderealAngle, double latitude,
                              double& rightAscension, double& declination) {
    return HorizontalToEquatorial(d, siderealAngle, std::sin(latitude), std::cos(latitude),
                                  rightAscension, declination);
}

double HorizontalToEquatorial(const Vec3& d, double siderealAngle, double sinLat, double cosLat,
                              double& rightAscension, double& declination) {
    declination = std::asin(std::clamp(sinLat * d.y + cosLat * d.z, -1.0, 1.0));
    const double H = std::atan2(-d.x, cosLat * d.y - sinLat * d.z);
    rightAscension = siderealAngle - H;
    return H;
}

double BennettRefraction(double apparentElevation) {
    const double h = std::max(apparentElevation * kRadToDeg, -1.0);  // degrees
    if (h > 89.0) return 0.0;
    const double arcMinutes = std::max(1.0 / std::tan((h + 7.31 / (h + 4.4)) * kDegToRad), 0.0);
    return arcMinutes / kArcMinutesPerDegree * kDegToRad;
}

double ApparentAltitude(double trueAltitude) {
    double lo = trueAltitude;
    double hi = trueAltitude + kRefractionBracket;
    for (int i = 0; i < kRefractionSteps; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid - BennettRefraction(mid) < trueAltitude) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

Vec3 ApparentTransmittance(const Vec3& d, double haze) {
    const double h = std::asin(std::clamp(d.y, -1.0, 1.0));
    const double a = std::max(ApparentAltitude(h), kMinSightAltitude);
    const double A = std::atan2(d.x, d.z);
    return TransmittanceToSpace(DirectionFromAngles(a, A), haze);
}

}  // namespace helio
