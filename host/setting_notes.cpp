/*
 * Builds the English or German notes shown for the settings a user gave. For each given element of
 * the description, in description order, the first rule in kIgnoredRules that names the setting
 * and holds yields a note that the sky ignores it; otherwise each number outside the element's
 * minimum to maximum gets a note with the value the sky uses instead, taken from kOutsideRange.
 * Settings gives the rules read access to the description, the container and the given ids by
 * lower-case name. AssignmentText and ValueTheSkyUses are also used on their own to render a
 * "name=value" text and to find the value in force.
 */
#include "host/setting_notes.h"

#include <algorithm>
#include <cmath>

#include "host/parameter_text.h"
#include "model/astronomy.h"

namespace standin {
namespace {

// ---- values outside the panel's range ----

using UsedValueFn = double (*)(double value, double minimum, double maximum);

double AsItIs(double value, double, double) {
    return value;
}
// For a range of 0 to 1, 1.4 gives 1 and -0.2 gives 0.
double Clamped(double value, double minimum, double maximum) {
    return std::clamp(value, minimum, maximum);
}
// Below the range the sky takes the minimum; above it the value as it is.
double RaisedToMinimum(double value, double minimum, double) {
    return std::max(value, minimum);
}
// Only 1 selects the manual sun, the astronomical moon and the final quality.
double NotOne(double, double, double) {
    return 0.0;
}
// A code other than 0, 2 and 3 gives 2048 pixels, as 1 does.
double ResolutionCode(double, double, double) {
    // Only reached for codes outside the range; RangeNote shows 1 through ChoiceText, so the note
    // carries the choice label of code 1.
    return 1.0;
}
// Years outside the lunar series' span compute the moon for 2026.
double MoonYear(double, double, double) {
    return 2026.0;
}
// The settings reader replaces an altitude of 0 or less by 9000 m; the sheet stage raises the
// rest to 3000 m.
double StreakSheetAltitude(double value, double minimum, double) {
    return value <= 0.0 ? 900000.0 : std::max(value, minimum);
}

// Which side of the range a row's remark applies to; kNone never matches, because RangeNote asks
// only for kBelow or kAbove.
enum class Side { kNone, kBelow, kAbove };

// One row per range-checked setting: symbol without kSymbolPrefix, and the function turning an
// out-of-range value and the bounds into the value the sky uses.
struct OutsideRange {
    const char* symbol;
    UsedValueFn used;
    // A clause for values on that side, where the sky limits what the value drives further on.
    Side remarkSide = Side::kNone;
    const char* remarkEnglish = nullptr;
    const char* remarkGerman = nullptr;
};

// A symbol with no row here makes ValueTheSkyUses return nothing, and its note then stops after
// the range.
const OutsideRange kOutsideRange[] = {
    {"SUN_MODE", NotOne},
    {"HOUR", AsItIs},
    {"MONTH", Clamped},
    {"DAY", Clamped},
    {"YEAR", MoonYear},
    {"SUN_ELEVATION", AsItIs},
    {"SUN_AZIMUTH", AsItIs},
    {"CITY", NotOne},  // any index that is not a preset leaves latitude and longitude
    {"LATITUDE", AsItIs},
    {"LONGITUDE", AsItIs},
    {"ROTATION", AsItIs},
    {"BRIGHTNESS", RaisedToMinimum},
    {"SUN_INTENSITY", RaisedToMinimum},
    {"SUN_SIZE", RaisedToMinimum},
    {"HAZE", RaisedToMinimum},
    {"HORIZON_ENLARGEMENT", RaisedToMinimum},
    {"NIGHT_BOOST", RaisedToMinimum},
    {"STAR_BRIGHTNESS", RaisedToMinimum},
    {"STAR_MAP_BRIGHTNESS", RaisedToMinimum},
    {"MOON_MODE", NotOne},
    {"MOON_PHASE", Clamped},
    {"MOON_ELEVATION", AsItIs},
    {"MOON_AZIMUTH", AsItIs},
    {"MOON_SIZE", RaisedToMinimum},
    {"MOON_BRIGHTNESS", RaisedToMinimum},
    {"GROUND_COLOR", AsItIs},
    {"RESOLUTION", ResolutionCode},
    {"QUALITY", NotOne},
    {"CLOUD_COVER", Clamped},
    {"CLOUD_BASE_HEIGHT", AsItIs, Side::kBelow, "the cloud base stays at or above the ground",
     "die Wolkenuntergrenze bleibt am oder über dem Boden"},
    {"CLOUD_THICKNESS", AsItIs, Side::kBelow, "the layer stays at least 50m thick",
     "die Schicht bleibt mindestens 50m dick"},
    {"CLOUD_DENSITY", RaisedToMinimum},
    {"CLOUD_SCALE", RaisedToMinimum},
    {"SHAFT_STRENGTH", RaisedToMinimum},
    {"WIND_DIRECTION", AsItIs},
    {"WIND_STRENGTH", RaisedToMinimum},
    {"EVOLUTION_SPEED", AsItIs},
    {"TIME_LAPSE", RaisedToMinimum},
    {"UPPER_COVER", Clamped},
    {"UPPER_ALTITUDE", AsItIs, Side::kBelow,
     "the upper layer stays at least 300m above the main layer's top",
     "die obere Schicht bleibt mindestens 300m über der Oberkante der Hauptschicht"},
    {"CELL_COVER", Clamped, Side::kAbove,
     "the dimming of the ground's sunlight follows it up to 1.25",
     "die Abschattung des Bodens folgt ihm bis 1.25"},
    {"STREAK_SHEET_COVER", Clamped},
    {"STREAK_SHEET_ALTITUDE", StreakSheetAltitude},
    {"RIPPLE_SHEET_COVER", Clamped},
    {"THICK_SHEET_COVER", Clamped},
    {"THICK_SHEET_ALTITUDE", Clamped},
    {"STORM", Clamped},
    {"RAIN", Clamped},
    // Above 120 flashes per minute every half-second slot holds a flash.
    {"LIGHTNING_RATE", Clamped},
    {"LIGHTNING_INTENSITY", RaisedToMinimum},
    {"LIGHTNING_TYPE", NotOne},  // 0, or any value but 1 to 3: the random mix
    {"FLASH_INTENSITY", Clamped},
    {"FLASH_AZIMUTH", AsItIs},
    {"FLASH_DISTANCE", RaisedToMinimum},
    {"AURORA_ACTIVITY", Clamped},
    {"AURORA_BRIGHTNESS", RaisedToMinimum},
    {"AURORA_SPEED", RaisedToMinimum},
};

// Linear search that matches kSymbolPrefix plus the row's symbol against the full element symbol;
// null when no row matches.
const OutsideRange* FindOutsideRange(const DescriptionElement& e) {
    for (const OutsideRange& r : kOutsideRange) {
        if (e.symbol == std::string(kSymbolPrefix) + r.symbol) return &r;
    }
    return nullptr;
}

// ---- the values in force ----

class Settings {
  public:
    // Holds references only, so it must not outlive the description, container and given set
    // passed in.
    Settings(const HostDescription& d, const HostContainer& c, const std::set<int32_t>& given,
             bool german)
        : d_(d), c_(c), given_(given), german_(german) {}

