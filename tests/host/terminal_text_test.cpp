#include "host/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace standin {
namespace {

struct EscapeCase {
    std::string text;
    size_t maxCharacters;
    std::string shown;
};

TEST(EscapedText, ControlsInvisiblesAndBrokenBytesBecomeEscapes) {
    const EscapeCase cases[] = {
        {"hour", 0, "hour"},
        {"Bewölkung 星 😀", 0, "Bewölkung 星 😀"},  // printable text stays as it is
        {"\x1b[2J\x1b]0;title\x07", 0, "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("a\0b", 3), 0, "a\\0b"},
        {"a\tb\nc\rd\x7f", 0, "a\\tb\\nc\\rd\\x7f"},
        {"\xEF\xBB\xBFhour", 0, "\\u{FEFF}hour"},  // byte-order mark
        {"\xC2\x9B"
         "31m",
         0, "\\u{009B}31m"},  // C1 control sequence introducer
        {"\x9B"
         "31m",
         0, "\\x9b31m"},  // the same as a lone byte
        {"a\xE2\x80\x8B"
         "b\xE2\x80\xAE"
         "c",
         0, "a\\u{200B}b\\u{202E}c"},                              // zero width, bidi
        {"\xC0\xAF\xED\xA0\x80", 0, "\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
        {"\xE2\x82", 0, "\\xe2\\x82"},                             // cut-short character
        {"abcdef", 4, "abcd..."},
        {"abcd", 4, "abcd"},
        {"äöüßé", 3, "äöü..."},  // counted in characters, never inside one
        {"\x1b\x1b\x1b", 2, "\\x1b\\x1b..."},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(EscapedText(c.text, c.maxCharacters), c.shown) << c.shown;
    }
    EXPECT_EQ(EchoValue(std::string(100, 'x')), std::string(kEchoedValueCharacters, 'x') + "...");
    EXPECT_EQ(EchoPath(std::string(300, '/')), std::string(kEchoedPathCharacters, '/') + "...");
}

}  // namespace
}  // namespace standin
