/*
 * Checks how the settings reader turns a parameter container into sky settings. It compares the
 * defaults from WriteParameterDefaults with a documented table and covers how single stored
 * values, wrong value kinds, NaN and out-of-range codes are mapped. Before each test the
 * SettingsReader fixture connects, allocates a container and fills it with defaults; after the
 * test it frees the container. Tests overwrite single ids with the Write*Param helpers and call
 * Read, which passes a time to ReadSkySettings. Expected sun and moon directions are built by
 * calling the astronomy functions directly with the default place and date arguments.
 */
#include "plugin/shader_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/astronomy.h"
#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

class SettingsReader : public ConnectedHost {
  protected:
    void SetUp() override {
        ASSERT_EQ(Connect(), ENTRYRESULT_OK);
        container = AllocContainer();
        ASSERT_TRUE(WriteParameterDefaults(container));
    }
    void TearDown() override {
        FreeContainer(container);
        ConnectedHost::TearDown();
    }
    // Time defaults to 0; only the time-dependent fields depend on it.
    SkySettings Read(double t = 0.0) { return ReadSkySettings(container, t); }
    HostContainer* container = nullptr;
};

TEST_F(SettingsReader, DefaultsGiveTheDocumentedSky) {
    // Reads at time 2.5 to show the time is passed through unchanged. The default wind strength
    // gives 1.672 × 8; 1.672 is the speed at strength 1 with lapse 1, as in the time-lapse cases.
    const SkySettings s = Read(2.5);
    EXPECT_EQ(s.resolution, 4096);
    EXPECT_DOUBLE_EQ(s.windSpeed, 1.672 * 8.0);
    EXPECT_NEAR(s.windSpeed, 13.376, 1e-12);
    EXPECT_DOUBLE_EQ(s.evolutionSpeed, 0.3);
    EXPECT_DOUBLE_EQ(s.cloudBaseHeight, 1500.0);
    EXPECT_DOUBLE_EQ(s.cloudThickness, 1500.0);
    EXPECT_DOUBLE_EQ(s.streakSheetAltitude, 9000.0);
    EXPECT_DOUBLE_EQ(s.upperAltitude, 4000.0);
    EXPECT_DOUBLE_EQ(s.thickSheetAltitude, 4500.0);
    EXPECT_DOUBLE_EQ(s.flashDistance, 8000.0);
    EXPECT_EQ(s.finalQuality, 0);
    EXPECT_TRUE(static_cast<bool>(s.cloudRenderer));
    EXPECT_DOUBLE_EQ(s.time, 2.5);
    EXPECT_DOUBLE_EQ(s.cloudCover, 0.3);
    EXPECT_DOUBLE_EQ(s.windDirection, 4.71238898038469);
    EXPECT_EQ(s.groundColor.x, 0.18);
    // City preset 1 is in force and equals the stored position.
    EXPECT_DOUBLE_EQ(s.latitude, kDefaultLatitude);
    EXPECT_DOUBLE_EQ(s.longitude, kDefaultLongitude);
    EXPECT_FALSE(s.moonMap);
    EXPECT_FALSE(s.starMap);
}

