/*
 * Checks SkySettingsEqual, NormalizeOrUp and the SkyProjection conversions. EveryFieldChanged
 * lists one change per settings field, each applied to a default record. The equality tests demand
 * that every change makes the records unequal in both argument orders, while the changed record
 * still equals itself. The remaining tests pin the comparison rules: NaN fields are never equal,
 * signed zeros are, maps compare by pointer and a cloud renderer only by whether it is empty.
 * NormalizeOrUp must give a unit vector, or straight up for zero and non-finite input, even at
 * magnitudes whose squares overflow or underflow.
 */
#include "model/sky_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace helio {
namespace {

struct FieldChange {
    // name labels failures; change alters one field of a record in place.
    std::string name;
    std::function<void(SkySettings&)> change;
};

// Every field of the record, each changed alone. Adding a field without a row here leaves it
// out of the comparison test, so keep the table in the record's order.
std::vector<FieldChange> EveryFieldChanged() {
    // A fresh allocation, so its pointer cannot equal whatever the default record holds; the moon
    // and star map rows share it.
    auto map = std::make_shared<StarMap>();
    // Each new value must differ from the field's default, or its row fails the unequal checks.
    // Vector fields get one row per component so that each component is shown to be compared.
    return {
        {"sunDir.x", [](SkySettings& s) { s.sunDir.x += 0.25; }},
        {"sunDir.y", [](SkySettings& s) { s.sunDir.y += 0.25; }},
        {"sunDir.z", [](SkySettings& s) { s.sunDir.z += 0.25; }},
        {"sunIntensity", [](SkySettings& s) { s.sunIntensity = 2; }},
        {"sunSize", [](SkySettings& s) { s.sunSize = 2; }},
        {"horizonEnlargement", [](SkySettings& s) { s.horizonEnlargement = 1; }},
        {"haze", [](SkySettings& s) { s.haze = 2; }},
        {"brightness", [](SkySettings& s) { s.brightness = 2; }},
        {"nightBoost", [](SkySettings& s) { s.nightBoost = 2; }},
        {"starBrightness", [](SkySettings& s) { s.starBrightness = 2; }},
        {"siderealTime", [](SkySettings& s) { s.siderealTime = 1; }},
        {"latitude", [](SkySettings& s) { s.latitude = 0.5; }},
        {"longitude", [](SkySettings& s) { s.longitude = 0.5; }},
        {"moonEnabled", [](SkySettings& s) { s.moonEnabled = false; }},
        {"moonDir.x", [](SkySettings& s) { s.moonDir.x += 0.25; }},
        {"moonDir.y", [](SkySettings& s) { s.moonDir.y += 0.25; }},
        {"moonDir.z", [](SkySettings& s) { s.moonDir.z += 0.25; }},
        {"moonPhase", [](SkySettings& s) { s.moonPhase = 0.5; }},
        {"moonBrightness", [](SkySettings& s) { s.moonBrightness = 2; }},
        {"moonMap", [map](SkySettings& s) { s.moonMap = map; }},
        {"moonSize", [](SkySettings& s) { s.moonSize = 2; }},
        {"groundEnabled", [](SkySettings& s) { s.groundEnabled = false; }},
        {"groundColor.x", [](SkySettings& s) { s.groundColor.x = 0.5; }},
        {"groundColor.y", [](SkySettings& s) { s.groundColor.y = 0.5; }},
        {"groundColor.z", [](SkySettings& s) { s.groundColor.z = 0.5; }},
        {"rotation", [](SkySettings& s) { s.rotation = 1; }},
        {"mirror", [](SkySettings& s) { s.mirror = true; }},
        {"resolution", [](SkySettings& s) { s.resolution = 1024; }},
        {"cloudCover", [](SkySettings& s) { s.cloudCover = 0.5; }},
        {"cloudBaseHeight", [](SkySettings& s) { s.cloudBaseHeight = 1000; }},
        {"cloudThickness", [](SkySettings& s) { s.cloudThickness = 1000; }},
        {"cloudDensity", [](SkySettings& s) { s.cloudDensity = 2; }},
        {"cloudScale", [](SkySettings& s) { s.cloudScale = 2; }},
        {"windDirection", [](SkySettings& s) { s.windDirection = 1; }},
        {"windSpeed", [](SkySettings& s) { s.windSpeed = 1; }},
        {"time", [](SkySettings& s) { s.time = 1.0 / 25.0; }},
        {"evolutionSpeed", [](SkySettings& s) { s.evolutionSpeed = 1; }},
        {"seed", [](SkySettings& s) { s.seed = 7; }},
        {"shaftStrength", [](SkySettings& s) { s.shaftStrength = 2; }},
        {"upperCover", [](SkySettings& s) { s.upperCover = 0.5; }},
        {"upperAltitude", [](SkySettings& s) { s.upperAltitude = 5000; }},
        {"cellCover", [](SkySettings& s) { s.cellCover = 0.5; }},
        {"streakSheetCover", [](SkySettings& s) { s.streakSheetCover = 0.5; }},
        {"streakSheetAltitude", [](SkySettings& s) { s.streakSheetAltitude = 8000; }},
        {"rippleSheetCover", [](SkySettings& s) { s.rippleSheetCover = 0.5; }},
        {"thickSheetCover", [](SkySettings& s) { s.thickSheetCover = 0.5; }},
        {"thickSheetAltitude", [](SkySettings& s) { s.thickSheetAltitude = 4000; }},
        {"auroraActivity", [](SkySettings& s) { s.auroraActivity = 5; }},
        {"auroraBrightness", [](SkySettings& s) { s.auroraBrightness = 2; }},
        {"auroraSpeed", [](SkySettings& s) { s.auroraSpeed = 2; }},
        {"storm", [](SkySettings& s) { s.storm = 0.5; }},
        {"rain", [](SkySettings& s) { s.rain = 0.5; }},
        {"lightningRate", [](SkySettings& s) { s.lightningRate = 3; }},
        {"lightningIntensity", [](SkySettings& s) { s.lightningIntensity = 2; }},
        {"flashIntensity", [](SkySettings& s) { s.flashIntensity = 0.5; }},
        {"flashAzimuth", [](SkySettings& s) { s.flashAzimuth = 1; }},
        {"flashDistance", [](SkySettings& s) { s.flashDistance = 1000; }},
        {"boltsEnabled", [](SkySettings& s) { s.boltsEnabled = false; }},
        {"lightningType", [](SkySettings& s) { s.lightningType = 2; }},
        {"starMap", [map](SkySettings& s) { s.starMap = map; }},
        {"starMapBrightness", [](SkySettings& s) { s.starMapBrightness = 2; }},
        {"finalQuality", [](SkySettings& s) { s.finalQuality = 1; }},
        {"cloudRenderer",
         [](SkySettings& s) {
             // Only the renderer's emptiness counts, so this row makes the records unequal only if
             // the default renderer is empty.
             s.cloudRenderer = [](const HSCloudParams&, float*) { return true; };
         }},
    };
}

TEST(SkySettingsEqual, DefaultRecordsAreEqual) {
    // Because NaN is never equal, this also requires that no default field is NaN.
    EXPECT_TRUE(SkySettingsEqual(SkySettings{}, SkySettings{}));
}

TEST(SkySettingsEqual, EachFieldChangedAloneMakesRecordsUnequal) {
    // Both argument orders are checked, and the changed record must still equal itself.
    for (const auto& field : EveryFieldChanged()) {
        SkySettings changed;
        field.change(changed);
        EXPECT_FALSE(SkySettingsEqual(SkySettings{}, changed)) << field.name;
        EXPECT_FALSE(SkySettingsEqual(changed, SkySettings{})) << field.name;
        EXPECT_TRUE(SkySettingsEqual(changed, changed)) << field.name;
    }
}

TEST(SkySettingsEqual, NaNIsNeverEqualNotEvenToItsCopy) {
    // NaN in any of six fields, including single vector components and the seed, makes a record
    // unequal to itself and to its copy, as a value comparison with == does.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::function<void(SkySettings&)>> nanFields = {
        [=](SkySettings& s) { s.haze = nan; },     [=](SkySettings& s) { s.time = nan; },
        [=](SkySettings& s) { s.sunDir.y = nan; }, [=](SkySettings& s) { s.groundColor.z = nan; },
        [=](SkySettings& s) { s.seed = nan; },     [=](SkySettings& s) { s.flashDistance = nan; },
    };
    for (size_t i = 0; i < nanFields.size(); ++i) {
        SkySettings s;
        nanFields[i](s);
        const SkySettings copy = s;
        EXPECT_FALSE(SkySettingsEqual(s, s)) << i;
        EXPECT_FALSE(SkySettingsEqual(s, copy)) << i;
    }
}

