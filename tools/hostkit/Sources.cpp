// The sources the multiplexer plays: AVI files through the ClipStore reader,
// a synthetic moving picture with a tone, and hand-made scripts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "HostKit.h"

namespace HostKit {

namespace {

// REFERENCE_TIME counts steps of 100 ns, so ten million make a second. The start and stop times
// made here are in this unit.
constexpr REFERENCE_TIME kUnitsPerSecond = 10'000'000;

// Start of unit `n` of a stream whose rate is rate / scale units per second.
REFERENCE_TIME UnitStart(int64_t n, DWORD scale, DWORD rate) {
    // A rate of zero puts every unit at time 0, which can leave a file with no duration at all.
    if (rate == 0) {
        return 0;
    }
    return static_cast<REFERENCE_TIME>(static_cast<long double>(n) * scale * kUnitsPerSecond / rate);
}

// Start of audio sample `n` at `rate` samples a second, exact and without
// overflow for any stream time a REFERENCE_TIME holds.
REFERENCE_TIME SampleStart(int64_t n, DWORD rate) {
    return n / rate * kUnitsPerSecond + n % rate * kUnitsPerSecond / rate;
}

// When an audio stream's first bytes have played, in 100 ns: the count
// times units / bytes.
struct AudioClock {
    uint64_t units = 0;
    uint64_t bytes = 0;
    // Takes the total bytes played so far rather than one chunk's size, so the stop of one chunk
    // equals the start of the next and rounding does not pile up.
    REFERENCE_TIME At(uint64_t played) const {
        if (bytes == 0) {
            return 0;
        }
        return static_cast<REFERENCE_TIME>(static_cast<long double>(played) * units / bytes);
    }
};

// A multiplexer times audio by its samples. PCM: nAvgBytesPerSec. Block-
// aligned compressed audio: per block of nBlockAlign bytes, the stream
// header's scale / rate when it counts such blocks, else the format's
// samples per block (ADPCM) over nSamplesPerSec; encoders write a loose
// nAvgBytesPerSec for these (FFmpeg 16000 for 44.1 kHz mono IMA ADPCM,
// truly about 22,125 B/s).
AudioClock AudioClockOf(const WAVEFORMATEX& wave, const std::vector<BYTE>& extra,
                        const AVIStreamHeader& header) {
    // Formats with these tags skip the block rules below and go straight to nAvgBytesPerSec,
    // whatever their block size.
    constexpr WORD kPcmLike[] = {WAVE_FORMAT_PCM, 0x0003, 0x0006, 0x0007, WAVE_FORMAT_EXTENSIBLE};
    const bool pcm =
        std::find(std::begin(kPcmLike), std::end(kPcmLike), wave.wFormatTag) != std::end(kPcmLike);
    const uint64_t block = wave.nBlockAlign;
    if (!pcm && block > 1) {
        // The header's scale and rate are believed only when its sample size equals the block
        // size. Otherwise they count something else, and the time per block would be wrong.
        if (header.dwSampleSize == block && header.dwScale != 0 && header.dwRate != 0) {
            return {uint64_t{header.dwScale} * kUnitsPerSecond, block * header.dwRate};
        }
        const bool adpcm = wave.wFormatTag == 0x0002 || wave.wFormatTag == 0x0011;
        // The first two extra bytes hold the samples per block, low byte first: F9 07 reads as
        // 2041. With 1024-byte blocks at 44100 Hz, one block then lasts 2041 / 44100 s, or 462811
        // units. Fewer than two extra bytes give 0, which falls through to the byte rate.
        const uint64_t samples = extra.size() >= 2 ? uint64_t{extra[0]} | (uint64_t{extra[1]} << 8) : 0;
        if (adpcm && samples != 0 && wave.nSamplesPerSec != 0) {
            return {samples * kUnitsPerSecond, block * wave.nSamplesPerSec};
        }
    }
    // If nAvgBytesPerSec is zero too, the clock has no bytes to divide by and At answers 0 for
    // every count.
    return {kUnitsPerSecond, wave.nAvgBytesPerSec};
}

// Delivery order: by start time, equal times in stream order.
void Interleave(std::vector<SourceChunk>& chunks, const std::vector<int>& streamOrder) {
    std::stable_sort(chunks.begin(), chunks.end(), [&](const SourceChunk& a, const SourceChunk& b) {
        if (a.start != b.start) {
            return a.start < b.start;
        }
        return streamOrder[static_cast<size_t>(a.stream)] < streamOrder[static_cast<size_t>(b.stream)];
    });
}

// Numbers only the streams DescribeMediaType recognises, so an unrecognised one uses up no number.
// With an unknown stream, then audio, then video, the video is number 1 although it stands at
// position 2. Returns -1 when there is no such stream.
int KnownNumber(const std::vector<SourceStream>& streams, bool video) {
    int number = 0;
    for (const SourceStream& stream : streams) {
        StreamFormat format;
        if (!DescribeMediaType(stream.mediaType, &format)) {
            continue;
        }
        if (video ? format.video : format.audio) {
            return number;
        }
        ++number;
    }
    return -1;
}

}  // namespace

// ---- Source ------------------------------------------------------------------------------------------

int Source::VideoStreamNumber() const {
    return KnownNumber(Streams(), true);
}

int Source::AudioStreamNumber() const {
    return KnownNumber(Streams(), false);
}

// Uses the first recognised video stream. Scale and rate each fall back to the media type's value
// on their own when the stream's is zero. 1001 / 30000 gives about 33366667 ns; 0.0 means that no
// period is known.
double Source::FramePeriodNs() const {
    for (const SourceStream& stream : Streams()) {
        StreamFormat format;
        if (DescribeMediaType(stream.mediaType, &format) && format.video) {
            const DWORD scale = stream.scale != 0 ? stream.scale : format.scale;
            const DWORD rate = stream.rate != 0 ? stream.rate : format.rate;
            return rate == 0 ? 0.0 : 1e9 * scale / rate;
        }
    }
    return 0.0;
}

// Runs a fresh cursor to its end on the first call and keeps the list for later calls. The list
// holds every pass of a repeating file, so it grows with the number of passes; a walk through
// Cursor() does not need that memory.
const std::vector<SourceChunk>& Source::Chunks() const {
    if (!isListed_) {
        std::unique_ptr<ChunkCursor> cursor = Cursor();
        SourceChunk chunk;
        while (cursor && cursor->Next(&chunk)) {
            listed_.push_back(chunk);
        }
        isListed_ = true;
    }
    return listed_;
}

// Leaves *chunk untouched at the end of the list, and goes on returning false if called again.
bool ListCursor::Next(SourceChunk* chunk) {
    if (next_ >= chunks_.size()) {
        return false;
    }
    *chunk = chunks_[next_++];
    return true;
}

// ---- AviFileSource -------------------------------------------------------------------------------

std::unique_ptr<AviFileSource> AviFileSource::Open(const std::string& path, std::string* error,
                                                   ChunkLabels labels) {
    // Gives callers a null source and, if they passed an error string, the reason. Returning early
    // also destroys the half-built source, whose destructor closes the file if it was opened.
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return std::unique_ptr<AviFileSource>();
    };
    std::unique_ptr<AviFileSource> source(new AviFileSource());
    source->file_ = ClipStore::AVIFileOpen(path.c_str(), false);
    if (source->file_ == nullptr) {
        return fail("cannot open \"" + path + "\" as an AVI file");
    }
    MainAVIHeader main{};
    if (!ClipStore::AVIGetMainHeader(source->file_, &main)) {
        return fail("\"" + path + "\" has no main header");
    }
    std::vector<int> order;
    // At most 100 streams are looked at, whatever count the main header claims.
    for (int fileStream = 0; fileStream < static_cast<int>(main.dwStreams) && fileStream < 100;
         ++fileStream) {
        AVIStreamHeader header{};
        int formatSize = 0;
        const BYTE* format = nullptr;
        int count = 0;
        // A stream whose header, format or sample count cannot be read is passed over rather than
        // failing the whole file. The streams kept are therefore numbered without gaps, apart from
        // their numbers in the file.
        if (!ClipStore::AVIGetStrlStreamHeader(source->file_, fileStream, &header) ||
            (format = ClipStore::AVIGetStrlFormat(source->file_, fileStream, &formatSize)) == nullptr ||
            !ClipStore::AVIGetSampleCount(source->file_, fileStream, &count)) {
            continue;
        }
        SourceStream stream;
        const bool video = header.fccType == streamtypeVIDEO;
        bool uncompressed = false;
        AudioClock audioClock;
        if (video && formatSize >= static_cast<int>(sizeof(BITMAPINFOHEADER))) {
            BITMAPINFOHEADER bitmap;
            std::memcpy(&bitmap, format, sizeof(bitmap));
            // The smallest LONG has no positive counterpart, so taking the absolute value of such
            // a height would overflow. Other negative heights are let through.
            if (bitmap.biHeight == std::numeric_limits<LONG>::min()) {
                return fail("\"" + path + "\": the picture height of stream " + std::to_string(fileStream) +
                            ", " + std::to_string(bitmap.biHeight) + ", is out of range");
            }
            uncompressed = bitmap.biCompression == BI_RGB || bitmap.biCompression == BI_BITFIELDS;
            // Whatever follows the 40-byte header, such as a palette, colour masks or codec data,
            // travels on with the media type.
            const std::vector<BYTE> extra(format + sizeof(bitmap), format + formatSize);
            // The nominal period is rounded to the nearest unit, while chunk times are cut: 1001 /
            // 30000 gives 333667 here but a first stop of 333666. Without a rate the media type
            // gets 400000, or 40 ms a frame, though the chunk times stay 0.
            const REFERENCE_TIME period =
                header.dwRate == 0
                    ? 400000
                    : static_cast<REFERENCE_TIME>(std::llround(static_cast<double>(header.dwScale) *
                                                               kUnitsPerSecond / header.dwRate));
            stream.mediaType = VideoInfoMediaType(bitmap, period, extra);
            stream.scale = header.dwScale;
            stream.rate = header.dwRate;
        } else if (header.fccType == streamtypeAUDIO && formatSize >= 16) {
            WAVEFORMATEX wave{};
            // The format may be only 16 bytes long, without the cbSize field, so no more is copied
            // than the file holds and the rest of the structure stays zero.
            std::memcpy(&wave, format, std::min<size_t>(sizeof(wave), static_cast<size_t>(formatSize)));
            // With 17 bytes, half of cbSize would have been copied; clearing it keeps the extra
            // data empty for every short format.
            if (formatSize < static_cast<int>(sizeof(WAVEFORMATEX))) {
                wave.cbSize = 0;
            }
            // The reader keeps the cbSize extra bytes right behind the 18.
            const std::vector<BYTE> extra(format + sizeof(WAVEFORMATEX),
                                          format + sizeof(WAVEFORMATEX) + wave.cbSize);
            stream.mediaType = WaveMediaType(wave, extra);
            audioClock = AudioClockOf(wave, extra, header);
        } else {
            continue;
        }
        // The stream's number here is its position among the kept streams. streams_, fileStream_
        // and order grow together, so this number indexes all three. If file stream 0 is skipped,
        // file stream 1 becomes number 0 and fileStream_[0] is 1.
        const int number = static_cast<int>(source->streams_.size());
        source->streams_.push_back(std::move(stream));
        source->fileStream_.push_back(fileStream);
        order.push_back(number);

        uint64_t bytes = 0;
        std::vector<SourceChunk> chunks;
        // The reader counts samples from 1, while index and origin count from 0. ReadPayload adds
        // the 1 back.
        for (int n = 1; n <= count; ++n) {
            // Only the eight-byte chunk header is asked for. It is enough to learn the payload's
            // size, so listing a long file does not need buffers for its pictures and sound.
            BYTE head[8];
            int size = sizeof(head);
            LONG flags = 0;
            if (!ClipStore::AVIGetSample(source->file_, fileStream, n, head, &size, &flags, nullptr)) {
                return fail("\"" + path + "\": sample " + std::to_string(n) + " of stream " +
                            std::to_string(fileStream) + " cannot be read");
            }
            // The size sits in bytes 4 to 7 of the header. It is copied rather than read through a
            // cast pointer, since head need not be aligned for a 32-bit value.
            uint32_t payload = 0;
            std::memcpy(&payload, head + 4, sizeof(payload));
            SourceChunk chunk;
            chunk.stream = number;
            chunk.size = payload;
            chunk.index = n - 1;
            chunk.origin = n - 1;
            if (video) {
                chunk.key = (flags & AVIIF_KEYFRAME) != 0;
                // The label and the key flag are separate: chunk.key always follows the file's
                // flags. Under Multiplexer, a compressed key frame is still labelled kFrame, and
                // only KeyFlags makes the label follow the flag.
                switch (labels) {
                    case ChunkLabels::Multiplexer:
                        chunk.chunkType = uncompressed ? kKeyFrame : kFrame;
                        break;
                    case ChunkLabels::AllDc:
                        chunk.chunkType = kFrame;
                        break;
                    case ChunkLabels::KeyFlags:
                        chunk.chunkType = chunk.key ? kKeyFrame : kFrame;
                        break;
                }
                chunk.start = UnitStart(n - 1, header.dwScale, header.dwRate);
                chunk.stop = UnitStart(n, header.dwScale, header.dwRate);
            } else {
                chunk.chunkType = kAudio;
                // Start is read before this payload is counted and stop after it. At 176400 bytes
                // a second, a first chunk of 44100 bytes runs from 0 to 2500000, and the next
                // begins at 2500000.
                chunk.start = audioClock.At(bytes);
                bytes += payload;
                chunk.stop = audioClock.At(bytes);
            }
            source->chunks_.push_back(chunk);
        }
    }
    if (source->streams_.empty()) {
        return fail("\"" + path + "\" has no video or audio stream");
    }
    // Chunks were gathered stream by stream, so they must be sorted before serials are handed out
    // below; a serial is a place in delivery order.
    Interleave(source->chunks_, order);
    source->perStream_.assign(source->streams_.size(), 0);
    for (size_t i = 0; i < source->chunks_.size(); ++i) {
        SourceChunk& chunk = source->chunks_[i];
        chunk.serial = static_cast<int64_t>(i);
        ++source->perStream_[static_cast<size_t>(chunk.stream)];
        // A pass lasts until the latest time found in any stream, so a shorter stream leaves a gap
        // before the next pass instead of overlapping it.
        source->passDuration_ = std::max({source->passDuration_, chunk.start, chunk.stop});
        source->largest_ = std::max(source->largest_, chunk.size);
    }
    return source;
}

