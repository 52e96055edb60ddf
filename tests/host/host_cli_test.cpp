#include "host/host_cli.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "host/sky_commands.h"
#include "host/terminal_text.h"
#include "model/astronomy.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"
#include "tests/support/hdr_reader.h"

namespace standin {
namespace {

using namespace std::string_literals;

struct LocaleCase {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
};

TEST(LanguageFromLocale, TakesTheFirstSetVariable) {
    for (const LocaleCase& c : {LocaleCase{nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
                                LocaleCase{"", "fr_CH.UTF-8@euro", "de_DE", "fr-CH"},
                                LocaleCase{"en_GB", "de_DE", "de_DE", "en-GB"},
                                LocaleCase{nullptr, nullptr, "C", "en-US"},
                                LocaleCase{nullptr, nullptr, "POSIX", "en-US"},
                                LocaleCase{nullptr, nullptr, nullptr, "en-US"},
                                LocaleCase{"C.UTF-8", nullptr, nullptr, "en-US"}}) {
        EXPECT_EQ(LanguageFromLocale(c.lcAll, c.lcMessages, c.lang), c.expected)
            << (c.lang ? c.lang : "-");
    }
}

TEST(ParseHostOptions, OptionsBeforeTheCommand) {
    HostOptions o;
    std::string error;
    ASSERT_TRUE(ParseHostOptions(
        {"--language", "de-DE", "--threads", "3", "--plugins", "/p", "export", "--language", "x"},
        o, error))
        << error;
    EXPECT_EQ(o.language, std::optional<std::string>("de-DE"));
    EXPECT_FALSE(o.noLanguage);
    EXPECT_EQ(o.threads, 3);
    EXPECT_EQ(o.pluginsFolder, "/p");
    EXPECT_EQ(o.command, "export");
    EXPECT_EQ(o.arguments, (std::vector<std::string>{"--language", "x"}));

    HostOptions none;
    ASSERT_TRUE(ParseHostOptions({"--language", "none", "list"}, none, error));
    EXPECT_TRUE(none.noLanguage);
    EXPECT_FALSE(none.language);
}

TEST(ParseHostOptions, RefusesBadInput) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--language"},
                                                 {"--threads", "many", "list"},
                                                 {"--threads", "-1", "list"},
                                                 {"--colour", "list"}}) {
        HostOptions o;
        std::string error;
        EXPECT_FALSE(ParseHostOptions(args, o, error)) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(error.empty());
    }
}

struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// arguments go through the shell as they are (quote what needs it).
ProgramRun RunProgram(const std::string& arguments) {
    ProgramRun run;
    const helio::testing::TempFolder scratch;
    const std::string errFile = scratch / "stderr";
    const std::string command =
        std::string(HELIO_HOST_PROGRAM) + " " + arguments + " 2>'" + errFile + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::vector<uint8_t> err = helio::testing::ReadBytesFile(errFile);
    run.err.assign(err.begin(), err.end());
    return run;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Degrees to two decimals without trailing zeros, as the presets are given.
std::string FormatDegrees(double radians) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", radians * helio::kRadToDeg);
    std::string t = text;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
}

TEST(HelioscapeHost, ListShowsBannerPluginsAndParameters) {
    const ProgramRun run = RunProgram("--language en-US list");
    ASSERT_EQ(run.exitCode, kExitOk) << run.out;
    EXPECT_EQ(run.out.rfind("Helioscape v1.2.0\n", 0), 0u) << run.out;
    EXPECT_TRUE(Has(run.out, "shader      1074648  Helioscape\n"));
    EXPECT_TRUE(Has(run.out, "scene hook  1074649  Helioscape Animation (priority 1000)"));
    EXPECT_TRUE(Has(run.out, "1050  float     HELIOSCAPE_CLOUD_COVER"));
    EXPECT_TRUE(Has(run.out, "Cloud cover"));
    EXPECT_TRUE(Has(run.out, "1051  float cm  HELIOSCAPE_CLOUD_BASE_HEIGHT"));
    // Defaults and ranges in the stored unit and as typed; the choices of every choice.
    for (const char* part :
         {"HELIOSCAPE_SUN_ELEVATION           0.5235987755982988 = 30deg       -90deg to 90deg",
          "HELIOSCAPE_CLOUD_BASE_HEIGHT       150000 = 1500m                   0m to 10000m",
          "HELIOSCAPE_GROUND_COLOR            (0.18, 0.18, 0.18)               0 to 1 each",
          "HELIOSCAPE_SUN_MODE                0 (astronomical)                 0 to 1",
          "HELIOSCAPE_CITY                    1 (Lübeck)                       0 to 31",
          "choices: 0 = astronomical, 1 = manual\n", "choices: 0 = manual, 1 = astronomical\n",
          "choices: 0 = 1024 x 512, 1 = 2048 x 1024, 2 = 4096 x 2048, 3 = 8192 x 4096\n",
          "choices: 0 = standard, 1 = final\n",
          "choices: 0 = random mix, 1 = cloud to ground, 2 = inside the cloud base, 3 = distant "
          "flash\n",
          "choices: 0 = none: latitude and longitude, 1 to 31 = the city presets"}) {
        EXPECT_TRUE(Has(run.out, part)) << part;
    }
}

