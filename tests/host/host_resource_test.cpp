#include "host/host_resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/host/support/temp_folder.h"

namespace standin {
namespace {

using helio::testing::TempFolder;

// language may be absent; expected is the language name the choice must return.
struct ChoiceCase {
    std::optional<std::string> language;
    const char* expected;
};

// Per the cases: an exact name wins, then any entry of the same language ("de-CH" and "DE" both
// give "de-DE"), and otherwise "en-US". Absent and empty languages also give "en-US".
TEST(ChooseStringsLanguage, PicksExactThenSameLanguageThenEnglish) {
    const std::vector<std::string> available = {"en-US", "de-DE", "fr-FR"};
    for (const ChoiceCase& c :
         {ChoiceCase{"de-DE", "de-DE"}, ChoiceCase{"de-CH", "de-DE"}, ChoiceCase{"DE", "de-DE"},
          ChoiceCase{"fr-CA", "fr-FR"}, ChoiceCase{"ja-JP", "en-US"}, ChoiceCase{"", "en-US"},
          ChoiceCase{std::nullopt, "en-US"}}) {
        EXPECT_EQ(ChooseStringsLanguage(available, c.language), c.expected)
            << c.language.value_or("(none)");
    }
    // With neither a match nor "en-US" in the list, the expected choice is "de-DE". An empty list
    // gives an empty string.
    EXPECT_EQ(ChooseStringsLanguage({"fr-FR", "de-DE"}, std::string("ja-JP")), "de-DE");
    EXPECT_EQ(ChooseStringsLanguage({}, std::string("de-DE")), "");
}

// Expects exactly one description in the resource and returns the first one.
const HostDescription& Only(const HostResource& r) {
    EXPECT_EQ(r.descriptions.size(), 1u);
    return r.descriptions.front();
}

// Returns the element's ELEMENT_LABEL text. It gives "" when the element has no label and
// "(absent)" when no element has that id, so the two failures read differently.
std::string Label(const HostDescription& d, int32_t id) {
    for (const DescriptionElement& e : d.elements) {
        if (e.id != id) continue;
        const auto it = e.element.values.find(ELEMENT_LABEL);
        return it == e.element.values.end() ? "" : it->second.text;
    }
    return "(absent)";
}

TEST(LoadResourceFolder, ShippedFolderInBothLanguages) {
    struct Case {
        const char* language;
        const char* cloudCover;
    };
    // The expected cloud cover label is in each language, so the label of element 1050 shows which
    // strings file was used.
    for (const Case c : {Case{"en-US", "Cloud cover"}, Case{"de-DE", "Bewölkung"}}) {
        std::string error;
        auto r = LoadResourceFolder(HELIO_RESOURCE_DIR, std::string(c.language), error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->strings.at(10000), "Helioscape");
        const HostDescription& d = Only(*r);
        EXPECT_EQ(d.name, "Xhelioscape");
        EXPECT_EQ(Label(d, 1050), c.cloudCover);
        std::set<int32_t> ids;
        for (const DescriptionElement& e : d.elements) ids.insert(e.id);
        // 92 distinct ids running from 1000 to 1091 means that every id in that range is present,
        // since 1091 - 1000 + 1 = 92.
        EXPECT_EQ(ids.size(), 92u);
        EXPECT_EQ(*ids.begin(), 1000);
        EXPECT_EQ(*ids.rbegin(), 1091);
    }
}

// name becomes the test's suffix. description and strings are the two files' contents. where must
// occur somewhere in the error text.
struct MalformedCase {
    const char* name;
    const char* description;
    const char* strings;
    const char* where;  // expected in the error
};

class MalformedResource : public ::testing::TestWithParam<MalformedCase> {};

// Both files are always written, one of them often empty, so only the broken content can cause the
// refusal.
TEST_P(MalformedResource, IsRefusedNamingFileAndLine) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "description");
    std::filesystem::create_directories(folder / "strings_en-US");
    std::ofstream(folder / "description/Xtest.res") << GetParam().description;
    std::ofstream(folder / "strings_en-US/strings.str") << GetParam().strings;
    std::string error;
    EXPECT_FALSE(LoadResourceFolder(folder.Path(), std::string("en-US"), error));
    EXPECT_NE(error.find(GetParam().where), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedResource,
    ::testing::Values(
        MalformedCase{"UnknownKind", "int32 1 A\ncolour 2 B\n", "", "Xtest.res:2: unknown kind"},
        MalformedCase{"MissingSymbol", "float 7\n", "", "Xtest.res:1: expected"},
        MalformedCase{"DuplicateId", "float 7 A\nbool 7 B\n", "", "Xtest.res:2: id 7"},
        MalformedCase{"UnknownOption", "float 7 A unit=furlong\n", "",
                      "Xtest.res:1: unknown option"},
        MalformedCase{"BoundWithoutNumber", "float 7 A min=low\n", "", "Xtest.res:1: bad bound"},
        MalformedCase{"BoundInAnotherUnit", "float 7 A unit=length min=2deg\n", "",
                      "Xtest.res:1: bad bound"},
        MalformedCase{"RangeOfAText", "string 7 A max=3\n", "", "Xtest.res:1: a range needs"},
        MalformedCase{"MinimumAboveMaximum", "float 7 A min=2 max=1\n", "",
                      "Xtest.res:1: min above max"},
        MalformedCase{"CycleWithoutRange", "int32 7 A min=0 cycle\n", "",
                      "Xtest.res:1: a cycle needs"},
        MalformedCase{"CycleOfFloats", "float 7 A min=0 max=2 cycle\n", "",
                      "Xtest.res:1: a cycle needs"},
        MalformedCase{"NegativeChoice", "", "7.-1 \"x\"\n", "strings.str:1: expected"},
        MalformedCase{"UnterminatedText", "", "# c\n10000 \"Helio\n",
                      "strings.str:2: unterminated"},
        MalformedCase{"NoId", "", "name \"Helio\"\n", "strings.str:1: expected"}),
    [](const auto& c) { return std::string(c.param.name); });

// Finds an element by id. On a miss it records a failure and returns the first element, so the
// test can go on.
const DescriptionElement& Element(const HostDescription& d, int32_t id) {
    for (const DescriptionElement& e : d.elements) {
        if (e.id == id) return e;
    }
    ADD_FAILURE() << id;
    return d.elements.front();
}

// Worked numbers: -90deg in the angle unit is stored as -pi/2, and 0.5 with no suffix is kept as
// written. For length, 50m becomes 5000 and 200000cm stays 200000, so lengths are stored as
// centimetres. Element 4 has no min, so its minimum is empty, and 1e3 gives 1000.
TEST(LoadResourceFolder, RangesInTheStoredUnitAndLabelledChoices) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "description");
    std::filesystem::create_directories(folder / "strings_de-DE/description");
    std::ofstream(folder / "description/Xtest.res")
        << "float 1 ANGLE unit=angle min=-90deg max=0.5\n"
           "float 2 LENGTH unit=length min=50m max=200000cm\n"
           "int32 3 MODE min=0 max=2 cycle\n"
           "float 4 OPEN max=1e3\n";
    // "3" labels element 3 and "3.n" labels its value n. Value 1 has no line. "3.7" lies outside
    // min 0 to max 2, so it appears in no choice.
    std::ofstream(folder / "strings_de-DE/description/Xtest.str")
        << "3 \"Modus\"\n3.0 \"aus\"\n3.2 \"beide\"\n3.7 \"unbenutzt\"\n";
    std::string error;
    auto r = LoadResourceFolder(folder.Path(), std::string("de-DE"), error);
    ASSERT_TRUE(r) << error;
    const HostDescription& d = Only(*r);
    EXPECT_EQ(Element(d, 1).minimum, -1.5707963267948966);
    EXPECT_EQ(Element(d, 1).maximum, 0.5);
    EXPECT_EQ(Element(d, 2).minimum, 5000.0);
    EXPECT_EQ(Element(d, 2).maximum, 200000.0);
    EXPECT_FALSE(Element(d, 2).cycle);
    EXPECT_TRUE(Element(d, 3).cycle);
    // A value without a label is named by its number.
    EXPECT_EQ(Element(d, 3).choices, (std::vector<std::string>{"aus", "1", "beide"}));
    EXPECT_EQ(Label(d, 3), "Modus");
    EXPECT_FALSE(Element(d, 4).minimum);
    EXPECT_EQ(Element(d, 4).maximum, 1000.0);
}

