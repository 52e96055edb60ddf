// Text and file-name operations of the SDK; they run inside the plug-in, only StringToCString
// takes its block from the host's allocator.
#include "host/sdk/host_types.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "host/sdk/host_ops.h"

namespace {

// Sign, the 309 integer digits of the largest double and the decimal point.
constexpr size_t kMaxFixedIntegerChars = 311;

// UTF-8 continuation bytes have the form 10xxxxxx; every other byte starts a character, so
// counting the others counts code points.
bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

// Byte offset of character index (clamped to the end).
size_t ByteOffset(const std::string& text, int32_t characters) {
    // Steps over one lead byte and its continuation bytes per character: for "aé" (é is two bytes)
    // two characters give offset 3, and asking for more characters than exist stops at the size.
    size_t i = 0;
    int32_t seen = 0;
    while (i < text.size() && seen < characters) {
        ++i;
        while (i < text.size() && IsContinuationByte(text[i])) ++i;
        ++seen;
    }
    return i;
}

// Folds the arbitrary magnitude of std::string::compare to -1, 0 or 1.
int32_t Sign(int value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

}  // namespace

int32_t StringLength(const HostString& text) {
    int32_t n = 0;
    for (char c : text.Utf8()) n += IsContinuationByte(c) ? 0 : 1;
    return n;
}

// Byte order of UTF-8 is code-point order.
int32_t StringCompare(const HostString& a, const HostString& b) {
    return Sign(a.Utf8().compare(b.Utf8()));
}

int32_t StringComparePart(const HostString& text, const HostString& other, int32_t count,
                          int32_t start) {
    // A negative count or start, or a text shorter than start plus count characters, reports not
    // equal (1) instead of failing.
    if (count < 0 || start < 0) return 1;
    const std::string& t = text.Utf8();
    if (StringLength(text) < start + count) return 1;
    const size_t begin = ByteOffset(t, start);
    // The end offset is counted inside the substring from begin, so count is measured from start;
    // comparing that byte range with all of other means a longer other never matches.
    const size_t end = begin + ByteOffset(t.substr(begin), count);
    return Sign(t.compare(begin, end - begin, other.Utf8()));
}

void StringInsert(HostString& text, const HostString& insertion, int32_t position) {
    std::string& t = text.MutableUtf8();
    // A position equal to the length also appends, the same as inserting at the end.
    if (position < 0 || position >= StringLength(text)) {
        t += insertion.Utf8();
    } else {
        t.insert(ByteOffset(t, position), insertion.Utf8());
    }
}

HostString ConstString(const char* utf8) {
    return HostString(utf8);
}
HostString CStringToString(const char* utf8) {
    return HostString(utf8);
}

char* StringToCString(const HostString& text, int32_t encoding) {
    if (encoding != STRINGENCODING_UTF8) return nullptr;
    const std::string& t = text.Utf8();
    // AllocClear zero-fills, so the extra byte is already the terminator and only the text bytes
    // are copied; a null block is passed back as the failure.
    auto* out = static_cast<char*>(AllocClear(static_cast<int64_t>(t.size()) + 1));
    if (out != nullptr) std::memcpy(out, t.data(), t.size());
    return out;
}

HostString FormatText(const HostString& pattern, std::initializer_list<HostString> args) {
    std::string out;
    const std::string& p = pattern.Utf8();
    auto next = args.begin();
    // Walks bytes; "@" is ASCII and never part of a multi-byte character. Example: "@ of @" with
    // the one argument "1" gives "1 of @".
    for (char c : p) {
        if (c == '@' && next != args.end()) {
            out += next->Utf8();
            ++next;
        } else {
            out += c;
        }
    }
    return HostString(std::move(out));
}

HostString IntToText(int64_t value) {
    return HostString(std::to_string(value));
}

HostString FloatToText(double value, int32_t decimals) {
    decimals = std::clamp(decimals, 0, kMaxFloatTextDecimals);
    // std::to_chars writes what printf writes in the C locale, whatever locale the host's
    // process runs in: the decimal point is always a point.
    std::string out(kMaxFixedIntegerChars + static_cast<size_t>(decimals), '\0');
    // With fixed notation the output is at most the sign, 309 integer digits, the point and the
    // decimals, which the buffer holds; on an error the result is empty text.
    const auto end = std::to_chars(out.data(), out.data() + out.size(), value,
                                   std::chars_format::fixed, decimals);
    // Cuts the buffer back to the written characters.
    out.resize(end.ec == std::errc() ? static_cast<size_t>(end.ptr - out.data()) : 0);
    return HostString(std::move(out));
}

bool FilenameIsSet(const HostFilename& file) {
    return !file.Path().IsEmpty();
}
HostString FilenameToString(const HostFilename& file) {
    return file.Path();
}
HostFilename FilenameFromString(const HostString& path) {
    return HostFilename(path);
}

HostFilename FilenameJoin(const HostFilename& folder, const HostFilename& name) {
    std::string base = folder.Path().Utf8();
    std::string leaf = name.Path().Utf8();
    // An unset part yields the other unchanged, including any separators it ends or begins with.
    if (base.empty()) return name;
    if (leaf.empty()) return folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing separators of the folder are dropped (a bare "/" is kept) and leading ones of the
    // name skipped, so "a//" and "/b" join to "a/b", and "/" with "b" gives "/b".
    size_t skip = 0;
    while (skip < leaf.size() && leaf[skip] == '/') ++skip;
    if (base.back() != '/') base += '/';
    return HostFilename(HostString(base + leaf.substr(skip)));
}

void FreeFilename(HostFilename& file) {
    file = HostFilename();
}
