// The sample path: one AVI chunk per buffer from the multiplexer, on its
// streaming thread, under the input pin's receive lock. The chunk is stamped
// with the host's measurement time and stored before Receive returns.
#include <string>

#include "clipstore/ClipStoreTypes.h"
#include "clipstore/Riff.h"
#include "filter/ZFileWriterFilter.h"
#include "model/SampleDescriptor.h"
#include "platform/win32.h"
#include "recording/RecordSession.h"
#include "recording/StreamHeaders.h"

namespace {

// Seconds of audio in payloadBytes. The PCM formula needs whole bytes per
// sample and a rate and channel count. Formats below 8 bits (IMA and MS ADPCM
// have 4) count their blocks of samples, as their stream header does: the
// average byte rate writers give them may be far off (16,000 for 44.1 kHz
// mono IMA ADPCM, whose blocks carry 22,125 bytes a second). Others, or a
// zero field, fall back to the average byte rate, and to 0 without one.
double AudioDuration(const MediaInfo& media, int32_t payloadBytes) {
    const WAVEFORMATEX& format = media.waveFormat;
    const int bytesPerSample = format.wBitsPerSample / 8;
    if (format.nSamplesPerSec != 0 && bytesPerSample != 0 && format.nChannels != 0) {
        return static_cast<double>(payloadBytes) / format.nSamplesPerSec / bytesPerSample / format.nChannels;
    }
    if (bytesPerSample == 0) {
        const StreamUnits units = AudioStreamUnits(media);
        if (units.sampleSize != 0 && units.rate != 0) {
            return static_cast<double>(payloadBytes) / units.sampleSize * units.scale / units.rate;
        }
    }
    if (format.nAvgBytesPerSec != 0) {
        return static_cast<double>(payloadBytes) / format.nAvgBytesPerSec;
    }
    return 0.0;
}

// A measurement time on the filter's clock, for hosts that give none.
int64_t ArrivalTime() {
    return static_cast<int64_t>(GetTickCount64()) * 1'000'000;
}

}  // namespace

bool ZFileWriterFilter::IsH264KeyPicture(const BYTE* payload, LONG length) {
    if (payload == nullptr || length < 5) {
        return false;
    }
    if (payload[0] != 0 || payload[1] != 0 || payload[2] != 0 || payload[3] != 1) {
        return false;  // only a four-byte Annex B start code counts
    }
    const int nalType = payload[4] & 0x1F;
    return nalType == 5 || nalType == 7 || nalType == 8;  // IDR slice, SPS, PPS
}

namespace {

// The byte after the first start code 00 00 01 `code` in the chunk, or null.
const BYTE* AfterStartCode(const BYTE* payload, LONG length, BYTE code) {
    if (payload == nullptr) {
        return nullptr;
    }
    for (LONG i = 0; i + 4 < length; ++i) {
        if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 && payload[i + 3] == code) {
            return payload + i + 4;
        }
    }
    return nullptr;
}

}  // namespace

bool ZFileWriterFilter::IsMpeg4KeyPicture(const BYTE* payload, LONG length) {
    // vop_coding_type, the two top bits after the VOP start code: 0 = I-VOP.
    const BYTE* vop = AfterStartCode(payload, length, 0xB6);
    return vop != nullptr && (vop[0] >> 6) == 0;
}

bool ZFileWriterFilter::IsMpegVideoKeyPicture(const BYTE* payload, LONG length) {
    // Picture header: temporal_reference (10 bits), picture_coding_type (3 bits): 1 = I.
    const BYTE* picture = AfterStartCode(payload, length, 0x00);
    return picture != nullptr && picture + 1 < payload + length && ((picture[1] >> 3) & 0x07) == 1;
}

void ZFileWriterFilter::DeliverSampleTimes(std::vector<HostSampleTime>& times) {
    if (sampleTimeCallback_ == nullptr) {
        return;
    }
    for (HostSampleTime& sample : times) {
        sampleTimeCallback_.load()(&sample.time, &sample.number, contextA_, 1);
    }
}

