// The conversion of a recording's temporary files into its final AVI: each
// retired segment writes its retired file sets in order; each set writes the
// carried split files when the new file needs them in front, its pre-trigger
// content from the save start time on, and its direct temporary AVI. A lone
// direct temporary AVI becomes the final file by rename.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "clipstore/ClipStore.h"
#include "clipstore/Riff.h"
#include "model/AviOutput.h"
#include "model/IFileWriterServices.h"
#include "model/MediaInfo.h"
#include "model/OwnedAviFile.h"
#include "model/RecordingSink.h"
#include "platform/file.h"
#include "platform/win32.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "ringbuffer/SavePlan.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

constexpr int32_t kCopyBufferMargin = 100;
constexpr size_t kChunkHeaderSize = ClipStore::Riff::kChunkHeaderSize;

// The payload size a chunk header read back into the copy buffer declares.
uint32_t DeclaredPayload(const char* header) {
    return ClipStore::Riff::ReadDataChunkHeader(reinterpret_cast<const uint8_t*>(header)).size;
}

}  // namespace

// The state of one run of SaveToAvi.
struct RingBufferFileSet::SaveRun {
    explicit SaveRun(IFileWriterServices& services) : save(services) {}
    // The filter's services for the run: the final file's samples, progress,
    // sample times and the abort flag.
    IFileWriterServices& save;
    std::vector<char> buffer;  // one buffer for every read of the run; grows for a larger sample
    bool reportTimes = true;
    bool aborted = false;
    // The Win32 code of a failure of the final file or of a scratch file: the
    // run stops, and the save keeps every temporary file.
    DWORD failure = ERROR_SUCCESS;
    bool Stopped() const { return aborted || failure != ERROR_SUCCESS; }
    bool error = false;
    std::string errorText;
    // sampleNumber of the first and last video sample this run wrote: the
    // gap rule between file sets counts frames, and audio is numbered apart.
    int32_t firstNumber = -1;
    int32_t lastNumber = -1;
    void NoteVideoNumber(uint16_t chunkType, int32_t number) {
        if (!ClipStore::IsVideoChunk(chunkType)) {
            return;
        }
        lastNumber = number;
        if (firstNumber < 0) {
            firstNumber = number;
        }
    }
    // The final file was created by this run and has no video yet: video
    // before the first key frame could not be decoded, so it is left out.
    bool needKeyFrame = false;
    // The final file has a video stream and nothing written yet: its sound
    // opens with the chunk that plays over its first frame's start.
    bool opening = false;
    // Records of the direct part that a counting pass and an adopting copy
    // leave out (a part's last chunks that would put the next part off).
    std::vector<bool> leftOut;
    // Records of the direct part that a copy holds for the next part
    // (AviOutput::heldAudio) and the counting pass leaves to it.
    std::vector<bool> held;
    // What the plan chose: the ring-buffer content to write (borrowed: a
    // set's file or a scratch file of the save), read from startTime, and a
    // pause's key-frame file written behind it.
    ClipStore::CRBAVIFile* source = nullptr;
    ClipStore::CRBAVIFile* pauseSource = nullptr;
    int64_t startTime = -1;
    bool fromKeyFrame = false;
};

namespace {

// An AVI file the run opened or created: closed through the set's sink, with
// the run's failure pair, unless it was handed on.
class OwnedAvi : public OwnedAviFile<IRecordingSink> {
public:
    OwnedAvi(IRecordingSink* sink, bool* error, std::string* errorText)
        : OwnedAviFile<IRecordingSink>(sink, false, error, errorText) {}
};

// A ring-buffer file the run created: closed (and so removed) unless handed on.
class OwnedRingFile {
public:
    explicit OwnedRingFile(IRecordingSink* sink) : sink_(sink) {}
    ~OwnedRingFile() {
        if (file_ != nullptr) {
            sink_->CloseRingBufferFile(&file_);
        }
    }
    OwnedRingFile(const OwnedRingFile&) = delete;
    OwnedRingFile& operator=(const OwnedRingFile&) = delete;
    ClipStore::CRBAVIFile** Out() { return &file_; }
    ClipStore::CRBAVIFile* Get() const { return file_; }
    ClipStore::CRBAVIFile* Release() { return std::exchange(file_, nullptr); }

private:
    IRecordingSink* sink_;
    ClipStore::CRBAVIFile* file_ = nullptr;
};

}  // namespace

void RingBufferFileSet::CountRateSample(uint16_t chunkType, bool hasData, int32_t size, int64_t time) {
    if (!ClipStore::IsVideoChunk(chunkType)) {
        return;
    }
    if (hasData && size != 0 && time >= 0 && firstRateTime_ < 0) {
        firstRateTime_ = time;
    }
    if (firstRateTime_ >= 0) {
        ++rateFrameCount_;
        if (time > 0) {
            lastRateTime_ = time;
        }
    }
}

bool RingBufferFileSet::WriteFinalSample(ClipStore::CAVIFile* target, int32_t stream, const void* data,
                                         int32_t size, uint16_t chunkType, int64_t time, SaveRun& run) {
    if (run.save.AddAviSample(target, stream, size > 0 ? data : nullptr, size, chunkType, time, &run.error,
                              &run.errorText)) {
        return true;
    }
    // A sample the file refuses as such is left out; a file that cannot be
    // written ends the save.
    const DWORD code = GetLastError();
    if (code != ERROR_SUCCESS && code != ERROR_INVALID_PARAMETER) {
        run.failure = code;
    }
    return false;
}

namespace {

// The failure of a copy into the final file, in the words of a failed AVIAddSample.
void NoteWriteFailure(DWORD code, bool& error, std::string& errorText) {
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    error = true;
    errorText += std::string("File Writer: System error while adding sample to the AVI: ") + text + "\n";
}

}  // namespace

bool RingBufferFileSet::NoteReadFailure(DWORD code, const std::string& path, SaveRun& run) {
    if (code == ERROR_SUCCESS) {
        return false;
    }
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    run.error = true;
    run.errorText +=
        "File Writer: System error while reading the temporary file \"" + path + "\": " + text + "\n";
    run.failure = code;
    return true;
}

bool RingBufferFileSet::WriteCountedSample(ClipStore::CAVIFile* target, int32_t stream, const void* data,
                                           int32_t size, uint16_t chunkType, int64_t time, SaveRun& run) {
    CountRateSample(chunkType, data != nullptr, size, time);
    return WriteFinalSample(target, stream, data, size, chunkType, time, run);
}

