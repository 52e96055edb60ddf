// The host program's notes on values outside the panel's range, held against the plug-in: a
// value below or above the range gives the sky of the value the note says the sky uses, and a
// value the note calls "used as it is" gives another sky than the bound.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "host/host_resource.h"
#include "host/setting_notes.h"
#include "host/sky_commands.h"
#include "model/render.h"
#include "plugin/shader_parameters.h"
#include "tests/plugin/connected_host.h"
#include "tests/support/thread_pool.h"

namespace helio::testing {
namespace {

// Renders are small and animated: 64 x 32 pixels at 10 s, clouds on the CPU.
constexpr int32_t kWidth = 64;
constexpr double kTime = 10.0;
constexpr const char* kBase = "gpu_clouds=false";

// Settings under which a parameter shows in the image at all.
// The discs stand on the centre of pixel (32, 15); refraction lifts them, so they are large.
const std::map<std::string, std::string> kMakesItCount = {
    {"HELIOSCAPE_SUN_ELEVATION", "sun_mode=1"},
    {"HELIOSCAPE_SUN_AZIMUTH", "sun_mode=1"},
    {"HELIOSCAPE_SUN_INTENSITY",
     "sun_mode=1 sun_elevation=2.8125deg sun_azimuth=2.8125deg sun_size=10"},
    {"HELIOSCAPE_SUN_SIZE", "sun_mode=1 sun_elevation=2.8125deg sun_azimuth=2.8125deg"},
    {"HELIOSCAPE_HORIZON_ENLARGEMENT", "sun_mode=1 sun_elevation=2.8125deg sun_azimuth=2.8125deg"},
    {"HELIOSCAPE_MOON_ELEVATION", "moon_mode=0"},
    {"HELIOSCAPE_MOON_AZIMUTH", "moon_mode=0"},
    {"HELIOSCAPE_MOON_PHASE", "moon_mode=0"},
    {"HELIOSCAPE_MOON_SIZE",
     "sun_mode=1 sun_elevation=-30deg moon_mode=0 moon_elevation=2.8125deg "
     "moon_azimuth=2.8125deg"},
    {"HELIOSCAPE_MOON_BRIGHTNESS",
     "sun_mode=1 sun_elevation=-30deg moon_mode=0 moon_elevation=2.8125deg "
     "moon_azimuth=2.8125deg moon_size=10"},
    {"HELIOSCAPE_LATITUDE", "city=0"},
    {"HELIOSCAPE_LONGITUDE", "city=0 aurora_activity=6"},
    {"HELIOSCAPE_STAR_BRIGHTNESS", "sun_mode=1 sun_elevation=-30deg"},
    {"HELIOSCAPE_NIGHT_BOOST", "sun_mode=1 sun_elevation=-30deg"},
    // The storm moves base and thickness, so that the layer's own floors do not bind.
    {"HELIOSCAPE_CLOUD_BASE_HEIGHT", "storm=0.5"},
    {"HELIOSCAPE_CLOUD_THICKNESS", "storm=0.5"},
    // A thin, low main layer, which the upper layer is kept 300 m above.
    {"HELIOSCAPE_UPPER_ALTITUDE",
     "cloud_cover=0 upper_cover=0.6 cloud_base_height=300m cloud_thickness=50m"},
    {"HELIOSCAPE_STREAK_SHEET_ALTITUDE", "streak_sheet_cover=0.6"},
    {"HELIOSCAPE_THICK_SHEET_ALTITUDE", "thick_sheet_cover=0.6"},
    {"HELIOSCAPE_AURORA_BRIGHTNESS", "aurora_activity=6"},
    {"HELIOSCAPE_AURORA_SPEED", "aurora_activity=6"},
    {"HELIOSCAPE_LIGHTNING_INTENSITY", "flash_intensity=0.8"},
    {"HELIOSCAPE_LIGHTNING_TYPE", "flash_intensity=0.8"},
    {"HELIOSCAPE_FLASH_AZIMUTH", "flash_intensity=0.8"},
    {"HELIOSCAPE_FLASH_DISTANCE", "flash_intensity=0.8"},
};

// Values used as they are whose effect the small renders do not show: a star map brightness
// without a map, a flash farther than 150 km.
bool ShowsInTheRender(const std::string& symbol, bool above) {
    return symbol != "HELIOSCAPE_STAR_MAP_BRIGHTNESS" &&
           !(symbol == "HELIOSCAPE_FLASH_DISTANCE" && above);
}

// One claim of a note: the settings of a value outside the range and of the value the sky is
// said to use (or of the bound, for a value used as it is).
struct Claim {
    std::string symbol;
    double value;
    SkySettings given;
    SkySettings other;
    bool same;  // the note says: same sky
    bool shows;
};

class SettingNotesRender : public ConnectedHost {
  protected:
    void SetUp() override {
        ASSERT_EQ(Connect(), ENTRYRESULT_OK);
        std::string error;
        resource = standin::LoadResourceFolder(HELIO_RESOURCE_DIR, std::string("en-US"), error);
        ASSERT_TRUE(resource) << error;
    }

