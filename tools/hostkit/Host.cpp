// The host application's side of the recorder: its callbacks, its camera's
// frame counter and everything the recorder told it.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "HostKit.h"

namespace HostKit {

// Answers the recorder's callbacks and logs what they bring. Install gives the recorder static
// thunks with this object as their raw context pointer, so the Host must outlive the registration.
// Each thunk casts the context back, refuses null with E_POINTER and then works on the instance.
// The delivering side feeds the answers through OnFrame, SetStreamTime and SetFramePeriodNs, whose
// values are atomics and need no lock. The logs and drop rules are guarded by mutex_, and readers
// get copies taken under it.
Host::Host(const HostOptions& options) : options_(options), framePeriodNs_(options.framePeriodNs) {}

Host::~Host() = default;

HRESULT Host::Install(IZFileWriterFilter* recorder) {
    CheckPointer(recorder, E_POINTER);
    const unsigned chosen = options_.callbacks;
    HRESULT first = S_OK;
    // Keeps the first failure but lets the remaining setters run. Nothing is rolled back, so after
    // a failed Install the callbacks that were accepted stay registered until Uninstall.
    auto note = [&first](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first)) {
            first = hr;
        }
    };
    if ((chosen & kSampleTime) != 0) {
        note(recorder->SetSampleTimeCallback(&Host::SampleTimeThunk, this, options_.sampleTimesLive));
    }
    if ((chosen & kMeasureTime) != 0) {
        note(recorder->SetMeasureTimeCallback(&Host::MeasureTimeThunk, this));
    }
    if ((chosen & kFrameCounter) != 0) {
        note(recorder->SetFrameCounterCallback(&Host::FrameCounterThunk, this));
    }
    if ((chosen & kProgress) != 0) {
        note(recorder->SetProgressCallback(&Host::ProgressThunk, this));
    }
    if ((chosen & kNotify) != 0) {
        note(recorder->SetNotifyCallback(&Host::NotifyThunk, this));
    }
    if ((chosen & kSaveDone) != 0) {
        note(recorder->SetSaveDoneCallback(&Host::SaveDoneThunk, this));
    }
    if ((chosen & kDuration) != 0) {
        note(recorder->SetDurationCallback(&Host::DurationThunk, this));
    }
    return first;
}

HRESULT Host::Uninstall(IZFileWriterFilter* recorder) {
    CheckPointer(recorder, E_POINTER);
    HRESULT first = S_OK;
    // The braced list is evaluated completely, left to right, before the loop body first runs, so
    // one failing setter does not keep the later ones from being cleared. Callbacks that Install
    // did not choose are set to null as well.
    for (HRESULT hr :
         {recorder->SetSampleTimeCallback(nullptr, nullptr, 0),
          recorder->SetMeasureTimeCallback(nullptr, nullptr),
          recorder->SetFrameCounterCallback(nullptr, nullptr),
          recorder->SetProgressCallback(nullptr, nullptr), recorder->SetNotifyCallback(nullptr, nullptr),
          recorder->SetSaveDoneCallback(nullptr, nullptr), recorder->SetDurationCallback(nullptr, nullptr)}) {
        if (FAILED(hr) && SUCCEEDED(first)) {
            first = hr;
        }
    }
    return first;
}

// Adds to the frames already named; earlier calls stay in force, and the DropEvery rule applies
// alongside.
void Host::DropFrames(const std::set<int64_t>& frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropSet_.insert(frames.begin(), frames.end());
}

// A period of zero or less turns the periodic rule off. Each call replaces the previous rule,
// unlike DropFrames, which accumulates.
void Host::DropEvery(int64_t period, int64_t phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropPeriod_ = std::max<int64_t>(0, period);
    // Brings any phase into 0..period-1, since % keeps the sign of its left operand. Period 5 with
    // phase -1 gives (-1 + 5) % 5 = 4, so frames 4, 9, 14 are dropped; phase 7 gives 2.
    dropPhase_ = dropPeriod_ > 0 ? ((phase % dropPeriod_) + dropPeriod_) % dropPeriod_ : 0;
}