bool ZFileWriterFilter::PostTriggerElapsed(uint64_t now) const {
    if (postTriggerStart_ == 0) {
        return false;
    }
    const uint64_t period = postTriggerTime_ > 0 ? static_cast<uint64_t>(postTriggerTime_) : 0;
    return now - postTriggerStart_ >= period;
}

void ZFileWriterFilter::CloseTriggeredPart(const RecordSettings& settings) {
    if (current_ == nullptr) {
        return;
    }
    if (recordMode_ == 1) {
        current_->SetEndedByTrigger(true);
        // Without a prepared recording the current one simply continues.
        SwitchToNextRecording();
    } else {
        current_->StartNewSegment(settings);
    }
    refusedAudio_.Clear();  // the part it belonged to has ended
    lastAddOk_ = true;
    pauseTick_ = 0;
}

ZFileWriterFilter::Chunk ZFileWriterFilter::ReadChunk(IMediaSample* sample) {
    Chunk chunk;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) {
        data = nullptr;
    }
    chunk.length = data != nullptr ? sample->GetActualDataLength() : 0;
    chunk.payload = data;
    // A buffer of the header alone or less has no chunk type: it is not recorded.
    if (chunk.length > ClipStore::Riff::kChunkHeaderSize) {
        const ClipStore::Riff::DataChunkHeader header = ClipStore::Riff::ReadDataChunkHeader(data);
        chunk.chunkType = header.chunkType;
        chunk.stream = header.stream == 1 ? 1 : 0;  // the multiplexer's second stream, else its first
        chunk.payload = data + ClipStore::Riff::kChunkHeaderSize;
    }
    chunk.payloadLength = chunk.length - ClipStore::Riff::kChunkHeaderSize;
    return chunk;
}

void ZFileWriterFilter::CountForFrameRate() {
    rateWindowFrames_ += 1;
    if (rateWindowStart_ == 0) {
        rateWindowStart_ = timeGetTime();
    }
    rateWindowLast_ = timeGetTime();
}

bool ZFileWriterFilter::AdmitChunk(const Chunk& chunk) {
    const bool video = ClipStore::IsVideoChunk(chunk.chunkType);
    if (!running_ || !lastAddOk_ || current_ == nullptr || graphPaused_) {
        if (video) {
            videoSkipped_ += 1;
        }
        return false;
    }
    return video || chunk.chunkType == ClipStore::kChunkAudio;  // not RIFF and header lists, JUNK, idx1
}

bool ZFileWriterFilter::SoundOfLastFrame(const SampleDescriptor& descriptor, int32_t payloadBytes) const {
    const MediaInfo& media = FormatsUnderSampleLock();
    const int64_t period = DeclaredFramePeriodNs(media);
    if (ClipStore::IsVideoChunk(descriptor.chunkType) || descriptor.measureTime < 0 || lastFrameTime_ < 0 ||
        period <= 0) {
        return false;
    }
    const auto half = static_cast<int64_t>(AudioDuration(media, payloadBytes) * 0.5e9);
    return descriptor.measureTime - lastFrameTime_ < period - half;  // both times >= 0: no overflow
}

bool ZFileWriterFilter::EndElapsedPostTriggerPeriod(const RecordSettings& settings) {
    if (!PostTriggerElapsed(GetTickCount64())) {
        return false;
    }
    triggerActive_ = false;
    if (settings.directRecording) {
        PauseRecording();
        autoPaused_ = true;
    } else {
        CloseTriggeredPart(settings);
    }
    postTriggerStart_ = 0;
    return true;
}

