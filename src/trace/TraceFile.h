// Writing one trace text file in a single piece, with the system's text of a
// file error for the caller's message.
#pragma once

#include <string>

namespace Trace {

// Creates or truncates path and writes text into it. On a file error returns
// false and sets *description to the system's text of that error, cut to fit a
// 255-character buffer with its terminator.
[[nodiscard]] bool WriteWholeFile(const std::string& path, const std::string& text, std::string* description);

}  // namespace Trace
