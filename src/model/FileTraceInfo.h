// The trace switches and trace data that travel with one output file.
#pragma once

#include <string>

#include "trace/TraceRecords.h"

struct FileTraceInfo {
    bool structureLog = false;  // AVI_STRUCTURE_LOGFILE
    bool recordTrace = false;   // AVI_RECORD_LOGFILE
    bool cutTrace = false;      // AVI_CUT_LOGFILE
    RecordTraceData record;
    CutTraceRecord cut;
    // Handed to AVIFileCreate; empty unless structureLog is on, in which case
    // the owner sets it to the output file's path.
    std::string structureLogName;
};
