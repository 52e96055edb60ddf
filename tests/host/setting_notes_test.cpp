/*
 * Tests SettingNotes, which produces messages about the settings a user gave: settings that have
 * no effect under other settings in force, and values outside their range together with the value
 * the sky uses instead. Each case resolves the fixed defaults and then the user's line into one
 * HostContainer, so the user's values replace the defaults, while only the ids from the user's
 * line are handed to SettingNotes. The expected notes are compared as whole ordered lists, and
 * that order is not the order of the given line (moon_phase comes before moon_elevation). The
 * German test reuses the same path with the second loaded resource, and a last test checks
 * ValueTheSkyUses against every ranged element of the description.
 */
#include "host/setting_notes.h"

#include <gtest/gtest.h>

#include <sstream>

#include "host/host_resource.h"
#include "host/sky_commands.h"

namespace standin {
namespace {

// The values of a fresh shader that the notes depend on (its defaults), then the user's.
constexpr const char* kDefaults =
    "sun_mode=0 moon_mode=1 moon_enabled=true city=1 latitude=53.87deg longitude=10.69deg"
    " cloud_cover=0.3 upper_cover=0 cell_cover=0 lightning_rate=0 flash_intensity=0"
    " streak_sheet_cover=0 ripple_sheet_cover=0 thick_sheet_cover=0 aurora_activity=0";

// Splits a line at whitespace into name/value pairs, cutting each word at its first '=' so a value
// may hold commas: ground_color=2,0.5,-1 gives name ground_color and value 2,0.5,-1.
std::vector<ParameterSetting> Settings(const std::string& line) {
    std::vector<ParameterSetting> settings;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
        const size_t eq = w.find('=');
        settings.push_back({w.substr(0, eq), w.substr(eq + 1)});
    }
    return settings;
}

// Loads the resource folder once per language, English at index 0 and German at index 1; Notes
// picks by that index, so the order of the language list matters.
class SettingNotesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* language : {"en-US", "de-DE"}) {
            std::string error;
            // ASSERT_TRUE in SetUp ends SetUp at once and fails the test, printing the loader's
            // error, so no test body runs with a missing language.
            auto resource = LoadResourceFolder(HELIO_RESOURCE_DIR, std::string(language), error);
            ASSERT_TRUE(resource) << error;
            resources.push_back(std::move(resource));
        }
    }

    // Builds the state the notes see: defaults first, then the user's line on top, with ids
    // holding only what the user's line resolved. For "flash_azimuth=90deg", ids holds
    // flash_azimuth alone, yet the expected note names flash_intensity=0, which comes from the
    // defaults.
    std::vector<std::string> Notes(const std::string& given, bool german = false) {
        // Only the first description of the chosen resource is used.
        const HostDescription& d = resources[german ? 1 : 0]->descriptions.front();
        HostContainer container;
        std::set<int32_t> ids;
        std::string error;
        // The defaults pass must run first so that the user's values overwrite them in
        // container.values.
        for (const bool user : {false, true}) {
            std::vector<std::pair<int32_t, HostValue>> values;
            // EXPECT rather than ASSERT, so a line that fails to resolve is reported and the notes
            // are still compared.
            EXPECT_TRUE(ResolveSettings(d, Settings(user ? given : kDefaults), values, error))
                << error;
            for (const auto& [id, value] : values) {
                container.values[id] = value;
                if (user) ids.insert(id);
            }
        }
        return SettingNotes(d, container, ids, german);
    }

    // Owned resources, English at index 0 and German at index 1, filled by SetUp.
    std::vector<std::unique_ptr<HostResource>> resources;
};

// One test line and its expected notes in order; an empty list means the line must give no note.
struct NoteCase {
    const char* given;
    std::vector<std::string> notes;
};

