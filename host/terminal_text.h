// Texts the stand-in host prints that it did not write itself: values and names from the
// command line or a parameter file, and the plug-in's console lines, status texts and messages.
// Nothing in them reaches the terminal as a control: control characters, invisible format
// characters (a byte-order mark, zero-width and bidirectional marks) and bytes that are not
// UTF-8 are shown as escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace standin {

// Characters of a value or name echoed in a message; a longer text is cut, with "..." after.
inline constexpr size_t kEchoedValueCharacters = 64;
// Characters of an echoed path.
inline constexpr size_t kEchoedPathCharacters = 256;

// text with \0, \t, \n, \r for those characters, \xHH for every other C0 control, DEL and each
// byte that is not part of a UTF-8 character, and \u{XXXX} for the C1 controls and the
// invisible format characters; cut after maxCharacters characters of text (0: never cut).
std::string EscapedText(std::string_view text, size_t maxCharacters = 0);

// A value or name as echoed in a message, and a path.
inline std::string EchoValue(std::string_view text) {
    return EscapedText(text, kEchoedValueCharacters);
}
inline std::string EchoPath(std::string_view text) {
    return EscapedText(text, kEchoedPathCharacters);
}

}  // namespace standin
