/*
 * Tests a layer of Windows-style calls. Utf8ToUtf16 takes a code page, flags, a length of -1 for
 * terminated input and an output capacity, and reports failures through LastError.
 * LoadLibraryUtf16, FindExport and UnloadLibrary are also checked, including the error codes they
 * leave for a missing file, a file that is not a library, a missing export and a malformed UTF-16
 * name.
 */
#include "host/library_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/sdk/host_api.h"
#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"

namespace standin {
namespace {

using helio::testing::TempFolder;

// The length -1 converts up to and including the terminator, so n counts it and n - 1 units are
// kept. A failed conversion gives an empty string.
std::u16string ToUtf16(const std::string& utf8) {
    std::vector<char16_t> out(1024);
    const int32_t n = Utf8ToUtf16(CP_UTF8, 0, utf8.c_str(), -1, out.data(), 1024);
    EXPECT_GT(n, 0) << utf8;
    return std::u16string(out.data(), n > 0 ? static_cast<size_t>(n - 1) : 0);
}

struct ConversionCase {
    const char* name;
    const char* text;
    uint32_t flags;
    int32_t capacity;
    // expected and result both count the terminator, so "abc" gives 4.
    std::u16string expected;  // with the terminator
    int32_t result;           // 0 for a failure
    uint32_t error;           // last error after a failure
};

class Utf8ToUtf16Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Utf8ToUtf16Conversion, ConvertsWithTerminatorOrFails) {
    const ConversionCase& c = GetParam();
    // At least one element, so a capacity of 0 still passes a valid pointer. The '#' filler makes
    // units the conversion did not write stand out.
    std::vector<char16_t> out(static_cast<size_t>(std::max(c.capacity, 1)), u'#');
    // Resets the last error so that a stale code cannot satisfy the check of a failure.
    SetLastError(0);
    const int32_t n = Utf8ToUtf16(CP_UTF8, c.flags, c.text, -1, out.data(), c.capacity);
    EXPECT_EQ(n, c.result);
    // Output is compared only for a success into a real buffer; a size query writes nothing.
    if (c.result > 0 && c.capacity > 0) {
        EXPECT_EQ(std::u16string(out.data(), static_cast<size_t>(n)), c.expected);
    }
    if (c.result == 0) {
        EXPECT_EQ(LastError(), c.error);
    }
}

// Worked cases: "abc" needs 3 + 1 = 4 units and fits exactly. "abcd" needs 5, so a capacity of 4
// fails with ERROR_INSUFFICIENT_BUFFER, while a capacity of 0 returns the 5 needed. A 4-byte UTF-8
// sequence becomes a surrogate pair. Invalid bytes become U+FFFD, one for each byte of the
// truncated sequence, unless MB_ERR_INVALID_CHARS is set, which refuses them along with overlong
// forms.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8ToUtf16Conversion,
    ::testing::Values(
        ConversionCase{"Ascii", "C:/gpu.dll", 0, 1024, std::u16string(u"C:/gpu.dll\0", 11), 11, 0},
        ConversionCase{"Umlaut", "M\xC3\xBC", 0, 1024, std::u16string(u"M\u00FC\0", 3), 3, 0},
        ConversionCase{"Surrogates", "\xF0\x9F\x98\x80", 0, 1024,
                       std::u16string(u"\xD83D\xDE00\0", 3), 3, 0},
        ConversionCase{"ExactFit", "abc", 0, 4, std::u16string(u"abc\0", 4), 4, 0},
        ConversionCase{"TooSmall", "abcd", 0, 4, u"", 0, ERROR_INSUFFICIENT_BUFFER},
        ConversionCase{"SizeQuery", "abcd", 0, 0, u"", 5, 0},
        ConversionCase{"InvalidReplaced",
                       "a\xFF"
                       "b",
                       0, 1024, std::u16string(u"a\uFFFDb\0", 4), 4, 0},
        ConversionCase{"TruncatedSequence", "a\xE2\x82", 0, 1024,
                       std::u16string(u"a\uFFFD\uFFFD\0", 4), 4, 0},
        ConversionCase{"InvalidRefused",
                       "a\xFF"
                       "b",
                       MB_ERR_INVALID_CHARS, 1024, u"", 0, ERROR_NO_UNICODE_TRANSLATION},
        ConversionCase{"OverlongRefused", "\xC0\xAF", MB_ERR_INVALID_CHARS, 1024, u"", 0,
                       ERROR_NO_UNICODE_TRANSLATION}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(Utf8ToUtf16, RefusesOtherCodePagesAndNullText) {
    char16_t out[8];
    // Only CP_UTF8 is accepted; another code page fails with ERROR_INVALID_PARAMETER. Null text
    // also returns 0.
    EXPECT_EQ(Utf8ToUtf16(1252, 0, "a", -1, out, 8), 0);
    EXPECT_EQ(LastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Utf8ToUtf16(CP_UTF8, 0, nullptr, -1, out, 8), 0);
}

TEST(LoadLibrary, MissingFileGivesModuleNotFound) {
    TempFolder folder;
    // A library path that does not exist leaves ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryUtf16(ToUtf16(folder / "helioscape_gpu.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH),
              nullptr);
    EXPECT_EQ(LastError(), ERROR_MOD_NOT_FOUND);
}

TEST(LoadLibrary, FileThatIsNoLibraryGivesBadFormat) {
    TempFolder folder;
    // A four-byte file that cannot be loaded as a library leaves ERROR_BAD_EXE_FORMAT rather than
    // not-found.
    ASSERT_TRUE(helio::testing::WriteBytesFile(folder / "helioscape_gpu.dll", {'M', 'Z', 0, 0}));
    EXPECT_EQ(LoadLibraryUtf16(ToUtf16(folder / "helioscape_gpu.dll").c_str(), nullptr, 0),
              nullptr);
    EXPECT_EQ(LastError(), ERROR_BAD_EXE_FORMAT);
}

TEST(LoadLibrary, LoadsFromANonAsciiFolderFindsExportsAndUnloads) {
    TempFolder folder;
    // The folder name holds non-ASCII letters, so the path must survive UTF-8 to UTF-16 and back
    // to load.
    const std::string sub = folder / "Grafikkarte_äöü";
    std::filesystem::create_directory(sub);
    const std::string copy = sub + "/helioscape_gpu.dll";
    std::filesystem::copy_file(HELIO_FAKE_LIBRARY, copy);
    void* module = LoadLibraryUtf16(ToUtf16(copy).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<int (*)()>(FindExport(module, "helio_fake_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // A missing export returns null and sets ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(FindExport(module, "hscRenderClouds"), nullptr);
    EXPECT_EQ(LastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(UnloadLibrary(module));
}

TEST(LoadLibrary, UnpairedSurrogateIsAnInvalidName) {
    // 0xD800 is a high surrogate followed by 'x' instead of a low surrogate, so the name cannot be
    // converted and fails with ERROR_INVALID_NAME.
    const char16_t path[] = {u'/', u't', 0xD800, u'x', 0};
    EXPECT_EQ(LoadLibraryUtf16(path, nullptr, 0), nullptr);
    EXPECT_EQ(LastError(), ERROR_INVALID_NAME);
}

}  // namespace
}  // namespace standin
