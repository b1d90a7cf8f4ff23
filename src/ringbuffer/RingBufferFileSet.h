// RingBufferFileSet: the temporary files of one stretch of a recording.
//
// Ring phase (record modes 1 and 2, until the trigger reaches the set): every
// sample goes into the ring-buffer file, which keeps only the latest period.
// Direct phase (from the first triggered sample; in record mode 0 from the
// start): every sample goes into the direct temporary AVI, which keeps all.
// The switch happens once. The set may also hold a key-frame file taken over
// from its segment: samples of a pause that the first frames after it need.
//
// Every accepted sample is also listed in records, in arrival order; the save
// reads the direct file back through them. Records of ring-phase samples that
// have fallen out of the ring-buffer file are dropped while the set waits for
// its trigger (nothing reads them back), but they stay counted: see
// GetRecordCount and GetTrimmedRecordCount.
//
// All operations run under the recording's lock while recording, and on the
// save thread alone at save time; the set has no lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "model/FileTraceInfo.h"
#include "model/SampleDescriptor.h"
#include "model/SampleRoad.h"
#include "model/SaveFileHandles.h"
#include "platform/wintypes.h"
#include "ringbuffer/SavePlan.h"
#include "ringbuffer/TemporaryFiles.h"

class IFileWriterServices;
class IRecordingSink;
struct MediaInfo;
struct AviOutput;
namespace ClipStore {
class CAVIFile;
class CRBAVIFile;
class CRBAVIFileVirtual;
}  // namespace ClipStore

// Tells the host, once, that a temporary ring-buffer file cannot be written
// to disk (a full disk): its samples stay in memory until writes succeed,
// which is told once more (kWritesRecoveredText).
void ReportRingWriteError(IRecordingSink* sink, ClipStore::CRBAVIFile* file);

// Writes the audio the save held at the end of its last source into the
// final file: no part follows, so all of it stays. The Win32 code of a
// write that failed, else ERROR_SUCCESS.
DWORD WriteHeldAudio(IFileWriterServices& save, AviOutput& output, bool& error, std::string& errorText);

class RingBufferFileSet {
public:
    // Nothing is created until Open. sink is not owned; media, the
    // recording's formats, outlives the set.
    RingBufferFileSet(IRecordingSink* sink, std::string basePath, const MediaInfo* media);
    // As DiscardFiles.
    ~RingBufferFileSet();
    RingBufferFileSet(const RingBufferFileSet&) = delete;
    RingBufferFileSet& operator=(const RingBufferFileSet&) = delete;

    // Creates the direct temporary AVI and, in record modes 1 and 2 unless
    // recording directly, the ring-buffer file; the set keeps the record
    // mode. Without a sink or media info the set stays without files.
    void Open(const RecordSettings& settings);
    // Names the recording this set belongs to in its direct temporary AVI's
    // header, so that the file can be rebuilt into its output after a killed
    // host. Applies until the first direct sample; a later Open keeps it.
    void NameRecording(const RecordingName& name, int segment, int set);
    // Where the save of the set's ring-buffer content begins, once a trigger
    // fixed it; named with the recording until the first direct sample.
    void NoteSaveStart(int64_t time);

    // Stores one sample in the file of the current phase and lists a copy of
    // d; triggered switches the set to direct phase for good. Fills
    // d->inRingBuffer and d->directNumber. Not stored when nothing was
    // stored in direct phase (the sample is then neither listed nor
    // numbered). In record mode 0 with live sample times a stored sample
    // goes out timed in the recording's numbering.
    [[nodiscard]] StoredSample AddSample(const RecordSettings& settings, SampleDescriptor* d,
                                         const void* data, bool triggered);
    // Adds an empty 'dc' sample for a dropped frame, in the current phase.
    // Listed and numbered whatever the result; in direct phase it goes out,
    // untimed, in the recording's numbering whatever the result.
    [[nodiscard]] StoredSample AddEmptyVideoSample(int32_t frameNumber, int32_t stream, int32_t sampleNumber);
    void NoteSampleSize(int32_t size);
    void AddPauseDuration(int64_t ns);
    // A sample time of the save, at once to the host.
    void ReportTime(IFileWriterServices& save, int64_t time, uint16_t chunkType, int32_t audioNumber,
                    int32_t videoNumber, bool batched);
    // The set owns handle from now on; a key-frame file it held before is
    // closed. A named set names itself in the file's label, as the set whose
    // direct part the file's frames lead.
    void AdoptKeyFrameFile(ClipStore::CRBAVIFile* handle, std::string path);

