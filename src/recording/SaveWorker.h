// SaveWorker: the filter's saves. Save counts a request and runs the save
// loop on the caller's thread or on a thread of its own; the loop takes
// finished recordings one by one, saves each under saveLock and reports it
// to the host. The worker owns the loop's thread, the count of requests and
// the flags the host sees (saving, abort, cancelled) with the lock they
// share.
//
// The rules it keeps:
// - One loop at a time for any mix of synchronous and asynchronous calls:
//   Save counts, looks at the running loop and reserves a new one in one
//   hold of stateLock, and the loop ends only under the same lock after
//   finding no request left. IsSaving holds from the first request until
//   the last loop ends; no thread handle is ever lost.
// - AbortSave ends the save that runs and nothing else: the loop stops after
//   it, the requests left stay counted and their recordings stay queued.
// - saveCancelled describes the latest save only.
// - The host's callbacks are made with no lock of the worker held: a
//   callback made during a save lets saveLock go (CallbackGap).
// - Nobody waits for their own thread: AbortSave on the loop's thread sets
//   the flag and returns; the owner's last Release there is held until the
//   loop has ended (HoldOwnerUntilLoopEnds) and dropped then.
// - A save that fails puts its recording back at the front of the queue and
//   ends the loop; its done notice says aborted.
//
// Lock order: saveLock before stateLock; stateLock is a leaf.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/baseclasses.h"
#include "platform/win32.h"

class IFileWriterServices;
class RecordSession;

// What the save worker reaches of its filter. Each member is set.
struct SaveWorkerContext {
    // What a recording's save reaches of the filter: the final file, progress,
    // sample times and the abort flag, handed to each RecordSession::Save.
    IFileWriterServices* services = nullptr;
    // The front recording of the finished queue, taken out with its room
    // kept; null when empty.
    std::function<std::unique_ptr<RecordSession>()> takeFinished;
    // A recording whose save failed goes back to the front of that queue,
    // into the kept room: it cannot fail for want of memory.
    std::function<void(std::unique_ptr<RecordSession>)> returnToFront;
    // Tries the temporary files whose delete failed once more.
    std::function<void()> retryLeftoverFiles;
    // The filter's DeliverErrorText: the save's failure pair to the host.
    std::function<void(bool hasError, const std::string& text)> deliverErrorText;
    std::function<int32_t()> recordMode;
    // Signals the host's save event, when one is set.
    std::function<void()> signalSaveEvent;
    // The host's SaveDoneCallback, when one is set.
    std::function<void(bool aborted, double framesPerSecond, bool endedByTrigger, bool empty)> saveDone;
};

class SaveWorker {
public:
    explicit SaveWorker(SaveWorkerContext context);
    // Waits for the last save (WaitForLastSave).
    ~SaveWorker();
    SaveWorker(const SaveWorker&) = delete;
    SaveWorker& operator=(const SaveWorker&) = delete;

    // IZFileWriterFilter::Save: counts a request. When a loop runs it serves
    // the request and S_OK comes back at once. Otherwise a synchronous call
    // runs the loop here and returns the last save's result, writing the
    // measured frame rate through framesPerSecond (may be null); an
    // asynchronous call starts a thread for the loop and returns S_OK.
    HRESULT Save(double* framesPerSecond, bool async) EXCLUDES(stateLock_);
    // IZFileWriterFilter::AbortSave: ends the running save and waits until
    // its loop has ended (on the loop's own thread it only sets the flag).
    // S_OK and the host's done notice (aborted) when a save was cancelled,
    // else S_FALSE.
    HRESULT AbortSave() EXCLUDES(stateLock_);
    // A loop runs or is reserved (IsSaving, the setters' busy rule).
    bool IsSaving() EXCLUDES(stateLock_);
    // The running save is to end early (IFileWriterServices::IsSaveAborted).
    bool IsAborted() EXCLUDES(stateLock_);
    // Until no loop runs and the save thread has ended, except on the loop's
    // own thread, which waits for nobody. For the filter's destruction.
    void WaitForLastSave() EXCLUDES(stateLock_);

