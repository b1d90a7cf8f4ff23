#include "cut/CutAlgorithm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "clipstore/ClipStore.h"
#include "clipstore/Riff.h"
#include "model/IFileWriterServices.h"
#include "model/MediaInfo.h"
#include "model/OwnedAviFile.h"
#include "platform/dshow.h"
#include "platform/paths.h"
#include "recording/StreamHeaders.h"
#include "trace/CutInfoTrace.h"

namespace {

using ClipStore::CAVIFile;
using ClipStore::kChunkAudio;
using ClipStore::kChunkFrame;
using ClipStore::kChunkKeyFrame;
using ClipStore::Riff::kChunkHeaderSize;

// 'wc': an audio sample whose header could not be read.
constexpr uint16_t kChunkAudioUnread = 0x7763;
// How often the first audio header is read before the audio pass gives up on it.
constexpr int kFirstAudioHeaderReads = 4;

struct Header {
    bool read = false;  // the library delivered something
    int size = 0;       // bytes delivered
    uint16_t type = 0;  // valid when the whole chunk header came
    uint32_t payload = 0;
    int64_t time = -1;
    bool Complete() const { return read && size >= kChunkHeaderSize; }
};

// Reads the chunk header of sample n (from 1) of stream, nothing more.
Header ReadHeader(CAVIFile* file, int32_t stream, int32_t n) {
    uint8_t buffer[kChunkHeaderSize] = {};
    Header h;
    h.size = sizeof buffer;
    LONG flags = 0;
    h.read = ClipStore::AVIGetSample(file, stream, n, buffer, &h.size, &flags, &h.time);
    if (h.Complete()) {
        const ClipStore::Riff::DataChunkHeader header = ClipStore::Riff::ReadDataChunkHeader(buffer);
        h.type = header.chunkType;
        h.payload = header.size;
    }
    return h;
}

void Progress(CutContext& cut, int64_t done, int64_t total) {
    cut.services->ReportProgress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
}

// Moves the held records at or after first into the selection.
void ReleaseHeld(std::vector<CutSampleRecord>& held, int32_t first, std::vector<CutSampleRecord>& records) {
    for (const CutSampleRecord& r : held) {
        if (r.sampleNumber >= first) {
            records.push_back(r);
        }
    }
    held.clear();
}

// Seconds one audio chunk of chunkBytes lasts in a stream of these units.
double ChunkDuration(const StreamUnits& units, uint32_t chunkBytes) {
    if (chunkBytes == 0 || units.rate == 0) {
        return 0.0;
    }
    if (units.sampleSize == 0) {
        return static_cast<double>(units.scale) / units.rate;  // one frame per chunk
    }
    if (units.sampleSize == units.scale) {
        return static_cast<double>(chunkBytes) / units.rate;  // PCM: bytes over bytes per second
    }
    return static_cast<double>(chunkBytes) / units.sampleSize * units.scale / units.rate;
}

// The shared state of one PrepareCut's two passes.
struct Passes {
    CutContext& cut;
    CAVIFile* source;
    const MediaInfo& media;
    bool keyFound = false;
    bool videoPlaced = false;   // this PrepareCut set the video start
    int64_t videoEndTime = -1;  // measurement time where the cut's last frame ends
    double framePeriodNs = 0;   // of the source's video stream header

