// The record of one incoming sample on its way from the sample path through
// the recording into a ring-buffer file set. The sample path builds it on the
// stack; each later stage fills its own fields. Copies kept by a file set are
// plain values and never refer to the sample's data buffer.
#pragma once

#include <cstdint>

struct SampleDescriptor {
    int64_t startTime = 0;      // 100 ns: the sample's start, or the upstream seeking position
    int64_t endTime = 0;        // 100 ns
    int64_t position = 0;       // 100 ns: the multiplexer's position; audio: the running audio time
    int32_t size = 0;           // payload bytes, without the 8-byte chunk header
    int32_t stream = 0;         // 1 for chunk stream "01", otherwise 0
    uint16_t chunkType = 0;     // 'db' key frame, 'dc' other video frame, 'wb' audio
    int64_t measureTime = 0;    // ns, the host's time; negative: the sample is not recorded
    int32_t frameNumber = 0;    // video: dropped plus delivered frames; audio: chunk number
    bool inRingBuffer = false;  // set by the file set that keeps it in its ring-buffer file
    int32_t directNumber = 0;   // set by the file set: number among its kind in the phase
    int32_t sampleNumber = 0;   // set by the recording: running number per kind
};
