// The save worker: takes finished recordings from the filter's queue one by
// one, writes each into its final AVI, corrects the video frame rate from
// the measured frame times, leaves the placeholder where nothing was
// recorded, and reports the outcome to the host.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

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
    // The rate measured over the frames as written; the span figures stand
    // in when the conversion measured none.
    double fps = output_.rate.Fps();
    if (!(fps > 0.0)) {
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
        fps = static_cast<double>(output_.videoFramesForRate - 1) / spanMs * 1000.0;
    }
    if (!(fps > 0.0)) {
        return true;
    }
    output_.measuredFrameRate = fps;
    if (output_.trace.recordTrace) {
        output_.trace.record.aviFrameRate = fps;
    }
    const MediaInfo* media = &media_;
    if (media->videoStream < 0 || output_.outputPath.empty()) {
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

void RecordSession::BeginSaveAttempt() {
    saveFailed_ = false;
    if (recordedOutput_ == nullptr) {
        recordedOutput_ = std::make_unique<AviOutput>(output_);
    } else {
        output_ = *recordedOutput_;
    }
}

namespace {

std::string SystemReason(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string reason(text, std::min<size_t>(n, sizeof text));
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.')) {
        reason.pop_back();
    }
    return (reason.empty() ? std::string("error") : reason) + " (error " + std::to_string(code) + ")";
}

}  // namespace

HRESULT RecordSession::FailSave(DWORD failure, double* frameRateOut, bool* error, std::string* errorText) {
    if (!output_.adoptedFrom.empty()) {
        // The lone direct temporary AVI had become the output: it goes back.
        MoveFileA(output_.outputPath.c_str(), output_.adoptedFrom.c_str());
    } else if (!output_.outputPath.empty() && !output_.outputPathTaken) {
        DeleteFileA(output_.outputPath.c_str());  // the partial output
    }
    if (frameRateOut != nullptr) {
        *frameRateOut = 0.0;
    }
    if (error != nullptr && errorText != nullptr) {
        *error = true;
        *errorText += "File Writer: The recording was not saved to \"" + filePath_ +
                      "\": " + SystemReason(failure) +
                      ". Its temporary files are kept; the next save writes it.\n";
    }
    saveFailed_ = true;
    return HRESULT_FROM_WIN32(failure);
}

HRESULT RecordSession::Save(double* frameRateOut, bool* error, std::string* errorText, bool* emptyOut) {
    if (services_ == nullptr) {
        return E_FAIL;
    }
    // The split file closes here unless the next recording holds it: a copy
    // of frames the segments hold themselves.
    splitFile_.reset();
    FinishSegment();
    BeginSaveAttempt();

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
        if (output_.failure != ERROR_SUCCESS) {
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
    DWORD failure = output_.failure;
    if (output_.file != nullptr) {
        services_->CloseAviFile(&output_.file, true, error, errorText);
        // Every sample reached the disk only when the close says so.
        const DWORD closeError = GetLastError();
        if (failure == ERROR_SUCCESS) {
            failure = closeError;
        }
    }
    output_.splitFileQueue.clear();
    output_.carriedFile = nullptr;
    for (ClipStore::CRBAVIFile*& scratch : output_.scratchFiles) {
        services_->CloseRingBufferFile(&scratch);
    }
    output_.scratchFiles.clear();

    if (aborted) {
        for (const auto& segment : finishedSegments_) {
            segment->DiscardFiles();
        }
        if (!output_.outputPath.empty()) {
            DeleteFileA(output_.outputPath.c_str());
        }
        if (frameRateOut != nullptr) {
            *frameRateOut = 0.0;
        }
        return S_FALSE;
    }
    if (failure != ERROR_SUCCESS) {
        return FailSave(failure, frameRateOut, error, errorText);
    }

    HRESULT placeholder = S_OK;
    if (output_.empty) {
        // The host always finds a playable AVI at the path it named; when it
        // cannot, the save wrote nothing and says so.
        const std::string source = PlaceholderAviPath();
        const DWORD copied = Platform::CopyFileOver(source, filePath_);
        if (copied != ERROR_SUCCESS) {
            placeholder = HRESULT_FROM_WIN32(copied);
            if (error != nullptr && errorText != nullptr) {
                *error = true;
                *errorText += "File Writer: Nothing was recorded, and the placeholder \"" + source +
                              "\" could not be copied to \"" + filePath_ + "\": " + SystemReason(copied) +
                              ".\n";
            }
        }
    }
    HRESULT result = FixFrameRate(error, errorText) ? S_OK : E_FAIL;
    if (FAILED(placeholder)) {
        result = placeholder;
    }
    if (output_.trace.structureLog && !output_.empty && !output_.outputPath.empty()) {
        // Logged once complete: under its final name (a renamed direct file
        // included) and with its corrected rate.
        std::string message;
        if (!ClipStore::AVIFileWriteStructureLog(output_.outputPath.c_str(), output_.outputPath.c_str(),
                                                 message) &&
            error != nullptr && errorText != nullptr) {
            *error = true;
            *errorText += "File Writer: " + message + "\n";
        }
    }
    if (frameRateOut != nullptr) {
        *frameRateOut = output_.measuredFrameRate;
    }
    // The total only now: the save has ended.
    services_->ReportProgress(static_cast<uint32_t>(std::max(output_.progressTotal, 0)),
                              static_cast<uint32_t>(std::max(output_.progressTotal, 0)));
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
        // Save reserved the loop (saving is set); this thread runs it.
        CAutoLock lock(&stateLock_);
        loopThreadId_ = GetCurrentThreadId();
    }
    RetryLeftoverFiles();
    HRESULT last = 0;
    bool abortNotice = false;
    for (;;) {
        bool failed = false;
        {
            // Taking a request and ending the loop share one hold of the
            // lock, so that a request counted meanwhile is never left behind.
            // An abort ends the loop too: the requests left stay counted, and
            // their recordings stay queued for the next Save.
            CAutoLock lock(&stateLock_);
            if (pendingSaves_ >= 1 && !abortSave_) {
                --pendingSaves_;
            } else {
                if (abortOnLoopThread_) {
                    // AbortSave called back on this thread did not wait for
                    // the save: the loop finishes its work.
                    abortOnLoopThread_ = false;
                    abortSave_ = false;
                    abortNotice = saveCancelled_;
                }
                saving_ = false;
                loopThreadId_ = 0;
                loopEnded_.notify_all();
                break;
            }
        }
        last = SaveOne(frameRateOut, &failed);
        if (failed) {
            // The recording waits at the front of the queue: trying it again
            // at once would only fail again. The requests left stay counted.
            CAutoLock lock(&stateLock_);
            saving_ = false;
            loopThreadId_ = 0;
            if (std::exchange(abortOnLoopThread_, false)) {
                abortSave_ = false;  // nobody else clears it
            }
            loopEnded_.notify_all();
            break;
        }
    }
    if (abortNotice && saveDoneCallback_ != nullptr) {
        saveDoneCallback_(true, 0.0, contextA_, false, false);
    }
    return last;
}