    void Video();
    void Audio();
    bool AudioByItsTimes(int32_t count, const StreamUnits& units, double chunkDuration);
};

void Passes::Video() {
    CutState& s = *cut.state;
    const int32_t stream = media.videoStream;
    AVIStreamHeader header{};
    ClipStore::AVIGetStrlStreamHeader(source, stream, &header);
    const double rate =
        header.dwScale == 0 ? 0.0 : static_cast<double>(header.dwRate) / static_cast<double>(header.dwScale);
    if (rate == 0.0) {
        cut.notify(kCutNoFrameRateMessage);
        return;
    }
    framePeriodNs = 1e9 / rate;
    int count = 0;
    int32_t n = 1;
    if (ClipStore::AVIGetSampleCount(source, stream, &count)) {
        Progress(cut, 1, count);
        n = FindCutStartSample(source, stream, kChunkKeyFrame, count, s.startTime);
    } else {
        count = 0;
    }
    bool started = false;
    std::vector<CutSampleRecord> held;
    for (;;) {
        const Header h = ReadHeader(source, stream, n);
        if (!h.read) {
            break;
        }
        Progress(cut, n, count);
        const double seconds = static_cast<double>(n - 1) / rate;
        uint16_t type = kChunkFrame;
        if (h.Complete()) {
            type = h.type;
            s.largestChunkSize = std::max(s.largestChunkSize, h.payload);
            if (type == kChunkKeyFrame && !started) {
                s.firstVideoSample = n;
                s.foundStartTime = s.startTime = h.time;
                s.videoStartSeconds = seconds;
                keyFound = true;
                videoPlaced = true;
            }
        }
        const CutSampleRecord record{seconds, n, stream, h.time, type};
        if (keyFound && h.Complete() && h.time >= 0) {
            videoEndTime = h.time + static_cast<int64_t>(1e9 / rate);
        }
        if (keyFound) {
            if (h.time < s.startTime) {
                held.push_back(record);  // kept only when a later sample reaches the start
            } else {
                started = true;
                ReleaseHeld(held, s.firstVideoSample, s.records);
                s.records.push_back(record);
            }
        }
        s.videoEndSeconds = static_cast<double>(n) / rate;
        s.lastVideoSample = n;
        if (h.time > s.stopTime || n == std::numeric_limits<int32_t>::max()) {
            break;
        }
        ++n;
    }
}

// One run of the cut's frames without a gap, by measurement time.
struct VideoPart {
    int64_t first = 0;    // time of its first frame with a picture
    int64_t end = 0;      // time where its last frame ends
    double played = 0;    // ns: where a player shows that first frame in the cut
    int64_t empties = 0;  // empty frames right before it
};

// An audio chunk of the source where the cut weighs it.
struct TimedChunk {
    int32_t n = 0;
    int64_t time = -1;   // as stored; -1 none
    int64_t from = 0;    // ns: where it begins, its stored time or where the one before it ended
    int64_t length = 0;  // ns, as a player plays it
    uint16_t type = 0;
    int64_t End() const { return from + length; }
};

// Stamped times are not exact: a chunk that ends within a microsecond of a
// frame's start ends there.
constexpr int64_t kTimeTolerance = 1'000;

std::vector<VideoPart> VideoParts(const std::vector<CutSampleRecord>& records, double periodNs) {
    std::vector<VideoPart> parts;
    int64_t last = -1;
    int64_t empties = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const int64_t t = records[i].measureTime;
        if (t < 0) {
            ++empties;
            continue;
        }
        const double expected = static_cast<double>(last) + periodNs * static_cast<double>(empties + 1);
        if (parts.empty() || t < last || static_cast<double>(t) > expected + periodNs / 2) {
            parts.push_back({t, 0, static_cast<double>(i) * periodNs, empties});
        }
        last = t;
        parts.back().end = t + static_cast<int64_t>(periodNs);
        empties = 0;
    }
    return parts;
}

