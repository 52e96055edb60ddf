/*
 * Tests the command-line host in two ways: pure helpers are called directly, and the built program
 * HELIO_HOST_PROGRAM is run through /bin/sh. The helpers cover locale to language, option parsing,
 * parameter file reading, export planning with its space check and notes, byte size text, the HDR
 * size bound with its run-length encoder, and tone mapping. RunProgram runs the program with
 * standard input on /dev/null, collecting standard output through a pipe and standard error
 * through a file. RunInTerminal runs it on a pseudo terminal so the status line can be seen. The
 * end-to-end tests check exit codes, messages in English and German, and which files appear in
 * temporary folders, mostly with the kCheap or kCheapDay settings appended.
 */
#include "host/host_cli.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include "model/sky_image.h"
#include "model/sky_image_io.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"
#include "tests/support/hdr_reader.h"

namespace standin {
namespace {

using namespace std::string_literals;

// The three environment values in the order the function takes them: LC_ALL, LC_MESSAGES and LANG,
// with nullptr for an unset variable.
struct LocaleCase {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expected;
};

// The first set, non-empty value wins. An empty LC_ALL is passed over, so "fr_CH.UTF-8@euro"
// becomes "fr-CH", with encoding and modifier dropped and the underscore turned into a hyphen. C,
// POSIX, C.UTF-8 and no value at all give "en-US".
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

// Options before the command belong to the host; everything after it, even "--language x", goes
// unchanged into the command's arguments. "--language none" sets noLanguage and leaves language
// empty.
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

// Each of these must fail and fill error: no arguments, an option missing its value, a thread
// count that is not a number or is negative, and an unknown option.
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

// exitCode stays -1 when popen fails or when the program did not end through exit, for instance
// when a signal ended it.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// arguments go through the shell as they are (quote what needs it); shell runs before the
// program in the same shell (a limit, a trap, a timeout command in front of it). Standard input
// is no terminal, wherever the tests run.
ProgramRun RunProgram(const std::string& arguments, const std::string& shell = "") {
    ProgramRun run;
    const helio::testing::TempFolder scratch;
    // Standard error goes to a file in the scratch folder, single-quoted for the shell, so the
    // pipe carries only standard output and the two streams can be checked apart.
    const std::string errFile = scratch / "stderr";
    const std::string command = shell + std::string(HELIO_HOST_PROGRAM) + " " + arguments +
                                " </dev/null 2>'" + errFile + "'";
    // The pipe is read to its end before pclose, which waits for the shell and returns its wait
    // status.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The error file is read only after pclose, once the program has finished writing to it.
    const std::vector<uint8_t> err = helio::testing::ReadBytesFile(errFile);
    run.err.assign(err.begin(), err.end());
    return run;
}

// Writes the bytes of text as they are, CR, NUL and byte-order marks included, which the parameter
// file tests depend on.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Names are sorted so that expected lists can be compared without depending on directory order.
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
    // "%.2f" always prints a dot, so the trailing-zero loop stops at the dot at the latest.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", radians * helio::kRadToDeg);
    std::string t = text;
    while (t.back() == '0') t.pop_back();
    // Once the zeros are gone, a bare dot is dropped as well: 10.00 becomes "10." and then "10",
    // while 18.90 stays "18.9".
    if (t.back() == '.') t.pop_back();
    return t;
}

// The output must open with the banner line and list the shader and the scene hook with their ids.
// Every parameter appears by id, type and unit, with defaults given both in the stored unit and as
// typed, for example 150000 cm shown as 1500m.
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

// For each language and each city preset from 1 to kCityPresetCount, the row of number, latitude
// and longitude must appear. Place names follow the language (Munich, München), while Tromsø is
// spelt the same in both.
TEST(HelioscapeHost, ListCitiesGivesEveryPresetByItsPlace) {
    for (const char* language : {"en-US", "de-DE"}) {
        const ProgramRun run = RunProgram(std::string("--language ") + language + " list cities");
        ASSERT_EQ(run.exitCode, kExitOk) << run.err;
        for (int k = 1; k <= helio::kCityPresetCount; ++k) {
            double latitude = 0.0;
            double longitude = 0.0;
            ASSERT_TRUE(helio::CityPreset(k, latitude, longitude));
            char row[64];
            // Each column is padded to its width and followed by one space. "69.65deg" has 8
            // characters, so padding to 11 plus the separator gives the four spaces expected in
            // the Tromsø line below.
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

// Help goes to standard output with kExitOk; a stray argument goes to standard error with
// kExitUsage. list names the first argument that is not "cities", even a second "cities".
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

// Only de-DE may show the German label; with "none" no translation is used, so Bewölkung must be
// absent.
TEST(HelioscapeHost, GermanLanguageGivesGermanLabels) {
    for (const char* language : {"--language de-DE", "--language none"}) {
        const ProgramRun run = RunProgram(std::string(language) + " list");
        ASSERT_EQ(run.exitCode, kExitOk);
        EXPECT_EQ(Has(run.out, "Bewölkung"), std::string(language) == "--language de-DE")
            << language;
    }
}

// An empty plug-in folder gives kExitPluginFailure, a code kept apart from the kExitUsage of bad
// command lines.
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

// Every bad value must stop the program with kExitUsage and a message naming the parameter and its
// id, before anything is created. For both commands the out folder must still be missing
// afterwards.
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
            // export writes into the folder out and render into a file inside out; either way, out
            // must not come into being.
            const std::string target = folder.Path() + (command[0] == 'e' ? "/out" : "/out/r.hdr");
            // The shell applies redirections from left to right: 2>&1 first points standard error
            // at the pipe, then standard output goes to /dev/null, so only the error text is read.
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

// A parameter file holds NAME=VALUE lines, so the same settings on one line separated by spaces
// are refused with kExitUsage. The second file, with a comment line and spaces around the equals
// sign, exports: --frame 12 with --name sky gives sky_0012.hdr. --range 3 1 is swapped into frames
// 1 to 3, with a note printed first.
TEST(HelioscapeHost, ExportsThroughTheButtons) {
    helio::testing::TempFolder folder;
    std::FILE* params = std::fopen((folder / "night.txt").c_str(), "w");
    // kCheap starts with a space so it can be appended to a command line; dropping that space
    // leaves the one-line form.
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
    const std::string swapped =
        "helioscape-host: Hinweis: das erste Bild 3 liegt nach dem letzten Bild 1; exportiert "
        "werden die Bilder 1 bis 3\n";
    // The swap note must come before the first saved frame.
    EXPECT_LT(range.out.find(swapped), range.out.find("Helioscape_0001.hdr")) << range.out;
}

// A clear day with the sun 30 degrees up: what a renderer sees through the colour queries.
constexpr const char* kCheapDay =
    " resolution=0 cloud_cover=0 gpu_clouds=false sun_mode=1 sun_elevation=30deg"
    " sun_azimuth=180deg moon_enabled=off";

// Rec. 709 luminance weights for linear RGB.
double Luminance(const float* rgb) {
    return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
}

// --width 64 gives a 64 x 32 image, and r.png is written beside r.hdr. The header must hold the
// Radiance resolution line "-Y 32 +X 64", that is 32 rows from top to bottom of 64 pixels each.
// Bytes 1 to 3 of a PNG file are "PNG".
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
    // The upper 16 rows count as sky and the lower 16 as ground.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            (y < 16 ? sky : ground) += Luminance(&image.rgb[(y * 64 + x) * 3]);
        }
    }
    EXPECT_GT(ground, 0.0);  // the ground is lit, not black
    EXPECT_GT(sky, 1.5 * ground) << sky << " " << ground;
    // Every pixel of row 0 must have blue above 1.5 times its red and above its green.
    for (int x = 0; x < 64; ++x) {
        const float* zenith = &image.rgb[x * 3];
        EXPECT_GT(zenith[2], 1.5f * zenith[0]) << x;
        EXPECT_GT(zenith[2], zenith[1]) << x;
    }
}

// A UNIX socket bound at path; closed (the file stays) when the object goes.
class BoundSocket {
  public:
    // snprintf cuts any path longer than sun_path. bound_ is false when either socket or bind
    // fails, and Bound() lets the test stop at once.
    explicit BoundSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ =
            fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~BoundSocket() {
        if (fd_ >= 0) close(fd_);
    }
    // Copies are deleted so that the descriptor is closed only once.
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    bool Bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

// Each kind of path that is not a readable regular file must give kExitUsage with a message naming
// what it is, for both commands. The target x must never be created.
TEST(HelioscapeHost, ParameterFilesThatCannotBeReadOrAreTooLarge) {
    helio::testing::TempFolder folder;
    // A file of exactly the limit is read whole (the unknown setting on its last line is
    // reported); one byte more is refused unread.
    const std::string lastLine = "bogus=1\n";
    // The limit file is exactly 1048576 bytes: 1048576 - 8 filler bytes, the last of which becomes
    // a newline, followed by the 8-byte last line. over.txt puts one more "#" in front, making
    // 1048577 bytes.
    const std::string filler(1048576 - lastLine.size(), '#');
    WriteText(folder / "limit.txt", filler.substr(0, filler.size() - 1) + "\n" + lastLine);
    WriteText(folder / "over.txt", "#" + filler.substr(0, filler.size() - 1) + "\n" + lastLine);
    // Nothing ever writes to the FIFO: a program that opens it to read waits for ever.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    // Links are followed: to-fifo must be reported as a FIFO, and to-limit must be read as the
    // regular file it points to.
    std::filesystem::create_symlink(folder / "fifo", folder / "to-fifo");
    std::filesystem::create_symlink(folder / "limit.txt", folder / "to-limit");
    // Short: a socket's path has at most 107 bytes.
    const helio::testing::TempFolder socketFolder;
    const BoundSocket socket(socketFolder / "s");
    ASSERT_TRUE(socket.Bound());
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {folder.Path(), "parameter file " + folder.Path() + " is a folder, not a regular file"},
        {folder / "fifo",
         "parameter file " + (folder / "fifo") + " is a FIFO (named pipe), not a regular file"},
        {folder / "to-fifo", " is a FIFO (named pipe), not a regular file"},
        {socketFolder / "s", " is a socket, not a regular file"},
        {"/dev/zero", "parameter file /dev/zero is a character device, not a regular file"},
        {"/dev/null", "parameter file /dev/null is a character device, not a regular file"},
        {folder / "absent.txt", "parameter file " + (folder / "absent.txt") + " cannot be read"},
        {folder / "over.txt", "parameter file " + (folder / "over.txt") + " is larger than 1 MiB"},
        {folder / "limit.txt", "unknown parameter 'bogus'"},
        {folder / "to-limit", "unknown parameter 'bogus'"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"export --folder ", "render --out "}) {
            // The time limit turns a program that waits on its parameter file into a failure.
            const ProgramRun run =
                RunProgram(std::string(command) + (folder / "x") + " --params '" + c.path + "'",
                           "timeout 60 ");
            // Every case, in both commands, ends with kExitUsage.
            EXPECT_EQ(run.exitCode, kExitUsage) << c.path;
            EXPECT_TRUE(Has(run.err, c.message)) << run.err;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));
}

