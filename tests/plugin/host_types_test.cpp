/*
 * Tests the host string, number-text and filename helpers. String lengths, part comparisons and
 * inserts count characters, not UTF-8 bytes. kNumbers is checked twice, under the current locale
 * and under a locale with a decimal comma, so FloatToText must not depend on the C library's
 * numeric locale. CStrings adds a host connection because StringToCString copies into the host's
 * allocator.
 */
#include "host/sdk/host_types.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

struct Number {
    double value;
    int32_t decimals;
    const char* text;
};
// Rounds the exact binary value: 1234567.125 is exact, so its tie at two decimals goes to the even
// 12. -0.04 keeps its sign as -0.0, and the largest double prints all 309 digits with no exponent.
const Number kNumbers[] = {
    {2.34, 1, "2.3"},
    {2.36, 1, "2.4"},
    {0.0, 1, "0.0"},
    {1e20, 1, "100000000000000000000.0"},
    {-0.04, 1, "-0.0"},
    {1234567.125, 2, "1234567.12"},  // the exact binary value ties to even
    {0.5, 0, "0"},
    {2.5, -3, "2"},  // below 0 decimals counts as none
    {-1.75, 3, "-1.750"},
    {-1.7976931348623157e308, 1,  // sign, 309 digits, point
     "-179769313486231570814527423731704356798070567525844996598917476803157260"
     "780028538760589558632766878171540458953514382464234321326889464182768467"
     "546703537516986049910576551282076245490090389328944075868508455133942304"
     "583236903222948165808559332123348274797826204144723168738177180919299881"
     "250404026184124858368.0"}};

// Length is in characters: "Wölkchen" is 8 though ö takes two UTF-8 bytes, and the emoji counts as
// one.
TEST(HostString, LengthCountsCharacters) {
    for (const auto& [text, length] : {std::pair<const char*, int32_t>{"", 0},
                                       {"abc", 3},
                                       {"Wölkchen", 8},
                                       {"星空", 2},
                                       {"😀x", 2}}) {
        EXPECT_EQ(StringLength(HostString(text)), length) << text;
    }
}

// Compares count characters of text from start with other; equal means the result is 0.
struct PartCase {
    const char* text;
    const char* other;
    int32_t count;
    int32_t start;
    bool equal;
};

// A count running past the end, a start beyond the length or a negative start is unequal. Start
// equal to the length with count 0 equals the empty string.
TEST(HostString, ComparePartByCharacters) {
    for (const PartCase& c :
         {PartCase{"Helioscape", "Helio", 5, 0, true}, PartCase{"Helioscape", "scape", 5, 5, true},
          PartCase{"Helioscape", "scape", 4, 5, false}, PartCase{"Über", "Üb", 2, 0, true},
          PartCase{"Üb", "Üb", 3, 0, false}, PartCase{"abc", "", 0, 3, true},
          PartCase{"abc", "", 0, 4, false}, PartCase{"abc", "b", 1, -1, false}}) {
        EXPECT_EQ(StringComparePart(HostString(c.text), HostString(c.other), c.count, c.start) == 0,
                  c.equal)
            << c.text << " " << c.other << " " << c.count << "@" << c.start;
    }
    EXPECT_EQ(StringCompare(HostString("StrNotFound"), HostString("StrNotFound")), 0);
    EXPECT_LT(StringCompare(HostString("A"), HostString("B")), 0);
    // "b" sorts after "B", so case matters.
    EXPECT_GT(StringCompare(HostString("b"), HostString("B")), 0);
}