// The defaults as the parameter table of the shader's documentation gives them, typed from
// it: ids not listed have no default (file names, buttons, the frame stamp, the label).
struct DocumentedDefault {
    int32_t id;
    int32_t kind;
    double value;  // numbers and bools; a vector's three components
    // Set only for string defaults; for every other kind it stays nullptr.
    const char* text = nullptr;
};
// Short aliases so each table row fits on one line.
constexpr int32_t kInt = VALUETYPE_INT32;
constexpr int32_t kFloat = VALUETYPE_FLOAT;
constexpr int32_t kBool = VALUETYPE_BOOL;
constexpr int32_t kVector = VALUETYPE_VECTOR;
constexpr int32_t kString = VALUETYPE_STRING;
// Each listed id must carry exactly this kind and value after WriteParameterDefaults; a vector row
// gives one value used for all three components.
const DocumentedDefault kDocumentedDefaults[] = {
    {1000, kInt, 0},
    {1001, kFloat, 14.0},
    {1002, kInt, 6},
    {1003, kInt, 21},
    {1004, kFloat, 0.9402088680493453},
    {1005, kFloat, 0.5235987755982988},
    {1006, kFloat, 3.141592653589793},
    {1007, kFloat, 0.0},
    {1008, kBool, 0},
    {1010, kFloat, 1.0},
    {1011, kFloat, 1.0},
    {1012, kFloat, 1.0},
    {1013, kFloat, 1.0},
    {1014, kFloat, 0.0},
    {1020, kFloat, 10000.0},
    {1021, kFloat, 1.0},
    {1022, kBool, 1},
    {1023, kFloat, 1.0},
    {1024, kFloat, 0.4363323129985824},
    {1025, kFloat, 2.356194490192345},
    {1026, kFloat, 1.0},
    {1028, kFloat, 1.0},
    {1030, kBool, 1},
    {1031, kVector, 0.18},
    {1040, kInt, 2},
    {1042, kString, 0.0, "Helioscape"},
    {1043, kInt, 0},
    {1044, kInt, 90},
    {1047, kInt, 0},
    {1050, kFloat, 0.3},
    {1051, kFloat, 150000.0},
    {1052, kFloat, 150000.0},
    {1053, kFloat, 1.0},
    {1054, kFloat, 1.0},
    {1055, kFloat, 4.71238898038469},
    {1057, kFloat, 1.0},
    {1058, kInt, 0},
    {1059, kBool, 1},
    {1060, kFloat, 1.0},
    {1061, kFloat, 4.0},
    {1063, kFloat, 1.0},
    {1064, kFloat, 0.0},
    {1065, kFloat, 900000.0},
    {1066, kFloat, 0.0},
    {1067, kFloat, 1.0},
    {1068, kInt, 1},
    {1069, kFloat, 0.18657569703819382},
    {1070, kFloat, 0.0},
    {1071, kFloat, 0.0},
    {1072, kFloat, 0.0},
    {1073, kFloat, 1.0},
    {1074, kFloat, 0.0},
    {1075, kFloat, 3.490658503988659},
    {1076, kFloat, 800000.0},
    {1077, kBool, 1},
    {1078, kFloat, 1.0},
    {1079, kInt, 0},
    {1080, kInt, 1},
    {1082, kInt, 2026},
    {1083, kFloat, 1.0},
    {1084, kFloat, 0.0},
    {1085, kFloat, 400000.0},
    {1086, kFloat, 0.0},
    {1087, kFloat, 0.0},
    {1088, kFloat, 450000.0},
    {1089, kFloat, 0.0},
};

TEST_F(SettingsReader, DefaultsAreTheDocumentedOnes) {
    // Walks every id from 1000 to 1091 instead of the table's rows. A default written for an
    // unlisted id therefore fails just like a missing one.
    for (int32_t id = 1000; id <= 1091; ++id) {
        const DocumentedDefault* documented = nullptr;
        // Linear search; if an id were listed twice, the last row would win.
        for (const DocumentedDefault& d : kDocumentedDefaults) {
            if (d.id == id) documented = &d;
        }
        const HostValue* value = FindParamValue(container, id);
        if (documented == nullptr) {
            EXPECT_EQ(value, nullptr) << id << " has no default";
            continue;
        }
        ASSERT_NE(value, nullptr) << id;
        ASSERT_EQ(ParamValueType(value), documented->kind) << id;
        switch (documented->kind) {
            case kFloat:
                EXPECT_DOUBLE_EQ(ReadFloatParam(container, id), documented->value) << id;
                break;
            case kInt:
                // The integer read is compared with the double from the table; whole numbers
                // compare exactly.
                EXPECT_EQ(ReadInt32Param(container, id), documented->value) << id;
                break;
            case kBool:
                EXPECT_EQ(ReadBoolParam(container, id), documented->value != 0.0) << id;
                break;
            case kVector: {
                const HostVector v = ReadVectorParam(container, id);
                EXPECT_EQ(v.x, documented->value) << id;
                EXPECT_EQ(v.y, documented->value) << id;
                EXPECT_EQ(v.z, documented->value) << id;
                break;
            }
            // Only kString reaches this branch, which is why text is set only on that row.
            default:
                EXPECT_EQ(ReadStringParam(container, id).Utf8(), documented->text) << id;
        }
    }
}