namespace {

// True for a sample that would open the final file before its first key
// frame: video that could not be decoded, and the audio beside it, which
// would otherwise play without a picture.
bool SkipUntilKeyFrame(bool& needKeyFrame, uint16_t chunkType) {
    if (!needKeyFrame) {
        return false;
    }
    if (chunkType == ClipStore::kChunkKeyFrame) {
        needKeyFrame = false;
        return false;
    }
    return true;
}

// The first video frame with a picture that reading file from time (as
// RBAVISetFirstSample positions it) gives: found, a key frame, its sample number.
FirstVideo FirstVideoAt(ClipStore::CRBAVIFile* file, int64_t time, bool fromKeyFrame) {
    FirstVideo first;
    int index = 0;
    if (file == nullptr || !ClipStore::RBAVISetFirstSample(file, time, fromKeyFrame, &index)) {
        return first;
    }
    for (;; ++index) {
        WORD chunkType = 0;
        LONG size = 0;
        LONG number = 0;
        if (!ClipStore::RBAVIGetSampleInfo(file, index, &chunkType, nullptr, &size, &number)) {
            return first;
        }
        // An empty frame stands for a dropped one: it needs no picture, the
        // frame after it tells.
        if (ClipStore::IsVideoChunk(chunkType) && size > 0) {
            first.found = true;
            first.key = chunkType == ClipStore::kChunkKeyFrame;
            first.number = static_cast<int32_t>(number);
            return first;
        }
    }
}

// measureTime of the first sample stored in the direct file; 0 without one.
int64_t FirstDirectTime(const std::deque<SampleDescriptor>& records) {
    for (const SampleDescriptor& record : records) {
        if (!record.inRingBuffer && record.measureTime > 0) {
            return record.measureTime;
        }
    }
    return 0;
}

// The audio chunk of the direct part that began last before its first frame
// (its first key frame when keyOnly), with no frame between them, when it
// plays over that frame's start (with the audio stream first it even shares
// its time): it opens the file with it. Null without one, and when the next
// audio chunk begins by the frame: audio follows on without a gap, so the
// chunk before ended where the frame begins and plays before the file.
const SampleDescriptor* AudioOverFirstFrame(const std::deque<SampleDescriptor>& records, bool keyOnly) {
    const SampleDescriptor* audio = nullptr;
    for (auto it = records.begin(); it != records.end(); ++it) {
        const SampleDescriptor& record = *it;
        if (record.inRingBuffer) {
            continue;
        }
        if (record.chunkType == ClipStore::kChunkKeyFrame ||
            (!keyOnly && ClipStore::IsVideoChunk(record.chunkType))) {
            for (auto next = std::next(it); audio != nullptr && next != records.end(); ++next) {
                if (!next->inRingBuffer && next->chunkType == ClipStore::kChunkAudio) {
                    return next->measureTime >= 0 && next->measureTime <= record.measureTime ? nullptr
                                                                                             : audio;
                }
            }
            return audio;
        }
        audio = ClipStore::IsVideoChunk(record.chunkType) ? nullptr : &record;
    }
    return nullptr;
}

// True when the next audio chunk after position after in from begins at or
// before time: the chunk before it ended there. False without one in sight.
bool NextAudioBeginsBy(ClipStore::CRBAVIFile* from, int after, int64_t time) {
    constexpr int kLook = 64;  // a few frames may come first
    WORD chunkType = 0;
    int64_t next = -1;
    for (int position = after + 1; position <= after + kLook; ++position) {
        if (!ClipStore::RBAVIGetSampleInfo(from, position, &chunkType, &next, nullptr, nullptr)) {
            return false;
        }
        if (chunkType == ClipStore::kChunkAudio) {
            return next >= 0 && next <= time;
        }
    }
    return false;
}

// Where to read from so that a stretch whose first frame, at position frame,
// begins at time opens with the audio chunk that plays over that frame's
// start: the last chunk before it by position that began by then, passing
// over frames (empty ones and those of the interval before) and sound of
// later times, unless the next chunk also begins by then (that one ended
// where the frame begins). frame itself without such a chunk in sight, or
// where the file already holds the chunk (it began by lastAudioTime), or
// where that chunk ended by then (sound from before a pause or a gap, which
// stands beside the frame by position only).
int OpeningAudioPosition(ClipStore::CRBAVIFile* from, int frame, int64_t time, int64_t lastAudioTime,
                         const PlayedBalance& balance) {
    constexpr int kLook = 64;
    WORD chunkType = 0;
    int64_t begins = -1;
    LONG size = 0;
    for (int position = frame - 1; position >= 0 && position >= frame - kLook; --position) {
        if (!ClipStore::RBAVIGetSampleInfo(from, position, &chunkType, &begins, &size, nullptr)) {
            return frame;
        }
        if (chunkType != ClipStore::kChunkAudio || begins < 0 || begins > time) {
            continue;
        }
        const int64_t length = balance.ChunkNs(static_cast<int32_t>(size));
        if (begins <= lastAudioTime || (length > 0 && begins + length <= time)) {
            return frame;
        }
        return NextAudioBeginsBy(from, position, time) ? frame : position;
    }
    return frame;
}

// The position of the first video frame (key frame where keyOnly) at or
// after position from in file, its chunk type and time; -1 without one in
// sight.
int FirstFrameFrom(ClipStore::CRBAVIFile* file, int from, bool keyOnly, WORD* chunkType, int64_t* time) {
    // Sound ahead of a camera's first frame; a group of pictures' frames and
    // sound ahead of its key frame.
    const int look = keyOnly ? 4096 : 64;
    for (int position = from; position < from + look; ++position) {
        if (!ClipStore::RBAVIGetSampleInfo(file, position, chunkType, time, nullptr, nullptr)) {
            return -1;
        }
        if (keyOnly ? *chunkType == ClipStore::kChunkKeyFrame : ClipStore::IsVideoChunk(*chunkType)) {
            return position;
        }
    }
    return -1;
}

// When the frame at position in file, stored at time, begins: an empty
// frame (time -1) the interval before each frame after it, up to the next
// timed one; -1 without one near.
int64_t FrameTimeAt(ClipStore::CRBAVIFile* file, int position, int64_t time, int64_t interval) {
    constexpr int kLook = 256;
    int64_t empties = 0;
    for (int p = position; time < 0 && p < position + kLook; ++p) {
        WORD chunkType = 0;
        int64_t at = -1;
        LONG size = 0;
        if (!ClipStore::RBAVIGetSampleInfo(file, p, &chunkType, &at, &size, nullptr)) {
            return -1;
        }
        if (!ClipStore::IsVideoChunk(chunkType)) {
            continue;
        }
        if (at >= 0 && size > 0) {
            return at - empties * interval;
        }
        ++empties;
    }
    return time;
}

// SkipUntilKeyFrame's answer without taking the key frame in.
bool WouldSkip(bool needKeyFrame, uint16_t chunkType) {
    return needKeyFrame && chunkType != ClipStore::kChunkKeyFrame;
}

void Progress(IFileWriterServices& save, AviOutput& output) {
    // Never backwards, and short of the total until the save has ended (the
    // save reports the total itself then): the total is known only roughly
    // (pre-trigger content before the save start and carried split files).
    const int32_t total = std::max(output.progressTotal, 0);
    const int32_t done = std::clamp(output.progressDone, output.progressReported, std::max(total - 1, 0));
    output.progressReported = done;
    save.ReportProgress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
}

DWORD LastErrorOr(DWORD fallback) {
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : fallback;
}

void CountWritten(AviOutput& output, uint16_t chunkType, int64_t time, int32_t size) {
    if (chunkType == ClipStore::kChunkAudio) {
        ++output.audioWritten;
        output.lastAudioTime = std::max(output.lastAudioTime, time);
        output.balance.Audio(time, size);
    } else {
        output.lastFrameTime = std::max(output.lastFrameTime, time);
        ++output.videoWritten;
        output.balance.Video(time);
    }
}

// A sample a look ahead sees; skipped: one a read writes no part of.
struct Ahead {
    bool exists = false;
    WORD chunkType = 0;
    int64_t time = -1;
    int32_t size = 0;
    bool skipped = false;
};

// What a look ahead sees of the next part: its first timed frame and how
// far before it the chunk that plays over its start begins; the video
// samples of the part still to come before it (frames a source placed after
// sound that begins later, empty frames: -1). runsOut: the source ends
// with sound and such samples only, so the next part, if any, lies in a
// later source of the save.
struct NextPart {
    int64_t frame = -1;
    int64_t lead = 0;
    std::vector<int64_t> toCome;
    bool runsOut = false;
};

// The look ahead from audio that begins by time; ahead(i) tells the i-th
// sample from where the look begins. A frame of the part that begins after
// time ends the look: that audio plays within its part.
template <typename AheadOf>
NextPart LookToNextPart(const PlayedBalance& balance, int64_t time, AheadOf ahead) {
    constexpr int kLookAhead = 256;
    NextPart next;
    PlayedBalance part = balance;
    bool video = false;
    for (int i = 0; i < kLookAhead && next.frame < 0; ++i) {
        const Ahead sample = ahead(i);
        if (!sample.exists) {
            next.runsOut = !video;
            return next;
        }
        if (sample.skipped || !ClipStore::IsVideoChunk(sample.chunkType)) {
            continue;
        }
        video = true;
        const int64_t frame = sample.time >= 0 && sample.size > 0 ? sample.time : -1;
        if (frame >= 0 && !part.Continues(frame)) {
            next.frame = frame;
        } else if (frame > time) {
            return NextPart{};
        } else {
            part.Video(frame);
            next.toCome.push_back(frame);
        }
    }
    for (int i = 0; i < kLookAhead && next.frame >= 0; ++i) {
        const Ahead sample = ahead(i);
        if (!sample.exists) {
            break;
        }
        if (!sample.skipped && sample.chunkType == ClipStore::kChunkAudio && sample.time >= 0 &&
            sample.time + balance.ChunkNs(sample.size) > next.frame) {
            next.lead = std::max<int64_t>(next.frame - sample.time, 0);
            break;
        }
    }
    return next;
}

// An audio chunk of the size at time, written next, that would end its part
// where leaving it out brings the next part nearer its picture as a player
// plays them (PlayedBalance::OutlastsPart).
bool OutlastsItsPart(const PlayedBalance& balance, int64_t time, int32_t size, const NextPart& next) {
    if (next.frame < 0) {
        return false;
    }
    PlayedBalance part = balance;
    for (const int64_t frame : next.toCome) {
        part.Video(frame);
    }
    const int64_t partEnd = part.PartEndBefore(next.frame, 0);
    return partEnd >= 0 && part.OutlastsPart(time, size, partEnd, next.frame, 0, next.lead);
}

// The look ahead over a ring-buffer file from position on; frames before
// leadEnd are not written.
auto AheadInFile(ClipStore::CRBAVIFile* file, int position, int leadEnd) {
    return [=](int i) {
        Ahead sample;
        LONG size = 0;
        sample.exists = ClipStore::RBAVIGetSampleInfo(file, position + i, &sample.chunkType, &sample.time,
                                                      &size, nullptr);
        sample.size = size;
        sample.skipped = position + i < leadEnd && ClipStore::IsVideoChunk(sample.chunkType);
        return sample;
    };
}

// The same over the records of a direct part from index on.
auto AheadInRecords(const std::deque<SampleDescriptor>& records, size_t index) {
    return [&records, index](int i) {
        Ahead sample;
        const size_t at = index + static_cast<size_t>(i);
        sample.exists = at < records.size();
        if (sample.exists) {
            sample.chunkType = records[at].chunkType;
            sample.time = records[at].measureTime;
            sample.size = records[at].size;
            sample.skipped = records[at].inRingBuffer;
        }
        return sample;
    };
}

// Where the latest chunk held begins.
int64_t HeldUntil(const AviOutput& output) {
    int64_t until = -1;
    for (const AviOutput::HeldAudio& chunk : output.heldAudio) {
        until = std::max(until, chunk.time);
    }
    return until;
}

// An audio chunk at time that a source ends with after the file's video:
// it waits for the next part's first frame, in a later source, to tell
// whether the part it ends needs it. So does all sound after it (holding).
bool HoldsAtSourceEnd(const PlayedBalance& balance, bool holding, int64_t time, const NextPart& next) {
    return time >= 0 && balance.Active() && balance.PartFrame() >= 0 && (next.runsOut || holding) &&
           next.frame < 0;
}

// Writes the held chunks that the part they end needs, next being what is
// seen of the part that follows (nothing: the file ends, and all stay);
// the rest stays out. The Win32 code of a write that failed, else
// ERROR_SUCCESS.
DWORD WriteHeld(IFileWriterServices& save, ClipStore::CAVIFile* target, AviOutput& output,
                const NextPart& next, bool& error, std::string& errorText) {
    std::vector<AviOutput::HeldAudio> held = std::move(output.heldAudio);
    output.heldAudio.clear();
    for (const AviOutput::HeldAudio& chunk : held) {
        const auto size = static_cast<int32_t>(chunk.payload.size());
        if (next.frame >= 0 && OutlastsItsPart(output.balance, chunk.time, size, next)) {
            output.balance.LeftOut(chunk.time, size);
            continue;
        }
        if (!save.AddAviSample(target, chunk.stream, size > 0 ? chunk.payload.data() : nullptr, size,
                               ClipStore::kChunkAudio, chunk.time, &error, &errorText)) {
            // A sample the file refuses as such is left out; a file that
            // cannot be written ends the save.
            const DWORD code = GetLastError();
            if (code != ERROR_SUCCESS && code != ERROR_INVALID_PARAMETER) {
                return code;
            }
            continue;
        }
        if (chunk.reportTime) {
            save.ReportSampleTime(0, chunk.time, ClipStore::kChunkAudio, output.audioWritten,
                                  output.videoWritten, false);
        }
        CountWritten(output, ClipStore::kChunkAudio, chunk.time, size);
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD WriteHeldAudio(IFileWriterServices& save, AviOutput& output, bool& error, std::string& errorText) {
    if (output.heldAudio.empty() || !output.file) {
        output.heldAudio.clear();
        return ERROR_SUCCESS;
    }
    return WriteHeld(save, output.file.Get(), output, NextPart{}, error, errorText);
}

bool RingBufferFileSet::CopyRangeToAvi(ClipStore::CRBAVIFile* from, ClipStore::CAVIFile* target,
                                       int64_t startTime, bool fromKeyFrame, AviOutput& output,
                                       SaveRun& run) {
    // The read position's index is not progress: progress only grows.
    int index = 0;
    if (!ClipStore::RBAVISetFirstSample(from, startTime, fromKeyFrame, &index)) {
        return false;
    }
    int leadEnd = -1;  // samples before this position precede the first one read: only their audio is written
    // Samples before this position are read past: sound ahead of the file's first frame.
    int soundAheadEnd = -1;
    if (run.needKeyFrame || run.opening) {
        // A file that would open with sound, or with frames that need an
        // earlier key frame: it opens with its first (key) frame and, of the
        // sound ahead of it, only the chunk that plays over that frame's start.
        WORD chunkType = 0;
        int64_t frameTime = -1;
        const int frame = FirstFrameFrom(from, index, run.needKeyFrame, &chunkType, &frameTime);
        if (frame > index) {
            leadEnd = frame;
            soundAheadEnd = std::max(
                index, OpeningAudioPosition(from, frame, frameTime, output.lastAudioTime, output.balance));
        }
    }
    const int64_t interval = mediaInfo_ != nullptr ? DeclaredFramePeriodNs(*mediaInfo_) : 0;
    WORD firstType = 0;
    if (!run.needKeyFrame && !run.opening && output.lastFrameTime >= 0 && interval > 0 &&
        ClipStore::RBAVIGetSampleInfo(from, index, &firstType, nullptr, nullptr, nullptr) &&
        firstType == ClipStore::kChunkAudio) {
        // A stretch read from sound on whose first frame does not follow the
        // file's last one (a gap before, in which the camera may have dropped
        // that frame) opens as a file does: of the sound ahead of that frame,
        // only the chunk that plays over its start.
        WORD chunkType = 0;
        int64_t frameTime = -1;
        const int frame = FirstFrameFrom(from, index, false, &chunkType, &frameTime);
        frameTime = frame >= 0 ? FrameTimeAt(from, frame, frameTime, interval) : -1;
        if (frame > index && frameTime >= 0 && frameTime - output.lastFrameTime > interval + interval / 2) {
            leadEnd = frame;
            soundAheadEnd = std::max(
                index, OpeningAudioPosition(from, frame, frameTime, output.lastAudioTime, output.balance));
        }
    }
    if (soundAheadEnd < 0 && index > 0) {
        // Audio that arrived between the frame before the first sample read
        // and that sample plays with that frame interval: it goes along, so
        // that a stretch joined to the one before it has no hole in its
        // sound. Only audio of that one interval and none the file already
        // has: a pause or a gap before leaves the frame before far off, and
        // its audio out.
        int first = index;
        WORD chunkType = 0;
        int64_t time = -1;
        int64_t firstTime = -1;
        const bool firstIsFrame =
            ClipStore::RBAVIGetSampleInfo(from, index, &chunkType, &firstTime, nullptr, nullptr) &&
            ClipStore::IsVideoChunk(chunkType) && firstTime >= 0;
        const bool firstIsKey = firstIsFrame && chunkType == ClipStore::kChunkKeyFrame;
        // A stretch that does not join the file's content opens as a file does.
        const int opening =
            firstIsFrame ? OpeningAudioPosition(from, index, firstTime, output.lastAudioTime, output.balance)
                         : index;
        while (first > 0 &&
               ClipStore::RBAVIGetSampleInfo(from, first - 1, &chunkType, &time, nullptr, nullptr) &&
               chunkType == ClipStore::kChunkAudio && time >= 0 && time > output.lastAudioTime &&
               (interval <= 0 || firstTime < 0 || time >= firstTime - interval)) {
            --first;
        }
        if (!run.needKeyFrame && !run.opening && first > 0 &&
            ClipStore::RBAVIGetSampleInfo(from, first - 1, &chunkType, &time, nullptr, nullptr) &&
            ClipStore::IsVideoChunk(chunkType) && time > output.lastFrameTime) {
            // The frame of that interval is not in the file: the stretches
            // do not join, and the sound of a frame left out stays out. The
            // stretch opens as a file does, with the chunk that plays over
            // its first frame's start.
            first = opening;
        }
        if (!run.needKeyFrame && !run.opening && first == 0 && first < index &&
            !(interval > 0 && firstTime >= 0 && output.lastFrameTime >= 0 &&
              firstTime - output.lastFrameTime <= interval + interval / 2)) {
            // A file that holds that sound from its first sample on (a pause's
            // key frame and what came just before it) joins only where the
            // file's last frame is the one before: otherwise, of that sound,
            // only a chunk that plays over the first frame's start goes along.
            first = opening;
        }
        if (run.needKeyFrame || run.opening) {
            // A file's opening: only the chunk that plays over the start of
            // its first frame (a key frame where the file needs one), and
            // none that ends where that frame begins.
            first = (run.needKeyFrame ? firstIsKey : firstIsFrame) ? opening : index;
        }
        const int firstRead = index;
        if (first < index &&
            ClipStore::RBAVIGetSampleInfo(from, first, &chunkType, &time, nullptr, nullptr) &&
            ClipStore::RBAVISetFirstSample(from, time, false, &index)) {
            // A frame of the same time as that audio stays out.
            leadEnd = firstRead;
        }
    }
    ++output.progressDone;
    Progress(run.save, output);
    for (int position = index;; ++position) {
        // A timed sample that is written goes file to file; the others are read.
        WORD nextType = 0;
        int64_t nextTime = -1;
        LONG nextSize = 0;
        const bool known =
            ClipStore::RBAVIGetSampleInfo(from, position, &nextType, &nextTime, &nextSize, nullptr);
        const bool audio = known && nextType == ClipStore::kChunkAudio && nextTime >= 0;
        const NextPart next =
            audio ? LookToNextPart(output.balance, nextTime, AheadInFile(from, position + 1, leadEnd))
                  : NextPart{};
        // Sound a source ends with waits for the next part; before anything
        // else is written, what waited goes in as far as its part needs it.
        const bool hold =
            audio && HoldsAtSourceEnd(output.balance, !output.heldAudio.empty(), nextTime, next);
        const bool writes = known && position >= soundAheadEnd &&
                            !(position < leadEnd && ClipStore::IsVideoChunk(nextType)) &&
                            (position < leadEnd || !WouldSkip(run.needKeyFrame, nextType));
        if (!hold && writes && !output.heldAudio.empty()) {
            run.failure = WriteHeld(
                run.save, target, output,
                LookToNextPart(output.balance, HeldUntil(output), AheadInFile(from, position, leadEnd)),
                run.error, run.errorText);
            if (run.failure != ERROR_SUCCESS) {
                break;
            }
        }
        // Audio that would end a part playing past its picture is read and left out.
        const bool leaveOut = audio && !hold && OutlastsItsPart(output.balance, nextTime, nextSize, next);
        if (leaveOut && writes) {
            output.balance.LeftOut(nextTime, nextSize);
        }
        if (known && !leaveOut && !hold && nextTime >= 0 && position >= soundAheadEnd &&
            (position < leadEnd || !WouldSkip(run.needKeyFrame, nextType)) &&
            !(position < leadEnd && ClipStore::IsVideoChunk(nextType))) {
            if (run.save.IsSaveAborted()) {
                run.aborted = true;
                break;
            }
            int stream = 0;
            int size = 0;
            WORD chunkType = 0;
            int64_t time = -1;
            int number = 0;
            DWORD code = ERROR_SUCCESS;
            if (!ClipStore::RBAVICopySample(from, target, &stream, &size, &chunkType, &time, &number,
                                            &code)) {
                if (code == ERROR_SUCCESS) {
                    break;  // the end
                }
                // A sample that cannot be read back fails the save as a write does.
                NoteWriteFailure(code, run.error, run.errorText);
                if (code != ERROR_INVALID_PARAMETER) {
                    run.failure = code;
                    break;
                }
            }
            SkipUntilKeyFrame(run.needKeyFrame, chunkType);
            if (ClipStore::IsVideoChunk(chunkType)) {
                output.rate.Add(time);
            }
            CountRateSample(chunkType, true, size, time);
            if (run.reportTimes) {
                ReportTime(run.save, time, chunkType, output.audioWritten, output.videoWritten, false);
            }
            CountWritten(output, chunkType, time, size);
            run.NoteVideoNumber(chunkType, number);
            run.opening = false;
            ++output.progressDone;
            Progress(run.save, output);
            continue;
        }
        int stream = 0;
        int size = static_cast<int>(run.buffer.size());
        WORD chunkType = 0;
        int64_t time = -1;
        int number = 0;
        bool read =
            ClipStore::RBAVIGetSample(from, &stream, run.buffer.data(), &size, &chunkType, &time, &number);
        if (!read && size > static_cast<int>(run.buffer.size())) {
            // A sample larger than any size noted: grow and read it again.
            run.buffer.resize(static_cast<size_t>(size));
            size = static_cast<int>(run.buffer.size());
            read = ClipStore::RBAVIGetSample(from, &stream, run.buffer.data(), &size, &chunkType, &time,
                                             &number);
        }
        if (!read) {
            const DWORD code = GetLastError();
            NoteReadFailure(code, ClipStore::RBAVIFileGetPath(from), run);
            break;  // the end, or a sample that cannot be read
        }
        if (run.save.IsSaveAborted()) {
            run.aborted = true;
            break;
        }
        // The lead's audio plays with the first frame read: it opens even a
        // new file, which must otherwise begin with a key frame.
        const bool lead = position < leadEnd;
        if (hold && chunkType == ClipStore::kChunkAudio && position >= soundAheadEnd) {
            output.heldAudio.push_back({stream, time, run.reportTimes,
                                        std::vector<char>(run.buffer.data(), run.buffer.data() + size)});
        } else if (!leaveOut && position >= soundAheadEnd && !(lead && ClipStore::IsVideoChunk(chunkType)) &&
                   (lead || !SkipUntilKeyFrame(run.needKeyFrame, chunkType))) {
            if (ClipStore::IsVideoChunk(chunkType)) {
                output.rate.Add(time);
            }
            if (time < 0) {
                CountRateSample(ClipStore::kChunkFrame, false, 0, time);
                WriteFinalSample(target, stream, nullptr, 0, ClipStore::kChunkFrame, time, run);
            } else {
                WriteCountedSample(target, stream, run.buffer.data(), size, chunkType, time, run);
                if (run.reportTimes) {
                    ReportTime(run.save, time, chunkType, output.audioWritten, output.videoWritten, false);
                }
            }
            if (run.failure != ERROR_SUCCESS) {
                break;
            }
            CountWritten(output, chunkType, time, size);
            run.NoteVideoNumber(chunkType, number);
            run.opening = false;
        }
        ++output.progressDone;
        Progress(run.save, output);
    }
    return true;
}

bool RingBufferFileSet::CopyDirectPart(ClipStore::CAVIFile* target, AviOutput& output, SaveRun& run,
                                       bool countWritten) {
    OwnedAvi reader(sink_, &run.error, &run.errorText);
    *reader.Out() = run.save.OpenAviFile(directPath_, false);
    ClipStore::CAVIFile* direct = reader.Get();
    if (direct == nullptr) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_CORRUPT) {
            // The file was there but could not be read now: the next save reads it.
            NoteReadFailure(code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_READ_FAULT), directPath_,
                            run);
        } else if (!directIncomplete_) {
            KeepUnreadableDirectFile(run);
        }
        // A file whose writes failed while recording holds none of its
        // samples readably: their loss was told then, and the rest is saved.
        return false;
    }
    // Of the sound before the frame the file opens with, only the chunk that
    // plays over that frame's start goes in. Where the file needs a key
    // frame, waiting for it leaves the rest out; otherwise the lead-in does.
    const SampleDescriptor* overKeyFrame =
        run.needKeyFrame || run.opening ? AudioOverFirstFrame(records_, run.needKeyFrame) : nullptr;
    bool leadIn = run.opening && !run.needKeyFrame &&
                  std::any_of(records_.begin(), records_.end(), [](const SampleDescriptor& record) {
                      return !record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType);
                  });
    for (size_t at = 0; at < records_.size(); ++at) {
        const SampleDescriptor& record = records_[at];
        if (run.save.IsSaveAborted()) {
            run.aborted = true;
            break;
        }
        if (leadIn && !record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType)) {
            leadIn = false;
        }
        const bool beforeOpening = leadIn && &record != overKeyFrame;
        int64_t stored = -1;
        const bool audio = countWritten && !record.inRingBuffer &&
                           record.chunkType == ClipStore::kChunkAudio && record.measureTime >= 0;
        const NextPart next =
            audio ? LookToNextPart(output.balance, record.measureTime, AheadInRecords(records_, at + 1))
                  : NextPart{};
        // Sound the part ends with waits for the next part, as in CopyRangeToAvi.
        const bool hold = countWritten ? audio && HoldsAtSourceEnd(output.balance, !output.heldAudio.empty(),
                                                                   record.measureTime, next)
                                       : at < run.held.size() && run.held[at];
        if (countWritten && !hold && !record.inRingBuffer && !beforeOpening && !output.heldAudio.empty() &&
            (&record == overKeyFrame || !WouldSkip(run.needKeyFrame, record.chunkType))) {
            run.failure =
                WriteHeld(run.save, target, output,
                          LookToNextPart(output.balance, HeldUntil(output), AheadInRecords(records_, at)),
                          run.error, run.errorText);
            if (run.failure != ERROR_SUCCESS) {
                break;
            }
        }
        const bool leftOut =
            countWritten
                ? audio && !hold && OutlastsItsPart(output.balance, record.measureTime, record.size, next)
                : at < run.leftOut.size() && run.leftOut[at];
        if (leftOut) {
            // Audio that would end a part playing past its picture stays out.
            if (countWritten) {
                output.balance.LeftOut(record.measureTime, record.size);
            }
        } else if (!record.inRingBuffer && !hold &&
                   ClipStore::AVIGetMeasureValue(direct, record.stream, record.directNumber, &stored) &&
                   stored >= 0 && !beforeOpening &&
                   (&record == overKeyFrame || !WouldSkip(run.needKeyFrame, record.chunkType))) {
            // A timed sample goes file to file, read neither here nor twice.
            int size = 0;
            int64_t time = -1;
            DWORD code = ERROR_SUCCESS;
            const bool added =
                ClipStore::AVICopySample(target, record.stream, record.chunkType, direct, record.stream,
                                         record.directNumber, &size, &time, &code);
            // A sample that does not read back is skipped; progress still advances.
            if (added || code != ERROR_SUCCESS) {
                if (!added) {
                    NoteWriteFailure(code, run.error, run.errorText);
                    if (code != ERROR_INVALID_PARAMETER) {
                        run.failure = code;
                        break;
                    }
                }
                SkipUntilKeyFrame(run.needKeyFrame, record.chunkType);
                run.opening = run.opening && !added;
                if (ClipStore::IsVideoChunk(record.chunkType)) {
                    output.rate.Add(time);
                }
                if (countWritten) {
                    CountRateSample(record.chunkType, size > 0, size, time);
                    if (run.reportTimes) {
                        ReportTime(run.save, time, record.chunkType, output.audioWritten, output.videoWritten,
                                   false);
                    }
                    CountWritten(output, record.chunkType, time, size);
                    run.NoteVideoNumber(record.chunkType, record.sampleNumber);
                }
            }
        } else if (!record.inRingBuffer) {
            int size = static_cast<int>(run.buffer.size());
            int64_t time = -1;
            bool read = ClipStore::AVIGetSample(direct, record.stream, record.directNumber, run.buffer.data(),
                                                &size, nullptr, &time);
            if (read && size == static_cast<int>(kChunkHeaderSize)) {
                // The buffer held only the chunk header: grow to the chunk's size and read again.
                const uint32_t payload = DeclaredPayload(run.buffer.data());
                if (payload > 0 && payload <= static_cast<uint32_t>(std::numeric_limits<int>::max() - 16)) {
                    run.buffer.resize(kChunkHeaderSize + payload);
                    size = static_cast<int>(run.buffer.size());
                    read = ClipStore::AVIGetSample(direct, record.stream, record.directNumber,
                                                   run.buffer.data(), &size, nullptr, &time);
                }
            }
            if (!read && NoteReadFailure(GetLastError(), directPath_, run)) {
                break;
            }
            // A sample that does not read back is skipped; progress still advances.
            if (read && size >= static_cast<int>(kChunkHeaderSize) && !beforeOpening &&
                (&record == overKeyFrame || !SkipUntilKeyFrame(run.needKeyFrame, record.chunkType))) {
                const int32_t payloadSize = size - static_cast<int32_t>(kChunkHeaderSize);
                const char* payload = run.buffer.data() + kChunkHeaderSize;
                if (hold) {
                    output.heldAudio.push_back({record.stream, time, run.reportTimes,
                                                std::vector<char>(payload, payload + payloadSize)});
                    ++output.progressDone;
                    Progress(run.save, output);
                    continue;
                }
                if (ClipStore::IsVideoChunk(record.chunkType)) {
                    output.rate.Add(time);
                }
                if (time < 0) {
                    if (countWritten) {
                        CountRateSample(ClipStore::kChunkFrame, false, 0, time);
                    }
                    WriteFinalSample(target, record.stream, nullptr, 0, ClipStore::kChunkFrame, time, run);
                } else {
                    // A chunk without payload stays an empty chunk of its own type.
                    if (countWritten) {
                        CountRateSample(record.chunkType, payloadSize > 0, payloadSize, time);
                    }
                    WriteFinalSample(target, record.stream, payload, payloadSize, record.chunkType, time,
                                     run);
                    if (countWritten && run.reportTimes) {
                        ReportTime(run.save, time, record.chunkType, output.audioWritten, output.videoWritten,
                                   false);
                    }
                }
                if (run.failure != ERROR_SUCCESS) {
                    break;
                }
                run.opening = false;
                if (countWritten) {
                    CountWritten(output, record.chunkType, time, payloadSize);
                    run.NoteVideoNumber(record.chunkType, record.sampleNumber);
                }
            }
        }
        if (!countWritten && ClipStore::IsVideoChunk(record.chunkType)) {
            output.lastFileSetEndNumber = record.sampleNumber;
        }
        if (!record.inRingBuffer) {
            ++output.progressDone;
            Progress(run.save, output);
        }
    }
    // The direct temporary AVI stays until the final file is complete: the
    // set's destruction after the save removes it. The reader closes it.
    return true;
}

