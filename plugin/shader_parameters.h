// The sky shader's parameters: description ids with their stored kinds and defaults, and the
// settings reader that turns a parameter container and a render time into a SkySettings record
// (units converted, sun and moon placed, maps loaded through their caches, GPU renderer set).
#pragma once

#include <cstdint>
#include <span>

#include "host/sdk/host_api.h"
#include "model/sky_settings.h"

namespace helio {

// Angles are stored in radians, lengths in centimetres, times of day in hours.
inline constexpr int32_t HELIOSCAPE_SUN_MODE = 1000;
inline constexpr int32_t HELIOSCAPE_HOUR = 1001;
inline constexpr int32_t HELIOSCAPE_MONTH = 1002;
inline constexpr int32_t HELIOSCAPE_DAY = 1003;
inline constexpr int32_t HELIOSCAPE_LATITUDE = 1004;
inline constexpr int32_t HELIOSCAPE_SUN_ELEVATION = 1005;
inline constexpr int32_t HELIOSCAPE_SUN_AZIMUTH = 1006;
inline constexpr int32_t HELIOSCAPE_ROTATION = 1007;
inline constexpr int32_t HELIOSCAPE_MIRROR = 1008;
inline constexpr int32_t HELIOSCAPE_BRIGHTNESS = 1010;
inline constexpr int32_t HELIOSCAPE_SUN_INTENSITY = 1011;
inline constexpr int32_t HELIOSCAPE_SUN_SIZE = 1012;
inline constexpr int32_t HELIOSCAPE_HAZE = 1013;
inline constexpr int32_t HELIOSCAPE_HORIZON_ENLARGEMENT = 1014;
inline constexpr int32_t HELIOSCAPE_NIGHT_BOOST = 1020;
inline constexpr int32_t HELIOSCAPE_STAR_BRIGHTNESS = 1021;
inline constexpr int32_t HELIOSCAPE_MOON_ENABLED = 1022;
inline constexpr int32_t HELIOSCAPE_MOON_PHASE = 1023;
inline constexpr int32_t HELIOSCAPE_MOON_ELEVATION = 1024;
inline constexpr int32_t HELIOSCAPE_MOON_AZIMUTH = 1025;
inline constexpr int32_t HELIOSCAPE_MOON_SIZE = 1026;
inline constexpr int32_t HELIOSCAPE_STAR_MAP = 1027;
inline constexpr int32_t HELIOSCAPE_STAR_MAP_BRIGHTNESS = 1028;
inline constexpr int32_t HELIOSCAPE_GROUND_ENABLED = 1030;
inline constexpr int32_t HELIOSCAPE_GROUND_COLOR = 1031;
inline constexpr int32_t HELIOSCAPE_RESOLUTION = 1040;
inline constexpr int32_t HELIOSCAPE_EXPORT_FOLDER = 1041;
inline constexpr int32_t HELIOSCAPE_EXPORT_NAME = 1042;
inline constexpr int32_t HELIOSCAPE_EXPORT_FIRST_FRAME = 1043;
inline constexpr int32_t HELIOSCAPE_EXPORT_LAST_FRAME = 1044;
inline constexpr int32_t HELIOSCAPE_EXPORT_FRAME = 1045;
inline constexpr int32_t HELIOSCAPE_EXPORT_RANGE = 1046;
inline constexpr int32_t HELIOSCAPE_QUALITY = 1047;
inline constexpr int32_t HELIOSCAPE_CLOUD_COVER = 1050;
inline constexpr int32_t HELIOSCAPE_CLOUD_BASE_HEIGHT = 1051;
inline constexpr int32_t HELIOSCAPE_CLOUD_THICKNESS = 1052;
inline constexpr int32_t HELIOSCAPE_CLOUD_DENSITY = 1053;
inline constexpr int32_t HELIOSCAPE_CLOUD_SCALE = 1054;
inline constexpr int32_t HELIOSCAPE_WIND_DIRECTION = 1055;
inline constexpr int32_t HELIOSCAPE_EVOLUTION_SPEED = 1057;
inline constexpr int32_t HELIOSCAPE_SEED = 1058;
inline constexpr int32_t HELIOSCAPE_GPU_CLOUDS = 1059;
inline constexpr int32_t HELIOSCAPE_SHAFT_STRENGTH = 1060;
inline constexpr int32_t HELIOSCAPE_WIND_STRENGTH = 1061;
inline constexpr int32_t HELIOSCAPE_FRAME_STAMP = 1062;
inline constexpr int32_t HELIOSCAPE_TIME_LAPSE = 1063;
inline constexpr int32_t HELIOSCAPE_STREAK_SHEET_COVER = 1064;
inline constexpr int32_t HELIOSCAPE_STREAK_SHEET_ALTITUDE = 1065;
inline constexpr int32_t HELIOSCAPE_AURORA_ACTIVITY = 1066;
inline constexpr int32_t HELIOSCAPE_AURORA_BRIGHTNESS = 1067;
inline constexpr int32_t HELIOSCAPE_CITY = 1068;
inline constexpr int32_t HELIOSCAPE_LONGITUDE = 1069;
inline constexpr int32_t HELIOSCAPE_STORM = 1070;
inline constexpr int32_t HELIOSCAPE_RAIN = 1071;
inline constexpr int32_t HELIOSCAPE_LIGHTNING_RATE = 1072;
inline constexpr int32_t HELIOSCAPE_LIGHTNING_INTENSITY = 1073;
inline constexpr int32_t HELIOSCAPE_FLASH_INTENSITY = 1074;
inline constexpr int32_t HELIOSCAPE_FLASH_AZIMUTH = 1075;
inline constexpr int32_t HELIOSCAPE_FLASH_DISTANCE = 1076;
inline constexpr int32_t HELIOSCAPE_BOLTS_ENABLED = 1077;
inline constexpr int32_t HELIOSCAPE_AURORA_SPEED = 1078;
inline constexpr int32_t HELIOSCAPE_LIGHTNING_TYPE = 1079;
inline constexpr int32_t HELIOSCAPE_MOON_MODE = 1080;
inline constexpr int32_t HELIOSCAPE_MOON_MAP = 1081;
inline constexpr int32_t HELIOSCAPE_YEAR = 1082;
inline constexpr int32_t HELIOSCAPE_MOON_BRIGHTNESS = 1083;
inline constexpr int32_t HELIOSCAPE_UPPER_COVER = 1084;
inline constexpr int32_t HELIOSCAPE_UPPER_ALTITUDE = 1085;
inline constexpr int32_t HELIOSCAPE_RIPPLE_SHEET_COVER = 1086;
inline constexpr int32_t HELIOSCAPE_THICK_SHEET_COVER = 1087;
inline constexpr int32_t HELIOSCAPE_THICK_SHEET_ALTITUDE = 1088;
inline constexpr int32_t HELIOSCAPE_CELL_COVER = 1089;
inline constexpr int32_t HELIOSCAPE_VERSION_LABEL = 1090;
inline constexpr int32_t HELIOSCAPE_WEB_LINK = 1091;

inline constexpr int32_t kFirstParameterId = 1000;
inline constexpr int32_t kLastParameterId = 1091;

// Position of preset 1, the default place (53.87 deg N, 10.69 deg E), rad.
inline constexpr double kDefaultLatitude = 0.9402088680493453;
inline constexpr double kDefaultLongitude = 0.18657569703819382;
inline constexpr double kCentimetresToMetres = 0.01;
inline constexpr double kDefaultStreakSheetAltitude = 9000.0;  // m, replaces a result <= 0
inline constexpr int32_t kDefaultYear = 2026;
inline constexpr int32_t kFirstMoonYear = 1900;         // the lunar series is used from here ...
inline constexpr int32_t kLastMoonYear = 2100;          // ... to here
inline constexpr double kWindSpeedPerStrength = 1.672;  // m/s at strength 1, grows with ^1.5
inline constexpr double kEvolutionPerSpeed = 0.3;

// One default written by InitShaderDefaults. kind is a VALUETYPE_*; text is used for strings.
struct ParameterDefault {
    int32_t id;
    int32_t kind;
    double value;  // float, int32 and bool
    HostVector vector;
    const char* text;
};

// Every parameter that has a default, in id order.
std::span<const ParameterDefault> ParameterDefaults();

// Writes every default into the container with the setter of its kind; false without one.
bool WriteParameterDefaults(HostContainer* container);

// Image width in pixels for a resolution code: 0 -> 1024, 2 -> 4096, 3 -> 8192, else 2048.
int32_t ResolutionFromCode(int32_t code);

// The settings of one render at timeSeconds. Map files that cannot be loaded leave their map
// empty (reported once by the map cache); nothing else can fail except by memory exhaustion.
SkySettings ReadSkySettings(const HostContainer* container, double timeSeconds);

}  // namespace helio
