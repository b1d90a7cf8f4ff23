#include "ringbuffer/RingBufferFileSet.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "clipstore/ClipStore.h"
#include "model/IFileWriterServices.h"
#include "model/MediaInfo.h"
#include "model/RecordingFile.h"
#include "model/RecordingSink.h"
#include "platform/win32.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

constexpr int32_t kCopyBufferMargin = 100;
constexpr const char* kNoDirectFileText = "File Writer: No temporary AVI file to record the sample into.\n";

int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void ReportRingWriteError(IRecordingSink* sink, ClipStore::CRBAVIFile* file) {
    const DWORD code = ClipStore::RBAVITakeWriteError(file);
    if (sink == nullptr) {
        return;
    }
    if (code == ERROR_SUCCESS) {
        if (ClipStore::RBAVITakeWritesRecovered(file)) {
            sink->AddErrorText(true, ZRecordingFile::kWritesRecoveredText);
        }
        return;
    }
    char text[512] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    sink->AddErrorText(
        true, std::string("System error while writing a temporary ring buffer file: ") + text + "\n");
}

RingBufferFileSet::RingBufferFileSet(IRecordingSink* sink, std::string basePath, const MediaInfo* media)
    : sink_(sink), basePath_(std::move(basePath)), mediaInfo_(media) {}

void RingBufferFileSet::CreateFileWithStreams(const std::string& path, ClipStore::CAVIFile** file,
                                              bool* error, std::string* errorText) {
    sink_->CreateAviFileWith(*mediaInfo_, path, file, &trace_, &frameRate_, error, errorText);
}

RingBufferFileSet::~RingBufferFileSet() {
    DiscardFiles();
}

void RingBufferFileSet::CloseRingFile(ClipStore::CRBAVIFile** file) {
    if (*file == nullptr) {
        return;
    }
    if (sink_ != nullptr) {
        sink_->CloseRingBufferFile(file);
    } else {
        // A set without a sink still owns a key-frame file handed to it.
        ClipStore::RBAVIFileClose(file);
    }
}

void RingBufferFileSet::Open(const RecordSettings& settings) {
    if (sink_ == nullptr || mediaInfo_ == nullptr) {
        return;
    }
    recordMode_ = settings.recordMode;
    ringMode_ = recordMode_ > 0 && !switchedToDirect_;

    bool error = false;
    std::string errorText;

    // The set's files get no structure log of their own: its temporary AVIs
    // go away, and the save logs the final file once it has its name and rate.
    trace_.structureLog = mediaInfo_->structureLog;
    trace_.recordTrace = mediaInfo_->recordTrace;
    trace_.cutTrace = mediaInfo_->cutTrace;
    if (trace_.recordTrace) {
        trace_.record.name = basePath_;
    }

    // A file left open by an earlier Open; closing a null handle would be
    // reported as a failure. Its content is this set's own and is made anew.
    if (directFile_) {
        sink_->CloseAviFile(directFile_.Out(), false, &error, &errorText);
        sink_->RemoveTemporaryFile(directPath_);
    }
    directPath_ = UnusedTemporaryPath(DirectTempPath(basePath_));

    // The save's buffers start from the largest sample stored, not from the
    // declared formats (a WAVEFORMATEX with absurd fields declares 2 GiB).
    maxSampleSize_ = 0;
    records_.clear();
    trimmedRecords_ = 0;
    ringRecords_ = 0;
    firstRecordTime_ = 0;
    videoNumber_ = 1;
    audioNumber_ = 1;

    // Created in every record mode: a set in ring phase needs it once triggered.
    CreateFileWithStreams(directPath_, directFile_.Out(), &error, &errorText);
    if (directFile_ && !recordingLabel_.empty()) {
        (void)ClipStore::AVIFileSetLabel(directFile_.Get(), recordingLabel_);  // a new file takes it
    }

    CloseRingFile(&ringFile_);
    ringPath_ = UnusedTemporaryPath(RingBufferTempPath(basePath_));
    if (recordMode_ > 0 && !settings.directRecording) {
        sink_->CreateRingBufferFile(ringPath_, &ringFile_, false, &error, &errorText);
        if (ringFile_ != nullptr && !recordingLabel_.empty()) {
            LabelRingFile();
        }
    }
    sink_->AddErrorText(error, errorText);
}

