/*
 * Gathers what an AVI holds into plain structs and prints them as one JSON object. ReadFileFacts
 * opens the file through ClipStore, walks its streams and has ReadStream decode the format block
 * and visit each sample; FindGaps then looks for jumps in the copied times, and FactsJson turns
 * the result into text without touching the file again. ReadTimeSpan is the short route: it opens
 * the file itself and looks for just the first and last measurement time. A time of -1 means none
 * throughout; sample numbers start at 1, stream numbers at 0.
 */
#include "AviFacts.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ToolText.h"
#include "clipstore/ClipStore.h"
#include "clipstore/Riff.h"

namespace {

std::string FourCc(DWORD value) {
    return ClipStore::Riff::FccText(value);
}

// Changes ASCII letters alone, whatever the locale, so digits and other bytes of a code pass
// through as they are.
std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string VideoCodecName(DWORD compression, int bitCount) {
    // These two values are plain numbers, not four-character codes, so they are handled before the
    // value is turned into text.
    if (compression == BI_RGB || compression == 3 /* BI_BITFIELDS */) {
        return "uncompressed RGB " + std::to_string(bitCount) + "-bit";
    }
    const std::string code = Upper(FourCc(compression));
    // Codes here must be upper case, because the code looked up has been through Upper: "h264" in
    // a file matches "H264".
    static const struct {
        const char* fourcc;
        const char* name;
    } kNames[] = {
        {"H264", "H.264"},
        {"AVC1", "H.264"},
        {"X264", "H.264"},
        {"HEVC", "H.265"},
        {"H265", "H.265"},
        {"HVC1", "H.265"},
        {"MJPG", "Motion JPEG"},
        {"FMP4", "MPEG-4 Part 2"},
        {"MP4V", "MPEG-4 Part 2"},
        {"XVID", "MPEG-4 Part 2"},
        {"DIVX", "MPEG-4 Part 2"},
        {"DX50", "MPEG-4 Part 2"},
        {"MPG2", "MPEG-2"},
        {"MPG1", "MPEG-1"},
        {"VP80", "VP8"},
        {"VP90", "VP9"},
        {"FFV1", "FFV1"},
        {"YUY2", "uncompressed YUV 4:2:2 (YUY2)"},
        {"UYVY", "uncompressed YUV 4:2:2 (UYVY)"},
        {"I420", "uncompressed YUV 4:2:0 (I420)"},
        {"IYUV", "uncompressed YUV 4:2:0 (I420)"},
        {"YV12", "uncompressed YUV 4:2:0 (YV12)"},
        {"NV12", "uncompressed YUV 4:2:0 (NV12)"},
        {"Y800", "uncompressed grey 8-bit"},
        {"GREY", "uncompressed grey 8-bit"},
    };
    for (const auto& entry : kNames) {
        if (code == entry.fourcc) {
            return entry.name;
        }
    }
    // An unlisted code is shown quoted and in the file's own letter case, not the upper-case form
    // used for the lookup.
    return "'" + FourCc(compression) + "'";
}

std::string AudioCodecName(int tag) {
    switch (tag) {
        case 0x0001:
            return "PCM";
        case 0x0003:
            return "IEEE float PCM";
        case 0x0006:
            return "A-law";
        case 0x0007:
            return "mu-law";
        case 0x0011:
            return "IMA ADPCM";
        case 0x0050:
            return "MPEG audio layer 1/2";
        case 0x0055:
            return "MP3";
        case 0x00FF:
        case 0x1610:
            return "AAC";
        case 0x2000:
            return "AC-3";
        // The real codec of an extensible format sits in a sub-format field that is not read here,
        // so the name says no more than that.
        case 0xFFFE:
            return "extensible (WAVE_FORMAT_EXTENSIBLE)";
        default: {
            // The fixed text takes 13 characters and an unsigned at most 8 hex digits, so 32 bytes
            // hold it with the terminator.
            char text[32];
            std::snprintf(text, sizeof text, "format tag 0x%04X", static_cast<unsigned>(tag));
            return text;
        }
    }
}

using ClipStore::Riff::Get16;
using ClipStore::Riff::Get32;

// Builds the facts of stream s in three passes: the header h, the format block, then each sample
// for the totals. Duration comes last because for audio it needs the byte total. The file must
// stay open during the call; the result holds copies.
StreamFact ReadStream(ClipStore::CAVIFile* file, int s, const AVIStreamHeader& h) {
    StreamFact f;
    f.index = s;
    // A stream of another type keeps its four-character code as kind, and the later tests for
    // "video" and "audio" then pass it by.
    f.kind = h.fccType == streamtypeVIDEO   ? "video"
             : h.fccType == streamtypeAUDIO ? "audio"
                                            : FourCc(h.fccType);
    f.handler = FourCc(h.fccHandler);
    f.scale = h.dwScale;
    f.rate = h.dwRate;
    f.start = h.dwStart;
    f.sampleSize = h.dwSampleSize;
    f.hasVersion =
        ClipStore::AVIGetVersionNumber(file, s, &f.version[0], &f.version[1], &f.version[2], &f.version[3]);
    int size = 0;
    const BYTE* format = ClipStore::AVIGetStrlFormat(file, s, &size);
    // 40 bytes is a whole BITMAPINFOHEADER. With a shorter or absent block the size stays 0 by 0
    // and codec stays empty.
    if (format != nullptr && h.fccType == streamtypeVIDEO && size >= 40) {
        // BITMAPINFOHEADER: width at 4, height at 8, bit count at 14, compression at 16.
        f.width = static_cast<int32_t>(Get32(format + 4));
        // The cast to a signed type matters: a top-down bitmap stores its height as a negative
        // number.
        f.height = static_cast<int32_t>(Get32(format + 8));
        f.codec = VideoCodecName(Get32(format + 16), Get16(format + 14));
    } else if (format != nullptr && h.fccType == streamtypeAUDIO && size >= 14) {
        // PCMWAVEFORMAT (16 bytes, as FFmpeg writes PCM) or WAVEFORMATEX (18 and more).
        f.formatTag = Get16(format);
        f.channels = Get16(format + 2);
        f.sampleRate = static_cast<int>(Get32(format + 4));
        f.bytesPerSecond = Get32(format + 8);
        f.blockAlign = Get16(format + 12);
        // A 14-byte block ends before the bit depth, so reading it there would run past the end; 0
        // stands for not given.
        f.bits = size >= 16 ? Get16(format + 14) : 0;
        f.codec = AudioCodecName(f.formatTag);
    }
    // With rate 30000 and scale 1001 this gives about 29.97. A zero scale leaves fps at 0, which
    // makes FindGaps fall back to the median step.
    if (f.kind == "video" && f.scale != 0) {
        f.fps = static_cast<double>(f.rate) / f.scale;
    }
    ClipStore::AVIGetSampleCount(file, s, &f.count);
    // Without the max, a negative count would turn into a huge size_t and the reserve would throw.
    f.samples.reserve(static_cast<size_t>(std::max(0, f.count)));
    for (int n = 1; n <= f.count; ++n) {
        // The 8-byte chunk header alone: type and size, no payload.
        uint8_t header[ClipStore::Riff::kChunkHeaderSize] = {};
        // Goes in as the room in header and is checked afterwards as the number of bytes
        // delivered, so a shorter read is not decoded as a chunk header.
        int got = sizeof header;
        LONG flags = 0;
        SampleFact sample;
        sample.number = n;
        if (ClipStore::AVIGetSample(file, s, n, header, &got, &flags, &sample.time) &&
            got >= ClipStore::Riff::kChunkHeaderSize) {
            const ClipStore::Riff::DataChunkHeader chunk = ClipStore::Riff::ReadDataChunkHeader(header);
            // The two characters are packed high byte first: 0x6463 gives 'd' then 'c'. The third
            // byte of type stays zero and ends the string for FactsJson.
            sample.type[0] = static_cast<char>(chunk.chunkType >> 8);
            sample.type[1] = static_cast<char>(chunk.chunkType & 0xFF);
            sample.size = chunk.size;
            sample.key = (flags & AVIIF_KEYFRAME) != 0;
        } else {
            // A sample whose header cannot be read still gets an entry, so the list keeps one per
            // number; its time is asked for separately. Copying two bytes leaves the terminator in
            // place.
            std::memcpy(sample.type, "??", 2);
            ClipStore::AVIGetMeasureValue(file, s, n, &sample.time);
        }
        // Samples without a time are skipped, so firstTime and lastTime can belong to samples
        // inside the stream rather than to its ends.
        if (sample.time != -1) {
            if (f.firstTime == -1) {
                f.firstTime = sample.time;
            }
            f.lastTime = sample.time;
        }
        f.bytes += sample.size;
        f.keyFrames += sample.key ? 1 : 0;
        // The conditional applies to the whole "video and size 0" test; samples of other kinds add
        // nothing.
        f.emptyFrames += f.kind == "video" && sample.size == 0 ? 1 : 0;
        f.samples.push_back(sample);
    }
    if (f.kind == "video" && f.rate != 0) {
        // 300 frames at scale 1001 and rate 30000 last 300 * 1001 / 30000 = 10.01 s. Converting
        // count to double first keeps the product from wrapping in 32 bits.
        f.durationSeconds = static_cast<double>(f.count) * f.scale / f.rate;
    } else if (f.kind == "audio" && f.rate != 0 && f.scale != 0) {
        // As readers play it: blocks of dwSampleSize bytes, or one frame a
        // chunk where that is 0 (MP3), each dwScale / dwRate seconds. The
        // format's byte rate is no block rate for every codec (FFmpeg's IMA
        // ADPCM).
        const double units =
            f.sampleSize != 0 ? static_cast<double>(f.bytes) / f.sampleSize : static_cast<double>(f.count);
        // For PCM with 4-byte blocks, scale 1 and rate 48000, 192000 bytes are 48000 units, or 1
        // s. With sampleSize 0, scale 1152 and rate 44100, 100 chunks give about 2.61 s.
        f.durationSeconds = units * f.scale / f.rate;
    } else if (f.kind == "audio" && f.bytesPerSecond != 0) {
        // Reached for audio whose header has a zero rate or scale; the format's byte rate is then
        // the remaining measure.
        f.durationSeconds = static_cast<double>(f.bytes) / f.bytesPerSecond;
    }
    return f;
}

}  // namespace