void RingBufferFileSet::KeepUnreadableDirectFile(SaveRun& run) {
    bool holdsSamples = false;
    for (const SampleDescriptor& record : records_) {
        holdsSamples = holdsSamples || !record.inRingBuffer;
    }
    if (!holdsSamples || directPath_.empty() ||
        GetFileAttributesA(directPath_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // Not read, so not written elsewhere: the file is left for the user.
    run.error = true;
    run.errorText += "File Writer: The recorded samples were kept in " + directPath_ + ".\n";
    directPath_.clear();  // nothing deletes it now
}

ClipStore::CRBAVIFile* RingBufferFileSet::CombineForSave(AviOutput& output,
                                                         std::initializer_list<ClipStore::CRBAVIFile*> parts,
                                                         SaveRun& run) {
    OwnedRingFile scratch(sink_);
    const std::string base = NewTemporaryBase(FolderOf(basePath_), &run.error, &run.errorText);
    sink_->CreateRingBufferFile(UnusedTemporaryPath(RingBufferTempPath(base)), scratch.Out(), true,
                                &run.error, &run.errorText);
    if (scratch.Get() == nullptr) {
        run.failure = LastErrorOr(ERROR_WRITE_FAULT);
        return nullptr;
    }
    // The save closes its scratch files as it ends; the room for it is made
    // before the file changes hands.
    RingFileHandle& kept = output.scratchFiles.emplace_back();
    kept.Reset(scratch.Release());
    ClipStore::CRBAVIFile* combined = kept.Get();
    // The combined content keeps the ring-buffer file's period.
    (void)ClipStore::RBAVISetBufferDuration(combined, ClipStore::RBAVIGetBufferDuration(ringFile_));
    for (ClipStore::CRBAVIFile* part : parts) {
        if (part != nullptr && !CopyRingBufferFile(part, combined, &run.save)) {
            run.failure = LastErrorOr(ERROR_WRITE_FAULT);
            return nullptr;
        }
    }
    return combined;
}

void RingBufferFileSet::UpdateRateFigures(AviOutput& output, const SaveRun& run) {
    if (firstRateTime_ < 0 || videoNumber_ <= 1) {
        return;
    }
    if (output.firstVideoTime < 0) {
        output.firstVideoTime = firstRateTime_;
    }
    output.videoFramesForRate += rateFrameCount_;
    if (output.lastVideoTime > 0 && output.lastFileSetEndNumber >= 0 && run.firstNumber > 0) {
        // The gap between the file sets leaves the span, less one average sample interval.
        const int64_t gap = firstRateTime_ - output.lastVideoTime;
        const int64_t n = static_cast<int64_t>(run.firstNumber) - output.lastFileSetEndNumber;
        if (n > 0) {
            output.excludedTime += gap - gap / n;
        }
    }
    output.lastVideoTime = lastRateTime_;
    output.lastFileSetEndNumber = run.lastNumber;
    output.excludedTime += pauseDuration_;
}

SaveSituation RingBufferFileSet::DescribeForSave(const AviOutput& output, const SaveRun& run) {
    SaveSituation s;
    s.recordMode = recordMode_;
    s.triggered = output.triggered;
    s.hasRingFile = ringFile_ != nullptr;
    s.ringCount = ClipStore::RBAVIGetSampleCount(ringFile_);
    s.hasKeyFrameFile = keyFrameFile_ != nullptr;
    s.keyFrameCount = ClipStore::RBAVIGetSampleCount(keyFrameFile_);
    s.hasCarried = output.carriedFile != nullptr;
    s.switchedToDirect = switchedToDirect_;
    s.splitFilesQueued = !output.splitFileQueue.empty();
    s.outputExists = static_cast<bool>(output.file);
    s.timesReportedLive = run.save.ReportsSampleTimesLive();
    return s;
}

bool RingBufferFileSet::GatherSource(const SavePlan& plan, AviOutput& output, int64_t startTime,
                                     SaveRun& run) {
    if (plan.carry == RingCarry::Borrow) {
        output.carriedFile = ringFile_;
        output.carriedPath = ringPath_;
    } else if (plan.carry == RingCarry::Combine) {
        // Content carried from an earlier set leads; the ring-buffer content
        // follows, and the whole keeps only the ring-buffer file's period.
        // Combined in a scratch file: the set's own files stay as they are.
        output.carriedFile = CombineForSave(output, {output.carriedFile, ringFile_}, run);
        output.carriedPath.clear();
        if (output.carriedFile == nullptr) {
            return false;
        }
    }
    if (plan.pause == PauseContent::Behind) {
        run.pauseSource = keyFrameFile_;
    } else if (plan.pause == PauseContent::Into) {
        output.carriedFile = CombineForSave(output, {output.carriedFile, keyFrameFile_}, run);
        output.carriedPath.clear();
        if (output.carriedFile == nullptr) {
            return false;
        }
    }
    if (plan.source == SaveSource::KeyFrameFile) {
        run.source = keyFrameFile_;
    } else if (plan.source == SaveSource::Carried) {
        run.source = output.carriedFile;
        output.carriedFile = nullptr;
        output.carriedPath.clear();
    }
    switch (plan.start) {
        case SaveStart::Argument:
            run.startTime = startTime;
            break;
        case SaveStart::FirstRecordTime:
            run.startTime = GetFirstDirectTime();
            break;
        case SaveStart::FirstDirectTime:
            run.startTime = FirstDirectTime(records_);
            break;
    }
    run.fromKeyFrame = plan.fromKeyFrame;
    run.reportTimes = plan.reportTimes;
    return true;
}

bool RingBufferFileSet::HasVideoStream() const {
    return mediaInfo_ != nullptr && mediaInfo_->videoStream >= 0;
}

bool RingBufferFileSet::KeyFramesKnown() const {
    // Labels the filter could not tell are no key-frame information.
    return mediaInfo_ != nullptr && mediaInfo_->keyFrames != KeyFrameRule::AsLabelled;
}

void RingBufferFileSet::AllocateCopyBuffer(SaveRun& run) const {
    run.buffer.assign(static_cast<size_t>(std::max(maxSampleSize_, 0)) + kCopyBufferMargin, 0);
}

FirstVideo RingBufferFileSet::FirstVideoAfterSource(const SaveRun& run) const {
    if (run.pauseSource != nullptr) {
        return FirstVideoAt(run.pauseSource, FirstDirectTime(records_), true);
    }
    for (const SampleDescriptor& record : records_) {
        if (!record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType)) {
            return FirstVideo{true, record.chunkType == ClipStore::kChunkKeyFrame, record.sampleNumber};
        }
    }
    return FirstVideo{};
}

void RingBufferFileSet::CopySplitFiles(ClipStore::CAVIFile* target, int64_t time, AviOutput& output,
                                       SaveRun& run) {
    for (const auto& file : output.splitFileQueue) {
        if (run.Stopped()) {
            break;
        }
        CopyRangeToAvi(file.get(), target, time, true, output, run);
    }
    output.splitFileQueue.clear();
}

void RingBufferFileSet::WriteShare(const SavePlan& plan, AviOutput& output, SaveRun& run,
                                   bool& mayAdoptDirect) {
    Progress(run.save, output);
    OwnedAvi created(sink_, &run.error, &run.errorText);
    ClipStore::CAVIFile* target = output.file.Get();
    std::string written;
    if (target == nullptr) {
        written = Platform::FreshNameBeside(basePath_);
        CreateFileWithStreams(written, created.Out(), &run.error, &run.errorText);
        mayAdoptDirect = false;
        if (!created) {
            run.failure = LastErrorOr(ERROR_WRITE_FAULT);
            return;
        }
        target = created.Get();
    }
    AllocateCopyBuffer(run);
    firstRateTime_ = -1;
    lastRateTime_ = -1;
    rateFrameCount_ = 0;
    run.needKeyFrame = created && HasVideoStream() && KeyFramesKnown();
    run.opening = created && HasVideoStream();

    FrontFacts facts;
    facts.ringContent = plan.ringContent;
    facts.hasSource = run.source != nullptr;
    facts.fromKeyFrame = run.fromKeyFrame;
    facts.hasVideoStream = HasVideoStream();
    facts.startKnown = run.startTime >= 0;
    facts.created = static_cast<bool>(created);
    facts.plain = FirstVideoAt(run.source, run.startTime, false);
    facts.fromKey = FirstVideoAt(run.source, run.startTime, true);
    facts.next = FirstVideoAfterSource(run);
    const FrontPlan front = PlanFront(facts);
    if (front.dropSource) {
        run.source = nullptr;
    }
    run.fromKeyFrame = front.fromKeyFrame;

    if (created) {
        if (front.splitInFront) {
            // From the last key frame each holds: the frames the first one needs.
            CopySplitFiles(target, std::numeric_limits<int64_t>::max(), output, run);
        }
        output.splitFileQueue.clear();
    }
    if (run.source != nullptr && !run.Stopped()) {
        CopyRangeToAvi(run.source, target, run.startTime, run.fromKeyFrame, output, run);
    }
    if (run.pauseSource != nullptr && !run.Stopped()) {
        CopyRangeToAvi(run.pauseSource, target, FirstDirectTime(records_), true, output, run);
    }
    if (plan.splitAfter) {
        CopySplitFiles(target, run.startTime, output, run);
    }
    if (!run.Stopped() && CopyDirectPart(target, output, run, true)) {
        run.reportTimes = false;
    }
    if (!output.file) {
        output.file.Reset(created.Release());
        output.outputPath = basePath_;
        output.writtenPath = written;
    }
}

std::vector<bool> RingBufferFileSet::BalanceLeavesOut(const AviOutput& output,
                                                      std::vector<bool>& held) const {
    std::vector<bool> out;
    held.clear();
    PlayedBalance balance = output.balance;
    if (!balance.Active()) {
        return out;
    }
    // As an adopting copy writes the part: from its first key frame on, its
    // sound from the chunk that plays over its first frame's start.
    bool needKeyFrame = HasVideoStream() && KeyFramesKnown();
    const bool opening = HasVideoStream();
    const SampleDescriptor* over = AudioOverFirstFrame(records_, needKeyFrame);
    bool leadIn = opening && !needKeyFrame;
    out.assign(records_.size(), false);
    held.assign(records_.size(), false);
    bool holding = false;
    for (size_t at = 0; at < records_.size(); ++at) {
        const SampleDescriptor& record = records_[at];
        if (record.inRingBuffer) {
            continue;
        }
        leadIn = leadIn && !ClipStore::IsVideoChunk(record.chunkType);
        if ((leadIn && &record != over) ||
            (&record != over && SkipUntilKeyFrame(needKeyFrame, record.chunkType))) {
            continue;
        }
        if (!ClipStore::IsVideoChunk(record.chunkType)) {
            const NextPart next = record.measureTime >= 0 ? LookToNextPart(balance, record.measureTime,
                                                                           AheadInRecords(records_, at + 1))
                                                          : NextPart{};
            if (HoldsAtSourceEnd(balance, holding, record.measureTime, next)) {
                held[at] = true;
                holding = true;
            } else if (record.measureTime >= 0 &&
                       OutlastsItsPart(balance, record.measureTime, record.size, next)) {
                out[at] = true;
                balance.LeftOut(record.measureTime, record.size);
            } else {
                balance.Audio(record.measureTime, record.size);
            }
        } else {
            balance.Video(record.measureTime);
        }
    }
    return out;
}

bool RingBufferFileSet::DirectPartStartsDecodable() const {
    for (const SampleDescriptor& record : records_) {
        if (!record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType)) {
            return record.chunkType == ClipStore::kChunkKeyFrame;
        }
    }
    return true;
}

