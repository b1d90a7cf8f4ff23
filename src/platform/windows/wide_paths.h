// The Windows build's conversions between the filter's UTF-8 paths and the
// system's wide ones; used by the platform layer only.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace Platform::Detail {

// Empty for empty or invalid input.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The wide path a file function is given: full, in the long form ("\\?\C:\...",
// "\\?\UNC\server\share\...") so that no length limit applies. Device names
// and the device namespace give an empty path and ERROR_INVALID_NAME (also in
// GetLastError): the filter opens disk files only.
std::wstring SystemPath(const std::string& path, DWORD* error);

}  // namespace Platform::Detail
