// The Win32 code for a C run-time errno value, shared by both builds' file layers.
#pragma once

#include "platform/wintypes.h"

namespace Platform::Detail {

// fallback for anything without a closer match.
DWORD Win32ErrorFromErrno(int err, DWORD fallback);

}  // namespace Platform::Detail