    const HostDescription& Description() const { return resource->descriptions.front(); }

    // The defaults, then the settings of line, then the one value.
    SkySettings Read(const std::string& line, const DescriptionElement* e, double value) {
        HostContainer* container = AllocContainer();
        EXPECT_TRUE(WriteParameterDefaults(container));
        std::vector<standin::ParameterSetting> settings;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            settings.push_back({w.substr(0, w.find('=')), w.substr(w.find('=') + 1)});
        }
        std::vector<std::pair<int32_t, HostValue>> values;
        std::string error;
        EXPECT_TRUE(standin::ResolveSettings(Description(), settings, values, error)) << error;
        for (const auto& [id, v] : values) container->values[id] = v;
        if (e != nullptr) {
            HostValue& v = container->values[e->id];
            v.type = e->kind == "int32" ? VALUETYPE_INT32 : VALUETYPE_FLOAT;
            v.integer = static_cast<int32_t>(value);
            v.real = value;
        }
        SkySettings s = ReadSkySettings(container, kTime);
        FreeContainer(container);
        return s;
    }

    static PixelBuffer Render(SkySettings s) {
        s.resolution = kWidth;
        SkyImage image;
        EXPECT_TRUE(RenderSkyImage(s, image, ThreadPool::Shared().AsParallelFor()));
        return image.pixels;
    }

    // Whether the two settings give the same sky: equal records, else equal pixels.
    static bool SameSky(const SkySettings& a, const SkySettings& b) {
        return SkySettingsEqual(a, b) || Render(a) == Render(b);
    }

    // For every number with a range: half the range's width below and above it.
    std::vector<Claim> Claims() {
        std::vector<Claim> claims;
        for (const DescriptionElement& e : Description().elements) {
            if (!e.minimum || e.kind == "vector") continue;
            const double lo = *e.minimum;
            const double hi = *e.maximum;
            const double half = (hi - lo) / 2;
            std::vector<double> outside = {lo - half, hi + half};
            if (e.kind == "int32") outside = {std::floor(lo - half) - 1, std::ceil(hi + half) + 1};
            // Between 0 and the sheet stage's floor the reader keeps the altitude.
            if (e.symbol == "HELIOSCAPE_STREAK_SHEET_ALTITUDE") outside.push_back(100000.0);
            const auto extra = kMakesItCount.find(e.symbol);
            const std::string line =
                std::string(kBase) + " " + (extra != kMakesItCount.end() ? extra->second : "");
            for (const double value : outside) {
                const std::optional<double> used = standin::ValueTheSkyUses(e, value);
                EXPECT_TRUE(used) << e.symbol;
                if (!used) continue;
                const bool same = *used != value;
                // The cells' shading of the ground is clamped only at 1.25 (the note says so).
                const double other = !same ? std::clamp(value, lo, hi)
                                     : e.symbol == "HELIOSCAPE_CELL_COVER" && value > hi ? 1.25
                                                                                         : *used;
                claims.push_back({e.symbol, value, Read(line, &e, value), Read(line, &e, other),
                                  same, ShowsInTheRender(e.symbol, value > hi)});
            }
        }
        return claims;
    }

