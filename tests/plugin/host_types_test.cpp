#include "host/sdk/host_types.h"

#include <gtest/gtest.h>

#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

TEST(HostString, LengthCountsCharacters) {
    for (const auto& [text, length] : {std::pair<const char*, int32_t>{"", 0},
                                       {"abc", 3},
                                       {"Wölkchen", 8},
                                       {"星空", 2},
                                       {"😀x", 2}}) {
        EXPECT_EQ(StringLength(HostString(text)), length) << text;
    }
}

struct PartCase {
    const char* text;
    const char* other;
    int32_t count;
    int32_t start;
    bool equal;
};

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
    EXPECT_GT(StringCompare(HostString("b"), HostString("B")), 0);
}

TEST(HostString, InsertFormatAndNumbers) {
    HostString name("Helioscape");
    StringInsert(name, HostString("_0007.hdr"));
    EXPECT_EQ(name.Utf8(), "Helioscape_0007.hdr");
    HostString word("Wlke");
    StringInsert(word, HostString("ö"), 1);
    EXPECT_EQ(word.Utf8(), "Wölke");
    EXPECT_EQ(FormatText(HostString("Helioscape: @ loaded (@ x @) @"),
                         {HostString("star map"), IntToText(16384), IntToText(-8192)})
                  .Utf8(),
              "Helioscape: star map loaded (16384 x -8192) @");
    struct Number {
        double value;
        const char* text;
    };
    for (const Number n : {Number{2.34, "2.3"}, Number{2.36, "2.4"}, Number{0.0, "0.0"},
                           Number{1e20, "100000000000000000000.0"}, Number{-0.04, "-0.0"}}) {
        EXPECT_EQ(FloatToText(n.value, 1).Utf8(), n.text) << n.value;
    }
}

TEST(HostFilename, JoinAndSet) {
    struct Join {
        const char* folder;
        const char* name;
        const char* joined;
    };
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
    EXPECT_FALSE(FilenameIsSet(f));
}

class CStrings : public ConnectedHost {};

TEST_F(CStrings, CopyFromTheHostAllocator) {
    EXPECT_EQ(StringToCString(HostString("x"), STRINGENCODING_UTF8), nullptr);  // no host yet
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    char* text =
        StringToCString(HostString("/plug-ins/Grafik/helioscape_gpu.dll"), STRINGENCODING_UTF8);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/plug-ins/Grafik/helioscape_gpu.dll");
    Free(text);
    EXPECT_EQ(StringToCString(HostString("x"), 99), nullptr);
}

}  // namespace
}  // namespace helio::testing