// The period is the stream's nominal one, else the median step.
std::vector<GapFact> FindGaps(const StreamFact& f) {
    // Sample number and time, for timed samples alone. The number is kept so that the distance
    // between neighbours shows how many samples lie between them.
    std::vector<std::pair<int, int64_t>> timed;
    for (const SampleFact& s : f.samples) {
        if (s.time != -1) {
            timed.emplace_back(s.number, s.time);
        }
    }
    std::vector<GapFact> gaps;
    // One time makes no step, and the median below needs at least one.
    if (timed.size() < 2) {
        return gaps;
    }
    double period = 0;
    if (f.kind == "video" && f.fps > 0) {
        period = 1e9 / f.fps;
    } else {
        std::vector<int64_t> steps;
        for (size_t i = 1; i < timed.size(); ++i) {
            steps.push_back(timed[i].second - timed[i - 1].second);
        }
        // Puts the middle step in its place without a full sort; for an even number it is the
        // upper of the two, so 10, 20, 30, 40 gives 30. A median is hardly moved by a few long
        // pauses, which would stretch an average and hide them.
        std::nth_element(steps.begin(), steps.begin() + static_cast<long>(steps.size() / 2), steps.end());
        period = static_cast<double>(steps[steps.size() / 2]);
    }
    for (size_t i = 1; i < timed.size(); ++i) {
        // Empty frames between two timed samples stand for frames of their own.
        const double expected = period * (timed[i].first - timed[i - 1].first);
        // At 25 fps the period is 40 ms. If samples 10 and 13 carry times and 11 and 12 do not,
        // 120 ms are expected and a gap is reported above 140 ms.
        const int64_t step = timed[i].second - timed[i - 1].second;
        // The period test matters for streams whose times repeat or run backwards: a median of
        // zero or less reports no gaps. With a positive period, a backward step stays below the
        // limit too.
        if (period > 0 && static_cast<double>(step) > expected + period / 2) {
            gaps.push_back({f.index, timed[i - 1].first, timed[i - 1].second, timed[i].second});
        }
    }
    return gaps;
}

