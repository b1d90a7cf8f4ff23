// The units of an AVI stream header (dwScale, dwRate, dwSampleSize) as the
// final files and cut destinations write them, derived from a stream's format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"

struct MediaInfo;

struct StreamUnits {
    DWORD scale = 0;       // dwScale: a unit lasts scale / rate seconds
    DWORD rate = 0;        // dwRate
    DWORD sampleSize = 0;  // dwSampleSize: bytes per unit, 0 when each chunk is one unit

    double UnitsPerSecond() const { return scale == 0 ? 0.0 : static_cast<double>(rate) / scale; }
};

// An audio stream's units from its WAVEFORMATEX and the extra bytes behind it:
// - PCM and the other formats of fixed-size sample frames (float, A-law,
//   mu-law): one unit per block, scale nBlockAlign, rate nSamplesPerSec times
//   nBlockAlign, sample size nBlockAlign;
// - MPEG audio and AAC: one unit per frame of samples, each chunk one frame:
//   scale the samples per frame, rate nSamplesPerSec, sample size 0;
// - ADPCM and other formats of blocks that carry wSamplesPerBlock: one unit
//   per block, scale the samples per block, rate nSamplesPerSec, sample size
//   nBlockAlign;
// - any other format: one unit per block at nAvgBytesPerSec.
// Scale and rate are reduced by their common divisor.
StreamUnits AudioStreamUnits(const WAVEFORMATEX& wave, const BYTE* extra, size_t extraSize);

// A video stream's units from a frame period in 100 ns: the period over
// 10,000,000, except that a period within one unit of an NTSC rate's
// (30000/1001 and its kin) writes that rate exactly. A period of 0 or less
// gives scale 0 (no rate).
StreamUnits VideoStreamUnits(int64_t avgTimePerFrame);

// The same for a measured rate in frames per second.
StreamUnits VideoStreamUnitsForRate(double framesPerSecond);

// A stream's frame period in 100 ns from its header's scale and rate,
// rounded; 0 without a rate.
int64_t FramePeriodOf(DWORD scale, DWORD rate);

// The extra bytes behind the WAVEFORMATEX that media holds: short ones in
// audioExtra, longer ones (a WAVEFORMATEXTENSIBLE) in audioFormat, more than
// audioFormat holds in audioLongExtra. *cbSize
// becomes the count held, so that a format written never claims bytes it
// lacks; null when there are none.
const BYTE* AudioExtraBytes(const MediaInfo& media, WORD* cbSize);

// The audio stream units the final files give media's audio format.
StreamUnits AudioStreamUnits(const MediaInfo& media);

// The byte that, repeated over a chunk of any length, plays as silence in
// media's audio format: 0x80 for 8-bit PCM, 0xD5 for A-law, 0xFF for mu-law,
// 0 for other PCM, float and the IMA and Microsoft ADPCM blocks (a block
// of zeros starts from a silent sample and never moves). -1 for a format
// with no such byte (MPEG audio, AAC, any other).
int SilentAudioByte(const MediaInfo& media);
