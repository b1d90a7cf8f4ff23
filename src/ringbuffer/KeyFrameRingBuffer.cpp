#include "ringbuffer/KeyFrameRingBuffer.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

#include "clipstore/RingBufferFile.h"
#include "model/MediaInfo.h"
#include "model/RecordingSink.h"
#include "model/SampleDescriptor.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

// time - period without overflow; an unlimited period (INT64_MAX) reaches
// back before any sample.
int64_t TimeBefore(int64_t time, int64_t period) {
    if (period > 0 && time < std::numeric_limits<int64_t>::min() + period) {
        return std::numeric_limits<int64_t>::min();
    }
    return time - period;
}

}  // namespace

KeyFrameRingBuffer::KeyFrameRingBuffer(IRecordingSink* sink, std::string basePath, const MediaInfo* media)
    : sink_(sink), media_(media), basePath_(std::move(basePath)) {}

KeyFrameRingBuffer::~KeyFrameRingBuffer() {
    // The set discards its own files.
    currentSet_.reset();
    if (keyFrameFile_ != nullptr && sink_ != nullptr) {
        sink_->CloseRingBufferFile(&keyFrameFile_);
    }
    finishedSets_.clear();
}

void KeyFrameRingBuffer::NameRecording(const RecordingName& name, int segment) {
    recordingName_ = name;
    segmentIndex_ = segment;
    if (currentSet_ != nullptr) {
        currentSet_->NameRecording(recordingName_, segmentIndex_, static_cast<int>(finishedSets_.size()));
    }
    LabelKeyFrameFile();
}

void KeyFrameRingBuffer::LabelKeyFrameFile() {
    if (keyFrameFile_ == nullptr || recordingName_.output.empty()) {
        return;
    }
    // No set yet: what a pause keeps belongs to the set that takes it over,
    // and a pause that never ends keeps nothing a save would write.
    (void)ClipStore::RBAVISetLabel(
        keyFrameFile_, RecordingLabel(recordingName_, segmentIndex_, -1, recordMode_, kKindPause));
    ReportRingWriteError(sink_, keyFrameFile_);
}

void KeyFrameRingBuffer::Init(const RecordSettings& settings) {
    if (sink_ == nullptr) {
        return;
    }
    currentSet_.reset(new (std::nothrow) RingBufferFileSet(sink_, basePath_, media_));
    if (currentSet_ == nullptr) {
        return;
    }
    currentSet_->Open(settings);
    recordMode_ = settings.recordMode;
    folder_ = FolderOf(basePath_);
    keyFramePath_ = UnusedTemporaryPath(KeyFrameTempPath(basePath_));

    bool error = false;
    std::string errorText;
    CreateKeyFrameFile(&error, &errorText);
    sink_->AddErrorText(error, errorText);
}

void KeyFrameRingBuffer::CreateKeyFrameFile(bool* error, std::string* errorText) {
    sink_->CloseRingBufferFile(&keyFrameFile_);
    asideHoldsVideo_ = false;
    // The key-frame file keeps a pause's samples from its last key frame on
    // (KeepAside, AddBoundedSample).
    sink_->CreateRingBufferFile(keyFramePath_, &keyFrameFile_, true, error, errorText);
    ZRecordingFile::UseBoundedBlocks(keyFrameFile_);
    LabelKeyFrameFile();
}