    // The owner's last reference went on the thread that runs the loop (in
    // one of its callbacks): true when the worker keeps it until the loop
    // has ended and drops it then, so that the owner is not destroyed under
    // the loop's feet.
    bool HoldOwnerUntilLoopEnds(INonDelegatingUnknown* owner);

    // Held for one recording's save; Run and StartRecording take it to wait
    // for a running save.
    CCritSec& SaveLock() RETURN_CAPABILITY(saveLock_) { return saveLock_; }
    // This thread holds saveLock for a save (not while a callback lets it go).
    bool HoldsSaveLockHere() const { return saveLockOwner_.load() == GetCurrentThreadId(); }
    // Tells the analysis so, after HoldsSaveLockHere said it.
    void SaveLockHeldHere() const ASSERT_CAPABILITY(saveLock_) {}

    // A host callback made while this thread holds saveLock for a save: the
    // lock is let go for the call, so that the host may call into the filter
    // and Run or StartRecording on another thread are not held meanwhile.
    class CallbackGap {
    public:
        explicit CallbackGap(SaveWorker& worker);
        ~CallbackGap();
        CallbackGap(const CallbackGap&) = delete;
        CallbackGap& operator=(const CallbackGap&) = delete;

    private:
        SaveWorker& worker_;
        bool released_ = false;
    };

    // Drives the saving flag as a loop does.
    void SetSavingForTest(bool saving);

private:
    // Serves every counted request; Save has reserved it (saving is set).
    HRESULT RunLoop(double* frameRateOut) EXCLUDES(stateLock_);
    // RunLoop at the COM boundary: a failed allocation that escapes it ends
    // the loop as a loop ends, E_OUTOFMEMORY, told to the host.
    HRESULT RunLoopAtBoundary(double* frameRateOut) EXCLUDES(stateLock_);
    // The failure text of a recording whose save ran out of memory.
    static void NoteOutOfMemory(const std::string& path, bool* error, std::string* errorText);
    // Saves the front finished recording. *failed: the save failed and the
    // recording went back to the queue's front.
    HRESULT SaveOne(double* frameRateOut, bool* failed) EXCLUDES(saveLock_, stateLock_);
    // Ends the loop: saving cleared, waiters woken.
    void EndLoopLocked() REQUIRES(stateLock_);
    // Until no loop runs (another thread's).
    void WaitForLoopEnd() EXCLUDES(stateLock_);
    // Drops the reference kept by HoldOwnerUntilLoopEnds: the worker itself
    // may go with it, so nothing of it is touched afterwards.
    void ReleaseHeldOwner();
    static DWORD WINAPI ThreadProc(LPVOID worker);

    SaveWorkerContext context_;

    CCritSec saveLock_ ACQUIRED_BEFORE(stateLock_);
    std::atomic<DWORD> saveLockOwner_{0};  // the thread holding saveLock for a save

    CCritSec stateLock_;  // a leaf
    int32_t pendingSaves_ GUARDED_BY(stateLock_) = 0;
    bool saving_ GUARDED_BY(stateLock_) = false;  // a loop runs or is reserved
    bool abortSave_ GUARDED_BY(stateLock_) = false;
    bool saveCancelled_ GUARDED_BY(stateLock_) = false;  // the latest save ended by an abort
    HANDLE thread_ GUARDED_BY(stateLock_) = nullptr;     // the last asynchronous loop's thread
    DWORD threadId_ GUARDED_BY(stateLock_) = 0;
    DWORD loopThreadId_ GUARDED_BY(stateLock_) = 0;          // the thread that runs the loop; 0 while none
    bool recordingInSave_ GUARDED_BY(stateLock_) = false;    // a recording's save runs
    bool abortOnLoopThread_ GUARDED_BY(stateLock_) = false;  // an AbortSave made on the loop's own thread
    INonDelegatingUnknown* heldOwner_ GUARDED_BY(stateLock_) = nullptr;
    std::condition_variable_any loopEnded_;  // saving cleared
};
