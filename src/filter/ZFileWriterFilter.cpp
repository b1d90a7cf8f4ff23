/*
 * Holds the queue that passes recordings between threads, and builds, identifies and tears down
 * the filter around its single input pin. Recordings move through the queue as owned pointers, so
 * one taken out belongs to the taker until it is put back or destroyed. Error text gathers under
 * errorLock_ until a host callback is there to take it, and is then handed over whole. Teardown
 * waits for the last save before it frees what a save may use.
 */
#include "filter/ZFileWriterFilter.h"

#include <algorithm>
#include <new>

#include "filter/DebugSwitches.h"
#include "filter/ZFileWriterInputPin.h"
#include "model/StringConversion.h"
#include "platform/win32.h"
#include "recording/RecordSession.h"

RecordingQueue::RecordingQueue() = default;
RecordingQueue::~RecordingQueue() = default;

void RecordingQueue::PushBack(std::unique_ptr<RecordSession> recording) {
    CAutoLock lock(&lock_);
    // With 2 recordings queued, room kept and a capacity of 3, needed is 2 + 1 + 1 = 4 and the
    // queue grows to max(4, 6) = 6. Doubling avoids a reallocation at each push.
    const size_t needed = items_.size() + 1 + (roomKept_ ? 1 : 0);
    if (items_.capacity() < needed) {
        items_.reserve(std::max(needed, 2 * items_.capacity()));
    }
    items_.push_back(std::move(recording));
}

std::unique_ptr<RecordSession> RecordingQueue::PopFront() {
    CAutoLock lock(&lock_);
    return PopFrontLocked();
}

std::unique_ptr<RecordSession> RecordingQueue::PopFrontLocked() {
    if (items_.empty()) {
        return nullptr;
    }
    std::unique_ptr<RecordSession> front = std::move(items_.front());
    // Erasing keeps the capacity: the room it leaves is there to put it back.
    items_.erase(items_.begin());
    return front;
}

std::unique_ptr<RecordSession> RecordingQueue::TakeFrontKeepingRoom() {
    CAutoLock lock(&lock_);
    std::unique_ptr<RecordSession> front = PopFrontLocked();
    // Also cleared by a take from an empty queue, so room is kept for one recording at most.
    roomKept_ = front != nullptr;
    return front;
}

// Call it only after TakeFrontKeepingRoom gave a recording: without kept room the insert may
// allocate, and an exception leaving a noexcept function ends the process.
void RecordingQueue::ReturnToFront(std::unique_ptr<RecordSession> recording) noexcept {
    CAutoLock lock(&lock_);
    // Within capacity a vector's insert moves and never allocates.
    items_.insert(items_.begin(), std::move(recording));
    roomKept_ = false;
}

size_t RecordingQueue::Count() {
    CAutoLock lock(&lock_);
    return items_.size();
}

// The lock is gone on return, so the pointer holds only while nobody takes that recording out and
// destroys it.
RecordSession* RecordingQueue::Peek(size_t index) {
    CAutoLock lock(&lock_);
    return index < items_.size() ? items_[index].get() : nullptr;
}

ZFileWriterFilter::ZFileWriterFilter(LPUNKNOWN owner, CCritSec* filterLock, HRESULT* result, REFCLSID classId)
    : CBaseFilter(nullptr, owner, filterLock, classId), graphLock_(filterLock) {
    DebugSwitches switches = ReadDebugSwitches(DebugIniPath());
    mediaInfo_.structureLog = switches.structureLog;
    mediaInfo_.cutTrace = switches.cutTrace;
    mediaInfo_.recordTrace = switches.recordTrace;

    // A constructor returns nothing, so a missing pin is told through result; inputPin_ then stays
    // null.
    inputPin_ = new (std::nothrow) ZFileWriterInputPin(this, filterLock, result);
    if (inputPin_ == nullptr) {
        if (result != nullptr) {
            *result = E_OUTOFMEMORY;
        }
        return;
    }
    trace_.structureLog = mediaInfo_.structureLog;
    trace_.recordTrace = mediaInfo_.recordTrace;
    trace_.cutTrace = mediaInfo_.cutTrace;
    trace_.structureLogName.clear();
}

ZFileWriterFilter::~ZFileWriterFilter() {
    // A running save always completes before the filter goes. The filter
    // may go on its save thread itself, once the loop there has ended (a
    // last Release in a save callback): it then waits for nothing.
    saveWorker_.WaitForLastSave();
    delete inputPin_;
    inputPin_ = nullptr;
    upstreamFilter_.Reset();
    upstreamSeeking_.Reset();
    // Recordings are destroyed here and not with the members, so that a delete failing meanwhile
    // still gets the retry below.
    current_.reset();
    // Recordings that were never saved are discarded.
    while (preparedQueue_.PopFront() != nullptr) {
    }
    while (finishedQueue_.PopFront() != nullptr) {
    }
    // A last try for temporary files another program held at their delete.
    RetryLeftoverFiles();
}

STDMETHODIMP ZFileWriterFilter::NonDelegatingQueryInterface(REFIID iid, void** object) {
    return AtComBoundary([&]() -> HRESULT {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IAMFilterMiscFlags)) {
            return GetInterface(static_cast<IAMFilterMiscFlags*>(this), object);
        }
        return CBaseFilter::NonDelegatingQueryInterface(iid, object);
    });
}

STDMETHODIMP_(ULONG) ZFileWriterFilter::GetMiscFlags() {
    return AM_FILTER_MISC_FLAGS_IS_RENDERER;
}

int ZFileWriterFilter::GetPinCount() {
    return 1;
}

// The pin is lent without an added reference, as the base class expects.
CBasePin* ZFileWriterFilter::GetPin(int n) {
    return n == 0 ? inputPin_ : nullptr;
}

LPAMOVIESETUP_FILTER ZFileWriterFilter::GetSetupData() {
    return nullptr;
}

void ZFileWriterFilter::ReportOutOfMemory() {
    DeliverErrorText(true, "Not enough memory: the call was not carried out.\n");
}

void ZFileWriterFilter::DeliverErrorText(bool hasError, const std::string& text) {
    // The exchange lets one caller alone take the note, so it is told once.
    if (cleanupOutOfMemory_.exchange(false)) {
        try {
            AddErrorText(
                true,
                "Not enough memory while temporary files were closed or deleted: a failure there may "
                "have gone unreported, and a temporary file may be left beside the output.\n");
        } catch (const std::bad_alloc&) {
            NoteCleanupOutOfMemory();  // the text itself found no memory: it waits on
        }
    }
    AddErrorText(hasError, text);
    std::string pending;
    NotifyCallback notify = nullptr;
    void* context = nullptr;
    {
        CAutoLock lock(&errorLock_);
        if (!errorPending_ || notifyCallback_ == nullptr) {
            return;  // without a NotifyCallback the text stays pending
        }
        // Text and flag are taken in one hold of the lock, so text added by another thread goes
        // out either now or with a later delivery.
        pending.swap(errorText_);
        errorPending_ = false;
        notify = notifyCallback_;
        context = contextA_;
    }
    BSTR message = AnsiToBstr(pending);
    // Called with errorLock_ released, so a host that calls back into the filter does not hold up
    // other threads' error text. The string is freed on return: the host must copy what it keeps.
    notify(1, 0, message, context);
    SysFreeString(message);
}

bool ZFileWriterFilter::IsBusy() {
    return saveWorker_.IsSaving();
}

void ZFileWriterFilter::SetSavingForTest(bool saving) {
    saveWorker_.SetSavingForTest(saving);
}
