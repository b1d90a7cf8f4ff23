// Every frame right and in sync, for each codec a camera may deliver: files
// made by FFmpeg (H.264 and MPEG-4 Part 2 with a key frame every 10 frames,
// MJPEG, raw video) with PCM, played through a multiplexer that labels every
// compressed video chunk 'dc', in each record mode. Each saved frame must
// decode to the source frame of its measurement time.
#include <map>
#include <mutex>

#include "e2e/EndToEndFixture.h"
#include "e2e/FrameCheck.h"

namespace {

using namespace EndToEndTest;
using FrameCheck::Window;

struct Codec {
    const char* name;
    const char* ffmpegArgs;
    ChunkLabels labels;
    double gop;  // seconds of one group of pictures
};

const Codec kCodecs[] = {
    {"H264", "-c:v libx264 -preset ultrafast -g 10 -bf 0 -pix_fmt yuv420p", ChunkLabels::Multiplexer, 0.4},
    {"Mpeg4", "-c:v mpeg4 -g 10 -bf 0 -q:v 5", ChunkLabels::Multiplexer, 0.4},
    {"Mjpeg", "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", ChunkLabels::Multiplexer, 0.04},
    {"RawLabelledDc", "-c:v rawvideo -pix_fmt bgr24", ChunkLabels::AllDc, 0.04},
};

// One source per codec for the whole run: 12 s of 160x120 at 25 fps with a
// 48 kHz tone, and its decoded frames.
struct SourceFile {
    std::string path;
    std::vector<std::string> frames;
};

const SourceFile& SourceFor(const Codec& codec) {
    static std::mutex mutex;
    static std::map<std::string, SourceFile> sources;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(codec.name);
    if (it != sources.end()) {
        return it->second;
    }
    const std::string folder = Interop::TmpDir("e2e/frame-sources");
    std::filesystem::create_directories(folder);
    SourceFile source;
    source.path = (std::filesystem::path(folder) / (std::string(codec.name) + ".avi")).string();
    const auto r = Interop::Run(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 12 " +
        std::string(codec.ffmpegArgs) + " -c:a pcm_s16le " + Quote(BuildHost::HostPath(source.path)) +
        " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    source.frames = FrameCheck::DecodedFrames(source.path);
    EXPECT_EQ(source.frames.size(), 300u) << codec.name;
    return sources.emplace(codec.name, std::move(source)).first->second;
}

// A schedule, in stream seconds, and what each output keeps.
struct Trigger {
    double at;
    double pre;
    double post;
};
struct Pause {
    double from;
    double to;
};
struct OutputFile {
    std::string name;
    std::vector<Window> covered;
    // Windows whose start may reach back one group of pictures (a lead-in
    // for the first frames), then any other stretch that may be kept.
    std::vector<Window> leadIn;
};
struct Scenario {
    const char* name;
    int mode;
    double ring;
    bool direct;
    std::vector<Trigger> triggers;
    std::vector<Pause> pauses;
    std::vector<OutputFile> outputs;  // the first is out.avi, the others next files
};

const Scenario kScenarios[] = {
    {"ContinuousRecording", 0, 0, false, {}, {}, {{"out.avi", {{0, 12}}, {{0, 12}}}}},
    {"ContinuousPausedBetweenKeyFrames",
     0,
     0,
     false,
     {},
     {{3.1, 6.3}},
     {{"out.avi", {{0, 3.1}, {6.3, 12}}, {{0, 3.1}, {6.3, 12}}}}},
    {"TriggeredRingBuffer", 2, 5, false, {{8.1, 3, 2}}, {}, {{"out.avi", {{5.1, 10.1}}, {{5.1, 10.1}}}}},
    // The pause ends on a dependent frame while the recording waits in its
    // ring buffer; the pre-trigger period reaches over it.
    {"RingBufferPausedBetweenKeyFrames",
     2,
     5,
     false,
     {{7.1, 3.5, 2}},
     {{4.1, 5.3}},
     {{"out.avi", {{3.6, 4.1}, {5.3, 9.1}}, {{3.6, 4.1}, {5.3, 9.1}}}}},
    // The pre-trigger start lies in a pause: nothing from before the pause.
    {"PauseOverThePreTriggerStart",
     2,
     5,
     false,
     {{4.1, 2, 1}},
     {{1.6, 3.61}},
     {{"out.avi", {{3.61, 5.1}}, {{3.61, 5.1}}}}},
    {"TwoTriggersInOneFile",
     2,
     5,
     false,
     {{3.1, 1, 1}, {8.1, 1, 1}},
     {},
     {{"out.avi", {{2.1, 4.1}, {7.1, 9.1}}, {{2.1, 4.1}, {7.1, 9.1}}}}},
    // Record mode 1: the next file continues from the switch at once.
    {"NextFileContinuesFromTheSwitch",
     1,
     5,
     false,
     {{2.1, 1, 3}, {5.1, 0, 2}},
     {},
     {{"out.avi", {{1.1, 5.1}}, {{1.1, 5.1}}}, {"n1.avi", {{5.1, 12}}, {{5.1, 12}}}}},
    // Record mode 1: the next file waits in its ring buffer for its trigger.
    {"NextFileAfterAGap",
     1,
     5,
     false,
     {{2.1, 1, 1}, {7.1, 2, 1}},
     {},
     {{"out.avi", {{1.1, 3.1}}, {{1.1, 3.1}}}, {"n1.avi", {{5.1, 12}}, {{5.1, 12}}}}},
    {"DirectRecording",
     2,
     0,
     true,
     {{2.12, 0, 0.5}, {6.1, 0, 1}},
     {},
     {{"out.avi", {{2.12, 2.62}, {6.1, 7.1}}, {{2.12, 2.62}, {6.1, 7.1}}}}},
};

struct FramesCase {
    const Codec* codec;
    const Scenario* scenario;
};

void PrintTo(const FramesCase& c, std::ostream* os) {
    *os << c.codec->name << "_" << c.scenario->name;
}

std::vector<FramesCase> AllCases() {
    std::vector<FramesCase> cases;
    for (const Codec& codec : kCodecs) {
        for (const Scenario& scenario : kScenarios) {
            cases.push_back({&codec, &scenario});
        }
    }
    return cases;
}

class FramesRight : public EndToEnd, public ::testing::WithParamInterface<FramesCase> {};

TEST_P(FramesRight, EveryFrameDecodesToItsSourceFrameInSync) {
    const Codec& codec = *GetParam().codec;
    const Scenario& s = *GetParam().scenario;
    const SourceFile& sourceFile = SourceFor(codec);
    ASSERT_EQ(sourceFile.frames.size(), 300u);
    auto source = AviFileSource::Open(sourceFile.path, nullptr, codec.labels);
    ASSERT_NE(source, nullptr);

    auto ms = [](double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000)); };
    Schedule schedule;
    for (size_t i = 1; i < s.outputs.size(); ++i) {
        schedule.At(0, Action::Prepare(Path(s.outputs[i].name)));
    }
    for (const Trigger& t : s.triggers) {
        schedule.At(ms(t.at), Action::TriggerStart(ms(t.pre), ms(t.post)));
        schedule.At(ms(t.at), Action::TriggerEnd(ms(t.post)));
    }
    for (const Pause& p : s.pauses) {
        schedule.At(ms(p.from), Action::Pause());
        schedule.At(ms(p.to), Action::Resume());
    }
    const auto recorded = Record(
        *source, s.mode, s.ring, s.direct, schedule,
        [&](Rig& rig) {
            if (s.direct) {
                rig.Recorder()->SetRingBufferDuration(0);
                rig.Recorder()->SetRecordMode(2, 1, 0);
            }
        },
        {}, static_cast<int>(s.outputs.size()) + 1);
    for (const auto& action : recorded.played.actions) {
        EXPECT_TRUE(SUCCEEDED(action.result)) << action.label;
    }
    for (const OutputFile& out : s.outputs) {
        SCOPED_TRACE(out.name);
        FrameCheck::Expectation e;
        e.covered = out.covered;
        for (const Window& w : out.leadIn) {
            e.allowed.push_back({w.from - codec.gop, w.to});
        }
        const FrameCheck::Result r = FrameCheck::Check(Path(out.name), sourceFile.frames, e);
        EXPECT_TRUE(r.problems.empty()) << r.Text();
        EXPECT_FALSE(r.videoSeconds.empty());
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FramesRight, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FramesCase>& info) {
                             return std::string(info.param.codec->name) + "_" + info.param.scenario->name;
                         });

}  // namespace