bool RingBufferFileSet::DirectSoundLeads() const {
    const SampleDescriptor* over = AudioOverFirstFrame(records_, false);
    bool ahead = false;
    for (const SampleDescriptor& record : records_) {
        if (!record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType)) {
            return ahead;
        }
        ahead = ahead || (!record.inRingBuffer && &record != over);
    }
    return false;
}

void RingBufferFileSet::CountDirectRecords(AviOutput& output, SaveRun& run, bool progress) {
    for (size_t at = 0; at < records_.size(); ++at) {
        const SampleDescriptor& record = records_[at];
        if (run.save.IsSaveAborted()) {
            run.aborted = true;
            break;
        }
        if (!record.inRingBuffer && at < run.held.size() && run.held[at]) {
            // Counted as the copy's next part takes it in.
            if (progress) {
                ++output.progressDone;
                Progress(run.save, output);
            }
        } else if (!record.inRingBuffer && at < run.leftOut.size() && run.leftOut[at]) {
            output.balance.LeftOut(record.measureTime, record.size);
            if (progress) {
                ++output.progressDone;
                Progress(run.save, output);
            }
        } else if (!record.inRingBuffer) {
            if (run.reportTimes && record.measureTime > 0) {
                ReportTime(run.save, record.measureTime, record.chunkType, output.audioWritten,
                           output.videoWritten, false);
            }
            CountWritten(output, record.chunkType, record.measureTime, record.size);
            if (progress) {
                ++output.progressDone;
                Progress(run.save, output);
            }
        }
    }
}

