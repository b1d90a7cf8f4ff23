// The save worker: takes finished recordings from the filter's queue one by
// one, writes each into its final AVI, corrects the video frame rate from
// the measured frame times, leaves the placeholder where nothing was
// recorded, and reports the outcome to the host.
#include <algorithm>
#include <limits>
#include <memory>

#include "clipstore/AviFile.h"
#include "clipstore/RingBufferFile.h"
#include "filter/MediaInfo.h"
#include "filter/ZFileWriterFilter.h"
#include "platform/file.h"
#include "platform/win32.h"
#include "recording/IFileWriterServices.h"
#include "recording/RecordSession.h"
#include "recording/StreamHeaders.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "trace/RecordInfoTrace.h"

namespace {

constexpr const char* kPlaceholderName = "ErrorAvi.avi";
constexpr DWORD kMaxPath = 260;

// An address inside this module: the module finds its own file through it.
const char kModuleAnchor = 0;

std::string ModulePath() {
    char path[kMaxPath + 1] = {};
    HMODULE module = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            &kModuleAnchor, &module) &&
        module != nullptr) {
        const DWORD n = GetModuleFileNameA(module, path, kMaxPath);
        if (n > 0 && n < kMaxPath) {
            return std::string(path, n);
        }
    }
    // The host executable's folder instead.
    const DWORD n = GetModuleFileNameA(nullptr, path, kMaxPath);
    return n > 0 && n < kMaxPath ? std::string(path, n) : std::string();
}

}  // namespace

std::string PlaceholderAviPath() {
    const std::string module = ModulePath();
    const size_t slash = module.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string() : module.substr(0, slash + 1);
    return folder + kPlaceholderName;
}

bool RecordSession::FixFrameRate(bool* error, std::string* errorText) {
    if (output_.firstVideoTime < 0 || output_.lastVideoTime < 1 ||
        output_.lastVideoTime <= output_.firstVideoTime) {
        return true;
    }
    const double spanMs =
        static_cast<double>(output_.lastVideoTime - output_.excludedTime - output_.firstVideoTime) /
        1'000'000.0;
    if (spanMs <= 0.0) {
        return true;
    }
    // N frames span N - 1 frame intervals (each gap and pause left in counts
    // as one): counting the frames instead would make every file play fast.
    const double fps = static_cast<double>(output_.videoFramesForRate - 1) / spanMs * 1000.0;
    if (!(fps > 0.0)) {
        return true;
    }
    output_.measuredFrameRate = fps;
    if (output_.trace.recordTrace) {
        output_.trace.record.aviFrameRate = fps;
    }
    MediaInfo* media = services_->GetMediaInfo();
    if (media == nullptr || media->videoStream < 0 || output_.outputPath.empty()) {
        return true;
    }
    ClipStore::CAVIFile* file = services_->OpenAviFile(output_.outputPath, true);
    if (file == nullptr) {
        return true;
    }
    // An NTSC rate is written exactly (30000/1001), any other over 10,000,000.
    const StreamUnits units = VideoStreamUnitsForRate(fps);
    const bool ok = ClipStore::AVISetStreamRate(file, media->videoStream, units.scale, units.rate);
    services_->CloseAviFile(&file, true, error, errorText);
    return ok;
}