TEST_F(SettingsReader, EveryDefaultIsWrittenWithItsKind) {
    // Cross-checks the plug-in's own defaults list: each id lies within the parameter range and is
    // stored with its declared kind.
    for (const ParameterDefault& d : ParameterDefaults()) {
        EXPECT_GE(d.id, kFirstParameterId);
        EXPECT_LE(d.id, kLastParameterId);
        EXPECT_EQ(ParamValueType(FindParamValue(container, d.id)), d.kind) << d.id;
    }
    // The file, button, stamp and label ids get no default at all.
    for (int32_t id : {HELIOSCAPE_STAR_MAP, HELIOSCAPE_MOON_MAP, HELIOSCAPE_EXPORT_FOLDER,
                       HELIOSCAPE_FRAME_STAMP, HELIOSCAPE_EXPORT_FRAME, HELIOSCAPE_VERSION_LABEL}) {
        EXPECT_EQ(FindParamValue(container, id), nullptr) << id;
    }
    EXPECT_EQ(ReadStringParam(container, HELIOSCAPE_EXPORT_NAME).Utf8(), "Helioscape");
    // A null container is refused with false.
    EXPECT_FALSE(WriteParameterDefaults(nullptr));
}

TEST_F(SettingsReader, ResolutionCodes) {
    // Codes 0 to 3 give 1024 × 2^code; any other code, such as 7 or -1, gives 2048.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1024}, {1, 2048}, {2, 4096},
                                                 {3, 8192}, {7, 2048}, {-1, 2048}};
    for (auto [code, width] : cases) {
        WriteInt32Param(container, HELIOSCAPE_RESOLUTION, code);
        EXPECT_EQ(Read().resolution, width) << code;
    }
}

struct SpeedCase {
    double lapse, wind, evolution;
    double windSpeed, evolutionSpeed;
};

TEST_F(SettingsReader, TimeLapseAndWindStrength) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Evolution speed is 0.3 per unit of stored evolution, times the effective lapse: 1 × 4 × 0.3
    // = 1.2, and 2 × 1 × 0.3 = 0.6 when a NaN lapse counts as 1.
    const SpeedCase cases[] = {
        {0.5, 4.0, 1.0, 13.376, 0.3},      // a lapse below 1 counts as 1
        {4.0, 4.0, 1.0, 4 * 13.376, 1.2},  // multiplies both
        {1.0, -3.0, 1.0, 0.0, 0.3},        // negative strength: no wind
        {nan, nan, 2.0, 0.0, 0.6},         // NaN lapse counts as 1, NaN strength as 0
        {1.0, 1.0, 0.0, 1.672, 0.0},
    };
    for (const SpeedCase& c : cases) {
        WriteFloatParam(container, HELIOSCAPE_TIME_LAPSE, c.lapse);
        WriteFloatParam(container, HELIOSCAPE_WIND_STRENGTH, c.wind);
        WriteFloatParam(container, HELIOSCAPE_EVOLUTION_SPEED, c.evolution);
        const SkySettings s = Read();
        // EXPECT_NEAR allows for rounding in the products.
        EXPECT_NEAR(s.windSpeed, c.windSpeed, 1e-12) << c.lapse << " " << c.wind;
        EXPECT_NEAR(s.evolutionSpeed, c.evolutionSpeed, 1e-12) << c.lapse << " " << c.evolution;
    }
}

TEST_F(SettingsReader, StreakSheetAltitudeAtOrBelowZeroIsTheDefault) {
    // Zero and negative values fall back to 9000 m. A positive stored value is divided by 100, so
    // 250000 reads as 2500 m.
    for (auto [stored, metres] : {std::pair{0.0, 9000.0}, {-500.0, 9000.0}, {250000.0, 2500.0}}) {
        WriteFloatParam(container, HELIOSCAPE_STREAK_SHEET_ALTITUDE, stored);
        EXPECT_DOUBLE_EQ(Read().streakSheetAltitude, metres) << stored;
    }
}

// Years outside 1900 to 2100, such as 1899, 2101 and -5, give the same moon as 2026. The bounds
// themselves are used as given and must differ from 2026.
TEST_F(SettingsReader, YearOutsideTheSeriesComputesTheMoonFor2026) {
    auto moonOf = [&](int32_t year) {
        WriteInt32Param(container, HELIOSCAPE_YEAR, year);
        return Read().moonDir;
    };
    const Vec3 y2026 = moonOf(2026);
    for (int32_t year : {1899, 2101, -5}) {
        const Vec3 m = moonOf(year);
        EXPECT_EQ(m.x, y2026.x) << year;
        EXPECT_EQ(m.y, y2026.y) << year;
    }
    for (int32_t year : {1900, 2100}) {
        const Vec3 expected =
            MoonDirection(year, 6, 21, 14.0, kDefaultLongitude, kDefaultLatitude, [&] {
                double sidereal = 0.0;
                SunDirection(kDefaultLatitude, 6, 21, 14.0, &sidereal);
                return sidereal;
            }());
        const Vec3 m = moonOf(year);
        EXPECT_EQ(m.x, expected.x) << year;
        EXPECT_EQ(m.z, expected.z) << year;
        EXPECT_NE(m.x, y2026.x) << year;
    }
}

