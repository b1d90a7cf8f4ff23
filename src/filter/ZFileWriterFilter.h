// ZFileWriterFilter: the renderer filter the host's graph feeds. It holds the
// host's settings and callbacks, the record of the incoming formats, the
// recordings and the save thread. Owned and created only by ZFileWriterApp,
// whose identity its IUnknown methods delegate to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cut/CutState.h"
#include "cut/IZCutFileWriterFilter.h"
#include "cut/IZFileWriterFilterTest.h"
#include "host_interface/IZFileWriterFilter.h"
#include "model/FileTraceInfo.h"
#include "model/IFileWriterServices.h"
#include "model/MediaInfo.h"
#include "model/RecordingSink.h"
#include "model/SampleDescriptor.h"
#include "model/SampleRoad.h"
#include "platform/baseclasses.h"
#include "platform/com_boundary.h"
#include "platform/com_ptr.h"
#include "recording/RefusedAudio.h"
#include "recording/SaveWorker.h"

class RecordSession;
class ZFileWriterInputPin;

// A first-in first-out queue of owned recordings with a lock of its own.
// The lock is a leaf: nothing else is taken while it is held.
class RecordingQueue {
public:
    RecordingQueue();
    ~RecordingQueue();
    void PushBack(std::unique_ptr<RecordSession> recording);
    std::unique_ptr<RecordSession> PopFront();  // null when empty
    // As PopFront, keeping the room to put the recording back: until the next
    // take, PushBack grows the queue around the kept room.
    std::unique_ptr<RecordSession> TakeFrontKeepingRoom();
    // A recording whose save failed goes back to the front into the kept
    // room: saves keep their order, and putting it back allocates nothing,
    // so it cannot fail when memory has run out.
    void ReturnToFront(std::unique_ptr<RecordSession> recording) noexcept;
    size_t Count();
    // Observation: the recording at index, still owned by the queue; null past the end.
    RecordSession* Peek(size_t index);

private:
    std::unique_ptr<RecordSession> PopFrontLocked() REQUIRES(lock_);

    CCritSec lock_;
    // Short: a vector, whose capacity is the kept room.
    std::vector<std::unique_ptr<RecordSession>> items_ GUARDED_BY(lock_);
    bool roomKept_ GUARDED_BY(lock_) = false;
};