// One pass after another: pass p shifts every time by p passes and numbers
// each stream's chunks on from the last pass's.
class AviFileSource::FileCursor final : public ChunkCursor {
public:
    explicit FileCursor(const AviFileSource& source) : source_(source) {}
    bool Next(SourceChunk* chunk) override {
        const std::vector<SourceChunk>& chunks = source_.chunks_;
        // Wrapping comes before the end test, so the call after the last chunk either starts the
        // next pass or finds the passes used up.
        if (next_ >= chunks.size()) {
            next_ = 0;
            ++pass_;
        }
        // A file without duration plays once: its passes would all fall on one time.
        const int64_t passes = source_.passDuration_ > 0 ? source_.passes_ : 1;
        if (chunks.empty() || pass_ >= passes) {
            return false;
        }
        *chunk = chunks[next_];
        const REFERENCE_TIME shift = pass_ * source_.passDuration_;
        chunk->start += shift;
        chunk->stop += shift;
        // With 250 chunks in a stream, its chunk 3 becomes number 503 in pass 2, counting passes
        // from 0. origin is deliberately not shifted, because ReadPayload uses it to find the same
        // sample in the file again.
        chunk->index += pass_ * source_.perStream_[static_cast<size_t>(chunk->stream)];
        chunk->serial = pass_ * static_cast<int64_t>(chunks.size()) + static_cast<int64_t>(next_);
        ++next_;
        return true;
    }

private:
    // The cursor only borrows the source, which must outlive it.
    const AviFileSource& source_;
    size_t next_ = 0;
    int64_t pass_ = 0;
};

