// The cut info trace: a text report about one cut, beside the destination,
// named record.basePath + "__CUT_INFO_TRACE.log".
#pragma once

#include <string>

#include "trace/TraceRecords.h"

inline constexpr const char* kCutInfoTraceSuffix = "__CUT_INFO_TRACE.log";

// True when the trace was written, or when record.basePath is empty (nothing
// is written). False on a file error: *message (if given) is then set to "The
// cut info trace could not be written because of this error: " and the
// system's text of the error; it is left alone otherwise.
[[nodiscard]] bool WriteCutInfoTrace(const CutTraceRecord& record, std::string* message);

// The text the trace file holds.
std::string CutInfoTraceText(const CutTraceRecord& record);
