/*
 * Emulates the Windows loader calls over dlopen, dlsym and dlclose, recording Windows error codes
 * in a per-thread last-error value that the failing calls set. Paths arrive as UTF-16 and are
 * converted to UTF-8 before the file is checked and opened. Utf8ToUtf16 returns the needed size
 * when capacity is zero and copies only into a large enough buffer.
 */
#include "host/library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "host/sdk/host_api.h"

namespace standin {
namespace {

// Per thread, like the Windows last error; read and written through LastError and SetLastError.
thread_local uint32_t lastError = 0;

constexpr char32_t kReplacement = 0xFFFD;

// Next code point of UTF-8 at text[i]; advances i. false for an invalid sequence (i moves by one
// byte then).
bool DecodeUtf8(const unsigned char* text, size_t length, size_t& i, char32_t& out) {
    const unsigned char b = text[i];
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (b < 0x80) {
        out = b;
        ++i;
        return true;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, cp = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, cp = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, cp = b & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return false;
    }
    // Fails when the sequence's last continuation byte would lie at or past length.
    if (i + static_cast<size_t>(extra) >= length) {
        ++i;
        return false;
    }
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = text[i + static_cast<size_t>(k)];
        if ((c & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (C0 80 yields cp 0, below 0x80), values above U+10FFFF and surrogate
    // code points; on any failure i moves one byte, so each bad byte becomes one replacement in
    // the caller.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += static_cast<size_t>(extra) + 1;
    out = cp;
    return true;
}

}  // namespace

uint32_t LastError() {
    return lastError;
}
void SetLastError(uint32_t error) {
    lastError = error;
}

int32_t Utf8ToUtf16(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                    char16_t* out, int32_t capacity) {
    if (codePage != CP_UTF8 || text == nullptr || length == 0 || length < -1 || capacity < 0 ||
        (flags & ~MB_ERR_INVALID_CHARS) != 0 || (out == nullptr && capacity > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With length -1 the terminating NUL is converted too, so the returned count includes it.
    const size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<size_t>(length);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::vector<char16_t> units;
    for (size_t i = 0; i < n;) {
        char32_t cp = 0;
        if (!DecodeUtf8(bytes, n, i, cp)) {
            if ((flags & MB_ERR_INVALID_CHARS) != 0) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = kReplacement;
        }
        // Code points above the BMP become a surrogate pair: U+1F600 gives 0xD83D 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    if (units.size() > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const auto count = static_cast<int32_t>(units.size());
    if (capacity == 0) return count;  // the size the caller needs
    // A buffer that is too small is left untouched.
    if (count > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
    return count;
}

bool Utf16ToUtf8(const char16_t* text, std::string& out) {
    out.clear();
    for (size_t i = 0; text[i] != 0; ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // After a lone high surrogate the terminator fails the low check, so reading text[i +
            // 1] stays within the string.
            const char32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return true;
}

void* LoadLibraryUtf16(const char16_t* path, void* file, uint32_t /*flags*/) {
    // A file handle is not supported; only null passes.
    if (path == nullptr || file != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string utf8;
    if (!Utf16ToUtf8(path, utf8) || utf8.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    struct stat info {};
    // Only a regular file passes, so a directory and a missing path both give ERROR_MOD_NOT_FOUND.
    if (::stat(utf8.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A bare name would search the loader's path; a Windows full path never does.
    if (utf8.find('/') == std::string::npos) utf8 = "./" + utf8;
    // RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here as
    // ERROR_BAD_EXE_FORMAT rather than at its first call.
    void* module = dlopen(utf8.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) SetLastError(ERROR_BAD_EXE_FORMAT);
    return module;
}

void* FindExport(void* module, const char* name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* address = dlsym(module, name);
    if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

bool UnloadLibrary(void* module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Returns false on a dlclose failure without changing the last error.
    return dlclose(module) == 0;
}

}  // namespace standin
