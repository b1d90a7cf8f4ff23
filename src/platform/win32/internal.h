// Helpers shared by the Win32 stand-ins; not part of the platform contract.
#pragma once

#include <string>

#include "platform/errno_map.h"
#include "platform/wintypes.h"

namespace Platform::Detail {

// As above, telling a missing folder (ERROR_PATH_NOT_FOUND) from a missing
// file in an existing folder (ERROR_FILE_NOT_FOUND) for ENOENT.
DWORD Win32ErrorForPath(int err, const std::string& path, DWORD fallback);
// Renames without replacing an existing target; moves across file systems by
// copying. Returns ERROR_SUCCESS or the Win32 code.
DWORD RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace Platform::Detail
