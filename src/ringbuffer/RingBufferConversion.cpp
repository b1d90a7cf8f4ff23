// The conversion of a recording's temporary files into its final AVI: each
// retired segment writes its retired file sets in order; each set writes the
// carried split files when the new file needs them in front, its pre-trigger
// content from the save start time on, and its direct temporary AVI. A lone
// direct temporary AVI becomes the final file by rename.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "filter/MediaInfo.h"
#include "platform/file.h"
#include "platform/win32.h"
#include "recording/AviOutput.h"
#include "recording/IFileWriterServices.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"

namespace {

constexpr int32_t kCopyBufferMargin = 100;
constexpr size_t kChunkHeaderSize = 8;

uint32_t ReadLe32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

// The state of one run of SaveToAvi.
struct RingBufferFileSet::SaveRun {
    std::vector<char> buffer;  // one buffer for every read of the run; grows for a larger sample
    bool reportTimes = true;
    bool aborted = false;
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
};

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

bool RingBufferFileSet::WriteCountedSample(ClipStore::CAVIFile* target, int32_t stream, const void* data,
                                           int32_t size, uint16_t chunkType, int64_t time, SaveRun& run) {
    CountRateSample(chunkType, data != nullptr, size, time);
    return services_->AddAviSample(target, stream, size > 0 ? data : nullptr, size, chunkType, time,
                                   &run.error, &run.errorText);
}

namespace {

// True for a video sample that would open the final file without a key frame.
bool SkipUntilKeyFrame(bool& needKeyFrame, uint16_t chunkType) {
    if (!needKeyFrame || !ClipStore::IsVideoChunk(chunkType)) {
        return false;
    }
    if (chunkType == ClipStore::kChunkKeyFrame) {
        needKeyFrame = false;
        return false;
    }
    return true;
}

void Progress(IFileWriterServices* services, const AviOutput& output) {
    // Progress never runs past its total: ring-buffer content is counted
    // both where it is copied and among the set's records.
    const int32_t total = std::max(output.progressTotal, 0);
    const int32_t done = std::clamp(output.progressDone, 0, total);
    services->ReportProgress(static_cast<uint32_t>(done), static_cast<uint32_t>(total));
}

void CountWritten(AviOutput& output, uint16_t chunkType) {
    if (chunkType == ClipStore::kChunkAudio) {
        ++output.audioWritten;
    } else {
        ++output.videoWritten;
    }
}

}  // namespace

bool RingBufferFileSet::CopyRangeToAvi(ClipStore::CRBAVIFile* from, ClipStore::CAVIFile* target,
                                       int64_t startTime, bool fromKeyFrame, AviOutput& output,
                                       SaveRun& run) {
    // The read position's index is not progress: progress only grows.
    int index = 0;
    if (!ClipStore::RBAVISetFirstSample(from, startTime, fromKeyFrame, &index)) {
        return false;
    }
    ++output.progressDone;
    Progress(services_, output);
    for (;;) {
        int stream = 0;
        int size = static_cast<int>(run.buffer.size());
        WORD chunkType = 0;
        int64_t time = -1;
        int number = 0;
        if (!ClipStore::RBAVIGetSample(from, &stream, run.buffer.data(), &size, &chunkType, &time, &number)) {
            // A sample larger than any size noted: grow and read it again.
            if (size <= static_cast<int>(run.buffer.size())) {
                break;
            }
            run.buffer.resize(static_cast<size_t>(size));
            size = static_cast<int>(run.buffer.size());
            if (!ClipStore::RBAVIGetSample(from, &stream, run.buffer.data(), &size, &chunkType, &time,
                                           &number)) {
                break;
            }
        }
        if (services_->IsSaveAborted()) {
            run.aborted = true;
            break;
        }
        if (!SkipUntilKeyFrame(run.needKeyFrame, chunkType)) {
            if (time < 0) {
                CountRateSample(ClipStore::kChunkFrame, false, 0, time);
                services_->AddAviSample(target, stream, nullptr, 0, ClipStore::kChunkFrame, time, &run.error,
                                        &run.errorText);
            } else {
                WriteCountedSample(target, stream, run.buffer.data(), size, chunkType, time, run);
                if (run.reportTimes) {
                    ReportTime(time, chunkType, output.audioWritten, output.videoWritten, false);
                }
            }
            CountWritten(output, chunkType);
            run.NoteVideoNumber(chunkType, number);
        }
        ++output.progressDone;
        Progress(services_, output);
    }
    return true;
}

bool RingBufferFileSet::CopyDirectPart(ClipStore::CAVIFile* target, AviOutput& output, SaveRun& run,
                                       bool countWritten) {
    ClipStore::CAVIFile* direct = services_->OpenAviFile(directPath_, false);
    if (direct == nullptr) {
        return false;
    }
    // Records dropped while the set waited for its trigger stand for samples
    // no file holds; they count as progress only.
    output.progressDone += trimmedRecords_;
    for (const SampleDescriptor& record : records_) {
        if (services_->IsSaveAborted()) {
            run.aborted = true;
            break;
        }
        if (!record.inRingBuffer) {
            int size = static_cast<int>(run.buffer.size());
            int64_t time = -1;
            bool read = ClipStore::AVIGetSample(direct, record.stream, record.directNumber, run.buffer.data(),
                                                &size, nullptr, &time);
            if (read && size == static_cast<int>(kChunkHeaderSize)) {
                // The buffer held only the chunk header: grow to the chunk's size and read again.
                const uint32_t payload = ReadLe32(run.buffer.data() + 4);
                if (payload > 0 && payload <= static_cast<uint32_t>(std::numeric_limits<int>::max() - 16)) {
                    run.buffer.resize(kChunkHeaderSize + payload);
                    size = static_cast<int>(run.buffer.size());
                    read = ClipStore::AVIGetSample(direct, record.stream, record.directNumber,
                                                   run.buffer.data(), &size, nullptr, &time);
                }
            }
            // A sample that does not read back is skipped; progress still advances.
            if (read && size >= static_cast<int>(kChunkHeaderSize) &&
                !SkipUntilKeyFrame(run.needKeyFrame, record.chunkType)) {
                const int32_t payloadSize = size - static_cast<int32_t>(kChunkHeaderSize);
                const char* payload = run.buffer.data() + kChunkHeaderSize;
                if (time < 0) {
                    if (countWritten) {
                        CountRateSample(ClipStore::kChunkFrame, false, 0, time);
                    }
                    services_->AddAviSample(target, record.stream, nullptr, 0, ClipStore::kChunkFrame, time,
                                            &run.error, &run.errorText);
                } else {
                    // A chunk without payload stays an empty chunk of its own type.
                    if (countWritten) {
                        CountRateSample(record.chunkType, payloadSize > 0, payloadSize, time);
                    }
                    services_->AddAviSample(target, record.stream, payloadSize > 0 ? payload : nullptr,
                                            payloadSize, record.chunkType, time, &run.error, &run.errorText);
                    if (countWritten && run.reportTimes) {
                        ReportTime(time, record.chunkType, output.audioWritten, output.videoWritten, false);
                    }
                }
                if (countWritten) {
                    CountWritten(output, record.chunkType);
                    run.NoteVideoNumber(record.chunkType, record.sampleNumber);
                }
            }
        }
        if (!countWritten && ClipStore::IsVideoChunk(record.chunkType)) {
            output.lastFileSetEndNumber = record.sampleNumber;
        }
        ++output.progressDone;
        Progress(services_, output);
    }
    services_->CloseAviFile(&direct, false, &run.error, &run.errorText);
    DeleteFileA(directPath_.c_str());
    return true;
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

bool RingBufferFileSet::SaveToAvi(AviOutput& output, bool single, int64_t startTime) {
    if (services_ == nullptr) {
        return true;
    }
    SaveRun run;
    // The direct temporary AVI is complete from here on.
    if (directFile_ != nullptr) {
        services_->CloseAviFile(&directFile_, false, &run.error, &run.errorText);
    }
    const int kfCount = ClipStore::RBAVIGetSampleCount(keyFrameFile_);
    const int ringCount = ClipStore::RBAVIGetSampleCount(ringFile_);

    ClipStore::CRBAVIFile* source = nullptr;
    bool haveSource = false;
    bool splitAfter = false;
    bool fromKeyFrame = false;
    auto giveUp = [&]() {
        CloseRingFile(&ringFile_);
        CloseRingFile(&keyFrameFile_);
        DeleteFileA(directPath_.c_str());
        services_->AddErrorText(run.error, run.errorText);
        return false;
    };

    // Takes a file over as the run's source, read back from a key frame.
    auto takeSource = [&](ClipStore::CRBAVIFile*& file, std::string& path) {
        source = file;
        file = nullptr;
        path.clear();
        haveSource = true;
        fromKeyFrame = true;
    };

    if (recordMode_ == 0) {
        if (!output.splitFileQueue.empty()) {
            haveSource = true;
            splitAfter = true;
        } else if (keyFrameFile_ != nullptr && kfCount > 0) {
            takeSource(keyFrameFile_, keyFramePath_);
        }
        startTime = GetFirstDirectTime();
        if (services_->ReportsSampleTimesLive()) {
            run.reportTimes = false;  // reported while recording
        }
    } else if (output.triggered && ringFile_ != nullptr && ringCount != 0) {
        if (keyFrameFile_ != nullptr && kfCount != 0 && output.carriedFile == nullptr) {
            // The pause's content leads; it keeps the ring-buffer file's period.
            ClipStore::RBAVISetBufferDuration(keyFrameFile_, ClipStore::RBAVIGetBufferDuration(ringFile_));
            output.carriedFile = keyFrameFile_;
            output.carriedPath = keyFramePath_;
            keyFrameFile_ = nullptr;
            keyFramePath_.clear();
        }
        if (output.carriedFile == nullptr) {
            output.carriedFile = ringFile_;
            output.carriedPath = ringPath_;
            ringFile_ = nullptr;
            ringPath_.clear();
        } else {
            // The carried file keeps only the latest period across file sets.
            if (keyFrameFile_ != nullptr && kfCount != 0) {
                CopyRingBufferFile(keyFrameFile_, output.carriedFile);
                CloseRingFile(&keyFrameFile_);
            }
            CopyRingBufferFile(ringFile_, output.carriedFile);
            CloseRingFile(&ringFile_);
        }
        if (!switchedToDirect_) {
            // The content waits in the carried file for the next file set.
            return giveUp();
        }
        // Read back to the key frame at or before the start in every record
        // mode, so that the file begins decodable.
        takeSource(output.carriedFile, output.carriedPath);
    } else if (output.triggered) {
        if (keyFrameFile_ != nullptr && kfCount >= 1) {
            takeSource(keyFrameFile_, keyFramePath_);
            startTime = GetFirstDirectTime();
        } else if (ringFile_ != nullptr) {
            CloseRingFile(&ringFile_);
            if (!switchedToDirect_) {
                return giveUp();
            }
            takeSource(output.carriedFile, output.carriedPath);
        }
    } else {
        // The recording saw no trigger: nothing of it is saved.
        return giveUp();
    }

    bool mayAdoptDirect = output.file == nullptr;
    // The final file could not be created: the direct part stays on disk.
    bool keepDirect = false;
    auto allocateBuffer = [&]() {
        run.buffer.assign(static_cast<size_t>(std::max(maxSampleSize_, 0)) + kCopyBufferMargin, 0);
    };
    const bool hasVideoStream = mediaInfo_ != nullptr && mediaInfo_->videoStream >= 0;

    if (haveSource || output.file != nullptr) {
        Progress(services_, output);
        ClipStore::CAVIFile* target = output.file;
        bool created = false;
        if (target == nullptr) {
            // An earlier output at the name is replaced once the new one is closed.
            services_->CreateAviFile(basePath_, &target, &trace_, &frameRate_, &run.error, &run.errorText);
            mayAdoptDirect = false;
            created = target != nullptr;
            keepDirect = target == nullptr;
        }
        if (target != nullptr) {
            allocateBuffer();
            firstRateTime_ = -1;
            lastRateTime_ = -1;
            rateFrameCount_ = 0;
            run.needKeyFrame = created && hasVideoStream;
            if (created &&
                (source == nullptr || !ClipStore::RBAVIHasKeyFrameBeforeMeasureTime(source, startTime))) {
                // The new file begins with the previous recording's last key
                // frame and the frames that depend on it.
                for (const auto& file : output.splitFileQueue) {
                    if (run.aborted) {
                        break;
                    }
                    CopyRangeToAvi(file.get(), target, startTime, true, output, run);
                }
                output.splitFileQueue.clear();
                fromKeyFrame = true;
            }
            if (source != nullptr && !run.aborted) {
                CopyRangeToAvi(source, target, startTime, fromKeyFrame, output, run);
            }
            if (splitAfter) {
                for (const auto& file : output.splitFileQueue) {
                    if (run.aborted) {
                        break;
                    }
                    CopyRangeToAvi(file.get(), target, startTime, true, output, run);
                }
                output.splitFileQueue.clear();
            }
            if (!run.aborted && CopyDirectPart(target, output, run, true)) {
                run.reportTimes = false;
            }
            if (output.file == nullptr) {
                output.file = target;
                output.outputPath = basePath_;
            }
        }
    }
    CloseRingFile(&source);

    UpdateRateFigures(output, run);

    // Counting pass: times not reported yet, and the counts of a direct file
    // that becomes the final file.
    if (!run.aborted && (run.reportTimes || mayAdoptDirect)) {
        output.progressDone += trimmedRecords_;
        for (const SampleDescriptor& record : records_) {
            if (services_->IsSaveAborted()) {
                run.aborted = true;
                break;
            }
            if (!record.inRingBuffer) {
                if (run.reportTimes && record.measureTime > 0) {
                    ReportTime(record.measureTime, record.chunkType, output.audioWritten, output.videoWritten,
                               false);
                }
                CountWritten(output, record.chunkType);
            }
            ++output.progressDone;
            Progress(services_, output);
        }
    }

    if (mayAdoptDirect && !run.aborted) {
        bool adopted = false;
        // A direct part whose video begins without a key frame is copied from
        // its first key frame on instead: the file must begin decodable.
        bool startsDecodable = true;
        for (const SampleDescriptor& record : records_) {
            if (!record.inRingBuffer && ClipStore::IsVideoChunk(record.chunkType)) {
                startsDecodable = record.chunkType == ClipStore::kChunkKeyFrame;
                break;
            }
        }
        if (single && (startsDecodable || !hasVideoStream)) {
            // The lone direct temporary AVI becomes the final file: no copy.
            // Renamed over an earlier output or a link at the name, never through it.
            if (Platform::RenameOver(directPath_, basePath_)) {
                adopted = true;
                ClipStore::CAVIFile* file = services_->OpenAviFile(basePath_, true);
                if (file != nullptr) {
                    output.file = file;
                    output.outputPath = basePath_;
                }
            }
        }
        if (!adopted) {
            // Copied when other sets follow, or when the rename failed.
            ClipStore::CAVIFile* target = nullptr;
            services_->CreateAviFile(basePath_, &target, &trace_, &frameRate_, &run.error, &run.errorText);
            if (target != nullptr) {
                allocateBuffer();
                run.needKeyFrame = hasVideoStream;
                CopyDirectPart(target, output, run, false);
                output.file = target;
                output.outputPath = basePath_;
            } else {
                keepDirect = true;
            }
        }
    }

    if (keepDirect && !run.aborted && GetRecordCount() > 0 &&
        GetFileAttributesA(directPath_.c_str()) != INVALID_FILE_ATTRIBUTES) {
        run.error = true;
        run.errorText += "File Writer: The recorded samples were kept in " + directPath_ + ".\n";
        directPath_.clear();  // nothing deletes it now
    } else {
        DeleteFileA(directPath_.c_str());
    }
    services_->AddErrorText(run.error, run.errorText);
    return run.aborted;
}

bool KeyFrameRingBuffer::SaveToAvi(AviOutput& output, bool singleSegment) {
    if (services_ == nullptr) {
        return true;
    }
    // Samples of a pause that never ended are not saved.
    services_->CloseRingBufferFile(&keyFrameFile_);
    keyFramePath_.clear();
    FinishCurrentSet();
    const bool single = singleSegment && finishedSets_.size() < 2;
    if (finishedSets_.empty()) {
        return false;
    }
    bool aborted = false;
    for (auto& set : finishedSets_) {
        if (services_->IsSaveAborted()) {
            return true;
        }
        aborted = set->SaveToAvi(output, single, saveStartTime_);
        if (aborted) {
            break;
        }
    }
    return aborted;
}