TEST(HelioscapeHost, ListCitiesGivesEveryPresetByItsPlace) {
    for (const char* language : {"en-US", "de-DE"}) {
        const ProgramRun run = RunProgram(std::string("--language ") + language + " list cities");
        ASSERT_EQ(run.exitCode, kExitOk) << run.err;
        for (int k = 1; k <= helio::kCityPresetCount; ++k) {
            double latitude = 0.0;
            double longitude = 0.0;
            ASSERT_TRUE(helio::CityPreset(k, latitude, longitude));
            char row[64];
            std::snprintf(row, sizeof row, "\n  %-5d %-11s %-11s ", k,
                          (FormatDegrees(latitude) + "deg").c_str(),
                          (FormatDegrees(longitude) + "deg").c_str());
            EXPECT_TRUE(Has(run.out, row)) << row;
        }
        const bool english = std::string(language) == "en-US";
        EXPECT_TRUE(Has(run.out, english ? "Munich\n" : "München\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "69.65deg    18.96deg    Tromsø\n")) << run.out;
    }
}

TEST(HelioscapeHost, CommandHelpAndExtraArguments) {
    struct Case {
        std::string arguments;
        int exitCode;
        std::string text;  // on standard output for help, on standard error for an error
    };
    const Case cases[] = {
        {"export --help", kExitOk, "usage: helioscape-host [options] export [--folder DIR]"},
        {"render -h", kExitOk, "usage: helioscape-host [options] render [--time S]"},
        {"list --help", kExitOk, "usage: helioscape-host [options] list [cities]"},
        {"list extra", kExitUsage, "list takes no argument but cities, not 'extra'"},
        {"list cities extra", kExitUsage, "list takes no argument but cities, not 'extra'"},
        {"list cities cities", kExitUsage, "list takes no argument but cities, not 'cities'"},
        {"export extra", kExitUsage, "expected NAME=VALUE or an option, not 'extra'"},
        {"render --width 8 extra", kExitUsage, "expected NAME=VALUE or an option, not 'extra'"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = RunProgram("--language en-US " + c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments;
        EXPECT_TRUE(Has(c.exitCode == kExitOk ? run.out : run.err, c.text)) << c.arguments << "\n"
                                                                            << run.out << run.err;
    }
}

TEST(HelioscapeHost, GermanLanguageGivesGermanLabels) {
    for (const char* language : {"--language de-DE", "--language none"}) {
        const ProgramRun run = RunProgram(std::string(language) + " list");
        ASSERT_EQ(run.exitCode, kExitOk);
        EXPECT_EQ(Has(run.out, "Bewölkung"), std::string(language) == "--language de-DE")
            << language;
    }
}

TEST(HelioscapeHost, ExitCodes) {
    helio::testing::TempFolder empty;
    struct Case {
        std::string arguments;
        int exitCode;
    };
    for (const Case& c :
         {Case{"", kExitUsage}, Case{"paint", kExitUsage}, Case{"--bogus list", kExitUsage},
          Case{"--help", kExitOk}, Case{"export --frame x", kExitUsage},
          Case{"render --width 3", kExitUsage},
          Case{"--plugins " + empty.Path() + " list", kExitPluginFailure}}) {
        EXPECT_EQ(RunProgram(c.arguments).exitCode, c.exitCode) << c.arguments;
    }
}

// The cheapest sky: smallest resolution, no clouds, a moonless night.
constexpr const char* kCheap =
    " resolution=0 cloud_cover=0 gpu_clouds=false sun_mode=1 sun_elevation=-60deg"
    " moon_enabled=off";

TEST(HelioscapeHost, BadParametersStopBeforeAnythingIsWritten) {
    helio::testing::TempFolder folder;
    struct Case {
        std::string arguments;
        std::string message;  // on standard error
    };
    const Case cases[] = {
        {"colour=3", "unknown parameter 'colour'"},
        {"hour=noon", "HELIOSCAPE_HOUR (1001) needs a number"},
        {"1002=6.5", "HELIOSCAPE_MONTH (1002) needs a whole number"},
        {"mirror=maybe", "HELIOSCAPE_MIRROR (1008) needs true or false"},
        {"ground_color=1,2", "HELIOSCAPE_GROUND_COLOR (1031) needs three numbers"},
        {"export_frame=1", "HELIOSCAPE_EXPORT_FRAME (1045) is a button"},
        {"sun_elevation=30degrees", "HELIOSCAPE_SUN_ELEVATION (1005) needs a number"},
        {"--params " + folder.Path() + "/absent.txt", "cannot be read"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"export --folder ", "render --out "}) {
            const std::string target = folder.Path() + (command[0] == 'e' ? "/out" : "/out/r.hdr");
            const std::string line = std::string(HELIO_HOST_PROGRAM) + " --language en-US " +
                                     command + target + " " + c.arguments + " 2>&1 >/dev/null";
            FILE* pipe = popen(line.c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            std::string err;
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) err.append(buffer, n);
            const int status = pclose(pipe);
            EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kExitUsage) << line;
            EXPECT_TRUE(Has(err, c.message)) << err;
            EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/out")) << line;
        }
    }
}

TEST(HelioscapeHost, ExportsThroughTheButtons) {
    helio::testing::TempFolder folder;
    std::FILE* params = std::fopen((folder / "night.txt").c_str(), "w");
    std::fputs(std::string(kCheap).replace(0, 1, "").c_str(), params);
    std::fclose(params);
    // The parameter file holds one line of settings separated by spaces: not NAME=VALUE lines.
    EXPECT_EQ(RunProgram("export --folder " + folder.Path() + " --params " + (folder / "night.txt"))
                  .exitCode,
              kExitUsage);

    params = std::fopen((folder / "night.txt").c_str(), "w");
    std::fputs(
        "# a moonless night\nresolution = 0\ncloud_cover=0\ngpu_clouds=false\n"
        "sun_mode=1\nsun_elevation=-60deg\nmoon_enabled=off\n",
        params);
    std::fclose(params);
    std::filesystem::create_directory(folder / "a");
    std::filesystem::create_directory(folder / "b");
    const ProgramRun one = RunProgram("--language en-US export --folder " + (folder / "a") +
                                      " --name sky --frame 12 --params " + (folder / "night.txt"));
    ASSERT_EQ(one.exitCode, kExitOk) << one.out;
    EXPECT_TRUE(Has(one.out, "/a/sky_0012.hdr saved (1024 x 512)")) << one.out;

    const ProgramRun range =
        RunProgram("--language de-DE export --folder " + (folder / "b") + " --range 3 1" + kCheap);
    ASSERT_EQ(range.exitCode, kExitOk) << range.out;
    for (const char* f : {"Helioscape_0001.hdr", "Helioscape_0002.hdr", "Helioscape_0003.hdr"}) {
        EXPECT_TRUE(std::filesystem::exists(folder / (std::string("b/") + f))) << f;
    }
    EXPECT_TRUE(Has(range.out, "Helioscape_0003.hdr gespeichert (1024 x 512)")) << range.out;
}

// A clear day with the sun 30 degrees up: what a renderer sees through the colour queries.
constexpr const char* kCheapDay =
    " resolution=0 cloud_cover=0 gpu_clouds=false sun_mode=1 sun_elevation=30deg"
    " sun_azimuth=180deg moon_enabled=off";

double Luminance(const float* rgb) {
    return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
}

TEST(HelioscapeHost, RendersByColourQueries) {
    helio::testing::TempFolder folder;
    const ProgramRun run = RunProgram("--threads 4 render --time 2 --width 64 --out " +
                                      (folder / "r.hdr") + kCheapDay);
    ASSERT_EQ(run.exitCode, kExitOk) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "(64 x 32, 4 threads)")) << run.out;
    std::FILE* hdr = std::fopen((folder / "r.hdr").c_str(), "rb");
    ASSERT_NE(hdr, nullptr);
    char head[128] = {};
    EXPECT_GT(std::fread(head, 1, sizeof head - 1, hdr), 0u);
    std::fclose(hdr);
    EXPECT_EQ(std::string(head).rfind("#?RADIANCE", 0), 0u);
    EXPECT_TRUE(Has(head, "-Y 32 +X 64\n"));
    std::FILE* png = std::fopen((folder / "r.png").c_str(), "rb");
    ASSERT_NE(png, nullptr);
    unsigned char magic[8] = {};
    EXPECT_EQ(std::fread(magic, 1, 8, png), 8u);
    std::fclose(png);
    EXPECT_EQ(magic[1], 'P');
    EXPECT_EQ(magic[2], 'N');

    // The image itself, read by an independent reader: finite, a sky brighter than the ground
    // it lights, and a blue zenith (Rayleigh scattering), row 0 being the zenith.
    helio::testing::FloatImage image;
    ASSERT_TRUE(helio::testing::ReadHdrWithPfstools(folder / "r.hdr", image));
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 32);
    for (size_t i = 0; i < image.rgb.size(); ++i) {
        ASSERT_TRUE(std::isfinite(image.rgb[i]) && image.rgb[i] >= 0.0f) << i;
    }
    double sky = 0.0;
    double ground = 0.0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            (y < 16 ? sky : ground) += Luminance(&image.rgb[(y * 64 + x) * 3]);
        }
    }
    EXPECT_GT(ground, 0.0);  // the ground is lit, not black
    EXPECT_GT(sky, 1.5 * ground) << sky << " " << ground;
    for (int x = 0; x < 64; ++x) {
        const float* zenith = &image.rgb[x * 3];
        EXPECT_GT(zenith[2], 1.5f * zenith[0]) << x;
        EXPECT_GT(zenith[2], zenith[1]) << x;
    }
}