TEST_F(SettingNotesTest, IgnoredSettingsNameWhatIsInForceAndWhatToChange) {
    // Cases mostly come in pairs: a setting that is ignored under the defaults, then the same
    // setting with the controlling setting changed so that the note disappears. For example,
    // sun_elevation is ignored under the default sun_mode=0 but gives no note with sun_mode=1.
    const NoteCase cases[] = {
        {"sun_elevation=30deg",
         {"sun_elevation is ignored while sun_mode=0 (astronomical); set sun_mode=1"}},
        {"sun_mode=1 sun_elevation=30deg sun_azimuth=90deg", {}},
        {"moon_elevation=10deg moon_phase=0.5",
         {"moon_phase is ignored while moon_mode=1 (astronomical); set moon_mode=0",
          "moon_elevation is ignored while moon_mode=1 (astronomical); set moon_mode=0"}},
        {"moon_mode=0 moon_azimuth=90deg", {}},
        {"moon_mode=0 year=2000", {"year is ignored while moon_mode=0 (manual); set moon_mode=1"}},
        // Without a moon every moon setting is ignored, whatever its mode.
        {"moon_enabled=off moon_size=2 moon_elevation=10deg",
         {"moon_elevation is ignored while moon_enabled=false; set moon_enabled=true",
          "moon_size is ignored while moon_enabled=false; set moon_enabled=true"}},
        {"latitude=69deg",
         {"latitude is ignored while city=1 (Lübeck, latitude 53.87deg, longitude 10.69deg); "
          "set city=0"}},
        {"city=29 longitude=0",
         {"longitude is ignored while city=29 (Tromsø, latitude 69.65deg, longitude 18.96deg); "
          "set city=0"}},
        {"city=0 latitude=69deg longitude=18deg", {}},
        // An index that is no preset leaves latitude and longitude in force.
        {"city=99 latitude=69deg",
         {"city=99 is outside the range 0 to 31; the sky uses 0 (none: latitude and longitude)"}},
        {"cloud_cover=0 flash_intensity=1 lightning_rate=6",
         {"lightning_rate is ignored while cloud_cover=0, upper_cover=0 and cell_cover=0; "
          "lightning lives in the cloud layer: set cloud_cover above 0",
          "flash_intensity is ignored while cloud_cover=0, upper_cover=0 and cell_cover=0; "
          "lightning lives in the cloud layer: set cloud_cover above 0"}},
        {"cloud_cover=0 cell_cover=0.2 flash_intensity=1", {}},
        {"cloud_cover=0 storm=0.5",
         {"storm is ignored while cloud_cover=0, upper_cover=0 and cell_cover=0; "
          "set cloud_cover above 0"}},
        {"flash_azimuth=90deg",
         {"flash_azimuth is ignored while flash_intensity=0; set flash_intensity above 0"}},
        {"lightning_type=2",
         {"lightning_type is ignored while lightning_rate=0 and flash_intensity=0; "
          "set lightning_rate or flash_intensity above 0"}},
        {"lightning_rate=6 lightning_type=2 bolts_enabled=off", {}},
        {"streak_sheet_altitude=5000m",
         {"streak_sheet_altitude is ignored while streak_sheet_cover=0 and ripple_sheet_cover=0; "
          "set streak_sheet_cover or ripple_sheet_cover above 0"}},
        {"ripple_sheet_cover=0.4 streak_sheet_altitude=5000m", {}},
        {"thick_sheet_altitude=3000m",
         {"thick_sheet_altitude is ignored while thick_sheet_cover=0; "
          "set thick_sheet_cover above 0"}},
        {"aurora_speed=2",
         {"aurora_speed is ignored while aurora_activity=0; set aurora_activity above 0"}},
        {"star_map_brightness=2",
         {"star_map_brightness is ignored while star_map=(none); set star_map=FILE"}},
        {"star_map=/maps/stars.png star_map_brightness=2", {}},
    };
    // Streaming c.given names the failing line, since a single test runs every case.
    for (const NoteCase& c : cases) EXPECT_EQ(Notes(c.given), c.notes) << c.given;
}

