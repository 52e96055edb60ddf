#include "host/host_cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <filesystem>
#include <limits>

#include "host/sky_commands.h"
#include "tests/host/support/temp_folder.h"

namespace standin {
namespace {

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
};

ProgramRun RunProgram(const std::string& arguments) {
    ProgramRun run;
    const std::string command = std::string(HELIO_HOST_PROGRAM) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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

TEST(HelioscapeHost, RendersByColourQueries) {
    helio::testing::TempFolder folder;
    const ProgramRun run =
        RunProgram("--threads 4 render --time 2 --width 64 --out " + (folder / "r.hdr") + kCheap);
    ASSERT_EQ(run.exitCode, kExitOk) << run.out;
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
}

TEST(ToneMapChannel, ReinhardThenSrgb) {
    const std::pair<float, int> cases[] = {
        {0.0f, 0}, {-1.0f, 0}, {1.0f, 188}, {1e30f, 255}, {0.001f, 3}};
    for (auto [linear, byte] : cases) EXPECT_EQ(ToneMapChannel(linear), byte) << linear;
    EXPECT_EQ(ToneMapChannel(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace standin