std::unique_ptr<ChunkCursor> AviFileSource::Cursor() const {
    return std::make_unique<FileCursor>(*this);
}

REFERENCE_TIME AviFileSource::Duration() const {
    return passDuration_ > 0 ? passDuration_ * passes_ : 0;
}

// Also runs for a source whose opening failed, hence the null test.
AviFileSource::~AviFileSource() {
    if (file_ != nullptr) {
        std::string message;
        (void)ClipStore::AVIFileClose(&file_, false, message);  // read only
    }
}

// Needs kChunkHeaderBytes of writable memory in front of out as well as room for the payload
// behind it. The sample is found by origin, so chunks from any pass can be read. Returns false for
// an unknown stream or a short read.
bool AviFileSource::ReadPayload(const SourceChunk& info, BYTE* out) {
    if (info.stream < 0 || static_cast<size_t>(info.stream) >= fileStream_.size()) {
        return false;
    }
    // The file's own chunk header lands in the header's place in front of
    // the payload: one read, straight into the buffer.
    const size_t whole = size_t{info.size} + kChunkHeaderBytes;
    int size = static_cast<int>(whole);
    // Held through the read, so that concurrent calls take turns on the one file handle.
    std::lock_guard<std::mutex> lock(mutex_);
    return ClipStore::AVIGetSample(file_, fileStream_[static_cast<size_t>(info.stream)],
                                   static_cast<int>(info.origin) + 1, out - kChunkHeaderBytes, &size, nullptr,
                                   nullptr) &&
           static_cast<size_t>(size) == whole;
}