    // Takes a lower-case setting name, upper-cases it and adds kSymbolPrefix; the first element
    // with that symbol wins, null when none.
    const DescriptionElement* Element(const std::string& name) const {
        for (const DescriptionElement& e : d_.elements) {
            if (e.symbol == kSymbolPrefix + Upper(name)) return &e;
        }
        return nullptr;
    }
    // Null both for an unknown name and for an element the container has no value for.
    const HostValue* Value(const std::string& name) const {
        const DescriptionElement* e = Element(name);
        if (e == nullptr) return nullptr;
        const auto found = c_.values.find(e->id);
        return found != c_.values.end() ? &found->second : nullptr;
    }
    // A number, bool or int32 as a double; an absent value reads as 0, as the reader has it.
    double Number(const std::string& name) const {
        const HostValue* v = Value(name);
        if (v == nullptr) return 0.0;
        // Bool and int32 values are both read from the integer field, so false reads as 0 and true
        // as its stored integer.
        return v->type == VALUETYPE_FLOAT ? v->real : v->integer;
    }
    bool Given(const std::string& name) const {
        const DescriptionElement* e = Element(name);
        // An element missing from the description is never given.
        return e != nullptr && given_.count(e->id) != 0;
    }
    // An unknown name comes back bare; a known one without a value comes back as "name=(none)" or
    // "name=(keine)".
    std::string Assignment(const std::string& name) const {
        const DescriptionElement* e = Element(name);
        const HostValue* v = Value(name);
        if (e == nullptr) return name;
        return v != nullptr ? AssignmentText(*e, *v, german_)
                            : name + (german_ ? "=(keine)" : "=(none)");
    }
    bool German() const { return german_; }

