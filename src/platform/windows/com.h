// COM and OLE on Windows: the system's IUnknown, IClassFactory, HRESULT
// codes, BSTR functions (oleaut32) and task memory (ole32).
#pragma once

#include "platform/wintypes.h"

#include <oleauto.h>
#include <unknwn.h>

#include <optional>
#include <string>
#include <string_view>

namespace Platform {
// The braced upper-case form, for tests, tools and messages.
std::string GuidToString(REFGUID guid);
// Accepts the braced or the bare form, either case; nothing for anything else.
std::optional<GUID> GuidFromString(std::string_view text);
}  // namespace Platform