// ---- SyntheticSource ---------------------------------------------------------------------------

SyntheticSource::SyntheticSource(const SyntheticOptions& options) : options_(options) {
    // The limits set here carry the later arithmetic: rate, denominator and key interval are used
    // as divisors and must not be zero. At least 8 bytes leaves a fake frame room for its
    // five-byte head and some body.
    options_.rateNumerator = std::max<DWORD>(1, options_.rateNumerator);
    options_.rateDenominator = std::max<DWORD>(1, options_.rateDenominator);
    options_.frames = std::max<int64_t>(0, options_.frames);
    options_.keyInterval = std::max(1, options_.keyInterval);
    options_.fakeFrameBytes = std::max<uint32_t>(8, options_.fakeFrameBytes);
    const DWORD scale = options_.rateDenominator;
    const DWORD rate = options_.rateNumerator;
    const auto period = static_cast<REFERENCE_TIME>(
        std::llround(static_cast<double>(scale) * kUnitsPerSecond / static_cast<double>(rate)));

    SourceStream video;
    if (options_.fakeH264) {
        video.mediaType =
            VideoMediaType(options_.width, options_.height, 24, mmioFOURCC('H', '2', '6', '4'), period);
    } else {
        video.mediaType = VideoMediaType(options_.width, options_.height, 24, BI_RGB, period);
    }
    video.scale = scale;
    video.rate = rate;
    // Sound needs channels, rate and bits all above zero; if one is missing there is no audio
    // stream and audioStream_ is -1.
    const bool withAudio = options_.audioChannels > 0 && options_.audioRate > 0 && options_.audioBits > 0;
    // The numbering also settles ties: when a frame and an audio chunk start together, the cursor
    // delivers the lower stream number first.
    if (withAudio && options_.audioFirst) {
        audioStream_ = 0;
        videoStream_ = 1;
    } else {
        videoStream_ = 0;
        audioStream_ = withAudio ? 1 : -1;
    }
    streams_.resize(withAudio ? 2 : 1);
    streams_[static_cast<size_t>(videoStream_)] = std::move(video);
    if (withAudio) {
        streams_[static_cast<size_t>(audioStream_)].mediaType =
            PcmMediaType(options_.audioChannels, options_.audioRate, options_.audioBits);
    }

    // Uncompressed frames take their size from the media type just built, so the chunks and the
    // format announced to the multiplexer agree. ReadPayload checks the size again before drawing.
    frameBytes_ = options_.fakeH264 ? options_.fakeFrameBytes
                                    : reinterpret_cast<const VIDEOINFOHEADER*>(
                                          streams_[static_cast<size_t>(videoStream_)].mediaType.Format())
                                          ->bmiHeader.biSizeImage;
    if (withAudio) {
        // Bits are rounded up to whole bytes: two channels of 12 bits take 2 * 2 = 4 bytes a
        // sample.
        blockAlign_ = options_.audioChannels * ((options_.audioBits + 7u) / 8u);
        // The sound lasts as long as the picture, cut to a whole sample. 100 frames at 30000 /
        // 1001 with 48000 Hz audio make 160160 samples.
        totalSamples_ = static_cast<int64_t>(static_cast<long double>(options_.frames) * scale *
                                             options_.audioRate / rate);
    }
}

