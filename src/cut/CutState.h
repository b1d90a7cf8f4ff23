// The cut's selection and its bookkeeping, kept by the filter between
// PrepareCut, GetCutPosition and ExecuteCut.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/MediaInfo.h"

// One selected sample of a cut.
struct CutSampleRecord {
    double seconds = 0.0;  // nominal start in its stream
    int32_t sampleNumber = 0;
    int32_t stream = 0;
    int64_t measureTime = -1;
    uint16_t chunkType = 0;

    bool operator<(const CutSampleRecord& other) const { return seconds < other.seconds; }
};

struct CutState {
    // The source's formats, read by PrepareCut: the cut's own, apart from
    // the recording's, which samples may be using meanwhile.
    MediaInfo media;
    std::string sourcePath;
    std::string destinationPath;
    int64_t startTime = 0;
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
    int32_t reservedFlag = 0;
    uint32_t largestChunkSize = 0;
    std::vector<CutSampleRecord> records;
    uint64_t lookupIndex = 0;
    bool prepared = false;
    // The audio was selected by measurement time, not placed against the
    // video (no video stream, or this PrepareCut found no video start).
    bool audioByMeasureTime = false;
    // The audio was placed by the source's measurement times: it begins
    // audioStartSeconds - videoStartSeconds after the video.
    bool audioPlacedByTime = false;
};
