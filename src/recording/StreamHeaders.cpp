#include "recording/StreamHeaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "clipstore/Riff.h"
#include "model/MediaInfo.h"

namespace {

constexpr uint64_t kUnitsPerSecond = 10'000'000;  // DirectShow's 100 ns
constexpr uint64_t kDwordMax = std::numeric_limits<DWORD>::max();

constexpr WORD kPcm = 0x0001;
constexpr WORD kMsAdpcm = 0x0002;
constexpr WORD kIeeeFloat = 0x0003;
constexpr WORD kALaw = 0x0006;
constexpr WORD kMuLaw = 0x0007;
constexpr WORD kImaAdpcm = 0x0011;
constexpr WORD kGsm610 = 0x0031;
constexpr WORD kMpeg = 0x0050;
constexpr WORD kMpegLayer3 = 0x0055;
constexpr WORD kExtensible = 0xFFFE;
// The tags AAC travels under in AVI.
constexpr WORD kAacTags[] = {0x00FF, 0x1600, 0x1610, 0x4143, 0x706D, 0xA106};

// fwHeadLayer of an MPEG1WAVEFORMAT.
constexpr WORD kMpegLayer1 = 1;
constexpr WORD kMpegLayer2 = 2;

// The NTSC family: k * 1000 / 1001 frames per second.
constexpr int kNtscBases[] = {15, 24, 30, 48, 60, 120, 240};

// Reduces scale / rate by their common divisor, then halves both until each
// fits a DWORD.
StreamUnits Reduced(uint64_t scale, uint64_t rate, DWORD sampleSize) {
    if (scale != 0 && rate != 0) {
        const uint64_t divisor = std::gcd(scale, rate);
        scale /= divisor;
        rate /= divisor;
    }
    while (scale > kDwordMax || rate > kDwordMax) {
        scale = (scale + 1) / 2;
        rate = (rate + 1) / 2;
    }
    return StreamUnits{static_cast<DWORD>(scale), static_cast<DWORD>(rate), sampleSize};
}

// One unit per sample frame of nBlockAlign bytes, kept in the form PCM
// streams have always been written in while the product fits.
StreamUnits PerBlockOfSamples(const WAVEFORMATEX& wave) {
    const uint64_t rate = uint64_t{wave.nSamplesPerSec} * wave.nBlockAlign;
    if (rate <= kDwordMax) {
        return StreamUnits{wave.nBlockAlign, static_cast<DWORD>(rate), wave.nBlockAlign};
    }
    return Reduced(wave.nBlockAlign, rate, wave.nBlockAlign);
}

int MpegSamplesPerFrame(const WAVEFORMATEX& wave, const BYTE* extra, size_t extraSize) {
    WORD layer = 0;
    if (wave.wFormatTag == kMpeg && extraSize >= 2) {
        layer = ClipStore::Riff::Get16(extra);
    }
    if (layer == kMpegLayer1) {
        return 384;
    }
    if (layer == kMpegLayer2 || wave.wFormatTag == kMpeg) {
        return 1152;
    }
    // Layer III: MPEG-2 and 2.5 (below 32 kHz) carry half the samples.
    return wave.nSamplesPerSec >= 32000 ? 1152 : 576;
}

// wSamplesPerBlock of an ADPCM-like format: from the extra bytes, else from
// the block layout of the two ADPCM formats.
int SamplesPerBlock(const WAVEFORMATEX& wave, const BYTE* extra, size_t extraSize) {
    if (extraSize >= 2 && ClipStore::Riff::Get16(extra) != 0) {
        return ClipStore::Riff::Get16(extra);
    }
    const int channels = wave.nChannels;
    const int block = wave.nBlockAlign;
    if (channels <= 0) {
        return 0;
    }
    if (wave.wFormatTag == kImaAdpcm && block > 4 * channels) {
        return (block - 4 * channels) * 8 / (4 * channels) + 1;
    }
    if (wave.wFormatTag == kMsAdpcm && block > 7 * channels) {
        return (block - 7 * channels) * 8 / (4 * channels) + 2;
    }
    return 0;
}

}  // namespace