void RingBufferFileSet::NameRecording(const RecordingName& name, int segment, int set) {
    recordingName_ = name;
    segment_ = segment;
    set_ = set;
    recordingLabel_ = RecordingLabel(name, segment, set, recordMode_);
    // The direct file refuses a label once it has samples: it is named then.
    if (directFile_) {
        (void)ClipStore::AVIFileSetLabel(directFile_.Get(), recordingLabel_);
    }
    if (ringFile_ != nullptr) {
        LabelRingFile();
    }
}

void RingBufferFileSet::LabelRingFile() {
    // With its direct file's name: recover finds that file by it while it is
    // still empty. A path too long for both keeps the recording's label alone.
    if (!ClipStore::RBAVISetLabel(ringFile_, recordingLabel_ + DirectFileLine(directPath_))) {
        (void)ClipStore::RBAVISetLabel(ringFile_, recordingLabel_);  // a failed write is told next
    }
    ReportRingWriteError(sink_, ringFile_);
}

void RingBufferFileSet::NoteSaveStart(int64_t time) {
    if (time == labelledSaveStart_ || recordingLabel_.empty() || !directFile_) {
        return;
    }
    labelledSaveStart_ = time;
    // Refused once the direct file has samples, when the start no longer applies.
    (void)ClipStore::AVIFileSetLabel(directFile_.Get(),
                                     recordingLabel_ + "savestart=" + std::to_string(time) + "\n");
}

void RingBufferFileSet::ListRingRecord(const SampleDescriptor& d) {
    records_.push_back(d);
    if (d.measureTime > 0 && firstRecordTime_ <= 0) {
        firstRecordTime_ = d.measureTime;
    }
    ++ringRecords_;
    // The ring-buffer file keeps the newest samples in arrival order; a record
    // beyond what it retains stands for a sample that no file holds. Without a
    // ring-buffer file nothing is retained.
    const int32_t retained = ClipStore::RBAVIGetSampleCount(ringFile_);
    while (ringRecords_ > retained && !records_.empty() && records_.front().inRingBuffer) {
        records_.pop_front();
        --ringRecords_;
        if (trimmedRecords_ < std::numeric_limits<int32_t>::max()) {
            ++trimmedRecords_;
        }
    }
}

void RingBufferFileSet::EndRingPhase() {
    switchedToDirect_ = true;
    if (!ringMode_) {
        return;
    }
    ringMode_ = false;
    (void)ClipStore::RBAVIFlush(ringFile_);  // a failed write is told next
    ReportRingWriteError(sink_, ringFile_);
    videoNumber_ = 1;
    audioNumber_ = 1;
}

