// What an AVI holds, read through the AVI library, in the terms zfw reports:
// streams with codec names, rates and durations, key and empty frames,
// measurement times and the gaps between recorded parts. record, cut and info
// describe their files with the same facts and the same JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SampleFact {
    int number = 0;  // from 1
    char type[3] = {};
    uint32_t size = 0;  // payload bytes; 0 for an empty frame
    bool key = false;
    int64_t time = -1;  // measurement time, ns; -1 when none
};

struct StreamFact {
    int index = 0;
    std::string kind;  // "video", "audio" or the fccType
    std::string handler;
    std::string codec;  // "H.264", "uncompressed RGB 24-bit", "PCM", ...
    uint32_t scale = 0, rate = 0, start = 0, sampleSize = 0;
    bool hasVersion = false;
    int version[4] = {};
    int width = 0, height = 0;
    int formatTag = 0, channels = 0, sampleRate = 0, bits = 0, blockAlign = 0;
    uint32_t bytesPerSecond = 0;
    int count = 0;
    int keyFrames = 0;
    int emptyFrames = 0;  // video samples without payload: dropped frames filled in
    uint64_t bytes = 0;
    int64_t firstTime = -1, lastTime = -1;  // of the first and last sample that carries one
    double fps = 0;                         // video: rate / scale
    double durationSeconds = 0;             // frames or audio blocks at the stream's rate
    std::vector<SampleFact> samples;        // every sample, in order
};

// A jump in measurement time between two samples that carry one: a pause, or
// the stretch a triggered recording left out between two parts.
struct GapFact {
    int stream = 0;
    int afterSample = 0;  // the gap follows this sample
    int64_t from = 0, to = 0;
};

struct FileFacts {
    std::string path;
    std::vector<StreamFact> streams;
    std::vector<GapFact> gaps;  // of the first video stream, else the first audio stream
    const StreamFact* Video() const;
    const StreamFact* Audio() const;
};

// The gaps of one stream: jumps of more than half a sample period beyond the
// time its samples (empty ones included) should take.
std::vector<GapFact> FindGaps(const StreamFact& stream);

// False (and *error set) when the file does not open as an AVI.
bool ReadFileFacts(const std::string& path, FileFacts* facts, std::string* error);

// The measurement times of the first and last sample that carry one, in the
// stream FileFacts times by (the first video stream, else the first audio
// stream), from the file's index alone: no sample is read, so a long
// recording answers at once. -1 for both without such a stream or times.
// False (and *error set) when the file does not open as an AVI.
bool ReadTimeSpan(const std::string& path, int64_t* first, int64_t* last, std::string* error);

// The facts as one JSON object: path, per-kind totals (video_frames,
// audio_chunks, key_frames, empty_frames, measured_fps, durations, first and
// last measurement time), gaps and streams; with withSamples every sample.
std::string FactsJson(const FileFacts& facts, bool withSamples);