void KeyFrameRingBuffer::KeepAside(const RecordSettings& settings, SampleDescriptor* d, const void* data) {
    asideSincePause_ = true;
    const bool video = ClipStore::IsVideoChunk(d->chunkType);
    if (!video && media_ != nullptr && media_->videoStream < 0) {
        // Without video nothing after the pause depends on what it kept: a
        // save writes none of it, however long the pause.
        lastAsideTime_ = std::max(lastAsideTime_, d->measureTime);
        return;
    }
    if (d->chunkType == ClipStore::kChunkKeyFrame && (settings.directRecording || asideHoldsVideo_)) {
        // What the first frames after the hold need begins here. The frames
        // before it go, and the sound of their stretch with them: the content
        // before the pause ends where the pause began, so that sound would
        // fill a stretch that has no picture. Only a chunk that began after
        // the last of those frames stays: it plays over the key frame's
        // start. Before the pause's first frame the sound stays: it joins
        // the content before the pause.
        bool error = false;
        std::string errorText;
        CreateKeyFrameFile(&error, &errorText);
        sink_->AddErrorText(error, errorText);
        if (keyFrameFile_ != nullptr && lastAsideAudio_.first.measureTime >= 0 &&
            lastAsideAudio_.first.measureTime <= d->measureTime) {
            const auto& [audio, bytes] = lastAsideAudio_;
            (void)ZRecordingFile::AddBoundedSample(
                keyFrameFile_, audio.stream, bytes.empty() ? nullptr : bytes.data(),
                static_cast<int>(bytes.size()), audio.chunkType, audio.sampleNumber, audio.measureTime);
        }
        asideAudioPending_ = false;
    }
    if (video && asideAudioPending_ && keyFrameFile_ != nullptr && lastAsideAudio_.first.measureTime >= 0) {
        // The chunk held back through a stall plays over this frame's start.
        const auto& [audio, bytes] = lastAsideAudio_;
        (void)ZRecordingFile::AddBoundedSample(
            keyFrameFile_, audio.stream, bytes.empty() ? nullptr : bytes.data(),
            static_cast<int>(bytes.size()), audio.chunkType, audio.sampleNumber, audio.measureTime);
    }
    asideAudioPending_ = false;
    lastAsideAudio_.first.measureTime = -1;
    if (!video) {
        const char* from = static_cast<const char*>(data);
        lastAsideAudio_.first = *d;
        lastAsideAudio_.second.assign(from, from + (from != nullptr ? std::max(d->size, 0) : 0));
        if (!asideHoldsVideo_ && BeyondJoining(d->measureTime)) {
            // The camera sends no frame while its sound goes on: no frame
            // still to come can join the content before the pause, so of the
            // sound kept aside a save could use only the chunk that plays
            // over the next frame's start. Only the latest is held, in memory.
            if (ClipStore::RBAVIGetSampleCount(keyFrameFile_) > 0) {
                bool error = false;
                std::string errorText;
                CreateKeyFrameFile(&error, &errorText);
                sink_->AddErrorText(error, errorText);
            }
            asideAudioPending_ = true;
            lastAsideTime_ = std::max(lastAsideTime_, d->measureTime);
            return;
        }
    }
    if (keyFrameFile_ != nullptr) {
        (void)ZRecordingFile::AddBoundedSample(keyFrameFile_, d->stream, data, d->size, d->chunkType,
                                               d->sampleNumber, d->measureTime);
        ReportRingWriteError(sink_, keyFrameFile_);
        asideHoldsVideo_ = asideHoldsVideo_ || video;
    }
    lastAsideTime_ = std::max(lastAsideTime_, d->measureTime);
}