TEST_F(SettingsReader, SunModes) {
    const Vec3 astro = SunDirection(kDefaultLatitude, 6, 21, 14.0);
    // Every mode other than 1, including 0, 2 and -1, follows the astronomical sun.
    for (int32_t mode : {0, 2, -1}) {
        WriteInt32Param(container, HELIOSCAPE_SUN_MODE, mode);
        const Vec3 s = Read().sunDir;
        EXPECT_EQ(s.x, astro.x) << mode;
        EXPECT_EQ(s.y, astro.y) << mode;
    }
    WriteInt32Param(container, HELIOSCAPE_SUN_MODE, 1);
    const Vec3 manual = Read().sunDir;
    // Mode 1 builds the direction from the stored angle defaults listed in the table.
    const Vec3 expected = DirectionFromAngles(0.5235987755982988, 3.141592653589793);
    EXPECT_EQ(manual.x, expected.x);
    EXPECT_EQ(manual.y, expected.y);
    EXPECT_EQ(manual.z, expected.z);
}

TEST_F(SettingsReader, ManualSunKeepsTheAstronomicalMoonPhase) {
    // Switching the sun to manual must not change the moon phase. The phase stays derived from the
    // astronomical sun as (1 − sunAstro·moonDir)/2, so a moon opposite the sun (dot −1) gives 1
    // and a moon along it gives 0.
    const SkySettings astronomical = Read();
    WriteInt32Param(container, HELIOSCAPE_SUN_MODE, 1);
    WriteFloatParam(container, HELIOSCAPE_SUN_ELEVATION, -1.0);
    const SkySettings manual = Read();
    EXPECT_EQ(manual.moonPhase, astronomical.moonPhase);
    const Vec3 sunAstro = SunDirection(kDefaultLatitude, 6, 21, 14.0);
    EXPECT_DOUBLE_EQ(manual.moonPhase, (1.0 - Dot(sunAstro, manual.moonDir)) * 0.5);
    EXPECT_NE(manual.sunDir.y, astronomical.sunDir.y);

    // The manual moon keeps the stored phase and angles.
    WriteInt32Param(container, HELIOSCAPE_MOON_MODE, 0);
    WriteFloatParam(container, HELIOSCAPE_MOON_PHASE, 0.25);
    const SkySettings manualMoon = Read();
    EXPECT_EQ(manualMoon.moonPhase, 0.25);
    EXPECT_EQ(manualMoon.moonDir.y, DirectionFromAngles(0.4363323129985824, 2.356194490192345).y);
}

TEST_F(SettingsReader, FloatOnlyIdsIgnoreOtherKinds) {
    // City is set to 0 first so that the stored longitude is read instead of a preset's.
    WriteInt32Param(container, HELIOSCAPE_CITY, 0);
    WriteInt32Param(container, HELIOSCAPE_LONGITUDE, 2);
    WriteInt32Param(container, HELIOSCAPE_MOON_BRIGHTNESS, 3);
    WriteInt32Param(container, HELIOSCAPE_AURORA_BRIGHTNESS, 4);
    WriteBoolParam(container, HELIOSCAPE_AURORA_SPEED, true);
    SkySettings s = Read();
    EXPECT_EQ(s.longitude, kDefaultLongitude);
    // Values stored with a wrong kind are ignored by these ids, which keep their fall-back values.
    EXPECT_EQ(s.moonBrightness, 1.0);
    EXPECT_EQ(s.auroraBrightness, 1.0);
    EXPECT_EQ(s.auroraSpeed, 1.0);

    WriteFloatParam(container, HELIOSCAPE_LONGITUDE, 0.5);
    WriteFloatParam(container, HELIOSCAPE_MOON_BRIGHTNESS, 3.0);
    WriteFloatParam(container, HELIOSCAPE_AURORA_SPEED, 2.0);
    s = Read();
    EXPECT_EQ(s.longitude, 0.5);
    EXPECT_EQ(s.moonBrightness, 3.0);
    EXPECT_EQ(s.auroraSpeed, 2.0);

    // Absent: the float-only ids keep their fall-backs, the others read as zero.
    HostContainer* empty = AllocContainer();
    const SkySettings e = ReadSkySettings(empty, 0.0);
    EXPECT_EQ(e.longitude, kDefaultLongitude);
    EXPECT_EQ(e.moonBrightness, 1.0);
    EXPECT_EQ(e.auroraBrightness, 1.0);
    EXPECT_EQ(e.auroraSpeed, 1.0);
    EXPECT_EQ(e.latitude, 0.0);
    EXPECT_EQ(e.brightness, 0.0);
    // An absent resolution code reads as 0, which maps to 1024.
    EXPECT_EQ(e.resolution, 1024);
    EXPECT_FALSE(e.moonEnabled);
    EXPECT_FALSE(static_cast<bool>(e.cloudRenderer));
    FreeContainer(empty);
}