// A # starts a comment only at the start of a line or after a space or tab, so "month=3#" keeps
// it, while "/maps/a #1.png" is cut at the space. Lines end at LF, CR or CR LF, and blank lines
// are skipped. Spaces around name and value are trimmed, but a value keeps its inner spaces, as
// the colour triple does.
TEST(ReadParameterFile, CommentsAndLineEnds) {
    helio::testing::TempFolder folder;
    using Settings = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        Settings settings;
    };
    const Case cases[] = {
        {"hour=5 # dusk\n", {{"hour", "5"}}},
        {"hour=5\t# dusk\n# all of it\n  # indented\nmonth=3#\n", {{"hour", "5"}, {"month", "3#"}}},
        // A # inside a word is part of the value: names and paths may hold one.
        {"export_name=sky#2\nstar_map=/maps/#1.png # the map\n",
         {{"export_name", "sky#2"}, {"star_map", "/maps/#1.png"}}},
        {"star_map=/maps/a #1.png\n", {{"star_map", "/maps/a"}}},
        {"hour=5\rmonth=3\r\rday=9", {{"hour", "5"}, {"month", "3"}, {"day", "9"}}},
        {"hour=5\r\nmonth=3 # spring\r\n", {{"hour", "5"}, {"month", "3"}}},
        {"hour=5\n\rmonth=3\n", {{"hour", "5"}, {"month", "3"}}},
        {"ground_color=(0.2, 0.25, 0.3) # grey\n", {{"ground_color", "(0.2, 0.25, 0.3)"}}},
        {"hour = 5 #\n#\n", {{"hour", "5"}}},
    };
    for (const Case& c : cases) {
        WriteText(folder / "p.txt", c.text);
        std::vector<ParameterSetting> read;
        std::string error;
        ASSERT_TRUE(ReadParameterFile(folder / "p.txt", read, error))
            << EscapedText(c.text) << error;
        Settings got;
        for (const ParameterSetting& p : read) got.emplace_back(p.name, p.value);
        EXPECT_EQ(got, c.settings) << EscapedText(c.text);
    }
    // Line numbers count a CR LF once and a lone CR as a line end.
    const std::pair<std::string, std::string> errors[] = {
        {"hour=5\rmonth=3\rbad line\r", "p.txt:3: expected NAME=VALUE, not 'bad line'"},
        {"hour=5\r\n\r\nbad\r\n", "p.txt:3: expected NAME=VALUE, not 'bad'"},
        {"=5 # no name\n", "p.txt:1: expected NAME=VALUE, not '=5'"},
    };
    for (const auto& [text, message] : errors) {
        WriteText(folder / "p.txt", text);
        std::vector<ParameterSetting> read;
        std::string error;
        EXPECT_FALSE(ReadParameterFile(folder / "p.txt", read, error)) << EscapedText(text);
        EXPECT_TRUE(Has(error, message)) << error;
    }
}