namespace {

// The format must contain exactly one conversion, and that for a double.
std::string Number(double value, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Taking int64_t lets both int and uint32_t fields through with their values unchanged, so a rate
// above 2^31 does not print as negative.
std::string Int(int64_t value) {
    return std::to_string(value);
}

}  // namespace

// The pointer refers to an element of streams: it ends with this object and with any change that
// moves the vector's elements. Null means there is no video stream.
const StreamFact* FileFacts::Video() const {
    for (const StreamFact& s : streams) {
        if (s.kind == "video") {
            return &s;
        }
    }
    return nullptr;
}

// Holds for as long as the pointer from Video does, and is null without an audio stream.
const StreamFact* FileFacts::Audio() const {
    for (const StreamFact& s : streams) {
        if (s.kind == "audio") {
            return &s;
        }
    }
    return nullptr;
}

// Clears the old contents of facts first, so after a failure it holds the path and nothing else.
// error is written on failure alone.
bool ReadFileFacts(const std::string& path, FileFacts* facts, std::string* error) {
    *facts = FileFacts();
    facts->path = path;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        *error = path + ": not a readable AVI";
        return false;
    }
    AVIStreamHeader header{};
    // The library's refusal to give a header for number s ends the walk, so no stream count is
    // needed.
    for (int s = 0; ClipStore::AVIGetStrlStreamHeader(file, s, &header); ++s) {
        facts->streams.push_back(ReadStream(file, s, header));
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    // The file is already closed here; the gap search works on the copied samples. Just one stream
    // is searched, video before audio.
    const StreamFact* timed = facts->Video() != nullptr ? facts->Video() : facts->Audio();
    if (timed != nullptr) {
        facts->gaps = FindGaps(*timed);
    }
    return true;
}

// Returns true once the file opens, even if no time is found; callers have to test first and last
// for -1.
bool ReadTimeSpan(const std::string& path, int64_t* first, int64_t* last, std::string* error) {
    *first = -1;
    *last = -1;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        *error = path + ": not a readable AVI";
        return false;
    }
    int timed = -1;
    AVIStreamHeader header{};
    // The first video stream ends the search. An audio stream is merely remembered, and the timed
    // < 0 test keeps the first one, so a video stream after it still wins.
    for (int s = 0; ClipStore::AVIGetStrlStreamHeader(file, s, &header); ++s) {
        if (header.fccType == streamtypeVIDEO) {
            timed = s;
            break;
        }
        if (header.fccType == streamtypeAUDIO && timed < 0) {
            timed = s;
        }
    }
    int count = 0;
    if (timed >= 0 && ClipStore::AVIGetSampleCount(file, timed, &count)) {
        int64_t time = -1;
        // One scan runs from each end and stops at its first timed sample, so a recording timed
        // throughout needs two lookups. Without any times both scans walk the whole stream.
        for (int n = 1; n <= count && *first == -1; ++n) {
            if (ClipStore::AVIGetMeasureValue(file, timed, n, &time) && time != -1) {
                *first = time;
            }
        }
        // Stops at the same sample as the scan above when a single one carries a time, making both
        // results equal.
        for (int n = count; n >= 1 && *last == -1; --n) {
            if (ClipStore::AVIGetMeasureValue(file, timed, n, &time) && time != -1) {
                *last = time;
            }
        }
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    return true;
}

// The totals describe the first video and first audio stream; other streams show up in the
// "streams" list alone. A missing stream gives 0 for its totals, and -1 for the times if there is
// neither kind.
std::string FactsJson(const FileFacts& facts, bool withSamples) {
    const StreamFact* video = facts.Video();
    const StreamFact* audio = facts.Audio();
    const StreamFact* timed = video != nullptr ? video : audio;
    std::string out = "{\"path\": " + JsonString(facts.path);
    out += ", \"video_frames\": " + Int(video != nullptr ? video->count : 0);
    out += ", \"audio_chunks\": " + Int(audio != nullptr ? audio->count : 0);
    out += ", \"key_frames\": " + Int(video != nullptr ? video->keyFrames : 0);
    out += ", \"empty_frames\": " + Int(video != nullptr ? video->emptyFrames : 0);
    // This is rate / scale from the stream header, not a figure worked out from the measurement
    // times.
    out += ", \"measured_fps\": " + Number(video != nullptr ? video->fps : 0, "%.6f");
    out += ", \"video_duration_s\": " + Number(video != nullptr ? video->durationSeconds : 0, "%.6f");
    out += ", \"audio_duration_s\": " + Number(audio != nullptr ? audio->durationSeconds : 0, "%.6f");
    out += ", \"first_time_ns\": " + Int(timed != nullptr ? timed->firstTime : -1);
    out += ", \"last_time_ns\": " + Int(timed != nullptr ? timed->lastTime : -1);
    out += ", \"gaps\": [";
    for (size_t i = 0; i < facts.gaps.size(); ++i) {
        const GapFact& g = facts.gaps[i];
        // The separator goes before each element but the first, so no comma trails. The
        // std::string is needed because two character pointers cannot be added.
        out += (i == 0 ? "" : ", ") + std::string("{\"stream\": ") + Int(g.stream) +
               ", \"after_sample\": " + Int(g.afterSample) + ", \"from_ns\": " + Int(g.from) +
               ", \"to_ns\": " + Int(g.to) + "}";
    }
    out += "], \"streams\": [";
    for (size_t i = 0; i < facts.streams.size(); ++i) {
        const StreamFact& f = facts.streams[i];
        out += (i == 0 ? "" : ", ") + std::string("{\"index\": ") + Int(f.index) +
               ", \"kind\": " + JsonString(f.kind) + ", \"handler\": " + JsonString(f.handler) +
               ", \"codec\": " + JsonString(f.codec) + ", \"scale\": " + Int(f.scale) +
               ", \"rate\": " + Int(f.rate) + ", \"start\": " + Int(f.start);
        // Streams of other kinds get neither group of fields, so readers of the JSON should look
        // at "kind" first.
        if (f.kind == "video") {
            out += ", \"width\": " + Int(f.width) + ", \"height\": " + Int(f.height) +
                   ", \"fps\": " + Number(f.fps, "%.6f");
        } else if (f.kind == "audio") {
            out += ", \"format_tag\": " + Int(f.formatTag) + ", \"channels\": " + Int(f.channels) +
                   ", \"sample_rate\": " + Int(f.sampleRate) + ", \"bits\": " + Int(f.bits) +
                   ", \"block_align\": " + Int(f.blockAlign) +
                   ", \"bytes_per_second\": " + Int(f.bytesPerSecond);
        }
        if (f.hasVersion) {
            char version[64];
            // Four ints of at most 11 characters with dots, quotes and terminator need 50 bytes,
            // so 64 are enough.
            std::snprintf(version, sizeof version, "\"%d.%d.%d.%d\"", f.version[0], f.version[1],
                          f.version[2], f.version[3]);
            out += std::string(", \"version\": ") + version;
        } else {
            out += ", \"version\": null";
        }
        out += ", \"samples\": " + Int(f.count) + ", \"key_frames\": " + Int(f.keyFrames) +
               ", \"empty_frames\": " + Int(f.emptyFrames) +
               ", \"bytes\": " + Int(static_cast<int64_t>(f.bytes)) +
               ", \"duration_s\": " + Number(f.durationSeconds, "%.6f") +
               ", \"first_time\": " + Int(f.firstTime) + ", \"last_time\": " + Int(f.lastTime);
        // Left out by default in size terms: the list grows by one object per sample, while the
        // rest depends on the number of streams and gaps.
        if (withSamples) {
            out += ", \"sample_list\": [";
            for (size_t k = 0; k < f.samples.size(); ++k) {
                const SampleFact& s = f.samples[k];
                out += (k == 0 ? "" : ", ") + std::string("{\"number\": ") + Int(s.number) +
                       ", \"type\": " + JsonString(s.type) + ", \"size\": " + Int(s.size) +
                       ", \"key\": " + (s.key ? "true" : "false") + ", \"time\": " + Int(s.time) + "}";
            }
            out += "]";
        }
        out += "}";
    }
    return out + "]}";
}
