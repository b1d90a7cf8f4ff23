// Conversions between the host's wide strings and the filter's byte strings.
// Those are UTF-8 on both builds, whatever the host's ANSI code page: a path
// in any script reaches the file functions whole (platform/windows/ converts
// at the system call), and error texts naming it come back whole.
#pragma once

#include <string>

#include "platform/com.h"

// Null gives an empty string.
std::string WideToAnsi(const OLECHAR* text);
// A new BSTR for a host call; the caller frees it with SysFreeString.
BSTR AnsiToBstr(const std::string& text);