TEST(HelioscapeHost, ParameterFilesThatCannotBeReadOrAreTooLarge) {
    helio::testing::TempFolder folder;
    // A file of exactly the limit is read whole (the unknown setting on its last line is
    // reported); one byte more is refused unread.
    const std::string lastLine = "bogus=1\n";
    const std::string filler(1048576 - lastLine.size(), '#');
    WriteText(folder / "limit.txt", filler.substr(0, filler.size() - 1) + "\n" + lastLine);
    WriteText(folder / "over.txt", "#" + filler.substr(0, filler.size() - 1) + "\n" + lastLine);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {folder.Path(), "parameter file " + folder.Path() + " cannot be read: Is a directory"},
        {"/dev/zero", "parameter file /dev/zero is larger than 1 MiB"},
        {folder / "absent.txt", "parameter file " + (folder / "absent.txt") + " cannot be read"},
        {folder / "over.txt", "parameter file " + (folder / "over.txt") + " is larger than 1 MiB"},
        {folder / "limit.txt", "unknown parameter 'bogus'"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"export --folder ", "render --out "}) {
            const ProgramRun run =
                RunProgram(std::string(command) + (folder / "x") + " --params '" + c.path + "'");
            EXPECT_EQ(run.exitCode, kExitUsage) << c.path;
            EXPECT_TRUE(Has(run.err, c.message)) << run.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

TEST(HelioscapeHost, ExportNamesWithAFolderAreRefused) {
    helio::testing::TempFolder folder;
    std::filesystem::create_directory(folder / "in");
    // --name is applied after the settings, so it decides over export_name=.
    for (const char* name : {"--name ../escape", "--name sub/x", "--name 'sub\\x'", "--name ..",
                             "--name /abs", "export_name=../escape", "export_name=ok --name a/b"}) {
        const ProgramRun run =
            RunProgram("export --folder " + (folder / "in") + " " + name + kCheap);
        EXPECT_EQ(run.exitCode, kExitUsage) << name;
        EXPECT_TRUE(Has(run.err, "must be a file name without a folder")) << run.err;
    }
    EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{"in"});
    EXPECT_TRUE(Entries(folder / "in").empty());
}

