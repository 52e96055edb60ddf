// The host's text and file-name types as the plug-in sees them, and the text operations the
// plug-in uses on them. Texts are UTF-8; lengths, positions and comparisons count characters
// (code points), not bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host/sdk/host_api.h"

class HostString {
  public:
    HostString() = default;
    HostString(const char* utf8) : text_(utf8 ? utf8 : "") {}  // NOLINT: implicit like the host's
    explicit HostString(std::string utf8) : text_(std::move(utf8)) {}
    explicit HostString(std::string_view utf8) : text_(utf8) {}

    const std::string& Utf8() const { return text_; }
    std::string& MutableUtf8() { return text_; }
    bool IsEmpty() const { return text_.empty(); }

    friend bool operator==(const HostString& a, const HostString& b) { return a.text_ == b.text_; }

  private:
    std::string text_;
};

// A file path; unset when empty.
class HostFilename {
  public:
    HostFilename() = default;
    explicit HostFilename(HostString path) : path_(std::move(path)) {}
    const HostString& Path() const { return path_; }

  private:
    HostString path_;
};

// ---- text ----
int32_t StringLength(const HostString& text);
// <0, 0 or >0 by character order; 0 means equal.
int32_t StringCompare(const HostString& a, const HostString& b);
// Compares count characters of text starting at character start with the whole of other; 0
// means equal. A text too short to hold count characters there is not equal.
int32_t StringComparePart(const HostString& text, const HostString& other, int32_t count,
                          int32_t start = 0);
// Inserts at a character position; a position beyond the end or below 0 appends.
void StringInsert(HostString& text, const HostString& insertion, int32_t position = -1);
HostString ConstString(const char* utf8);
HostString CStringToString(const char* utf8);
// A new zero-terminated copy from the host's allocator, released with Free; null on failure or
// for an encoding other than STRINGENCODING_UTF8.
char* StringToCString(const HostString& text, int32_t encoding);
// Replaces each "@" of the pattern by the next argument; surplus "@" stay as they are.
HostString FormatText(const HostString& pattern, std::initializer_list<HostString> args);
HostString IntToText(int64_t value);
// Fixed notation with the given number of decimals (0 to kMaxFloatTextDecimals, the most a
// double has), never an exponent, and a point as the decimal separator in every locale.
inline constexpr int32_t kMaxFloatTextDecimals = 1074;
HostString FloatToText(double value, int32_t decimals = 1);

// ---- file names ----
bool FilenameIsSet(const HostFilename& file);
HostString FilenameToString(const HostFilename& file);
HostFilename FilenameFromString(const HostString& path);
// folder / name with exactly one separator; an unset folder gives the name alone.
HostFilename FilenameJoin(const HostFilename& folder, const HostFilename& name);
void FreeFilename(HostFilename& file);
