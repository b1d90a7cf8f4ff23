// Recordings with gaps: direct recording, which keeps only the trigger and
// post-trigger periods, and a pause of compressed video, which the file
// bridges from a key frame and leaves out of its rate.
#include <algorithm>

#include "e2e/EndToEndFixture.h"

namespace {

using namespace EndToEndTest;

// The frames of a file split into runs of consecutive frames (40 ms apart).
std::vector<std::pair<double, double>> Runs(const std::vector<double>& seconds) {
    std::vector<std::pair<double, double>> runs;
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (i == 0 || seconds[i] - seconds[i - 1] > 0.06) {
            runs.push_back({seconds[i], seconds[i]});
        }
        runs.back().second = seconds[i];
    }
    return runs;
}

std::string RunsText(const std::vector<std::pair<double, double>>& runs) {
    std::ostringstream text;
    for (const auto& [first, last] : runs) {
        text << first << ".." << last << " ";
    }
    return text.str();
}

// 4. Record mode 2, direct recording: two triggers, 1 s of post-trigger time
// each. Only the trigger and post-trigger periods reach the one file, in
// order, each beginning with a key frame.
struct DirectCase {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> triggers;  // start and end, stream ms
    // Expected runs, stream seconds of their first and last frames.
    std::vector<std::pair<double, double>> runs;
};

void PrintTo(const DirectCase& c, std::ostream* os) {
    *os << c.name;
}

class DirectRecording : public EndToEnd, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectRecording, KeepsOnlyTheTriggeredPeriodsInOrder) {
    const DirectCase& c = GetParam();
    const std::string sourcePath = MakeH264Source(12);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    Schedule schedule;
    for (const auto& [start, end] : c.triggers) {
        schedule.At(start, Action::TriggerStart(0, 1000));
        schedule.At(end, Action::TriggerEnd(1000));
    }
    const auto recorded = Record(*source, 2, 0, true, schedule, [](Rig& rig) {
        // Direct recording starts held only when the ring buffer is 0 before the mode is set.
        rig.Recorder()->SetRingBufferDuration(0);
        rig.Recorder()->SetRecordMode(2, 1, 0);
    });
    ASSERT_EQ(recorded.saved, S_OK);
    const std::string output = Path("out.avi");
    EXPECT_EQ(DecodeProblems(output), "");
    const auto seconds = VideoSeconds(output);
    const auto runs = Runs(seconds);
    ASSERT_EQ(runs.size(), c.runs.size()) << RunsText(runs);
    const auto keys = KeyFlags(output);
    ASSERT_EQ(keys.size(), seconds.size());
    size_t first = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(RunsText(runs));
        EXPECT_NEAR(runs[i].first, c.runs[i].first, 1e-6);
        EXPECT_NEAR(runs[i].second, c.runs[i].second, 0.045);
        EXPECT_TRUE(keys[first]) << "the run from " << runs[i].first << " s begins with a dependent frame";
        first += static_cast<size_t>(std::lround((runs[i].second - runs[i].first) * 25)) + 1;
    }
    EXPECT_EQ(first, seconds.size()) << "every frame of each run, once";
    // The gaps between the periods leave the measured rate, less about one
    // frame interval each.
    EXPECT_NEAR(recorded.fps, 25.0, 0.5);
    EXPECT_EQ(recorded.played.failedReceives, 0);
    EXPECT_EQ(std::count_if(
                  recorded.notifications.begin(), recorded.notifications.end(),
                  [](const Notification& n) { return n.kind == 0 && n.code == FW_S_POSTTRIGGER_ELAPSED; }),
              static_cast<std::ptrdiff_t>(c.triggers.size()));
    EXPECT_TRUE(TemporaryFiles().empty());
}

// The triggers start on key frames (one a second) in the first case. In the
// second they start half-way through a group of pictures: each period begins
// with the key frame before its trigger, which the recording kept aside while
// it was held, so the triggered moment has its picture.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectRecording,
    ::testing::Values(
        DirectCase{"TriggersOnKeyFrames", {{2000, 3000}, {8000, 8500}}, {{2.0, 3.96}, {8.0, 9.48}}},
        DirectCase{"TriggersBetweenKeyFrames", {{2500, 3500}, {8500, 9000}}, {{2.0, 4.48}, {8.0, 9.96}}}),
    [](const ::testing::TestParamInfo<DirectCase>& info) { return info.param.name; });

// 5. Pause and resume of H.264 with a key frame every 10 frames: the file
// goes on from the key frame at or before the resume, decodes across the
// pause, and its measured rate leaves the pause out.
struct PauseCase {
    const char* name;
    int64_t resumeMs;
    double resumedFrom;  // the key frame the second run begins with
};

void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

class PausedRecording : public EndToEnd, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PausedRecording, DecodesAcrossThePauseAndLeavesItOutOfTheRate) {
    const PauseCase& c = GetParam();
    const std::string sourcePath = MakeH264Source(10, 10);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    Schedule schedule;
    schedule.At(3100, Action::Pause());
    schedule.At(c.resumeMs, Action::Resume());
    const auto recorded = Record(*source, 0, 0, false, schedule);
    ASSERT_EQ(recorded.saved, S_OK);
    const std::string output = Path("out.avi");
    EXPECT_EQ(DecodeProblems(output), "");
    const auto seconds = VideoSeconds(output);
    const auto runs = Runs(seconds);
    ASSERT_EQ(runs.size(), 2u) << RunsText(runs);
    EXPECT_NEAR(runs[0].first, 0.0, 1e-6);
    EXPECT_NEAR(runs[0].second, 3.08, 1e-6);
    EXPECT_NEAR(runs[1].first, c.resumedFrom, 1e-6);
    EXPECT_NEAR(runs[1].second, 9.96, 1e-6);
    const auto keys = KeyFlags(output);
    ASSERT_EQ(keys.size(), seconds.size());
    EXPECT_TRUE(keys[static_cast<size_t>(std::lround(3.08 * 25)) + 1]);
    // The pause leaves the span less one frame interval: a little under 25.
    EXPECT_NEAR(recorded.fps, 25.0, 0.1);
    EXPECT_NEAR(StreamRate(output), recorded.fps, 1e-3);
    EXPECT_TRUE(TemporaryFiles().empty());
}

// Resumed on a key frame, the file goes on with it and the pause correction
// leaves the pause out of the rate. Resumed between key frames, the frames
// since the last key frame come from the key-frame file, which becomes a file
// set of its own: they are written, so the pause correction does not apply,
// and the gap between the file sets leaves the rate instead.
INSTANTIATE_TEST_SUITE_P(Cases, PausedRecording,
                         ::testing::Values(PauseCase{"ResumedOnAKeyFrame", 6400, 6.4},
                                           PauseCase{"ResumedBetweenKeyFrames", 6300, 6.0}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

}  // namespace