TEST(SkySettingsEqual, SignedZerosAreEqual) {
    // 0.0 and -0.0 compare equal, so fields are compared by value rather than by their bits.
    SkySettings a, b;
    a.rotation = 0.0;
    b.rotation = -0.0;
    a.sunDir.x = 0.0;
    b.sunDir.x = -0.0;
    EXPECT_TRUE(SkySettingsEqual(a, b));
}

TEST(SkySettingsEqual, MapsComparedByPointerNotContent) {
    // m2 holds a copy of m1's contents in a separate object, so equal contents still compare
    // unequal. Copying a record copies the pointer, which keeps the copy equal and pointing at m1.
    // The star map follows the same rule.
    auto m1 = std::make_shared<StarMap>();
    auto m2 = std::make_shared<StarMap>(*m1);
    SkySettings a, b;
    a.moonMap = m1;
    b.moonMap = m2;
    EXPECT_FALSE(SkySettingsEqual(a, b));
    const SkySettings copy = a;
    EXPECT_TRUE(SkySettingsEqual(a, copy));
    EXPECT_EQ(copy.moonMap.get(), m1.get());

    a.moonMap = nullptr;
    a.starMap = m1;
    b.moonMap = nullptr;
    b.starMap = m2;
    EXPECT_FALSE(SkySettingsEqual(a, b));
}

