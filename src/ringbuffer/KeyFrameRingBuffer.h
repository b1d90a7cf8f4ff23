// KeyFrameRingBuffer: one segment of a recording. It owns the file sets that
// hold the segment's samples and the key-frame file that keeps what arrives
// during a pause, follows the trigger (save start time, recorded duration)
// and recounts the size of what a save will write when a trigger arrives.
//
// Every operation runs under the owning recording's lock, except
// GetSampleCount, SaveToAvi and DiscardFiles, which the save thread calls
// once the recording has left the filter's current slot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/RecordingFile.h"
#include "model/SampleDescriptor.h"
#include "model/SampleRoad.h"
#include "ringbuffer/TemporaryFiles.h"

class IFileWriterServices;
class IRecordingSink;
class RingBufferFileSet;
struct MediaInfo;
struct AviOutput;
struct SampleDescriptor;
namespace ClipStore {
class CRBAVIFile;
}

class KeyFrameRingBuffer {
public:
    // sink is not owned; media, the recording's formats, outlives the segment.
    KeyFrameRingBuffer(IRecordingSink* sink, std::string basePath, const MediaInfo* media);
    ~KeyFrameRingBuffer();
    KeyFrameRingBuffer(const KeyFrameRingBuffer&) = delete;
    KeyFrameRingBuffer& operator=(const KeyFrameRingBuffer&) = delete;

    // Opens the first file set and the key-frame file; the segment keeps the record mode.
    void Init(const RecordSettings& settings);
    // Names the recording and this segment's place in it in the temporary
    // files of its sets (segment from 0).
    void NameRecording(const RecordingName& name, int segment);

    // Not stored without a file set or when the set could not store the
    // sample. What went out in the recording's live numbering comes back in
    // order: the samples a resume puts in front, then this one.
    [[nodiscard]] StoredSample AddSample(const RecordSettings& settings, SampleDescriptor* descriptor,
                                         const void* data);
    [[nodiscard]] StoredSample AddEmptyVideoSample(const RecordSettings& settings, int32_t frameNumber,
                                                   int32_t stream, int32_t sampleNumber);

    // The paused interval that drops out of the sample times, ns. Outside
    // direct recording it waits for the first video frame after the pause.
    void ApplyTimingCorrection(const RecordSettings& settings, int64_t ns);
    void NoteSampleSize(int32_t size);

    // The part ends (a pause, the end of a period, a switch, the stop)
    // before the audio chunk after its opening chunk came: that chunk goes
    // in unless its own length ends it by the part's first frame. What went
    // out comes back in the recording's live numbering.
    [[nodiscard]] std::vector<NumberedSample> EndPart();
    void Pause();
    // A pause that goes on into this new segment: what the earlier segment
    // kept aside since the pause began moves here, where the first frames
    // after the pause will look for it.
    void ContinuePauseOf(KeyFrameRingBuffer& earlier);
    // A pause that ended in the earlier segment before its first frame came:
    // that frame comes here and may depend on what the pause kept aside, so
    // the kept samples and the audio since the resume move here with it.
    void ContinueResumeOf(KeyFrameRingBuffer& earlier);
    void Resume();
    void MarkTrigger(const RecordSettings& settings, bool continuing);
    // The recording's carried split files; set on the first sample after the
    // recording's first trigger. Not owned.
    void SetSplitQueue(ZRecordingFile::SplitFileQueue* queue) { splitQueue_ = queue; }

    // Direct content in the current set, or a retired set.
    bool HasContent();
    // Puts what the current set holds on the disk now: the segment takes no
    // sample for a while (a pause, a switch to the next file).
    void Checkpoint();
    // Closes the direct temporary AVIs; ring-buffer and key-frame files stay open for the save.
    void CloseFiles();
    void DiscardFiles();

    int64_t GetDuration() const { return duration_; }
    int32_t GetHeaderSize();
    int32_t GetSize();  // in the unit of the host's size limit (KiB)
    int32_t GetSampleCount();
    // Writes the retired file sets into the recording's final AVI, in order;
    // true when the save was aborted. Closes the key-frame file first: what a
    // pause that never ended kept is not saved.
    // save: the filter's services for the run.
    [[nodiscard]] bool SaveToAvi(IFileWriterServices& save, AviOutput& output, bool singleSegment);

