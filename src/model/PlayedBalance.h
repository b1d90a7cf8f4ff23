// Where a player puts the final file's audio against its picture. A player
// has no measurement times: it shows the n-th frame at n frame intervals and
// plays each audio chunk after the chunks before it. Each part of a file
// (a trigger period, the stretch between two pauses) keeps its audio in whole
// chunks, so its audio may last a little longer or shorter than its video,
// and a player carries that into every later part. The balance follows what
// has been written and, where a part's audio begins after a gap, tells how
// far that audio would play off its picture, so that the save can leave out
// a chunk of audio that would run ahead or take in one that the part lacks:
// the offset stays within half a chunk however many parts the file holds.
#pragma once

#include <cstdint>
#include <limits>

class PlayedBalance {
public:
    // The camera's frame interval and the audio stream's header units: a
    // chunk lasts (sampleSize > 0 ? bytes / sampleSize : 1) * scale / rate s.
    void SetUnits(int64_t framePeriodNs, uint32_t audioScale, uint32_t audioRate, uint32_t audioSampleSize) {
        period_ = framePeriodNs;
        scale_ = audioScale;
        rate_ = audioRate;
        sampleSize_ = audioSampleSize;
    }
    bool Active() const { return period_ > 0 && rate_ > 0 && scale_ > 0; }

    // How long a player plays an audio chunk of these bytes, ns.
    int64_t ChunkNs(int32_t bytes) const {
        if (!Active() || bytes <= 0) {
            return 0;
        }
        const double units = sampleSize_ > 0 ? static_cast<double>(bytes) / sampleSize_ : 1.0;
        return static_cast<int64_t>(units * scale_ * 1e9 / rate_);
    }

    // A video sample written; a negative time is an empty frame.
    void Video(int64_t time) {
        if (time >= 0) {
            const int64_t expected = lastFrame_ + period_ * (emptiesSince_ + 1);
            if (lastFrame_ < 0 || time > expected + period_ / 2 || time < lastFrame_) {
                // A new part: its first frame shows at this place.
                partFrame_ = time;
                partFramePlayed_ = frames_;
            }
            lastFrame_ = time;
            emptiesSince_ = 0;
        } else if (lastFrame_ >= 0) {
            ++emptiesSince_;
        }
        ++frames_;
    }

    // An audio chunk written.
    void Audio(int64_t time, int32_t bytes) {
        const int64_t length = ChunkNs(bytes);
        audioPlayed_ += length;
        if (time >= 0) {
            audioEnd_ = time + length;
            framesAtAudio_ = frames_;
        }
    }

    // An audio chunk at time begins a run of its own: it does not follow
    // the audio written before it, and video was written before.
    bool BeginsRun(int64_t time) const {
        return Active() && time >= 0 && audioEnd_ >= 0 && lastFrame_ >= 0 && time > audioEnd_ + period_ / 2;
    }
    // The part that an audio run beginning now belongs to has shown its
    // first frame: a frame of a new part came after the last audio.
    bool KnowsPartStart() const { return partFrame_ >= 0 && partFramePlayed_ >= framesAtAudio_; }
    int64_t PartFrame() const { return partFrame_; }

    static constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();

    // How far ahead of its picture (ns; negative: behind) a player plays a
    // chunk at time written next, when it begins a run. The part's first
    // frame is the one written already (KnowsPartStart), else the next timed
    // frame at nextFrame, with emptiesBefore empty frames before it.
    int64_t OffsetOf(int64_t time, int64_t nextFrame, int64_t emptiesBefore) const {
        int64_t frame = partFrame_;
        int64_t shown = partFramePlayed_;
        if (!KnowsPartStart()) {
            if (nextFrame < 0) {
                return kUnknown;
            }
            frame = nextFrame;
            shown = frames_ + emptiesBefore;
        }
        const int64_t videoPlayed = shown * period_;
        return (audioPlayed_ - videoPlayed) - (time - frame);
    }

    // The chunk would run ahead of the picture by more than half its length.
    bool RunsAhead(int64_t offset, int32_t bytes) const {
        return offset != kUnknown && 2 * offset > ChunkNs(bytes);
    }
    // The run's first chunk would play behind its picture by more than half
    // a chunk: an earlier chunk leads better.
    bool LagsBehind(int64_t offset, int32_t bytes) const {
        return offset != kUnknown && -2 * offset > ChunkNs(bytes);
    }

    // The end of the last part's video were its next frame at nextFrame,
    // after emptiesBefore empty frames; -1 where that frame goes on the part.
    int64_t PartEndBefore(int64_t nextFrame, int64_t emptiesBefore) const {
        if (!Active() || lastFrame_ < 0 || nextFrame < 0) {
            return -1;
        }
        const int64_t end = lastFrame_ + period_ * (emptiesSince_ + emptiesBefore + 1);
        return nextFrame > end + period_ / 2 ? end : -1;
    }

    // An audio chunk at time written next ends a part whose video ends at
    // partEnd (PartEndBefore), before the empty frames to come; the next part
    // begins with the frame at nextFrame and opens with a chunk that begins
    // lead ns before it. Where the chunk plays mostly past partEnd and
    // leaving it out brings the next part nearer its picture, as a player
    // plays them, it outlasts its part.
    bool OutlastsPart(int64_t time, int32_t bytes, int64_t partEnd, int64_t nextFrame, int64_t emptiesBefore,
                      int64_t lead) const {
        const int64_t length = ChunkNs(bytes);
        // It goes on from the part's audio, begins before the part's video
        // ends and ends by the next part's first frame: a chunk that begins
        // a run of its own or plays over that frame's start opens the next
        // part, and the sound of a stall after the part's last frame stays.
        if (partEnd < 0 || length <= 0 || audioEnd_ < 0 || BeginsRun(time) || time < lastFrame_ ||
            time >= partEnd || time + length > nextFrame || 2 * (time - partEnd) + length <= 0) {
            return false;
        }
        // Kept, the next part's first chunk plays this far off its picture;
        // left out, a chunk less far.
        const int64_t kept = audioPlayed_ + length - (frames_ + emptiesBefore) * period_ + lead;
        return 2 * kept > length;
    }

private:
    int64_t period_ = 0;
    uint32_t scale_ = 0;
    uint32_t rate_ = 0;
    uint32_t sampleSize_ = 0;
    int64_t frames_ = 0;           // video samples written
    int64_t lastFrame_ = -1;       // time of the last timed frame
    int64_t emptiesSince_ = 0;     // empty frames since it
    int64_t partFrame_ = -1;       // time of the first frame of the newest part
    int64_t partFramePlayed_ = 0;  // video samples written before it
    int64_t audioPlayed_ = 0;      // ns of audio written, as a player counts it
    int64_t audioEnd_ = -1;        // time where the last audio chunk ends
    int64_t framesAtAudio_ = 0;    // video samples written before the last audio chunk
};