// A file with only CR line ends and trailing comments exports frame 0 under the default name.
TEST(HelioscapeHost, OldMacParameterFileWithCommentsExports) {
    helio::testing::TempFolder folder;
    WriteText(folder / "dusk.txt",
              "# dusk, CR line ends\rhour=5 # dusk\rresolution=0\rcloud_cover=0\r"
              "gpu_clouds=false\rmoon_enabled=off # no moon\r");
    const ProgramRun run = RunProgram("--language en-US export --folder " + folder.Path() +
                                      " --params " + (folder / "dusk.txt"));
    ASSERT_EQ(run.exitCode, kExitOk) << run.err;
    EXPECT_TRUE(Has(run.out, "Helioscape_0000.hdr saved (1024 x 512)")) << run.out;
}

// Each name holding a slash, a backslash, "..", or an absolute path is refused with kExitUsage,
// whether given by option or by setting. Nothing may be written into the in folder.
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

// Folder problems end with kExitPluginFailure, not kExitUsage. The message names what the path is:
// missing, a file, a character device, a path below a file (named by the file in the way), or an
// empty setting. For render, the folder of the --out file is checked the same way.
TEST(HelioscapeHost, MissingFoldersAreRefusedByName) {
    helio::testing::TempFolder folder;
    const std::string absent = folder / "absent";
    const std::string file = folder / "afile";
    WriteText(file, "not a folder\n");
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
        // A path that exists is named for what it is.
        {"en-US",
         "export --folder " + file,
         {"Please choose an existing target folder first.\n",
          "helioscape-host: " + file + " is a file, not a folder\n"}},
        {"de-DE",
         "export export_folder=" + file,
         {"helioscape-host: " + file + " ist eine Datei, kein Ordner\n"}},
        {"en-US",
         "export --folder /dev/null",
         {"helioscape-host: /dev/null is a character device, not a folder\n"}},
        {"en-US",
         "render --width 8 --out " + file + "/r.hdr",
         {"helioscape-host: " + file + " is a file, not a folder\n"}},
        {"en-US",
         "export --folder " + file + "/sub",
         {"helioscape-host: the folder " + file + "/sub cannot exist: " + file +
          " is a file, not a folder\n"}},
        {"de-DE",
         "export --folder " + file + "/sub/deeper",
         {"helioscape-host: den Ordner " + file + "/sub/deeper kann es nicht geben: " + file +
          " ist eine Datei, kein Ordner\n"}},
        // An empty setting is named as empty.
        {"en-US",
         "export export_folder=",
         {"Please choose an existing target folder first.\n",
          "helioscape-host: export_folder is empty; give a folder, e.g. --folder out\n"}},
        {"de-DE",
         "export export_folder=",
         {"helioscape-host: export_folder ist leer; einen Ordner angeben, z. B. --folder out\n"}},
    };
    for (const Case& c : cases) {
        const ProgramRun run =
            RunProgram(std::string("--language ") + c.language + " " + c.arguments + kCheap);
        EXPECT_EQ(run.exitCode, kExitPluginFailure) << c.arguments;
        for (const std::string& e : c.errors) EXPECT_TRUE(Has(run.err, e)) << run.err;
        EXPECT_FALSE(Has(run.out, "written")) << run.out;
        // Only a path that is missing is to be made.
        EXPECT_EQ(Has(run.err, "mkdir"), Has(c.arguments, absent)) << run.err;
    }
    EXPECT_EQ(Entries(folder.Path()), std::vector<std::string>{"afile"});
}