// Places the cut's audio by the measurement times the source stores: each
// part of the cut's video opens with the chunk that plays over its first
// frame's start (or over the empty frames before it that the chunks go on
// through), the chunk that plays over a part's end stays in or out as keeps
// the next part nearer its picture as a player plays them, and the last
// part ends with the chunks begun before its last frame ends. Whatever
// offsets the source's own parts played with, the cut's are its own. False
// where the source stores no times to place by.
bool Passes::AudioByItsTimes(int32_t count, const StreamUnits& units, double chunkDuration) {
    CutState& s = *cut.state;
    const int32_t stream = media.audioStream;
    std::vector<CutSampleRecord> video;
    for (const CutSampleRecord& r : s.records) {
        if (r.stream == media.videoStream) {
            video.push_back(r);
        }
    }
    const std::vector<VideoPart> parts = VideoParts(video, framePeriodNs);
    if (parts.empty() || count <= 0) {
        return false;
    }
    const int64_t from = parts.front().first;
    const int64_t to = parts.back().end;

    // From a chunk stored at or before the first frame.
    int32_t n = FindCutStartSample(source, stream, kChunkAudio, count, from);
    constexpr int kStepsBack = 64;
    for (int steps = 0; n > 1 && steps < kStepsBack; ++steps) {
        const Header h = ReadHeader(source, stream, n);
        if (h.Complete() && h.time >= 0 && h.time <= from) {
            break;
        }
        --n;
    }
    const int64_t defaultLength = static_cast<int64_t>(chunkDuration * 1e9);
    std::vector<TimedChunk> chunks;
    bool timed = false;
    for (; n <= count; ++n) {
        const Header h = ReadHeader(source, stream, n);
        if (!h.read) {
            break;
        }
        Progress(cut, n, count);
        TimedChunk c;
        c.n = n;
        c.type = kChunkAudioUnread;
        c.length = defaultLength;
        if (h.Complete()) {
            c.type = h.type;
            s.largestChunkSize = std::max(s.largestChunkSize, h.payload);
            const double seconds = ChunkDuration(units, h.payload);
            c.length = std::isfinite(seconds) && seconds >= 0 ? static_cast<int64_t>(seconds * 1e9) : 0;
            c.time = h.time;
        }
        // A chunk without a time goes on where the one before it ended.
        c.from = c.time >= 0 ? c.time : chunks.empty() ? -1 : chunks.back().End();
        if (c.from < 0) {
            continue;
        }
        timed = timed || c.time >= 0;
        if (c.time >= 0 && c.time + kTimeTolerance >= to) {
            break;
        }
        chunks.push_back(c);
        if (n == std::numeric_limits<int32_t>::max()) {
            break;
        }
    }
    if (!timed) {
        return false;
    }

    // Each part's opening chunk, none where no chunk plays over the part.
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    std::vector<size_t> openings(parts.size(), kNone);
    size_t cursor = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        const VideoPart& part = parts[k];
        size_t o = cursor;
        while (o < chunks.size() && chunks[o].End() <= part.first + kTimeTolerance) {
            ++o;
        }
        if (o == chunks.size() || chunks[o].from + kTimeTolerance >= part.end) {
            continue;
        }
        // Empty frames that lead the part: the chunks that go on through
        // them from the chunk over its first frame are the part's.
        const double leadFrom =
            static_cast<double>(part.first) - framePeriodNs * static_cast<double>(part.empties);
        while (o > cursor && chunks[o - 1].End() + framePeriodNs / 2 >= chunks[o].from &&
               static_cast<double>(chunks[o - 1].End()) > leadFrom + kTimeTolerance &&
               (k == 0 || chunks[o - 1].from + kTimeTolerance >= parts[k - 1].end)) {
            --o;
        }
        openings[k] = o;
        cursor = o + 1;
    }

    // Audio that begins after the first frame plays that much later.
    double played = 0;  // ns, where the next chunk plays
    if (openings.front() != kNone && chunks[openings.front()].from > from) {
        played = static_cast<double>(chunks[openings.front()].from - from);
    }
    const double start = played;
    bool any = false;
    for (size_t k = 0; k < parts.size(); ++k) {
        const size_t o = openings[k];
        if (o == kNone) {
            continue;
        }
        size_t limit = chunks.size();  // the next part's opening
        size_t next = k + 1;
        while (next < parts.size() && openings[next] == kNone) {
            ++next;
        }
        if (next < parts.size()) {
            limit = openings[next];
        }
        const VideoPart& part = parts[k];
        // The chunks begun before the part's video ends.
        size_t end = o;
        while (end + 1 < limit && chunks[end + 1].from + kTimeTolerance < part.end) {
            ++end;
        }
        if (next < parts.size()) {
            // Where the next part opens as a player plays it, were this
            // part's audio to end with chunk j.
            const TimedChunk& opening = chunks[limit];
            const VideoPart& later = parts[next];
            auto offset = [&](size_t j) {
                double audio = played;
                for (size_t i = o; i <= j; ++i) {
                    audio += static_cast<double>(chunks[i].length);
                }
                return audio - later.played - static_cast<double>(opening.from - later.first);
            };
            // Ends are free within a chunk of the part's end: the one that
            // plays over it, or the one before, or one that follows it.
            size_t best = end;
            for (size_t j : {end - (end > o ? 1 : 0), end + 1}) {
                if (j < limit && j != end &&
                    std::llabs(chunks[j].End() - part.end) <=
                        std::max<int64_t>(chunks[j].length, static_cast<int64_t>(framePeriodNs)) &&
                    std::abs(offset(j)) < std::abs(offset(best))) {
                    best = j;
                }
            }
            end = best;
        }
        for (size_t i = o; i <= end; ++i) {
            const TimedChunk& c = chunks[i];
            const double seconds = s.videoStartSeconds + played / 1e9;
            if (!any) {
                s.firstAudioSample = c.n;
                s.audioStartSeconds = seconds;
                any = true;
            }
            s.records.push_back({seconds, c.n, stream, c.time, c.type});
            s.audioEndSeconds = seconds;
            s.lastAudioSample = c.n;
            played += static_cast<double>(c.length);
        }
    }
    if (!any) {
        s.audioStartSeconds = s.videoStartSeconds + start / 1e9;
    }
    s.audioPlacedByTime = true;
    return true;
}