TEST(SkySettingsEqual, OnlyTheEmptinessOfTheCloudRendererCounts) {
    // Renderers returning different results still compare equal, since both are non-empty.
    SkySettings a, b;
    a.cloudRenderer = [](const HSCloudParams&, float*) { return true; };
    b.cloudRenderer = [](const HSCloudParams&, float*) { return false; };
    EXPECT_TRUE(SkySettingsEqual(a, b));
}

// Non-finite vectors give no direction; extreme ones keep their own. The expected directions
// are written out from the components' ratios.
TEST(NormalizeOrUp, UnitLengthOrStraightUp) {
    // Zero, negative zero and any NaN or infinite component give (0, 1, 0). Finite vectors keep
    // their direction even when squaring a component would overflow, as with 1e200 or the largest
    // double. The same holds when squaring would underflow to zero, as with 1e-200 and subnormals.
    // Largest and tiny together give (-1, 0, 0) because the tiny part vanishes beside the large
    // one. The length check confirms every result is a unit vector to 1e-15.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double half = std::sqrt(0.5);
    const double third = std::sqrt(1.0 / 3.0);
    struct Case {
        const char* name;
        Vec3 in, out;
    };
    const Case cases[] = {
        {"zero", {0, 0, 0}, {0, 1, 0}},
        {"negative zero", {-0.0, -0.0, -0.0}, {0, 1, 0}},
        {"unit z", {0, 0, 2}, {0, 0, 1}},
        {"3-4-5", {-3, 0, 4}, {-0.6, 0, 0.8}},
        {"NaN x", {nan, 1, 0}, {0, 1, 0}},
        {"NaN z", {0, -1, nan}, {0, 1, 0}},
        {"infinite x", {inf, 1, 0}, {0, 1, 0}},
        {"infinite y", {0, -inf, 0}, {0, 1, 0}},
        {"all infinite", {inf, inf, -inf}, {0, 1, 0}},
        {"infinity and NaN", {inf, nan, 0}, {0, 1, 0}},
        {"1e200", {1e200, 0, 0}, {1, 0, 0}},
        {"3e200, 4e200", {3e200, 0, -4e200}, {0.6, 0, -0.8}},
        {"largest doubles", {big, big, big}, {third, third, third}},
        {"largest and tiny", {-big, tiny, 0}, {-1, 0, 0}},
        {"1e-100", {0, -1e-100, 0}, {0, -1, 0}},
        {"1e-170", {1e-170, 0, 0}, {1, 0, 0}},
        {"1e-200", {0, 1e-200, 0}, {0, 1, 0}},
        {"3e-170, 4e-170", {0, 3e-170, 4e-170}, {0, 0.6, 0.8}},
        {"subnormal", {0, 0, -tiny}, {0, 0, -1}},
        {"two subnormals", {1e-320, -1e-320, 0}, {half, -half, 0}},
    };
    for (const Case& c : cases) {
        const Vec3 v = NormalizeOrUp(c.in);
        EXPECT_NEAR(v.x, c.out.x, 1e-15) << c.name;
        EXPECT_NEAR(v.y, c.out.y, 1e-15) << c.name;
        EXPECT_NEAR(v.z, c.out.z, 1e-15) << c.name;
        EXPECT_NEAR(Length(v), 1.0, 1e-15) << c.name;
    }
}