// export_folder= counts unless --folder is given, and the range settings choose the frames unless
// --range or --frame is given. In case d only the last frame is set, so the default first frame 0
// gives frames 0 and 1.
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
        // Both folders are emptied before each case, so each expectation sees only that run's
        // files.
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

// --range 0 1 overrules export_first_frame=4, so no frame 4 appears. The sun_azimuth note must be
// printed exactly once, with find and rfind agreeing, and the clamp note for cloud_cover=5 must
// come before the first saved frame.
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
}

TEST(HelioscapeHost, TheLastFrameOfARangeWithASingleFrameGetsAGermanNote) {
    helio::testing::TempFolder folder;
    const ProgramRun single = RunProgram("--language de-DE export --folder " + folder.Path() +
                                         " --frame 3 export_last_frame=9" + kCheap);
    ASSERT_EQ(single.exitCode, kExitOk) << single.err;
    EXPECT_TRUE(Has(single.out,
                    "helioscape-host: Hinweis: export_last_frame wird mit --frame nicht verwendet; "
                    "--frame weglassen, um den Bildbereich zu exportieren\n"))
        << single.out;
}

// The given suffix is matched in any case. The partner takes an upper-case suffix only when the
// given one is all upper case, so E.HDR gives E.PNG while g.Hdr gives g.png. A name without a
// suffix, c, gets both c.hdr and c.png, and in d.e.png only the last suffix counts.
TEST(HelioscapeHost, RenderWritesTheHdrAndPngPairSideBySide) {
    helio::testing::TempFolder folder;
    // The suffix in any case; the partner follows an upper-case suffix.
    for (const char* out : {"a.hdr", "b.png", "c", "d.e.png", "E.HDR", "F.PNG", "g.Hdr", "h.pNg"}) {
        const ProgramRun run = RunProgram("render --width 8 --out " + (folder / out) + kCheap);
        EXPECT_EQ(run.exitCode, kExitOk) << out << run.err;
    }
    EXPECT_EQ(Entries(folder.Path()),
              (std::vector<std::string>{"E.HDR", "E.PNG", "F.HDR", "F.PNG", "a.hdr", "a.png",
                                        "b.hdr", "b.png", "c.hdr", "c.png", "d.e.hdr", "d.e.png",
                                        "g.Hdr", "g.png", "h.hdr", "h.pNg"}));
    const ProgramRun other = RunProgram("render --width 8 --out " + (folder / "x.exr") + kCheap);
    EXPECT_EQ(other.exitCode, kExitUsage);
    EXPECT_TRUE(Has(other.err, "--out needs a name ending in .hdr or .png")) << other.err;
}