void Passes::Audio() {
    CutState& s = *cut.state;
    const int32_t stream = media.audioStream;
    // Without a video start of this cut there is nothing to place the audio
    // against: it is selected by measurement time, as in a file without video.
    const bool byTime = !videoPlaced;
    s.audioByMeasureTime = byTime;
    s.audioPlacedByTime = false;

    Header first = ReadHeader(source, stream, 1);
    for (int reads = 1; first.read && !first.Complete() && reads < kFirstAudioHeaderReads; ++reads) {
        first = ReadHeader(source, stream, 1);
    }
    const uint32_t chunkBytes = first.Complete() ? first.payload : 0;
    int count = 0;
    ClipStore::AVIGetSampleCount(source, stream, &count);
    Progress(cut, 1, count);
    // The first chunk's duration stands for every chunk; without one the
    // chunks have no stream time to be placed or ordered by.
    const double chunkDuration = ChunkDuration(AudioStreamUnits(media), chunkBytes);
    if (!(chunkDuration > 0.0) || !std::isfinite(chunkDuration)) {
        if (count > 0) {
            cut.notify(kCutNoAudioChunkMessage);
        }
        return;
    }

    if (!byTime && AudioByItsTimes(count, AudioStreamUnits(media), chunkDuration)) {
        return;
    }
    int32_t n = 1;
    if (byTime) {
        n = FindCutStartSample(source, stream, kChunkAudio, count, s.startTime);
    } else {
        // The smallest n with (n - 1) * chunkDuration > videoStartSeconds.
        const double estimate = s.videoStartSeconds / chunkDuration;
        if (!(estimate < static_cast<double>(count))) {
            // After the last chunk: the first read ends the pass.
            n = static_cast<int32_t>(
                std::min<int64_t>(int64_t{count} + 1, std::numeric_limits<int32_t>::max()));
        } else {
            int64_t k = std::max<int64_t>(1, static_cast<int64_t>(estimate));
            while (k > 1 && static_cast<double>(k - 2) * chunkDuration > s.videoStartSeconds) {
                --k;
            }
            while (!(static_cast<double>(k - 1) * chunkDuration > s.videoStartSeconds) && k <= count) {
                ++k;
            }
            n = static_cast<int32_t>(k);
        }
    }
    if (n < 1) {
        n = 1;
    }
    const double chunkNs = chunkDuration * 1e9;
    if (!byTime && s.startTime >= 0) {
        // Placed by position, the cut's first chunk may begin after its
        // first frame while the chunk before it still plays over that
        // frame's start by time (a part whose audio ran shorter than its
        // video): the cut opens with that one. A few chunks at most.
        constexpr int kOpeningSteps = 4;
        for (int steps = 0; n > 1 && steps < kOpeningSteps; ++steps) {
            const Header at = ReadHeader(source, stream, n);
            if (!at.Complete() || at.time < 0 ||
                static_cast<double>(at.time) <= static_cast<double>(s.startTime) + 1e3) {
                break;
            }
            const Header before = ReadHeader(source, stream, n - 1);
            if (!before.Complete() || before.type != kChunkAudio || before.time < 0 ||
                static_cast<double>(before.time) + chunkNs <= static_cast<double>(s.startTime) + 1e3) {
                break;
            }
            --n;
        }
        // A part before the cut's own may run a chunk longer in its audio
        // than in its video: such a chunk lies behind the cut's first frame
        // by position but belongs to the part before it by time. One that
        // ends where that frame begins (within a microsecond) plays before it.
        for (Header h = ReadHeader(source, stream, n);
             n < count && h.Complete() && h.type == kChunkAudio && h.time >= 0 &&
             static_cast<double>(h.time) + chunkNs <= static_cast<double>(s.startTime) + 1e3;
             h = ReadHeader(source, stream, n)) {
            ++n;
        }
    }

    bool started = false;
    bool opened = false;  // the cut's first audio chunk is found: one held before the start stays it
    std::vector<CutSampleRecord> held;
    for (;;) {
        const Header h = ReadHeader(source, stream, n);
        if (!h.read) {
            break;
        }
        Progress(cut, n, count);
        const double seconds = static_cast<double>(n - 1) * chunkDuration;
        uint16_t type = kChunkAudioUnread;
        if (h.Complete()) {
            type = h.type;
            s.largestChunkSize = std::max(s.largestChunkSize, h.payload);
            if (type == kChunkAudio && !started && !opened) {
                opened = true;
                s.firstAudioSample = n;
                if (byTime) {
                    s.foundStartTime = s.startTime = h.time;
                }
                s.audioStartSeconds = seconds;
                keyFound = true;
            }
        }
        if (!byTime && videoEndTime >= 0 && h.Complete() && h.type == kChunkAudio && h.time >= 0 &&
            static_cast<double>(h.time) > static_cast<double>(videoEndTime) + chunkNs) {
            // Placed beside the cut's video by position but begun more than a
            // chunk after its last frame ended: a part after the cut's own
            // whose audio starts early. It stays with that part.
            break;
        }
        const CutSampleRecord record{seconds, n, stream, h.time, type};
        const bool reached = byTime ? h.time >= s.startTime : seconds >= s.videoStartSeconds;
        if (keyFound) {
            if (!reached) {
                held.push_back(record);
            } else {
                started = true;
                ReleaseHeld(held, s.firstAudioSample, s.records);
                s.records.push_back(record);
            }
        }
        s.audioEndSeconds = seconds;
        s.lastAudioSample = n;
        const bool end = byTime ? h.time > s.stopTime : seconds > s.videoEndSeconds;
        if (end || n == std::numeric_limits<int32_t>::max()) {
            break;
        }
        ++n;
    }
}