// Shows the three outcomes for a value outside its range: it is clamped to the nearer bound
// (cloud_cover=5 gives 1), replaced by a fixed value (year=1800 gives 2026, resolution=7 gives 1),
// or used unchanged (hour=25).
TEST_F(SettingNotesTest, ValuesOutsideTheRangeGiveTheValueTheSkyUses) {
    // Vector settings are checked per component: in ground_color=2,0.5,-1 only x and z get notes,
    // because y=0.5 lies inside 0 to 1. A line such as sun_mode=2 sun_azimuth=90deg gets both a
    // range note and an ignored note.
    const NoteCase cases[] = {
        {"cloud_cover=5", {"cloud_cover=5 is outside the range 0 to 1; the sky uses 1"}},
        {"cloud_cover=-1", {"cloud_cover=-1 is outside the range 0 to 1; the sky uses 0"}},
        {"aurora_activity=20", {"aurora_activity=20 is outside the range 0 to 9; the sky uses 9"}},
        {"month=13 hour=25",
         {"hour=25 is outside the range 0 to 24; the sky uses it as it is",
          "month=13 is outside the range 1 to 12; the sky uses 12"}},
        {"day=0", {"day=0 is outside the range 1 to 31; the sky uses 1"}},
        {"year=1800", {"year=1800 is outside the range 1900 to 2100; the sky uses 2026"}},
        {"sun_mode=1 sun_elevation=100deg",
         {"sun_elevation=100deg is outside the range -90deg to 90deg; the sky uses it as it is"}},
        {"sun_mode=2 sun_azimuth=90deg",
         {"sun_mode=2 is outside the range 0 to 1; the sky uses 0 (astronomical)",
          "sun_azimuth is ignored while sun_mode=2; set sun_mode=1"}},
        {"resolution=7",
         {"resolution=7 is outside the range 0 to 3; the sky uses 1 (2048 x 1024)"}},
        {"quality=2", {"quality=2 is outside the range 0 to 1; the sky uses 0 (standard)"}},
        {"lightning_type=5 lightning_rate=600",
         {"lightning_rate=600 is outside the range 0 to 120; the sky uses 120",
          "lightning_type=5 is outside the range 0 to 3; the sky uses 0 (random mix)"}},
        {"night_boost=0.5", {"night_boost=0.5 is outside the range 1 to 100000; the sky uses 1"}},
        {"sun_size=0", {"sun_size=0 is outside the range 0.05 to 10; the sky uses 0.05"}},
        {"haze=30", {"haze=30 is outside the range 0 to 10; the sky uses it as it is"}},
        {"wind_strength=-3", {"wind_strength=-3 is outside the range 0 to 12; the sky uses 0"}},
        {"flash_intensity=0.5 flash_distance=100m",
         {"flash_distance=100m is outside the range 500m to 150000m; the sky uses 500m"}},
        {"thick_sheet_cover=2 thick_sheet_altitude=1000m",
         {"thick_sheet_cover=2 is outside the range 0 to 1; the sky uses 1",
          "thick_sheet_altitude=1000m is outside the range 2000m to 8000m; the sky uses 2000m"}},
        {"streak_sheet_cover=0.5 streak_sheet_altitude=-5m",
         {"streak_sheet_altitude=-5m is outside the range 3000m to 15000m; the sky uses 9000m"}},
        {"streak_sheet_cover=0.5 streak_sheet_altitude=1000m",
         {"streak_sheet_altitude=1000m is outside the range 3000m to 15000m; the sky uses 3000m"}},
        {"cloud_thickness=10m",
         {"cloud_thickness=10m is outside the range 50m to 10000m; the sky uses it as it is (the "
          "layer stays at least 50m thick)"}},
        {"cell_cover=3",
         {"cell_cover=3 is outside the range 0 to 1; the sky uses 1 (the dimming of the ground's "
          "sunlight follows it up to 1.25)"}},
        {"ground_color=2,0.5,-1",
         {"ground_color.x=2 is outside the range 0 to 1; the sky uses it as it is",
          "ground_color.z=-1 is outside the range 0 to 1; the sky uses it as it is"}},
        // Whole numbers stay whole at the int32 limits.
        {"city=2147483647",
         {"city=2147483647 is outside the range 0 to 31; the sky uses 0 (none: latitude and "
          "longitude)"}},
        {"year=-2147483648 month=2147483647",
         {"month=2147483647 is outside the range 1 to 12; the sky uses 12",
          "year=-2147483648 is outside the range 1900 to 2100; the sky uses 2026"}},
        {"sun_mode=-2147483648 sun_azimuth=90deg",
         {"sun_mode=-2147483648 is outside the range 0 to 1; the sky uses 0 (astronomical)",
          "sun_azimuth is ignored while sun_mode=-2147483648; set sun_mode=1"}},
        {"resolution=2147483647",
         {"resolution=2147483647 is outside the range 0 to 3; the sky uses 1 (2048 x 1024)"}},
        // An angle too large for degrees is shown in radians, as given.
        {"rotation=-1e308",
         {"rotation=-1e+308 is outside the range -180deg to 180deg; the sky uses it as it is"}},
        {"sun_mode=1 sun_elevation=1.7e308",
         {"sun_elevation=1.7e+308 is outside the range -90deg to 90deg; the sky uses it as it is"}},
        {"rotation=1e300deg",
         {"rotation=1e+300deg is outside the range -180deg to 180deg; the sky uses it as it is"}},
        // The bounds themselves lie inside.
        {"hour=24 month=12 day=1 cloud_cover=1 aurora_activity=9 sun_mode=1 sun_elevation=-90deg",
         {}},
    };
    // Each failure message carries the given line, as in the first test.
    for (const NoteCase& c : cases) EXPECT_EQ(Notes(c.given), c.notes) << c.given;
}