bool Host::IsDropped(int64_t frame) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The period test must come before the modulo: a period of 0 means no rule and would otherwise
    // divide by zero.
    return dropSet_.count(frame) != 0 || (dropPeriod_ > 0 && frame % dropPeriod_ == dropPhase_);
}

// Only the flag decides which counter moves; the drop rules are not consulted here, so the caller
// passes what IsDropped said for the frame.
void Host::OnFrame(int64_t /*frame*/, bool dropped) {
    if (dropped) {
        ++dropped_;
    } else {
        ++delivered_;
    }
}

void Host::SetStreamTime(int64_t streamMs) {
    streamMs_ = streamMs;
}

void Host::SetFramePeriodNs(double ns) {
    framePeriodNs_ = ns;
}

// Video positions are frame numbers, audio positions are 100 ns units. With base 0 and a period of
// 40,000,000 ns, frame 3 gives 120,000,000 ns; audio position 10,000,000 (one second) gives
// 1,000,000,000 ns. Rounding the product, not the period, keeps a fractional period from drifting
// over many frames.
int64_t Host::MeasureTimeFor(int64_t position, bool isVideo) const {
    const int64_t time =
        isVideo
            ? options_.measureBaseNs +
                  static_cast<int64_t>(std::llround(static_cast<double>(position) * framePeriodNs_.load()))
            : options_.measureBaseNs + position * 100;
    // The hook's return value replaces the default entirely. MeasureTimeThunk calls this before
    // taking mutex_, so a hook may use the Host's locking readers without deadlock.
    return options_.measureTime ? options_.measureTime(position, isVideo, time) : time;
}

std::vector<Notification> Host::Notifications() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

std::vector<HRESULT> Host::StatusCodes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HRESULT> codes;
    for (const Notification& notification : notifications_) {
        if (notification.kind == 0) {
            codes.push_back(notification.code);
        }
    }
    return codes;
}

std::vector<std::string> Host::ErrorTexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Notification& notification : notifications_) {
        if (notification.kind == 1) {
            texts.push_back(notification.text);
        }
    }
    return texts;
}

// Counts log entries, not repeats: with keepLogs off, three equal notifications in a row are one
// entry and count as 1.
int Host::CountStatus(HRESULT code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::count_if(notifications_.begin(), notifications_.end(),
                      [code](const Notification& n) { return n.kind == 0 && n.code == code; }));
}

std::vector<double> Host::Durations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return durations_;
}

std::vector<SampleTimeRecord> Host::SampleTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sampleTimes_;
}

std::vector<MeasureTimeRecord> Host::MeasureTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return measureTimes_;
}

std::vector<FrameCounterRecord> Host::FrameCounters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameCounters_;
}

std::vector<ProgressRecord> Host::Progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

std::vector<SaveDoneRecord> Host::SavesDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return savesDone_;
}

LONG Host::DroppedCount() const {
    return dropped_;
}

LONG Host::DeliveredCount() const {
    return delivered_;
}

// Empties the logs only; the frame counters, drop rules and stream time carry on. WaitForSavesDone
// counts from zero again afterwards.
void Host::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.clear();
    durations_.clear();
    sampleTimes_.clear();
    measureTimes_.clear();
    frameCounters_.clear();
    progress_.clear();
    savesDone_.clear();
}

bool Host::WaitForSavesDone(size_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is the total since the last ClearRecords, not the number of new saves, so the wait
    // returns at once when enough have already arrived. The lock is released while waiting, which
    // lets SaveDoneThunk add its record.
    return saveDoneSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return savesDone_.size() >= count; });
}

