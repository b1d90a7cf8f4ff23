// The save worker: the requests, the loop and its thread, the abort, and one
// recording's save under saveLock with its report to the host.
#include "recording/SaveWorker.h"

#include <utility>

#include "platform/com_boundary.h"
#include "recording/RecordSession.h"

namespace {

// Waits for a loop's thread to end, unless it is this one, and closes its handle.
void JoinThread(HANDLE thread, DWORD threadId) {
    if (thread == nullptr) {
        return;
    }
    if (threadId != GetCurrentThreadId()) {
        WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
}

}  // namespace

SaveWorker::SaveWorker(SaveWorkerContext context) : context_(std::move(context)) {}

SaveWorker::~SaveWorker() {
    WaitForLastSave();
}

HRESULT SaveWorker::Save(double* framesPerSecond, bool async) {
    HANDLE previous = nullptr;
    DWORD previousId = 0;
    {
        // Counting, the look at the running loop and reserving a new one are
        // one step: the loop ends only under the same lock after finding no
        // request left.
        CAutoLock lock(&stateLock_);
        ++pendingSaves_;
        if (saving_) {
            return S_OK;  // the running loop serves this request as well
        }
        saving_ = true;
        if (async) {
            previous = std::exchange(thread_, nullptr);
            previousId = std::exchange(threadId_, 0);
        }
    }
    if (!async) {
        const HRESULT result = RunLoopAtBoundary(framesPerSecond);
        // A last Release made during the loop on this thread takes effect now.
        ReleaseHeldOwner();
        return result;
    }
    // Its loop has ended; the thread may still be on its way out.
    JoinThread(previous, previousId);
    // The handle is stored under the lock the new loop's end takes, so no
    // later Save can see the loop ended and start a thread before it is kept.
    CAutoLock lock(&stateLock_);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &SaveWorker::ThreadProc, this, 0, &id);
    if (thread == nullptr) {
        EndLoopLocked();  // the request stays counted for the next Save
    } else {
        thread_ = thread;
        threadId_ = id;
    }
    return S_OK;
}

HRESULT SaveWorker::AbortSave() {
    {
        CAutoLock lock(&stateLock_);
        abortSave_ = true;
        saveCancelled_ = false;
        if (saving_ && loopThreadId_ == GetCurrentThreadId()) {
            // Called back from the save on its own thread: waiting would
            // wait for itself. The save sees the flag and ends; the loop then
            // clears it and sends this call's notice.
            abortOnLoopThread_ = true;
            return recordingInSave_ ? S_OK : S_FALSE;
        }
    }
    // Only the running save ends: the loop stops after it, and the requests
    // and recordings behind it wait for the next Save.
    WaitForLastSave();
    bool cancelled = false;
    {
        CAutoLock lock(&stateLock_);
        abortSave_ = false;
        cancelled = saveCancelled_;
    }
    if (!cancelled) {
        return S_FALSE;
    }
    context_.saveDone(true, 0.0, false, false);
    return S_OK;
}

bool SaveWorker::IsSaving() {
    CAutoLock lock(&stateLock_);
    return saving_;
}

bool SaveWorker::IsAborted() {
    CAutoLock lock(&stateLock_);
    return abortSave_;
}

void SaveWorker::WaitForLastSave() {
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    bool running = false;
    {
        CAutoLock lock(&stateLock_);
        thread = std::exchange(thread_, nullptr);
        threadId = std::exchange(threadId_, 0);
        running = saving_ && loopThreadId_ != GetCurrentThreadId();
    }
    if (running) {
        WaitForLoopEnd();
    }
    JoinThread(thread, threadId);
}

void SaveWorker::SetSavingForTest(bool saving) {
    CAutoLock lock(&stateLock_);
    saving_ = saving;
}

HRESULT SaveWorker::RunLoop(double* frameRateOut) {
    {
        CAutoLock lock(&stateLock_);
        loopThreadId_ = GetCurrentThreadId();
    }
    context_.retryLeftoverFiles();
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
                if (std::exchange(abortOnLoopThread_, false)) {
                    // AbortSave called back on this thread did not wait for
                    // the save: the loop finishes its work.
                    abortSave_ = false;
                    abortNotice = saveCancelled_;
                }
                EndLoopLocked();
                break;
            }
        }
        last = SaveOne(frameRateOut, &failed);
        if (failed) {
            // The recording waits at the front of the queue: trying it again
            // at once would only fail again. The requests left stay counted.
            CAutoLock lock(&stateLock_);
            if (std::exchange(abortOnLoopThread_, false)) {
                abortSave_ = false;  // nobody else clears it
            }
            EndLoopLocked();
            break;
        }
    }
    if (abortNotice) {
        context_.saveDone(true, 0.0, false, false);
    }
    return last;
}

HRESULT SaveWorker::RunLoopAtBoundary(double* frameRateOut) {
    bool escaped = false;
    const HRESULT result =
        Platform::ComBoundary([&] { escaped = true; }, [&] { return RunLoop(frameRateOut); });
    if (escaped) {
        // The loop ends as a loop does, so that the next Save starts one; the
        // requests left stay counted.
        {
            CAutoLock lock(&stateLock_);
            recordingInSave_ = false;
            abortOnLoopThread_ = false;
            if (saving_ && loopThreadId_ == GetCurrentThreadId()) {
                EndLoopLocked();
            }
        }
        Platform::ComBoundary([&] {
            context_.deliverErrorText(true, "Not enough memory: the save loop ended early.\n");
            return S_OK;
        });
    }
    return result;
}

