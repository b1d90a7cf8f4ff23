// A recording's save: writes it into its final AVI, corrects the video frame
// rate from the measured frame times and leaves the placeholder where nothing
// was recorded. The filter's save worker calls it for each finished recording.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "clipstore/AviFile.h"
#include "clipstore/RingBufferFile.h"
#include "model/IFileWriterServices.h"
#include "model/MediaInfo.h"
#include "model/RecordingSink.h"
#include "platform/file.h"
#include "platform/win32.h"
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

DWORD LastErrorOr(DWORD fallback) {
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : fallback;
}

}  // namespace

bool RecordSession::FixFrameRate(IFileWriterServices& save, bool* error, std::string* errorText) {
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
    if (media->videoStream < 0 || output_.writtenPath.empty()) {
        return true;
    }
    // The file keeps the rate it was written with when the correction fails:
    // no frame is lost, but the save says that the rate is not the measured one.
    const std::string& path = output_.outputPath;
    const auto rateNotSet = [&](DWORD code) {
        if (error != nullptr && errorText != nullptr) {
            *error = true;
            *errorText += "File Writer: The measured video frame rate could not be written into \"" + path +
                          "\": " + SystemReason(code) + ".\n";
        }
        return false;
    };
    ClipStore::CAVIFile* file = save.OpenAviFile(output_.writtenPath, true);
    if (file == nullptr) {
        return rateNotSet(LastErrorOr(ERROR_FILE_CORRUPT));
    }
    // An NTSC rate is written exactly (30000/1001), any other over 10,000,000.
    const StreamUnits units = VideoStreamUnitsForRate(fps);
    const bool ok = ClipStore::AVISetStreamRate(file, media->videoStream, units.scale, units.rate);
    const DWORD setCode = ok ? ERROR_SUCCESS : LastErrorOr(ERROR_WRITE_FAULT);
    sink_->CloseAviFile(&file, true, error, errorText);
    // The headers reach the disk only when the close says so.
    const DWORD closeCode = GetLastError();
    if (!ok) {
        return rateNotSet(setCode);
    }
    return closeCode == ERROR_SUCCESS || rateNotSet(closeCode);
}

void RecordSession::BeginSaveAttempt() {
    saveFailed_ = false;
    if (recordedOutput_ == nullptr) {
        recordedOutput_ = std::make_unique<AviOutputState>(output_);
    } else {
        static_cast<AviOutputState&>(output_) = *recordedOutput_;  // its files are closed
    }
}

void RecordSession::RemovePartialOutput() {
    // An adopted direct temporary AVI stays the recording's; the output's
    // name was never touched.
    if (output_.adoptedFrom.empty() && !output_.writtenPath.empty()) {
        DeleteFileA(output_.writtenPath.c_str());  // the partial output
    }
}

DWORD RecordSession::PublishOutput(bool placeholderStands) {
    if (output_.writtenPath.empty() || output_.writtenPath == output_.outputPath) {
        return ERROR_SUCCESS;
    }
    if (output_.empty && placeholderStands) {
        if (output_.adoptedFrom.empty()) {
            DeleteFileA(output_.writtenPath.c_str());
        }
        return ERROR_SUCCESS;
    }
    // Replaces an earlier output or a link at the name, never through it.
    if (!Platform::RenameOver(output_.writtenPath, output_.outputPath)) {
        const DWORD renameError = LastErrorOr(ERROR_WRITE_FAULT);
        if (output_.adoptedFrom.empty()) {
            return renameError;
        }
        // A direct temporary AVI that another program holds open does not
        // move: it is copied, and stays for the removal that tells the host.
        if (const DWORD copied = Platform::CopyFileOver(output_.writtenPath, output_.outputPath);
            copied != ERROR_SUCCESS) {
            return copied;
        }
    }
    output_.writtenPath = output_.outputPath;
    output_.adoptedFrom.clear();
    return ERROR_SUCCESS;
}