StoredSample RingBufferFileSet::AddSample(const RecordSettings& settings, SampleDescriptor* d,
                                          const void* data, bool triggered) {
    StoredSample stored;
    if (d == nullptr || sink_ == nullptr) {
        return stored;
    }
    if (triggered) {
        EndRingPhase();
    }
    const bool newMode = recordMode_ > 0 && !switchedToDirect_;
    if (newMode != ringMode_) {
        // The ring phase is over: all it kept reaches the disk now, so that a
        // killed host loses none of the pre-trigger stretch.
        (void)ClipStore::RBAVIFlush(ringFile_);  // a failed write is told next
        ReportRingWriteError(sink_, ringFile_);
        videoNumber_ = 1;
        audioNumber_ = 1;
    }
    ringMode_ = newMode;

    bool error = false;
    std::string errorText;
    bool result = true;

    if (trace_.recordTrace) {
        if (trace_.record.startTime < 0) {
            trace_.record.startTime = d->measureTime;
        }
        trace_.record.stopTime = d->measureTime;
    }

    const bool video = ClipStore::IsVideoChunk(d->chunkType);
    NoteSampleSize(d->size);
    if (ringMode_) {
        d->inRingBuffer = true;
        if (ringFile_ != nullptr) {
            // A failed append is told through the file's write error, once while it lasts.
            (void)ClipStore::RBAVIAddSample(ringFile_, d->stream, data, d->size, d->chunkType,
                                            d->sampleNumber, d->measureTime);
            ReportRingWriteError(sink_, ringFile_);
        }
    } else {
        d->inRingBuffer = false;
        result = WriteDirectSample(d->stream, data, d->size, d->chunkType, d->measureTime, error, errorText);
    }

    if (result) {
        if (video) {
            d->directNumber = videoNumber_++;
            if (trace_.recordTrace) {
                ++trace_.record.videoCount;
            }
        } else {
            d->directNumber = audioNumber_++;
            if (trace_.recordTrace) {
                ++trace_.record.audioCount;
            }
        }
        if (ringMode_) {
            ListRingRecord(*d);
        } else {
            records_.push_back(*d);
            if (d->measureTime > 0 && firstRecordTime_ <= 0) {
                firstRecordTime_ = d->measureTime;
            }
        }
        if (recordMode_ == 0 && settings.liveSampleTimes) {
            stored.numbered.push_back({d->measureTime, d->chunkType, true});
        }
    }
    sink_->AddErrorText(error, errorText);
    stored.stored = result;
    stored.refused = !result && !ringMode_ && ClipStore::AVITakesSamples(directFile_.Get());
    return stored;
}

bool RingBufferFileSet::WriteDirectSample(int32_t stream, const void* data, int32_t size, uint16_t chunkType,
                                          int64_t time, bool& error, std::string& errorText) {
    if (!directFile_) {
        // Open could not create the file (its own message went out then);
        // the sample is lost, which the recording must learn.
        if (!missingFileReported_) {
            error = true;
            errorText += kNoDirectFileText;
            missingFileReported_ = true;
        }
        return false;
    }
    CountRateSample(chunkType, data != nullptr, size, time);
    return ZRecordingFile::AddAviSample(directFile_.Get(), stream, data, size, chunkType, time, &error,
                                        &errorText);
}

StoredSample RingBufferFileSet::AddEmptyVideoSample(int32_t frameNumber, int32_t stream,
                                                    int32_t sampleNumber) {
    StoredSample stored;
    SampleDescriptor d{};
    d.stream = stream;
    d.chunkType = ClipStore::kChunkFrame;
    d.size = 0;
    d.measureTime = -1;
    d.sampleNumber = sampleNumber;
    d.position = frameNumber;
    d.frameNumber = frameNumber;
    d.directNumber = videoNumber_++;

    bool error = false;
    std::string errorText;
    bool result = true;

    if (ringMode_) {
        d.inRingBuffer = true;
        if (ringFile_ != nullptr) {
            (void)ClipStore::RBAVIAddSample(ringFile_, stream, nullptr, 0, ClipStore::kChunkFrame,
                                            sampleNumber, -1);  // told as above
            ReportRingWriteError(sink_, ringFile_);
        }
    } else {
        if (sink_ == nullptr) {
            result = false;
        } else {
            result = WriteDirectSample(stream, nullptr, 0, ClipStore::kChunkFrame, -1, error, errorText);
        }
        if (!result && ClipStore::AVITakesSamples(directFile_.Get())) {
            // The disk refused it: the frame stays missing, for the sample
            // path to fill in once the disk takes writes again.
            --videoNumber_;
            sink_->AddErrorText(error, errorText);
            stored.refused = true;
            return stored;
        }
        stored.numbered.push_back({-1, ClipStore::kChunkFrame, false});
    }

    // Listed whatever the result: the frame keeps its place in the numbering.
    if (ringMode_) {
        ListRingRecord(d);
    } else {
        records_.push_back(d);
    }
    if (trace_.recordTrace) {
        ++trace_.record.addedDroppedFrames;
    }
    if (sink_ != nullptr) {
        sink_->AddErrorText(error, errorText);
    }
    stored.stored = result;
    return stored;
}

void RingBufferFileSet::NoteSampleSize(int32_t size) {
    maxSampleSize_ = std::max(maxSampleSize_, size);
}

