// Win32 services on Windows: the system's own, except the two tick counts,
// which read the replaceable clock of platform/clock.h (tests install a
// virtual one; without it they are the system's), and the file functions
// below, which take UTF-8 paths.
#pragma once

#include "platform/wintypes.h"

// Everything that declares the functions mapped below comes first.
#include <mmsystem.h>
#include <rpc.h>
#include <stdlib.h>

#include <cstdint>

namespace Platform {
ULONGLONG TickCount64();
DWORD TimeGetTime();

// The filter's paths are UTF-8 of any length on both builds. These take the
// ANSI functions' arguments, convert at the call and use the wide functions
// with the long-path form (platform/windows/paths.cpp), so that the host's
// code page and MAX_PATH do not matter.
BOOL WINAPI DeleteFileUtf8(LPCSTR fileName);
BOOL WINAPI MoveFileUtf8(LPCSTR existingFileName, LPCSTR newFileName);
DWORD WINAPI GetFileAttributesUtf8(LPCSTR fileName);
DWORD WINAPI GetModuleFileNameUtf8(HMODULE module, LPSTR fileName, DWORD size);
UINT WINAPI GetPrivateProfileIntUtf8(LPCSTR appName, LPCSTR keyName, INT defaultValue, LPCSTR fileName);
}  // namespace Platform

#define GetTickCount64 Platform::TickCount64
#define timeGetTime Platform::TimeGetTime
#define DeleteFileA Platform::DeleteFileUtf8
#define MoveFileA Platform::MoveFileUtf8
#define GetFileAttributesA Platform::GetFileAttributesUtf8
#define GetModuleFileNameA Platform::GetModuleFileNameUtf8
#define GetPrivateProfileIntA Platform::GetPrivateProfileIntUtf8