void RecordSession::UndoSaveAttempt() {
    SavedAlone();
    if (!attemptCutShort_ || sink_ == nullptr) {
        return;  // every attempt ended as it should
    }
    attemptCutShort_ = false;
    if (output_.file) {
        sink_->CloseAviFile(output_.file.Out(), true, nullptr, nullptr);
    }
    for (RingFileHandle& scratch : output_.scratchFiles) {
        sink_->CloseRingBufferFile(scratch.Out());
    }
    output_.scratchFiles.clear();
    RemovePartialOutput();
}

HRESULT RecordSession::FailSave(DWORD failure, double* frameRateOut, bool* error, std::string* errorText) {
    RemovePartialOutput();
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

HRESULT RecordSession::Save(IFileWriterServices& save, double* frameRateOut, bool* error,
                            std::string* errorText, bool* emptyOut) {
    SavedAlone();
    if (sink_ == nullptr) {
        return E_FAIL;
    }
    UndoSaveAttempt();        // what an attempt cut short left
    attemptCutShort_ = true;  // until the attempt returns
    const HRESULT result = SaveAttempt(save, frameRateOut, error, errorText, emptyOut);
    attemptCutShort_ = false;
    return result;
}

HRESULT RecordSession::SaveAttempt(IFileWriterServices& save, double* frameRateOut, bool* error,
                                   std::string* errorText, bool* emptyOut) {
    // The split file closes here unless the next recording holds it: a copy
    // of frames the segments hold themselves.
    splitFile_.reset();
    RetireSegment();
    BeginSaveAttempt();

    int64_t total = 0;
    for (const auto& segment : finishedSegments_) {
        if (save.IsSaveAborted()) {
            break;
        }
        total += segment->GetSampleCount();
    }
    output_.progressTotal =
        static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
    if (media_.videoStream >= 0 && media_.audioStream >= 0) {
        const StreamUnits audio = AudioStreamUnits(media_);
        output_.balance.SetUnits(DeclaredFramePeriodNs(media_), audio.scale, audio.rate, audio.sampleSize);
    }

    bool aborted = false;
    const bool singleSegment = finishedSegments_.size() == 1;
    for (const auto& segment : finishedSegments_) {
        // An aborted segment ends the save, even when the flag is already
        // clear again: a partial file must not pass for a saved one.
        if (aborted || save.IsSaveAborted()) {
            aborted = true;
            break;
        }
        if (output_.failure != ERROR_SUCCESS) {
            break;
        }
        aborted = segment->SaveToAvi(save, output_, singleSegment);
    }
    if (!aborted && output_.failure == ERROR_SUCCESS) {
        bool heldError = false;
        std::string heldText;
        output_.failure = WriteHeldAudio(save, output_, heldError, heldText);
        sink_->AddErrorText(heldError, heldText);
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
    if (output_.file) {
        sink_->CloseAviFile(output_.file.Out(), true, error, errorText);
        // Every sample reached the disk only when the close says so.
        const DWORD closeError = GetLastError();
        if (failure == ERROR_SUCCESS) {
            failure = closeError;
        }
    }
    output_.splitFileQueue.clear();
    output_.carriedFile = nullptr;
    for (RingFileHandle& scratch : output_.scratchFiles) {
        sink_->CloseRingBufferFile(scratch.Out());
    }
    output_.scratchFiles.clear();

    if (aborted) {
        for (const auto& segment : finishedSegments_) {
            segment->DiscardFiles();
        }
        if (output_.adoptedFrom.empty() && !output_.writtenPath.empty()) {
            DeleteFileA(output_.writtenPath.c_str());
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
    HRESULT result = FixFrameRate(save, error, errorText) ? S_OK : E_FAIL;
    if (FAILED(placeholder)) {
        result = placeholder;
    }
    if (const DWORD published = PublishOutput(SUCCEEDED(placeholder)); published != ERROR_SUCCESS) {
        return FailSave(published, frameRateOut, error, errorText);
    }
    if (output_.trace.structureLog && !output_.empty && !output_.writtenPath.empty()) {
        // Logged once complete: under its final name (a renamed direct file
        // included) and with its corrected rate.
        std::string message;
        if (!ClipStore::AVIFileWriteStructureLog(output_.writtenPath.c_str(), output_.outputPath.c_str(),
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
    save.ReportProgress(static_cast<uint32_t>(std::max(output_.progressTotal, 0)),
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
