// Where the sun and the moon stand for an observer on Earth, the conversions between the
// horizontal frame of the sky image and the equatorial frame of the stars, and atmospheric
// refraction. Pure functions over doubles; angles in radians, azimuth from north through east.
#pragma once

#include <cstdint>

#include "model/vec3.h"

namespace helio {

inline constexpr double kDegToRad = 0.017453292519943295;  // pi / 180
inline constexpr double kRadToDeg = 57.29577951308232;     // 180 / pi
inline constexpr int kCityPresetCount = 31;

// (cos elevation * sin azimuth, sin elevation, cos elevation * cos azimuth).
Vec3 DirectionFromAngles(double elevation, double azimuth);

// The sun of a simple model: a cosine declination curve over a 365-day year without leap days
// and local solar time (hour 12 is noon). Month and day are clamped to 1..12 and 1..31. When
// siderealAngle is not null it receives the local sidereal angle that places stars and moon.
Vec3 SunDirection(double latitude, int32_t month, int32_t day, double hour,
                  double* siderealAngle = nullptr);

// The moon from a truncated lunar series with a Gregorian Julian date, lowered by the
// topocentric parallax. hour is the same local solar hour as the sun's; longitude turns it into
// universal time. siderealAngle is the value SunDirection gave for the same date and hour.
Vec3 MoonDirection(int32_t year, int32_t month, int32_t day, double hour, double longitude,
                   double latitude, double siderealAngle);

// Julian date of a local solar hour at the given longitude (east positive, rad) on a
// Gregorian calendar date; month and day clamped as above.
double JulianDate(int32_t year, int32_t month, int32_t day, double hour, double longitude);

// Geocentric right ascension and declination of the moon from the truncated lunar series at
// a Julian date; returns the Earth-moon distance in km.
double MoonEquatorial(double julianDate, double& rightAscension, double& declination);

// For index 1..31 writes the preset's latitude and longitude in radians and returns true; any
// other index returns false and leaves both outputs unchanged.
bool CityPreset(int32_t index, double& latitude, double& longitude);

// The unit direction of a body at the given right ascension and declination.
Vec3 EquatorialToHorizontal(double rightAscension, double declination, double siderealAngle,
                            double latitude);

// Right ascension and declination of a unit direction; returns its hour angle (positive west).
double HorizontalToEquatorial(const Vec3& direction, double siderealAngle, double latitude,
                              double& rightAscension, double& declination);
// The same with the latitude's sine and cosine given, for callers converting many directions.
double HorizontalToEquatorial(const Vec3& direction, double siderealAngle, double sinLatitude,
                              double cosLatitude, double& rightAscension, double& declination);

// Bennett's refraction for a body seen at the given apparent elevation, rad: the lift by the
// air. Below -1 degree it keeps its -1 degree value; above 89 degrees it is 0.
double BennettRefraction(double apparentElevation);

// The apparent (refracted) altitude whose true altitude is trueAltitude: Bennett's refraction
// inverted by bisection, within [trueAltitude, trueAltitude + 0.03].
double ApparentAltitude(double trueAltitude);

// Atmospheric transmittance along the refracted line of sight toward a body in the given true
// unit direction. The sight line never dips below 0.0005 rad, so a body at or below the horizon
// is dimmed by the long grazing path but never cut off by the ground.
Vec3 ApparentTransmittance(const Vec3& direction, double haze);

}  // namespace helio
