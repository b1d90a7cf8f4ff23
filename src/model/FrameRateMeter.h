// The video rate of a final file, measured from the measurement times of its
// frames in the order they were written. The interval between two timed
// frames counts for the frames it spans (the empty frames that stand for
// dropped ones included). An interval longer by more than half a usual
// interval than the frames it spans is a gap in the recording (a pause, the
// stretch between two trigger periods, a segment or file change: a frame is
// missing that no empty frame stands for) and stays out, so a file that lost
// nothing plays at the camera's rate whatever the schedule that made it.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class FrameRateMeter {
public:
    // One video sample as written; a negative time is an empty frame.
    void Add(int64_t time) {
        if (time < 0) {
            if (last_ >= 0) {
                ++pending_;
            }
            return;
        }
        if (last_ >= 0 && time > last_) {
            Note(time - last_, pending_ + 1);
        }
        last_ = time;
        pending_ = 0;
    }

    // Frames per second over the intervals that are no gap; 0 without any.
    double Fps() const {
        // The usual interval: the median per frame, weighted by frames.
        std::vector<int64_t> frames(bins_.size());
        int64_t total = 0;
        for (size_t i = 0; i < bins_.size(); ++i) {
            frames[i] = bins_[i].frames;
            total += bins_[i].frames;
        }
        for (const auto& [key, bin] : spanning_) {
            frames[static_cast<size_t>(key.second)] += bin.frames;
            total += bin.frames;
        }
        if (total <= 0) {
            return 0.0;
        }
        int64_t seen = 0;
        double usual = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            seen += frames[i];
            if (frames[i] > 0 && 2 * seen >= total) {
                usual = UsualOf(static_cast<int>(i));
                break;
            }
        }
        double span = 0;
        double counted = 0;
        auto count = [&](const Bin& bin, int64_t spanned) {
            // Half a usual interval beyond the frames spanned is a missing frame.
            if (bin.frames > 0 && static_cast<double>(bin.span) / static_cast<double>(bin.frames) <=
                                      (1.0 + kGapShare / static_cast<double>(spanned)) * usual) {
                span += static_cast<double>(bin.span);
                counted += static_cast<double>(bin.frames);
            }
        };
        for (const Bin& bin : bins_) {
            count(bin, 1);
        }
        for (const auto& [key, bin] : spanning_) {
            count(bin, key.first);
        }
        return span > 0 ? counted * 1e9 / span : 0.0;
    }

private:
    struct Bin {
        int64_t span = 0;    // ns
        int64_t frames = 0;  // frame intervals
    };
    // Per-frame intervals from 10 us to beyond 100 s in steps of 2 %: the
    // sums are exact, only the gap threshold is that coarse.
    static constexpr double kSmallest = 10'000.0;  // ns
    static constexpr double kStep = 1.02;
    static constexpr int kBins = 820;
    static constexpr double kGapShare = 0.5;  // of a usual interval

    void Note(int64_t span, int64_t frames) {
        if (bins_.empty()) {
            bins_.resize(kBins);
        }
        const double perFrame = static_cast<double>(span) / static_cast<double>(frames);
        int bin =
            perFrame <= kSmallest ? 0 : static_cast<int>(std::log(perFrame / kSmallest) / std::log(kStep));
        bin = bin < 0 ? 0 : (bin >= kBins ? kBins - 1 : bin);
        // Intervals over empty frames are told apart by the frames they span:
        // their gap threshold is closer to the usual interval.
        Bin& to = frames == 1 ? bins_[static_cast<size_t>(bin)] : spanning_[{frames, bin}];
        // Measurement times come from the host: a sum past int64 saturates.
        if (__builtin_add_overflow(to.span, span, &to.span)) {
            to.span = span < 0 ? INT64_MIN : INT64_MAX;
        }
        to.frames += frames;
    }

    // The mean per-frame interval of the frames noted in a bin.
    double UsualOf(int bin) const {
        double span = static_cast<double>(bins_[static_cast<size_t>(bin)].span);
        double frames = static_cast<double>(bins_[static_cast<size_t>(bin)].frames);
        for (const auto& [key, spanned] : spanning_) {
            if (key.second == bin) {
                span += static_cast<double>(spanned.span);
                frames += static_cast<double>(spanned.frames);
            }
        }
        return frames > 0 ? span / frames : 0.0;
    }

    std::vector<Bin> bins_;  // single-frame intervals
    // Intervals over empty frames, by the frames they span and their bin.
    std::map<std::pair<int64_t, int>, Bin> spanning_;
    int64_t last_ = -1;    // the last timed frame, ns
    int64_t pending_ = 0;  // empty frames since it
};
