// The video rate of a final file, measured from the measurement times of its
// frames in the order they were written. The interval between two timed
// frames counts for the frames it spans (the empty frames that stand for
// dropped ones included). An interval much longer per frame than the usual
// one is a gap in the recording (a pause, the stretch between two trigger
// periods, a segment or file change) and stays out, so a file that lost
// nothing plays at the camera's rate whatever the schedule that made it.
#pragma once

#include <cmath>
#include <cstdint>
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
        int64_t total = 0;
        for (const Bin& bin : bins_) {
            total += bin.frames;
        }
        if (total <= 0) {
            return 0.0;
        }
        // The usual interval: the median per frame, weighted by frames.
        int64_t seen = 0;
        double usual = 0;
        for (const Bin& bin : bins_) {
            seen += bin.frames;
            if (bin.frames > 0 && 2 * seen >= total) {
                usual = static_cast<double>(bin.span) / static_cast<double>(bin.frames);
                break;
            }
        }
        double span = 0;
        double frames = 0;
        for (const Bin& bin : bins_) {
            if (bin.frames > 0 &&
                static_cast<double>(bin.span) / static_cast<double>(bin.frames) <= kGapFactor * usual) {
                span += static_cast<double>(bin.span);
                frames += static_cast<double>(bin.frames);
            }
        }
        return span > 0 ? frames * 1e9 / span : 0.0;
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
    static constexpr double kGapFactor = 1.5;

    void Note(int64_t span, int64_t frames) {
        if (bins_.empty()) {
            bins_.resize(kBins);
        }
        const double perFrame = static_cast<double>(span) / static_cast<double>(frames);
        int bin =
            perFrame <= kSmallest ? 0 : static_cast<int>(std::log(perFrame / kSmallest) / std::log(kStep));
        bin = bin < 0 ? 0 : (bin >= kBins ? kBins - 1 : bin);
        // Measurement times come from the host: a sum past int64 saturates.
        int64_t& total = bins_[static_cast<size_t>(bin)].span;
        if (__builtin_add_overflow(total, span, &total)) {
            total = span < 0 ? INT64_MIN : INT64_MAX;
        }
        bins_[static_cast<size_t>(bin)].frames += frames;
    }

    std::vector<Bin> bins_;
    int64_t last_ = -1;    // the last timed frame, ns
    int64_t pending_ = 0;  // empty frames since it
};
