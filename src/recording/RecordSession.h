// RecordSession: the recording of one output AVI file, from the moment the
// host names the file until the save has written it. Samples go to the
// current segment, which keeps them in temporary files beside the output
// file; video and audio samples are also copied into the split buffer, which lets the
// next output file begin with the key frame its first frames depend on.
//
// Every operation that reads or changes what recording has gathered takes
// the recording's lock (recursive; its helpers require it). Open runs before
// the recording is shared; Save runs on the save thread once the recording
// has left the filter's slot and queues, when no other thread reaches it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/AviOutput.h"
#include "model/MediaInfo.h"
#include "model/RecordingFile.h"
#include "model/SampleRoad.h"
#include "platform/baseclasses.h"
#include "ringbuffer/TemporaryFiles.h"

class IFileWriterServices;
class IRecordingSink;
class KeyFrameRingBuffer;
struct SampleDescriptor;

// "ErrorAvi.avi" in the folder of the module file (or of the host
// executable when the module's path is not known): the playable placeholder
// a save leaves at the output path when nothing was recorded.
std::string PlaceholderAviPath();

class RecordSession {
public:
    // sink is not owned; the filter outlives every recording.
    RecordSession(IRecordingSink* sink, std::string path);
    ~RecordSession();
    RecordSession(const RecordSession&) = delete;
    RecordSession& operator=(const RecordSession&) = delete;

    // Takes the formats the recording keeps, creates the first segment and,
    // when the settings ask for one, the split buffer.
    void Open(const RecordSettings& settings, const MediaInfo& media);

    // Stored as the segment stored it; not stored without a segment. The
    // live sample times of what went out, numbered in the recording's
    // running numbers, come back with it for the host.
    [[nodiscard]] StoreResult ProcessSample(const RecordSettings& settings, SampleDescriptor* descriptor,
                                            const void* data);
    // An empty video sample for a frame the host's frame counter reports
    // missing; *refused when the disk refused it (StoredSample::refused).
    [[nodiscard]] bool AddEmptyVideoSample(const RecordSettings& settings, int32_t frameNumber,
                                           int32_t stream, bool* refused = nullptr);
    void NoteSampleSize(int32_t size);
    void SetHardwareFrameCounts(int32_t dropped, int32_t delivered);

    int64_t GetRecordedDuration();  // ns
    int32_t GetRecordedSize();      // KiB, compared with the host's size limit

    void MarkTrigger(const RecordSettings& settings, bool continuing);
    // Retires the current segment if it holds content.
    void FinishSegment();
    // Retires the current segment and starts one named after a new UUID.
    void StartNewSegment(const RecordSettings& settings);
    void CloseAllSegments();
    // Puts what the current segment's files hold on the disk now (L): the
    // recording takes no sample for a while, or no more.
    void CheckpointFiles();
    // Gives the split buffer (and, when it has no key frame, the files it
    // depends on) to the recording that follows this one.
    void HandOverSplitBuffer(RecordSession* next);

    void Pause();
    void Resume();
    // A graph pause while the recording had samples: the interval leaves the duration and the frame rate.
    void SubtractPausedTime(int64_t ns);
    bool HasSamples() const {
        CAutoLock lock(&lock_);
        return videoCount_ > 0 || audioCount_ > 0;
    }

    // Writes the retired segments into the final AVI, corrects its frame rate
    // from the measured frame times, or puts the placeholder in its place when
    // nothing was written. S_OK, S_FALSE when aborted (nothing remains), or
    // E_FAIL when the rate could not be set. When the final file cannot be
    // written whole (a full disk, a vanished folder), HRESULT_FROM_WIN32 of the
    // system's code: the partial output is removed, every temporary file stays
    // and SaveFailed() holds, so that the next Save writes the recording again,
    // alike. Failure text collects in (error, errorText). Save worker only;
    // save is the filter's services for the run (the final file, progress,
    // sample times, the abort flag).
    [[nodiscard]] HRESULT Save(IFileWriterServices& save, double* frameRateOut, bool* error,
                               std::string* errorText, bool* emptyOut);
    // The last Save failed and kept everything for another one. Save thread.
    bool SaveFailed() const { return saveFailed_; }
    // After a Save that an exception (out of memory) cut short: its open
    // output and scratch files are closed and the partial output removed (a
    // lone direct temporary AVI that had become the output goes back), so
    // that the next Save writes the recording afresh. Throws nothing. Save
    // worker only.
    void UndoSaveAttempt();

    const std::string& Path() const { return filePath_; }
    // The formats are changed only while a sample's size is noted.
    const MediaInfo& Media() const {
        CAutoLock lock(&lock_);
        return media_;
    }
    const std::string& Folder() const { return folder_; }
    // Set by the filter under its sampleLock and read by the save worker once
    // the recording came to it through a queue.
    // Prepared through PrepareNextRecording and not yet handed to the save.
    bool IsPending() const { return pending_; }
    void SetPending(bool pending) { pending_ = pending; }
    // The file was ended by a trigger's post-trigger time (record mode 1).
    bool EndedByTrigger() const { return endedByTrigger_; }
    void SetEndedByTrigger(bool ended) { endedByTrigger_ = ended; }