WORD ZFileWriterFilter::VideoChunkType(const Chunk& chunk) const {
    // A multiplexer labels compressed video 'dc' whatever it holds: the key
    // frames of the codecs the filter can read are told here.
    bool key = false;
    const MediaInfo& media = FormatsUnderSampleLock();
    switch (media.keyFrames) {
        case KeyFrameRule::H264:
            key = IsH264KeyPicture(chunk.payload, chunk.payloadLength);
            break;
        case KeyFrameRule::IntraOnly:
            // An empty chunk is a dropped frame and stays one.
            key = chunk.payloadLength > 0;
            break;
        case KeyFrameRule::Mpeg4Visual:
            key = IsMpeg4KeyPicture(chunk.payload, chunk.payloadLength);
            break;
        case KeyFrameRule::MpegVideo:
            key = IsMpegVideoKeyPicture(chunk.payload, chunk.payloadLength);
            break;
        case KeyFrameRule::Avc:
            key = IsAvcKeyPicture(chunk.payload, chunk.payloadLength, media.nalLengthSize);
            break;
        case KeyFrameRule::Hevc:
            key = IsHevcKeyPicture(chunk.payload, chunk.payloadLength, media.nalLengthSize);
            break;
        case KeyFrameRule::Vp8:
            key = IsVp8KeyFrame(chunk.payload, chunk.payloadLength);
            break;
        case KeyFrameRule::AsLabelled:
            return chunk.chunkType;
    }
    return key ? ClipStore::kChunkKeyFrame : ClipStore::kChunkFrame;
}

SampleDescriptor ZFileWriterFilter::DescribeChunk(IMediaSample* sample, const Chunk& chunk) const {
    // Every field starts at zero: a graph without seeking leaves the
    // position at 0 rather than undefined.
    SampleDescriptor descriptor;
    descriptor.size = chunk.payloadLength;
    descriptor.stream = chunk.stream;
    descriptor.chunkType = ClipStore::IsVideoChunk(chunk.chunkType) ? VideoChunkType(chunk) : chunk.chunkType;
    descriptor.inRingBuffer = false;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) {
        descriptor.startTime = start;
        descriptor.endTime = stop;
    }
    if (upstreamSeeking_ != nullptr) {
        LONGLONG current = 0;
        LONGLONG last = 0;
        if (SUCCEEDED(upstreamSeeking_->GetPositions(&current, &last))) {
            descriptor.startTime = current;
            descriptor.endTime = last;
        }
        LONGLONG position = 0;
        if (SUCCEEDED(upstreamSeeking_->GetCurrentPosition(&position))) {
            descriptor.position = position;
        }
    }
    return descriptor;
}

void ZFileWriterFilter::StampAudio(SampleDescriptor& descriptor) {
    descriptor.frameNumber = audioChunks_;
    audioChunks_ += 1;
    const auto t = static_cast<int64_t>(audioTime_ * 10'000'000.0);
    descriptor.measureTime = -1;
    if (contextB_ != nullptr && measureTimeCallback_ != nullptr) {
        measureTimeCallback_.load()(t, contextB_, &descriptor.measureTime, false);
    } else {
        descriptor.measureTime = ArrivalTime();
    }
    descriptor.startTime = t;
    descriptor.position = t;
    const double duration = AudioDuration(FormatsUnderSampleLock(), descriptor.size);
    descriptor.endTime = t + static_cast<int64_t>(duration * 10'000'000.0);
    audioTime_ += duration;
}

void ZFileWriterFilter::UpdateFrameRate() {
    if (rateWindowStart_ == 0 || rateWindowLast_ == 0) {
        return;
    }
    const uint32_t span = rateWindowLast_ - rateWindowStart_;
    if (span > 1000) {
        frameRate_ = static_cast<float>(static_cast<double>(rateWindowFrames_) / span) * 1000.0f;
        rateWindowFrames_ = 0;
        rateWindowStart_ = timeGetTime();
    }
}

ZFileWriterFilter::FrameCounts ZFileWriterFilter::ReadFrameCounter() {
    FrameCounts counts;
    if (frameCounterCallback_ == nullptr) {
        return counts;
    }
    frameCounterCallback_.load()(contextB_, &counts.dropped, &counts.delivered);
    if (counterRebasePending_) {
        // Frames turned away before this one were no recording's to lose:
        // the gap count starts here.
        deliveredBase_ = counts.delivered;
        droppedBase_ = counts.dropped;
        videoSkipped_ = 0;
        videoWritten_ = 0;
        counterRebasePending_ = false;
    }
    counts.delivered -= deliveredBase_;
    counts.dropped -= droppedBase_;
    // The rebased count numbers the first frame 0; the record keeps how many
    // frames were delivered, this one included, so that a recording without
    // loss shows as many as it stored.
    current_->SetHardwareFrameCounts(counts.dropped, counts.delivered + 1);
    return counts;
}

