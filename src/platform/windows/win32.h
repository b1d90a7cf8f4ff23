// Win32 services on Windows: the system's own, except the two tick counts,
// which read the replaceable clock of platform/clock.h (tests install a
// virtual one; without it they are the system's).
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
}  // namespace Platform

#define GetTickCount64 Platform::TickCount64
#define timeGetTime Platform::TimeGetTime
