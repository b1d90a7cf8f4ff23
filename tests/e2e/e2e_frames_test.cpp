// Every frame right and in sync, for each codec a camera may deliver: files
// made by FFmpeg (H.264 and MPEG-4 Part 2 with a key frame every 10 frames,
// MJPEG, raw video) with PCM, played through a multiplexer that labels every
// compressed video chunk 'dc', in each record mode. Each saved frame must
// decode to the source frame of its measurement time.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "cut/IZCutFileWriterFilter.h"
#include "cut/IZFileWriterFilterTest.h"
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
    // Length-prefixed NAL units: encoded into a QuickTime file first, whose
    // packets and decoder configuration FFmpeg then copies into an AVI under
    // this fourcc.
    const char* remuxTag = nullptr;
};

#define ZFW_X265                                                    \
    "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -x265-params " \
    "keyint=10:min-keyint=10:bframes=0:scenecut=0:info=0:log-level=error"

const Codec kCodecs[] = {
    {"H264", "-c:v libx264 -preset ultrafast -g 10 -bf 0 -pix_fmt yuv420p", ChunkLabels::Multiplexer, 0.4},
    {"Mpeg4", "-c:v mpeg4 -g 10 -bf 0 -q:v 5", ChunkLabels::Multiplexer, 0.4},
    {"Mjpeg", "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", ChunkLabels::Multiplexer, 0.04},
    {"RawLabelledDc", "-c:v rawvideo -pix_fmt bgr24", ChunkLabels::AllDc, 0.04},
    {"Avc1", "-c:v libx264 -preset ultrafast -g 10 -bf 0 -pix_fmt yuv420p", ChunkLabels::Multiplexer, 0.4,
     "avc1"},
    {"HevcAnnexB", ZFW_X265 " -tag:v H265", ChunkLabels::Multiplexer, 0.4},
    {"HevcLengthPrefixed", ZFW_X265, ChunkLabels::Multiplexer, 0.4, "hvc1"},
    {"Vp8", "-c:v libvpx -g 10 -keyint_min 10 -b:v 400k -auto-alt-ref 0", ChunkLabels::Multiplexer, 0.4},
};
#undef ZFW_X265

// A source made by FFmpeg: 12 s of 160x120 with a 48 kHz tone, and its
// decoded frames. Made once per run and name.
struct SourceFile {
    std::string path;
    std::vector<std::string> frames;
};

struct SourceSpec {
    std::string name;
    std::string videoArgs;
    const char* remuxTag = nullptr;
    DWORD rateNumerator = 25;
    DWORD rateDenominator = 1;
    std::string audioArgs = "-c:a pcm_s16le";
    bool audioFirst = false;  // stream 0 audio, stream 1 video
    // The host kit's own camera instead of FFmpeg's (videoArgs and audioArgs
    // unused): uncompressed pictures, PCM in chunks one frame long that
    // begin with the frames, as the demo records.
    bool synthetic = false;
};

SyntheticOptions SyntheticCamera(const SourceSpec& spec) {
    SyntheticOptions options;
    options.width = 160;
    options.height = 120;
    options.rateNumerator = spec.rateNumerator;
    options.rateDenominator = spec.rateDenominator;
    options.frames = static_cast<int64_t>(std::ceil(12.0 * spec.rateNumerator / spec.rateDenominator - 1e-9));
    options.audioChannels = 2;
    options.audioFirst = spec.audioFirst;
    return options;
}