    // Ends the ring phase of a triggered set that no sample reached since
    // the trigger, so that the save writes its ring-buffer content.
    void EndRingPhase();
    // Direct content: not in ring phase and a sample of the kind numbered.
    bool HasDirectVideo() const;
    bool HasDirectAudio() const;
    // KiB of the direct file's headers and samples; 0 in ring phase.
    int32_t GetHeaderSize();
    int32_t GetSamplesSize();
    // The save's progress total: 0 in ring phase, otherwise the samples of
    // the key-frame and ring-buffer files plus the direct file's records.
    int32_t GetSampleCount();
    // measureTime of the first record with a time > 0; 0 if there is none.
    int64_t GetFirstDirectTime() const;
    void GetStreamInformation(bool& hasVideo, bool& hasAudio);
    // Appends the key-frame file's index, then the ring-buffer file's.
    void AppendSampleInformation(ClipStore::CRBAVIFileVirtual* handle);

    // Puts what the set's files hold on the disk now (they checkpoint as
    // samples come): the set takes no sample for a while.
    void Checkpoint();
    // Completes and closes the direct temporary AVI; it stays on disk.
    void CloseDirectFile();
    // Appends every sample of from to to, oldest first; stops early when the
    // save (when given) is aborted. False when a sample could not be read or
    // added (a full disk), with the Win32 code in GetLastError.
    [[nodiscard]] bool CopyRingBufferFile(ClipStore::CRBAVIFile* from, ClipStore::CRBAVIFile* to,
                                          IFileWriterServices* save = nullptr);
    // Appends all of from's samples to the ring-buffer file, as ring-phase
    // samples: what a resume in ring phase depends on, in arrival order.
    void AppendToRingFile(ClipStore::CRBAVIFile* from);
    // Closes every file of the set and deletes the direct temporary AVI.
    void DiscardFiles();
    // Writes the set's share of the final AVI; true when the save was aborted.
    // Reads the set's files and releases none of them; a failure of the final
    // file ends the run with output.failure set. save: the filter's services
    // for the run (the final file's samples, progress, sample times, the
    // abort flag). Defined with the conversion.
    [[nodiscard]] bool SaveToAvi(IFileWriterServices& save, AviOutput& output, bool single,
                                 int64_t startTime);

    // Observation.
    const std::deque<SampleDescriptor>& GetRecords() const { return records_; }
    // Records listed over the set's life: those kept plus those dropped.
    int32_t GetRecordCount() const { return trimmedRecords_ + static_cast<int32_t>(records_.size()); }
    // Ring-phase records dropped from the front of records; each stood for a
    // sample that no file holds any more.
    int32_t GetTrimmedRecordCount() const { return trimmedRecords_; }
    const std::string& GetBasePath() const { return basePath_; }
    const std::string& GetDirectPath() const { return directPath_; }
    const std::string& GetRingPath() const { return ringPath_; }
    const std::string& GetKeyFramePath() const { return keyFramePath_; }
    ClipStore::CAVIFile* GetDirectFile() const { return directFile_.Get(); }
    ClipStore::CRBAVIFile* GetRingFile() const { return ringFile_; }
    ClipStore::CRBAVIFile* GetKeyFrameFile() const { return keyFrameFile_; }
    int32_t GetVideoNumber() const { return videoNumber_; }
    int32_t GetAudioNumber() const { return audioNumber_; }
    int32_t GetMaxSampleSize() const { return maxSampleSize_; }
    int64_t GetPauseDuration() const { return pauseDuration_; }
    bool IsRingMode() const { return ringMode_; }
    bool HasSwitchedToDirect() const { return switchedToDirect_; }
    int32_t GetRecordMode() const { return recordMode_; }
    double GetFrameRate() const { return frameRate_; }
    const FileTraceInfo& GetTrace() const { return trace_; }
    int32_t GetRateFrameCount() const { return rateFrameCount_; }
    int64_t GetFirstRateTime() const { return firstRateTime_; }
    int64_t GetLastRateTime() const { return lastRateTime_; }

private:
    void CloseRingFile(ClipStore::CRBAVIFile** file);
    // After CloseAviFile of the direct file: a close that failed leaves it incomplete.
    void NoteDirectFileClosed();
    // Lists a ring-phase record and drops the records of samples that fell
    // out of the ring-buffer file.
    void ListRingRecord(const SampleDescriptor& d);
    // One sample into the direct file, counted into the frame-rate figures;
    // without the file it is lost, which is reported once.
    [[nodiscard]] bool WriteDirectSample(int32_t stream, const void* data, int32_t size, uint16_t chunkType,
                                         int64_t time, bool& error, std::string& errorText);

