#include "host/terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace standin {
namespace {

constexpr const char* kCutMark = "...";

// Code point and length of the UTF-8 character at text[i]; length 0 for a byte that does not
// start a well-formed character (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0u) != 0x80u) return 0;
        codePoint = (codePoint << 6) | (byte(k) & 0x3Fu);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// Characters that change what a terminal shows without being seen themselves.
bool IsInvisible(uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) ||      // C1 controls (0x9B starts a terminal sequence)
           c == 0xAD ||                     // soft hyphen
           (c >= 0x200B && c <= 0x200F) ||  // zero-width spaces and joiners, direction marks
           (c >= 0x2028 && c <= 0x202E) ||  // line and paragraph separators, bidi embeddings
           (c >= 0x2060 && c <= 0x2069) ||  // word joiner, invisible operators, bidi isolates
           c == 0xFEFF;                     // byte-order mark, zero-width no-break space
}

void AppendHex(std::string& out, const char* format, uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned>(value));
    out += buffer;
}

}  // namespace

std::string EscapedText(std::string_view text, size_t maxCharacters) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < text.size();) {
        if (maxCharacters > 0 && characters == maxCharacters) {
            out += kCutMark;
            break;
        }
        ++characters;
        uint32_t c = 0;
        const size_t length = DecodeUtf8(text, i, c);
        if (length == 0) {
            AppendHex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (c == 0) {
            out += "\\0";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x%02x", c);
        } else if (IsInvisible(c)) {
            AppendHex(out, "\\u{%04X}", c);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace standin