void RingBufferFileSet::AddPauseDuration(int64_t ns) {
    pauseDuration_ += ns;
}

void RingBufferFileSet::ReportTime(IFileWriterServices& save, int64_t time, uint16_t chunkType,
                                   int32_t audioNumber, int32_t videoNumber, bool batched) {
    // The services ignore the hint; it names the record at the audio number,
    // counted over every record listed.
    int64_t hint = 0;
    if (!ClipStore::IsVideoChunk(chunkType) && audioNumber >= trimmedRecords_ &&
        audioNumber < GetRecordCount()) {
        hint = records_[static_cast<size_t>(audioNumber - trimmedRecords_)].startTime;
    }
    save.ReportSampleTime(hint, time, chunkType, audioNumber, videoNumber, batched);
}

void RingBufferFileSet::Checkpoint() {
    if (sink_ == nullptr) {
        return;
    }
    bool error = false;
    std::string errorText;
    ZRecordingFile::CheckpointAviFile(directFile_.Get(), &error, &errorText);
    sink_->AddErrorText(error, errorText);
    if (ringMode_ && ClipStore::RBAVIFlush(ringFile_)) {
        ReportRingWriteError(sink_, ringFile_);
    }
}

void RingBufferFileSet::AdoptKeyFrameFile(ClipStore::CRBAVIFile* handle, std::string path) {
    if (keyFrameFile_ != handle) {
        CloseRingFile(&keyFrameFile_);
    }
    keyFrameFile_ = handle;
    keyFramePath_ = std::move(path);
    if (keyFrameFile_ != nullptr && !recordingLabel_.empty()) {
        // From now on the pause's frames belong in front of this set's direct
        // part; nothing is added to the file any more, so all it holds goes
        // to the disk now.
        (void)ClipStore::RBAVISetLabel(
            keyFrameFile_, RecordingLabel(recordingName_, segment_, set_, recordMode_, kKindPause));
        (void)ClipStore::RBAVIFlush(keyFrameFile_);  // a failed write is told next
        ReportRingWriteError(sink_, keyFrameFile_);
    }
}

bool RingBufferFileSet::HasDirectVideo() const {
    return !ringMode_ && videoNumber_ >= 2;
}

bool RingBufferFileSet::HasDirectAudio() const {
    return !ringMode_ && audioNumber_ >= 2;
}

int32_t RingBufferFileSet::GetHeaderSize() {
    if (ringMode_) {
        return 0;
    }
    return ClampToInt32(ClipStore::AVIGetRecordSizeOfFileHeader(directFile_.Get()));
}

int32_t RingBufferFileSet::GetSamplesSize() {
    if (ringMode_) {
        return 0;
    }
    return ClampToInt32(ClipStore::AVIGetRecordSizeOfSamples(directFile_.Get()));
}

int32_t RingBufferFileSet::GetSampleCount() {
    if (ringMode_) {
        return 0;
    }
    // What the save may write: the key-frame and ring-buffer files' samples
    // and the direct file's. Ring-phase records stand for samples that are in
    // the ring-buffer file or in no file at all.
    int64_t direct = 0;
    for (const SampleDescriptor& record : records_) {
        direct += record.inRingBuffer ? 0 : 1;
    }
    return ClampToInt32(int64_t{ClipStore::RBAVIGetSampleCount(keyFrameFile_)} +
                        ClipStore::RBAVIGetSampleCount(ringFile_) + direct);
}

int64_t RingBufferFileSet::GetFirstDirectTime() const {
    return firstRecordTime_;
}

void RingBufferFileSet::GetStreamInformation(bool& hasVideo, bool& hasAudio) {
    ClipStore::RBAVIGetStreamInformation(ringFile_, &hasVideo, &hasAudio);
}

void RingBufferFileSet::AppendSampleInformation(ClipStore::CRBAVIFileVirtual* handle) {
    // Without one of the files nothing of it is appended: the index serves
    // the save's size estimate alone.
    (void)ClipStore::RBAVICopySampleInformation(keyFrameFile_, handle);
    (void)ClipStore::RBAVICopySampleInformation(ringFile_, handle);
}