    std::unique_ptr<HostResource> resource;
};

// The settings reader decides these: the records compare equal, or unequal for a value used as
// it is.
TEST_F(SettingNotesRender, TreatmentsOfTheSettingsReader) {
    const std::set<std::string> decidedByTheReader = {
        "HELIOSCAPE_SUN_MODE",      "HELIOSCAPE_MOON_MODE",
        "HELIOSCAPE_YEAR",          "HELIOSCAPE_CITY",
        "HELIOSCAPE_RESOLUTION",    "HELIOSCAPE_QUALITY",
        "HELIOSCAPE_MONTH",         "HELIOSCAPE_DAY",
        "HELIOSCAPE_HOUR",          "HELIOSCAPE_LATITUDE",
        "HELIOSCAPE_SUN_ELEVATION", "HELIOSCAPE_WIND_STRENGTH",
        "HELIOSCAPE_TIME_LAPSE",    "HELIOSCAPE_STREAK_SHEET_ALTITUDE"};
    std::set<std::string> checked;
    for (const Claim& c : Claims()) {
        if (decidedByTheReader.count(c.symbol) == 0) continue;
        // Only the sheet stage raises an altitude between 0 and 3000 m.
        if (c.symbol == "HELIOSCAPE_STREAK_SHEET_ALTITUDE" && c.value > 0) continue;
        EXPECT_EQ(SkySettingsEqual(c.given, c.other), c.same) << c.symbol << "=" << c.value;
        checked.insert(c.symbol);
    }
    EXPECT_EQ(checked, decidedByTheReader);
}

// Every claim through the sky model: about two hundred renders, minutes in the optimised build.
// Run with --gtest_also_run_disabled_tests after changing a treatment in the host's notes or
// in the sky model.
TEST_F(SettingNotesRender, DISABLED_OutOfRangeValuesRenderAsTheNotesSay) {
    for (const Claim& c : Claims()) {
        if (!c.same && !c.shows) continue;
        EXPECT_EQ(SameSky(c.given, c.other), c.same)
            << c.symbol << "=" << c.value << (c.same ? " should" : " should not")
            << " render as the value it is compared with";
    }
    EXPECT_FALSE(SameSky(Read(std::string(kBase) + " ground_color=2,2,2", nullptr, 0),
                         Read(std::string(kBase) + " ground_color=1,1,1", nullptr, 0)));
}

TEST_F(SettingNotesRender, EveryDefaultLiesInItsRangeAndEveryChoiceHasALabel) {
    HostContainer* container = AllocContainer();
    ASSERT_TRUE(WriteParameterDefaults(container));
    for (const DescriptionElement& e : Description().elements) {
        const auto found = container->values.find(e.id);
        if (!e.minimum || found == container->values.end()) continue;
        const HostValue& v = found->second;
        for (const double x :
             v.type == VALUETYPE_VECTOR
                 ? std::vector<double>{v.vector.x, v.vector.y, v.vector.z}
                 : std::vector<double>{v.type == VALUETYPE_FLOAT ? v.real : v.integer}) {
            EXPECT_GE(x, *e.minimum) << e.symbol;
            EXPECT_LE(x, *e.maximum) << e.symbol;
        }
        if (!e.cycle) continue;
        for (size_t k = 0; k < e.choices.size(); ++k) {
            EXPECT_NE(e.choices[k], std::to_string(static_cast<int>(*e.minimum + k))) << e.symbol;
        }
    }
    FreeContainer(container);
}

}  // namespace
}  // namespace helio::testing