// An empty name, a path ending in a slash and ".." name no file, so each is refused and the folder
// stays empty.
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

// The file on disk keeps the raw ESC in its name, while the console line shows it escaped and
// standard output holds no ESC byte.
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

// For --folder, --frame, --name and --fps the last occurrence wins, so only last/b_0002.hdr is
// written.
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

// Frame numbers at both int32 limits are written in full with their sign; the four-digit padding
// seen elsewhere only widens shorter numbers.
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

// Ranges of the int32 limits hold up to 2^32 frames: more than any disk takes, so they are
// refused against the real free space before the first frame, with the notes before them.
TEST(HelioscapeHost, RangesThatCannotBeWrittenAreRefusedBeforeTheFirstFrame) {
    // Each case must print its notes in order, then refuse with kExitPluginFailure and write no
    // file. From 2147483647 to the default last frame 90, the ends swap to 90..2147483647, which
    // holds 2147483647 - 90 + 1 = 2147483558 frames. The full int32 range holds 2^32 = 4294967296
    // frames; at 2115712 bytes each that is about 9.09 PB.
    helio::testing::TempFolder folder;
    struct Case {
        const char* language;
        std::string settings;
        std::vector<std::string> notes;  // on standard output, in this order
        std::string refusal;             // on standard error
    };
    const Case cases[] = {
        {"en-US",
         "export_first_frame=2147483647 export_last_frame=-2147483648",
         {"note: the first frame 2147483647 comes after the last frame -2147483648; the frames "
          "-2147483648 to 2147483647 are exported\n",
          "note: the range -2147483648 to 2147483647 holds 4294967296 frames (more than 100000); "
          "without a terminal only an interrupt (Ctrl-C) stops it\n"},
         "helioscape-host: 4294967296 frames (-2147483648 to 2147483647) at 1024 x 512 need up to "
         "9.09 PB (2.12 MB each at most), but the folder " +
             folder.Path() + " has "},
        {"en-US",
         "export_first_frame=-2147483648 export_last_frame=2147483647",
         {"note: the range -2147483648 to 2147483647 holds 4294967296 frames"},
         "helioscape-host: 4294967296 frames (-2147483648 to 2147483647) at 1024 x 512 need up to "
         "9.09 PB"},
        // The last frame keeps its default, 90.
        {"de-DE",
         "export_first_frame=2147483647",
         {"Hinweis: das erste Bild 2147483647 liegt nach dem letzten Bild 90; exportiert werden "
          "die Bilder 90 bis 2147483647\n",
          "Hinweis: der Bereich 90 bis 2147483647 umfasst 2147483558 Bilder (mehr als 100000); "
          "ohne Terminal hält ihn nur ein Abbruch (Strg-C) an\n"},
         "helioscape-host: 2147483558 Bilder (90 bis 2147483647) in 1024 x 512 brauchen bis zu "
         "4.54 PB (je höchstens 2.12 MB), im Ordner " +
             folder.Path() + " sind aber nur "},
        // The first frame keeps its default, 0; no swap.
        {"en-US",
         "export_last_frame=-2147483648",
         {"note: the first frame 0 comes after the last frame -2147483648"},
         "helioscape-host: 2147483649 frames (-2147483648 to 0) at 1024 x 512 need up to "},
        {"en-US",
         "--range 0 2147483647 resolution=3",
         {"note: the range 0 to 2147483647 holds 2147483648 frames"},
         "helioscape-host: 2147483648 frames (0 to 2147483647) at 8192 x 4096 need up to 291 PB "
         "(135 MB each at most)"},
    };
    for (const Case& c : cases) {
        // The time limit ends a program that would start such a range instead of refusing it.
        const ProgramRun run =
            RunProgram(std::string("--language ") + c.language + " export --folder " +
                           folder.Path() + kCheap + " " + c.settings,
                       "timeout 60 ");
        EXPECT_EQ(run.exitCode, kExitPluginFailure) << c.settings;
        // Each expected line is searched from where the previous one was found, so their order is
        // checked too.
        size_t at = 0;
        for (const std::string& note : c.notes) {
            at = run.out.find(note, at);
            EXPECT_NE(at, std::string::npos) << note << "\n" << run.out;
        }
        EXPECT_TRUE(Has(run.err, c.refusal)) << run.err;
        EXPECT_TRUE(Has(run.err, c.language[0] == 'd' ? " frei; es wird nichts geschrieben\n"
                                                      : " free; nothing is written\n"))
            << run.err;
        // The plug-in's console lines open with "Helioscape: ", so its absence shows that no frame
        // began.
        EXPECT_FALSE(Has(run.out, "Helioscape: ")) << run.out;  // no frame began
    }
    EXPECT_TRUE(Entries(folder.Path()).empty());
}