void RingBufferFileSet::CloseDirectFile() {
    if (sink_ == nullptr || !directFile_) {
        return;
    }
    bool error = false;
    std::string errorText;
    sink_->CloseAviFile(directFile_.Out(), false, &error, &errorText);
    NoteDirectFileClosed();
    sink_->AddErrorText(error, errorText);
}

void RingBufferFileSet::NoteDirectFileClosed() {
    if (GetLastError() != ERROR_SUCCESS) {
        directIncomplete_ = true;
    }
}

bool RingBufferFileSet::CopyRingBufferFile(ClipStore::CRBAVIFile* from, ClipStore::CRBAVIFile* to,
                                           IFileWriterServices* save) {
    int index = 0;
    if (!ClipStore::RBAVISetFirstSample(from, -1, true, &index)) {
        return true;
    }
    std::vector<char> buffer(static_cast<size_t>(std::max(maxSampleSize_, 0)) + kCopyBufferMargin);
    for (;;) {
        int stream = 0;
        int size = static_cast<int>(buffer.size());
        WORD chunkType = 0;
        int64_t time = -1;
        int number = 0;
        if (!ClipStore::RBAVIGetSample(from, &stream, buffer.data(), &size, &chunkType, &time, &number)) {
            // A sample larger than any size noted (one kept during a pause of an
            // earlier set): grow once and read it again rather than lose the rest.
            if (size <= static_cast<int>(buffer.size())) {
                // The end, or a sample that cannot be read (its code stays in GetLastError).
                return GetLastError() == ERROR_SUCCESS;
            }
            buffer.resize(static_cast<size_t>(size));
            size = static_cast<int>(buffer.size());
            if (!ClipStore::RBAVIGetSample(from, &stream, buffer.data(), &size, &chunkType, &time, &number)) {
                return GetLastError() == ERROR_SUCCESS;
            }
        }
        if (save != nullptr && save->IsSaveAborted()) {
            break;
        }
        if (!ClipStore::RBAVIAddSample(to, stream, size > 0 ? buffer.data() : nullptr, size, chunkType,
                                       number, time)) {
            return false;
        }
    }
    return true;
}

void RingBufferFileSet::AppendToRingFile(ClipStore::CRBAVIFile* from) {
    int index = 0;
    if (from == nullptr || !ClipStore::RBAVISetFirstSample(from, -1, false, &index)) {
        return;
    }
    std::vector<char> buffer(static_cast<size_t>(std::max(maxSampleSize_, 0)) + kCopyBufferMargin);
    for (;;) {
        SampleDescriptor d{};
        int size = static_cast<int>(buffer.size());
        WORD chunkType = 0;
        int number = 0;
        if (!ClipStore::RBAVIGetSample(from, &d.stream, buffer.data(), &size, &chunkType, &d.measureTime,
                                       &number)) {
            if (size <= static_cast<int>(buffer.size())) {
                break;
            }
            buffer.resize(static_cast<size_t>(size));
            continue;
        }
        d.chunkType = chunkType;
        d.size = size;
        d.sampleNumber = number;
        d.inRingBuffer = true;
        d.directNumber = ClipStore::IsVideoChunk(chunkType) ? videoNumber_++ : audioNumber_++;
        if (ringFile_ != nullptr) {
            (void)ClipStore::RBAVIAddSample(ringFile_, d.stream, size > 0 ? buffer.data() : nullptr, size,
                                            chunkType, number, d.measureTime);  // told after the loop
        }
        ListRingRecord(d);
    }
    // The frames the resume depends on that did not reach the ring-buffer file.
    ReportRingWriteError(sink_, ringFile_);
}

void RingBufferFileSet::DiscardFiles() {
    CloseDirectFile();
    if (!directPath_.empty()) {
        if (sink_ != nullptr) {
            sink_->RemoveTemporaryFile(directPath_);  // a failed delete is reported
        } else {
            DeleteFileA(directPath_.c_str());
        }
    }
    // Closing a ring-buffer handle removes its file.
    CloseRingFile(&ringFile_);
    CloseRingFile(&keyFrameFile_);
}