void ZFileWriterFilter::UpdateDropLevel(int32_t dropped) {
    // The drop level rises while the source drops more than the gaps filled
    // in can explain, and falls after each 100 clean chunks.
    if (dropped > insertedFrames_ + 2) {
        goodFrameRun_ = 0;
        if (dropLevel_ < 30) {
            dropLevel_ += 1;
        }
        return;
    }
    goodFrameRun_ += 1;
    if (goodFrameRun_ >= 100) {
        goodFrameRun_ = 0;
        if (dropLevel_ > 0) {
            dropLevel_ -= 1;
        }
    }
}

void ZFileWriterFilter::StampVideo(SampleDescriptor& descriptor) {
    UpdateFrameRate();
    const FrameCounts counts = ReadFrameCounter();
    UpdateDropLevel(counts.dropped);
    const auto frameNumber = static_cast<int32_t>(static_cast<int64_t>(counts.dropped) + counts.delivered);
    descriptor.frameNumber = frameNumber;
    descriptor.measureTime = -1;
    if (contextB_ != nullptr && measureTimeCallback_ != nullptr) {
        measureTimeCallback_.load()(frameNumber, contextB_, &descriptor.measureTime, true);
    } else {
        descriptor.measureTime = ArrivalTime();
    }
}

void ZFileWriterFilter::FillDroppedFrames(const RecordSettings& settings, int32_t frameNumber,
                                          int32_t stream) {
    // frameNumber counts from 0 (the first frame rebases the counter), so it
    // is also the number of frames before this one.
    // A counter that jumps further than a source can lose (a host fault)
    // would stall this thread writing empty frames until the disk is full:
    // such a jump is not filled in, the frame goes on at its place, and the
    // host hears why.
    constexpr int64_t kLargestGap = 90'000;  // an hour of frames at 25 fps
    const int64_t gap = static_cast<int64_t>(frameNumber) - videoWritten_ - videoSkipped_;
    if (gap > kLargestGap) {
        videoSkipped_ += static_cast<int32_t>(gap);
        AddErrorText(true, "The frame counter reported " + std::to_string(gap) +
                               " missing frames at once; they were not filled in.");
    }
    int32_t added = 0;
    while (lastAddOk_ && static_cast<int64_t>(videoWritten_) + videoSkipped_ < frameNumber) {
        bool refused = false;
        const bool stored = current_->AddEmptyVideoSample(settings, videoWritten_ + 1, stream, &refused);
        if (refused) {
            break;  // a disk that refuses writes: the frames are filled in once it takes them
        }
        lastAddOk_ = stored;
        videoWritten_ += 1;
        added += 1;
    }
    insertedFrames_ += added;
}

std::vector<ZFileWriterFilter::HostSampleTime> ZFileWriterFilter::StoreSample(const RecordSettings& settings,
                                                                              SampleDescriptor& descriptor,
                                                                              const BYTE* payload) {
    const bool video = ClipStore::IsVideoChunk(descriptor.chunkType);
    if (descriptor.measureTime < 0) {
        if (video) {
            // The host left this frame out: it arrived, so no gap is filled for it.
            videoSkipped_ += 1;
        }
        return {};
    }
    std::vector<SampleTime> times;
    const bool refusedWritten = WriteRefusedAudio(settings, &times);
    const int silentByte = video ? -1 : SilentAudioByte(FormatsUnderSampleLock());
    if (!video && !refusedWritten) {
        // Behind audio still held: it keeps its place in the line.
        (void)refusedAudio_.Hold(descriptor, payload, silentByte);
        return HostSampleTimes(times);
    }
    const SampleDescriptor refused = descriptor;
    StoreResult result = current_->ProcessSample(settings, &descriptor, payload);
    // A sample the disk refused ends nothing: the recording goes on once the
    // disk takes writes again, a refused frame is filled in as dropped, and
    // refused audio is held and written then.
    lastAddOk_ = result.stored || result.refused;
    if (result.stored && video) {
        videoWritten_ += 1;
        lastFrameTime_ = descriptor.measureTime;
    }
    if (result.refused && !video) {
        (void)refusedAudio_.Hold(refused, payload, silentByte);
    }
    times.insert(times.end(), result.times.begin(), result.times.end());
    return HostSampleTimes(times);
}

