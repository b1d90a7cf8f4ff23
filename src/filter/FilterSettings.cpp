// Settings, callbacks and read-out values of IZFileWriterFilter.
//
// The busy rule: while a save runs a setter changes nothing and returns
// FW_E_SAVE_RUNNING. The fields are written without a lock, each as one
// store; the sample path reads them under sampleLock.
#include "filter/ZFileWriterFilter.h"

STDMETHODIMP ZFileWriterFilter::SetRingBufferDuration(LONGLONG durationNs) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        ringBufferDuration_ = durationNs;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetSaveEvent(HANDLE* event) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        saveEvent_ = event;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetRecordMode(LONG mode, LONG direct, LONG triggerWhileSaving) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        recordMode_ = mode;
        directFlag_ = direct == 1;
        triggerWhileSaving_ = triggerWhileSaving == 1;
        // Direct recording waits for the first trigger start before it records;
        // only a trigger clears this.
        if (IsDirectRecording()) {
            autoPaused_ = true;
        }
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetSizeLimit(LONG splitBuffer, LONG limitEnabled, LONG limit) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        splitBufferFlag_ = splitBuffer == 1;
        sizeLimitFlag_ = limitEnabled == 1;
        sizeLimit_ = limit;
        return S_OK;
    });
}

// The getters take no lock. A null pointer is refused rather than written.
STDMETHODIMP ZFileWriterFilter::GetFrameRate(float* framesPerSecond) {
    return AtComBoundary([&]() -> HRESULT {
        if (framesPerSecond == nullptr) {
            return E_POINTER;
        }
        *framesPerSecond = frameRate_;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::GetInsertedFrameCount(LONG* count) {
    return AtComBoundary([&]() -> HRESULT {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = insertedFrames_;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::GetDropLevel(LONG* level) {
    return AtComBoundary([&]() -> HRESULT {
        if (level == nullptr) {
            return E_POINTER;
        }
        *level = dropLevel_;
        return S_OK;
    });
}

// Each callback setter also sets the shared context of its group: contextA
// for sample time, progress, notify, save done and duration; contextB for
// measure time and frame counter. The last setter of a group decides.
STDMETHODIMP ZFileWriterFilter::SetSampleTimeCallback(SampleTimeCallback callback, void* context, LONG live) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        sampleTimeCallback_ = callback;
        contextA_ = context;
        sampleTimesLive_ = live == 1;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetMeasureTimeCallback(MeasureTimeCallback callback, void* context) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        measureTimeCallback_ = callback;
        contextB_ = context;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetFrameCounterCallback(FrameCounterCallback callback, void* context) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        frameCounterCallback_ = callback;
        contextB_ = context;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetProgressCallback(ProgressCallback callback, void* context) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        progressCallback_ = callback;
        contextA_ = context;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetNotifyCallback(NotifyCallback callback, void* context) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        notifyCallback_ = callback;
        contextA_ = context;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetSaveDoneCallback(SaveDoneCallback callback, void* context) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        saveDoneCallback_ = callback;
        contextA_ = context;
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetDurationCallback(DurationCallback callback, void* context) {
    return AtComBoundary([&]() -> HRESULT {
        if (IsBusy()) {
            return FW_E_SAVE_RUNNING;
        }
        durationCallback_ = callback;
        contextA_ = context;
        return S_OK;
    });
}