// A vector and its power-of-two multiples (exact copies of it at 1e195 and 1e-169) normalise to
// the same bits, the very bits of v / |v|: the scaling changes no direction of ordinary size.
TEST(NormalizeOrUp, PowerOfTwoMultiplesGiveTheSameBits) {
    // Multiplying by 2 to the power 600, 647, -560 or -700 keeps every component a normal double,
    // so the scaled vector is exact, and the result must match v / |v| bit for bit rather than
    // merely closely.
    for (const Vec3& v : {Vec3{0.48, 0.6, 0.64}, Vec3{-3, 0.25, 4}, Vec3{1e-5, -2e3, 7}}) {
        const Vec3 plain = v / Length(v);
        for (int exponent : {0, 600, 647, -560, -700}) {
            const Vec3 scaled{std::ldexp(v.x, exponent), std::ldexp(v.y, exponent),
                              std::ldexp(v.z, exponent)};
            const Vec3 n = NormalizeOrUp(scaled);
            EXPECT_EQ(n.x, plain.x) << exponent;
            EXPECT_EQ(n.y, plain.y) << exponent;
            EXPECT_EQ(n.z, plain.z) << exponent;
        }
    }
}

TEST(SkyProjection, ColumnAzimuthRoundTripAndMirror) {
    // For both azimuth signs, column to azimuth and back returns the column within 1e-9, also
    // after adding two full turns to the azimuth. The centre column of 2048, 1023.5, maps to the
    // offset 0.7.
    for (double sign : {1.0, -1.0}) {
        const SkyProjection p{2048, 1024, 0.7, sign};
        for (double col : {0.0, 17.25, 1023.5, 2047.0}) {
            const double az = p.ColumnToAzimuth(col);
            EXPECT_NEAR(p.AzimuthToColumn(az), col, 1e-9) << sign << " " << col;
            EXPECT_NEAR(p.AzimuthToColumn(az + 4 * kPi), col, 1e-9);
        }
        EXPECT_NEAR(p.ColumnToAzimuth(1023.5), 0.7, 1e-12);  // the centre column
    }
    const SkyProjection p{2048, 1024, 0.0, 1.0};
    // Rows also use their centres: row 0 lies half of a row's pi / 1024 height below the zenith.
    EXPECT_NEAR(p.RowToElevation(0), kHalfPi - 0.5 / 1024 * kPi, 1e-15);
    EXPECT_NEAR(p.ElevationToRow(p.RowToElevation(300.0)), 300.0, 1e-9);
}

}  // namespace
}  // namespace helio