// A write that fails says why, as the system names it, on the line after the failure.
TEST(HelioscapeHost, FailedWritesGiveTheSystemsReason) {
    helio::testing::TempFolder folder;
    // 300 characters exceed the usual 255-byte file-name limit of Linux file systems, so opening
    // the file fails with ENAMETOOLONG.
    const std::string longName(300, 'n');
    struct Case {
        const char* language;
        std::string shell;  // before the program
        std::string arguments;
        std::vector<std::string> errors;  // on standard error, in this order
    };
    // With ulimit -f 64, files are capped at 64 × 512 = 32768 bytes, far below a 1024 x 512 frame,
    // so the first frame of the range 4 5 fails.
    const Case cases[] = {
        {"en-US",
         "",
         "export --folder " + folder.Path() + " --name " + longName,
         {"Write error: " + folder.Path() + "/" + longName + "_0000.hdr\n",
          "helioscape-host: reason: File name too long\n"}},
        {"de-DE",
         "",
         "export --folder " + folder.Path() + " --name " + longName,
         {"Schreibfehler: ", "helioscape-host: Grund: File name too long\n"}},
        // Files above 64 blocks of 512 bytes fail with EFBIG; the signal would end the program.
        {"en-US",
         "trap '' XFSZ; ulimit -f 64; ",
         "export --folder " + folder.Path() + " --range 4 5",
         {"Write error: " + folder.Path() + "/Helioscape_0004.hdr\n",
          "helioscape-host: reason: File too large\n"}},
        {"en-US",
         "",
         "render --width 8 --out " + folder.Path() + "/" + longName,
         {"helioscape-host: " + folder.Path() + "/nnnn", "... could not be written\n",
          "helioscape-host: reason: File name too long\n"}},
    };
    for (const Case& c : cases) {
        const ProgramRun run = RunProgram(
            std::string("--language ") + c.language + " " + c.arguments + kCheap, c.shell);
        // In the German run the text after "Grund:" is still the system's own English message.
        EXPECT_EQ(run.exitCode, kExitPluginFailure) << c.arguments;
        size_t at = 0;
        for (const std::string& e : c.errors) {
            at = run.err.find(e, at);
            EXPECT_NE(at, std::string::npos) << e << "\n" << run.err;
        }
        // The folder exists, so the failure must be reported as the write itself and never as a
        // missing folder.
        EXPECT_FALSE(Has(run.err, "does not exist")) << run.err;
    }
    EXPECT_TRUE(Entries(folder.Path()).empty());
}

// Every 0/1 plane of length 1 to 12, 2^n patterns each, covers all mixes of runs and literals;
// longer planes around multiples of 128 follow. For example, n = 129 may take at most 129 + 2 =
// 131 bytes.
TEST(HdrFileBytesAtMost, BoundsEveryPlaneTheEncoderWrites) {
    // Every plane of up to 12 bytes over two values (all runs and literals of that length),
    // then long planes of noise, steps and short runs: never more than n + ceil(n / 128).
    const auto bound = [](int n) { return static_cast<size_t>(n + (n + 127) / 128); };
    for (int n = 1; n <= 12; ++n) {
        for (uint32_t bits = 0; bits < (1u << n); ++bits) {
            std::vector<uint8_t> plane(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) plane[static_cast<size_t>(i)] = (bits >> i) & 1u;
            std::vector<uint8_t> out;
            helio::AppendRunLengthPlane(plane.data(), n, out);
            ASSERT_LE(out.size(), bound(n)) << n << " " << bits;
        }
    }
    uint32_t state = 12345;
    for (const int n : {8, 127, 128, 129, 1024, 32767}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<uint8_t> plane(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                // A linear congruential generator with the well-known 1664525 and 1013904223
                // constants gives the same noise on every run; its top byte is used as noise.
                state = state * 1664525u + 1013904223u;
                const uint8_t noise = static_cast<uint8_t>(state >> 24);
                // Pattern 0 is pure noise, patterns 1 and 2 give runs of two and three equal
                // bytes, and pattern 3 steps every four bytes with every fifth byte replaced by
                // noise.
                const uint8_t values[] = {noise, static_cast<uint8_t>(i / 2),
                                          static_cast<uint8_t>(i / 3),
                                          static_cast<uint8_t>(i % 5 == 0 ? noise : i / 4)};
                plane[static_cast<size_t>(i)] = values[pattern];
            }
            std::vector<uint8_t> out;
            helio::AppendRunLengthPlane(plane.data(), n, out);
            EXPECT_LE(out.size(), bound(n)) << n << " " << pattern;
        }
    }
}

// Pixels are noise from 0 to 10: state >> 8 keeps 24 bits, and dividing by 2^24 maps them into [0,
// 1). The encoded file must stay within HdrFileBytesAtMost(width) but above 70 percent of it.
TEST(HdrFileBytesAtMost, BoundsANoiseImageClosely) {
    for (const int32_t width : {8, 130, 1024}) {
        helio::SkyImage image;
        image.width = width;
        image.height = width / 2;
        image.pixels.resize(static_cast<size_t>(width) * image.height * 3);
        uint32_t state = 99;
        for (float& p : image.pixels) {
            state = state * 1664525u + 1013904223u;
            p = static_cast<float>(state >> 8) / 16777216.0f * 10.0f;
        }
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(helio::EncodeHdr(image, bytes));
        EXPECT_LE(bytes.size(), HdrFileBytesAtMost(width)) << width;
        // Noise leaves runs only in the exponents: the bound is near what it gets.
        EXPECT_GT(static_cast<double>(bytes.size()), 0.7 * HdrFileBytesAtMost(width)) << width;
    }
    // For height 512 this is 2115712 bytes: four planes per row, each within width + ceil(width /
    // 128) as in the test above (the 8 is ceil(1024 / 128)), plus 4 bytes per row and 128 more.
    // The same formula gives 135282816 bytes for 8192, printed as 135 MB.
    EXPECT_EQ(HdrFileBytesAtMost(1024), 128u + 512u * (4u + 4u * (1024u + 8u)));
}

