// Pieces the zfw commands share: JSON text and where the module lies.
#pragma once

#include <string>

// text as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);
// ZFileWriterFilter.ax beside the zfw executable.
std::string ModuleBesideTool();