TEST(HelioscapeHost, MissingFoldersAreRefusedByName) {
    helio::testing::TempFolder folder;
    const std::string absent = folder / "absent";
    struct Case {
        const char* language;
        std::string arguments;
        std::vector<std::string> errors;  // on standard error
    };
    const Case cases[] = {
        {"en-US",
         "export --folder " + absent,
         {"Please choose an existing target folder first.\n",
          "helioscape-host: the folder " + absent +
              " does not exist; create it first, e.g. "
              "mkdir -p " +
              absent + "\n"}},
        {"de-DE",
         "export export_folder=" + absent,
         {"Bitte zuerst einen vorhandenen Zielordner wählen.\n",
          "helioscape-host: den Ordner " + absent +
              " gibt es nicht; zuerst anlegen, z. B. "
              "mkdir -p " +
              absent + "\n"}},
        {"en-US",
         "render --width 8 --out " + absent + "/r.png",
         {"helioscape-host: the folder " + absent + " does not exist"}},
        {"de-DE",
         "render --width 8 --out " + absent + "/r",
         {"helioscape-host: den Ordner " + absent + " gibt es nicht"}},
    };
    for (const Case& c : cases) {
        const ProgramRun run =
            RunProgram(std::string("--language ") + c.language + " " + c.arguments + kCheap);
        EXPECT_EQ(run.exitCode, kExitPluginFailure) << c.arguments;
        for (const std::string& e : c.errors) EXPECT_TRUE(Has(run.err, e)) << run.err;
        EXPECT_FALSE(Has(run.out, "written")) << run.out;
    }
    EXPECT_TRUE(Entries(folder.Path()).empty());
}

