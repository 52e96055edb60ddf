#include "host/host_cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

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
    for (const Case& c : {Case{"", kExitUsage}, Case{"paint", kExitUsage},
                          Case{"--bogus list", kExitUsage}, Case{"--help", kExitOk},
                          Case{"export", kExitUnavailable}, Case{"render", kExitUnavailable},
                          Case{"--plugins " + empty.Path() + " list", kExitPluginFailure}}) {
        EXPECT_EQ(RunProgram(c.arguments).exitCode, c.exitCode) << c.arguments;
    }
}

}  // namespace
}  // namespace standin