StreamUnits AudioStreamUnits(const WAVEFORMATEX& wave, const BYTE* extra, size_t extraSize) {
    if (extra == nullptr) {
        extraSize = 0;
    }
    WORD tag = wave.wFormatTag;
    if (tag == kExtensible && extraSize >= 22) {
        tag = ClipStore::Riff::Get16(extra + 6);  // the SubFormat GUID's first bytes are the format tag
    }
    const uint64_t sampleRate = wave.nSamplesPerSec;
    switch (tag) {
        case kPcm:
        case kIeeeFloat:
        case kALaw:
        case kMuLaw:
            return PerBlockOfSamples(wave);
        case kMpeg:
        case kMpegLayer3:
            if (sampleRate != 0) {
                return Reduced(static_cast<uint64_t>(MpegSamplesPerFrame(wave, extra, extraSize)), sampleRate,
                               0);
            }
            break;
        case kMsAdpcm:
        case kImaAdpcm:
        case kGsm610: {
            const int samples = SamplesPerBlock(wave, extra, extraSize);
            if (samples > 0 && sampleRate != 0 && wave.nBlockAlign != 0) {
                return Reduced(static_cast<uint64_t>(samples), sampleRate, wave.nBlockAlign);
            }
            break;
        }
        default:
            for (const WORD aac : kAacTags) {
                if (tag == aac && sampleRate != 0) {
                    return Reduced(1024, sampleRate, 0);
                }
            }
            break;
    }
    if (wave.nBlockAlign != 0 && wave.nAvgBytesPerSec != 0) {
        return StreamUnits{wave.nBlockAlign, wave.nAvgBytesPerSec, wave.nBlockAlign};
    }
    return PerBlockOfSamples(wave);
}

StreamUnits VideoStreamUnits(int64_t avgTimePerFrame) {
    if (avgTimePerFrame <= 0) {
        return StreamUnits{0, static_cast<DWORD>(kUnitsPerSecond), 0};
    }
    for (const int k : kNtscBases) {
        const double exact = static_cast<double>(kUnitsPerSecond) * 1001.0 / (k * 1000.0);
        if (std::fabs(static_cast<double>(avgTimePerFrame) - exact) <= 1.0) {
            return StreamUnits{1001, static_cast<DWORD>(k * 1000), 0};
        }
    }
    if (static_cast<uint64_t>(avgTimePerFrame) <= kDwordMax) {
        return StreamUnits{static_cast<DWORD>(avgTimePerFrame), static_cast<DWORD>(kUnitsPerSecond), 0};
    }
    return Reduced(static_cast<uint64_t>(avgTimePerFrame), kUnitsPerSecond, 0);
}

StreamUnits VideoStreamUnitsForRate(double framesPerSecond) {
    if (!(framesPerSecond > 0.0) || !std::isfinite(framesPerSecond)) {
        return StreamUnits{0, static_cast<DWORD>(kUnitsPerSecond), 0};
    }
    const double period = static_cast<double>(kUnitsPerSecond) / framesPerSecond;
    if (period >= static_cast<double>(kDwordMax)) {
        return StreamUnits{static_cast<DWORD>(kDwordMax), static_cast<DWORD>(kUnitsPerSecond), 0};
    }
    return VideoStreamUnits(std::max<int64_t>(1, std::llround(period)));
}

int64_t FramePeriodOf(DWORD scale, DWORD rate) {
    if (rate == 0) {
        return 0;
    }
    return static_cast<int64_t>((uint64_t{scale} * kUnitsPerSecond + rate / 2) / rate);
}

const BYTE* AudioExtraBytes(const MediaInfo& media, WORD* cbSize) {
    // The discovery and the cut keep up to 19 extra bytes apart, up to 22 in
    // audioFormat, and more than that whole in audioLongExtra.
    constexpr size_t kInExtra = 19;
    constexpr size_t kInFormat = MediaInfo::kAudioFormatSize - sizeof(WAVEFORMATEX);
    if (*cbSize == 0) {
        return nullptr;
    }
    if (*cbSize <= kInExtra) {
        return media.audioExtra;
    }
    if (*cbSize <= kInFormat) {
        return media.audioFormat + sizeof(WAVEFORMATEX);
    }
    *cbSize = static_cast<WORD>(std::min<size_t>(*cbSize, media.audioLongExtra.size()));
    return *cbSize == 0 ? nullptr : media.audioLongExtra.data();
}

StreamUnits AudioStreamUnits(const MediaInfo& media) {
    WAVEFORMATEX wave = media.waveFormat;
    const BYTE* extra = AudioExtraBytes(media, &wave.cbSize);
    return AudioStreamUnits(wave, extra, wave.cbSize);
}

int SilentAudioByte(const MediaInfo& media) {
    WAVEFORMATEX wave = media.waveFormat;
    const BYTE* extra = AudioExtraBytes(media, &wave.cbSize);
    WORD tag = wave.wFormatTag;
    if (tag == kExtensible && extra != nullptr && wave.cbSize >= 22) {
        tag = ClipStore::Riff::Get16(extra + 6);
    }
    switch (tag) {
        case kPcm:
            return wave.wBitsPerSample == 8 ? 0x80 : 0;
        case kIeeeFloat:
        case kMsAdpcm:
        case kImaAdpcm:
            return 0;
        case kALaw:
            return 0xD5;
        case kMuLaw:
            return 0xFF;
        default:
            return -1;
    }
}