HRESULT Host::SampleTimeThunk(int64_t* measureTime, double* sampleNumber, void* context, int32_t batched) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    if (!host->options_.keepLogs) {
        return S_OK;
    }
    std::lock_guard<std::mutex> lock(host->mutex_);
    // A null pointer is logged as -1, so the call still leaves a record.
    host->sampleTimes_.push_back({measureTime != nullptr ? *measureTime : -1,
                                  sampleNumber != nullptr ? *sampleNumber : -1.0, batched});
    return S_OK;
}

HRESULT Host::MeasureTimeThunk(int64_t position, void* context, int64_t* measureTime, bool isVideo) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    const int64_t time = host->MeasureTimeFor(position, isVideo);
    if (measureTime != nullptr) {
        *measureTime = time;
    }
    // Checked only after the answer is written, because the recorder needs its time whether or not
    // logs are kept.
    if (!host->options_.keepLogs) {
        return S_OK;
    }
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->measureTimes_.push_back({position, isVideo, time, host->streamMs_.load()});
    return S_OK;
}

HRESULT Host::FrameCounterThunk(void* context, int32_t* dropped, int32_t* delivered) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    // Each counter is read once into a local, so the logged values are exactly those answered even
    // if a frame arrives meanwhile.
    const LONG droppedNow = host->dropped_;
    // With a base of 1000 and 3 frames delivered, the answer is 1003; the dropped count has no
    // base.
    const LONG deliveredNow = host->options_.deliveredBase + host->delivered_;
    if (dropped != nullptr) {
        *dropped = droppedNow;
    }
    if (delivered != nullptr) {
        *delivered = deliveredNow;
    }
    if (!host->options_.keepLogs) {
        return S_OK;
    }
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->frameCounters_.push_back({droppedNow, deliveredNow, host->streamMs_.load()});
    return S_OK;
}

HRESULT Host::ProgressThunk(uint32_t* done, uint32_t* total, void* context) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(host->mutex_);
    // Clearing before the push leaves just the latest report.
    if (!host->options_.keepLogs) {
        host->progress_.clear();
    }
    host->progress_.push_back({done != nullptr ? *done : 0, total != nullptr ? *total : 0});
    return S_OK;
}

HRESULT Host::NotifyThunk(int32_t kind, HRESULT code, BSTR text, void* context) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    // The text is the recorder's, freed after the call: copied here.
    Notification notification{kind, code, FromBstr(text), Platform::NowMilliseconds(),
                              host->streamMs_.load()};
    std::lock_guard<std::mutex> lock(host->mutex_);
    // Only the last entry is compared, so A, A, B, A becomes A with repeats 2, then B, then A.
    // Times are not compared, and a folded entry keeps those of its first arrival.
    if (!host->options_.keepLogs && !host->notifications_.empty()) {
        Notification& last = host->notifications_.back();
        if (last.kind == notification.kind && last.code == notification.code &&
            last.text == notification.text) {
            ++last.repeats;
            return S_OK;
        }
    }
    host->notifications_.push_back(std::move(notification));
    return S_OK;
}

HRESULT Host::SaveDoneThunk(bool aborted, double framesPerSecond, void* context, bool endedByTrigger,
                            bool empty) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    {
        // The record is added under the lock so that a waiter cannot miss it between testing its
        // condition and going to sleep. The scope ends before notify_all, so the woken thread does
        // not run straight into a held mutex.
        std::lock_guard<std::mutex> lock(host->mutex_);
        host->savesDone_.push_back({aborted, framesPerSecond, endedByTrigger, empty});
    }
    host->saveDoneSignal_.notify_all();
    return S_OK;
}

HRESULT Host::DurationThunk(double* seconds, void* context) {
    auto* host = static_cast<Host*>(context);
    if (host == nullptr) {
        return E_POINTER;
    }
    if (!host->options_.keepLogs) {
        return S_OK;
    }
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->durations_.push_back(seconds != nullptr ? *seconds : -1.0);
    return S_OK;
}

}  // namespace HostKit
