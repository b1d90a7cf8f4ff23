// Where a player puts the final file's audio against its picture. A player
// has no measurement times: it shows the n-th frame at n frame intervals and
// plays each audio chunk after the chunks before it. Each part of a file
// (a trigger period, the stretch between two pauses) keeps its audio in whole
// chunks, so its audio may last a little longer or shorter than its video,
// and a player carries that into every later part. Each part opens with the
// chunk that plays over its first frame's start; the balance follows what
// has been written and tells which of a part's last chunks to leave out so
// that the next part plays within half a chunk of its picture however many
// parts the file holds.
#pragma once

#include <algorithm>
#include <cstdint>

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

    // A timed frame at time, written next, goes on from the part written.
    bool Continues(int64_t time) const {
        const int64_t expected = lastFrame_ + period_ * (emptiesSince_ + 1);
        return lastFrame_ >= 0 && time <= expected + period_ / 2 && time >= lastFrame_;
    }

    // A video sample written; a negative time is an empty frame.
    void Video(int64_t time) {
        if (time >= 0) {
            if (!Continues(time)) {
                // A new part: its first frame shows at this place.
                partFrame_ = time;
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
        }
    }

    // An audio chunk left out at the end of a part: a chunk after it still
    // goes on from the part's audio, and leaving the part's end out takes
    // the chunks after it as well.
    void LeftOut(int64_t time, int32_t bytes) {
        if (time >= 0 && audioEnd_ >= 0) {
            audioEnd_ = std::max(audioEnd_, time + ChunkNs(bytes));
        }
    }

    // An audio chunk at time begins a run of its own: it does not follow
    // the audio written before it, and video was written before.
    bool BeginsRun(int64_t time) const {
        return Active() && time >= 0 && audioEnd_ >= 0 && lastFrame_ >= 0 && time > audioEnd_ + period_ / 2;
    }
    // The first frame of the newest part written; -1 before any.
    int64_t PartFrame() const { return partFrame_; }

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
    // lead ns before it. Where keeping the chunk would put the next part
    // more than half the chunk late, as a player plays them, it outlasts its
    // part; called chunk by chunk, this leaves out a part's last chunks from
    // the end (LeftOut) as far as the next part needs.
    bool OutlastsPart(int64_t time, int32_t bytes, int64_t partEnd, int64_t nextFrame, int64_t emptiesBefore,
                      int64_t lead) const {
        const int64_t length = ChunkNs(bytes);
        // It goes on from the part's audio, begins before the part's video
        // ends and ends by the next part's first frame: a chunk that begins
        // a run of its own or plays over that frame's start opens the next
        // part, the sound of a stall after the part's last frame stays, and
        // so does one that begins before that frame, within the part's video.
        if (partEnd < 0 || length <= 0 || audioEnd_ < 0 || BeginsRun(time) || time < lastFrame_ ||
            time >= partEnd || time + length > nextFrame) {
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
    int64_t frames_ = 0;        // video samples written
    int64_t lastFrame_ = -1;    // time of the last timed frame
    int64_t emptiesSince_ = 0;  // empty frames since it
    int64_t partFrame_ = -1;    // time of the first frame of the newest part
    int64_t audioPlayed_ = 0;   // ns of audio written, as a player counts it
    int64_t audioEnd_ = -1;     // time where the last audio chunk written or left out ends
};
