// Save requests of IZFileWriterFilter: Save counts a request and runs the
// save loop on the caller's thread or on a thread of its own; AbortSave stops
// a running save and waits for it; IsSaving tells whether the loop runs.
#include "filter/ZFileWriterFilter.h"
#include "platform/win32.h"

STDMETHODIMP ZFileWriterFilter::Save(double* framesPerSecond, LONG async) {
    HANDLE previous = nullptr;
    {
        // Counting and the look at the running loop are one step: the loop
        // ends only under the same lock after finding no request left.
        CAutoLock lock(&stateLock_);
        ++pendingSaves_;
        if (saving_) {
            return S_OK;  // the running loop serves this request as well
        }
        if (async != 0) {
            // Reserved at once, so that no second loop starts before the thread runs.
            saving_ = true;
            previous = saveThread_;
            saveThread_ = nullptr;
        }
    }
    if (async == 0) {
        return RunSaveLoop(framesPerSecond);
    }
    if (previous != nullptr) {
        WaitForSingleObject(previous, INFINITE);
        CloseHandle(previous);
    }
    HANDLE thread = CreateThread(nullptr, 0, &ZFileWriterFilter::SaveThreadProc, this, 0, nullptr);
    CAutoLock lock(&stateLock_);
    if (thread == nullptr) {
        // The request stays counted for the next Save.
        saving_ = false;
    } else {
        saveThread_ = thread;
    }
    return S_OK;
}

STDMETHODIMP ZFileWriterFilter::AbortSave() {
    HANDLE thread = nullptr;
    {
        CAutoLock lock(&stateLock_);
        abortSave_ = true;
        saveCancelled_ = false;
        thread = saveThread_;
        saveThread_ = nullptr;
    }
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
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
