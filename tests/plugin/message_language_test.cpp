#include "plugin/message_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

// One row of the prefix table: the text, the prefix looked for and whether the text must start
// with it.
struct PrefixCase {
    const char* text;
    const char* prefix;
    bool starts;
};

TEST(StartsWithText, CaseSensitivePrefixOfCharacters) {
    // "De-ch" against "de" and "dE" against "DE" fail, so letter case counts. "äbc" matches "ä"
    // and "äb" while "a" does not match "ä". An empty prefix matches any text, the empty one
    // included.
    for (const PrefixCase& c :
         {PrefixCase{"de-DE", "de", true}, PrefixCase{"DE", "DE", true},
          PrefixCase{"De-ch", "de", false}, PrefixCase{"dE", "DE", false},
          PrefixCase{"d", "de", false}, PrefixCase{"", "de", false}, PrefixCase{"", "", true},
          PrefixCase{"en-US", "", true}, PrefixCase{"äbc", "ä", true},
          PrefixCase{"äbc", "äb", true}, PrefixCase{"a", "ä", false}}) {
        EXPECT_EQ(StartsWithText(HostString(c.text), HostString(c.prefix)), c.starts)
            << c.text << " / " << c.prefix;
    }
}

// The decision is once per process, so each language is tried in a process of its own.
constexpr int kEnglish = 10;
// Both codes differ from 1, the code used when c4d_main fails, so a failed init can never pass as
// either language.
constexpr int kGerman = 20;

// std::_Exit ends the child at once, so the decision made here never reaches the parent or another
// case.
[[noreturn]] void DecideInThisProcess(const std::optional<std::string>& language) {
    HostContext host(0);
    standin::SetLanguage(host, language);
    HostApi api = standin::MakeHostApi(host);
    char file[] = HELIO_RESOURCE_DIR "/../helioscape.so";
    if (c4d_main(ENTRYMSG_INIT, &api, file, nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    std::_Exit(UseEnglish() ? kEnglish : kGerman);
}

// name becomes the suffix of the test's name. An empty optional means the host reports no language
// at all.
struct LanguageCase {
    const char* name;
    std::optional<std::string> language;
    int expected;
};

class MessageLanguageDeathTest : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(MessageLanguageDeathTest, DecidedFromTheHostLanguage) {
    // The threadsafe style runs the test binary again for the child instead of only forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DecideInThisProcess(GetParam().language),
                ::testing::ExitedWithCode(GetParam().expected), "");
}

// Only an exact "de" or "DE" at the start gives German: "DE-at" is German, while "De-ch", "dE",
// "fr-FR" and the empty string give English. A host with no language gives German.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, MessageLanguageDeathTest,
    ::testing::Values(LanguageCase{"deDE", "de-DE", kGerman}, LanguageCase{"de", "de", kGerman},
                      LanguageCase{"DE", "DE", kGerman}, LanguageCase{"DEat", "DE-at", kGerman},
                      LanguageCase{"Dech", "De-ch", kEnglish}, LanguageCase{"dE", "dE", kEnglish},
                      LanguageCase{"enUS", "en-US", kEnglish},
                      LanguageCase{"fr", "fr-FR", kEnglish}, LanguageCase{"Empty", "", kEnglish},
                      LanguageCase{"NoLanguage", std::nullopt, kGerman}),
    [](const auto& c) { return std::string(c.param.name); });

// Exit codes: 0 kept and asked once, 2 changed its answer, 3 asked the host again.
[[noreturn]] void ChangeLanguageAfterTheDecision() {
    HostContext host(0);
    standin::SetLanguage(host, "de-DE");
    HostApi api = standin::MakeHostApi(host);
    char file[] = HELIO_RESOURCE_DIR "/../helioscape.so";
    if (c4d_main(ENTRYMSG_INIT, &api, file, nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    // Both answers must be German (false). The second one is asked after the host has switched to
    // "en-US".
    const bool first = UseEnglish();
    standin::SetLanguage(host, "en-US");
    const bool second = UseEnglish();
    if (first || second) std::_Exit(2);
    // languageQueries counts how often the host was asked. A count of 1 shows that the second
    // UseEnglish used the stored answer.
    std::_Exit(host.languageQueries.load() == 1 ? 0 : 3);
}

TEST(MessageLanguageDeathTest, DecidedOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ChangeLanguageAfterTheDecision(), ::testing::ExitedWithCode(0), "");
}

// Asked before any host is connected: no decision is stored, the connected host decides.
[[noreturn]] void AskBeforeConnecting() {
    // Asked with no host connected, the result must be false. The later "en-US" host must still be
    // able to turn the answer to English, so this first call stored nothing.
    const bool before = UseEnglish();
    HostContext host(0);
    standin::SetLanguage(host, "en-US");
    HostApi api = standin::MakeHostApi(host);
    char file[] = HELIO_RESOURCE_DIR "/../helioscape.so";
    if (c4d_main(ENTRYMSG_INIT, &api, file, nullptr) != ENTRYRESULT_OK) std::_Exit(1);
    std::_Exit(!before && UseEnglish() ? 0 : 2);
}

TEST(MessageLanguageDeathTest, NoDecisionWithoutAHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(AskBeforeConnecting(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace helio::testing
