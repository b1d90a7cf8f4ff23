#include "recording/RecordSession.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "clipstore/AviFile.h"
#include "clipstore/ClipStoreTypes.h"
#include "clipstore/RingBufferFile.h"
#include "model/MediaInfo.h"
#include "model/RecordingSink.h"
#include "model/SampleDescriptor.h"
#include "platform/win32.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

void AddSize(int32_t& total, int64_t kib) {
    int64_t sum = static_cast<int64_t>(total) + kib;
    total = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

RecordSession::RecordSession(IRecordingSink* sink, std::string path)
    : filePath_(std::move(path)), sink_(sink) {}

RecordSession::~RecordSession() {
    segment_.reset();
    finishedSegments_.clear();
    // The split file closes once no later recording holds it.
    output_.splitFileQueue.clear();
    splitFile_.reset();
    recordedOutput_.reset();
    output_.scratchFiles.clear();
    // A save that never finished: the next save writes the output afresh.
    output_.file.Close();
}

std::unique_ptr<KeyFrameRingBuffer> RecordSession::MakeSegment(const RecordSettings& settings,
                                                               const std::string& basePath) {
    std::unique_ptr<KeyFrameRingBuffer> segment(new (std::nothrow)
                                                    KeyFrameRingBuffer(sink_, basePath, &media_));
    if (segment != nullptr) {
        segment->Init(settings);
        segment->NameRecording(recordingName_, static_cast<int>(finishedSegments_.size()));
    }
    return segment;
}

void RecordSession::Open(const RecordSettings& settings, const MediaInfo& media) {
    CAutoLock lock(&lock_);
    media_ = media;
    // Its temporary files name it, so that a killed host's recording can be
    // rebuilt, and never mixed with another recording of the same output.
    recordingName_ = {filePath_, MakeUuidString()};
    segment_ = MakeSegment(settings, filePath_);
    if (segment_ == nullptr) {
        return;
    }
    folder_ = FolderOf(filePath_);
    splitPath_ = UnusedTemporaryPath(SplitBufferTempPath(filePath_));
    if (sink_ == nullptr) {
        return;
    }
    usesSplitBuffer_ = settings.splitBuffer;
    recordMode_ = settings.recordMode;
    hasVideo_ = media_.videoStream >= 0;
    // The record trace is taken now, so that the hardware frame counts of the
    // whole recording reach its record; the trace lies beside the output file.
    output_.trace.structureLog = media_.structureLog;
    if (media_.recordTrace) {
        output_.trace.recordTrace = true;
        output_.trace.record.name = filePath_;
    }

    bool error = false;
    std::string errorText;
    if (usesSplitBuffer_ || recordMode_ == 1) {
        // Keeps what the next file can need back to its key frame, and no
        // more (AddBoundedSample).
        ClipStore::CRBAVIFile* handle = nullptr;
        sink_->CreateRingBufferFile(splitPath_, &handle, true, &error, &errorText);
        ZRecordingFile::UseBoundedBlocks(handle);
        if (handle != nullptr) {
            (void)ClipStore::RBAVISetLabel(handle,
                                           RecordingLabel(recordingName_, 0, -1, recordMode_, kKindSplit));
            ReportRingWriteError(sink_, handle);
        }
        // A split buffer that could not be created stays absent: appends and
        // the hand-over are skipped rather than given a null handle.
        splitFile_ = ZRecordingFile::MakeSharedRBAviFile(handle);
    }
    sink_->AddErrorText(error, errorText);
}

StoreResult RecordSession::ProcessSample(const RecordSettings& settings, SampleDescriptor* d,
                                         const void* data) {
    CAutoLock lock(&lock_);
    if (segment_ == nullptr || d == nullptr || sink_ == nullptr) {
        return {};
    }
    const bool video = ClipStore::IsVideoChunk(d->chunkType);
    if (video) {
        ++videoCount_;
    } else {
        ++audioCount_;
    }
    if (timingCorrectionPending_) {
        ApplyTimingCorrection(settings);
    }

    const bool triggerArrived = lastTriggered_ == 0 && output_.triggered;
    if (triggerArrived) {
        // From now on the segment counts the carried split files in what the save writes.
        segment_->SetSplitQueue(&output_.splitFileQueue);
    }
    if (splitSize_ <= 0 && (recordMode_ == 0 || triggerArrived)) {
        sizeRecountPending_ = true;
    }
    lastTriggered_ = output_.triggered ? 1 : 0;

    StoredSample carried;  // the carried split files' samples, in front of this one
    if (!video) {
        d->sampleNumber = audioCount_;
        // The split buffer keeps the audio beside its frames: a next file that
        // begins with them begins with their sound too.
        // A recording without video keeps nothing there: no next file needs it.
        if ((usesSplitBuffer_ || recordMode_ == 1) && splitFile_ != nullptr && hasVideo_) {
            (void)ZRecordingFile::AddBoundedSample(splitFile_.get(), d->stream, data, d->size, d->chunkType,
                                                   audioCount_, d->measureTime);
            ReportRingWriteError(sink_, splitFile_.get());
        }
    } else {
        d->sampleNumber = videoCount_;
        if (usesSplitBuffer_ || recordMode_ == 1) {
            if (firstSample_ && d->chunkType == ClipStore::kChunkKeyFrame) {
                // The new file starts with its own key frame.
                output_.splitFileQueue.clear();
            } else if (firstSample_) {
                // The carried split files go in front of this frame.
                if (recordMode_ != 0 && output_.triggered) {
                    for (const auto& file : output_.splitFileQueue) {
                        AddSize(splitSize_,
                                ClipStore::RBAVICalculateFileSize(file.get(), d->measureTime, true));
                    }
                }
                if (recordMode_ == 0 && settings.liveSampleTimes) {
                    for (const auto& file : output_.splitFileQueue) {
                        WORD chunkType = 0;
                        int64_t time = -1;
                        for (int index = 0; ClipStore::RBAVIGetSampleInfo(file.get(), index, &chunkType,
                                                                          &time, nullptr, nullptr);
                             ++index) {
                            carried.numbered.push_back({time, chunkType, time > 0});
                        }
                    }
                }
            }
            if (splitFile_ != nullptr) {
                (void)ZRecordingFile::AddBoundedSample(splitFile_.get(), d->stream, data, d->size,
                                                       d->chunkType, videoCount_, d->measureTime);
                ReportRingWriteError(sink_, splitFile_.get());
            }
        }
    }
    firstSample_ = false;
    StoredSample own = segment_->AddSample(settings, d, data);
    carried.Follow(std::move(own.numbered));
    StoreResult result;
    result.stored = own.stored;
    result.refused = own.refused;
    result.times = Number(carried.numbered);
    return result;
}

std::vector<SampleTime> RecordSession::Number(const std::vector<NumberedSample>& numbered) {
    std::vector<SampleTime> times;
    for (const NumberedSample& sample : numbered) {
        int32_t& number = sample.IsAudio() ? outAudioNumber_ : outVideoNumber_;
        if (sample.timed) {
            times.push_back({sample.time, sample.chunkType, number});
        }
        ++number;
    }
    return times;
}

bool RecordSession::AddEmptyVideoSample(const RecordSettings& settings, int32_t frameNumber, int32_t stream,
                                        bool* refused) {
    // Counting and the correction share the lock with the rest, so that a
    // host thread never sees them half done.
    CAutoLock lock(&lock_);
    if (segment_ == nullptr) {
        return false;
    }
    ++videoCount_;
    if (timingCorrectionPending_) {
        ApplyTimingCorrection(settings);
    }
    if ((usesSplitBuffer_ || recordMode_ == 1) && splitFile_ != nullptr) {
        (void)ZRecordingFile::AddBoundedSample(splitFile_.get(), stream, nullptr, 0, ClipStore::kChunkFrame,
                                               videoCount_, -1);
        ReportRingWriteError(sink_, splitFile_.get());
    }
    const StoredSample stored = segment_->AddEmptyVideoSample(settings, frameNumber, stream, videoCount_);
    // An empty frame takes its number; it has no time to report.
    static_cast<void>(Number(stored.numbered));
    if (refused != nullptr) {
        *refused = stored.refused;
    }
    return stored.stored;
}

void RecordSession::NoteSampleSize(int32_t size) {
    CAutoLock lock(&lock_);
    media_.maxSampleSize = std::max(media_.maxSampleSize, size);
    if (segment_ != nullptr) {
        segment_->NoteSampleSize(size);
    }
}

void RecordSession::SetHardwareFrameCounts(int32_t dropped, int32_t delivered) {
    CAutoLock lock(&lock_);
    if (output_.trace.recordTrace) {
        output_.trace.record.hwDroppedFrames = dropped;
        output_.trace.record.hwDeliveredFrames = delivered;
    }
}

int64_t RecordSession::GetRecordedDuration() {
    CAutoLock lock(&lock_);
    if (segment_ == nullptr) {
        return 0;
    }
    return segment_->GetDuration() + durationOffset_;
}

int32_t RecordSession::GetRecordedSize() {
    CAutoLock lock(&lock_);
    if (segment_ == nullptr) {
        return 0;
    }
    if (sizeRecountPending_) {
        // The headers are counted once per output file.
        AddSize(splitSize_, segment_->GetHeaderSize());
        sizeRecountPending_ = false;
    }
    int32_t total = segment_->GetSize();
    AddSize(total, splitSize_);
    return total;
}

void RecordSession::MarkTrigger(const RecordSettings& settings, bool continuing) {
    CAutoLock lock(&lock_);
    output_.triggered = true;
    if (segment_ != nullptr) {
        segment_->MarkTrigger(settings, continuing);
    }
}

void RecordSession::FinishSegment() {
    CAutoLock lock(&lock_);
    RetireSegment();
}

void RecordSession::RetireSegment() {
    if (segment_ == nullptr || !segment_->HasContent()) {
        return;
    }
    static_cast<void>(Number(segment_->EndPart()));
    durationOffset_ += segment_->GetDuration();
    AddSize(splitSize_, segment_->GetSize());
    // Closed, not removed: the files wait on disk for the save.
    segment_->CloseFiles();
    finishedSegments_.push_back(std::move(segment_));
}

void RecordSession::StartNewSegment(const RecordSettings& settings) {
    CAutoLock lock(&lock_);
    RetireSegment();
    if (segment_ == nullptr) {
        // Named after a UUID: only the first segment carries the output file's name.
        bool error = false;
        std::string errorText;
        segment_ = MakeSegment(settings, NewTemporaryBase(folder_, &error, &errorText));
        if (sink_ != nullptr) {
            sink_->AddErrorText(error, errorText);
        }
        // A pause holds the recording, not one segment: the new one starts paused.
        if (segment_ != nullptr && paused_) {
            if (!finishedSegments_.empty()) {
                segment_->ContinuePauseOf(*finishedSegments_.back());
            } else {
                segment_->Pause();
            }
        } else if (segment_ != nullptr && !finishedSegments_.empty()) {
            // A period that ran out during a pause is noticed only after the
            // resume: the first frame after it is this segment's.
            segment_->ContinueResumeOf(*finishedSegments_.back());
        }
    }
}

void RecordSession::CloseAllSegments() {
    CAutoLock lock(&lock_);
    if (segment_ != nullptr) {
        static_cast<void>(Number(segment_->EndPart()));
        segment_->CloseFiles();
    }
    for (auto& segment : finishedSegments_) {
        segment->CloseFiles();
    }
}

void RecordSession::CheckpointFiles() {
    CAutoLock lock(&lock_);
    if (segment_ != nullptr) {
        static_cast<void>(Number(segment_->EndPart()));
        segment_->Checkpoint();
    }
}

void RecordSession::HandOverSplitBuffer(RecordSession* next) {
    if (next == nullptr || next == this) {
        return;
    }
    // The only place two recordings' locks are held: the old one's first.
    CAutoLock lock(&lock_);
    CAutoLock nextLock(&next->lock_);
    if (splitFile_ == nullptr) {
        return;
    }
    if (!ClipStore::RBAVIHasKeyFrame(splitFile_.get())) {
        // Its frames depend on the key frame in the files carried into this recording.
        next->output_.splitFileQueue = output_.splitFileQueue;
    }
    // A split buffer without a frame (a recording without video) adds nothing.
    if (ClipStore::RBAVIGetSampleCount(splitFile_.get()) > 0) {
        next->output_.splitFileQueue.push_back(splitFile_);
    }
    // Each carried file names the next recording and its place in front of
    // it, so that a killed host's next file is rebuilt as its save would
    // write it; the old split buffer takes no more samples, so all it holds
    // goes to the disk now.
    if (!next->recordingName_.id.empty()) {
        size_t position = 0;
        for (const auto& carried : next->output_.splitFileQueue) {
            std::string label;
            if (ClipStore::RBAVIGetLabel(carried.get(), &label) && !label.empty()) {
                (void)ClipStore::RBAVISetLabel(carried.get(),
                                               label + CarriedIntoLine(next->recordingName_.id, position));
            }
            ++position;
        }
    }
    (void)ClipStore::RBAVIFlush(splitFile_.get());  // a failed write is told next
    ReportRingWriteError(sink_, splitFile_.get());
    splitFile_.reset();
}

void RecordSession::Pause() {
    CAutoLock lock(&lock_);
    if (segment_ == nullptr) {
        return;
    }
    if (!paused_ && (videoCount_ > 0 || audioCount_ >= 1)) {
        pauseTick_ = timeGetTime();
        pauseSampleCount_ = videoCount_ >= 1 ? videoCount_ : audioCount_;
    }
    static_cast<void>(Number(segment_->EndPart()));
    segment_->Pause();
    // Nothing reaches the set's files until the resume: what they hold goes
    // to the disk now, not a second after.
    segment_->Checkpoint();
    paused_ = true;
}

void RecordSession::Resume() {
    CAutoLock lock(&lock_);
    if (segment_ == nullptr || !paused_) {
        return;
    }
    segment_->Resume();
    timingCorrectionPending_ = true;
    paused_ = false;
}

void RecordSession::ApplyTimingCorrection(const RecordSettings& settings) {
    if (pauseTick_ != 0 && pauseSampleCount_ >= 1) {
        // Unsigned difference: correct across the wrap of timeGetTime.
        const DWORD elapsedMs = timeGetTime() - pauseTick_;
        const int64_t elapsed = static_cast<int64_t>(elapsedMs) * 1'000'000;
        const int32_t n = videoCount_ > 0 ? videoCount_ : audioCount_;
        const int64_t d = static_cast<int64_t>(n) - pauseSampleCount_;
        if (d > 0) {
            // One average sample interval of the samples since the pause stays in.
            const int64_t correction = elapsed - elapsed / d;
            durationOffset_ -= correction;
            if (segment_ != nullptr) {
                segment_->ApplyTimingCorrection(settings, correction);
            }
        }
    }
    pauseTick_ = 0;
    pauseSampleCount_ = 0;
    timingCorrectionPending_ = false;
}

void RecordSession::SubtractPausedTime(int64_t ns) {
    CAutoLock lock(&lock_);
    durationOffset_ -= ns;
    output_.excludedTime += ns;
}
