// The record of the incoming streams: filled by the upstream discovery when
// a recording starts, and by the cut from the source file's headers.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

struct MediaInfo {
    static constexpr size_t kVideoFormatSize = 1128;  // a VIDEOINFO with colour table room
    static constexpr size_t kAudioFormatSize = 40;    // up to a WAVEFORMATEXTENSIBLE
    static constexpr size_t kAudioExtraSize = 20;

    int32_t maxSampleSize = 0;  // largest sample size expected or seen, bytes
    // VIDEOINFOHEADER (AvgTimePerFrame in 100 ns), BITMAPINFOHEADER, then
    // colour table or masks; zero beyond the bytes copied.
    alignas(8) BYTE videoFormat[kVideoFormatSize] = {};
    int32_t videoStream = -1;  // -1 = no video
    bool isH264 = false;
    BYTE audioFormat[kAudioFormatSize] = {};  // WAVEFORMATEX and what follows it
    BYTE audioExtra[kAudioExtraSize] = {};    // cbSize extra bytes of the WAVEFORMATEX
    int32_t audioStream = -1;                 // -1 = no audio
    WAVEFORMATEX waveFormat = {};
    bool structureLog = false;  // AVI_STRUCTURE_LOGFILE
    bool recordTrace = false;   // AVI_RECORD_LOGFILE
    bool cutTrace = false;      // AVI_CUT_LOGFILE
};