bool KeyFrameRingBuffer::BeyondJoining(int64_t time) const {
    // Frames the camera delays arrive within a few intervals; a second
    // bounds what a pause keeps of a stall, whatever the rate.
    const int64_t period = media_ != nullptr ? DeclaredFramePeriodNs(*media_) : 0;
    const int64_t window = std::max<int64_t>(1'000'000'000, 3 * period);
    return time >= 0 && (lastLiveFrameTime_ < 0 || time - lastLiveFrameTime_ > window);
}

void KeyFrameRingBuffer::NoteLive(const SampleDescriptor& d, bool stored) {
    const bool video = ClipStore::IsVideoChunk(d.chunkType);
    liveVideo_ = liveVideo_ || (stored && video);
    if (!stored || d.measureTime < 0) {
        return;
    }
    if (video) {
        lastLiveFrameTime_ = d.measureTime;
        liveEmpties_ = 0;
    } else {
        // The sample path gives audio its length in 100 ns units.
        liveSoundEnd_ =
            std::max(liveSoundEnd_, d.measureTime + std::max<int64_t>(d.endTime - d.startTime, 0) * 100);
    }
}

bool KeyFrameRingBuffer::DueWithinLiveSound() const {
    const int64_t period = media_ != nullptr ? DeclaredFramePeriodNs(*media_) : 0;
    if (period <= 0 || lastLiveFrameTime_ < 0 || liveSoundEnd_ < 0) {
        return false;
    }
    // The dropped frame's stretch lies mostly within the sound the current
    // set took.
    const int64_t due = lastLiveFrameTime_ + period * (liveEmpties_ + 1);
    return due + period / 2 <= liveSoundEnd_;
}

bool KeyFrameRingBuffer::SoundOfLastFrame(const SampleDescriptor& d) const {
    const int64_t period = media_ != nullptr ? DeclaredFramePeriodNs(*media_) : 0;
    if (ClipStore::IsVideoChunk(d.chunkType) || d.measureTime < 0 || lastLiveFrameTime_ < 0 || period <= 0 ||
        media_->videoStream < 0) {
        return false;
    }
    // The sample path gives audio its length in 100 ns units.
    const int64_t half = std::max<int64_t>(d.endTime - d.startTime, 0) * 50;
    return d.measureTime < lastLiveFrameTime_ + period - half;
}

void KeyFrameRingBuffer::KeepEarlyDropsAside(int64_t firstFrameTime) {
    const int64_t period = media_ != nullptr ? DeclaredFramePeriodNs(*media_) : 0;
    if (period <= 0 || lastAsideTime_ < 0 || firstFrameTime < 0) {
        return;
    }
    // The held dropped frames come just before the first frame, one frame
    // interval each: the k-th from the end was due k intervals before it.
    int64_t drops = 0;
    for (const auto& [held, bytes] : heldAudio_) {
        drops += held.measureTime < 0 && ClipStore::IsVideoChunk(held.chunkType) ? 1 : 0;
    }
    int64_t before = drops;
    for (auto it = heldAudio_.begin(); it != heldAudio_.end();) {
        const bool drop = it->first.measureTime < 0 && ClipStore::IsVideoChunk(it->first.chunkType);
        if (!drop) {
            ++it;
            continue;
        }
        const int64_t due = firstFrameTime - std::min(before, firstFrameTime / period) * period;
        --before;
        if (due > lastAsideTime_) {
            break;  // this one and the later ones were due after the resume
        }
        if (keyFrameFile_ != nullptr) {
            (void)ZRecordingFile::AddBoundedSample(keyFrameFile_, it->first.stream, nullptr, 0,
                                                   ClipStore::kChunkFrame, it->first.sampleNumber, -1);
            ReportRingWriteError(sink_, keyFrameFile_);
            asideHoldsVideo_ = true;
        }
        it = heldAudio_.erase(it);
    }
}

void KeyFrameRingBuffer::AddToSize(int64_t kib) {
    int64_t total = static_cast<int64_t>(size_) + kib;
    size_ = static_cast<int32_t>(std::clamp<int64_t>(total, 0, std::numeric_limits<int32_t>::max()));
}

StoredSample KeyFrameRingBuffer::AddSample(const RecordSettings& settings, SampleDescriptor* d,
                                           const void* data) {
    StoredSample stored;
    if (currentSet_ == nullptr || sink_ == nullptr || d == nullptr) {
        return stored;
    }
    const bool ringPhase = recordMode_ >= 1 && !triggered_;
    if (paused_ && !asideSincePause_ && SoundOfLastFrame(*d)) {
        // Audio that plays mostly while the last frame before the pause is
        // shown ends the content before the pause with that frame.
        StoreLive(settings, d, data, stored);
        return stored;
    }
    // Direct recording stores nothing before its first trigger; like a
    // pause, it keeps the group of pictures in progress aside.
    if (paused_ || (ringPhase && settings.directRecording)) {
        if (!ringPhase && triggerMarked_) {
            // A pause right after a trigger: the saved stretch still begins
            // before the trigger, not before the resume.
            FixSaveStart(settings, d->measureTime);
            if (saveStartTime_ >= 0) {
                currentSet_->NoteSaveStart(saveStartTime_);
            }
        }
        // Kept aside for the first frames after the pause; no file set sees it.
        KeepAside(settings, d, data);
        stored.stored = true;
        return stored;
    }
    const bool video = ClipStore::IsVideoChunk(d->chunkType);
    if (resumed_ && !video && media_ != nullptr && media_->videoStream >= 0 &&
        heldAudio_.size() < kMaxHeldAudio) {
        // Audio between the resume and its first frame goes where that frame
        // goes: behind the pause's frames, or on in the current set.
        const char* bytes = static_cast<const char*>(data);
        heldAudio_.push_back(
            {*d, std::vector<char>(bytes, bytes + (data != nullptr ? std::max(d->size, 0) : 0))});
        stored.stored = true;
        return stored;
    }

    if (resumed_ && (video || heldAudio_.size() >= kMaxHeldAudio)) {
        bool error = false;
        std::string errorText;
        if (video) {
            KeepEarlyDropsAside(d->measureTime);
        }
        if (d->chunkType == ClipStore::kChunkKeyFrame || !video) {
            // The pause's content is not needed: the audio since the resume
            // goes on in the current set, then the key-frame file starts afresh.
            if (video) {
                OpenAtKeyFrame(d->measureTime);
                openingSettings_ = settings;
            }
            stored.Follow(FlushHeldAudio(settings));
            CreateKeyFrameFile(&error, &errorText);
            if (pendingCorrection_ > 0) {
                currentSet_->AddPauseDuration(pendingCorrection_);
                pendingCorrection_ = 0;
            }
        } else if (ringPhase) {
            // Still waiting for the trigger: the frames this one depends on
            // join the ring-buffer content in arrival order, and so does the
            // sound the key-frame file kept before them.
            currentSet_->AppendToRingFile(keyFrameFile_);
            stored.Follow(FlushHeldAudio(settings));
            CreateKeyFrameFile(&error, &errorText);
        } else {
            // This frame depends on one kept during the pause: a set of its
            // own writes the key-frame file in front of it.
            AddToSize(ClipStore::RBAVICalculateFileSize(keyFrameFile_, d->measureTime, true));
            if (recordMode_ == 0 && settings.liveSampleTimes) {
                // The pause's content goes out in front of this frame.
                WORD chunkType = 0;
                int64_t time = -1;
                for (int index = 0;
                     ClipStore::RBAVIGetSampleInfo(keyFrameFile_, index, &chunkType, &time, nullptr, nullptr);
                     ++index) {
                    stored.numbered.push_back({time, chunkType, time > 0});
                }
            }
            // The audio since the resume follows the pause's content.
            for (auto& [held, bytes] : heldAudio_) {
                (void)ZRecordingFile::AddBoundedSample(
                    keyFrameFile_, held.stream, bytes.empty() ? nullptr : bytes.data(),
                    static_cast<int>(bytes.size()), held.chunkType, held.sampleNumber, held.measureTime);
            }
            ReportRingWriteError(sink_, keyFrameFile_);
            heldAudio_.clear();
            FinishCurrentSet();
            const std::string base = NewTemporaryBase(folder_, &error, &errorText);
            if (currentSet_ == nullptr) {
                currentSet_.reset(new (std::nothrow) RingBufferFileSet(sink_, base, media_));
                if (currentSet_ == nullptr) {
                    resumed_ = false;
                    sink_->AddErrorText(error, errorText);
                    stored.stored = false;
                    return stored;
                }
                currentSet_->Open(settings);
                if (!recordingName_.output.empty()) {
                    currentSet_->NameRecording(recordingName_, segmentIndex_,
                                               static_cast<int>(finishedSets_.size()));
                }
            }
            // A key-frame file that could not be created has nothing to hand over.
            if (keyFrameFile_ != nullptr) {
                currentSet_->AdoptKeyFrameFile(keyFrameFile_, keyFramePath_);
                keyFrameFile_ = nullptr;
            }
            keyFramePath_ = UnusedTemporaryPath(KeyFrameTempPath(base));
            CreateKeyFrameFile(&error, &errorText);
        }
        resumed_ = false;
        sink_->AddErrorText(error, errorText);
    }

    if (!ringPhase) {
        FixSaveStart(settings, d->measureTime);
        if (firstDirectTime_ < 1) {
            firstDirectTime_ = d->measureTime;
        }
        duration_ = d->measureTime - firstDirectTime_ + durationOffset_;
    } else if (firstRingTime_ < 0) {
        firstRingTime_ = d->measureTime;
    }

    if (openingChunk_.first.measureTime >= 0 && !video) {
        stored.Follow(PlaceOpeningChunk(settings, *d));
    }

    if (prevTriggered_ != triggered_ && settings.sizeLimit) {
        RecountSizeAtTrigger(saveStartTime_, settings.preTriggerTime);
    }
    prevTriggered_ = triggered_;

    if (saveStartTime_ >= 0) {
        currentSet_->NoteSaveStart(saveStartTime_);
    }
    StoreLive(settings, d, data, stored);
    return stored;
}

void KeyFrameRingBuffer::StoreLive(const RecordSettings& settings, SampleDescriptor* d, const void* data,
                                   StoredSample& stored) {
    StoredSample own = currentSet_->AddSample(settings, d, data, triggered_);
    NoteLive(*d, own.stored);
    stored.stored = own.stored;
    stored.refused = own.refused;
    stored.Follow(std::move(own.numbered));
}

void KeyFrameRingBuffer::FixSaveStart(const RecordSettings& settings, int64_t time) {
    if (saveStartTime_ < 0 && triggerMarked_) {
        const int64_t pre = continuing_ ? 0 : settings.preTriggerTime;
        saveStartTime_ = std::max(TimeBefore(time, pre), firstRingTime_);
        triggerMarked_ = false;
    }
    if (durationOffset_ < 0) {
        durationOffset_ = saveStartTime_ >= 0 ? time - saveStartTime_ : 0;
    }
}

StoredSample KeyFrameRingBuffer::AddEmptyVideoSample(const RecordSettings& settings, int32_t frameNumber,
                                                     int32_t stream, int32_t sampleNumber) {
    StoredSample stored;
    if (currentSet_ == nullptr) {
        return stored;
    }
    const bool held =
        paused_ || (sink_ != nullptr && settings.directRecording && recordMode_ >= 1 && !triggered_);
    if (!held && resumed_ && heldAudio_.size() < kMaxHeldAudio) {
        // A dropped frame between the resume and its first frame goes where
        // that frame goes, like the audio.
        SampleDescriptor d{};
        d.stream = stream;
        d.chunkType = ClipStore::kChunkFrame;
        d.measureTime = -1;
        d.sampleNumber = sampleNumber;
        d.frameNumber = frameNumber;
        heldAudio_.push_back({d, {}});
        stored.stored = true;
        return stored;
    }
    if (!held || (paused_ && !asideSincePause_ && liveVideo_) ||
        (!asideHoldsVideo_ && DueWithinLiveSound())) {
        // The camera's counter tells a drop with the next frame. Told by the
        // first sample after a pause began, or after a period ended, the
        // dropped frame may have been due before the hold: it ends the
        // content before it, whose sound covers its stretch. Once a frame
        // came during the hold, a drop told later is one of the hold's.
        StoredSample own = currentSet_->AddEmptyVideoSample(frameNumber, stream, sampleNumber);
        liveVideo_ = liveVideo_ || own.stored;
        liveEmpties_ += own.stored && lastLiveFrameTime_ >= 0 ? 1 : 0;
        return own;
    }
    if (keyFrameFile_ != nullptr) {
        (void)ZRecordingFile::AddBoundedSample(keyFrameFile_, stream, nullptr, 0, ClipStore::kChunkFrame,
                                               sampleNumber, -1);
        ReportRingWriteError(sink_, keyFrameFile_);
        asideHoldsVideo_ = true;
    }
    stored.stored = true;
    return stored;
}

// Of the sound kept aside just before the key frame and the sound held
// since the resume, the last chunk that began by the part's start (the key
// frame's, or the first dropped frame's told with it) plays over it and
// opens the part; the chunks before it played while nothing was
// recorded and stay out. Where no later chunk came yet, the next one tells
// whether that chunk ended where the key frame begins.
void KeyFrameRingBuffer::OpenAtKeyFrame(int64_t keyFrameTime) {
    auto timedAudio = [](const HeldSample& held) {
        return !ClipStore::IsVideoChunk(held.first.chunkType) && held.first.measureTime >= 0;
    };
    // Dropped frames still held were due after the resume, one frame
    // interval each before the key frame: the part opens with the first,
    // where the file keeps them. A file that waits for its first key frame
    // leaves out the empty frames before it.
    const int64_t period = media_ != nullptr ? DeclaredFramePeriodNs(*media_) : 0;
    const bool keepsDrops = liveVideo_ || !finishedSets_.empty() ||
                            (media_ != nullptr && media_->keyFrames == KeyFrameRule::AsLabelled);
    const auto drops =
        !keepsDrops ? 0 : std::count_if(heldAudio_.begin(), heldAudio_.end(), [](const HeldSample& held) {
            return ClipStore::IsVideoChunk(held.first.chunkType) && held.first.measureTime < 0;
        });
    const int64_t time =
        keyFrameTime - std::min<int64_t>(drops, period > 0 ? keyFrameTime / period : 0) * period;
    auto over = heldAudio_.end();
    for (auto it = heldAudio_.begin(); it != heldAudio_.end(); ++it) {
        if (timedAudio(*it) && it->first.measureTime <= time) {
            over = it;
        }
    }
    if (over == heldAudio_.end() && lastAsideAudio_.first.measureTime >= 0 &&
        lastAsideAudio_.first.measureTime <= time) {
        over = heldAudio_.insert(heldAudio_.begin(), lastAsideAudio_);
    }
    lastAsideAudio_.first.measureTime = -1;
    if (over == heldAudio_.end()) {
        return;
    }
    const auto kept = std::remove_if(heldAudio_.begin(), over, timedAudio);
    over = heldAudio_.erase(kept, over);
    if (std::none_of(std::next(over), heldAudio_.end(), timedAudio)) {
        openingChunk_ = std::move(*over);
        openingFrameTime_ = time;
        heldAudio_.erase(over);
    }
}

std::vector<NumberedSample> KeyFrameRingBuffer::PlaceOpeningChunk(const RecordSettings& settings,
                                                                  const SampleDescriptor& d) {
    HeldSample opening = std::move(openingChunk_);
    openingChunk_.first.measureTime = -1;
    if (d.measureTime >= 0 && d.measureTime <= openingFrameTime_) {
        return {};
    }
    return currentSet_
        ->AddSample(settings, &opening.first, opening.second.empty() ? nullptr : opening.second.data(),
                    triggered_)
        .numbered;
}

std::vector<NumberedSample> KeyFrameRingBuffer::EndPart() {
    if (openingChunk_.first.measureTime < 0 || currentSet_ == nullptr) {
        return {};
    }
    HeldSample opening = std::move(openingChunk_);
    openingChunk_.first.measureTime = -1;
    // No later chunk tells where this one ended: its own length does, where
    // the sample path gave one (100 ns units). A chunk that ends by the
    // part's first frame played before it; any other plays over it.
    constexpr int64_t kStampSlackNs = 100'000;
    const int64_t length = std::max<int64_t>(opening.first.endTime - opening.first.startTime, 0) * 100;
    if (length > 0 && opening.first.measureTime + length <= openingFrameTime_ + kStampSlackNs) {
        return {};
    }
    return currentSet_
        ->AddSample(openingSettings_, &opening.first,
                    opening.second.empty() ? nullptr : opening.second.data(), triggered_)
        .numbered;
}

std::vector<NumberedSample> KeyFrameRingBuffer::FlushHeldAudio(const RecordSettings& settings) {
    std::vector<HeldSample> held;
    held.swap(heldAudio_);
    StoredSample flushed;
    for (auto& [d, bytes] : held) {
        if (d.measureTime < 0 && ClipStore::IsVideoChunk(d.chunkType)) {
            flushed.Follow(
                currentSet_->AddEmptyVideoSample(d.frameNumber, d.stream, d.sampleNumber).numbered);
        } else {
            flushed.Follow(
                currentSet_->AddSample(settings, &d, bytes.empty() ? nullptr : bytes.data(), triggered_)
                    .numbered);
        }
    }
    return std::move(flushed.numbered);
}

void KeyFrameRingBuffer::ApplyTimingCorrection(const RecordSettings& settings, int64_t ns) {
    if (sink_ == nullptr || currentSet_ == nullptr) {
        return;
    }
    if (settings.directRecording) {
        currentSet_->AddPauseDuration(ns);
    } else {
        // Applied by the first video frame after the pause, if it starts a
        // new key-frame sequence.
        pendingCorrection_ = ns;
    }
}

void KeyFrameRingBuffer::NoteSampleSize(int32_t size) {
    if (currentSet_ != nullptr) {
        currentSet_->NoteSampleSize(size);
    }
}

void KeyFrameRingBuffer::Pause() {
    if (!paused_) {
        asideSincePause_ = false;
    }
    paused_ = true;
    lastAsideAudio_.first.measureTime = -1;  // nothing kept aside of this pause yet
    asideAudioPending_ = false;
    openingChunk_.first.measureTime = -1;  // EndPart placed it before the pause, or it went
}

void KeyFrameRingBuffer::ContinuePauseOf(KeyFrameRingBuffer& earlier) {
    paused_ = true;
    if (!earlier.paused_) {
        return;
    }
    // The earlier segment gets this one's empty file: it saves no pause content.
    SwapKeptAside(earlier);
}

void KeyFrameRingBuffer::ContinueResumeOf(KeyFrameRingBuffer& earlier) {
    if (!earlier.resumed_ || sink_ == nullptr || currentSet_ == nullptr) {
        return;
    }
    SwapKeptAside(earlier);
    heldAudio_ = std::move(earlier.heldAudio_);
    earlier.heldAudio_.clear();
    earlier.resumed_ = false;
    resumed_ = true;
}

void KeyFrameRingBuffer::SwapKeptAside(KeyFrameRingBuffer& earlier) {
    std::swap(keyFrameFile_, earlier.keyFrameFile_);
    std::swap(keyFramePath_, earlier.keyFramePath_);
    std::swap(asideHoldsVideo_, earlier.asideHoldsVideo_);
    std::swap(lastAsideAudio_, earlier.lastAsideAudio_);
    std::swap(asideAudioPending_, earlier.asideAudioPending_);
}

void KeyFrameRingBuffer::Resume() {
    if (sink_ == nullptr || currentSet_ == nullptr || !paused_) {
        return;
    }
    resumed_ = true;
    heldAudio_.clear();
    paused_ = false;
}

void KeyFrameRingBuffer::MarkTrigger(const RecordSettings& settings, bool continuing) {
    if (!triggered_ && !paused_ && sink_ != nullptr && settings.directRecording) {
        // The first frames after the trigger may need the ones kept aside.
        resumed_ = true;
        heldAudio_.clear();
    }
    triggered_ = true;
    triggerMarked_ = true;
    continuing_ = continuing;
}

bool KeyFrameRingBuffer::HasContent() {
    if (currentSet_ != nullptr && (currentSet_->HasDirectVideo() || currentSet_->HasDirectAudio())) {
        return true;
    }
    return !finishedSets_.empty() || HasTriggeredRingContentOnly();
}

bool KeyFrameRingBuffer::HasTriggeredRingContentOnly() const {
    // A trigger fixed the save start, then a pause held every sample until
    // the part ended: the ring-buffer content before the pause is the part.
    return currentSet_ != nullptr && currentSet_->IsRingMode() && triggered_ && saveStartTime_ >= 0 &&
           ClipStore::RBAVIGetSampleCount(currentSet_->GetRingFile()) > 0;
}

void KeyFrameRingBuffer::Checkpoint() {
    if (currentSet_ != nullptr) {
        currentSet_->Checkpoint();
    }
}

void KeyFrameRingBuffer::CloseFiles() {
    if (currentSet_ != nullptr) {
        currentSet_->CloseDirectFile();
    }
    for (auto& set : finishedSets_) {
        set->CloseDirectFile();
    }
}

void KeyFrameRingBuffer::DiscardFiles() {
    if (currentSet_ != nullptr) {
        currentSet_->DiscardFiles();
    }
    for (auto& set : finishedSets_) {
        set->DiscardFiles();
    }
}

int32_t KeyFrameRingBuffer::GetHeaderSize() {
    return currentSet_ != nullptr ? currentSet_->GetHeaderSize() : 0;
}

int32_t KeyFrameRingBuffer::GetSize() {
    if (currentSet_ == nullptr) {
        return 0;
    }
    int64_t total = static_cast<int64_t>(currentSet_->GetSamplesSize()) + size_;
    return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

int32_t KeyFrameRingBuffer::GetSampleCount() {
    int64_t count = currentSet_ != nullptr ? currentSet_->GetSampleCount() : 0;
    for (auto& set : finishedSets_) {
        count += set->GetSampleCount();
    }
    return static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

void KeyFrameRingBuffer::FinishCurrentSet() {
    // A set without direct content stays current.
    if (currentSet_ == nullptr || (!currentSet_->HasDirectVideo() && !currentSet_->HasDirectAudio())) {
        return;
    }
    RetireCurrentSet();
}

void KeyFrameRingBuffer::RetireCurrentSet() {
    AddToSize(currentSet_->GetSamplesSize());
    currentSet_->CloseDirectFile();
    finishedSets_.push_back(std::move(currentSet_));
}

void KeyFrameRingBuffer::RecountSizeAtTrigger(int64_t time, int64_t preTriggerTime) {
    if (sink_ == nullptr || currentSet_ == nullptr) {
        return;
    }
    bool hasVideo = false;
    bool hasAudio = false;
    currentSet_->GetStreamInformation(hasVideo, hasAudio);
    ClipStore::CRBAVIFileVirtual* index =
        ClipStore::RBAVIFileCreateVirtual(preTriggerTime, hasVideo, hasAudio);
    if (index == nullptr) {
        return;
    }
    for (auto& set : finishedSets_) {
        set->AppendSampleInformation(index);
    }
    currentSet_->AppendSampleInformation(index);

    bool keyFlag = recordMode_ == 2;
    if (!ClipStore::RBAVIHasKeyFrameBeforeMeasureTime(index, time) && splitQueue_ != nullptr) {
        // The save writes the carried split files in front.
        for (const auto& file : *splitQueue_) {
            AddToSize(ClipStore::RBAVICalculateFileSize(file.get(), time, true));
        }
        keyFlag = true;
    } else if (splitQueue_ != nullptr) {
        // The pre-trigger content has its own key frame: the carried split files are not needed.
        splitQueue_->clear();
        splitQueue_ = nullptr;
    }
    AddToSize(ClipStore::RBAVICalculateFileSize(index, time, keyFlag));
    ClipStore::RBAVIDeleteVirtual(&index);
}
