// Save requests of IZFileWriterFilter, carried out by the save worker; what
// the worker reaches of the filter.
#include <utility>

#include "filter/ZFileWriterFilter.h"
#include "platform/win32.h"
#include "recording/RecordSession.h"

// Ties the save worker to the filter through callbacks that capture this filter, so it must
// outlive their use. Recordings enter the finished queue at the back and the worker takes them
// from the front; the COM methods only forward to the worker or report the busy state.
SaveWorkerContext ZFileWriterFilter::MakeSaveWorkerContext() {
    SaveWorkerContext context;
    context.services = this;
    context.takeFinished = [this] { return finishedQueue_.TakeFrontKeepingRoom(); };
    // Goes back ahead of recordings that finished later, so the queue keeps its order.
    context.returnToFront = [this](std::unique_ptr<RecordSession> recording) {
        finishedQueue_.ReturnToFront(std::move(recording));
    };
    context.retryLeftoverFiles = [this] { RetryLeftoverFiles(); };
    context.deliverErrorText = [this](bool hasError, const std::string& text) {
        DeliverErrorText(hasError, text);
    };
    context.recordMode = [this] { return recordMode_.load(); };
    context.signalSaveEvent = [this] {
        // Read through the pointer at each signal: the handle variable must stay valid while set,
        // and a null pointer or null handle skips the signal.
        HANDLE* event = saveEvent_.load();
        if (event != nullptr && *event != nullptr) {
            SetEvent(*event);
        }
    };
    context.saveDone = [this](bool aborted, double framesPerSecond, bool endedByTrigger, bool empty) {
        if (saveDoneCallback_ != nullptr) {
            saveDoneCallback_.load()(aborted, framesPerSecond, contextA_, endedByTrigger, empty);
        }
    };
    return context;
}

STDMETHODIMP ZFileWriterFilter::Save(double* framesPerSecond, LONG async) {
    return AtComBoundary([&]() -> HRESULT { return saveWorker_.Save(framesPerSecond, async != 0); });
}

STDMETHODIMP ZFileWriterFilter::AbortSave() {
    return AtComBoundary([&]() -> HRESULT { return saveWorker_.AbortSave(); });
}

// Not subject to the busy rule: it tells the host when it may retry.
STDMETHODIMP ZFileWriterFilter::IsSaving() {
    // Both results are success codes, so a caller must compare with S_OK; SUCCEEDED is true even
    // when idle.
    return AtComBoundary([&]() -> HRESULT { return IsBusy() ? S_OK : S_FALSE; });
}

bool ZFileWriterFilter::HoldOwnerForSaveLoop(INonDelegatingUnknown* owner) {
    return saveWorker_.HoldOwnerUntilLoopEnds(owner);
}

void ZFileWriterFilter::QueueFinishedRecording(std::unique_ptr<RecordSession> recording) {
    finishedQueue_.PushBack(std::move(recording));
}
