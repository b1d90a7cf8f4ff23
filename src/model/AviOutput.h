// The state of one recording's final AVI while the save writes it: the file,
// the split files carried over from the previous recording, the pre-trigger
// content carried from one file set to the next, counts, progress and the
// figures of the measured frame rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clipstore/AviFile.h"
#include "clipstore/RingBufferFile.h"
#include "model/FileTraceInfo.h"
#include "model/FrameRateMeter.h"
#include "model/PlayedBalance.h"
#include "model/RecordingFile.h"
#include "model/SaveFileHandles.h"

// What a save attempt starts from, and a repeated attempt again: all but the
// files the attempt opens.
struct AviOutputState {
    // Split files of the previous recording, oldest first; the new file begins
    // with them when its own content does not start with a key frame.
    ZRecordingFile::SplitFileQueue splitFileQueue;
    // Pre-trigger content carried from one file set to the next. Borrowed: a
    // set's own file or one of scratchFiles; the save releases nothing of a
    // set before the final file is closed without error.
    ClipStore::CRBAVIFile* carriedFile = nullptr;
    std::string carriedPath;
    // The Win32 code of the first failure of the final file (or of a scratch
    // file): creation, a write, the rename. ERROR_SUCCESS while none.
    uint32_t failure = 0;
    // The direct temporary AVI that becomes the final file: it keeps its name
    // (and stays the recording's) until the save renames it to the output.
    std::string adoptedFrom;
    int32_t audioWritten = 0;
    int32_t videoWritten = 0;
    int64_t lastAudioTime = -1;  // ns, of the latest audio chunk written
    int64_t lastFrameTime = -1;  // ns, of the latest timed video frame written
    int32_t progressDone = 0;
    int32_t progressTotal = 0;
    int32_t progressReported = 0;  // the last done value the host saw
    int64_t firstVideoTime = -1;   // ns
    int64_t videoFramesForRate = 0;
    int64_t lastVideoTime = -1;  // ns
    double measuredFrameRate = 0.0;
    bool empty = false;      // the save wrote no sample
    bool triggered = false;  // the recording saw a trigger
    std::string outputPath;  // the final file's path once created
    // Where the final file is written until it is complete: a fresh name
    // beside outputPath, or the adopted direct temporary AVI. Renaming it to
    // outputPath is the save's last step, so a host killed during a save never
    // leaves a partial file under the output's name, and whatever was there
    // stays until then.
    std::string writtenPath;
    FileTraceInfo trace;
    int32_t lastFileSetEndNumber = -1;
    // Left out of the frame-rate span: paused intervals and the gaps between file sets, ns.
    int64_t excludedTime = 0;
    // The rate measured over the video as written, gaps left out.
    FrameRateMeter rate;
    // Where a player puts the audio written against the picture.
    PlayedBalance balance;
    // Audio chunks that ended what one source of the save held after its
    // last frame: whether the part they end needs them is known only at the
    // next part's first frame, in a later source, so they are written (or
    // left out) just before the next sample the save writes, or at its end.
    struct HeldAudio {
        int32_t stream = 0;
        int64_t time = -1;
        bool reportTime = false;
        std::vector<char> payload;
    };
    std::vector<HeldAudio> heldAudio;
};

struct AviOutput : AviOutputState {
    FinalAviHandle file;  // empty until the conversion creates it
    // Content a save combined from several ring-buffer files, so that those
    // stay as they are for another attempt; closed (and so removed) as the
    // save ends.
    std::vector<RingFileHandle> scratchFiles;
};
