// The record info trace: a text report about one saved AVI beside it, named
// after record.name + "__RECORD_INFO_TRACE.log".
//
// A recording takes the AVI_RECORD_LOGFILE switch when it opens and then sets
// its record's name to its output file; the save adds the records of the
// recording's file sets into the recording's own (CombineRecordTraceData), in
// order, and writes the trace at the end of a successful save.
#pragma once

#include <string>

#include "trace/TraceRecords.h"

inline constexpr const char* kRecordInfoTraceSuffix = "__RECORD_INFO_TRACE.log";

// True when the trace was written, or when record.name is empty (no trace
// wanted; nothing is written). False on a file error: *errorText (if given) is
// then replaced by "The record info trace could not be written because of
// this error: " and the system's text of the error.
[[nodiscard]] bool WriteRecordInfoTrace(const RecordTraceData& record, std::string* errorText);

// The text the trace file holds.
std::string RecordInfoTraceText(const RecordTraceData& record);

// Adds the record of one file set of a recording to the recording's own
// record: the first stored sample's time is kept, the last one follows the
// part, the counts add up. The hardware counts, the AVI frame rate and the
// name belong to the recording and are left alone.
void CombineRecordTraceData(RecordTraceData* total, const RecordTraceData& part);