// Fake H.264 frames are all labelled kFrame, key frames included; only the key flag tells them
// apart. The serial is left for the cursor, which alone knows the delivery order.
SourceChunk SyntheticSource::VideoChunk(int64_t i) const {
    const DWORD scale = options_.rateDenominator;
    const DWORD rate = options_.rateNumerator;
    SourceChunk chunk;
    chunk.stream = videoStream_;
    chunk.chunkType = options_.fakeH264 ? kFrame : kKeyFrame;
    chunk.key = !options_.fakeH264 || i % options_.keyInterval == 0;
    chunk.size = frameBytes_;
    chunk.start = UnitStart(i, scale, rate);
    chunk.stop = UnitStart(i + 1, scale, rate);
    chunk.index = i;
    chunk.origin = i;
    return chunk;
}

// Gives the first sample of chunk k, either in steps of audioChunkMs or one step per video frame.
// Working from k keeps sound and picture together: 44100 Hz at 30000 / 1001 gives 0, 1471, 2942
// and 4414, so chunk sizes vary between 1471 and 1472 samples.
int64_t SyntheticSource::AudioBoundary(int64_t k) const {
    if (options_.audioChunkMs > 0) {
        return k * options_.audioChunkMs * static_cast<int64_t>(options_.audioRate) / 1000;
    }
    return static_cast<int64_t>(static_cast<long double>(k) * options_.rateDenominator * options_.audioRate /
                                options_.rateNumerator);
}

