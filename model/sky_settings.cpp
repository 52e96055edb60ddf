/*
 * Compares two SkySettings exactly. The helper Equal compares Vec3 fields component by component,
 * and SkySettingsEqual chains a plain == on each field.
 */
#include "model/sky_settings.h"

namespace helio {
namespace {

// Uses exact ==, so any NaN component makes two vectors unequal, even a vector compared with
// itself.
bool Equal(const Vec3& a, const Vec3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

}  // namespace

// Doubles use IEEE ==, so 0.0 equals -0.0 while a NaN field makes settings unequal even to
// themselves. The shared_ptr maps compare by address, so two maps with the same contents but
// different allocations differ. Two different non-empty cloud renderers count as equal. A field
// added to SkySettings and left out of this chain goes unnoticed by this comparison.
bool SkySettingsEqual(const SkySettings& a, const SkySettings& b) {
    return Equal(a.sunDir, b.sunDir) && a.sunIntensity == b.sunIntensity &&
           a.sunSize == b.sunSize && a.horizonEnlargement == b.horizonEnlargement &&
           a.haze == b.haze && a.brightness == b.brightness && a.nightBoost == b.nightBoost &&
           a.starBrightness == b.starBrightness && a.siderealTime == b.siderealTime &&
           a.latitude == b.latitude && a.longitude == b.longitude &&
           a.moonEnabled == b.moonEnabled && Equal(a.moonDir, b.moonDir) &&
           a.moonPhase == b.moonPhase && a.moonBrightness == b.moonBrightness &&
           a.moonMap == b.moonMap && a.moonSize == b.moonSize &&
           a.groundEnabled == b.groundEnabled && Equal(a.groundColor, b.groundColor) &&
           a.rotation == b.rotation && a.mirror == b.mirror && a.resolution == b.resolution &&
           a.cloudCover == b.cloudCover && a.cloudBaseHeight == b.cloudBaseHeight &&
           a.cloudThickness == b.cloudThickness && a.cloudDensity == b.cloudDensity &&
           a.cloudScale == b.cloudScale && a.windDirection == b.windDirection &&
           a.windSpeed == b.windSpeed && a.time == b.time && a.evolutionSpeed == b.evolutionSpeed &&
           a.seed == b.seed && a.shaftStrength == b.shaftStrength && a.upperCover == b.upperCover &&
           a.upperAltitude == b.upperAltitude && a.cellCover == b.cellCover &&
           a.streakSheetCover == b.streakSheetCover &&
           a.streakSheetAltitude == b.streakSheetAltitude &&
           a.rippleSheetCover == b.rippleSheetCover && a.thickSheetCover == b.thickSheetCover &&
           a.thickSheetAltitude == b.thickSheetAltitude && a.auroraActivity == b.auroraActivity &&
           a.auroraBrightness == b.auroraBrightness && a.auroraSpeed == b.auroraSpeed &&
           a.storm == b.storm && a.rain == b.rain && a.lightningRate == b.lightningRate &&
           a.lightningIntensity == b.lightningIntensity && a.flashIntensity == b.flashIntensity &&
           a.flashAzimuth == b.flashAzimuth && a.flashDistance == b.flashDistance &&
           a.boltsEnabled == b.boltsEnabled && a.lightningType == b.lightningType &&
           a.starMap == b.starMap && a.starMapBrightness == b.starMapBrightness &&
           a.finalQuality == b.finalQuality &&
           static_cast<bool>(a.cloudRenderer) == static_cast<bool>(b.cloudRenderer);
}

}  // namespace helio