  private:
    const HostDescription& d_;
    const HostContainer& c_;
    const std::set<int32_t>& given_;
    bool german_;
};

// ---- settings that another setting makes the sky ignore ----

struct IgnoredRule {
    // Lower-case names of the settings the rule can ignore.
    std::vector<const char*> ignored;
    // Whether the sky ignores them; null: while none of the settings in because is above 0.
    bool (*inForce)(const Settings&);
    std::vector<const char*> because;  // the settings whose values make it so
    const char* fixEnglish;
    const char* fixGerman;

    // Without inForce the rule holds only if every setting in because is 0 or less; for lightning,
    // cloud_cover 0, upper_cover 0 and cell_cover 0.3 make cell_cover above 0, so the rule does
    // not hold.
    bool Holds(const Settings& s) const {
        if (inForce != nullptr) return inForce(s);
        return std::none_of(because.begin(), because.end(),
                            [&](const char* name) { return s.Number(name) > 0.0; });
    }
};

// The first rule that holds names the reason for a setting; later ones are not shown for it.
const IgnoredRule kIgnoredRules[] = {
    {{"moon_mode", "moon_phase", "moon_elevation", "moon_azimuth", "moon_size", "moon_brightness",
      "moon_map", "year"},
     [](const Settings& s) { return s.Number("moon_enabled") == 0.0; },
     {"moon_enabled"},
     "set moon_enabled=true",
     "moon_enabled=true setzen"},
    {{"sun_elevation", "sun_azimuth"},
     [](const Settings& s) { return s.Number("sun_mode") != 1.0; },
     {"sun_mode"},
     "set sun_mode=1",
     "sun_mode=1 setzen"},
    {{"moon_elevation", "moon_azimuth", "moon_phase"},
     [](const Settings& s) { return s.Number("moon_mode") == 1.0; },
     {"moon_mode"},
     "set moon_mode=0",
     "moon_mode=0 setzen"},
    // Only the astronomical moon depends on the year.
    {{"year"},
     [](const Settings& s) { return s.Number("moon_mode") != 1.0; },
     {"moon_mode"},
     "set moon_mode=1",
     "moon_mode=1 setzen"},
    {{"latitude", "longitude"},
     [](const Settings& s) {
         // Indices 1 to kCityPresetCount are presets that supply their own coordinates; 0 or any
         // other index leaves latitude and longitude in use.
         const double city = s.Number("city");
         return city >= 1.0 && city <= helio::kCityPresetCount;
     },
     {"city"},
     "set city=0",
     "city=0 setzen"},
    // Lightning exists only inside the volumetric cloud layer.
    {{"lightning_rate", "lightning_intensity", "lightning_type", "bolts_enabled", "flash_intensity",
      "flash_azimuth", "flash_distance"},
     nullptr,
     {"cloud_cover", "upper_cover", "cell_cover"},
     "lightning lives in the cloud layer: set cloud_cover above 0",
     "Blitze gibt es nur in der Wolkenschicht: cloud_cover über 0 setzen"},
    {{"cloud_base_height", "cloud_thickness", "cloud_density", "shaft_strength", "upper_altitude",
      "storm", "rain", "quality", "gpu_clouds"},
     nullptr,
     {"cloud_cover", "upper_cover", "cell_cover"},
     "set cloud_cover above 0",
     "cloud_cover über 0 setzen"},
    {{"flash_azimuth", "flash_distance"},
     nullptr,
     {"flash_intensity"},
     "set flash_intensity above 0",
     "flash_intensity über 0 setzen"},
    {{"lightning_intensity", "lightning_type", "bolts_enabled"},
     nullptr,
     {"lightning_rate", "flash_intensity"},
     "set lightning_rate or flash_intensity above 0",
     "lightning_rate oder flash_intensity über 0 setzen"},
    {{"streak_sheet_altitude"},
     nullptr,
     {"streak_sheet_cover", "ripple_sheet_cover"},
     "set streak_sheet_cover or ripple_sheet_cover above 0",
     "streak_sheet_cover oder ripple_sheet_cover über 0 setzen"},
    {{"thick_sheet_altitude"},
     nullptr,
     {"thick_sheet_cover"},
     "set thick_sheet_cover above 0",
     "thick_sheet_cover über 0 setzen"},
    {{"aurora_brightness", "aurora_speed"},
     nullptr,
     {"aurora_activity"},
     "set aurora_activity above 0",
     "aurora_activity über 0 setzen"},
    {{"star_map_brightness"},
     [](const Settings& s) {
         // An absent value and an empty file name both count as no star map.
         const HostValue* map = s.Value("star_map");
         return map == nullptr || map->text.empty();
     },
     {"star_map"},
     "set star_map=FILE",
     "star_map=DATEI setzen"},
};

// Joins names with ", " and the last pair with " and " (" und "): three names give "a=…, b=… and
// c=…", two give "a=… and b=…", one gives no separator.
std::string JoinedAssignments(const Settings& s, const std::vector<const char*>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? (s.German() ? " und " : " and ") : ", ";
        text += s.Assignment(names[i]);
    }
    return text;
}

// Names the ignored setting, the values of every setting in because, and the rule's fix, e.g.
// "year is ignored while moon_mode=…; set moon_mode=1".
std::string IgnoredNote(const Settings& s, const std::string& name, const IgnoredRule& rule) {
    const std::string because = JoinedAssignments(s, rule.because);
    if (s.German()) {
        return name + " wird nicht verwendet, solange " + because + " gilt; " + rule.fixGerman;
    }
    return name + " is ignored while " + because + "; " + rule.fixEnglish;
}

// ---- the notes on range ----

// An int32 setting as its digits (city=2147483647, not 2.14748e+09); any other number as a user
// types it.
std::string ValueText(const DescriptionElement& e, double value) {
    // Below 9e15 every whole double is exact and fits long long, so the cast keeps all digits;
    // fractions or larger values fall back to ShownValueText.
    if (e.kind == "int32" && value == std::trunc(value) && std::fabs(value) < 9e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return ShownValueText(value, e.unit);
}

// Callers must have checked that both bounds are set before dereferencing them here.
std::string RangeText(const DescriptionElement& e, bool german) {
    return ValueText(e, *e.minimum) + (german ? " bis " : " to ") + ValueText(e, *e.maximum);
}

// For a cycle in its range the label is the choice at value minus minimum: minimum 0 and value 2
// give choices[2] in brackets.
std::string ChoiceText(const DescriptionElement& e, double value) {
    std::string text = ValueText(e, value);
    if (e.cycle && value >= *e.minimum && value <= *e.maximum) {
        text += " (" + e.choices[static_cast<size_t>(value - *e.minimum)] + ")";
    }
    return text;
}

// The note for one number of a given setting, or nothing when it lies in the range.
std::string RangeNote(const DescriptionElement& e, const std::string& shown, double value,
                      bool german) {
    // Example: CELL_COVER above its maximum is Clamped to the maximum, giving "… is outside the
    // range …; the sky uses <maximum>", then its kAbove remark in brackets.
    const bool below = value < *e.minimum;
    const bool above = value > *e.maximum;
    if (!below && !above) return "";
    const std::optional<double> used = ValueTheSkyUses(e, value);
    std::string text = shown +
                       (german ? " liegt außerhalb des Bereichs " : " is outside the range ") +
                       RangeText(e, german);
    // A setting with no kOutsideRange row reports only that it is outside the range.
    if (!used) return text;
    text += "; ";
    // AsItIs rows and RaisedToMinimum above the range return the value unchanged, which takes this
    // branch.
    if (*used == value) {
        text += german ? "der Himmel verwendet den Wert unverändert" : "the sky uses it as it is";
    } else {
        // Unitless settings go through ChoiceText so a code shows its label; others are shown with
        // their unit.
        text += (german ? "der Himmel verwendet " : "the sky uses ") +
                (e.unit.empty() ? ChoiceText(e, *used) : ShownValueText(*used, e.unit));
    }
    const OutsideRange* rule = FindOutsideRange(e);
    if (rule != nullptr && rule->remarkSide == (below ? Side::kBelow : Side::kAbove)) {
        text += std::string(" (") + (german ? rule->remarkGerman : rule->remarkEnglish) + ")";
    }
    return text;
}

// Vectors check each of x, y and z against the same bounds and give one note per component outside
// them; types other than vector, float and int32 give none.
std::vector<std::string> RangeNotes(const DescriptionElement& e, const HostValue& v, bool german) {
    std::vector<std::string> notes;
    // Without both bounds there is no range, so no note.
    if (!e.minimum || !e.maximum) return notes;
    const std::string name = SettingName(e);
    if (v.type == VALUETYPE_VECTOR) {
        const char* const components[] = {"x", "y", "z"};
        const double values[] = {v.vector.x, v.vector.y, v.vector.z};
        for (int i = 0; i < 3; ++i) {
            std::string note = RangeNote(
                e, name + "." + components[i] + "=" + NumberText(values[i]), values[i], german);
            if (!note.empty()) notes.push_back(std::move(note));
        }
        return notes;
    }
    if (v.type != VALUETYPE_FLOAT && v.type != VALUETYPE_INT32) return notes;
    const double value = v.type == VALUETYPE_FLOAT ? v.real : v.integer;
    std::string note = RangeNote(e, name + "=" + ValueText(e, value), value, german);
    if (!note.empty()) notes.push_back(std::move(note));
    return notes;
}

}  // namespace

// Strips kSymbolPrefix only when the symbol starts with it, then lower-cases; other symbols are
// only lower-cased.
std::string SettingName(const DescriptionElement& e) {
    return Lower(e.symbol.rfind(kSymbolPrefix, 0) == 0
                     ? e.symbol.substr(std::char_traits<char>::length(kSymbolPrefix))
                     : e.symbol);
}

// A setting without both bounds, or inside them, is used as it is; outside them its kOutsideRange
// row decides, and an unlisted symbol gives no value.
std::optional<double> ValueTheSkyUses(const DescriptionElement& e, double value) {
    if (!e.minimum || !e.maximum || (value >= *e.minimum && value <= *e.maximum)) return value;
    const OutsideRange* rule = FindOutsideRange(e);
    if (rule == nullptr) return std::nullopt;
    return rule->used(value, *e.minimum, *e.maximum);
}

std::string AssignmentText(const DescriptionElement& e, const HostValue& value, bool german) {
    const std::string name = SettingName(e);
    switch (value.type) {
        case VALUETYPE_FLOAT:
            return name + "=" + ShownValueText(value.real, e.unit);
        case VALUETYPE_INT32: {
            // For a preset city, dropping the last character removes the bracket that closes the
            // label, so the text becomes "city=N (label, latitude …, longitude …)".
            std::string text = name + "=" + ChoiceText(e, value.integer);
            double latitude = 0.0;
            double longitude = 0.0;
            if (e.symbol == "HELIOSCAPE_CITY" &&
                helio::CityPreset(value.integer, latitude, longitude)) {
                text.pop_back();
                text += (german ? ", Breite " : ", latitude ") + ShownValueText(latitude, "angle") +
                        (german ? ", Länge " : ", longitude ") +
                        ShownValueText(longitude, "angle") + ")";
            }
            return text;
        }
        case VALUETYPE_BOOL:
            // Bools are stored in the integer field; any non-zero value prints as true.
            return name + "=" + (value.integer != 0 ? "true" : "false");
        case VALUETYPE_VECTOR:
            return name + "=" + NumberText(value.vector.x) + "," + NumberText(value.vector.y) +
                   "," + NumberText(value.vector.z);
        default:
            // Strings, file names and any other type print their text, or "(none)" / "(keine)"
            // when it is empty.
            return name + "=" + (value.text.empty() ? (german ? "(keine)" : "(none)") : value.text);
    }
}

std::vector<std::string> SettingNotes(const HostDescription& description,
                                      const HostContainer& values, const std::set<int32_t>& given,
                                      bool german) {
    const Settings settings(description, values, given, german);
    std::vector<std::string> notes;
    for (const DescriptionElement& e : description.elements) {
        // Only settings the user gave get notes; defaults are never reported.
        if (given.count(e.id) == 0) continue;
        const std::string name = SettingName(e);
        const IgnoredRule* ignoredBy = nullptr;
        for (const IgnoredRule& rule : kIgnoredRules) {
            const bool names =
                std::find(rule.ignored.begin(), rule.ignored.end(), name) != rule.ignored.end();
            if (names && rule.Holds(settings)) {
                ignoredBy = &rule;
                break;
            }
        }
        // An ignored setting gets only the ignored note, with no range note, since its value has
        // no effect.
        if (ignoredBy != nullptr) {
            notes.push_back(IgnoredNote(settings, name, *ignoredBy));
            continue;
        }
        const auto found = values.values.find(e.id);
        // A given setting the container holds no value for gets no range note.
        if (found == values.values.end()) continue;
        // The notes of one setting keep their order, so vector components follow x, y, z.
        for (std::string& note : RangeNotes(e, found->second, german)) notes.push_back(note);
    }
    return notes;
}

}  // namespace standin