TEST(HelioscapeHost, ExportSettingsCountUnlessTheirOptionIsGiven) {
    helio::testing::TempFolder folder;
    for (const char* sub : {"set", "option"}) std::filesystem::create_directory(folder / sub);
    struct Case {
        std::string arguments;
        std::vector<std::string> set;     // files in set/
        std::vector<std::string> option;  // files in option/
    };
    const std::string set = " export_folder=" + (folder / "set");
    const Case cases[] = {
        {set + " export_name=a", {"a_0000.hdr"}, {}},
        {set + " --folder " + (folder / "option") + " export_name=b", {}, {"b_0000.hdr"}},
        // The range settings choose the range; --range and --frame decide over them.
        {set + " export_name=c export_first_frame=2 export_last_frame=3",
         {"c_0002.hdr", "c_0003.hdr"},
         {}},
        {set + " export_name=d export_last_frame=1", {"d_0000.hdr", "d_0001.hdr"}, {}},
        {set + " export_name=e export_first_frame=2 export_last_frame=3 --range 5 5",
         {"e_0005.hdr"},
         {}},
        {set + " export_name=f export_first_frame=2 --frame 7", {"f_0007.hdr"}, {}},
    };
    for (const Case& c : cases) {
        for (const char* sub : {"set", "option"}) {
            for (const std::string& name : Entries(folder / sub)) {
                std::filesystem::remove(folder / (std::string(sub) + "/" + name));
            }
        }
        const ProgramRun run = RunProgram("--language en-US export" + c.arguments + kCheap);
        EXPECT_EQ(run.exitCode, kExitOk) << c.arguments << run.err;
        EXPECT_EQ(Entries(folder / "set"), c.set) << c.arguments;
        EXPECT_EQ(Entries(folder / "option"), c.option) << c.arguments;
    }
}

TEST(HelioscapeHost, NotesArePrintedOnceBeforeRendering) {
    helio::testing::TempFolder folder;
    const ProgramRun run =
        RunProgram("--language en-US export --folder " + folder.Path() + " --range 0 1" + kCheap +
                   " sun_azimuth=90deg sun_mode=0 cloud_cover=5 export_first_frame=4");
    ASSERT_EQ(run.exitCode, kExitOk) << run.err;
    const std::string ignored =
        "helioscape-host: note: sun_azimuth is ignored while sun_mode=0 (astronomical); "
        "set sun_mode=1\n";
    const std::string range =
        "helioscape-host: note: cloud_cover=5 is outside the range 0 to 1; the sky uses 1\n";
    ASSERT_TRUE(Has(run.out, ignored)) << run.out;
    EXPECT_EQ(run.out.find(ignored), run.out.rfind(ignored));
    EXPECT_TRUE(Has(run.out, range)) << run.out;
    EXPECT_LT(run.out.find(range), run.out.find("Helioscape_0000.hdr saved"));
    EXPECT_FALSE(Has(run.out, "Helioscape_0004.hdr"));

    const ProgramRun single = RunProgram("--language de-DE export --folder " + folder.Path() +
                                         " --frame 3 export_last_frame=9" + kCheap);
    ASSERT_EQ(single.exitCode, kExitOk) << single.err;
    EXPECT_TRUE(Has(single.out,
                    "helioscape-host: Hinweis: export_last_frame wird mit --frame nicht verwendet; "
                    "--frame weglassen, um den Bildbereich zu exportieren\n"))
        << single.out;
}