// PlanRange orders the ends, counts last - first + 1 in 64 bits and maps resolutions 0 to 3 onto
// widths 1024 to 8192; the out-of-range resolution 7 gives 2048. The full int32 range gives
// 4294967296 frames, one more than 32 unsigned bits hold.
TEST(ExportPlan, CountsTheFramesOfEveryRangeIn64Bits) {
    struct Case {
        int32_t first, last, resolution;
        int32_t from, to;
        bool swapped;
        int64_t frames;
        int32_t width;
    };
    const Case cases[] = {
        {0, 90, 2, 0, 90, false, 91, 4096},
        {10, 5, 0, 5, 10, true, 6, 1024},
        {7, 7, 3, 7, 7, false, 1, 8192},
        {3, 3, 7, 3, 3, false, 1, 2048},
        {2147483647, 90, 0, 90, 2147483647, true, 2147483558, 1024},
        {0, -2147483648, 1, -2147483648, 0, true, 2147483649, 2048},
        {2147483647, -2147483648, 0, -2147483648, 2147483647, true, 4294967296, 1024},
        {-2147483648, 2147483647, 0, -2147483648, 2147483647, false, 4294967296, 1024},
    };
    for (const Case& c : cases) {
        const ExportPlan plan = PlanRange(c.first, c.last, c.resolution);
        EXPECT_TRUE(plan.range);
        EXPECT_EQ(plan.first, c.from) << c.first << " " << c.last;
        EXPECT_EQ(plan.last, c.to) << c.first << " " << c.last;
        EXPECT_EQ(plan.swapped, c.swapped) << c.first << " " << c.last;
        EXPECT_EQ(plan.frames, c.frames) << c.first << " " << c.last;
        EXPECT_EQ(plan.width, c.width) << c.resolution;
        EXPECT_EQ(plan.bytesPerFrameAtMost, HdrFileBytesAtMost(c.width));
    }
    // PlanFrame plans one frame, not a range, whatever its number.
    const ExportPlan one = PlanFrame(-3, 0);
    EXPECT_FALSE(one.range);
    EXPECT_EQ(one.frames, 1);
    EXPECT_EQ(one.first, -3);
}

// The free space is given, so that the refusal is tested at its exact edge.
TEST(ExportPlan, RefusesOnlyWhatMayNotFit) {
    const ExportPlan range = PlanRange(10, 1, 0);  // 10 frames of at most 2115712 bytes
    // need is 21157120 bytes, and need - 1 also prints as 21.2 MB. The refusal at need - 1
    // therefore shows that the comparison is made on bytes, not on the rounded text.
    const uint64_t need = 10 * HdrFileBytesAtMost(1024);
    EXPECT_EQ(SpaceRefusal(range, "out", need, false), "");
    EXPECT_EQ(SpaceRefusal(range, "out", UINT64_MAX, false), "");
    EXPECT_EQ(SpaceRefusal(range, "out", need - 1, false),
              "10 frames (1 to 10) at 1024 x 512 need up to 21.2 MB (2.12 MB each at most), but "
              "the folder out has 21.2 MB free; nothing is written");
    EXPECT_EQ(SpaceRefusal(range, "out", 0, true),
              "10 Bilder (1 bis 10) in 1024 x 512 brauchen bis zu 21.2 MB (je höchstens 2.12 MB), "
              "im Ordner out sind aber nur 0 Bytes frei; es wird nichts geschrieben");
    // A single frame, whether from PlanFrame or from the range 4 to 4, is worded in the singular
    // without a range. At 8192 x 4096 it needs up to 135282816 bytes, printed as 135 MB.
    const ExportPlan frame = PlanFrame(7, 3);
    EXPECT_EQ(SpaceRefusal(frame, "out", 999, false),
              "frame 7 at 8192 x 4096 needs up to 135 MB, but the folder out has 999 bytes free; "
              "nothing is written");
    EXPECT_EQ(SpaceRefusal(PlanRange(4, 4, 0), "out", 999, false),
              "frame 4 at 1024 x 512 needs up to 2.12 MB, but the folder out has 999 bytes free; "
              "nothing is written");
    // 2^32 frames of 135282816 bytes need about 5.8103e17 bytes, below UINT64_MAX, so the last
    // value here, 5.81e17, falls just short and is refused.
    const ExportPlan all = PlanRange(-2147483648, 2147483647, 3);
    EXPECT_EQ(SpaceRefusal(all, "out", UINT64_MAX, false), "");  // 581 PB: no overflow
    EXPECT_NE(SpaceRefusal(all, "out", 581000000000000000ull, false), "");
}

