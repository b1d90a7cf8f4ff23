// The plan of one file set's save: what the conversion writes and from where,
// decided from facts alone (no file is touched), then carried out by
// RingBufferFileSet::SaveToAvi step by step.
//
// PlanSave decides from the set's state and the final file's: whether the run
// writes, how the set's pre-trigger content joins the content carried from
// earlier sets, which file is the source and from which time and key frame it
// is read, and whether the carried split files follow the source.
//
// PlanFront decides, once the source is known, from the first video frames
// the source and what follows it would give: whether pre-trigger content that
// lies wholly before the start is needed at all, whether the stretch may be
// read without going back to a key frame, and whether the carried split files
// go in front of a newly created file.
//
// ChooseAdoption decides how a direct temporary AVI becomes the final file
// when no final file exists after the run: renamed, or copied.
//
// Nothing the plans decide releases a file of the set: the set's files stay
// with it until the final file is closed without error, so that a failed save
// can be repeated whole.
#pragma once

#include <cstdint>

enum class SaveOutcome {
    Write,           // the run goes on to write (or adopt) its share
    WaitForNextSet,  // pre-trigger content waits in the carried file for the next set
    NothingSaved,    // the recording saw no trigger, or the content cannot be written now
};

// How the set's ring-buffer content becomes the carried content.
enum class RingCarry {
    None,
    Borrow,   // nothing was carried: the set's ring-buffer file itself
    Combine,  // carried content leads, the ring-buffer content follows, in a scratch file
};

// Where the samples of a pause that the set took over go.
enum class PauseContent {
    None,
    Behind,  // the pause ended after the trigger: read behind the source, from its key frame
    Into,    // the pause came before the trigger: combined behind the carried content
};

enum class SaveSource {
    None,
    KeyFrameFile,  // the set's key-frame file
    Carried,       // the carried content, which the run uses up
};

enum class SaveStart {
    Argument,         // the segment's save start time
    FirstRecordTime,  // the first time the set listed (GetFirstDirectTime)
    FirstDirectTime,  // the first time of a sample in the direct file
};

struct SaveSituation {
    int32_t recordMode = 0;
    bool triggered = false;  // the recording saw a trigger
    bool hasRingFile = false;
    int32_t ringCount = 0;
    bool hasKeyFrameFile = false;
    int32_t keyFrameCount = 0;
    bool hasCarried = false;  // content carried from an earlier set
    bool switchedToDirect = false;
    bool splitFilesQueued = false;  // split files carried from the previous recording
    bool outputExists = false;      // an earlier set created the final file
    bool timesReportedLive = false;
};

struct SavePlan {
    SaveOutcome outcome = SaveOutcome::Write;
    RingCarry carry = RingCarry::None;
    PauseContent pause = PauseContent::None;
    SaveSource source = SaveSource::None;
    bool ringContent = false;  // the source is pre-trigger content, read from the start time
    bool fromKeyFrame = false;
    bool splitAfter = false;  // the carried split files follow the source (record mode 0)
    SaveStart start = SaveStart::Argument;
    bool reportTimes = true;  // sample times are reported as the run writes
    bool writes = false;      // the run writes into the final file (a source, or a file to append to)
};

SavePlan PlanSave(const SaveSituation& s);

// The first video sample that reading a file from a time gives.
struct FirstVideo {
    bool found = false;
    bool key = false;
    int32_t number = 0;  // its sample number
};

struct FrontFacts {
    bool ringContent = false;
    bool hasSource = false;
    bool fromKeyFrame = false;  // as planned
    bool hasVideoStream = false;
    bool startKnown = false;  // the start time is >= 0
    bool created = false;     // the run created the final file
    FirstVideo plain;         // the source read from the start time itself
    FirstVideo fromKey;       // the source read from the key frame at or before the start
    FirstVideo next;          // what follows the source: the pause's frames, else the direct part's
};

struct FrontPlan {
    bool dropSource = false;  // it lies wholly before the start and nothing after needs it
    bool fromKeyFrame = false;
    bool splitInFront = false;  // then the source is read from its key frame
};

FrontPlan PlanFront(const FrontFacts& f);

enum class Adoption {
    None,    // a final file exists, or this run made it
    Rename,  // the lone direct temporary AVI becomes the final file
    Copy,    // copied into a new final file
};

// mayAdopt: no final file exists and this run made none. single: the
// recording's only file set. startsDecodable: the direct part's video begins
// with a key frame. keyFramesKnown: the labels tell key frames (not a codec
// whose labels the filter could not tell).
Adoption ChooseAdoption(bool mayAdopt, bool single, bool startsDecodable, bool hasVideoStream,
                        bool keyFramesKnown);