TEST(HostString, InsertFormatAndNumbers) {
    HostString name("Helioscape");
    // Without a position the text is appended; at position 1 it goes after the first character.
    StringInsert(name, HostString("_0007.hdr"));
    EXPECT_EQ(name.Utf8(), "Helioscape_0007.hdr");
    HostString word("Wlke");
    StringInsert(word, HostString("ö"), 1);
    EXPECT_EQ(word.Utf8(), "Wölke");
    // Each @ takes the next argument in order, and a fourth @ with no argument left stays as it
    // is.
    EXPECT_EQ(FormatText(HostString("Helioscape: @ loaded (@ x @) @"),
                         {HostString("star map"), IntToText(16384), IntToText(-8192)})
                  .Utf8(),
              "Helioscape: star map loaded (16384 x -8192) @");
    for (const Number n : kNumbers) EXPECT_EQ(FloatToText(n.value, n.decimals).Utf8(), n.text);
}

// A numeric locale whose decimal separator is a comma, while the object lives; inactive when the
// machine has none (tools/setup.sh generates de_DE.UTF-8).
class CommaLocale {
  public:
    // Tries candidate names until one gives a comma decimal point; if none does, the saved locale
    // is put back.
    CommaLocale() {
        const char* current = std::setlocale(LC_NUMERIC, nullptr);
        // setlocale can return null, in which case "C" is the locale to restore.
        saved_ = current != nullptr ? current : "C";
        for (const char* name :
             {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "de_AT.UTF-8", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_NUMERIC, name) != nullptr &&
                std::localeconv()->decimal_point[0] == ',') {
                active_ = true;
                return;
            }
        }
        // A candidate that loaded but used a point has changed the locale, so it must be undone
        // here.
        std::setlocale(LC_NUMERIC, saved_.c_str());
    }
    ~CommaLocale() { std::setlocale(LC_NUMERIC, saved_.c_str()); }
    // Copies are deleted because each copy would restore the locale on destruction.
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool Active() const { return active_; }

  private:
    std::string saved_;
    bool active_ = false;
};

TEST(HostString, FloatTextKeepsItsPointUnderADecimalCommaLocale) {
    const CommaLocale german;
    if (!german.Active()) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 2.3);
    // Proves the comma is in force for snprintf, so equal results below show FloatToText ignores
    // the locale.
    ASSERT_STREQ(printed, "2,3");  // the locale is in force for the C library
    for (const Number n : kNumbers) EXPECT_EQ(FloatToText(n.value, n.decimals).Utf8(), n.text);
}

TEST(HostFilename, JoinAndSet) {
    struct Join {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // Exactly one separator joins the two parts even when both carry one. An empty folder gives
    // the name alone, and an empty name gives the folder alone.
    for (const Join j : {Join{"/a/res", "helioscape.tif", "/a/res/helioscape.tif"},
                         Join{"/a/res/", "/x.tif", "/a/res/x.tif"}, Join{"/", "x", "/x"},
                         Join{"", "x", "x"}, Join{"/a", "", "/a"}}) {
        EXPECT_EQ(FilenameToString(FilenameJoin(FilenameFromString(HostString(j.folder)),
                                                FilenameFromString(HostString(j.name))))
                      .Utf8(),
                  j.joined);
    }
    HostFilename f = FilenameFromString(HostString("/maps/moon.png"));
    EXPECT_TRUE(FilenameIsSet(f));
    FreeFilename(f);
    // FreeFilename leaves the filename unset.
    EXPECT_FALSE(FilenameIsSet(f));
}

class CStrings : public ConnectedHost {};

TEST_F(CStrings, CopyFromTheHostAllocator) {
    // Without a host there is no allocator, so the copy is null.
    EXPECT_EQ(StringToCString(HostString("x"), STRINGENCODING_UTF8), nullptr);  // no host yet
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    char* text =
        StringToCString(HostString("/plug-ins/Grafik/helioscape_gpu.dll"), STRINGENCODING_UTF8);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/plug-ins/Grafik/helioscape_gpu.dll");
    // The copy comes from the host allocator and goes back through Free; an unknown encoding, 99,
    // gives null.
    Free(text);
    EXPECT_EQ(StringToCString(HostString("x"), 99), nullptr);
}

}  // namespace
}  // namespace helio::testing