// A count of stream units, rounded; what lies beyond a DWORD (a source's odd
// rates) saturates instead of wrapping.
DWORD UnitsAsDword(double units) {
    constexpr double kLimit = static_cast<double>(std::numeric_limits<DWORD>::max());
    if (!(units > 0.0)) {
        return 0;
    }
    return units >= kLimit ? std::numeric_limits<DWORD>::max() : static_cast<DWORD>(std::llround(units));
}

// Where a source stream begins to play, in seconds: its dwStart in its own units.
double StreamDelay(CAVIFile* file, int32_t stream) {
    AVIStreamHeader header{};
    if (!ClipStore::AVIGetStrlStreamHeader(file, stream, &header) || header.dwRate == 0) {
        return 0.0;
    }
    return static_cast<double>(header.dwStart) * header.dwScale / header.dwRate;
}

bool SameFile(const std::string& a, const std::string& b) {
    return Platform::SameFileName(a, b) || Platform::SameFile(a, b);
}

}  // namespace

HRESULT LoadMediaInfoFromAvi(CAVIFile* file, MediaInfo* media) {
    if (file == nullptr || media == nullptr) {
        return E_FAIL;
    }
    media->videoStream = -1;
    media->audioStream = -1;
    media->isH264 = false;
    media->keyFrames = KeyFrameRule::AsLabelled;
    std::memset(media->videoFormat, 0, sizeof media->videoFormat);
    std::memset(media->audioFormat, 0, sizeof media->audioFormat);
    media->audioLongExtra.clear();
    media->videoExtra.clear();

    BITMAPINFOHEADER bitmap{};
    WAVEFORMATEX wave{};
    const BYTE* audioBlock = nullptr;
    size_t audioBytes = 0;
    for (int32_t s = 0; s <= 1; ++s) {
        int size = 0;
        const BYTE* block = ClipStore::AVIGetStrlFormat(file, s, &size);
        if (block == nullptr) {
            continue;
        }
        AVIStreamHeader streamHeader{};
        const bool videoHeader = ClipStore::AVIGetStrlStreamHeader(file, s, &streamHeader) &&
                                 streamHeader.fccType == streamtypeVIDEO;
        if (size == static_cast<int>(sizeof(BITMAPINFOHEADER)) ||
            (videoHeader && size > static_cast<int>(sizeof(BITMAPINFOHEADER)))) {
            media->videoStream = s;
            std::memcpy(&bitmap, block, sizeof bitmap);
            // A decoder configuration behind the header goes on with the cut.
            media->videoExtra.assign(block + sizeof bitmap, block + size);
            bitmap.biSize = sizeof bitmap;
        } else if (size == static_cast<int>(sizeof(WAVEFORMATEX))) {
            media->audioStream = s;
            std::memcpy(&wave, block, sizeof wave);
            // The library keeps the cbSize extra bytes right behind the 18,
            // for an audio stream only: behind another's there are none.
            AVIStreamHeader header{};
            const bool audio =
                ClipStore::AVIGetStrlStreamHeader(file, s, &header) && header.fccType == streamtypeAUDIO;
            if (audio && wave.cbSize >= 1 && wave.cbSize <= 19) {
                std::memcpy(media->audioExtra, block + sizeof wave, wave.cbSize);
            }
            if (audio && wave.cbSize > sizeof media->audioFormat - sizeof wave) {
                media->audioLongExtra.assign(block + sizeof wave, block + sizeof wave + wave.cbSize);
            }
            // Longer extra bytes (a WAVEFORMATEXTENSIBLE) travel in audioFormat.
            audioBytes =
                audio ? std::min<size_t>(sizeof wave + wave.cbSize, sizeof media->audioFormat) : sizeof wave;
            audioBlock = block;
        }
    }
    if (media->videoStream >= 0) {
        VIDEOINFOHEADER video{};
        // The frame period from the video stream's own rate (written as
        // AvgTimePerFrame over 10,000,000, or exactly for NTSC rates).
        AVIStreamHeader header{};
        ClipStore::AVIGetStrlStreamHeader(file, media->videoStream, &header);
        video.AvgTimePerFrame = FramePeriodOf(header.dwScale, header.dwRate);
        video.bmiHeader = bitmap;
        std::memcpy(media->videoFormat, &video, sizeof video);
    }
    if (media->audioStream >= 0) {
        std::memcpy(media->audioFormat, audioBlock, audioBytes);
        media->waveFormat = wave;
    }
    return S_OK;
}

