// Values collected for the diagnostic traces while a recording runs and
// while a cut is prepared and executed.
#pragma once

#include <cstdint>
#include <string>

// Printed by the record info trace; filled while a recording runs.
struct RecordTraceData {
    int64_t startTime = -1;  // measurement time (ns) of the first stored sample
    int64_t stopTime = -1;   // measurement time of the last stored sample
    int32_t videoCount = 0;
    int32_t audioCount = 0;
    int32_t addedDroppedFrames = 0;  // empty video samples added for dropped frames
    int32_t hwDroppedFrames = 0;     // dropped count of the host's frame counter
    int32_t hwDeliveredFrames = 0;   // delivered count of the same counter
    double aviFrameRate = 0.0;       // frame rate written into the AVI
    std::string name;                // base of the trace file's name; empty = no trace
};

// Printed by the cut info trace; filled by the cut.
struct CutTraceRecord {
    bool prepared = false;
    std::string sourcePath;
    std::string destinationPath;
    int64_t startTime = 0;  // after a prepared cut: the found start, not the requested one
    int64_t stopTime = 0;
    double videoStartSeconds = 0.0;
    double videoEndSeconds = 0.0;
    int32_t firstVideoSample = 0;
    int32_t lastVideoSample = 0;
    double audioStartSeconds = 0.0;
    double audioEndSeconds = 0.0;
    int32_t firstAudioSample = 0;
    int32_t lastAudioSample = 0;
    int64_t foundStartTime = 0;
    std::string basePath;  // the destination path; empty = no trace
};
