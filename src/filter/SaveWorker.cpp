// The save worker: takes finished recordings from the filter's queue one by
// one, writes each into its final AVI, corrects the video frame rate from
// the measured frame times, leaves the placeholder where nothing was
// recorded, and reports the outcome to the host.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "filter/ZFileWriterFilter.h"
#include "platform/win32.h"
#include "recording/RecordSession.h"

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
    CAutoLock lock(&stateLock_);
    CCritSecRelock relock(&stateLock_);
    while (saving_) {
        loopEnded_.wait(relock);
    }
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

// saveLock is let go only when this thread holds it for a save, which the
// analysis cannot see.
ZFileWriterFilter::HostCallGap::HostCallGap(ZFileWriterFilter* filter) NO_THREAD_SAFETY_ANALYSIS
    : filter_(filter) {
    if (filter_->saveLockOwner_.load() == GetCurrentThreadId()) {
        filter_->saveLockOwner_ = 0;
        filter_->saveLock_.Unlock();
        released_ = true;
    }
}

ZFileWriterFilter::HostCallGap::~HostCallGap() NO_THREAD_SAFETY_ANALYSIS {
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