TEST(HelioscapeHost, RenderWritesTheHdrAndPngPairSideBySide) {
    helio::testing::TempFolder folder;
    for (const char* out : {"a.hdr", "b.png", "c", "d.e.png"}) {
        const ProgramRun run = RunProgram("render --width 8 --out " + (folder / out) + kCheap);
        EXPECT_EQ(run.exitCode, kExitOk) << out << run.err;
    }
    EXPECT_EQ(Entries(folder.Path()),
              (std::vector<std::string>{"a.hdr", "a.png", "b.hdr", "b.png", "c.hdr", "c.png",
                                        "d.e.hdr", "d.e.png"}));
    const ProgramRun other = RunProgram("render --width 8 --out " + (folder / "x.exr") + kCheap);
    EXPECT_EQ(other.exitCode, kExitUsage);
    EXPECT_TRUE(Has(other.err, "--out needs a name ending in .hdr or .png")) << other.err;
}

TEST(HelioscapeHost, RenderOutputMustNameAFile) {
    helio::testing::TempFolder folder;
    for (const std::string& out : {std::string("''"), folder / "sub/", folder / ".."}) {
        const ProgramRun run = RunProgram("render --width 8 --out " + out + kCheap);
        EXPECT_EQ(run.exitCode, kExitUsage) << out;
        EXPECT_TRUE(Has(run.err, "--out needs a file name")) << run.err;
    }
    EXPECT_TRUE(Entries(folder.Path()).empty());
}

TEST(HelioscapeHost, EchoedValuesAreEscapedAndCut) {
    helio::testing::TempFolder folder;
    struct Case {
        std::string fileText;   // the parameter file; empty: none
        std::string arguments;  // after the file
        std::string message;
    };
    const std::string longValue(500, '7');
    const Case cases[] = {
        {"hour=\x1b[31mred\x1b[0m\n", "", "not '\\x1b[31mred\\x1b[0m'"},
        // A byte-order mark opening the file is its encoding; inside it is shown.
        {"\xEF\xBB\xBFhour=12\n\xEF\xBB\xBFmonth=3\n", "", "unknown parameter '\\u{FEFF}month'"},
        {"export_name=ab\0cd\n"s, "",
         "HELIOSCAPE_EXPORT_NAME (1042) holds a NUL byte in its value 'ab\\0cd'"},
        {"hour=1\0\n"s, "", "HELIOSCAPE_HOUR (1001) holds a NUL byte"},
        {"hour=" + longValue + "\n", "", "not '" + longValue.substr(0, 64) + "...'"},
        // Raw bytes on the command line (single-quoted for the shell).
        {"", "--frame '\x1b]0;title\x07'",
         "--frame needs a whole number, not '\\x1b]0;title\\x07'"},
        {"", "'--bad\x1b[2J'", "unknown option --bad\\x1b[2J"},
        {"",
         "'\xc2\x9b"
         "31m=1'",
         "unknown parameter '\\u{009B}31m'"},
    };
    for (const Case& c : cases) {
        std::string arguments = "export --folder " + folder.Path();
        if (!c.fileText.empty()) {
            WriteText(folder / "p.txt", c.fileText);
            arguments += " --params " + (folder / "p.txt");
        }
        const ProgramRun run = RunProgram(arguments + " " + c.arguments);
        EXPECT_EQ(run.exitCode, kExitUsage) << c.message;
        EXPECT_TRUE(Has(run.err, c.message)) << run.err;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("\xEF\xBB\xBF"), std::string::npos) << run.err;
        EXPECT_LT(run.err.size(), 400u) << run.err;
    }
}

