// Recording control and triggers of IZFileWriterFilter: the recordings the
// sample path fills, their chaining, pausing and resuming, and the trigger
// periods that decide what a ring-buffer recording keeps.
#include <new>

#include "filter/ZFileWriterFilter.h"
#include "model/StringConversion.h"
#include "platform/paths.h"
#include "platform/win32.h"
#include "recording/RecordSession.h"

HRESULT ZFileWriterFilter::NameOutputFile(BSTR path, std::string* outputPath) {
    // Made full now: a host whose file dialog changes the working directory
    // before the save still gets the file where it named it, and the
    // temporary files lie beside it from the start.
    *outputPath = Platform::FullPath(path != nullptr ? WideToAnsi(path) : std::string());
    const DWORD check = Platform::CheckDiskFilePath(*outputPath);
    if (check == ERROR_SUCCESS) {
        return S_OK;
    }
    std::string why;
    switch (check) {
        case ERROR_BAD_PATHNAME:
            why = "No output file named.";
            break;
        case ERROR_DIRECTORY:
            why = "The output path \"" + *outputPath + "\" is a folder, not a file.";
            break;
        default:
            why = "The output path \"" + *outputPath + "\" names a device, not a disk file.";
            break;
    }
    AddErrorText(true, why + "\n");
    return E_INVALIDARG;
}

std::unique_ptr<RecordSession> ZFileWriterFilter::MakeRecording(const std::string& outputPath) {
    std::unique_ptr<RecordSession> recording(new (std::nothrow) RecordSession(this, outputPath));
    if (recording != nullptr) {
        // The recording learns the largest chunk seen so far with the formats;
        // its file sets size their save buffers from what they store, never
        // from a declared picture size (up to 2 GiB).
        MediaInfo media = FormatsUnderSampleLock();
        media.maxSampleSize = largestChunk_;
        recording->Open(ReadRecordSettings(*this), media);
    }
    return recording;
}

STDMETHODIMP ZFileWriterFilter::StartRecording(BSTR path) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        // A name that is no disk file is refused before anything changes.
        std::string outputPath;
        const HRESULT named = NameOutputFile(path, &outputPath);
        if (FAILED(named)) {
            DeliverErrorText(false, std::string());
            return named;
        }
        // The walk takes the multiplexer's pin locks, which rank before the
        // filter's own (a connection holds them while it calls into this filter's
        // pin): it runs first, and its result is taken over under the locks.
        UpstreamFormats formats = WalkUpstreamPins();
        {
            CAutoLock samples(&sampleLock_);
            CAutoLock save(&saveWorker_.SaveLock());
            ApplyUpstreamFormats(formats);
            // A recording that is replaced keeps what it holds: it is finished and
            // waits for the save like one that Stop ended.
            RetireCurrentRecording();
            refusedAudio_.Clear();
            current_ = MakeRecording(outputPath);
        }
        DeliverErrorText(false, std::string());
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::PrepareNextRecording(BSTR path) {
    return AtComBoundary([&]() -> HRESULT {
        HRESULT named = S_OK;
        {
            // Under sampleLock, as StartRecording: the new recording's file sets
            // take over the formats, which a StartRecording on another thread
            // replaces, and Stop sets stopped under it.
            CAutoLock samples(&sampleLock_);
            if (stopped_) {
                return E_FAIL;  // from Stop until the next Run
            }
            // A name that is no disk file is refused before anything changes.
            std::string outputPath;
            named = NameOutputFile(path, &outputPath);
            if (SUCCEEDED(named)) {
                std::unique_ptr<RecordSession> recording = MakeRecording(outputPath);
                if (recording == nullptr) {
                    return E_FAIL;
                }
                recording->SetPending(true);
                preparedQueue_.PushBack(std::move(recording));
            }
        }
        DeliverErrorText(false, std::string());
        return named;
    });
}

