// Types shared by the AVI files and the ring-buffer files of ClipStore.
#pragma once

#include "platform/wintypes.h"

namespace ClipStore {

// Two-letter chunk types as the value of the character literal ('db' ==
// 0x6462): the first letter is the high byte, unlike the bytes in the file.
constexpr WORD kChunkKeyFrame = 0x6462;  // 'db': video key frame
constexpr WORD kChunkFrame = 0x6463;     // 'dc': other video frame, also an empty (dropped) frame
constexpr WORD kChunkAudio = 0x7762;     // 'wb': audio

constexpr bool IsVideoChunk(WORD chunkType) {
    return chunkType == kChunkKeyFrame || chunkType == kChunkFrame;
}

}  // namespace ClipStore

// Stream creation info, as vfw.h declares it.
struct AVISTREAMINFOA {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    char szName[64];
};
static_assert(sizeof(AVISTREAMINFOA) == 140);

// 'avih' contents, as aviriff.h / vfw.h declare them (without the chunk header).
struct MainAVIHeader {
    DWORD dwMicroSecPerFrame;
    DWORD dwMaxBytesPerSec;
    DWORD dwPaddingGranularity;
    DWORD dwFlags;
    DWORD dwTotalFrames;
    DWORD dwInitialFrames;
    DWORD dwStreams;
    DWORD dwSuggestedBufferSize;
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwReserved[4];
};
static_assert(sizeof(MainAVIHeader) == 56);

// 'strh' contents.
struct AVIStreamHeader {
    FOURCC fccType;
    FOURCC fccHandler;
    DWORD dwFlags;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwInitialFrames;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    struct {
        short left;
        short top;
        short right;
        short bottom;
    } rcFrame;
};
static_assert(sizeof(AVIStreamHeader) == 56);

#define AVIF_HASINDEX 0x00000010
#define AVIF_MUSTUSEINDEX 0x00000020
#define AVIF_ISINTERLEAVED 0x00000100
#define AVIF_TRUSTCKTYPE 0x00000800
#define AVIIF_KEYFRAME 0x00000010L
#define streamtypeVIDEO mmioFOURCC('v', 'i', 'd', 's')
#define streamtypeAUDIO mmioFOURCC('a', 'u', 'd', 's')