void SaveWorker::NoteOutOfMemory(const std::string& path, bool* error, std::string* errorText) {
    Platform::ComBoundary([&] {
        *error = true;
        *errorText += "File Writer: Not enough memory to save \"" + path +
                      "\". Its temporary files are kept; the next save writes it.\n";
        return S_OK;
    });
}

void SaveWorker::EndLoopLocked() {
    saving_ = false;
    loopThreadId_ = 0;
    loopEnded_.notify_all();
}

void SaveWorker::WaitForLoopEnd() {
    CAutoLock lock(&stateLock_);
    CCritSecRelock relock(&stateLock_);
    while (saving_) {
        loopEnded_.wait(relock);
    }
}

bool SaveWorker::HoldOwnerUntilLoopEnds(INonDelegatingUnknown* owner) {
    CAutoLock lock(&stateLock_);
    if (!saving_ || loopThreadId_ != GetCurrentThreadId()) {
        return false;
    }
    heldOwner_ = owner;
    return true;
}

void SaveWorker::ReleaseHeldOwner() {
    INonDelegatingUnknown* owner = nullptr;
    {
        CAutoLock lock(&stateLock_);
        owner = std::exchange(heldOwner_, nullptr);
    }
    if (owner != nullptr) {
        owner->NonDelegatingRelease();  // this worker may go with it
    }
}

// saveLock is let go only when this thread holds it for a save, which the
// analysis cannot see.
SaveWorker::CallbackGap::CallbackGap(SaveWorker& worker) NO_THREAD_SAFETY_ANALYSIS : worker_(worker) {
    if (worker_.saveLockOwner_.load() == GetCurrentThreadId()) {
        worker_.saveLockOwner_ = 0;
        worker_.saveLock_.Unlock();
        released_ = true;
    }
}

SaveWorker::CallbackGap::~CallbackGap() NO_THREAD_SAFETY_ANALYSIS {
    if (released_) {
        worker_.saveLock_.Lock();
        worker_.saveLockOwner_ = GetCurrentThreadId();
    }
}

HRESULT SaveWorker::SaveOne(double* frameRateOut, bool* failed) {
    *failed = false;
    bool error = false;
    std::string errorText;
    bool empty = false;
    bool endedByTrigger = false;
    bool notice = false;
    HRESULT result = E_FAIL;
    // The saved recording outlives the report: its temporary files go once
    // the host has heard that the output is complete, not on the way there.
    std::unique_ptr<RecordSession> saved;
    {
        // Held for the save's work; the host's callbacks meanwhile are made
        // with it let go (CallbackGap).
        CAutoLock save(&saveLock_);
        saveLockOwner_ = GetCurrentThreadId();
        struct OwnerClear {
            std::atomic<DWORD>& owner;
            ~OwnerClear() { owner = 0; }
        } clear{saveLockOwner_};
        std::unique_ptr<RecordSession> recording = context_.takeFinished();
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
        // A save that runs out of memory keeps its recording, as one that
        // cannot write its file does: first in line for the next Save.
        bool outOfMemory = false;
        result = Platform::ComBoundary(
            [&] { outOfMemory = true; },
            [&] { return recording->Save(*context_.services, frameRateOut, &error, &errorText, &empty); });
        if (outOfMemory) {
            recording->UndoSaveAttempt();
            NoteOutOfMemory(recording->Path(), &error, &errorText);
        }
        bool cancelled = false;
        {
            // Describes the latest save only.
            CAutoLock state(&stateLock_);
            recordingInSave_ = false;
            saveCancelled_ = result == S_FALSE;
            cancelled = saveCancelled_;
        }
        endedByTrigger = recording->EndedByTrigger();
        *failed = recording->SaveFailed() || outOfMemory;
        if (*failed) {
            // Kept whole, first in line for the next Save.
            empty = false;
            context_.returnToFront(std::move(recording));
        }
        saved = std::move(recording);
        context_.signalSaveEvent();
        notice = context_.recordMode() != 2 || !cancelled;
    }
    context_.deliverErrorText(error, errorText);
    if (frameRateOut != nullptr && notice) {
        // An aborted or failed save says so: no file is at the output path.
        context_.saveDone(result == S_FALSE || *failed, *frameRateOut, endedByTrigger, empty);
    }
    if (saved != nullptr) {
        // Removes the temporary files the output now holds; a delete that
        // fails is told at once, as before the report.
        saved.reset();
        context_.deliverErrorText(false, std::string());
    }
    return result;
}

DWORD WINAPI SaveWorker::ThreadProc(LPVOID parameter) {
    auto* worker = static_cast<SaveWorker*>(parameter);
    double frameRate = 0.0;
    worker->RunLoopAtBoundary(&frameRate);
    // A last Release made during the loop on this thread takes effect now.
    worker->ReleaseHeldOwner();
    return 1;
}