STDMETHODIMP ZFileWriterFilter::SwitchToNextRecording() {
    return AtComBoundary([&]() -> HRESULT {
        CAutoLock samples(&sampleLock_);
        if (stopped_ || current_ == nullptr) {
            return E_FAIL;
        }
        std::unique_ptr<RecordSession> next = preparedQueue_.PopFront();
        if (next == nullptr) {
            return E_FAIL;
        }
        std::unique_ptr<RecordSession> old = std::move(current_);
        // It takes no more samples: what it holds goes to the disk now, and
        // audio the disk refused it is not the next file's.
        old->CheckpointFiles();
        refusedAudio_.Clear();
        current_ = std::move(next);
        if (splitBufferFlag_ || sizeLimitFlag_ || recordMode_ == 1) {
            old->HandOverSplitBuffer(current_.get());
            if (triggerActive_) {
                current_->MarkTrigger(ReadRecordSettings(*this), true);
            }
            ResetReportedTime();
        }
        // A pause holds the recording into its next file.
        if (old->IsPaused()) {
            current_->Pause();
        }
        old->SetPending(false);
        finishedQueue_.PushBack(std::move(old));
        lastAddOk_ = true;
        pauseTick_ = 0;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::PauseRecording() {
    return AtComBoundary([&]() -> HRESULT {
        CAutoLock samples(&sampleLock_);
        if (current_ == nullptr) {
            return E_FAIL;
        }
        if (!graphPaused_) {
            current_->Pause();
            refusedAudio_.Clear();  // its part ends here
        }
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::ResumeRecording() {
    return AtComBoundary([&]() -> HRESULT {
        CAutoLock samples(&sampleLock_);
        if (current_ == nullptr) {
            return E_FAIL;
        }
        // Direct recording stays held until the next trigger start.
        if (!graphPaused_ && !(IsDirectRecording() && autoPaused_)) {
            current_->Resume();
            refusedAudio_.Clear();  // what the pause held is no part's after it
        }
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::Trigger(LONGLONG preTriggerMs, LONGLONG postTriggerMs, LONG start) {
    return AtComBoundary([&]() -> HRESULT {
        const uint64_t now = GetTickCount64();
        HRESULT result = S_OK;
        bool timedOut = false;
        {
            CAutoLock samples(&sampleLock_);
            if (!running_) {
                return S_FALSE;
            }
            if (!triggerWhileSaving_) {
                if (IsBusy()) {
                    return FW_E_SAVE_RUNNING;
                }
                if (start != 0 && activeTriggers_ > 0) {
                    return S_FALSE;  // one trigger at a time
                }
            }
            if (start == 0 && activeTriggers_ <= 0) {
                return S_FALSE;  // nothing to end
            }

            if (start != 0) {
                // A period that ran out before any sample noticed ends first.
                timedOut = PostTriggerElapsed(now);
                if (timedOut) {
                    triggerActive_ = false;
                    if (!IsDirectRecording()) {
                        CloseTriggeredPart(ReadRecordSettings(*this));
                    }
                }
                postTriggerStart_ = 0;
                preTriggerTime_ = preTriggerMs;
                if (current_ != nullptr) {
                    result = current_->Triggered() ? S_OK : FW_S_FIRST_TRIGGER;
                    current_->MarkTrigger(ReadRecordSettings(*this), false);
                }
                autoPaused_ = false;
                ResumeRecording();
                triggerActive_ = true;
                activeTriggers_ += 1;
            } else {
                if (activeTriggers_ > 0) {
                    activeTriggers_ -= 1;
                }
                result = FW_S_TRIGGER_RELEASED;
                if (activeTriggers_ == 0 && postTriggerStart_ == 0) {
                    postTriggerStart_ = now;
                    result = FW_S_POSTTRIGGER_STARTED;
                }
            }
            if (postTriggerMs >= 0) {
                postTriggerTime_ = postTriggerMs;
            }
        }
        if (timedOut) {
            NotifyStatus(FW_S_POSTTRIGGER_ELAPSED);
        }
        return result;
    });
}