void ZFileWriterFilter::WaitForLoopEnd() {
    // CCritSec as the lock of a condition: Lock and Unlock under the standard names.
    struct Lockable {
        CCritSec& section;
        void lock() { section.Lock(); }
        void unlock() { section.Unlock(); }
    } lockable{stateLock_};
    std::unique_lock<Lockable> lock(lockable);
    loopEnded_.wait(lock, [this] { return !saving_; });
}

bool ZFileWriterFilter::HoldOwnerForSaveLoop(INonDelegatingUnknown* owner) {
    CAutoLock lock(&stateLock_);
    if (!saving_ || loopThreadId_ != GetCurrentThreadId()) {
        return false;
    }
    heldOwner_ = owner;
    return true;
}

void ZFileWriterFilter::ReleaseHeldOwner() {
    INonDelegatingUnknown* owner = nullptr;
    {
        CAutoLock lock(&stateLock_);
        owner = std::exchange(heldOwner_, nullptr);
    }
    if (owner != nullptr) {
        owner->NonDelegatingRelease();  // this filter goes with it
    }
}

ZFileWriterFilter::HostCallGap::HostCallGap(ZFileWriterFilter* filter) : filter_(filter) {
    if (filter_->saveLockOwner_.load() == GetCurrentThreadId()) {
        filter_->saveLockOwner_ = 0;
        filter_->saveLock_.Unlock();
        released_ = true;
    }
}

ZFileWriterFilter::HostCallGap::~HostCallGap() {
    if (released_) {
        filter_->saveLock_.Lock();
        filter_->saveLockOwner_ = GetCurrentThreadId();
    }
}

HRESULT ZFileWriterFilter::SaveOne(double* frameRateOut, bool* failed) {
    *failed = false;
    bool error = false;
    std::string errorText;
    bool empty = false;
    bool endedByTrigger = false;
    bool notice = false;
    HRESULT result = E_FAIL;
    {
        // Held for the save's work; the host's callbacks meanwhile are made
        // with it let go (HostCallGap).
        CAutoLock save(&saveLock_);
        saveLockOwner_ = GetCurrentThreadId();
        struct OwnerClear {
            std::atomic<DWORD>& owner;
            ~OwnerClear() { owner = 0; }
        } clear{saveLockOwner_};
        std::unique_ptr<RecordSession> recording = finishedQueue_.PopFront();
        if (recording == nullptr) {
            return E_FAIL;
        }
        if (recording->IsPending()) {
            return E_FAIL;  // destroyed unsaved
        }
        {
            CAutoLock state(&stateLock_);
            recordingInSave_ = true;
        }
        result = recording->Save(frameRateOut, &error, &errorText, &empty);
        bool cancelled = false;
        {
            // Describes the latest save only.
            CAutoLock state(&stateLock_);
            recordingInSave_ = false;
            saveCancelled_ = result == S_FALSE;
            cancelled = saveCancelled_;
        }
        endedByTrigger = recording->EndedByTrigger();
        *failed = recording->SaveFailed();
        if (*failed) {
            // Kept whole, first in line for the next Save.
            empty = false;
            finishedQueue_.PushFront(std::move(recording));
        }
        recording.reset();
        if (saveEvent_ != nullptr && *saveEvent_ != nullptr) {
            SetEvent(*saveEvent_);
        }
        notice = recordMode_ != 2 || !cancelled;
    }
    DeliverErrorText(error, errorText);
    if (saveDoneCallback_ != nullptr && frameRateOut != nullptr && notice) {
        // An aborted or failed save says so: no file is at the output path.
        saveDoneCallback_(result == S_FALSE || *failed, *frameRateOut, contextA_, endedByTrigger, empty);
    }
    return result;
}

DWORD WINAPI ZFileWriterFilter::SaveThreadProc(LPVOID parameter) {
    auto* filter = static_cast<ZFileWriterFilter*>(parameter);
    double frameRate = 0.0;
    filter->RunSaveLoop(&frameRate);
    // A last Release made during the loop on this thread takes effect now.
    filter->ReleaseHeldOwner();
    return 1;
}
