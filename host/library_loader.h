// The Windows library-loading calls on this machine's dynamic loader: LoadLibraryExW,
// GetProcAddress and FreeLibrary with dlopen, dlsym and dlclose, the per-thread last error with
// Windows error numbers, and the UTF-8 to UTF-16 conversion.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// Windows meanings: see host/sdk/windows_loader.h. A missing file gives ERROR_MOD_NOT_FOUND, a
// file the loader refuses ERROR_BAD_EXE_FORMAT, a path that is not valid UTF-16
// ERROR_INVALID_NAME. The library's own dependencies are found through its run path.
void* LoadLibraryUtf16(const char16_t* path, void* file, uint32_t flags);
void* FindExport(void* module, const char* name);
bool UnloadLibrary(void* module);
uint32_t LastError();
void SetLastError(uint32_t error);
int32_t Utf8ToUtf16(uint32_t codePage, uint32_t flags, const char* text, int32_t length,
                    char16_t* out, int32_t capacity);
// UTF-16 to UTF-8; false for unpaired surrogates.
bool Utf16ToUtf8(const char16_t* text, std::string& out);

}  // namespace standin