// The last chunk is cut at totalSamples_. When two boundaries fall on one sample, as with very
// short steps at a low rate, there is nothing to deliver; the result is false and *chunk is
// unchanged.
bool SyntheticSource::AudioChunk(int64_t k, SourceChunk* chunk) const {
    const int64_t first = AudioBoundary(k);
    const int64_t last = std::min(AudioBoundary(k + 1), totalSamples_);
    if (last <= first) {
        return false;
    }
    *chunk = SourceChunk{};
    chunk->stream = audioStream_;
    chunk->chunkType = kAudio;
    chunk->size = static_cast<uint32_t>((last - first) * blockAlign_);
    chunk->start = SampleStart(first, options_.audioRate);
    chunk->stop = SampleStart(last, options_.audioRate);
    // For audio, origin is the first sample's number, not a chunk number. ReadPayload needs it to
    // keep the tone in phase.
    chunk->origin = first;
    return true;
}

// Frames and audio chunks made as they come, merged by start time; at equal
// times the lower stream number first.
class SyntheticSource::SyntheticCursor final : public ChunkCursor {
public:
    explicit SyntheticCursor(const SyntheticSource& source) : source_(source) {}
    bool Next(SourceChunk* chunk) override {
        const bool video = frame_ < source_.options_.frames;
        // One audio chunk is held ahead in audio_ until its turn comes. The loop steps over empty
        // chunks and stops at the end of the sound; boundary_ stays on the held chunk and moves on
        // only after delivery.
        if (!haveAudio_ && source_.audioStream_ >= 0) {
            while (source_.AudioBoundary(boundary_) < source_.totalSamples_ &&
                   !(haveAudio_ = source_.AudioChunk(boundary_, &audio_))) {
                ++boundary_;
            }
        }
        if (!video && !haveAudio_) {
            return false;
        }
        const bool takeVideo =
            video && (!haveAudio_ || [&] {
                const SourceChunk next = source_.VideoChunk(frame_);
                return next.start < audio_.start ||
                       (next.start == audio_.start && source_.videoStream_ < source_.audioStream_);
            }());
        if (takeVideo) {
            *chunk = source_.VideoChunk(frame_++);
        } else {
            *chunk = audio_;
            // Counted apart from boundary_, since skipped empty chunks must leave no gap in the
            // numbering.
            chunk->index = audioIndex_++;
            haveAudio_ = false;
            ++boundary_;
        }
        chunk->serial = serial_++;
        return true;
    }

private:
    const SyntheticSource& source_;
    int64_t frame_ = 0;
    int64_t boundary_ = 0;
    int64_t audioIndex_ = 0;
    int64_t serial_ = 0;
    bool haveAudio_ = false;
    SourceChunk audio_;
};

std::unique_ptr<ChunkCursor> SyntheticSource::Cursor() const {
    return std::make_unique<SyntheticCursor>(*this);
}

// The later end of the two streams. Cutting to whole samples can end the sound slightly before the
// last frame.
REFERENCE_TIME SyntheticSource::Duration() const {
    REFERENCE_TIME end = options_.frames > 0
                             ? UnitStart(options_.frames, options_.rateDenominator, options_.rateNumerator)
                             : 0;
    if (audioStream_ >= 0 && totalSamples_ > 0) {
        end = std::max<REFERENCE_TIME>(end, SampleStart(totalSamples_, options_.audioRate));
    }
    return end;
}

uint32_t SyntheticSource::LargestPayload() const {
    uint32_t largest = options_.frames > 0 ? frameBytes_ : 0;
    if (audioStream_ >= 0 && totalSamples_ > 0) {
        // A chunk spans at most one boundary step, rounded up.
        const int64_t step = std::max<int64_t>(1, AudioBoundary(1)) + 1;
        largest = std::max<uint32_t>(
            largest, static_cast<uint32_t>(std::min<int64_t>(step, totalSamples_) * blockAlign_));
    }
    return largest;
}

std::vector<BYTE> SyntheticSource::Picture(int64_t index) const {
    const LONG width = std::max<LONG>(1, options_.width);
    const LONG height = std::max<LONG>(1, PictureRows(options_.height));
    // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    // DrawPicture and ReadPayload work out the same stride, and the three must stay alike.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    std::vector<BYTE> picture(stride * static_cast<size_t>(height), 0);
    DrawPicture(index, picture.data());
    return picture;
}