int32_t FindCutStartSample(CAVIFile* file, int32_t stream, uint16_t wanted, int32_t count, int64_t target) {
    int64_t lo = 0;
    int64_t hi = count;
    int64_t previous = 0;
    int64_t n = 0;
    // Ends: hi only falls, lo only rises, and a probe that meets the key
    // sample of the probe before it ends the search.
    while (hi >= 0) {
        n = (lo + hi) / 2;
        int64_t t = -1;
        if (n < count) {
            while (n > 0) {
                const Header h = ReadHeader(file, stream, static_cast<int32_t>(n));
                t = h.time;
                if (!h.read || (h.Complete() && h.type == wanted)) {
                    break;
                }
                --n;
            }
        }
        if (t == previous) {
            break;
        }
        if (target < t) {
            hi = n - 1;
        } else if (target > t) {
            lo = n + 1;
        } else {
            break;
        }
        previous = t;
        if (lo > hi) {
            break;
        }
    }
    return n == 0 ? 1 : static_cast<int32_t>(n);
}

HRESULT PrepareCut(CutContext& cut, int64_t start, int64_t stop, int32_t reservedFlag) {
    CutState& s = *cut.state;
    MediaInfo& media = s.media;
    s.startTime = start;
    s.stopTime = stop;
    s.reservedFlag = reservedFlag;
    s.lookupIndex = 0;
    bool failed = false;
    std::string failure;

    OwnedAviFile<IFileWriterServices> opened(cut.services, true, &failed, &failure);
    *opened.Out() = cut.services->OpenAviFile(s.sourcePath, false);
    CAVIFile* source = opened.Get();
    LoadMediaInfoFromAvi(source, &media);
    s.largestChunkSize = 0;
    if (source == nullptr) {
        return E_FAIL;
    }
    s.prepared = false;

    int major = 0, minor = 0, build = 0, revision = 0;
    ClipStore::AVIGetVersionNumber(source, media.videoStream >= 0 ? media.videoStream : media.audioStream,
                                   &major, &minor, &build, &revision);
    s.prepared = major > 0;
    if (cut.trace->cutTrace) {
        cut.trace->cut.prepared = s.prepared;
    }
    if (!s.prepared) {
        cut.notify(kCutNotKalvexMessage);
        opened.Close();
        cut.deliverErrorText(failed, failure);
        return E_FAIL;
    }

    s.records.clear();
    s.audioByMeasureTime = false;
    s.audioPlacedByTime = false;
    // Prepared once both passes are through: one that ran out of memory
    // leaves no part of a cut to execute.
    s.prepared = false;
    Passes passes{cut, source, media};
    if (media.videoStream >= 0) {
        passes.Video();
    }
    if (media.audioStream >= 0) {
        passes.Audio();
    }
    s.prepared = true;
    opened.Close();
    cut.deliverErrorText(failed, failure);
    return S_OK;
}

