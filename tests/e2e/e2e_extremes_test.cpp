// Values from outside at the ends of their ranges: measurement times near
// the largest and smallest int64, pre- and post-trigger times and ring-buffer
// periods of INT64_MAX. The recorder saturates what it derives from them
// (the sanitizer suite sees any overflow) and still saves what it recorded.
#include <limits>

#include "e2e/EndToEndFixture.h"

namespace {

using namespace EndToEndTest;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Extreme {
    const char* name;
    int mode;
    int64_t ringNs;
    int64_t timeShift;  // added to every measurement time the host gives
    int64_t preMs, postMs;
    bool keepsFrames;  // the save holds the trigger's frames with their times
};

void PrintTo(const Extreme& e, std::ostream* os) {
    *os << e.name;
}

class Extremes : public EndToEnd, public ::testing::WithParamInterface<Extreme> {};

TEST_P(Extremes, SaturateAndSave) {
    const Extreme& e = GetParam();
    SyntheticOptions synthetic;
    synthetic.width = 64;
    synthetic.height = 48;
    synthetic.frames = 150;
    synthetic.audioChannels = 2;
    SyntheticSource source(synthetic);
    RigOptions options;
    options.host.measureBaseNs = 0;
    options.host.measureTime = [&e](int64_t, bool, int64_t time) {
        return static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(e.timeShift));
    };
    Rig rig(recorder_.Get(), source, options);
    ASSERT_EQ(rig.Build(), S_OK);
    IZFileWriterFilter* filter = rig.Recorder();
    filter->SetRecordMode(e.mode, 0, 0);
    filter->SetRingBufferDuration(e.ringNs);
    ASSERT_EQ(rig.StartRecording(Path("out.avi")), S_OK);
    Schedule schedule;
    schedule.At(0, Action::GraphRun());
    schedule.At(3000, Action::TriggerStart(e.preMs, e.postMs));
    schedule.At(4000, Action::TriggerEnd(e.postMs));
    rig.Play(schedule);
    rig.Stop();
    double fps = 0;
    EXPECT_EQ(filter->Save(&fps, 0), S_OK);
    ASSERT_FALSE(rig.TheHost().SavesDone().empty());
    if (!e.keepsFrames) {
        return;
    }
    const std::string output = Path("out.avi");
    EXPECT_EQ(DecodeProblems(output), "");
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(output.c_str(), false);
    ASSERT_NE(file, nullptr);
    int count = 0;
    ASSERT_TRUE(ClipStore::AVIGetSampleCount(file, 0, &count));
    EXPECT_GE(count, 25);
    int64_t first = 0;
    ASSERT_TRUE(ClipStore::AVIGetMeasureValue(file, 0, 1, &first));
    EXPECT_GE(first, e.timeShift) << "the frames keep the host's times";
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    EXPECT_NEAR(fps, 25.0, 0.01);
}

const Extreme kExtremes[] = {
    {"TimesNearTheLargest", 2, 1'000'000'000, kMax - 10'000'000'000, 500, 500, true},
    {"TimesNearTheSmallest", 2, 1'000'000'000, kMin + 1, 500, 500, false},
    {"LargestPreAndPostTrigger", 2, kMax, 0, kMax, kMax, true},
    {"LargestRingPeriodInModeOne", 1, kMax - 1, 0, -1, 500, true},
    {"LargestTimesAndPeriods", 2, kMax, kMax - 10'000'000'000, kMax, kMax, true},
};

INSTANTIATE_TEST_SUITE_P(Values, Extremes, ::testing::ValuesIn(kExtremes),
                         [](const ::testing::TestParamInfo<Extreme>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