HRESULT RecordSession::Save(double* frameRateOut, bool* error, std::string* errorText, bool* emptyOut) {
    if (services_ == nullptr) {
        return E_FAIL;
    }
    // The split file closes here unless the next recording holds it.
    splitFile_.reset();
    FinishSegment();

    int64_t total = 0;
    for (const auto& segment : finishedSegments_) {
        if (services_->IsSaveAborted()) {
            break;
        }
        total += segment->GetSampleCount();
    }
    output_.progressTotal =
        static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));

    bool aborted = false;
    const bool singleSegment = finishedSegments_.size() == 1;
    for (const auto& segment : finishedSegments_) {
        // An aborted segment ends the save, even when the flag is already
        // clear again: a partial file must not pass for a saved one.
        if (aborted || services_->IsSaveAborted()) {
            aborted = true;
            break;
        }
        aborted = segment->SaveToAvi(output_, singleSegment);
    }

    // The record trace (switched on when the recording opened) sums up what
    // its saved file sets stored (each segment retires its last set as it
    // writes itself): like the hardware's frame counter, it counts the
    // whole recording, also ring-buffer content from before the save start.
    if (output_.trace.recordTrace) {
        bool rateTaken = false;
        for (const auto& segment : finishedSegments_) {
            for (const auto& set : segment->FinishedSets()) {
                CombineRecordTraceData(&output_.trace.record, set->GetTrace().record);
                if (!rateTaken) {
                    output_.trace.record.aviFrameRate = set->GetFrameRate();
                    rateTaken = true;
                }
            }
        }
    }

    if (output_.videoWritten <= 0 && output_.audioWritten <= 0) {
        output_.empty = true;
    }
    if (emptyOut != nullptr) {
        *emptyOut = output_.empty;
    }
    if (output_.file != nullptr) {
        services_->CloseAviFile(&output_.file, true, error, errorText);
    }
    output_.splitFileQueue.clear();

    if (aborted) {
        for (const auto& segment : finishedSegments_) {
            segment->DiscardFiles();
        }
        if (output_.carriedFile != nullptr) {
            services_->CloseRingBufferFile(&output_.carriedFile);
        }
        if (!output_.outputPath.empty()) {
            DeleteFileA(output_.outputPath.c_str());
        }
        if (frameRateOut != nullptr) {
            *frameRateOut = 0.0;
        }
        return S_FALSE;
    }

    if (output_.empty) {
        // The host always finds a playable AVI at the path it named. A failed
        // copy is not reported.
        Platform::CopyFileOver(PlaceholderAviPath(), filePath_);
    }
    const HRESULT result = FixFrameRate(error, errorText) ? S_OK : E_FAIL;
    if (frameRateOut != nullptr) {
        *frameRateOut = output_.measuredFrameRate;
    }
    if (output_.trace.recordTrace) {
        std::string traceText = errorText != nullptr ? *errorText : std::string();
        if (!WriteRecordInfoTrace(output_.trace.record, &traceText)) {
            if (error != nullptr && errorText != nullptr) {
                *error = true;
                *errorText += traceText;
            }
        }
    }
    return result;
}

void ZFileWriterFilter::QueueFinishedRecording(std::unique_ptr<RecordSession> recording) {
    finishedQueue_.PushBack(std::move(recording));
}

HRESULT ZFileWriterFilter::RunSaveLoop(double* frameRateOut) {
    {
        CAutoLock lock(&stateLock_);
        saving_ = true;
    }
    HRESULT last = 0;
    for (;;) {
        {
            // Taking a request and ending the loop share one hold of the
            // lock, so that a request counted meanwhile is never left behind.
            CAutoLock lock(&stateLock_);
            if (pendingSaves_ < 1) {
                saving_ = false;
                break;
            }
            --pendingSaves_;
        }
        last = SaveOne(frameRateOut);
    }
    return last;
}

HRESULT ZFileWriterFilter::SaveOne(double* frameRateOut) {
    bool error = false;
    std::string errorText;
    bool empty = false;
    bool endedByTrigger = false;
    bool notice = false;
    HRESULT result = E_FAIL;
    {
        CAutoLock save(&saveLock_);
        std::unique_ptr<RecordSession> recording = finishedQueue_.PopFront();
        if (recording == nullptr) {
            return E_FAIL;
        }
        if (recording->IsPending()) {
            return E_FAIL;  // destroyed unsaved
        }
        result = recording->Save(frameRateOut, &error, &errorText, &empty);
        bool cancelled = false;
        {
            CAutoLock state(&stateLock_);
            if (result == S_FALSE) {
                saveCancelled_ = true;
            }
            cancelled = saveCancelled_;
        }
        endedByTrigger = recording->EndedByTrigger();
        recording.reset();
        if (saveEvent_ != nullptr && *saveEvent_ != nullptr) {
            SetEvent(*saveEvent_);
        }
        notice = recordMode_ != 2 || !cancelled;
    }
    DeliverErrorText(error, errorText);
    if (saveDoneCallback_ != nullptr && frameRateOut != nullptr && notice) {
        // An aborted save says so: its file is gone.
        saveDoneCallback_(result == S_FALSE, *frameRateOut, contextA_, endedByTrigger, empty);
    }
    return result;
}

DWORD WINAPI ZFileWriterFilter::SaveThreadProc(LPVOID parameter) {
    auto* filter = static_cast<ZFileWriterFilter*>(parameter);
    double frameRate = 0.0;
    filter->RunSaveLoop(&frameRate);
    return 1;
}
