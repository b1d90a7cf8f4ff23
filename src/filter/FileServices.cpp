// The filter's side of IFileWriterServices: settings read by the engine, the
// error text collected for the host, and sample-time and progress reports.
// The file operations are in AviFileServices.cpp.
#include <cstdint>
#include <limits>
#include <new>

#include "clipstore/ClipStoreTypes.h"
#include "filter/ZFileWriterFilter.h"

void ZFileWriterFilter::AddErrorText(bool hasError, const std::string& text) {
    if (!hasError) {
        return;
    }
    // Streaming and save threads both report failures; errorLock guards the text.
    CAutoLock lock(&errorLock_);
    try {
        if (errorPending_) {
            errorText_ += "; ";
        }
        errorText_ += "File Writer: ";
        errorText_ += text;
    } catch (const std::bad_alloc&) {
        // Cleanup reports here from destructors: the text is lost, the
        // notice of the loss waits in a flag.
        NoteCleanupOutOfMemory();
    }
    errorPending_ = true;
}

void ZFileWriterFilter::NoteCleanupOutOfMemory() noexcept {
    cleanupOutOfMemory_ = true;
}

// For tests and tools that set the formats while no stream and no save runs.
MediaInfo* ZFileWriterFilter::GetMediaInfo() NO_THREAD_SAFETY_ANALYSIS {
    return &mediaInfo_;
}

int32_t ZFileWriterFilter::GetRecordMode() {
    return recordMode_;
}

int64_t ZFileWriterFilter::GetPreTriggerTime() {
    CAutoLock lock(&sampleLock_);
    if (preTriggerTime_ >= 0) {
        // Milliseconds beyond what nanoseconds can hold mean: everything.
        constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
        return preTriggerTime_ > kMaxMs ? std::numeric_limits<int64_t>::max() : preTriggerTime_ * 1'000'000;
    }
    if (ringBufferDuration_ >= 0) {
        return ringBufferDuration_;
    }
    return std::numeric_limits<int64_t>::max();
}

bool ZFileWriterFilter::UsesSplitBuffer() {
    return splitBufferFlag_ || (sizeLimitFlag_ && sizeLimit_ >= 0);
}

bool ZFileWriterFilter::HasSizeLimit() {
    return sizeLimitFlag_ && sizeLimit_ >= 0;
}

bool ZFileWriterFilter::IsDirectRecording() {
    return recordMode_ == 2 && ringBufferDuration_ == 0 && directFlag_;
}

bool ZFileWriterFilter::NextHostSampleTime(const SampleTime& sample, bool besideVideo, HostSampleTime* next) {
    CAutoLock lock(&reportLock_);
    if (sample.chunkType == ClipStore::kChunkAudio && besideVideo) {
        return false;
    }
    if (sampleTimeCallback_ == nullptr) {
        lastReportedTime_ = sample.time;
        return false;
    }
    // The host sees strictly rising times.
    next->time = lastReportedTime_ >= sample.time ? lastReportedTime_ + 1 : sample.time;
    next->number = static_cast<double>(sample.number);
    lastReportedTime_ = next->time;
    return true;
}

void ZFileWriterFilter::ResetReportedTime() {
    CAutoLock lock(&reportLock_);
    lastReportedTime_ = 0;
}

std::vector<ZFileWriterFilter::HostSampleTime> ZFileWriterFilter::HostSampleTimes(
    const std::vector<SampleTime>& times) {
    std::vector<HostSampleTime> host;
    const bool besideVideo = ReadFormats([](const MediaInfo& media) { return media.videoStream >= 0; });
    for (const SampleTime& sample : times) {
        HostSampleTime next;
        if (NextHostSampleTime(sample, besideVideo, &next)) {
            host.push_back(next);
        }
    }
    return host;
}

void ZFileWriterFilter::ReportSampleTime(int64_t /*hint*/, int64_t time, uint16_t chunkType,
                                         int32_t audioNumber, int32_t videoNumber, bool /*batched*/) {
    // The save's times go to the host at once; those of a sample being
    // recorded come back with the stored sample (HostSampleTimes).
    const int32_t number = chunkType == ClipStore::kChunkAudio ? audioNumber : videoNumber;
    const bool besideVideo = ReadFormats([](const MediaInfo& media) { return media.videoStream >= 0; });
    HostSampleTime next;
    if (NextHostSampleTime({time, chunkType, number}, besideVideo, &next)) {
        SaveWorker::CallbackGap gap(saveWorker_);
        sampleTimeCallback_.load()(&next.time, &next.number, contextA_, 0);
    }
}

HRESULT ZFileWriterFilter::ReportProgress(uint32_t done, uint32_t total) {
    if (progressCallback_ == nullptr) {
        return S_OK;
    }
    SaveWorker::CallbackGap gap(saveWorker_);
    return progressCallback_.load()(&done, &total, contextA_);
}

bool ZFileWriterFilter::IsSaveAborted() {
    return saveWorker_.IsAborted();
}

bool ZFileWriterFilter::ReportsSampleTimesLive() {
    return sampleTimesLive_;
}
