// What travels with one sample from the sample path down to the files that
// keep it, and back: the settings it is stored under, read once for the
// sample, and what storing it gave. The layers below the sample path take
// their settings from here instead of asking the filter while they store; a
// recording and its parts are opened with the same value.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "clipstore/ClipStoreTypes.h"
#include "model/IFileWriterServices.h"

// The host's settings as one sample sees them. The host may change them on
// its threads while samples arrive; read once per sample, every stage stores
// the sample under the same values.
struct RecordSettings {
    int32_t recordMode = 0;
    bool directRecording = false;  // record mode 2 without a ring buffer
    int64_t preTriggerTime = 0;    // ns kept before a trigger (IFileWriterServices::GetPreTriggerTime)
    bool sizeLimit = false;        // a size limit is set: sizes are recounted when a trigger arrives
    bool liveSampleTimes = false;  // the host hears each stored sample's time while recording
    bool splitBuffer = false;      // a split buffer is kept: asked for, or a size limit is set
};

inline RecordSettings ReadRecordSettings(IFileWriterServices& services) {
    RecordSettings settings;
    settings.recordMode = services.GetRecordMode();
    settings.directRecording = services.IsDirectRecording();
    settings.preTriggerTime = services.GetPreTriggerTime();
    settings.sizeLimit = services.HasSizeLimit();
    settings.liveSampleTimes = services.ReportsSampleTimesLive();
    settings.splitBuffer = services.UsesSplitBuffer();
    return settings;
}

// A sample that went out in the recording's live numbering: it takes the
// next number of its kind, and its time goes to the host when timed.
struct NumberedSample {
    int64_t time = -1;
    uint16_t chunkType = 0;
    bool timed = false;

    bool IsAudio() const { return chunkType == ClipStore::kChunkAudio; }
};

// What a segment or file set gave for one sample: whether it kept it, and
// the samples it sent out in the live numbering, in their order.
struct StoredSample {
    bool stored = false;
    // Not stored because the disk refused the writes it needed; the file
    // stays whole and takes the samples after it once the disk takes writes.
    bool refused = false;
    std::vector<NumberedSample> numbered;

    // Adds what a later step sent out, behind this one's.
    void Follow(std::vector<NumberedSample>&& later) {
        if (numbered.empty()) {
            numbered = std::move(later);
        } else {
            numbered.insert(numbered.end(), later.begin(), later.end());
        }
    }
};

// A live sample time for the host: the time and the sample's number among its kind.
struct SampleTime {
    int64_t time = 0;
    uint16_t chunkType = 0;
    int32_t number = 0;

    bool operator==(const SampleTime&) const = default;
};

// What the recording gave for one sample: whether it kept it, and the sample
// times that go to the host once the sample path has let go of its lock.
struct StoreResult {
    bool stored = false;
    bool refused = false;  // as StoredSample's
    std::vector<SampleTime> times;
};