// Writes stride * height bytes to out, padding included, so the buffer need not be cleared first.
// The picture depends only on index, which lets frames be drawn in any order and checked against
// Picture.
void SyntheticSource::DrawPicture(int64_t index, BYTE* out) const {
    const LONG width = std::max<LONG>(1, options_.width);
    const LONG height = std::max<LONG>(1, PictureRows(options_.height));
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    static constexpr BYTE kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                         {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    const LONG square = std::max<LONG>(1, height / 6);
    // The square moves four pixels a frame and wraps before its right edge would leave a picture
    // wider than itself. At 320 x 240 it is 40 wide with a span of 280, so frame 75 puts it at 300
    // % 280 = 20.
    const LONG span = std::max<LONG>(1, width - square);
    const LONG squareX = static_cast<LONG>((index * 4) % span);
    const LONG squareY = (height - square) / 2;
    for (LONG y = 0; y < height; ++y) {
        // Bottom-up rows: row 0 of the buffer is the picture's last line.
        BYTE* row = out + stride * static_cast<size_t>(height - 1 - y);
        for (LONG x = 0; x < width; ++x) {
            // Adding index slides the bars one pixel to the left per frame, wrapping at the edge.
            // With width 320 and index 10, x = 30 falls in bar 40 * 8 / 320 = 1, and x = 310 is
            // back in bar 0.
            const size_t bar = static_cast<size_t>((x + index) % width) * 8 / static_cast<size_t>(width);
            BYTE* pixel = row + static_cast<size_t>(x) * 3;
            const bool inSquare =
                x >= squareX && x < squareX + square && y >= squareY && y < squareY + square;
            // BGR order in memory.
            pixel[0] = inSquare ? 255 : kBars[bar][2];
            pixel[1] = inSquare ? 255 : kBars[bar][1];
            pixel[2] = inSquare ? 255 : kBars[bar][0];
        }
        // The row's padding to four bytes.
        std::memset(row + static_cast<size_t>(width) * 3, 0, stride - static_cast<size_t>(width) * 3);
    }
}

bool SyntheticSource::ReadPayload(const SourceChunk& info, BYTE* out) {
    if (info.stream == videoStream_) {
        if (!options_.fakeH264) {
            const LONG width = std::max<LONG>(1, options_.width);
            const LONG height = std::max<LONG>(1, PictureRows(options_.height));
            const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
            // A chunk whose size does not match the picture is refused before drawing, since
            // DrawPicture takes no size and would write a full picture regardless.
            if (stride * static_cast<size_t>(height) != info.size) {
                return false;
            }
            DrawPicture(info.index, out);
            return true;
        }
        // Uses the same rule as VideoChunk, so the fifth byte written below agrees with the
        // chunk's key flag.
        const bool key = info.index % options_.keyInterval == 0;
        const BYTE start[5] = {0x00, 0x00, 0x00, 0x01, static_cast<BYTE>(key ? 0x65 : 0x41)};
        const size_t head = std::min<size_t>(sizeof(start), info.size);
        std::memcpy(out, start, head);
        for (size_t i = head; i < info.size; ++i) {
            // No zero bytes: nothing in the body reads as another start code.
            out[i] = static_cast<BYTE>(1 + (i + static_cast<size_t>(info.index)) % 255);
        }
        return true;
    }
    if (info.stream != audioStream_ || blockAlign_ == 0) {
        return false;
    }
    const int64_t first = info.origin;
    const size_t bytesPerSample = (options_.audioBits + 7u) / 8u;
    const size_t blockAlign = options_.audioChannels * bytesPerSample;
    const size_t samples = info.size / blockAlign;
    // Clears any bytes left after the last whole sample, which the loop below does not reach.
    std::memset(out, 0, info.size);
    const double pi = 3.14159265358979323846;
    for (size_t s = 0; s < samples; ++s) {
        // Time is taken from the sample's place in the whole stream, so the sine runs on unbroken
        // from one chunk to the next, whichever is read first.
        const double t = static_cast<double>(first + static_cast<int64_t>(s)) / options_.audioRate;
        const double value = 0.5 * std::sin(2 * pi * options_.toneHz * t);
        for (size_t c = 0; c < options_.audioChannels; ++c) {
            BYTE* sample = out + s * blockAlign + c * bytesPerSample;
            if (bytesPerSample == 1) {
                // One-byte samples are unsigned with silence at 128, unlike the wider signed ones
                // below.
                sample[0] = static_cast<BYTE>(std::lround(128 + value * 127));
                continue;
            }
            // Little-endian signed, scaled to the sample's width.
            const auto top =
                static_cast<int64_t>(std::ldexp(value, static_cast<int>(bytesPerSample * 8 - 1)));
            // The shifts below work on the unsigned form, which keeps the two's complement bits of
            // negative values. In 16 bits, a peak of 0.5 is 16384, stored as 00 40, and -0.5 is
            // stored as 00 C0.
            const auto bits = static_cast<uint64_t>(top);
            for (size_t b = 0; b < bytesPerSample; ++b) {
                sample[b] = static_cast<BYTE>(bits >> (8 * b));
            }
        }
    }
    return true;
}

// ---- ScriptedSource -------------------------------------------------------------------------------

int ScriptedSource::AddStream(const CMediaType& mediaType, DWORD scale, DWORD rate) {
    SourceStream stream;
    stream.mediaType = mediaType;
    stream.scale = scale;
    stream.rate = rate;
    streams_.push_back(std::move(stream));
    StreamFormat format;
    int known = 0;
    for (int number : numbers_) {
        known += number >= 0 ? 1 : 0;
    }
    numbers_.push_back(DescribeMediaType(mediaType, &format) ? known : -1);
    return numbers_.back() >= 0 ? numbers_.back() : static_cast<int>(streams_.size()) - 1;
}

void ScriptedSource::AddChunk(int stream, WORD chunkType, std::vector<BYTE> payload, REFERENCE_TIME start,
                              REFERENCE_TIME stop) {
    SourceChunk chunk;
    chunk.stream = stream;
    chunk.chunkType = chunkType;
    // Everything not labelled kFrame counts as a key chunk, audio included.
    chunk.key = chunkType != kFrame;
    chunk.size = static_cast<uint32_t>(payload.size());
    chunk.start = start;
    chunk.stop = std::max(start, stop);
    // Raw buffers belong to no stream and are left out of the count, so index is the chunk's place
    // among those added to its own stream.
    chunk.index = std::count_if(chunks_.begin(), chunks_.end(), [&](const SourceChunk& other) {
        return !other.raw && other.stream == stream;
    });
    chunk.serial = static_cast<int64_t>(chunks_.size());
    // origin is the position in payloads_. chunks_ and payloads_ must grow together, one entry
    // each for every chunk or raw buffer, or ReadPayload would return another chunk's bytes.
    chunk.origin = chunk.serial;
    chunks_.push_back(chunk);
    payloads_.push_back(std::move(payload));
}

// A raw buffer has no stream and no length in time, but takes its place in the delivery order and
// in payloads_ like any chunk.
void ScriptedSource::AddRawBuffer(std::vector<BYTE> bytes, REFERENCE_TIME start) {
    SourceChunk chunk;
    chunk.raw = true;
    chunk.stream = -1;
    chunk.size = static_cast<uint32_t>(bytes.size());
    chunk.start = start;
    chunk.stop = start;
    chunk.serial = static_cast<int64_t>(chunks_.size());
    chunk.origin = chunk.serial;
    chunks_.push_back(chunk);
    payloads_.push_back(std::move(bytes));
}

// Copies the whole stored payload, so out must have room for the chunk's full size. An empty
// payload succeeds without touching out, as its data pointer may be null.
bool ScriptedSource::ReadPayload(const SourceChunk& chunk, BYTE* out) {
    if (chunk.origin < 0 || static_cast<size_t>(chunk.origin) >= payloads_.size()) {
        return false;
    }
    const std::vector<BYTE>& payload = payloads_[static_cast<size_t>(chunk.origin)];
    if (!payload.empty()) {
        std::memcpy(out, payload.data(), payload.size());
    }
    return true;
}

// Chunks come in the order they were added, not sorted by time, so a script can deliver them out
// of order.
std::unique_ptr<ChunkCursor> ScriptedSource::Cursor() const {
    return std::make_unique<ListCursor>(chunks_);
}

// Looks at every chunk because the last one added need not end last. Times below zero never bring
// the result under 0.
REFERENCE_TIME ScriptedSource::Duration() const {
    REFERENCE_TIME end = 0;
    for (const SourceChunk& chunk : chunks_) {
        end = std::max({end, chunk.start, chunk.stop});
    }
    return end;
}

// Raw buffers count as well, since they are read through the same ReadPayload. A script without
// chunks gives 0.
uint32_t ScriptedSource::LargestPayload() const {
    uint32_t largest = 0;
    for (const SourceChunk& chunk : chunks_) {
        largest = std::max(largest, chunk.size);
    }
    return largest;
}

}  // namespace HostKit