TEST(LoadResourceFolder, ShippedChoicesInBothLanguages) {
    struct Case {
        const char* language;
        const char* sunMode0;
        const char* city4;
    };
    for (const Case c :
         {Case{"en-US", "astronomical", "Munich"}, Case{"de-DE", "astronomisch", "München"}}) {
        std::string error;
        auto r = LoadResourceFolder(HELIO_RESOURCE_DIR, std::string(c.language), error);
        ASSERT_TRUE(r) << error;
        const HostDescription& d = Only(*r);
        EXPECT_EQ(Element(d, 1000).choices.at(0), c.sunMode0);
        EXPECT_EQ(Element(d, 1068).choices.size(), 32u);
        EXPECT_EQ(Element(d, 1068).choices.at(4), c.city4);
        EXPECT_EQ(Element(d, 1040).choices.size(), 4u);
    }
}

// The error text must include the folder's path.
TEST(LoadResourceFolder, MissingFolderIsRefused) {
    std::string error;
    EXPECT_FALSE(LoadResourceFolder("/nonexistent/res", std::string("en-US"), error));
    EXPECT_NE(error.find("/nonexistent/res"), std::string::npos);
}

TEST(LoadResourceFolder, EscapesInTexts) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "strings_en-US");
    std::ofstream(folder / "strings_en-US/strings.str") << "5 \"a \\\"b\\\" \\\\ c\"\n";
    std::string error;
    auto r = LoadResourceFolder(folder.Path(), std::string("en-US"), error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->strings.at(5), "a \"b\" \\ c");
}

}  // namespace
}  // namespace standin