    // The conversion (RingBufferConversion.cpp).
    struct SaveRun;
    // Counts one written video sample into the set's frame-rate figures.
    void CountRateSample(uint16_t chunkType, bool hasData, int32_t size, int64_t time);
    bool WriteCountedSample(ClipStore::CAVIFile* target, int32_t stream, const void* data, int32_t size,
                            uint16_t chunkType, int64_t time, SaveRun& run);
    // One sample into the final file; a file that cannot be written sets run.failure.
    bool WriteFinalSample(ClipStore::CAVIFile* target, int32_t stream, const void* data, int32_t size,
                          uint16_t chunkType, int64_t time, SaveRun& run);
    // A temporary file the run cannot read back ends it as a failed write
    // does (run.failure set, true); false for ERROR_SUCCESS (nothing failed).
    bool NoteReadFailure(DWORD code, const std::string& path, SaveRun& run);
    // A direct temporary AVI with samples that is no readable AVI stays on disk, named to the host.
    void KeepUnreadableDirectFile(SaveRun& run);
    // The parts, in order, in a scratch file of the save with the ring-buffer
    // file's period; null (run.failure set) when it cannot be made.
    ClipStore::CRBAVIFile* CombineForSave(AviOutput& output,
                                          std::initializer_list<ClipStore::CRBAVIFile*> parts, SaveRun& run);
    // Writes the samples of from, beginning at or before startTime, into target.
    bool CopyRangeToAvi(ClipStore::CRBAVIFile* from, ClipStore::CAVIFile* target, int64_t startTime,
                        bool fromKeyFrame, AviOutput& output, SaveRun& run);
    // Copies the direct temporary AVI's records into target; false when it did not open.
    bool CopyDirectPart(ClipStore::CAVIFile* target, AviOutput& output, SaveRun& run, bool countWritten);
    void UpdateRateFigures(AviOutput& output, const SaveRun& run);
    // The steps of SaveToAvi, in order: what the plan is made from; the
    // pre-trigger content joined to what earlier sets carried and the source
    // picked (false when a scratch file cannot be made); the set's share
    // written into the final file, created when none exists; the direct
    // records counted (and their times reported); the direct file adopted
    // as the final file; the run's text and failure handed on.
    SaveSituation DescribeForSave(const AviOutput& output, const SaveRun& run);
    bool GatherSource(const SavePlan& plan, AviOutput& output, int64_t startTime, SaveRun& run);
    void WriteShare(const SavePlan& plan, AviOutput& output, SaveRun& run, bool& mayAdoptDirect);
    void CountDirectRecords(AviOutput& output, SaveRun& run, bool progress);
    void AdoptDirectFile(bool byRename, AviOutput& output, SaveRun& run);
    bool EndRun(AviOutput& output, const SaveRun& run);
    // The ring-buffer file takes the recording's label and its direct file's name.
    void LabelRingFile();
    // Helpers of the steps.
    bool HasVideoStream() const;
    bool KeyFramesKnown() const;
    bool DirectPartStartsDecodable() const;
    // The direct part holds sound before its first frame other than the chunk
    // that plays over that frame's start.
    bool DirectSoundLeads() const;
    // The direct records whose audio would end a part playing past its
    // picture, were the direct part written after what output holds; held:
    // those a copy holds for the next part (the sound it ends with).
    std::vector<bool> BalanceLeavesOut(const AviOutput& output, std::vector<bool>& held) const;
    void AllocateCopyBuffer(SaveRun& run) const;
    // The first video frame written after the source: the pause's, else the direct part's.
    FirstVideo FirstVideoAfterSource(const SaveRun& run) const;
    // The carried split files from their key frame at or before time; the queue is emptied.
    void CopySplitFiles(ClipStore::CAVIFile* target, int64_t time, AviOutput& output, SaveRun& run);

    IRecordingSink* sink_;  // not owned
    std::deque<SampleDescriptor> records_;
    TemporaryAviHandle directFile_;
    ClipStore::CRBAVIFile* ringFile_ = nullptr;
    ClipStore::CRBAVIFile* keyFrameFile_ = nullptr;
    std::string basePath_;
    std::string recordingLabel_;
    RecordingName recordingName_;
    int segment_ = 0;
    int set_ = 0;
    int64_t labelledSaveStart_ = -1;
    std::string directPath_;
    std::string ringPath_;
    std::string keyFramePath_;
    int32_t videoNumber_ = 1;
    int32_t audioNumber_ = 1;
    int32_t maxSampleSize_ = 0;
    int64_t pauseDuration_ = 0;  // ns left out of the frame-rate span
    const MediaInfo* mediaInfo_ = nullptr;
    // The final and temporary AVIs get the streams of mediaInfo_.
    void CreateFileWithStreams(const std::string& path, ClipStore::CAVIFile** file, bool* error,
                               std::string* errorText);
    bool ringMode_ = false;
    bool switchedToDirect_ = false;
    int32_t recordMode_ = 0;
    double frameRate_ = 0.0;
    FileTraceInfo trace_;
    int32_t rateFrameCount_ = 0;
    int64_t firstRateTime_ = -1;
    int64_t lastRateTime_ = -1;

    int32_t trimmedRecords_ = 0;   // ring-phase records dropped from the front
    int32_t ringRecords_ = 0;      // ring-phase records still listed
    int64_t firstRecordTime_ = 0;  // first listed measureTime > 0, kept past trimming
    bool missingFileReported_ = false;
    // The direct temporary AVI was closed with a write failure (told to the
    // host then): samples listed may be missing from it, or it may hold none.
    bool directIncomplete_ = false;
};
