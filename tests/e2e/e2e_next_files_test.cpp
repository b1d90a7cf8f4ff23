// Record mode 1 with prepared next files: each post-trigger end switches to
// the next file, and the split buffer the switch carries over lets every
// later file begin with the key frame its first frames depend on.
#include "e2e/EndToEndFixture.h"

namespace {

using namespace EndToEndTest;

// Three triggers 3 s apart, 2 s before and after each. The post-trigger ends
// (7.5 s, 10.5 s, 13.5 s) fall in the middle of a group of pictures, so the
// files after the first begin with frames that need the key frame before the
// switch; the pre-trigger periods reach back past each switch.
TEST_F(EndToEnd, RecordModeOneSwitchesFilesAtEachPostTriggerEnd) {
    const std::string sourcePath = MakeH264Source(16);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    const std::vector<std::string> names = {"out.avi", "out2.avi", "out3.avi", "out4.avi"};
    Schedule schedule;
    for (size_t i = 1; i < names.size(); ++i) {
        schedule.At(0, Action::Prepare(Path(names[i])));
    }
    for (const int64_t at : {5500, 8500, 11500}) {
        schedule.At(at, Action::TriggerStart(2000, 2000));
        schedule.At(at, Action::TriggerEnd(2000));
    }
    const auto recorded = Record(*source, 1, 10, false, schedule, {}, {}, static_cast<int>(names.size()));
    for (const auto& action : recorded.played.actions) {
        EXPECT_TRUE(SUCCEEDED(action.result)) << action.label;
    }

    // First and last frame kept per file, in stream seconds: the first file
    // from the key frame at 3 s before its pre-trigger start, the later ones
    // from the key frame before their switch (the carried split buffer).
    struct Expected {
        double first;
        double last;
    };
    const std::vector<Expected> expected = {{3.0, 7.48}, {7.0, 10.48}, {10.0, 13.48}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string path = Path(names[i]);
        ASSERT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(DecodeProblems(path), "");
        const auto packets = VideoPackets(path);
        ASSERT_FALSE(packets.empty());
        EXPECT_TRUE(packets.front().key);
        const auto seconds = VideoSeconds(path);
        ASSERT_FALSE(seconds.empty());
        EXPECT_NEAR(seconds.front(), expected[i].first, 1e-6);
        EXPECT_NEAR(seconds.back(), expected[i].last, 0.045);
        // Every frame in between, once, in order.
        EXPECT_EQ(seconds.size(),
                  static_cast<size_t>(std::lround((seconds.back() - seconds.front()) * 25)) + 1);
        EXPECT_NEAR(StreamRate(path), 25.0, 0.01);
    }
    // The file after the last switch was never triggered: the placeholder.
    EXPECT_EQ(Interop::FrameMd5(Path(names.back())), Interop::FrameMd5(PlaceholderAviPath()));
    ASSERT_EQ(recorded.done.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(recorded.done[i].endedByTrigger, i + 1 < names.size()) << names[i];
        EXPECT_EQ(recorded.done[i].empty, i + 1 == names.size()) << names[i];
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

}  // namespace