// Passing true selects the German resource and asks SettingNotes for German text, so the same
// conditions must come out with the German wording.
TEST_F(SettingNotesTest, GermanNotes) {
    // These lines match English cases above, so the German notes follow the same choices of
    // clamping, ignoring and the value used.
    const NoteCase cases[] = {
        {"sun_elevation=30deg",
         {"sun_elevation wird nicht verwendet, solange sun_mode=0 (astronomisch) gilt; "
          "sun_mode=1 setzen"}},
        {"latitude=69deg",
         {"latitude wird nicht verwendet, solange city=1 (Lübeck, Breite 53.87deg, Länge "
          "10.69deg) gilt; city=0 setzen"}},
        {"cloud_cover=0 flash_intensity=1",
         {"flash_intensity wird nicht verwendet, solange cloud_cover=0, upper_cover=0 und "
          "cell_cover=0 gilt; Blitze gibt es nur in der Wolkenschicht: cloud_cover über 0 setzen"}},
        {"cloud_cover=5",
         {"cloud_cover=5 liegt außerhalb des Bereichs 0 bis 1; der Himmel verwendet 1"}},
        {"cloud_cover=-1",
         {"cloud_cover=-1 liegt außerhalb des Bereichs 0 bis 1; der Himmel verwendet 0"}},
        {"aurora_activity=20",
         {"aurora_activity=20 liegt außerhalb des Bereichs 0 bis 9; der Himmel verwendet 9"}},
        {"month=13 hour=25",
         {"hour=25 liegt außerhalb des Bereichs 0 bis 24; der Himmel verwendet den Wert "
          "unverändert",
          "month=13 liegt außerhalb des Bereichs 1 bis 12; der Himmel verwendet 12"}},
        {"city=99",
         {"city=99 liegt außerhalb des Bereichs 0 bis 31; der Himmel verwendet 0 (keine: Breiten- "
          "und Längengrad)"}},
        {"city=2147483647",
         {"city=2147483647 liegt außerhalb des Bereichs 0 bis 31; der Himmel verwendet 0 (keine: "
          "Breiten- und Längengrad)"}},
    };
    // The second argument of Notes selects resources[1] and German text.
    for (const NoteCase& c : cases) EXPECT_EQ(Notes(c.given, true), c.notes) << c.given;
}

// Checks that each element with a range in the English description has a treatment: values just
// past either bound get some value from ValueTheSkyUses, and the minimum itself maps to itself.
TEST_F(SettingNotesTest, EveryRangeOfThePanelHasItsTreatment) {
    for (const DescriptionElement& e : resources[0]->descriptions.front().elements) {
        // Elements without a minimum are skipped; for the others the test dereferences maximum as
        // well, so each element with a minimum is expected to have a maximum too.
        if (!e.minimum) continue;
        // One above the maximum, for example 10 for aurora_activity's range 0 to 9, must yield a
        // value rather than none.
        EXPECT_TRUE(ValueTheSkyUses(e, *e.maximum + 1.0).has_value()) << e.symbol;
        EXPECT_TRUE(ValueTheSkyUses(e, *e.minimum - 1.0).has_value()) << e.symbol;
        // The lower bound is inside the range, so it must come back unchanged.
        EXPECT_EQ(ValueTheSkyUses(e, *e.minimum), *e.minimum) << e.symbol;
    }
}

}  // namespace
}  // namespace standin