bool ZFileWriterFilter::WriteRefusedAudio(const RecordSettings& settings, std::vector<SampleTime>* times) {
    // A few at a time: after a long gap the held audio goes out over the next
    // samples, at many times its own rate, instead of stalling this one.
    constexpr int kPerSample = 64;
    for (int written = 0; !refusedAudio_.Empty(); ++written) {
        if (written == kPerSample) {
            return false;
        }
        SampleDescriptor held = refusedAudio_.Front();
        const StoreResult result = current_->ProcessSample(settings, &held, refusedAudio_.FrontPayload());
        if (result.refused) {
            return false;  // the disk is still full
        }
        refusedAudio_.PopFront();
        times->insert(times->end(), result.times.begin(), result.times.end());
        if (!result.stored) {
            refusedAudio_.Clear();  // the file ended: nothing more goes into it
        }
    }
    return true;
}

void ZFileWriterFilter::HandleSample(IMediaSample* sample) {
    handledSamples_.fetch_add(1);
    if (sample == nullptr) {
        return;
    }

    SampleOutcome outcome;
    {
        CAutoLock lock(&sampleLock_);
        const Chunk chunk = ReadChunk(sample);
        if (ClipStore::IsVideoChunk(chunk.chunkType)) {
            // Every video chunk counts for the frame rate, recorded or not.
            CountForFrameRate();
        }
        if (!AdmitChunk(chunk)) {
            return;
        }
        // The host's settings, once for the whole sample.
        const RecordSettings settings = ReadRecordSettings(*this);

        SampleDescriptor descriptor = DescribeChunk(sample, chunk);
        if (ClipStore::IsVideoChunk(descriptor.chunkType)) {
            StampVideo(descriptor);
            FillDroppedFrames(settings, descriptor.frameNumber, descriptor.stream);
        } else {
            StampAudio(descriptor);
        }
        // The period ends before the sample that reaches its end: that sample
        // and everything after it belong to the next part, so audio and video
        // of a part end together whichever of them comes first. The frames
        // the camera dropped before it are the ending part's, and so is an
        // audio chunk that plays mostly while the part's last frame is shown.
        outcome.postTriggerElapsed =
            !SoundOfLastFrame(descriptor, chunk.payloadLength) && EndElapsedPostTriggerPeriod(settings);
        if (largestChunk_ < chunk.length) {
            current_->NoteSampleSize(chunk.length);
            largestChunk_ = chunk.length;
        }
        outcome.sampleTimes = StoreSample(settings, descriptor, chunk.payload);

        outcome.recordedSeconds = static_cast<double>(current_->GetRecordedDuration() / 1'000'000'000);
        outcome.sizeLimitReached = sizeLimitFlag_ && sizeLimit_ >= 0 && current_ != nullptr &&
                                   current_->GetRecordedSize() >= sizeLimit_;
    }
    NotifyAfterSample(outcome);
}

void ZFileWriterFilter::NotifyAfterSample(SampleOutcome& outcome) {
    // The host hears of the sample after sampleLock is released.
    DeliverErrorText(false, std::string());
    DeliverSampleTimes(outcome.sampleTimes);
    if (durationCallback_ != nullptr) {
        durationCallback_.load()(&outcome.recordedSeconds, contextA_);
    }
    if (notifyCallback_ != nullptr) {
        if (outcome.postTriggerElapsed) {
            NotifyStatus(FW_S_POSTTRIGGER_ELAPSED);
        }
        if (outcome.sizeLimitReached) {
            NotifyStatus(FW_S_SIZE_LIMIT_REACHED);
        }
    }
}

void ZFileWriterFilter::NotifyStatus(HRESULT code) {
    if (notifyCallback_ == nullptr) {
        return;
    }
    BSTR text = SysAllocString(OLESTR(""));
    notifyCallback_.load()(0, code, text, contextA_);
    SysFreeString(text);
}
