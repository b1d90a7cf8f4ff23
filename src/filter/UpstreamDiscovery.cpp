// The formats of the incoming streams. The multiplexed byte stream carries
// only chunks, so the formats are read from the connections of the AVI
// multiplexer that feeds the input pin, in its pin order, which is the
// numbering of the chunk headers.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "clipstore/Riff.h"
#include "filter/ZFileWriterFilter.h"
#include "filter/ZFileWriterInputPin.h"

namespace {

// The field sizes add up as 2 + 2 + 4 + 4 + 2 + 2 + 2 = 18. The extra bytes that cbSize counts
// begin at this offset.
constexpr size_t kWaveFormatSize = 18;  // WAVEFORMATEX up to and including cbSize

bool IsH264Subtype(const GUID& subtype) {
    return IsEqualGUID(subtype, MEDIASUBTYPE_H264) || IsEqualGUID(subtype, MEDIASUBTYPE_h264) ||
           IsEqualGUID(subtype, MEDIASUBTYPE_X264) || IsEqualGUID(subtype, MEDIASUBTYPE_x264);
}

// Taking an array of exactly five chars makes the compiler refuse a literal that is not four
// characters long, so a shorter code has to be padded, as in "VP8 ".
constexpr DWORD Fourcc(const char (&code)[5]) {
    return ClipStore::Riff::Fcc(code[0], code[1], code[2], code[3]);
}

// The comparison is exact and so case-sensitive, which is why the tables list both spellings of
// many codes.
template <size_t N>
bool OneOf(DWORD compression, const DWORD (&codes)[N]) {
    return std::find(std::begin(codes), std::end(codes), compression) != std::end(codes);
}

// Codecs whose every frame decodes on its own: uncompressed layouts, JPEG
// variants, DV, lossless intra codecs.
constexpr DWORD kIntraOnly[] = {
    Fourcc("MJPG"), Fourcc("mjpg"), Fourcc("AVRn"), Fourcc("AVDJ"), Fourcc("dmb1"), Fourcc("JPEG"),
    Fourcc("jpeg"), Fourcc("LJPG"), Fourcc("MJ2C"), Fourcc("dvsd"), Fourcc("DVSD"), Fourcc("dvhd"),
    Fourcc("dvsl"), Fourcc("dv25"), Fourcc("dv50"), Fourcc("dvh1"), Fourcc("CDVC"), Fourcc("HFYU"),
    Fourcc("FFVH"), Fourcc("UYVY"), Fourcc("YUY2"), Fourcc("YUYV"), Fourcc("YVYU"), Fourcc("YV12"),
    Fourcc("I420"), Fourcc("IYUV"), Fourcc("NV12"), Fourcc("NV21"), Fourcc("Y800"), Fourcc("GREY"),
    Fourcc("v210"), Fourcc("2vuy"), Fourcc("AYUV"), Fourcc("Y41P"), Fourcc("YV16"), Fourcc("ULRG"),
    Fourcc("ULRA"), Fourcc("ULY0"), Fourcc("ULY2"), Fourcc("ULH0"), Fourcc("ULH2"),
};
constexpr DWORD kMpeg4Visual[] = {
    Fourcc("XVID"), Fourcc("xvid"), Fourcc("XVIX"), Fourcc("DIVX"), Fourcc("divx"), Fourcc("DX50"),
    Fourcc("dx50"), Fourcc("FMP4"), Fourcc("fmp4"), Fourcc("MP4V"), Fourcc("mp4v"), Fourcc("M4S2"),
    Fourcc("m4s2"), Fourcc("MP4S"), Fourcc("mp4s"), Fourcc("3IV2"), Fourcc("3iv2"), Fourcc("RMP4"),
    Fourcc("UMP4"), Fourcc("SEDG"), Fourcc("WV1F"), Fourcc("BLZ0"),
};
// This table and the next two are looked up with the subtype's first field as well as with the
// compression; the tables for the other codecs are matched against the compression only.
constexpr DWORD kAvc[] = {Fourcc("AVC1"), Fourcc("avc1"), Fourcc("CCV1")};
constexpr DWORD kHevc[] = {
    Fourcc("HEVC"), Fourcc("hevc"), Fourcc("H265"), Fourcc("h265"), Fourcc("X265"),
    Fourcc("x265"), Fourcc("HVC1"), Fourcc("hvc1"), Fourcc("HEV1"), Fourcc("hev1"),
};
constexpr DWORD kVp8[] = {Fourcc("VP80"), Fourcc("vp80"), Fourcc("VP8 ")};
constexpr DWORD kMpegVideo[] = {
    Fourcc("mpg1"), Fourcc("MPG1"), Fourcc("mpg2"), Fourcc("MPG2"), Fourcc("MPEG"),
    Fourcc("mpeg"), Fourcc("PIM1"), Fourcc("em2v"), Fourcc("LMP2"),
};

// Saturates before the cast: 5,000,000,000 becomes 2,147,483,647, where a bare cast would wrap it
// to 705,032,704.
int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The first match wins, so the order matters: an H.264 subtype decides before the compression is
// looked at, and the compression is tried before the subtype's fourcc. A codec found nowhere gives
// AsLabelled.
KeyFrameRule ZFileWriterFilter::KeyFrameRuleOf(const GUID& subtype, DWORD compression) {
    if (IsH264Subtype(subtype)) {
        return KeyFrameRule::H264;
    }
    // BI_RGB and BI_BITFIELDS are the small numbers 0 and 3, not character codes, so they are
    // compared apart from the table.
    if (compression == BI_RGB || compression == BI_BITFIELDS || OneOf(compression, kIntraOnly)) {
        return KeyFrameRule::IntraOnly;
    }
    if (OneOf(compression, kMpeg4Visual)) {
        return KeyFrameRule::Mpeg4Visual;
    }
    if (OneOf(compression, kMpegVideo)) {
        return KeyFrameRule::MpegVideo;
    }
    // The subtype's fourcc where the bitmap header names none it knows.
    for (const DWORD code : {compression, static_cast<DWORD>(subtype.Data1)}) {
        if (OneOf(code, kAvc)) {
            return KeyFrameRule::Avc;
        }
        if (OneOf(code, kHevc)) {
            return KeyFrameRule::Hevc;
        }
        if (OneOf(code, kVp8)) {
            return KeyFrameRule::Vp8;
        }
    }
    return KeyFrameRule::AsLabelled;
}

// Only the takeover of the result needs the two locks, taken in the filter's lock order. saveLock
// makes it wait for a save at work, so the formats do not change under that save.
void ZFileWriterFilter::DiscoverUpstreamFormats() {
    UpstreamFormats formats = WalkUpstreamPins();
    CAutoLock samples(&sampleLock_);
    CAutoLock save(&saveWorker_.SaveLock());
    ApplyUpstreamFormats(formats);
}

// Consumes its argument: the extra data and the filter reference are moved out. After a walk that
// found nothing, both stream numbers become -1 while the format blocks and the upstream filter of
// an earlier discovery stay.
void ZFileWriterFilter::ApplyUpstreamFormats(UpstreamFormats& formats) {
    const MediaInfo& found = formats.found;
    MediaInfo& media = FormatsToWrite();
    media.videoStream = found.videoStream;
    media.audioStream = found.audioStream;
    media.isH264 = found.isH264;
    media.keyFrames = found.keyFrames;
    media.waveFormat = found.waveFormat;  // zero without audio
    // Format blocks are replaced only by a stream that brings one.
    if (found.videoStream >= 0) {
        std::memcpy(media.videoFormat, found.videoFormat, MediaInfo::kVideoFormatSize);
        media.videoExtra = std::move(formats.found.videoExtra);
        media.nalLengthSize = found.nalLengthSize;
    }
    if (found.audioStream >= 0) {
        std::memcpy(media.audioFormat, found.audioFormat, MediaInfo::kAudioFormatSize);
        media.audioLongExtra = std::move(formats.found.audioLongExtra);
    }
    // extraSize is at most 19, the limit ReadInputFormat sets. With 0 nothing is copied and the
    // earlier bytes stay.
    std::memcpy(media.audioExtra, found.audioExtra, formats.extraSize);
    if (formats.filter != nullptr) {
        upstreamFilter_ = std::move(formats.filter);
    }

    // A discovery also drops the trigger times set before it and stops a running post-trigger
    // period, so a trigger has to be given after it.
    preTriggerTime_ = -1;
    postTriggerTime_ = -1;
    postTriggerStart_ = 0;

    int64_t videoSize = 0;
    if (media.videoStream >= 0) {
        BITMAPINFOHEADER header;
        // Copied out because the format is held as plain bytes, which need not be aligned for the
        // structure.
        std::memcpy(&header, media.videoFormat + offsetof(VIDEOINFOHEADER, bmiHeader), sizeof header);
        // A declared picture of any size: the product saturates (exact below
        // 2^53, and it is clamped to int32 below).
        const double product = static_cast<double>(header.biBitCount / 8) * header.biHeight * header.biWidth;
        // Clamped while still a double, because converting one outside the int64 range is
        // undefined. A 24-bit picture of 1920 by 1080 gives 3 * 1080 * 1920 = 6,220,800.
        videoSize = static_cast<int64_t>(std::clamp(product, -9.0e18, 9.0e18));
    }
    int64_t audioSize = 0;
    if (media.audioStream >= 0) {
        WAVEFORMATEX format;
        std::memcpy(&format, media.audioFormat, sizeof format);
        // The cast comes first so that the whole product is computed in 64 bits. Two channels at
        // 48,000 Hz give 2 * 48,000 * 4 = 384,000.
        audioSize = static_cast<int64_t>(format.nChannels) * format.nSamplesPerSec * 4;
    }
    // One limit serves both streams, so the larger size counts: 6,220,800 for the picture above
    // beside that sound. A missing stream contributes 0.
    media.maxSampleSize = ClampToInt32(std::max(videoSize, audioSize));
    largestChunk_ = media.maxSampleSize;
}

// Failures are not reported: whatever cannot be reached leaves the stream numbers at none. A
// multiplexer whose pins cannot be enumerated is still returned in filter.
ZFileWriterFilter::UpstreamFormats ZFileWriterFilter::WalkUpstreamPins() {
    UpstreamFormats formats;
    Platform::ComPtr<IPin> connected;
    if (inputPin_ == nullptr || FAILED(inputPin_->ConnectedTo(connected.Out())) || connected == nullptr) {
        return formats;
    }
    PIN_INFO info{};
    if (FAILED(connected->QueryPinInfo(&info)) || info.pFilter == nullptr) {
        return formats;
    }
    const Platform::ComPtr<IBaseFilter> multiplexer(info.pFilter);  // the reference QueryPinInfo added
    formats.filter = multiplexer;

    Platform::ComPtr<IEnumPins> pins;
    if (SUCCEEDED(multiplexer->EnumPins(pins.Out())) && pins != nullptr) {
        // An unconnected input takes no number: with video, an unconnected pin and audio in that
        // order, video is stream 0 and audio stream 1.
        int32_t streamIndex = 0;
        Platform::ComPtr<IPin> pin;
        // Asking for one pin at a time allows the null for the fetched count. Anything but S_OK
        // ends the walk, including an enumerator made stale by a change of pins; what was read
        // until then is kept.
        while (pins->Next(1, pin.Out(), nullptr) == S_OK && pin != nullptr) {
            ReadInputFormat(pin.Get(), multiplexer.Get(), &streamIndex, &formats);
        }
    }
    return formats;
}

// Adds one multiplexer input to what the walk has found. Output pins, unconnected pins and other
// format types change nothing. With several video inputs the last one's format and number remain,
// though each takes a stream number; the same goes for audio.
void ZFileWriterFilter::ReadInputFormat(IPin* pin, IBaseFilter* multiplexer, int32_t* streamIndex,
                                        UpstreamFormats* formats) {
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_INPUT) {
        return;
    }
    Platform::ComPtr<IPin> source;
    if (FAILED(pin->ConnectedTo(source.Out())) || source == nullptr) {
        return;
    }
    AM_MEDIA_TYPE type{};
    if (FAILED(pin->ConnectionMediaType(&type))) {
        return;
    }
    // A format block the connection claims but does not carry counts as empty.
    const size_t formatSize = type.pbFormat != nullptr ? type.cbFormat : 0;
    const BYTE* block = formatSize != 0 ? type.pbFormat : nullptr;
    // Copies no more than the block holds and leaves the rest of the target as it was, so the
    // target has to be zeroed beforehand.
    auto copy = [&](void* to, size_t limit) {
        if (block != nullptr) {
            std::memcpy(to, block, std::min(formatSize, limit));
        }
    };
    MediaInfo& found = formats->found;

    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo)) {
        found.isH264 = IsH264Subtype(type.subtype);
        std::memset(found.videoFormat, 0, MediaInfo::kVideoFormatSize);
        copy(found.videoFormat, MediaInfo::kVideoFormatSize);
        BITMAPINFOHEADER bitmap;
        // Read from the zeroed copy and not from the block, which may be too short: fields it does
        // not reach are then 0.
        std::memcpy(&bitmap, found.videoFormat + offsetof(VIDEOINFOHEADER, bmiHeader), sizeof bitmap);
        found.keyFrames = KeyFrameRuleOf(type.subtype, bitmap.biCompression);
        found.videoExtra.clear();
        // The codec's data that biSize counts, then a colour table: without
        // it no reader can show a palettized or colour-masked picture.
        const size_t counted =
            bitmap.biSize > sizeof(BITMAPINFOHEADER) ? bitmap.biSize - sizeof(BITMAPINFOHEADER) : 0;
        // A biSize of 80 counts 80 - 40 = 40 bytes behind the header. A biSize below 40 counts
        // none, where a plain unsigned subtraction would wrap to a huge size.
        const size_t wanted = counted + ColourTableBytes(bitmap);
        if (wanted != 0 && formatSize > sizeof(VIDEOINFOHEADER)) {
            // The bitmap header is the last member of VIDEOINFOHEADER, so the extra data starts
            // right behind that structure. The block's real size limits it: of 100 bytes, 88 are
            // the structure and at most 12 are taken.
            const size_t held = std::min(wanted, formatSize - sizeof(VIDEOINFOHEADER));
            found.videoExtra.assign(block + sizeof(VIDEOINFOHEADER), block + sizeof(VIDEOINFOHEADER) + held);
        }
        // Needs both the rule and the extra data of this same input, so it comes after the two are
        // set.
        found.nalLengthSize = NalLengthSizeOf(found.keyFrames, found.videoExtra);
        found.videoStream = *streamIndex;
        Platform::ComPtr<IConfigAviMux> config;
        if (SUCCEEDED(
                multiplexer->QueryInterface(IID_IConfigAviMux, reinterpret_cast<void**>(config.Out()))) &&
            config != nullptr) {
            config->SetMasterStream(-1);  // no stream paces the others
        }
        *streamIndex += 1;
    } else if (IsEqualGUID(type.formattype, FORMAT_WaveFormatEx)) {
        std::memset(found.audioFormat, 0, MediaInfo::kAudioFormatSize);
        copy(found.audioFormat, MediaInfo::kAudioFormatSize);
        WAVEFORMATEX format{};
        // A 16-byte PCM block ends before cbSize, which then stays 0, so no extra bytes are looked
        // for.
        copy(&format, kWaveFormatSize);
        found.waveFormat = format;
        // Extra bytes only as far as the block holds them.
        if (format.cbSize >= 1 && format.cbSize <= 19 && formatSize >= kWaveFormatSize + format.cbSize) {
            // A cbSize of 2 needs a block of 18 + 2 = 20 bytes; with 19 nothing is taken, rather
            // than a part.
            std::memcpy(found.audioExtra, block + kWaveFormatSize, format.cbSize);
            formats->extraSize = format.cbSize;
        }
        found.audioLongExtra.clear();
        const size_t inFormat = MediaInfo::kAudioFormatSize - kWaveFormatSize;
        // Only for extra data too long for audioFormat. The copy starts at the first extra byte,
        // not where audioFormat ends, and unlike audioExtra it takes a shortened run when the
        // block holds less than cbSize says.
        if (format.cbSize > inFormat && formatSize > kWaveFormatSize) {
            const size_t held = std::min<size_t>(format.cbSize, formatSize - kWaveFormatSize);
            found.audioLongExtra.assign(block + kWaveFormatSize, block + kWaveFormatSize + held);
        }
        found.audioStream = *streamIndex;
        *streamIndex += 1;
    }

    // ConnectionMediaType hands out a copy whose format block the caller must free. block points
    // into it, so this comes after the last read, and a return added above would leak it.
    FreeMediaType(type);
}
