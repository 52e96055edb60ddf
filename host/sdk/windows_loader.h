// The Windows library-loading calls with their Windows meanings, served by the host's loader.
// Paths are UTF-16; the last error is per thread.
#pragma once

#include <cstdint>

#include "host/sdk/host_api.h"

using HMODULE = void*;
using FARPROC = void*;
using DWORD = uint32_t;
using UINT = uint32_t;
using WCHAR = char16_t;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

HMODULE LoadLibraryExW(LPCWSTR path, void* file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);
DWORD GetLastError();
// UTF-8 (CP_UTF8) to UTF-16. length -1: text is zero-terminated and the terminator is
// converted too. Returns the number of UTF-16 units written, 0 on failure (unknown code page,
// invalid text with MB_ERR_INVALID_CHARS, or a result that does not fit).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, LPWSTR out,
                        int capacity);