class ZFileWriterFilter : public CBaseFilter,
                          public IZFileWriterFilter,
                          public IZFileWriterFilterTest,
                          public IZCutFileWriterFilter,
                          public IFileWriterServices,
                          public IRecordingSink,
                          public IAMFilterMiscFlags {
public:
    // {19369725-3BC6-4AA4-9E14-603CAEBA5F0D}
    static constexpr CLSID kClassId = {
        0x19369725, 0x3BC6, 0x4AA4, {0x9E, 0x14, 0x60, 0x3C, 0xAE, 0xBA, 0x5F, 0x0D}};

    ZFileWriterFilter(LPUNKNOWN owner, CCritSec* filterLock, HRESULT* result, REFCLSID classId);
    ~ZFileWriterFilter() override;

    DECLARE_IUNKNOWN
    // The DirectShow filter's interfaces and IAMFilterMiscFlags.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // IAMFilterMiscFlags: a renderer, so a graph manager waits for its EC_COMPLETE.
    STDMETHODIMP_(ULONG) GetMiscFlags() override;

    // CBaseFilter
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    LPAMOVIESETUP_FILTER GetSetupData() override;

    // IBaseFilter state changes around the base's.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME start) override;

    // The sample path, called by the input pin under its receive lock for
    // every buffer that the streaming state admits.
    void HandleSample(IMediaSample* sample);
    // An H.264 picture a decoder can start from: a four-byte start code and
    // an IDR slice, sequence or picture parameter set.
    static bool IsH264KeyPicture(const BYTE* payload, LONG length);
    // MPEG-4 Part 2: the first VOP in the chunk is intra coded.
    static bool IsMpeg4KeyPicture(const BYTE* payload, LONG length);
    // MPEG-1/2 video: the first picture header in the chunk is an I picture.
    static bool IsMpegVideoKeyPicture(const BYTE* payload, LONG length);
    // H.264 in NAL units behind lengths of lengthSize bytes (AVC1), or Annex
    // B for 0, or as the chunk begins for -1: the access unit holds an IDR slice.
    static bool IsAvcKeyPicture(const BYTE* payload, LONG length, int lengthSize);
    // H.265, Annex B or length-prefixed: the access unit holds an IRAP picture.
    static bool IsHevcKeyPicture(const BYTE* payload, LONG length, int lengthSize);
    // The NAL length size the decoder configuration behind the bitmap header
    // names: 0 for parameter sets in Annex B, -1 without a configuration.
    static int NalLengthSizeOf(KeyFrameRule rule, const std::vector<BYTE>& configuration);
    // VP8: the frame tag says key frame and the start code follows it.
    static bool IsVp8KeyFrame(const BYTE* payload, LONG length);
    // The rule for a video connection's subtype and compression.
    static KeyFrameRule KeyFrameRuleOf(const GUID& subtype, DWORD compression);
    // A live sample time as the host hears it: the time and the sample's number.
    struct HostSampleTime {
        int64_t time = 0;
        double number = 0.0;
        bool operator==(const HostSampleTime&) const = default;
    };
    // The recording's live sample times as the host hears them, under
    // sampleLock: beside a video stream only video, each time later than the
    // one before (the save's times included).
    std::vector<HostSampleTime> HostSampleTimes(const std::vector<SampleTime>& times);
    // Hands a stored sample's times to the host's SampleTimeCallback.
    void DeliverSampleTimes(std::vector<HostSampleTime>& times);
    // Reads the stream formats from the multiplexer's input connections into
    // mediaInfo and keeps the multiplexer in upstreamFilter.
    void DiscoverUpstreamFormats();

    // Hands the accumulated error text to the host's NotifyCallback.
    void DeliverErrorText(bool hasError, const std::string& text);
    // Every COM method of the filter and its pin runs its work here: a failed
    // allocation becomes E_OUTOFMEMORY, told to the host's NotifyCallback.
    template <class Body>
    HRESULT AtComBoundary(Body&& body) {
        return Platform::ComBoundary([this] { ReportOutOfMemory(); }, std::forward<Body>(body));
    }
    void ReportOutOfMemory();
    // A close, delete or error text that ran out of memory in cleanup, which
    // may run in a destructor and so must not throw: told at the next delivery.
    void NoteCleanupOutOfMemory() noexcept;

    // IZFileWriterFilter
    STDMETHODIMP SetRingBufferDuration(LONGLONG durationNs) override;
    STDMETHODIMP Trigger(LONGLONG preTriggerMs, LONGLONG postTriggerMs, LONG start) override;
    STDMETHODIMP SetSaveEvent(HANDLE* event) override;
    STDMETHODIMP Save(double* framesPerSecond, LONG async) override;
    STDMETHODIMP SetRecordMode(LONG mode, LONG direct, LONG triggerWhileSaving) override;
    STDMETHODIMP SetSizeLimit(LONG splitBuffer, LONG limitEnabled, LONG limit) override;
    STDMETHODIMP GetFrameRate(float* framesPerSecond) override;
    STDMETHODIMP GetInsertedFrameCount(LONG* count) override;
    STDMETHODIMP GetDropLevel(LONG* level) override;
    STDMETHODIMP StartRecording(BSTR path) override;
    STDMETHODIMP PrepareNextRecording(BSTR path) override;
    STDMETHODIMP SwitchToNextRecording() override;
    STDMETHODIMP AbortSave() override;
    STDMETHODIMP IsSaving() override;
    STDMETHODIMP PauseRecording() override;
    STDMETHODIMP ResumeRecording() override;
    STDMETHODIMP SetSampleTimeCallback(SampleTimeCallback callback, void* context, LONG live) override;
    STDMETHODIMP SetMeasureTimeCallback(MeasureTimeCallback callback, void* context) override;
    STDMETHODIMP SetFrameCounterCallback(FrameCounterCallback callback, void* context) override;
    STDMETHODIMP SetProgressCallback(ProgressCallback callback, void* context) override;
    STDMETHODIMP SetNotifyCallback(NotifyCallback callback, void* context) override;
    STDMETHODIMP SetSaveDoneCallback(SaveDoneCallback callback, void* context) override;
    STDMETHODIMP SetDurationCallback(DurationCallback callback, void* context) override;

    // IZFileWriterFilterTest
    STDMETHODIMP ReadSample(BSTR path, void* buffer, LONG* size, LONG stream, LONG sampleNumber,
                            LONGLONG* measureTime) override;
    STDMETHODIMP TestReserved() override;
    STDMETHODIMP ReadMeasureValue(BSTR path, LONG stream, LONG sampleNumber, LONGLONG* measureTime) override;
    STDMETHODIMP ReadSampleCount(BSTR path, LONG* stream, LONG* count) override;
    STDMETHODIMP ReadAllMeasureValues(BSTR path, std::list<int64_t>* values) override;

    // IZCutFileWriterFilter
    STDMETHODIMP SetCutSourceFile(BSTR path) override;
    STDMETHODIMP SetCutDestinationFile(BSTR path) override;
    STDMETHODIMP PrepareCut(const LONGLONG* start, const LONGLONG* stop, LONG reservedFlag) override;
    STDMETHODIMP GetCutPosition(double* position, LONGLONG measureTime, LONGLONG timeShift,
                                LONG asSampleIndex) override;
    STDMETHODIMP ExecuteCut() override;
    STDMETHODIMP IsCutPrepared() override;

    // IFileWriterServices; the file operations and the error text also serve
    // the recordings as their IRecordingSink.
    void AddErrorText(bool hasError, const std::string& text) override;
    MediaInfo* GetMediaInfo() override;
    int32_t GetRecordMode() override;
    // Takes sampleLock (again, on the sample path): Trigger sets the time under it.
    int64_t GetPreTriggerTime() override;
    bool UsesSplitBuffer() override;
    bool HasSizeLimit() override;
    bool IsDirectRecording() override;
    void ReportSampleTime(int64_t hint, int64_t time, uint16_t chunkType, int32_t audioNumber,
                          int32_t videoNumber, bool batched) override;
    HRESULT ReportProgress(uint32_t done, uint32_t total) override;
    bool IsSaveAborted() override;
    HRESULT CreateAviFileWith(const MediaInfo& media, const std::string& path, ClipStore::CAVIFile** file,
                              FileTraceInfo* trace, double* frameRate, bool* error,
                              std::string* errorText) override;
    HRESULT CreateAviFile(const std::string& path, ClipStore::CAVIFile** file, FileTraceInfo* trace,
                          double* frameRate, bool* error, std::string* errorText) override;
    void CreateRingBufferFile(const std::string& path, ClipStore::CRBAVIFile** file, bool keepAll,
                              bool* error, std::string* errorText) override;
    ClipStore::CAVIFile* OpenAviFile(const std::string& path, bool forUpdate) override;
    void CloseAviFile(ClipStore::CAVIFile** file, bool flag, bool* error, std::string* errorText) override;
    void CloseRingBufferFile(ClipStore::CRBAVIFile** file) override;
    bool AddAviSample(ClipStore::CAVIFile* file, int32_t stream, const void* data, int32_t size,
                      uint16_t chunkType, int64_t time, bool* error, std::string* errorText) override;
    bool ReportsSampleTimesLive() override;
    void RemoveTemporaryFile(const std::string& path) override;

    // Observation points for tests and tools; none of them is a host entry.
    const FileTraceInfo& Trace() const { return trace_; }
    int64_t HandledSampleCount() const { return handledSamples_.load(); }
    void* ContextA() const { return contextA_; }
    void* ContextB() const { return contextB_; }
    // Drives the saving flag as the save worker does.
    void SetSavingForTest(bool saving);
    // Puts a recording into the finished queue, as a switch or Stop does.
    void QueueFinishedRecording(std::unique_ptr<RecordSession> recording);
    size_t FinishedRecordingCount() { return finishedQueue_.Count(); }
    // The recordings, still owned by the filter.
    RecordSession* CurrentRecording() {
        CAutoLock lock(&sampleLock_);
        return current_.get();
    }
    size_t PreparedCount() { return preparedQueue_.Count(); }
    size_t FinishedCount() { return finishedQueue_.Count(); }
    RecordSession* FinishedRecording(size_t index) { return finishedQueue_.Peek(index); }
    IBaseFilter* UpstreamFilter() {
        CAutoLock lock(&sampleLock_);
        return upstreamFilter_.Get();
    }
    IMediaSeeking* UpstreamSeeking() {
        CAutoLock lock(&sampleLock_);
        return upstreamSeeking_.Get();
    }
    bool IsAutoPaused() const { return autoPaused_; }

private:
    bool IsBusy();  // a save loop runs or is reserved
    void ResetRateCounters() REQUIRES(sampleLock_);

    // Saves, AbortSave and IsSaving are the worker's; what it reaches of
    // the filter is in MakeSaveWorkerContext.
    SaveWorkerContext MakeSaveWorkerContext();

public:
    // The owner's last reference went on the thread that runs the save loop
    // (in one of its callbacks): true when the save worker keeps it until the
    // loop has ended and drops it then (SaveWorker::HoldOwnerUntilLoopEnds).
    bool HoldOwnerForSaveLoop(INonDelegatingUnknown* owner);

private:
    // The sample path's steps, in the order HandleSample takes them; all
    // but NotifyAfterSample run under sampleLock.
    struct Chunk {
        const BYTE* payload = nullptr;  // behind the chunk header when there is one
        LONG length = 0;                // the buffer's, header included
        int32_t payloadLength = 0;
        int32_t stream = 0;  // 1 for chunk stream "01", otherwise 0
        WORD chunkType = 0;  // as the multiplexer labelled it; 0 without a header
    };
    struct FrameCounts {
        int32_t dropped = 0;    // rebased to the run's first admitted frame
        int32_t delivered = 0;  // rebased: the first admitted frame is 0
    };
    struct SampleOutcome {
        std::vector<HostSampleTime> sampleTimes;
        double recordedSeconds = 0.0;
        bool postTriggerElapsed = false;
        bool sizeLimitReached = false;
    };
    static Chunk ReadChunk(IMediaSample* sample);
    void CountForFrameRate() REQUIRES(sampleLock_);
    // Whether the chunk is recorded: streaming, a current recording that took
    // the last sample, and a video or audio chunk. Turned-away video is skipped.
    bool AdmitChunk(const Chunk& chunk) REQUIRES(sampleLock_);
    // Ends a post-trigger period that has run out; true when it did.
    bool EndElapsedPostTriggerPeriod(const RecordSettings& settings) REQUIRES(sampleLock_);
    // An audio chunk that plays mostly while the last frame stored is shown.
    bool SoundOfLastFrame(const SampleDescriptor& descriptor, int32_t payloadBytes) const
        REQUIRES(sampleLock_);
    // The video chunk type after the connection's key-frame rule.
    WORD VideoChunkType(const Chunk& chunk) const REQUIRES(sampleLock_);
    SampleDescriptor DescribeChunk(IMediaSample* sample, const Chunk& chunk) const REQUIRES(sampleLock_);
    // Frame or chunk number and measurement time; audio also its running times.
    void StampAudio(SampleDescriptor& descriptor) REQUIRES(sampleLock_);
    void StampVideo(SampleDescriptor& descriptor) REQUIRES(sampleLock_);
    void UpdateFrameRate() REQUIRES(sampleLock_);
    FrameCounts ReadFrameCounter() REQUIRES(sampleLock_);
    void UpdateDropLevel(int32_t dropped) REQUIRES(sampleLock_);
    // Empty samples for the frames the source dropped before frameNumber.
    void FillDroppedFrames(const RecordSettings& settings, int32_t frameNumber, int32_t stream)
        REQUIRES(sampleLock_);
    // The sample times for the host of what the recording stored.
    std::vector<HostSampleTime> StoreSample(const RecordSettings& settings, SampleDescriptor& descriptor,
                                            const BYTE* payload) REQUIRES(sampleLock_);
    // The audio the disk refused, in its order, while the disk takes it, a
    // bounded number of chunks a call; the stored chunks' times into times.
    // False while some is still held.
    bool WriteRefusedAudio(const RecordSettings& settings, std::vector<SampleTime>* times)
        REQUIRES(sampleLock_);
    // Error text, sample times, duration and status codes to the host.
    void NotifyAfterSample(SampleOutcome& outcome);
    // The post-trigger period has run out (a negative period counts as 0).
    bool PostTriggerElapsed(uint64_t now) const REQUIRES(sampleLock_);
    // Ends the recording part of a post-trigger period outside direct
    // recording: a switch in record mode 1, a new segment otherwise.
    void CloseTriggeredPart(const RecordSettings& settings) REQUIRES(sampleLock_);
    // Applies the host's rules to one sample time; false when the host does not hear it.
    // With a video stream only video is heard.
    bool NextHostSampleTime(const SampleTime& sample, bool besideVideo, HostSampleTime* next)
        EXCLUDES(reportLock_);
    void ResetReportedTime() EXCLUDES(reportLock_);
    // A kind-0 status code through the NotifyCallback, with empty text.
    void NotifyStatus(HRESULT code);
    // Closes the current recording's segments and queues it as finished.
    void RetireCurrentRecording() REQUIRES(sampleLock_);
    // The host's output path made full and checked to name a disk file;
    // E_INVALIDARG, with the reason in the error text, when it does not.
    HRESULT NameOutputFile(BSTR path, std::string* outputPath);
    std::unique_ptr<RecordSession> MakeRecording(const std::string& outputPath) REQUIRES(sampleLock_);
    // What the walk through the multiplexer's inputs found. The walk takes
    // the upstream pins' locks, so it runs before sampleLock is taken.
    struct UpstreamFormats {
        Platform::ComPtr<IBaseFilter> filter;
        MediaInfo found;       // stream numbers -1 for none
        size_t extraSize = 0;  // audio extra bytes found
    };
    UpstreamFormats WalkUpstreamPins();
    void ReadInputFormat(IPin* pin, IBaseFilter* multiplexer, int32_t* streamIndex, UpstreamFormats* formats);
    // Takes over what the walk found, under sampleLock and saveLock.
    void ApplyUpstreamFormats(UpstreamFormats& formats) REQUIRES(sampleLock_, saveWorker_.SaveLock());

    // Lock order: graphLock, the input pin's receiveLock, sampleLock, the save
    // worker's saveLock, each recording's own lock; the queues' locks,
    // errorLock, reportLock, leftoverLock and the worker's stateLock are
    // leaves. CCritSec is recursive: Pause, Resume and the switch taken from
    // the sample path take sampleLock again on the same thread.
    CCritSec* graphLock_;  // the filter lock, owned by ZFileWriterApp
    CCritSec sampleLock_;  // current recording, triggers, the sample path
    CCritSec errorLock_;   // a leaf: errorPending, errorText
    // Temporary files whose delete failed, tried again by every save and at
    // the end; under its own leaf lock (streaming and save threads delete).
    CCritSec leftoverLock_;
    std::vector<std::string> leftoverFiles_ GUARDED_BY(leftoverLock_);
    // Tries the kept temporary files again; those still there stay listed.
    void RetryLeftoverFiles();

    // The formats of the streams coming in: the upstream discovery writes
    // them with sampleLock and saveLock both held; the sample path reads them
    // under sampleLock, a save under saveLock. formatsRole_ stands for that
    // rule; only the accessors below lend it.
    Platform::LockRole formatsRole_;
    MediaInfo mediaInfo_ GUARDED_BY(formatsRole_);
    // The largest chunk since the discovery, at least the size it declared.
    int32_t largestChunk_ GUARDED_BY(sampleLock_) = 0;
    const MediaInfo& FormatsUnderSampleLock() const REQUIRES(sampleLock_) {
        formatsRole_.LendShared();
        return mediaInfo_;
    }
    const MediaInfo& FormatsUnderSaveLock() REQUIRES(saveWorker_.SaveLock()) {
        formatsRole_.LendShared();
        return mediaInfo_;
    }
    MediaInfo& FormatsToWrite() REQUIRES(sampleLock_, saveWorker_.SaveLock()) {
        formatsRole_.Lend();
        return mediaInfo_;
    }
    // For the services that both the sample path and a save call: the save
    // thread holds saveLock for its save; any other caller takes sampleLock
    // (again, on the sample path). Not with a leaf lock held.
    template <class Read>
    auto ReadFormats(Read&& read) {
        if (saveWorker_.HoldsSaveLockHere()) {
            saveWorker_.SaveLockHeldHere();
            return read(FormatsUnderSaveLock());
        }
        CAutoLock lock(&sampleLock_);
        return read(FormatsUnderSampleLock());
    }

    std::unique_ptr<RecordSession> current_ GUARDED_BY(sampleLock_);
    RecordingQueue preparedQueue_;
    RecordingQueue finishedQueue_;

    // Settings the host sets on its threads and the streaming and save threads
    // read: each is one atomic value.
    std::atomic<int64_t> ringBufferDuration_{0};             // ns; negative = unlimited
    int64_t preTriggerTime_ GUARDED_BY(sampleLock_) = -1;    // ms; -1 = none
    int64_t postTriggerTime_ GUARDED_BY(sampleLock_) = -1;   // ms
    uint64_t postTriggerStart_ GUARDED_BY(sampleLock_) = 0;  // GetTickCount64 ms; 0 = not running

    // The host's callbacks and contexts: hosts set them before Run, but a
    // setter may come while the streaming and save threads call them, so each
    // is one atomic value too (a callback and its context are two).
    std::atomic<SampleTimeCallback> sampleTimeCallback_{nullptr};
    std::atomic<MeasureTimeCallback> measureTimeCallback_{nullptr};
    std::atomic<FrameCounterCallback> frameCounterCallback_{nullptr};
    std::atomic<ProgressCallback> progressCallback_{nullptr};
    std::atomic<NotifyCallback> notifyCallback_{nullptr};
    std::atomic<SaveDoneCallback> saveDoneCallback_{nullptr};
    std::atomic<DurationCallback> durationCallback_{nullptr};
    std::atomic<HANDLE*> saveEvent_{nullptr};
    std::atomic<void*> contextA_{nullptr};  // sample time, progress, notify, save done, duration

    uint32_t rateWindowStart_ GUARDED_BY(sampleLock_) = 0;  // timeGetTime ms; 0 = none
    uint32_t rateWindowLast_ GUARDED_BY(sampleLock_) = 0;
    int64_t rateWindowFrames_ GUARDED_BY(sampleLock_) = 0;
    // Written by the streaming thread, read by the host's getters.
    std::atomic<float> frameRate_{0.0f};
    std::atomic<int32_t> insertedFrames_{0};
    std::atomic<int32_t> dropLevel_{0};  // 0 to 30
    int32_t goodFrameRun_ GUARDED_BY(sampleLock_) = 0;
    double audioTime_ GUARDED_BY(sampleLock_) = 0.0;  // seconds

    std::atomic<int32_t> recordMode_{0};
    std::atomic<bool> directFlag_{true};
    std::atomic<bool> triggerWhileSaving_{false};
    bool triggerActive_ GUARDED_BY(sampleLock_) = false;
    int32_t activeTriggers_ GUARDED_BY(sampleLock_) = 0;
    std::atomic<bool> splitBufferFlag_{false};
    std::atomic<bool> sizeLimitFlag_{false};
    std::atomic<int32_t> sizeLimit_{-1};

    Platform::ComPtr<IBaseFilter> upstreamFilter_ GUARDED_BY(sampleLock_);
    Platform::ComPtr<IMediaSeeking> upstreamSeeking_ GUARDED_BY(sampleLock_);
    std::atomic<void*> contextB_{nullptr};  // measure time, frame counter

    int32_t videoWritten_ GUARDED_BY(sampleLock_) = 0;
    int32_t audioChunks_ GUARDED_BY(sampleLock_) = 0;
    int32_t videoSkipped_ GUARDED_BY(sampleLock_) = 0;
    int64_t lastFrameTime_ GUARDED_BY(sampleLock_) = -1;  // of the last frame stored, ns
    bool lastAddOk_ GUARDED_BY(sampleLock_) = true;
    // Audio the disk refused, written once it takes writes again; dropped
    // where the recording part it belongs to ends.
    RefusedAudio refusedAudio_ GUARDED_BY(sampleLock_);
    // The latest time the host's sample-time callback got: the sample path
    // and the save thread both report.
    CCritSec reportLock_;  // a leaf
    int64_t lastReportedTime_ GUARDED_BY(reportLock_) = 0;
    CutState cutState_;
    bool running_ GUARDED_BY(sampleLock_) = false;
    int32_t deliveredBase_ GUARDED_BY(sampleLock_) = 0;
    int32_t droppedBase_ GUARDED_BY(sampleLock_) = 0;
    // The frame counter is rebased at the run's first video chunk that the
    // recording admits: frames before it, and drops of an earlier run, are
    // no recording's.
    bool counterRebasePending_ GUARDED_BY(sampleLock_) = true;
    ZFileWriterInputPin* inputPin_ = nullptr;  // owned
    bool stopped_ GUARDED_BY(sampleLock_) = false;
    bool graphPaused_ GUARDED_BY(sampleLock_) = false;
    uint32_t pauseTick_ GUARDED_BY(sampleLock_) = 0;
    bool errorPending_ GUARDED_BY(errorLock_) = false;
    std::string errorText_ GUARDED_BY(errorLock_);
    FileTraceInfo trace_;
    std::atomic<bool> autoPaused_{false};
    std::atomic<bool> sampleTimesLive_{false};
    std::atomic<bool> cleanupOutOfMemory_{false};  // NoteCleanupOutOfMemory

    std::atomic<int64_t> handledSamples_{0};  // buffers that reached the sample path

    // Last: it reaches the members above, and goes first.
    SaveWorker saveWorker_{MakeSaveWorkerContext()};
};
