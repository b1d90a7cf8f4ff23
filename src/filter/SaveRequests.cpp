// Save requests of IZFileWriterFilter: Save counts a request and runs the
// save loop on the caller's thread or on a thread of its own; AbortSave stops
// a running save and waits for it; IsSaving tells whether the loop runs.
#include <utility>

#include "filter/ZFileWriterFilter.h"
#include "platform/win32.h"

STDMETHODIMP ZFileWriterFilter::Save(double* framesPerSecond, LONG async) {
    HANDLE previous = nullptr;
    DWORD previousId = 0;
    {
        // Counting, the look at the running loop and reserving a new one are
        // one step: the loop ends only under the same lock after finding no
        // request left, so one loop runs at a time for any mix of calls and
        // IsSaving holds from this request until the last loop ends.
        CAutoLock lock(&stateLock_);
        ++pendingSaves_;
        if (saving_) {
            return S_OK;  // the running loop serves this request as well
        }
        saving_ = true;
        if (async != 0) {
            previous = std::exchange(saveThread_, nullptr);
            previousId = std::exchange(saveThreadId_, 0);
        }
    }
    if (async == 0) {
        const HRESULT result = RunSaveLoop(framesPerSecond);
        // A last Release made during the loop on this thread takes effect now.
        ReleaseHeldOwner();
        return result;
    }
    if (previous != nullptr) {
        // Its loop has ended; the thread may still be on its way out.
        if (previousId != GetCurrentThreadId()) {
            WaitForSingleObject(previous, INFINITE);
        }
        CloseHandle(previous);
    }
    // The handle is stored under the lock the new loop's end takes, so no
    // later Save can see the loop ended and start a thread before it is kept.
    CAutoLock lock(&stateLock_);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &ZFileWriterFilter::SaveThreadProc, this, 0, &id);
    if (thread == nullptr) {
        // The request stays counted for the next Save.
        saving_ = false;
        loopEnded_.notify_all();
    } else {
        saveThread_ = thread;
        saveThreadId_ = id;
    }
    return S_OK;
}

STDMETHODIMP ZFileWriterFilter::AbortSave() {
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    bool running = false;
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
        running = saving_;
        thread = std::exchange(saveThread_, nullptr);
        threadId = std::exchange(saveThreadId_, 0);
    }
    // Only the running save ends: the loop stops after it, and the requests
    // and recordings behind it wait for the next Save.
    if (running) {
        WaitForLoopEnd();
    }
    if (thread != nullptr) {
        if (threadId != GetCurrentThreadId()) {
            WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
    }
    bool cancelled = false;
    {
        CAutoLock lock(&stateLock_);
        abortSave_ = false;
        cancelled = saveCancelled_;
    }
    if (!cancelled) {
        return S_FALSE;
    }
    if (saveDoneCallback_ != nullptr) {
        saveDoneCallback_(true, 0.0, contextA_, false, false);
    }
    return S_OK;
}

// Not subject to the busy rule: it tells the host when it may retry.
STDMETHODIMP ZFileWriterFilter::IsSaving() {
    return IsBusy() ? S_OK : S_FALSE;
}
