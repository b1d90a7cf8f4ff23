// Basic Windows types on Windows: the system's own declarations.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <windows.h>
// After windows.h: COM's method macros, FOURCCs, WAVEFORMATEX.
#include <mmreg.h>
#include <mmsystem.h>
#include <objbase.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// 16-bit pointer qualifiers, empty on Win32; the code uses these as names.
#undef far
#undef near

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "LLP64");
static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