void RingBufferFileSet::AdoptDirectFile(bool byRename, AviOutput& output, SaveRun& run) {
    // Renamed to the output as the save's last step.
    if (byRename) {
        if (ClipStore::CAVIFile* adopted = run.save.OpenAviFile(directPath_, true)) {
            for (const SampleDescriptor& record : records_) {
                if (!record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType)) {
                    output.rate.Add(record.measureTime);
                }
            }
            output.adoptedFrom = directPath_;
            output.outputPath = basePath_;
            output.writtenPath = directPath_;
            output.file.Reset(adopted);
            return;
        }
    }
    // Copied when other sets follow, or when the file could not be opened.
    OwnedAvi target(sink_, &run.error, &run.errorText);
    const std::string written = Platform::FreshNameBeside(basePath_);
    CreateFileWithStreams(written, target.Out(), &run.error, &run.errorText);
    if (!target) {
        run.failure = LastErrorOr(ERROR_WRITE_FAULT);
        return;
    }
    AllocateCopyBuffer(run);
    run.needKeyFrame = HasVideoStream() && KeyFramesKnown();
    run.opening = HasVideoStream();
    CopyDirectPart(target.Get(), output, run, false);
    output.file.Reset(target.Release());
    output.outputPath = basePath_;
    output.writtenPath = written;
}