TEST(HelioscapeHost, PluginLinesReachTheTerminalEscaped) {
    helio::testing::TempFolder folder;
    // A name is a file name, control characters and all; the console line shows them escaped.
    const ProgramRun run =
        RunProgram("export --folder " + folder.Path() + " --name 'a\x1b[2Jb'" + kCheap);
    ASSERT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{"a\x1b[2Jb_0000.hdr"});
    EXPECT_TRUE(Has(run.out, "/a\\x1b[2Jb_0000.hdr saved (1024 x 512)")) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(HelioscapeHost, RepeatedOptionsTakeTheirLastValue) {
    helio::testing::TempFolder folder;
    std::filesystem::create_directory(folder / "first");
    std::filesystem::create_directory(folder / "last");
    const ProgramRun run =
        RunProgram("export --folder " + (folder / "first") + " --folder " + (folder / "last") +
                   " --frame 1 --frame 2 --name a --name b --fps 10 --fps 25" + kCheap);
    ASSERT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_TRUE(Entries(folder / "first").empty());
    EXPECT_EQ(Entries(folder / "last"), std::vector<std::string>{"b_0002.hdr"});
}

TEST(HelioscapeHost, FramesAtTheInt32LimitsNameTheirOwnFiles) {
    helio::testing::TempFolder folder;
    for (const char* frame : {"2147483647", "-2147483648"}) {
        const ProgramRun run =
            RunProgram("export --folder " + folder.Path() + " --frame " + frame + kCheap);
        ASSERT_EQ(run.exitCode, kExitOk) << frame << run.err;
    }
    EXPECT_EQ(Entries(folder.Path()), (std::vector<std::string>{"Helioscape_-2147483648.hdr",
                                                                "Helioscape_2147483647.hdr"}));
}

// Everything the program writes to a terminal (standard output and error on one pseudo
// terminal, as in a shell), with standard input on it too.
std::string RunInTerminal(const std::string& arguments) {
    // Made before the fork: the child only calls exec.
    const std::string command = std::string(HELIO_HOST_PROGRAM) + " " + arguments;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return "";
    if (child == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the program has closed the terminal
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

constexpr const char* kEraseLine = "\r\033[K";

// Every console line of the plug-in and the host starts a line of its own: at the start of the
// output, after a line end, or after the status line has been erased.
void ExpectConsoleLinesOnTheirOwn(const std::string& out) {
    for (const char* start : {"Helioscape: ", "helioscape-host: "}) {
        for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
            const bool own = at == 0 || out[at - 1] == '\n' ||
                             (at >= 4 && out.compare(at - 4, 4, kEraseLine) == 0);
            EXPECT_TRUE(own) << EscapedText(out.substr(at > 40 ? at - 40 : 0, 80));
        }
    }
}

TEST(HelioscapeHost, StatusLineIsErasedBeforeEveryConsoleLine) {
    helio::testing::TempFolder folder;
    const std::string range = RunInTerminal("--language en-US export --folder " + folder.Path() +
                                            " --range 0 2" + kCheap + " cloud_cover=5");
    EXPECT_TRUE(Has(range, "Helioscape: frame 2 / 2 (ESC = cancel) [100%]")) << range;
    EXPECT_TRUE(Has(range, "Helioscape_0002.hdr saved")) << range;
    ExpectConsoleLinesOnTheirOwn(range);
    // The render shows its progress as the export does.
    const std::string render = RunInTerminal("--language en-US render --width 64 --out " +
                                             (folder / "r") + kCheap + " hour=25");
    EXPECT_TRUE(Has(render, "helioscape-host: colour queries [")) << render;
    EXPECT_TRUE(Has(render, "r.png written (64 x 32")) << render;
    ExpectConsoleLinesOnTheirOwn(render);
}

TEST(HelioscapeHost, StatusLineIsLeftOutWithoutATerminal) {
    helio::testing::TempFolder folder;
    for (const std::string& arguments : {"export --folder " + folder.Path() + " --range 0 1",
                                         "render --width 8 --out " + (folder / "r")}) {
        const ProgramRun run = RunProgram("--language en-US " + arguments + kCheap);
        ASSERT_EQ(run.exitCode, kExitOk) << run.err;
        EXPECT_FALSE(Has(run.err + run.out, "\033[K")) << arguments;
        EXPECT_FALSE(Has(run.err + run.out, "ESC = cancel")) << arguments;
        EXPECT_FALSE(Has(run.err + run.out, "colour queries")) << arguments;
    }
}

TEST(ToneMapChannel, ReinhardThenSrgb) {
    const std::pair<float, int> cases[] = {
        {0.0f, 0}, {-1.0f, 0}, {1.0f, 188}, {1e30f, 255}, {0.001f, 3}};
    for (auto [linear, byte] : cases) EXPECT_EQ(ToneMapChannel(linear), byte) << linear;
    EXPECT_EQ(ToneMapChannel(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace standin
