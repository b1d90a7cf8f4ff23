// The formats of the incoming streams. The multiplexed byte stream carries
// only chunks, so the formats are read from the connections of the AVI
// multiplexer that feeds the input pin, in its pin order, which is the
// numbering of the chunk headers.
#include <algorithm>
#include <cstring>
#include <limits>

#include "filter/ZFileWriterFilter.h"
#include "filter/ZFileWriterInputPin.h"

namespace {

constexpr size_t kWaveFormatSize = 18;  // WAVEFORMATEX up to and including cbSize

bool IsH264Subtype(const GUID& subtype) {
    return IsEqualGUID(subtype, MEDIASUBTYPE_H264) || IsEqualGUID(subtype, MEDIASUBTYPE_h264) ||
           IsEqualGUID(subtype, MEDIASUBTYPE_X264) || IsEqualGUID(subtype, MEDIASUBTYPE_x264);
}

int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void ZFileWriterFilter::DiscoverUpstreamFormats() {
    mediaInfo_.videoStream = -1;
    mediaInfo_.audioStream = -1;
    mediaInfo_.isH264 = false;
    std::memset(&mediaInfo_.waveFormat, 0, sizeof mediaInfo_.waveFormat);

    WalkUpstreamPins();

    preTriggerTime_ = -1;
    postTriggerTime_ = -1;
    postTriggerStart_ = 0;

    int64_t videoSize = 0;
    if (mediaInfo_.videoStream >= 0) {
        BITMAPINFOHEADER header;
        std::memcpy(&header, mediaInfo_.videoFormat + offsetof(VIDEOINFOHEADER, bmiHeader), sizeof header);
        videoSize = static_cast<int64_t>(header.biBitCount / 8) * header.biHeight * header.biWidth;
    }
    int64_t audioSize = 0;
    if (mediaInfo_.audioStream >= 0) {
        WAVEFORMATEX format;
        std::memcpy(&format, mediaInfo_.audioFormat, sizeof format);
        audioSize = static_cast<int64_t>(format.nChannels) * format.nSamplesPerSec * 4;
    }
    mediaInfo_.maxSampleSize = ClampToInt32(std::max(videoSize, audioSize));
}

void ZFileWriterFilter::WalkUpstreamPins() {
    IPin* connected = nullptr;
    if (inputPin_ == nullptr || FAILED(inputPin_->ConnectedTo(&connected)) || connected == nullptr) {
        return;
    }
    PIN_INFO info{};
    if (FAILED(connected->QueryPinInfo(&info)) || info.pFilter == nullptr) {
        connected->Release();
        return;
    }
    IBaseFilter* multiplexer = info.pFilter;
    multiplexer->AddRef();
    if (upstreamFilter_ != nullptr) {
        upstreamFilter_->Release();
    }
    upstreamFilter_ = multiplexer;

    IEnumPins* pins = nullptr;
    if (SUCCEEDED(multiplexer->EnumPins(&pins)) && pins != nullptr) {
        int32_t streamIndex = 0;
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
            ReadInputFormat(pin, &streamIndex);
            pin->Release();
            pin = nullptr;
        }
        pins->Release();
    }
    info.pFilter->Release();
    connected->Release();
}

void ZFileWriterFilter::ReadInputFormat(IPin* pin, int32_t* streamIndex) {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_INPUT) {
        return;
    }
    IPin* source = nullptr;
    if (FAILED(pin->ConnectedTo(&source)) || source == nullptr) {
        return;
    }
    AM_MEDIA_TYPE type{};
    if (FAILED(pin->ConnectionMediaType(&type))) {
        source->Release();
        return;
    }
    // A format block the connection claims but does not carry counts as empty.
    const size_t formatSize = type.pbFormat != nullptr ? type.cbFormat : 0;
    const BYTE* block = formatSize != 0 ? type.pbFormat : nullptr;
    auto copy = [&](void* to, size_t limit) {
        if (block != nullptr) {
            std::memcpy(to, block, std::min(formatSize, limit));
        }
    };

    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo)) {
        mediaInfo_.isH264 = IsH264Subtype(type.subtype);
        std::memset(mediaInfo_.videoFormat, 0, MediaInfo::kVideoFormatSize);
        copy(mediaInfo_.videoFormat, MediaInfo::kVideoFormatSize);
        mediaInfo_.videoStream = *streamIndex;
        IConfigAviMux* config = nullptr;
        if (SUCCEEDED(
                upstreamFilter_->QueryInterface(IID_IConfigAviMux, reinterpret_cast<void**>(&config))) &&
            config != nullptr) {
            config->SetMasterStream(-1);  // no stream paces the others
            config->Release();
        }
        *streamIndex += 1;
    } else if (IsEqualGUID(type.formattype, FORMAT_WaveFormatEx)) {
        std::memset(mediaInfo_.audioFormat, 0, MediaInfo::kAudioFormatSize);
        copy(mediaInfo_.audioFormat, MediaInfo::kAudioFormatSize);
        WAVEFORMATEX format{};
        copy(&format, kWaveFormatSize);
        mediaInfo_.waveFormat = format;
        // Extra bytes only as far as the block holds them.
        if (format.cbSize >= 1 && format.cbSize <= 19 && formatSize >= kWaveFormatSize + format.cbSize) {
            std::memcpy(mediaInfo_.audioExtra, block + kWaveFormatSize, format.cbSize);
        }
        mediaInfo_.audioStream = *streamIndex;
        *streamIndex += 1;
    }

    FreeMediaType(type);
    source->Release();
}
