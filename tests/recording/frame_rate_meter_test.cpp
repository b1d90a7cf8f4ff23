// FrameRateMeter: the rate of the frames as written, with the gaps of a
// schedule (pauses, stretches between trigger periods) left out and the
// empty frames of dropped ones counted where they stand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/FrameRateMeter.h"

namespace {

constexpr int64_t kMs = 1'000'000;

struct MeterCase {
    const char* name;
    std::vector<int64_t> ms;  // per video sample; -1 an empty frame
    double fps;
};

TEST(FrameRateMeter, CountsWhatNoFrameIsMissingFrom) {
    // 25 fps with each row's particular stretch after 40 frames.
    auto steady = [](std::vector<int64_t> tail) {
        std::vector<int64_t> ms;
        for (int i = 0; i < 40; ++i) {
            ms.push_back(1000 + i * 40);
        }
        const int64_t last = ms.back();
        for (int64_t t : tail) {
            ms.push_back(t < 0 ? t : last + t);
        }
        return ms;
    };
    const MeterCase kCases[] = {
        {"nothing lost", steady({40, 80, 120}), 25.0},
        {"a dropped frame's empty frame", steady({-1, 80, 120}), 25.0},
        {"two dropped frames", steady({-1, -1, 120, 160}), 25.0},
        // One more frame is missing than the empty frame stands for (a pause
        // took it): the interval is a gap, 1.5 intervals a frame or not.
        {"an empty frame beside a pause", steady({-1, 120, 160, 200}), 25.0},
        {"a pause", steady({100, 140, 180}), 25.0},
        {"a gap of half an interval", steady({60}), 1000.0 / (40 * 39 + 60) * 40},
        {"a long pause", steady({5000, 5040}), 25.0},
    };
    for (const MeterCase& c : kCases) {
        SCOPED_TRACE(c.name);
        FrameRateMeter meter;
        for (int64_t t : c.ms) {
            meter.Add(t < 0 ? -1 : t * kMs);
        }
        EXPECT_NEAR(meter.Fps(), c.fps, 1e-6);
    }
}

TEST(FrameRateMeter, NoRateWithoutTwoTimedFrames) {
    FrameRateMeter meter;
    EXPECT_EQ(meter.Fps(), 0.0);
    meter.Add(-1);
    meter.Add(1000 * kMs);
    meter.Add(-1);
    EXPECT_EQ(meter.Fps(), 0.0);
}

}  // namespace
