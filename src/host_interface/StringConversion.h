// Conversions between the host's wide strings and the filter's byte strings
// in the thread's ANSI code page.
#pragma once

#include <string>

#include "platform/com.h"

// Null gives an empty string.
std::string WideToAnsi(const OLECHAR* text);
// A new BSTR for a host call; the caller frees it with SysFreeString.
BSTR AnsiToBstr(const std::string& text);