bool RingBufferFileSet::EndRun(AviOutput& output, const SaveRun& run) {
    sink_->AddErrorText(run.error, run.errorText);
    output.failure = run.failure;
    return run.aborted;
}

bool RingBufferFileSet::SaveToAvi(IFileWriterServices& save, AviOutput& output, bool single,
                                  int64_t startTime) {
    if (sink_ == nullptr) {
        return true;
    }
    SaveRun run(save);
    // The direct temporary AVI is complete from here on.
    if (directFile_) {
        sink_->CloseAviFile(directFile_.Out(), false, &run.error, &run.errorText);
        NoteDirectFileClosed();
    }
    const SavePlan plan = PlanSave(DescribeForSave(output, run));
    if (!GatherSource(plan, output, startTime, run) || plan.outcome != SaveOutcome::Write) {
        return EndRun(output, run);
    }
    bool mayAdoptDirect = !output.file;
    if (plan.writes) {
        WriteShare(plan, output, run, mayAdoptDirect);
    }
    UpdateRateFigures(output, run);
    if (mayAdoptDirect) {
        run.leftOut = BalanceLeavesOut(output, run.held);
    }
    // Sound ahead of the first frame would open a renamed file early, and a
    // part's last chunks may put the next part off its picture: a copy leaves
    // them out.
    const bool balanced = std::none_of(run.leftOut.begin(), run.leftOut.end(), [](bool out) { return out; });
    const Adoption adoption = ChooseAdoption(mayAdoptDirect, single && !DirectSoundLeads() && balanced,
                                             DirectPartStartsDecodable(), HasVideoStream(), KeyFramesKnown());
    if (adoption == Adoption::Rename) {
        run.held.clear();  // no part follows a renamed file: its sound stays as it is
    }
    // Counting pass: times not reported yet, and the counts of a direct file
    // that becomes the final file. It is the save's progress unless the
    // direct file is copied after it.
    if (!run.Stopped() && (run.reportTimes || mayAdoptDirect)) {
        CountDirectRecords(output, run, !mayAdoptDirect || adoption == Adoption::Rename);
    }
    if (adoption != Adoption::None && !run.Stopped()) {
        AdoptDirectFile(adoption == Adoption::Rename, output, run);
    }
    return EndRun(output, run);
}

bool KeyFrameRingBuffer::SaveToAvi(IFileWriterServices& save, AviOutput& output, bool singleSegment) {
    if (sink_ == nullptr) {
        return true;
    }
    // Samples of a pause that never ended are not saved; the key-frame file
    // that holds them goes with the segment.
    if (HasTriggeredRingContentOnly()) {
        currentSet_->EndRingPhase();
        RetireCurrentSet();
    } else {
        FinishCurrentSet();
    }
    const bool single = singleSegment && finishedSets_.size() < 2;
    if (finishedSets_.empty()) {
        return false;
    }
    bool aborted = false;
    for (auto& set : finishedSets_) {
        if (save.IsSaveAborted()) {
            return true;
        }
        aborted = set->SaveToAvi(save, output, single, saveStartTime_);
        if (aborted || output.failure != 0) {
            break;
        }
    }
    return aborted;
}