const SourceFile& MakeSource(const SourceSpec& spec) {
    static std::mutex mutex;
    static std::map<std::string, SourceFile> sources;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sources.find(spec.name);
    if (it != sources.end()) {
        return it->second;
    }
    // A folder of this process's own, removed at its exit: processes that
    // run side by side (shards, sweeps over seeds) would otherwise write a
    // source over the one another is playing.
    struct ProcessFolder {
        std::string path;
        ProcessFolder() {
            std::random_device device;
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            path = Interop::TmpDir("e2e/frame-sources-" +
                                   std::to_string(device() ^ static_cast<unsigned long long>(now)));
        }
        ~ProcessFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const ProcessFolder processFolder;
    const std::string& folder = processFolder.path;
    SourceFile source;
    source.path = (std::filesystem::path(folder) / (spec.name + ".avi")).string();
    const std::string encoded =
        spec.remuxTag != nullptr ? source.path.substr(0, source.path.size() - 4) + ".mov" : source.path;
    const std::string rate = std::to_string(spec.rateNumerator) + "/" + std::to_string(spec.rateDenominator);
    if (spec.synthetic) {
        // Its stream written as the multiplexer delivers it: the pictures to compare with.
        SyntheticSource camera(SyntheticCamera(spec));
        std::string error;
        EXPECT_TRUE(WriteAviStream(camera, source.path, &error)) << error;
        source.frames = FrameCheck::DecodedFrames(source.path);
        EXPECT_EQ(source.frames.size(), static_cast<size_t>(camera.Options().frames)) << spec.name;
        return sources.emplace(spec.name, std::move(source)).first->second;
    }
    auto r = Interop::Run(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=" + rate +
        " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 12 " +
        (spec.audioFirst ? "-map 1:a -map 0:v " : "") + spec.videoArgs + " " + spec.audioArgs + " " +
        (spec.remuxTag != nullptr ? "-video_track_timescale " + std::to_string(spec.rateNumerator) + " "
                                  : "") +
        Quote(BuildHost::HostPath(encoded)) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    if (spec.remuxTag != nullptr) {
        r = Interop::Run("ffmpeg -nostdin -v error -y -i " + Quote(BuildHost::HostPath(encoded)) +
                         " -c copy -tag:v " + spec.remuxTag + " " + Quote(BuildHost::HostPath(source.path)) +
                         " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
    }
    source.frames = FrameCheck::DecodedFrames(source.path);
    const double fps = static_cast<double>(spec.rateNumerator) / spec.rateDenominator;
    EXPECT_EQ(source.frames.size(), static_cast<size_t>(std::ceil(12 * fps - 1e-9))) << spec.name;
    return sources.emplace(spec.name, std::move(source)).first->second;
}

// One source per codec, at 25 fps with PCM.
const SourceFile& SourceFor(const Codec& codec) {
    return MakeSource({codec.name, codec.ffmpegArgs, codec.remuxTag});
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

// The host calls of a schedule: next files prepared at once, each trigger
// started and released at its time, pauses.
Schedule MakeSchedule(const std::vector<std::string>& nextFiles, const std::vector<Trigger>& triggers,
                      const std::vector<Pause>& pauses) {
    auto ms = [](double seconds) { return static_cast<int64_t>(std::llround(seconds * 1000)); };
    Schedule schedule;
    for (const std::string& path : nextFiles) {
        schedule.At(0, Action::Prepare(path));
    }
    for (const Trigger& t : triggers) {
        schedule.At(ms(t.at), Action::TriggerStart(ms(t.pre), ms(t.post)));
        schedule.At(ms(t.at), Action::TriggerEnd(ms(t.post)));
    }
    for (const Pause& p : pauses) {
        schedule.At(ms(p.from), Action::Pause());
        schedule.At(ms(p.to), Action::Resume());
    }
    return schedule;
}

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

    std::vector<std::string> next;
    for (size_t i = 1; i < s.outputs.size(); ++i) {
        next.push_back(Path(s.outputs[i].name));
    }
    const Schedule schedule = MakeSchedule(next, s.triggers, s.pauses);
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
        for (const std::string& problem :
             FrameCheck::OtherReadersProblems(Path(out.name), r, e.framePeriod)) {
            ADD_FAILURE() << problem;
        }
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FramesRight, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<FramesCase>& info) {
                             return std::string(info.param.codec->name) + "_" + info.param.scenario->name;
                         });

}  // namespace

// ---- A randomized campaign ---------------------------------------------------------------------

// Schedules of record modes, triggers, pauses, next files and drops over
// sources of several codecs, each output checked against the invariants, a
// cut of a saved stretch checked alike, and samples read back through the
// filter compared with the source's of the same time. A fixed seed and a few
// schedules by default; ZFW_CAMPAIGN_RUNS and ZFW_CAMPAIGN_SEED ask for more.

// A camera's stream as a multiplexer hands it on: compressed video labelled
// 'dc', a key frame every `gop` frames (1: every frame), the audio before or
// after the video.
struct CampaignSource {
    SourceSpec spec;
    ChunkLabels labels;
    int gop;
};

#define ZFW_H264_GOP25 \
    "-c:v libx264 -preset ultrafast -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -pix_fmt yuv420p"
// The MP3 encoder's delay moved FFmpeg's video by a frame, an empty one.
#define ZFW_MP3 "-c:a libmp3lame -b:a 128k -avoid_negative_ts disabled"
const CampaignSource kCampaignSources[] = {
    {{"H264", kCodecs[0].ffmpegArgs}, ChunkLabels::Multiplexer, 10},
    {{"H264Gop25NtscAudioFirst", ZFW_H264_GOP25, nullptr, 30000, 1001, "-c:a pcm_s16le", true},
     ChunkLabels::Multiplexer,
     25},
    {{"H264Gop25Mp3", ZFW_H264_GOP25, nullptr, 25, 1, ZFW_MP3}, ChunkLabels::Multiplexer, 25},
    {{"Mpeg4ImaAdpcmAudioFirst", "-c:v mpeg4 -g 10 -bf 0 -q:v 5", nullptr, 25, 1, "-c:a adpcm_ima_wav", true},
     ChunkLabels::Multiplexer,
     10},
    {{"MjpegMp3Ntsc", "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p", nullptr, 30000, 1001, ZFW_MP3},
     ChunkLabels::Multiplexer,
     1},
    {{"RawDcAudioFirst", "-c:v rawvideo -pix_fmt bgr24", nullptr, 25, 1, "-c:a pcm_s16le", true},
     ChunkLabels::AllDc,
     1},
    // Like the demo's camera: every frame a key frame, each audio chunk one
    // frame long and beginning with its frame, sent after it or before it.
    {{"DemoCamera", "", nullptr, 25, 1, "", false, true}, ChunkLabels::Multiplexer, 1},
    {{"DemoCameraAudioFirst", "", nullptr, 25, 1, "", true, true}, ChunkLabels::Multiplexer, 1},
};
// The sources the campaign drew from first, and those like the demo's.
constexpr int kCodecSources = 6;
constexpr int kDemoSources = 2;
static_assert(kCodecSources + kDemoSources == std::size(kCampaignSources));
#undef ZFW_H264_GOP25
#undef ZFW_MP3

struct CampaignRun {
    int mode = 0;
    bool direct = false;
    std::vector<Trigger> triggers;
    std::vector<Pause> pauses;
    int64_t dropEvery = 0;
    int source = 0;        // in kCampaignSources
    LONG counterBase = 0;  // the camera's delivered count before the first frame
    // The stretch of out.avi to cut, as shares of its kept span; none when empty.
    Window cut{0, 0};
    double ring = 5;  // s, the ring buffer's duration unless direct
    std::string Text() const {
        std::ostringstream out;
        out << "--source " << kCampaignSources[source].spec.name << ".avi --mode " << mode;
        if (direct) {
            out << " --direct";
        } else {
            out << " --ring " << ring;
        }
        for (const Trigger& t : triggers) {
            out << " --trigger " << t.at << ":" << t.pre << ":" << t.post;
        }
        for (const Pause& p : pauses) {
            out << " --pause " << p.from << ":" << p.to;
        }
        if (dropEvery > 0) {
            out << " --drop-every " << dropEvery;
        }
        if (counterBase != 0) {
            out << " (counter from " << counterBase << ")";
        }
        if (cut.to > cut.from) {
            out << " (cut " << cut.from << ".." << cut.to << " of the kept span)";
        }
        return out.str();
    }
};

std::vector<Window> Without(const std::vector<Window>& windows, const std::vector<Pause>& pauses) {
    std::vector<Window> out = windows;
    for (const Pause& p : pauses) {
        std::vector<Window> next;
        for (const Window& w : out) {
            if (p.to <= w.from || p.from >= w.to) {
                next.push_back(w);
                continue;
            }
            if (p.from > w.from) {
                next.push_back({w.from, p.from});
            }
            if (p.to < w.to) {
                next.push_back({p.to, w.to});
            }
        }
        out = next;
    }
    return out;
}

std::vector<Window> Within(const std::vector<Window>& windows, Window bounds) {
    std::vector<Window> out;
    for (const Window& w : windows) {
        const Window clipped{std::max(w.from, bounds.from), std::min(w.to, bounds.to)};
        if (clipped.to > clipped.from) {
            out.push_back(clipped);
        }
    }
    return out;
}

// Whole milliseconds: times fall on frames and between them.
double Uniform(std::mt19937& random, double from, double to) {
    return std::round(std::uniform_real_distribution<double>(from, to)(random) * 1000) / 1000;
}

// A schedule over one of `count` sources from `first` on.
CampaignRun RandomRun(std::mt19937& random, int first = 0, int count = kCodecSources) {
    auto uniform = [&](double from, double to) { return Uniform(random, from, to); };
    CampaignRun run;
    run.source = first + static_cast<int>(random() % static_cast<unsigned>(count));
    const int kind = static_cast<int>(random() % 4);
    run.mode = kind == 3 ? 2 : kind;
    run.direct = kind == 3;
    if (run.mode != 0) {
        const int count = 1 + static_cast<int>(random() % 3);
        double at = uniform(0.3, 3.0);
        for (int i = 0; i < count && at < 10.5; ++i) {
            const Trigger t{at, run.direct ? 0.0 : uniform(0.0, 2.0), uniform(0.2, 2.0)};
            run.triggers.push_back(t);
            at = t.at + t.post + uniform(0.1, 3.0);
        }
    }
    const int pauses = static_cast<int>(random() % 4);  // none half the time, two now and then
    double from = uniform(0.5, 6.0);
    for (int i = 0; i < (pauses == 3 ? 2 : pauses == 2 ? 1 : 0) && from < 10.5; ++i) {
        run.pauses.push_back({from, from + uniform(0.1, 2.5)});
        from = run.pauses.back().to + uniform(0.1, 3.0);
    }
    if (random() % 3 == 0) {
        run.dropEvery = 7 + static_cast<int64_t>(random() % 24);
    }
    if (random() % 3 == 0) {
        run.counterBase = 1 + static_cast<LONG>(random() % 100000);
    }
    if (random() % 2 == 0) {
        const double a = uniform(0.0, 0.8);
        run.cut = {a, std::min(1.0, a + uniform(0.1, 0.8))};
    }
    return run;
}

// A trigger start resumes a paused recording: a pause ends at the first
// trigger that starts inside it.
std::vector<Pause> PausesAsHeld(const std::vector<Pause>& pauses, const std::vector<Trigger>& triggers) {
    std::vector<Pause> held = pauses;
    for (Pause& p : held) {
        for (const Trigger& t : triggers) {
            if (t.at > p.from && t.at < p.to) {
                p.to = t.at;
            }
        }
    }
    return held;
}

// The source's chunks by what the host stamps them with: video by frame
// index, audio by its stream time in ns.
struct SourceChunks {
    std::vector<SourceChunk> video;
    std::map<int64_t, SourceChunk> audio;
    explicit SourceChunks(const Source& source) {
        for (const SourceChunk& chunk : source.Chunks()) {
            if (chunk.stream == source.VideoStreamNumber()) {
                video.resize(std::max<size_t>(video.size(), static_cast<size_t>(chunk.index) + 1));
                video[static_cast<size_t>(chunk.index)] = chunk;
            } else {
                audio[chunk.start * 100] = chunk;
            }
        }
    }
};

class Campaign : public EndToEnd {
protected:
    // Records the schedule in a folder of its own, with a recorder of its
    // own, and checks every output it should make.
    void CheckRun(const CampaignRun& run, const std::string& name) {
        const CampaignSource& cs = kCampaignSources[run.source];
        const SourceFile& sourceFile = MakeSource(cs.spec);
        const double period = static_cast<double>(cs.spec.rateDenominator) / cs.spec.rateNumerator;
        const size_t frames = sourceFile.frames.size();
        ASSERT_EQ(frames, static_cast<size_t>(std::ceil(12 / period - 1e-9)));
        const double gopSeconds = cs.gop * period;
        const double end = static_cast<double>(frames) * period;
        folder_ = Interop::TmpDir("e2e/campaign/" + name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        NewRecorder();
        host_.deliveredBase = run.counterBase;

        // The demo's camera plays itself, as the demo does; the others play their files.
        std::unique_ptr<Source> source;
        if (cs.spec.synthetic) {
            source = std::make_unique<SyntheticSource>(SyntheticCamera(cs.spec));
        } else {
            source = AviFileSource::Open(sourceFile.path, nullptr, cs.labels);
        }
        ASSERT_NE(source, nullptr);
        ASSERT_NO_FATAL_FAILURE(CheckKeyFrames(sourceFile.path, cs));
        std::vector<std::string> outputs = {"out.avi"};
        std::vector<std::string> next;
        for (size_t i = 0; run.mode == 1 && i < run.triggers.size(); ++i) {
            outputs.push_back("n" + std::to_string(i + 1) + ".avi");
            next.push_back(Path(outputs.back()));
        }
        const Schedule schedule = MakeSchedule(next, run.triggers, run.pauses);
        std::vector<bool> dropped(frames, false);
        std::vector<bool> unreliable(frames, false);
        for (size_t i = 0; run.dropEvery > 0 && i < frames; ++i) {
            dropped[i] = static_cast<int64_t>(i) % run.dropEvery == run.dropEvery - 1;
            // The frames after a dropped one refer to it, up to the next key frame.
            unreliable[i] = !dropped[i] && i % static_cast<size_t>(cs.gop) != 0 && i > 0 &&
                            (dropped[i - 1] || unreliable[i - 1]);
        }
        const auto recorded = Record(
            *source, run.mode, run.direct ? 0 : run.ring, run.direct, schedule,
            [&](Rig& rig) {
                if (run.direct) {
                    rig.Recorder()->SetRingBufferDuration(0);
                    rig.Recorder()->SetRecordMode(2, 1, 0);
                }
                if (run.dropEvery > 0) {
                    rig.TheHost().DropEvery(run.dropEvery, run.dropEvery - 1);
                }
            },
            {}, static_cast<int>(outputs.size()) + 1);
        // The host hears of every failure, through its own channel.
        for (const Notification& n : recorded.notifications) {
            if (n.kind == 1) {
                ADD_FAILURE() << "the host heard at " << n.streamMs << " ms: " << n.text;
            }
        }

        // What each output keeps: mode 0 everything, the others their trigger
        // periods (a pre-trigger period reaches back no further than the end
        // of the period before it, nor further than the ring buffer holds:
        // its duration at least, a second and a frame more at most), all
        // less the pauses.
        std::vector<std::vector<Window>> windows(outputs.size());
        std::vector<std::vector<Window>> reach(outputs.size());
        if (run.mode == 0) {
            windows[0] = {{0, end}};
            reach[0] = windows[0];
        }
        double previousEnd = 0;
        for (size_t i = 0; i < run.triggers.size(); ++i) {
            const Trigger& t = run.triggers[i];
            const double to = std::min(t.at + t.post, end);
            const double held = run.direct ? t.pre : std::min(t.pre, run.ring);
            const double kept = run.direct ? t.pre : std::min(t.pre, run.ring + 1 + period);
            windows[run.mode == 1 ? i : 0].push_back({std::max(t.at - held, previousEnd), to});
            reach[run.mode == 1 ? i : 0].push_back({std::max(t.at - kept, previousEnd), to});
            previousEnd = to;
        }
        const std::vector<Pause> held = PausesAsHeld(run.pauses, run.triggers);
        // A frame the camera dropped while the recording was held lies in no
        // part: the hold leaves out its stretch, picture and sound alike, so
        // the frames on either side of it end and begin parts.
        std::vector<bool> droppedInParts = dropped;
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) * period;
            droppedInParts[i] = dropped[i] && std::none_of(held.begin(), held.end(), [&](const Pause& p) {
                                    return t >= p.from && t < p.to;
                                });
        }
        const SourceChunks chunks(*source);
        for (size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(outputs[i]);
            const std::vector<Window> kept = Without(windows[i], held);
            double keptSeconds = 0;
            for (const Window& w : kept) {
                keptSeconds += w.to - w.from;
            }
            if (keptSeconds < 3 * period) {
                continue;  // too short to hold a checked frame: the placeholder or next to nothing
            }
            FrameCheck::Expectation e;
            e.framePeriod = period;
            e.fps = 1 / period;
            e.rateNumerator = cs.spec.rateNumerator;
            e.rateDenominator = cs.spec.rateDenominator;
            e.covered = kept;
            e.dropped = droppedInParts;
            e.unreliable = unreliable;
            for (const Window& w : reach[i]) {
                // Back to the last key frame the camera did not drop.
                long key = static_cast<long>(std::floor(w.from / period + 1e-9)) / cs.gop * cs.gop;
                while (key > 0 && dropped[static_cast<size_t>(key)]) {
                    key -= cs.gop;
                }
                e.allowed.push_back({std::min(w.from - gopSeconds, static_cast<double>(key) * period), w.to});
            }
            const FrameCheck::Result r = FrameCheck::Check(Path(outputs[i]), sourceFile.frames, e);
            EXPECT_TRUE(r.problems.empty()) << r.Text();
            ExpectIndependentReadersAgree(Path(outputs[i]), r, period);
            NoteKnownSyncProblems(name + " " + outputs[i], r);
            largestPlaybackOffset_ = std::max(largestPlaybackOffset_, r.largestPlaybackOffset);
            for (const std::string& problem : ReadBackProblems(Path(outputs[i]), *source, chunks, period)) {
                ADD_FAILURE() << problem;
            }
            for (const std::string& problem : AudioBytesProblems(Path(outputs[i]), *source, chunks)) {
                ADD_FAILURE() << problem;
            }
            if (i == 0 && run.cut.to > run.cut.from) {
                CheckCut(Path(outputs[i]), sourceFile, e, r, run.cut);
                for (const std::string& problem : AudioBytesProblems(Path("cut.avi"), *source, chunks)) {
                    ADD_FAILURE() << "cut: " << problem;
                }
            }
        }
        EXPECT_TRUE(TemporaryFiles().empty());
    }

    double largestPlaybackOffset_ = 0;  // s, over the saved files checked

    void RunSeed(int runs, unsigned stream, const std::string& prefix,
                 const std::function<CampaignRun(std::mt19937&)>& draw);

    // The stream time of a file's first video frame with a time, -1 without.
    static double FirstVideoSeconds(const std::string& path) {
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
        if (file == nullptr) {
            return -1;
        }
        double first = -1;
        for (int stream = 0; stream < 2 && first < 0; ++stream) {
            AVIStreamHeader header{};
            int count = 0;
            if (!ClipStore::AVIGetStrlStreamHeader(file, stream, &header) ||
                header.fccType != streamtypeVIDEO) {
                continue;
            }
            ClipStore::AVIGetSampleCount(file, stream, &count);
            for (int n = 1; n <= count && first < 0; ++n) {
                int64_t time = -1;
                if (ClipStore::AVIGetMeasureValue(file, stream, n, &time) && time >= 0) {
                    first = static_cast<double>(time - kSecondNs) / 1e9;
                }
            }
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
        return first;
    }

    // The source has its key frames where the campaign expects them.
    static void CheckKeyFrames(const std::string& path, const CampaignSource& cs) {
        std::vector<std::vector<ProbePacket>> streams;
        ASSERT_TRUE(ReadChunks(path, &streams));
        ASSERT_EQ(streams.size(), 2u);
        const std::vector<ProbePacket>& video = streams[cs.spec.audioFirst ? 1 : 0];
        for (size_t i = 0; i < video.size(); ++i) {
            ASSERT_EQ(video[i].key, i % static_cast<size_t>(cs.gop) == 0) << cs.spec.name << " frame " << i;
        }
    }

    // Samples read back through the filter's test interface, a few of each
    // stream: each is the source's chunk of its measurement time, and its
    // time reads alike on its own.
    std::vector<std::string> ReadBackProblems(const std::string& path, Source& source,
                                              const SourceChunks& chunks, double period) {
        std::vector<std::string> problems;
        const auto test = recorder_.As<IZFileWriterFilterTest>(IID_IZFileWriterFilterTest);
        if (!test) {
            return {"no read-back interface"};
        }
        BSTR file = MakeBstr(path);
        const size_t capacity = source.LargestPayload() + kChunkHeaderBytes;
        std::vector<BYTE> sample(capacity);
        std::vector<BYTE> expected(capacity);
        for (LONG stream = 0; stream < 2 && problems.size() < 8; ++stream) {
            LONG asked = stream;
            LONG count = 0;
            if (test->ReadSampleCount(file, &asked, &count) != S_OK || count <= 0) {
                problems.push_back("read-back: no samples in stream " + std::to_string(stream));
                continue;
            }
            // A dozen samples spread over the stream, its last among them.
            const LONG step = std::max<LONG>(1, count / 12);
            for (LONG n = 1; n <= count && problems.size() < 8;
                 n = n == count ? n + 1 : std::min(count, n + step)) {
                LONG size = static_cast<LONG>(capacity);
                LONGLONG time = -2;
                const std::string what =
                    "read-back of sample " + std::to_string(n) + " of stream " + std::to_string(stream);
                if (test->ReadSample(file, sample.data(), &size, stream, n, &time) != S_OK ||
                    size < static_cast<LONG>(kChunkHeaderBytes)) {
                    problems.push_back(what + " fails");
                    continue;
                }
                LONGLONG alone = -2;
                if (test->ReadMeasureValue(file, stream, n, &alone) != S_OK || alone != time) {
                    problems.push_back(what + ": its time reads " + std::to_string(alone) + ", with it " +
                                       std::to_string(time));
                }
                const bool audio = sample[2] == 'w';
                const LONG payload = size - static_cast<LONG>(kChunkHeaderBytes);
                if (time < 0) {
                    if (audio || payload != 0) {
                        problems.push_back(what + ": a sample with a payload and no time");
                    }
                    continue;  // the empty frame of a dropped one
                }
                const int64_t streamNs = time - kSecondNs;
                const SourceChunk* match = nullptr;
                if (audio) {
                    // The host's answer for the filter's stream time, 100 ns units.
                    const auto it = chunks.audio.lower_bound(streamNs - 1000);
                    match = it != chunks.audio.end() && it->first <= streamNs + 1000 ? &it->second : nullptr;
                } else {
                    const long index = std::lround(static_cast<double>(streamNs) / (period * 1e9));
                    if (index >= 0 && static_cast<size_t>(index) < chunks.video.size() &&
                        std::abs(static_cast<double>(streamNs) - static_cast<double>(index) * period * 1e9) <
                            1e3) {
                        match = &chunks.video[static_cast<size_t>(index)];
                    }
                }
                if (match == nullptr) {
                    problems.push_back(what + ": no source chunk at " + std::to_string(streamNs) + " ns");
                    continue;
                }
                if (!source.ReadPayload(*match, expected.data() + kChunkHeaderBytes) ||
                    static_cast<LONG>(match->size) != payload ||
                    std::memcmp(expected.data() + kChunkHeaderBytes, sample.data() + kChunkHeaderBytes,
                                match->size) != 0) {
                    problems.push_back(what + " at " + std::to_string(streamNs) +
                                       " ns differs from the source's chunk of that time");
                }
            }
        }
        SysFreeString(file);
        return problems;
    }

    // Every audio chunk of a file, as FFmpeg copies the stream out, is the
    // source's chunk of its measurement time, in order: the pictures are
    // compared frame by frame, the read-back above looks at a dozen chunks.
    std::vector<std::string> AudioBytesProblems(const std::string& path, Source& source,
                                                const SourceChunks& chunks) {
        std::vector<std::string> problems;
        std::string expected;
        std::vector<size_t> ends;  // of each chunk in `expected`
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
        if (file == nullptr) {
            return {"does not open"};
        }
        for (int stream = 0; stream < 2; ++stream) {
            AVIStreamHeader header{};
            int count = 0;
            if (!ClipStore::AVIGetStrlStreamHeader(file, stream, &header) ||
                header.fccType != streamtypeAUDIO) {
                continue;
            }
            ClipStore::AVIGetSampleCount(file, stream, &count);
            for (int n = 1; n <= count && problems.empty(); ++n) {
                int64_t time = -1;
                ClipStore::AVIGetMeasureValue(file, stream, n, &time);
                const int64_t streamNs = time - kSecondNs;
                const auto it = chunks.audio.lower_bound(streamNs - 1000);
                if (time < 0 || it == chunks.audio.end() || it->first > streamNs + 1000) {
                    problems.push_back("audio chunk " + std::to_string(n) + " at " +
                                       std::to_string(streamNs) + " ns is no source chunk");
                    break;
                }
                // A source reads its chunk header in front of the payload.
                std::vector<BYTE> chunk(kChunkHeaderBytes + it->second.size);
                if (!source.ReadPayload(it->second, chunk.data() + kChunkHeaderBytes)) {
                    problems.push_back("the source's chunk at " + std::to_string(streamNs) +
                                       " ns does not read");
                    break;
                }
                expected.append(chunk.begin() + kChunkHeaderBytes, chunk.end());
                ends.push_back(expected.size());
            }
        }
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
        if (!problems.empty() || ends.empty()) {
            return problems;
        }
        const std::string copy = path + ".audio";
        Interop::Run("ffmpeg -nostdin -v error -y -i " + Quote(BuildHost::HostPath(path)) +
                     " -map 0:a:0 -c copy -f data " + Quote(BuildHost::HostPath(copy)));
        std::ifstream in(copy, std::ios::binary);
        const std::string played((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::filesystem::remove(copy);
        const auto differ = std::mismatch(expected.begin(), expected.end(), played.begin(), played.end());
        if (differ.first != expected.end() || differ.second != played.end()) {
            const auto at = static_cast<size_t>(differ.first - expected.begin());
            const size_t chunk =
                static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
            problems.push_back("FFmpeg's copy of the audio (" + std::to_string(played.size()) +
                               " bytes) differs from the source's chunks of the stored times (" +
                               std::to_string(expected.size()) + " bytes) from chunk " +
                               std::to_string(chunk + 1) + " of " + std::to_string(ends.size()) + " on");
        }
        return problems;
    }

    // Cuts a stretch of a saved file: the cut begins at the saved file's key
    // frame at or before the stretch's start or at the first after it, and
    // holds the saved frames from there to the stretch's end, each decoding
    // to its source frame, in sync, at the source's rate.
    void CheckCut(const std::string& saved, const SourceFile& sourceFile, const FrameCheck::Expectation& e,
                  const FrameCheck::Result& savedResult, Window share) {
        SCOPED_TRACE("cut");
        const double period = e.framePeriod;
        std::vector<double> keys;  // key frame times of the saved file
        std::vector<std::vector<ProbePacket>> streams;
        ASSERT_TRUE(ReadChunks(saved, &streams));
        ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(saved.c_str(), false);
        ASSERT_NE(file, nullptr);
        AVIStreamHeader header{};
        ClipStore::AVIGetStrlStreamHeader(file, 0, &header);
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
        ASSERT_EQ(streams.size(), 2u);
        const std::vector<ProbePacket>& video = streams[header.fccType == streamtypeVIDEO ? 0 : 1];
        for (size_t i = 0; i < video.size() && i < savedResult.videoSeconds.size(); ++i) {
            if (video[i].key && savedResult.videoSeconds[i] >= 0) {
                keys.push_back(savedResult.videoSeconds[i]);
            }
        }
        ASSERT_FALSE(keys.empty());
        const double spanFrom = e.covered.front().from;
        const double spanTo = e.covered.back().to;
        const double from = std::round((spanFrom + share.from * (spanTo - spanFrom)) * 1000) / 1000;
        const double to = std::round((spanFrom + share.to * (spanTo - spanFrom)) * 1000) / 1000;
        SCOPED_TRACE("from " + std::to_string(from) + " s to " + std::to_string(to) + " s");

        const auto cut = recorder_.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter);
        ASSERT_TRUE(cut);
        BSTR in = MakeBstr(saved);
        BSTR out = MakeBstr(Path("cut.avi"));
        EXPECT_EQ(cut->SetCutSourceFile(in), S_OK);
        EXPECT_EQ(cut->SetCutDestinationFile(out), S_OK);
        SysFreeString(in);
        SysFreeString(out);
        const LONGLONG start = kSecondNs + std::llround(from * 1e9);
        const LONGLONG stop = kSecondNs + std::llround(to * 1e9);
        // A cut tells its failures only to the host: ExecuteCut returns S_OK.
        const auto filter = recorder_.As<IZFileWriterFilter>(IID_IZFileWriterFilter);
        ASSERT_TRUE(filter);
        Host host;
        ASSERT_EQ(host.Install(filter.Get()), S_OK);
        const HRESULT prepared = cut->PrepareCut(&start, &stop, 0);
        const HRESULT executed = prepared == S_OK ? cut->ExecuteCut() : E_FAIL;
        EXPECT_EQ(host.Uninstall(filter.Get()), S_OK);
        ASSERT_EQ(prepared, S_OK);
        ASSERT_EQ(executed, S_OK);
        for (const std::string& text : host.ErrorTexts()) {
            ADD_FAILURE() << "the host heard: " << text;
        }

        // It begins at a saved key frame no later than the first after the
        // start: the search by halves over sample numbers may end on an
        // earlier one than the last before the start.
        const double begins = FirstVideoSeconds(Path("cut.avi"));
        const auto after = std::upper_bound(keys.begin(), keys.end(), from + 1e-6);
        const double keyAfter = after == keys.end() ? keys.back() : *after;
        EXPECT_TRUE(begins < keyAfter + period / 4 &&
                    std::any_of(keys.begin(), keys.end(),
                                [&](double k) { return std::abs(k - begins) < period / 4; }))
            << "the cut begins at " << begins << " s, the first saved key frame after its start is at "
            << keyAfter << " s";
        FrameCheck::Expectation c = e;
        c.allowed = Within(e.allowed.empty() ? e.covered : e.allowed, {begins - period / 4, to + 2 * period});
        // It ends with the first frame after the stop, even one after a gap.
        const auto beyond = std::find_if(savedResult.videoSeconds.begin(), savedResult.videoSeconds.end(),
                                         [&](double t) { return t > to + 1e-6; });
        if (beyond != savedResult.videoSeconds.end()) {
            c.allowed.push_back({*beyond, *beyond + period});
        }
        c.covered = Within(e.covered, {begins, to});
        const FrameCheck::Result r = FrameCheck::Check(Path("cut.avi"), sourceFile.frames, c);
        EXPECT_TRUE(r.problems.empty()) << r.Text();
        ExpectIndependentReadersAgree(Path("cut.avi"), r, period);
        NoteKnownSyncProblems(std::filesystem::path(saved).parent_path().filename().string() + " cut", r);
    }

    // FFmpeg plays the file's frames and chunks where the checks took them
    // to play; GStreamer and MediaInfo read it as FFmpeg does.
    static void ExpectIndependentReadersAgree(const std::string& path, const FrameCheck::Result& r,
                                              double period) {
        for (const std::string& problem : FrameCheck::PlayedByFfmpegProblems(path, r)) {
            ADD_FAILURE() << problem;
        }
        for (const std::string& problem : FrameCheck::OtherReadersProblems(path, r, period)) {
            ADD_FAILURE() << problem;
        }
    }

    // Sync faults known and being mended, told and counted, not failed.
    void NoteKnownSyncProblems(const std::string& what, const FrameCheck::Result& r) {
        checkedFiles_ += 1;
        if (r.knownSyncProblems.empty()) {
            return;
        }
        knownSyncFiles_ += 1;
        std::printf("known sync fault, %s:", what.c_str());
        for (const std::string& problem : r.knownSyncProblems) {
            std::printf("\n  %s", problem.c_str());
        }
        std::printf("\n");
    }
    int checkedFiles_ = 0;
    int knownSyncFiles_ = 0;
};

// The seed's schedules, each drawn by `draw` from the seed's random numbers
// (a stream of its own for each `stream`); ZFW_CAMPAIGN_RUNS (else `runs`),
// ZFW_CAMPAIGN_SEED and ZFW_CAMPAIGN_ONLY (one schedule to look into).
void Campaign::RunSeed(int runs, unsigned stream, const std::string& prefix,
                       const std::function<CampaignRun(std::mt19937&)>& draw) {
    const char* runsText = std::getenv("ZFW_CAMPAIGN_RUNS");
    const char* seedText = std::getenv("ZFW_CAMPAIGN_SEED");
    const char* onlyText = std::getenv("ZFW_CAMPAIGN_ONLY");
    runs = runsText != nullptr ? std::atoi(runsText) : runs;
    const unsigned seed =
        seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 2026u;
    std::mt19937 random(seed + stream * 0x9E3779B9u);
    for (int n = 0; n < runs; ++n) {
        const CampaignRun run = draw(random);
        if (onlyText != nullptr && std::atoi(onlyText) != n) {
            continue;
        }
        SCOPED_TRACE("schedule " + std::to_string(n) + " of seed " + std::to_string(seed) + ": " +
                     run.Text());
        // A folder per seed: sweeps run seeds side by side.
        CheckRun(run, "seed" + std::to_string(seed) + "-" + prefix + std::to_string(n));
    }
    std::printf("largest offset of a part's audio from its picture as a player plays them: %.0f ms\n",
                largestPlaybackOffset_ * 1000);
    std::printf("files with a known sync fault: %d of %d (ZFW_CAMPAIGN_SYNC=strict fails them)\n",
                knownSyncFiles_, checkedFiles_);
}

TEST_F(Campaign, EverySavedFileKeepsTheInvariants) {
    RunSeed(8, 0, "", [](std::mt19937& random) { return RandomRun(random); });
}

// The demo's camera (every frame a key frame, audio chunks that begin with
// the frames): its own schedules, then random ones over it, half of them
// with a ring buffer shorter than the pre-trigger time.
TEST_F(Campaign, DemoLikeRecordingsKeepTheInvariants) {
    const int kDemo = kCodecSources;
    const int kDemoAudioFirst = kCodecSources + 1;
    const CampaignRun kRuns[] = {
        // make demo: a 5 s ring buffer, 3 s before and after a trigger.
        {2, false, {{8, 3, 3}}, {}, 0, kDemo},
        {2, false, {{8, 3, 3}}, {}, 0, kDemoAudioFirst},
        // The host example: a 1 s ring buffer, 1 s before and after a trigger at 2 s.
        {2, false, {{2, 1, 1}}, {}, 0, kDemo, 0, {}, 1},
        {2, false, {{2, 1, 1}}, {}, 0, kDemoAudioFirst, 0, {}, 1},
    };
    int n = 0;
    for (const CampaignRun& run : kRuns) {
        SCOPED_TRACE(run.Text());
        CheckRun(run, "demo" + std::to_string(n++));
    }
    RunSeed(4, 1, "demo-like", [](std::mt19937& random) {
        CampaignRun run = RandomRun(random, kCodecSources, kDemoSources);
        if (!run.direct && random() % 2 == 0) {
            run.ring = Uniform(random, 0.5, 3.0);
        }
        return run;
    });
}

// Schedules the campaign once found wrong, each kept as it was drawn.
TEST_F(Campaign, SchedulesOnceFoundWrong) {
    const CampaignRun kRuns[] = {
        // The camera drops the last frame of a part: its empty frame ends the
        // part, so the part's video lasts as long as its audio.
        {1, false, {{1.544, 0.587, 0.852}}, {}, 10},
        // A trigger ends a pause whose last frame the camera dropped: its
        // empty frame stands beside the frame the pause took, and the rate
        // leaves that interval out as a gap.
        {1,
         false,
         {{1.574, 0.377, 1.302}, {5.564, 1.444, 1.871}},
         {{5.516, 6.51}, {8.551, 10.777}},
         28,
         0,
         6908,
         {0.731, 1}},
        // A pause in the ring phase that ends on a dependent frame: the audio
        // from before the pause stays out with the frames around it.
        {2, false, {{1.016, 0.523, 1.875}, {5.397, 0.784, 1.566}}, {{3.193, 4.435}}, 0},
        // A period ends during a pause that the next trigger ends: the pause's
        // samples from before the period's end stay with those after it.
        {2, false, {{2.818, 0.057, 0.856}, {3.794, 0.571, 1.701}, {6.375, 0.594, 0.877}}, {{3.652, 4.52}}, 0},
        // As above, and the first frame after the trigger depends on a key
        // frame the old part kept before the pause.
        {2, false, {{2.0, 0.5, 1.0}, {3.1, 0.5, 0.5}}, {{2.9, 4.0}}, 0},
        // The pre-trigger start lies in a pause whose first frame after it is
        // a key frame behind a dropped one: nothing from before the pause.
        {2, false, {{1.04, 1.705, 1.99}, {5.843, 1.472, 0.813}, {8.538, 1.44, 1.976}}, {{3.704, 5.575}}, 14},
        // A dropped frame right after a resume begins the next part.
        {0, false, {}, {{0.707, 2.329}}, 10},
        // A trigger ends a pause just after its first key frame: the audio
        // kept aside before that key frame joins the stretch before the pause.
        {1, false, {{2.844, 0.866, 0.38}}, {{2.77, 5.012}}, 0},
        // Direct recording: a frame dropped before the trigger that ends a
        // hold is the hold's, not the new part's first.
        {2, true, {{2.509, 0, 0.359}, {4.488, 0, 0.871}, {7.192, 0, 1.807}}, {{6.078, 7.837}}, 20},
        // A next file's pre-trigger start lies among frames that refer to one
        // the camera dropped: it begins at the next key frame.
        {1, false, {{0.376, 0.408, 0.641}, {2.382, 1.262, 0.743}}, {}, 27},
        // A pause begins before any sample after the trigger and outlasts its
        // period: the pre-trigger stretch before the pause is the part, and
        // the recording waits for the next trigger after the resume.
        {2, false, {{2.205, 0.665, 1.645}, {4.96, 1.396, 1.687}, {9.188, 0.496, 1.992}}, {{2.216, 3.908}}, 0},
        // A pause begins in the ring phase a frame before a key frame and a
        // trigger ends it: the frame before that key frame stays out with
        // the sound of its stretch.
        {1, false, {{1.042, 1.854, 1.176}, {3.019, 0.874, 1.811}}, {{0.748, 3.214}}, 0},
        // Audio first, a pause between key frames: the file opens with the
        // chunk that shares the first key frame's time, and the part after
        // the pause with the chunk that plays over its key frame.
        {0, false, {}, {{4.561, 6.103}}, 0, 3, 7206},
        // A frame dropped just before a pause is told with the first frame
        // after it: its empty frame ends the content before the pause.
        {0, false, {}, {{3.586, 4.988}, {5.522, 7.399}}, 12, 1},
        // Direct recording: a frame dropped after a period's end is not the
        // ended part's; the empty frame between two parts is the next one's.
        {2,
         true,
         {{0.866, 0, 0.79}, {3.352, 0, 1.262}, {5.161, 0, 0.939}},
         {{3.222, 3.592}},
         13,
         0,
         64712,
         {0.574, 1}},
        // Direct recording: a frame dropped right after the trigger begins the
        // new part with its empty frame.
        {2, true, {{2.721, 0, 0.828}, {6.257, 0, 1.934}}, {}, 9, 4, 0, {0.547, 1}},
        // A pre-trigger stretch begins right after the period before it
        // ended, between a frame and the next: the audio chunk that began
        // between them plays with the later stretch's first frame.
        {2, false, {{2.314, 1.903, 1.393}, {4.736, 1.01, 0.363}, {7.033, 1.07, 0.73}}, {}, 0, 4},
        // Audio first, the pre-trigger start just after the recording's
        // first key frame: the file opens with the chunk of that frame's time.
        {2,
         false,
         {{1.415, 1.376, 0.447}, {2.716, 1.147, 1.404}, {6.064, 1.184, 1.621}},
         {{5.694, 7.392}, {9.045, 9.857}},
         23,
         1},
        // A cut from a part's start whose part before runs a chunk longer in
        // its audio than in its video: that chunk stays with the part before.
        {2, true, {{0.74, 0, 1.024}, {2.934, 0, 0.514}, {6.141, 0, 0.656}}, {}, 0, 4, 0, {0.302, 0.469}},
        // IMA ADPCM as the first stream, the pre-trigger start at the
        // recording's first sample, an audio chunk ahead of the first key
        // frame of the same time: the file opens with that chunk.
        {1, false, {{0.546, 1.008, 0.328}}, {{0.802, 1.381}}, 8, 3},
        {2,
         false,
         {{0.686, 1.702, 1.187}, {2.88, 0.599, 1.418}},
         {{4.122, 4.889}, {7.669, 9.458}},
         17,
         3,
         65835},
        // IMA ADPCM's chunks last longer than a frame: a drop told by the
        // fifth frame of a pause is one of the pause's, not an empty frame
        // at the end of the part before it.
        {0, false, {}, {{4.599, 4.896}, {5.06, 6.134}}, 24, 3},
        // A next file whose stretch begins after a pause: the chunk stored
        // just before the pause stands beside its first frame by position but
        // ended 1.3 s earlier, and stays out.
        {1,
         false,
         {{0.927, 1.225, 1.693}, {5.402, 0.298, 1.845}, {9.587, 1.56, 1.605}},
         {{4.108, 5.37}, {7.33, 8.96}},
         0,
         5},
        // A period that runs out during a pause is noticed only after the
        // resume; the first frames after it refer to the key frame the pause
        // kept aside, which goes in front of them in the next segment.
        {2,
         false,
         {{1.212, 1.34, 0.973}, {3.379, 0.376, 1.951}, {6.953, 1.757, 1.405}},
         {{4.698, 5.348}},
         0,
         2,
         10733},
        // The camera drops a frame while a pause holds the recording, which
        // a trigger ends: the hold leaves out that frame's stretch, picture
        // and sound, and the next file goes on after it.
        {1,
         false,
         {{0.43, 0.599, 0.994}, {3.165, 0.605, 1.833}},
         {{3.154, 5.501}},
         10,
         kCodecSources + 1,
         632},
        // Direct recording: the camera drops the frame just after a trigger
        // window's end (3.32 s, 4 ms past it) and the first after the next
        // trigger (4.76 s): the one empty frame between the parts is the
        // later part's, with the sound of its time.
        {2,
         true,
         {{2.084, 0, 1.232}, {4.737, 0, 1.097}, {6.607, 0, 1.808}},
         {{0.903, 3.326}},
         12,
         kCodecSources + 1,
         0,
         {0.345, 0.896}},
        // A cut to a part's end whose next part begins its audio a chunk
        // early by position: that chunk stays with the next part.
        {2,
         false,
         {{0.699, 1.37, 1.763}, {3.397, 0.118, 0.421}, {4.721, 0.359, 0.476}},
         {},
         0,
         3,
         0,
         {0.047, 0.459}},
        // A pre-trigger stretch read from sound on, after a gap in which the
        // camera dropped its first frame: of the sound ahead of that frame's
        // empty frame, only the chunk that plays over its start goes in.
        {2, false, {{2.537, 0.094, 1.327}, {5.552, 1.639, 0.558}}, {}, 25, 2},
    };
    int n = 0;
    for (const CampaignRun& run : kRuns) {
        SCOPED_TRACE(run.Text());
        CheckRun(run, "found" + std::to_string(n++));
    }
}

// The part after a hold ends with its first frame, before the audio chunk
// after that frame's came: the chunk that began with the frame (audio first)
// is the part's sound, however the part ends: a pause, the end of a period
// in the ring buffer, of a direct period, a switch to the next file.
TEST_F(Campaign, APartOfOneFrameKeepsItsSound) {
    const int kDemoAudioFirst = kCodecSources + 1;
    const CampaignRun kRuns[] = {
        {0, false, {}, {{1.618, 1.995}, {2.01, 3.0}}, 0, kDemoAudioFirst},
        {2, false, {{1.613, 1.856, 0.419}, {2.338, 0.03, 1.215}}, {{1.618, 1.995}}, 0, kDemoAudioFirst},
        {2, true, {{0.5, 0, 0.8}, {1.995, 0, 0.037}, {3.0, 0, 1.0}}, {}, 0, kDemoAudioFirst},
        {1, false, {{1.0, 0.5, 1.032}, {4.0, 0.5, 1.0}}, {{1.618, 1.995}}, 0, kDemoAudioFirst},
    };
    int n = 0;
    for (const CampaignRun& run : kRuns) {
        SCOPED_TRACE(run.Text());
        CheckRun(run, "one-frame" + std::to_string(n++));
    }
}

// A pause that ends on a dependent frame joins the content before it: the
// key frame it kept comes first in the pause (its sound before it fills the
// stretch after the last frame before the pause), or a frame before it does
// (that frame and the sound of its stretch stay out together). In each
// record mode, before and after the trigger.
TEST_F(Campaign, APauseKeepsSoundOnlyBesideItsFrames) {
    const CampaignRun kRuns[] = {
        {0, false, {}, {{0.771, 1.1}}, 0},                 // first in the pause: the key frame
        {0, false, {}, {{0.748, 1.1}}, 0},                 // a dependent frame before it
        {2, false, {{3.0, 2.9, 1.0}}, {{0.771, 1.1}}, 0},  // in the ring phase
        {2, false, {{3.0, 2.9, 1.0}}, {{0.748, 1.1}}, 0},  //
        {2, false, {{2.0, 0.5, 3.0}}, {{2.771, 3.1}}, 0},  // after the trigger
        {2, false, {{2.0, 0.5, 3.0}}, {{2.748, 3.1}}, 0},  //
        {1, false, {{1.0, 0.5, 2.0}}, {{0.771, 1.5}}, 0},  // a trigger ends it
        {1, false, {{1.0, 0.5, 2.0}}, {{0.748, 1.5}}, 0},  //
    };
    int n = 0;
    for (const CampaignRun& run : kRuns) {
        SCOPED_TRACE(run.Text());
        CheckRun(run, "join" + std::to_string(n++));
    }
}

// The camera drops the last frame before a pause or the end of a direct
// period, and tells it with its next frame, after the hold began: the part
// before the hold took the sound of that frame's stretch, so the empty frame
// ends that part, and the parts after it play in sync. The demo's camera:
// its audio chunks begin with the frames, so a part plays its audio within
// half a chunk of its picture.
TEST_F(Campaign, ADropBesideAHoldEndsThePartBeforeIt) {
    const int kDemoAudioFirst = kCodecSources + 1;
    const CampaignRun kRuns[] = {
        {0, false, {}, {{3.575, 3.789}, {6.02, 7.015}}, 10, kDemoAudioFirst},
        {2, true, {{1.664, 0, 0.253}, {3.279, 0, 1.52}}, {}, 16, kDemoAudioFirst},
    };
    int n = 0;
    for (const CampaignRun& run : kRuns) {
        SCOPED_TRACE(run.Text());
        largestPlaybackOffset_ = 0;
        CheckRun(run, "drop-hold" + std::to_string(n++));
        EXPECT_LT(largestPlaybackOffset_, 0.021);
    }
}

// Direct periods of a camera whose audio chunks do not begin with its
// frames: a part's last chunk may play mostly past its last frame. Left in,
// the next part, which opens with the chunk that plays over its first
// frame's start, would play its audio that much more off its picture; the
// parts play within that chunk's lead and half a chunk of their picture.
TEST_F(Campaign, APartEndsWithTheSoundOfItsFrames) {
    const int kRawDcAudioFirst = 5;
    std::vector<Trigger> triggers;
    for (int i = 0; i < 11; ++i) {
        triggers.push_back({0.9 + i, 0, 0.3});
    }
    const CampaignRun run{2, true, triggers, {}, 0, kRawDcAudioFirst};
    SCOPED_TRACE(run.Text());
    largestPlaybackOffset_ = 0;
    CheckRun(run, "part-end");
    // 1024 samples at 48 kHz: a lead of at most 18.7 ms, half a chunk 10.7.
    EXPECT_LT(largestPlaybackOffset_, 0.030);
}

// Many parts in one file: each part's audio is kept in whole chunks, so each
// may end a little longer or shorter than its video; a player, which has no
// times, carries that into every later part. Twelve trigger periods, a
// period that ends in a pause, and many pauses: every part still plays its
// audio within a chunk or a frame of its picture.
TEST_F(Campaign, ManyPartsPlayInSync) {
    auto triggers = [](double first, double every, double pre, double post, int count) {
        std::vector<Trigger> out;
        for (int i = 0; i < count; ++i) {
            out.push_back({first + every * i, pre, post});
        }
        return out;
    };
    auto pauses = [](double first, double every, double length, int count) {
        std::vector<Pause> out;
        for (int i = 0; i < count; ++i) {
            out.push_back({first + every * i, first + every * i + length});
        }
        return out;
    };
    const CampaignRun kRuns[] = {
        {2, false, triggers(0.61, 0.9, 0.213, 0.317, 12), {}, 0, 0},
        {2, false, triggers(0.61, 0.9, 0.213, 0.317, 12), {}, 0, 3},
        {2, true, triggers(0.43, 0.9, 0, 0.377, 12), {}, 0, 5},
        // Periods that each begin at the key frame before them, and direct
        // ones that begin a frame after a second.
        {2, false, triggers(0.9, 1, 0.1, 0.3, 11), {}, 0, 0},
        {2, true, triggers(0.9, 1, 0, 0.3, 11), {}, 0, 5},
        {0, false, {}, pauses(0.47, 0.9, 0.333, 12), 0, 0},
        {0, false, {}, pauses(0.47, 0.9, 0.333, 12), 0, 2},
        {2, false, triggers(0.61, 1.8, 0.5, 0.9, 6), pauses(1.21, 1.8, 0.43, 6), 0, 1},
    };
    int n = 0;
    for (const CampaignRun& run : kRuns) {
        SCOPED_TRACE(run.Text());
        largestPlaybackOffset_ = 0;
        CheckRun(run, "parts" + std::to_string(n++));
        // A frame interval and half a chunk of the longest audio chunks here
        // (IMA ADPCM's, 42.5 ms), whatever the number of parts.
        EXPECT_LT(largestPlaybackOffset_, 0.062);
    }
}