HRESULT ExecuteCut(CutContext& cut) {
    CutState& s = *cut.state;
    if (!s.prepared) {
        return E_FAIL;
    }
    FileTraceInfo& trace = *cut.trace;
    const MediaInfo& media = s.media;
    if (trace.cutTrace) {
        CutTraceRecord& t = trace.cut;
        t.sourcePath = s.sourcePath;
        t.destinationPath = s.destinationPath;
        t.startTime = s.startTime;
        t.stopTime = s.stopTime;
        t.videoStartSeconds = s.videoStartSeconds;
        t.videoEndSeconds = s.videoEndSeconds;
        t.firstVideoSample = s.firstVideoSample;
        t.lastVideoSample = s.lastVideoSample;
        t.audioStartSeconds = s.audioStartSeconds;
        t.audioEndSeconds = s.audioEndSeconds;
        t.firstAudioSample = s.firstAudioSample;
        t.lastAudioSample = s.lastAudioSample;
        t.foundStartTime = s.foundStartTime;
        t.basePath = s.destinationPath;
    }
    // Stable: samples of one stream with equal seconds keep their reading order.
    std::stable_sort(s.records.begin(), s.records.end());

    constexpr size_t kMaxCapacity = static_cast<size_t>(std::numeric_limits<int>::max());
    constexpr size_t kHeader = kChunkHeaderSize;
    std::vector<uint8_t> buffer(
        std::min<size_t>(static_cast<size_t>(s.largestChunkSize) + kHeader, kMaxCapacity));
    bool failed = false;
    std::string failure;
    OwnedAviFile<IFileWriterServices> created(cut.services, true, &failed, &failure);
    OwnedAviFile<IFileWriterServices> opened(cut.services, true, &failed, &failure);
    *opened.Out() = cut.services->OpenAviFile(s.sourcePath, false);
    CAVIFile* source = opened.Get();
    if (source != nullptr) {
        double frameRate = 0.0;
        if (SameFile(s.sourcePath, s.destinationPath)) {
            // Creating the destination would truncate the source being read.
            failed = true;
            failure += kCutIntoSourceMessage;
        } else {
            trace.structureLogName = trace.structureLog ? s.destinationPath : std::string();
            cut.services->CreateAviFileWith(media, s.destinationPath, created.Out(), &trace, &frameRate,
                                            &failed, &failure);
        }
        if (created) {
            CAVIFile* destination = created.Get();
            if (media.videoStream >= 0 && media.audioStream >= 0) {
                // dwStart counts the audio stream's own units (blocks or
                // frames): the audio plays as far behind the video as it did
                // in the source.
                DWORD offset = 0;
                if (s.audioPlacedByTime) {
                    offset = UnitsAsDword((s.audioStartSeconds - s.videoStartSeconds) *
                                          AudioStreamUnits(media).UnitsPerSecond());
                } else if (!s.audioByMeasureTime) {
                    const double delay = s.audioStartSeconds + StreamDelay(source, media.audioStream) -
                                         s.videoStartSeconds - StreamDelay(source, media.videoStream);
                    offset = UnitsAsDword(delay * AudioStreamUnits(media).UnitsPerSecond());
                }
                // The destination's streams are declared (or their failure told).
                (void)ClipStore::AVISetStreamStart(destination, media.audioStream, offset);
            }
            const size_t total = s.records.size();
            size_t done = 0;
            Progress(cut, 0, static_cast<int64_t>(total));
            for (const CutSampleRecord& r : s.records) {
                int size = static_cast<int>(buffer.size());
                LONG flags = 0;
                int64_t time = -1;
                bool read = ClipStore::AVIGetSample(source, r.stream, r.sampleNumber, buffer.data(), &size,
                                                    &flags, &time);
                if (read && size == kChunkHeaderSize) {
                    // Only the header came: the chunk grew since PrepareCut. Read it whole.
                    const uint32_t payload = ClipStore::Riff::ReadDataChunkHeader(buffer.data()).size;
                    if (payload > 0) {
                        buffer.resize(std::min<size_t>(static_cast<size_t>(payload) + kHeader, kMaxCapacity));
                        size = static_cast<int>(buffer.size());
                        time = -1;
                        read = ClipStore::AVIGetSample(source, r.stream, r.sampleNumber, buffer.data(), &size,
                                                       &flags, &time) &&
                               static_cast<size_t>(size) == static_cast<size_t>(payload) + kHeader;
                    }
                }
                if (read) {
                    bool sampleFailed = false;
                    std::string sampleFailure;
                    // A failure comes in the failure pair and is delivered below.
                    if (size != 0) {
                        (void)cut.services->AddAviSample(destination, r.stream, buffer.data() + kHeader,
                                                         size - kChunkHeaderSize, r.chunkType, r.measureTime,
                                                         &sampleFailed, &sampleFailure);
                    } else {
                        (void)cut.services->AddAviSample(destination, r.stream, nullptr, 0, r.chunkType, time,
                                                         &sampleFailed, &sampleFailure);
                    }
                    cut.deliverErrorText(sampleFailed, sampleFailure);
                }
                ++done;
                Progress(cut, static_cast<int64_t>(done), static_cast<int64_t>(total));
            }
        }
        opened.Close();
    }
    if (trace.cutTrace) {
        std::string message;
        if (!WriteCutInfoTrace(trace.cut, &message)) {
            cut.notify("File Writer: " + message);
        }
    }
    created.Close();
    cut.deliverErrorText(failed, failure);
    return S_OK;
}
