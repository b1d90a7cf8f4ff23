// The record of the incoming streams: filled by the upstream discovery when
// a recording starts, and by the cut from the source file's headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/dshow.h"
#include "platform/wintypes.h"

// How the sample path tells a video chunk's key frames. A multiplexer labels
// compressed video 'dc' unless it knows the codec, so the filter decides for
// the codecs it can read and passes the label on for the others.
enum class KeyFrameRule : uint8_t {
    AsLabelled,   // a codec the filter cannot read: the multiplexer's label stands
    H264,         // Annex B: IDR slice, sequence or picture parameter set
    IntraOnly,    // every frame decodes on its own (uncompressed, MJPEG, DV...)
    Mpeg4Visual,  // MPEG-4 Part 2: the first VOP's coding type
    MpegVideo,    // MPEG-1 and MPEG-2 video: the picture coding type
    Avc,          // H.264 as AVC1: length-prefixed NAL units (or Annex B): an IDR slice
    Hevc,         // H.265, Annex B or length-prefixed: an IRAP picture (NAL types 16 to 23)
    Vp8,          // VP8: the frame tag's key-frame bit
};

struct MediaInfo {
    static constexpr size_t kVideoFormatSize = 1128;  // a VIDEOINFO with colour table room
    static constexpr size_t kAudioFormatSize = 40;    // up to a WAVEFORMATEXTENSIBLE
    static constexpr size_t kAudioExtraSize = 20;

    int32_t maxSampleSize = 0;  // largest sample size expected or seen, bytes
    // VIDEOINFOHEADER (AvgTimePerFrame in 100 ns), BITMAPINFOHEADER, then
    // colour table or masks; zero beyond the bytes copied.
    alignas(8) BYTE videoFormat[kVideoFormatSize] = {};
    // What follows the BITMAPINFOHEADER, as far as the format block holds
    // it: the codec's own data that biSize counts (an AVC or HEVC decoder
    // configuration), then a colour table (ColourTableBytes: a palette or
    // colour masks); written behind the header into the file's stream
    // format.
    std::vector<BYTE> videoExtra;
    // Bytes before each NAL unit of length-prefixed H.264 or H.265; 0 Annex
    // B; -1 not declared (each chunk tells).
    int32_t nalLengthSize = -1;
    int32_t videoStream = -1;  // -1 = no video
    bool isH264 = false;
    KeyFrameRule keyFrames = KeyFrameRule::AsLabelled;
    BYTE audioFormat[kAudioFormatSize] = {};  // WAVEFORMATEX and what follows it
    BYTE audioExtra[kAudioExtraSize] = {};    // cbSize extra bytes of the WAVEFORMATEX
    // Extra bytes too many for audioFormat (an MS ADPCM coefficient table):
    // all of them, as far as the format block holds them; empty otherwise.
    std::vector<BYTE> audioLongExtra;
    int32_t audioStream = -1;  // -1 = no audio
    WAVEFORMATEX waveFormat = {};
    bool structureLog = false;  // AVI_STRUCTURE_LOGFILE
    bool recordTrace = false;   // AVI_RECORD_LOGFILE
    bool cutTrace = false;      // AVI_CUT_LOGFILE
};

// The camera's frame interval as the video format declares it, ns; 0 when
// there is no video or it declares none, or an interval longer than a day,
// which no camera has and which would overflow the sums of times it enters.
inline int64_t DeclaredFramePeriodNs(const MediaInfo& media) {
    if (media.videoStream < 0) {
        return 0;
    }
    REFERENCE_TIME period = 0;
    std::memcpy(&period, media.videoFormat + offsetof(VIDEOINFOHEADER, AvgTimePerFrame), sizeof period);
    constexpr REFERENCE_TIME kDay = 864'000'000'000;  // 100 ns units
    return period > 0 && period <= kDay ? period * 100 : 0;
}

// The colour table that follows a picture's header, bytes; biSize does not
// count it: a palettized picture's colours (8 bits or fewer per pixel,
// uncompressed or run-length coded), or the red, green and blue masks of a
// 16- or 32-bit picture in BI_BITFIELDS behind a header of 40 bytes (a
// longer header holds them itself). 0 for other pictures.
inline size_t ColourTableBytes(const BITMAPINFOHEADER& bitmap) {
    if (bitmap.biCompression == BI_BITFIELDS) {
        const bool masked = bitmap.biBitCount == 16 || bitmap.biBitCount == 32;
        return masked && bitmap.biSize <= sizeof(BITMAPINFOHEADER) ? 3 * sizeof(DWORD) : 0;
    }
    const bool indexed = bitmap.biBitCount >= 1 && bitmap.biBitCount <= 8 &&
                         (bitmap.biCompression == BI_RGB || bitmap.biCompression == BI_RLE8 ||
                          bitmap.biCompression == BI_RLE4);
    if (!indexed) {
        return 0;
    }
    const DWORD most = DWORD{1} << bitmap.biBitCount;
    const DWORD used = bitmap.biClrUsed != 0 && bitmap.biClrUsed < most ? bitmap.biClrUsed : most;
    return size_t{used} * sizeof(RGBQUAD);
}