// A count note appears only above 100000 frames: 0 to 99999 holds exactly 100000 and gets none,
// while 0 to 100000 holds 100001. escapeCancels chooses between the ESC wording and the Ctrl-C
// wording, and a swap note comes before the count note.
TEST(ExportPlan, NotesSwappedEndsAndRangesOfManyFrames) {
    struct Case {
        ExportPlan plan;
        bool escapeCancels;
        bool german;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {PlanFrame(5, 0), false, false, {}},
        {PlanRange(0, 90, 0), false, false, {}},
        {PlanRange(0, 99999, 0), false, false, {}},  // 100000 frames
        {PlanRange(3, 1, 0),
         false,
         false,
         {"the first frame 3 comes after the last frame 1; the frames 1 to 3 are exported"}},
        {PlanRange(0, 100000, 0),
         true,
         false,
         {"the range 0 to 100000 holds 100001 frames (more than 100000); ESC between frames "
          "cancels it"}},
        {PlanRange(100000, 0, 0),
         false,
         true,
         {"das erste Bild 100000 liegt nach dem letzten Bild 0; exportiert werden die Bilder 0 "
          "bis 100000",
          "der Bereich 0 bis 100000 umfasst 100001 Bilder (mehr als 100000); ohne Terminal hält "
          "ihn nur ein Abbruch (Strg-C) an"}},
        {PlanRange(0, 100000, 0),
         true,
         true,
         {"der Bereich 0 bis 100000 umfasst 100001 Bilder (mehr als 100000); ESC zwischen zwei "
          "Bildern bricht ihn ab"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExportPlanNotes(c.plan, c.escapeCancels, c.german), c.notes)
            << c.plan.first << " " << c.plan.last;
    }
}

// Three significant digits in steps of 1000. 999499 rounds to 999 kB, while 999500 would round to
// 1000 kB and is carried to 1 MB. UINT64_MAX, about 1.84e19, prints as 18.4 EB, and German changes
// only the unit word to Bytes.
TEST(ByteSizeText, ThreeDigitsInPowersOfAThousand) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},   {999, "999 bytes"},   {1000, "1 kB"},           {999499, "999 kB"},
        {999500, "1 MB"}, {2115712, "2.12 MB"}, {83700000000, "83.7 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(ByteSizeText(bytes, false), text) << bytes;
    EXPECT_EQ(ByteSizeText(12, true), "12 Bytes");
}

// Everything the program writes to a terminal (standard output and error on one pseudo
// terminal, as in a shell), with standard input on it too.
std::string RunInTerminal(const std::string& arguments) {
    // Made before the fork: the child only calls exec.
    const std::string command = std::string(HELIO_HOST_PROGRAM) + " " + arguments;
    int master = -1;
    // forkpty makes the new pseudo terminal the child's controlling terminal and its standard
    // input, output and error; the parent reads all of it through master.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) return "";
    // In the child only exec follows. _exit(127) ends it without running atexit handlers or
    // flushing the stdio buffers copied from the parent.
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
    // Reaps the child so it does not linger as a zombie; its status is not checked, and the tests
    // judge only the text.
    waitpid(child, &status, 0);
    return out;
}

// A carriage return followed by the ANSI erase-to-end-of-line sequence, which clears the status
// line so that a console line can be written over it.
constexpr const char* kEraseLine = "\r\033[K";

// Every console line of the plug-in and the host starts a line of its own: at the start of the
// output, after a line end, or after the status line has been erased.
void ExpectConsoleLinesOnTheirOwn(const std::string& out) {
    // Every occurrence of either prefix is checked, and the four bytes before it may be
    // kEraseLine.
    for (const char* start : {"Helioscape: ", "helioscape-host: "}) {
        for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
            const bool own = at == 0 || out[at - 1] == '\n' ||
                             (at >= 4 && out.compare(at - 4, 4, kEraseLine) == 0);
            EXPECT_TRUE(own) << EscapedText(out.substr(at > 40 ? at - 40 : 0, 80));
        }
    }
}

// On a terminal the export shows "frame 2 / 2 (ESC = cancel) [100%]" as its status. The
// cloud_cover=5 note and each saved line must still start on lines of their own.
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

// Without a terminal, neither stream may hold the erase sequence or any status text.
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

// The expected bytes follow x / (1 + x) and then the sRGB curve. 1.0 becomes 0.5, which encodes to
// about 0.7354, times 255 is 187.5, stored as 188; 0.001 gives about 3. Negative values and NaN
// give 0, and huge values saturate at 255.
TEST(ToneMapChannel, ReinhardThenSrgb) {
    const std::pair<float, int> cases[] = {
        {0.0f, 0}, {-1.0f, 0}, {1.0f, 188}, {1e30f, 255}, {0.001f, 3}};
    for (auto [linear, byte] : cases) EXPECT_EQ(ToneMapChannel(linear), byte) << linear;
    EXPECT_EQ(ToneMapChannel(std::numeric_limits<float>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace standin