// With city 0, or an unknown preset such as 32, the stored latitude and longitude are used. Preset
// 5 replaces them with its own coordinates in radians. A city stored as a float is ignored and
// gives the stored position.
TEST_F(SettingsReader, CityPresets) {
    WriteFloatParam(container, HELIOSCAPE_LATITUDE, 0.1);
    WriteFloatParam(container, HELIOSCAPE_LONGITUDE, 0.2);
    struct CityCase {
        int32_t kind;
        int32_t city;
        double lat, lon;
    };
    const CityCase cases[] = {
        {VALUETYPE_INT32, 0, 0.1, 0.2},
        {VALUETYPE_INT32, 5, -6.21 * kDegToRad, 106.85 * kDegToRad},
        {VALUETYPE_INT32, 32, 0.1, 0.2},  // unknown preset
        {VALUETYPE_FLOAT, 5, 0.1, 0.2},   // stored with another kind: ignored
    };
    for (const CityCase& c : cases) {
        if (c.kind == VALUETYPE_INT32)
            WriteInt32Param(container, HELIOSCAPE_CITY, c.city);
        else
            WriteFloatParam(container, HELIOSCAPE_CITY, c.city);
        const SkySettings s = Read();
        EXPECT_NEAR(s.latitude, c.lat, 1e-12) << c.city;
        EXPECT_NEAR(s.longitude, c.lon, 1e-12) << c.city;
    }
}

TEST_F(SettingsReader, GpuOptionOffLeavesNoRenderer) {
    WriteBoolParam(container, HELIOSCAPE_GPU_CLOUDS, false);
    EXPECT_FALSE(static_cast<bool>(Read().cloudRenderer));
}

TEST_F(SettingsReader, QualityAndNanValuesAsStored) {
    // Quality code 1 gives final quality 1; codes 0 and 2 give 0.
    for (auto [code, quality] : {std::pair{1, 1}, {2, 0}, {0, 0}}) {
        WriteInt32Param(container, HELIOSCAPE_QUALITY, code);
        EXPECT_EQ(Read().finalQuality, quality);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN haze and NaN cloud base are passed through unfiltered rather than replaced.
    WriteFloatParam(container, HELIOSCAPE_HAZE, nan);
    WriteFloatParam(container, HELIOSCAPE_CLOUD_BASE_HEIGHT, nan);
    const SkySettings s = Read();
    EXPECT_TRUE(std::isnan(s.haze));
    EXPECT_TRUE(std::isnan(s.cloudBaseHeight));
}

TEST_F(SettingsReader, MissingMapFileLeavesTheMapEmpty) {
    WriteFilenameParam(container, HELIOSCAPE_MOON_MAP,
                       FilenameFromString(HostString("/nonexistent/moon.png")));
    WriteFilenameParam(container, HELIOSCAPE_STAR_MAP,
                       FilenameFromString(HostString("/nonexistent/stars.png")));
    const SkySettings s = Read();
    EXPECT_FALSE(s.moonMap);
    EXPECT_FALSE(s.starMap);
    const auto lines = standin::ConsoleLines(host);
    // Each missing file adds a path line followed by a reason line, so the last four lines cover
    // both maps.
    ASSERT_GE(lines.size(), 4u);
    // Moon before stars: the order of the settings reader; each line followed by its reason.
    EXPECT_NE(lines[lines.size() - 4].find("/nonexistent/moon.png"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("/nonexistent/stars.png"), std::string::npos);
}

}  // namespace
}  // namespace helio::testing