    // What the save reads.
    int64_t SaveStartTime() const { return saveStartTime_; }
    bool IsPaused() const { return paused_; }
    bool IsResumed() const { return resumed_; }
    bool IsTriggered() const { return triggered_; }
    RingBufferFileSet* CurrentSet() { return currentSet_.get(); }
    const std::vector<std::unique_ptr<RingBufferFileSet>>& FinishedSets() const { return finishedSets_; }
    ClipStore::CRBAVIFile* KeyFrameFile() const { return keyFrameFile_; }
    const std::string& KeyFramePath() const { return keyFramePath_; }
    const std::string& BasePath() const { return basePath_; }
    const std::string& Folder() const { return folder_; }

private:
    // The save start, and the pre-trigger part of the duration, at the
    // first sample after a trigger.
    void FixSaveStart(const RecordSettings& settings, int64_t time);
    // Triggered, its save start fixed, ring-buffer content and no direct sample yet.
    bool HasTriggeredRingContentOnly() const;
    // Retires the current set once it holds direct content.
    void FinishCurrentSet();
    // Closes the current set's direct file and moves the set to the retired ones.
    void RetireCurrentSet();
    // Adds the size of what the save writes from time on.
    void RecountSizeAtTrigger(int64_t time, int64_t preTriggerTime);
    // Names the recording and segment in the key-frame file's label.
    void LabelKeyFrameFile();
    // Trades what was kept aside since the pause began with earlier.
    void SwapKeptAside(KeyFrameRingBuffer& earlier);
    // A new, empty key-frame file at keyFramePath_.
    void CreateKeyFrameFile(bool* error, std::string* errorText);
    // Keeps a sample that arrives while the recording is held, from the
    // latest key frame on; without a video stream nothing.
    void KeepAside(const RecordSettings& settings, SampleDescriptor* d, const void* data);
    // The held audio goes on in the current set; what went out comes back.
    std::vector<NumberedSample> FlushHeldAudio(const RecordSettings& settings);
    // The part after a hold, from a key frame at keyFrameTime, opens with
    // the audio chunk that plays over its start (see the definition).
    void OpenAtKeyFrame(int64_t keyFrameTime);
    // Decides the opening chunk held back by OpenAtKeyFrame at the next
    // audio chunk d: it goes in before d unless d began by the key frame.
    std::vector<NumberedSample> PlaceOpeningChunk(const RecordSettings& settings, const SampleDescriptor& d);
    // Dropped frames told after the resume that were due before it, while
    // the recording was held, join what was kept aside.
    void KeepEarlyDropsAside(int64_t firstFrameTime);
    // Audio at time lies too far past the last frame stored for a frame still
    // to come to join it.
    bool BeyondJoining(int64_t time) const;
    // An audio chunk that plays mostly while the last frame stored is shown.
    bool SoundOfLastFrame(const SampleDescriptor& d) const;
    // Stores d in the current set as it comes, after what stored already
    // holds to put in front of it.
    void StoreLive(const RecordSettings& settings, SampleDescriptor* d, const void* data,
                   StoredSample& stored);
    // A sample the current set took (stored) as it came.
    void NoteLive(const SampleDescriptor& d, bool stored);
    // The next dropped frame after the last one the current set took was due
    // while the sound the current set took still plays.
    bool DueWithinLiveSound() const;
    void AddToSize(int64_t kib);

    IRecordingSink* sink_;    // not owned
    const MediaInfo* media_;  // not owned
    std::unique_ptr<RingBufferFileSet> currentSet_;
    std::vector<std::unique_ptr<RingBufferFileSet>> finishedSets_;
    std::string basePath_;
    std::string folder_;
    RecordingName recordingName_;  // once named
    int segmentIndex_ = 0;
    ClipStore::CRBAVIFile* keyFrameFile_ = nullptr;
    std::string keyFramePath_;
    bool paused_ = false;
    bool resumed_ = false;  // a pause ended; its first video frame is still to come
    // Audio and dropped frames that arrived after a resume, before its first video frame.
    using HeldSample = std::pair<SampleDescriptor, std::vector<char>>;
    static constexpr size_t kMaxHeldAudio = 64;
    std::vector<HeldSample> heldAudio_;
    int64_t lastAsideTime_ = -1;      // of the newest sample kept aside
    bool asideHoldsVideo_ = false;    // the key-frame file holds a frame, empty or not
    bool asideSincePause_ = false;    // a sample arrived after the pause began
    bool liveVideo_ = false;          // the current set holds a frame, empty or not
    int64_t lastLiveFrameTime_ = -1;  // of the last timed frame the current set took
    int64_t liveEmpties_ = 0;         // empty frames the current set took since it
    int64_t liveSoundEnd_ = -1;       // where the audio the current set took ends, ns
    HeldSample lastAsideAudio_{SampleDescriptor{.measureTime = -1}, {}};  // kept aside since the last frame
    bool asideAudioPending_ = false;  // lastAsideAudio_ is held in memory only, through a stall
    // The chunk that began last by a resumed part's key frame, until the
    // next chunk tells whether it ended there; and that key frame's time.
    HeldSample openingChunk_{SampleDescriptor{.measureTime = -1}, {}};
    int64_t openingFrameTime_ = -1;
    RecordSettings openingSettings_;  // of the sample that held it back
    int64_t firstRingTime_ = -1;
    int64_t duration_ = 0;
    int64_t durationOffset_ = -1;  // the pre-trigger part of duration
    int64_t firstDirectTime_ = 0;
    int64_t saveStartTime_ = -1;
    int64_t pendingCorrection_ = 0;
    bool triggerMarked_ = false;  // saveStartTime is still to be computed
    int32_t recordMode_ = 0;
    bool triggered_ = false;
    bool prevTriggered_ = false;
    bool continuing_ = false;
    int32_t size_ = 0;
    ZRecordingFile::SplitFileQueue* splitQueue_ = nullptr;  // the recording's, not owned
};