    // What the filter and tests read, each under the recording's lock.
    IRecordingSink* Sink() const { return sink_; }
    KeyFrameRingBuffer* Segment() {
        CAutoLock lock(&lock_);
        return segment_.get();
    }
    const std::vector<std::unique_ptr<KeyFrameRingBuffer>>& FinishedSegments() const {
        CAutoLock lock(&lock_);
        return finishedSegments_;
    }
    const ZRecordingFile::SharedRBAviFile& SplitFile() const {
        CAutoLock lock(&lock_);
        return splitFile_;
    }
    const std::string& SplitPath() const { return splitPath_; }
    AviOutput& Output() {
        CAutoLock lock(&lock_);
        return output_;
    }
    bool Triggered() const {
        CAutoLock lock(&lock_);
        return output_.triggered;
    }
    int32_t VideoCount() const {
        CAutoLock lock(&lock_);
        return videoCount_;
    }
    int32_t AudioCount() const {
        CAutoLock lock(&lock_);
        return audioCount_;
    }
    int32_t OutVideoNumber() const {
        CAutoLock lock(&lock_);
        return outVideoNumber_;
    }
    int32_t OutAudioNumber() const {
        CAutoLock lock(&lock_);
        return outAudioNumber_;
    }
    bool IsPaused() const {
        CAutoLock lock(&lock_);
        return paused_;
    }

private:
    // Drops the paused interval, less one average sample interval, from the times.
    void ApplyTimingCorrection(const RecordSettings& settings) REQUIRES(lock_);
    // Gives what went out the recording's next numbers, per kind; the timed
    // samples become sample times for the host.
    std::vector<SampleTime> Number(const std::vector<NumberedSample>& numbered) REQUIRES(lock_);
    std::unique_ptr<KeyFrameRingBuffer> MakeSegment(const RecordSettings& settings,
                                                    const std::string& basePath) REQUIRES(lock_);
    // FinishSegment's work; StartNewSegment and Save come with the lock held.
    void RetireSegment() REQUIRES(lock_);
    // The save thread alone reaches a recording being saved: it has left the
    // filter's slot and queues. The recording's lock is not taken for the save
    // (a host callback made during it may call into the filter, whose locks
    // rank before it); this tells the analysis that its state is the save's.
    void SavedAlone() const ASSERT_CAPABILITY(lock_) {}
    // Sets the video stream's scale to the rate measured over the saved frames.
    [[nodiscard]] bool FixFrameRate(IFileWriterServices& save, bool* error, std::string* errorText)
        REQUIRES(lock_);
    // Save's work, from the start of an attempt to its result.
    [[nodiscard]] HRESULT SaveAttempt(IFileWriterServices& save, double* frameRateOut, bool* error,
                                      std::string* errorText, bool* emptyOut) REQUIRES(lock_);
    // A save that starts again starts from what recording left in output.
    void BeginSaveAttempt() REQUIRES(lock_);
    // The partial output goes; an adopted direct temporary AVI stays where it is.
    void RemovePartialOutput() REQUIRES(lock_);
    // Renames the complete final file to the output's name (unless nothing
    // was recorded and the placeholder stands there); the Win32 code of a
    // failure, the file then still at its written name.
    DWORD PublishOutput(bool placeholderStands) REQUIRES(lock_);
    // Removes the partial output and reports why; everything else stays.
    [[nodiscard]] HRESULT FailSave(DWORD failure, double* frameRateOut, bool* error, std::string* errorText)
        REQUIRES(lock_);

    // Below the filter's locks (sampleLock, saveLock) in the lock order.
    mutable CCritSec lock_;
    // The formats the recording was started with: its files keep them, also
    // when a later recording or a cut brings others.
    MediaInfo media_ GUARDED_BY(lock_);
    std::string filePath_;
    std::string folder_;    // drive and directory of filePath, with its separator; set by Open
    IRecordingSink* sink_;  // not owned
    std::unique_ptr<KeyFrameRingBuffer> segment_ GUARDED_BY(lock_);
    std::vector<std::unique_ptr<KeyFrameRingBuffer>> finishedSegments_ GUARDED_BY(lock_);
    ZRecordingFile::SharedRBAviFile splitFile_ GUARDED_BY(lock_);  // empty when there is none
    bool pending_ = false;
    int64_t durationOffset_ GUARDED_BY(lock_) =
        0;                                     // retired segments, less pause corrections and paused time
    int32_t splitSize_ GUARDED_BY(lock_) = 0;  // retired segments and carried split files, KiB
    int32_t videoCount_ GUARDED_BY(lock_) = 0;
    int32_t audioCount_ GUARDED_BY(lock_) = 0;
    int32_t outVideoNumber_ GUARDED_BY(lock_) = 0;
    int32_t outAudioNumber_ GUARDED_BY(lock_) = 0;
    bool paused_ GUARDED_BY(lock_) = false;
    uint32_t pauseTick_ GUARDED_BY(lock_) = 0;  // timeGetTime at Pause; 0 = none
    int32_t pauseSampleCount_ GUARDED_BY(lock_) = -1;
    AviOutput output_ GUARDED_BY(lock_);
    // Set by Open from its settings and formats, read-only after.
    bool usesSplitBuffer_ = false;
    bool hasVideo_ = true;  // the recording's formats have a video stream
    int32_t recordMode_ = 0;
    bool timingCorrectionPending_ GUARDED_BY(lock_) = false;
    int32_t lastTriggered_ GUARDED_BY(lock_) = -1;  // the triggered flag as the previous sample saw it
    bool sizeRecountPending_ GUARDED_BY(lock_) = false;
    bool firstSample_ GUARDED_BY(lock_) = true;
    bool endedByTrigger_ = false;
    std::string splitPath_;        // set by Open
    RecordingName recordingName_;  // what its temporary files' labels name; set by Open
    // output as recording left it, kept from the first save attempt on: the
    // carried split files stay held, and a repeated save starts alike.
    std::unique_ptr<AviOutputState> recordedOutput_ GUARDED_BY(lock_);
    bool saveFailed_ = false;       // the save thread's
    bool attemptCutShort_ = false;  // the save thread's: an exception left Save (UndoSaveAttempt)
};
