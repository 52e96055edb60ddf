/*
 * Holds the defaults of the sky shader's parameters, writes them into a container, and turns a
 * container and a render time into a SkySettings record. The small readers pass 0, 0 or false as
 * the host reader's fall-back, while FloatOnly accepts a value only when it is stored as a float.
 * ReadSkySettings settles the place first, because the city preset can change latitude and
 * longitude. It then places the sun and the moon, converts centimetre lengths to metres and loads
 * the moon and star maps through the caches in moon_star_maps. The star map is fetched only after
 * the resolution is known, because its reduction depends on the sky width.
 */
#include "plugin/shader_parameters.h"

#include <cmath>

#include "host/sdk/host_ops.h"
#include "model/astronomy.h"
#include "plugin/gpu_binding.h"
#include "plugin/moon_star_maps.h"

namespace helio {
namespace {

// The three builders leave vector zeroed and text null; Int and Bool carry their value in the
// double field, where every int32 is exact.
constexpr ParameterDefault Float(int32_t id, double v) {
    return {id, VALUETYPE_FLOAT, v, {}, nullptr};
}
constexpr ParameterDefault Int(int32_t id, int32_t v) {
    return {id, VALUETYPE_INT32, static_cast<double>(v), {}, nullptr};
}
constexpr ParameterDefault Bool(int32_t id, bool v) {
    return {id, VALUETYPE_BOOL, v ? 1.0 : 0.0, {}, nullptr};
}

// Not every id has an entry: the map files, the export folder and the export frame and range have
// none. Lengths are in centimetres, so 150000 is 1500 m once read through Length.
constexpr ParameterDefault kDefaults[] = {
    Int(HELIOSCAPE_SUN_MODE, 0),
    Float(HELIOSCAPE_HOUR, 14.0),
    Int(HELIOSCAPE_MONTH, 6),
    Int(HELIOSCAPE_DAY, 21),
    Float(HELIOSCAPE_LATITUDE, kDefaultLatitude),
    Float(HELIOSCAPE_SUN_ELEVATION, 0.5235987755982988),  // 30 deg
    Float(HELIOSCAPE_SUN_AZIMUTH, 3.141592653589793),     // 180 deg
    Float(HELIOSCAPE_ROTATION, 0.0),
    Bool(HELIOSCAPE_MIRROR, false),
    Float(HELIOSCAPE_BRIGHTNESS, 1.0),
    Float(HELIOSCAPE_SUN_INTENSITY, 1.0),
    Float(HELIOSCAPE_SUN_SIZE, 1.0),
    Float(HELIOSCAPE_HAZE, 1.0),
    Float(HELIOSCAPE_HORIZON_ENLARGEMENT, 0.0),
    Float(HELIOSCAPE_NIGHT_BOOST, 10000.0),
    Float(HELIOSCAPE_STAR_BRIGHTNESS, 1.0),
    Bool(HELIOSCAPE_MOON_ENABLED, true),
    Float(HELIOSCAPE_MOON_PHASE, 1.0),
    Float(HELIOSCAPE_MOON_ELEVATION, 0.4363323129985824),  // 25 deg
    Float(HELIOSCAPE_MOON_AZIMUTH, 2.356194490192345),     // 135 deg
    Float(HELIOSCAPE_MOON_SIZE, 1.0),
    Float(HELIOSCAPE_STAR_MAP_BRIGHTNESS, 1.0),
    Bool(HELIOSCAPE_GROUND_ENABLED, true),
    {HELIOSCAPE_GROUND_COLOR, VALUETYPE_VECTOR, 0.0, {0.18, 0.18, 0.18}, nullptr},
    Int(HELIOSCAPE_RESOLUTION, 2),
    {HELIOSCAPE_EXPORT_NAME, VALUETYPE_STRING, 0.0, {}, "Helioscape"},
    Int(HELIOSCAPE_EXPORT_FIRST_FRAME, 0),
    Int(HELIOSCAPE_EXPORT_LAST_FRAME, 90),
    Int(HELIOSCAPE_QUALITY, 0),
    Float(HELIOSCAPE_CLOUD_COVER, 0.3),
    Float(HELIOSCAPE_CLOUD_BASE_HEIGHT, 150000.0),  // 1500 m
    Float(HELIOSCAPE_CLOUD_THICKNESS, 150000.0),    // 1500 m
    Float(HELIOSCAPE_CLOUD_DENSITY, 1.0),
    Float(HELIOSCAPE_CLOUD_SCALE, 1.0),
    Float(HELIOSCAPE_WIND_DIRECTION, 4.71238898038469),  // 270 deg
    Float(HELIOSCAPE_EVOLUTION_SPEED, 1.0),
    Int(HELIOSCAPE_SEED, 0),
    Bool(HELIOSCAPE_GPU_CLOUDS, true),
    Float(HELIOSCAPE_SHAFT_STRENGTH, 1.0),
    Float(HELIOSCAPE_WIND_STRENGTH, 4.0),
    Float(HELIOSCAPE_TIME_LAPSE, 1.0),
    Float(HELIOSCAPE_STREAK_SHEET_COVER, 0.0),
    Float(HELIOSCAPE_STREAK_SHEET_ALTITUDE, 900000.0),  // 9000 m
    Float(HELIOSCAPE_AURORA_ACTIVITY, 0.0),
    Float(HELIOSCAPE_AURORA_BRIGHTNESS, 1.0),
    Int(HELIOSCAPE_CITY, 1),
    Float(HELIOSCAPE_LONGITUDE, kDefaultLongitude),
    Float(HELIOSCAPE_STORM, 0.0),
    Float(HELIOSCAPE_RAIN, 0.0),
    Float(HELIOSCAPE_LIGHTNING_RATE, 0.0),
    Float(HELIOSCAPE_LIGHTNING_INTENSITY, 1.0),
    Float(HELIOSCAPE_FLASH_INTENSITY, 0.0),
    Float(HELIOSCAPE_FLASH_AZIMUTH, 3.490658503988659),  // 200 deg
    Float(HELIOSCAPE_FLASH_DISTANCE, 800000.0),          // 8000 m
    Bool(HELIOSCAPE_BOLTS_ENABLED, true),
    Float(HELIOSCAPE_AURORA_SPEED, 1.0),
    Int(HELIOSCAPE_LIGHTNING_TYPE, 0),
    Int(HELIOSCAPE_MOON_MODE, 1),
    Int(HELIOSCAPE_YEAR, kDefaultYear),
    Float(HELIOSCAPE_MOON_BRIGHTNESS, 1.0),
    Float(HELIOSCAPE_UPPER_COVER, 0.0),
    Float(HELIOSCAPE_UPPER_ALTITUDE, 400000.0),  // 4000 m
    Float(HELIOSCAPE_RIPPLE_SHEET_COVER, 0.0),
    Float(HELIOSCAPE_THICK_SHEET_COVER, 0.0),
    Float(HELIOSCAPE_THICK_SHEET_ALTITUDE, 450000.0),  // 4500 m
    Float(HELIOSCAPE_CELL_COVER, 0.0),
};

double F(const HostContainer* c, int32_t id) {
    return ReadFloatParam(c, id, 0.0);
}
int32_t I(const HostContainer* c, int32_t id) {
    return ReadInt32Param(c, id, 0);
}
bool B(const HostContainer* c, int32_t id) {
    return ReadBoolParam(c, id, false);
}
// Centimetres to metres, for example 150000 * 0.01 = 1500 m.
double Length(const HostContainer* c, int32_t id) {
    return F(c, id) * kCentimetresToMetres;
}
Vec3 ToVec3(const HostVector& v) {
    return {v.x, v.y, v.z};
}

// The value under id only when it is stored as a float; else the fall-back.
double FloatOnly(const HostContainer* c, int32_t id, double fallback) {
    const HostValue* value = FindParamValue(c, id);
    // A missing value and a value of any other kind both give the fall-back rather than a
    // conversion.
    if (value == nullptr || ParamValueType(value) != VALUETYPE_FLOAT) return fallback;
    return ReadFloatParam(c, id, fallback);
}

// max(v, floor) where a NaN v gives floor.
double AtLeast(double v, double floor) {
    // A NaN fails the comparison, so it yields floor.
    return v > floor ? v : floor;
}

}  // namespace

std::span<const ParameterDefault> ParameterDefaults() {
    return kDefaults;
}

bool WriteParameterDefaults(HostContainer* container) {
    // Without a container nothing is written.
    if (container == nullptr) return false;
    for (const ParameterDefault& d : kDefaults) {
        switch (d.kind) {
            case VALUETYPE_FLOAT:
                WriteFloatParam(container, d.id, d.value);
                break;
            case VALUETYPE_INT32:
                // The table holds whole numbers, so the cast back from double is exact.
                WriteInt32Param(container, d.id, static_cast<int32_t>(d.value));
                break;
            case VALUETYPE_BOOL:
                WriteBoolParam(container, d.id, d.value != 0.0);
                break;
            case VALUETYPE_VECTOR:
                WriteVectorParam(container, d.id, d.vector);
                break;
            case VALUETYPE_STRING:
                WriteStringParam(container, d.id, HostString(d.text));
                break;
            // A kind without a setter here is skipped.
            default:
                break;
        }
    }
    return true;
}

// Code 1 and every unknown code give 2048.
int32_t ResolutionFromCode(int32_t code) {
    switch (code) {
        case 0:
            return 1024;
        case 2:
            return 4096;
        case 3:
            return 8192;
        default:
            return 2048;
    }
}

SkySettings ReadSkySettings(const HostContainer* c, double t) {
    SkySettings s;

    double lat = F(c, HELIOSCAPE_LATITUDE);
    double lon = FloatOnly(c, HELIOSCAPE_LONGITUDE, kDefaultLongitude);
    // The city is honoured only when stored as an int32; city 0 keeps the typed latitude and the
    // longitude read above, and both are settled before any use below.
    if (ParamValueType(FindParamValue(c, HELIOSCAPE_CITY)) == VALUETYPE_INT32) {
        const int32_t city = I(c, HELIOSCAPE_CITY);
        if (city != 0) CityPreset(city, lat, lon);
    }

    const int32_t month = I(c, HELIOSCAPE_MONTH);
    const int32_t day = I(c, HELIOSCAPE_DAY);
    const double hour = F(c, HELIOSCAPE_HOUR);
    double sidereal = 0.0;
    // Computed even in manual sun mode, because the sidereal time and the astronomical sun are
    // needed for the moon's place and phase.
    const Vec3 sunAstro = SunDirection(lat, month, day, hour, &sidereal);
    // Only mode 1 uses the typed elevation and azimuth; any other value takes the astronomical
    // direction.
    s.sunDir = I(c, HELIOSCAPE_SUN_MODE) == 1 ? DirectionFromAngles(F(c, HELIOSCAPE_SUN_ELEVATION),
                                                                    F(c, HELIOSCAPE_SUN_AZIMUTH))
                                              : sunAstro;
    s.siderealTime = sidereal;
    s.latitude = lat;
    s.longitude = lon;

    s.sunIntensity = F(c, HELIOSCAPE_SUN_INTENSITY);
    s.sunSize = F(c, HELIOSCAPE_SUN_SIZE);
    s.horizonEnlargement = F(c, HELIOSCAPE_HORIZON_ENLARGEMENT);
    s.haze = F(c, HELIOSCAPE_HAZE);
    s.brightness = F(c, HELIOSCAPE_BRIGHTNESS);
    s.nightBoost = F(c, HELIOSCAPE_NIGHT_BOOST);
    s.starBrightness = F(c, HELIOSCAPE_STAR_BRIGHTNESS);
    s.moonEnabled = B(c, HELIOSCAPE_MOON_ENABLED);
    s.moonPhase = F(c, HELIOSCAPE_MOON_PHASE);

    // In mode 1 the phase read just above is replaced. For example, a moon opposite the sun has a
    // dot product of -1, which gives (1 - (-1)) * 0.5 = 1, while a moon in the sun's direction
    // gives 0.
    if (I(c, HELIOSCAPE_MOON_MODE) == 1) {
        int32_t year = I(c, HELIOSCAPE_YEAR);
        // A year outside 1900..2100 becomes 2026.
        if (year < kFirstMoonYear || year > kLastMoonYear) year = kDefaultYear;
        s.moonDir = MoonDirection(year, month, day, hour, lon, lat, sidereal);
        // The phase follows the astronomical sun even when the sun itself is set by hand.
        s.moonPhase = (1.0 - Dot(sunAstro, s.moonDir)) * 0.5;
    } else {
        s.moonDir =
            DirectionFromAngles(F(c, HELIOSCAPE_MOON_ELEVATION), F(c, HELIOSCAPE_MOON_AZIMUTH));
    }

    // An unset file name yields no map, and a failed load yields none after one console report, so
    // s.moonMap may be empty.
    s.moonMap = GetMoonMap(ReadFilenameParam(c, HELIOSCAPE_MOON_MAP));

    s.moonSize = F(c, HELIOSCAPE_MOON_SIZE);
    s.moonBrightness = FloatOnly(c, HELIOSCAPE_MOON_BRIGHTNESS, 1.0);
    s.groundEnabled = B(c, HELIOSCAPE_GROUND_ENABLED);
    // A missing vector falls back to zero, a black ground.
    s.groundColor = ToVec3(ReadVectorParam(c, HELIOSCAPE_GROUND_COLOR, {}));
    s.rotation = F(c, HELIOSCAPE_ROTATION);
    s.mirror = B(c, HELIOSCAPE_MIRROR);

    s.resolution = ResolutionFromCode(I(c, HELIOSCAPE_RESOLUTION));
    // Only 1 selects final quality; every other value is draft.
    s.finalQuality = I(c, HELIOSCAPE_QUALITY) == 1 ? 1 : 0;

    s.cloudCover = F(c, HELIOSCAPE_CLOUD_COVER);
    s.cloudBaseHeight = Length(c, HELIOSCAPE_CLOUD_BASE_HEIGHT);
    s.cloudThickness = Length(c, HELIOSCAPE_CLOUD_THICKNESS);
    s.cloudDensity = F(c, HELIOSCAPE_CLOUD_DENSITY);
    s.cloudScale = F(c, HELIOSCAPE_CLOUD_SCALE);
    s.windDirection = F(c, HELIOSCAPE_WIND_DIRECTION);

    // The time lapse only speeds things up: values below 1 and NaN become 1.
    const double lapse = AtLeast(F(c, HELIOSCAPE_TIME_LAPSE), 1.0);
    // A negative or NaN strength counts as 0. At the default strength 4, 4^1.5 = 8, which gives
    // 1.672 * 8 = 13.376 m/s before the lapse factor.
    s.windSpeed =
        kWindSpeedPerStrength * std::pow(AtLeast(F(c, HELIOSCAPE_WIND_STRENGTH), 0.0), 1.5) * lapse;
    // No floor is applied here, so a negative evolution speed passes through scaled by 0.3 and the
    // lapse.
    s.evolutionSpeed = F(c, HELIOSCAPE_EVOLUTION_SPEED) * kEvolutionPerSpeed * lapse;

    s.seed = static_cast<double>(I(c, HELIOSCAPE_SEED));
    s.shaftStrength = F(c, HELIOSCAPE_SHAFT_STRENGTH);
    s.upperCover = F(c, HELIOSCAPE_UPPER_COVER);
    s.upperAltitude = Length(c, HELIOSCAPE_UPPER_ALTITUDE);
    s.streakSheetCover = F(c, HELIOSCAPE_STREAK_SHEET_COVER);
    s.streakSheetAltitude = Length(c, HELIOSCAPE_STREAK_SHEET_ALTITUDE);
    s.rippleSheetCover = F(c, HELIOSCAPE_RIPPLE_SHEET_COVER);
    s.thickSheetCover = F(c, HELIOSCAPE_THICK_SHEET_COVER);
    s.cellCover = F(c, HELIOSCAPE_CELL_COVER);
    s.thickSheetAltitude = Length(c, HELIOSCAPE_THICK_SHEET_ALTITUDE);
    // Only the streak sheet altitude is replaced when it is zero or negative; the other altitudes
    // are kept as read.
    if (s.streakSheetAltitude <= 0.0) s.streakSheetAltitude = kDefaultStreakSheetAltitude;

    s.auroraActivity = F(c, HELIOSCAPE_AURORA_ACTIVITY);
    s.auroraBrightness = FloatOnly(c, HELIOSCAPE_AURORA_BRIGHTNESS, 1.0);
    s.auroraSpeed = FloatOnly(c, HELIOSCAPE_AURORA_SPEED, 1.0);

    // s.resolution must already be set: it is the sky width that picks the power-of-two reduction.
    s.starMap = GetStarMap(ReadFilenameParam(c, HELIOSCAPE_STAR_MAP), s.resolution);

    s.starMapBrightness = F(c, HELIOSCAPE_STAR_MAP_BRIGHTNESS);
    s.storm = F(c, HELIOSCAPE_STORM);
    s.rain = F(c, HELIOSCAPE_RAIN);
    s.lightningRate = F(c, HELIOSCAPE_LIGHTNING_RATE);
    s.lightningIntensity = F(c, HELIOSCAPE_LIGHTNING_INTENSITY);
    s.flashIntensity = F(c, HELIOSCAPE_FLASH_INTENSITY);
    s.flashAzimuth = F(c, HELIOSCAPE_FLASH_AZIMUTH);
    s.flashDistance = Length(c, HELIOSCAPE_FLASH_DISTANCE);
    s.boltsEnabled = B(c, HELIOSCAPE_BOLTS_ENABLED);
    s.lightningType = I(c, HELIOSCAPE_LIGHTNING_TYPE);
    // The render time is passed through unchanged.
    s.time = t;

    // When the GPU flag is off, cloudRenderer keeps the SkySettings default.
    if (B(c, HELIOSCAPE_GPU_CLOUDS)) s.cloudRenderer = MakeGpuCloudRenderer();
    return s;
}

}  // namespace helio
