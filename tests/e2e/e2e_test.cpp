// The recorder from end to end: a source through the host kit's multiplexer
// into the real pin, the filter, the temporary files and the save, each
// output checked with FFmpeg.
#include "clipstore/avi_test_util.h"
#include "e2e/EndToEndFixture.h"

namespace {

using namespace EndToEndTest;

// 1. Record mode 0, one segment: the output's frames are the source's, at
// the source's rate, and the lone direct temporary AVI became the output.
TEST_F(EndToEnd, RecordModeZeroKeepsTheSourceByRename) {
    const std::string sourcePath = MakeH264Source(4);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    const std::string probe = "rename-probe";
    const auto recorded = Record(*source, 0, 0, false, {}, {}, [&] {
        ASSERT_TRUE(std::filesystem::exists(Path("out.tmp")));
        std::ofstream out(Path("out.tmp"), std::ios::binary | std::ios::app);
        out << probe;
    });
    ASSERT_EQ(recorded.saved, S_OK);
    const std::string output = Path("out.avi");
    EXPECT_EQ(Interop::FrameMd5(output), Interop::FrameMd5(sourcePath));
    EXPECT_EQ(Interop::Warnings(output), "");
    EXPECT_NEAR(recorded.fps, 25.0, 1e-6);
    EXPECT_NEAR(StreamRate(output), 25.0, 1e-3);
    std::ifstream in(output, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.substr(content.size() - probe.size()), probe) << "the output is a copy";
    EXPECT_TRUE(TemporaryFiles().empty());
    ASSERT_EQ(recorded.done.size(), 1u);
    EXPECT_FALSE(recorded.done[0].empty);
}

// 2. A trigger 20 s in with 3 s before and 5 s after it. Record mode 2 keeps
// that period, from the key frame at or before 17 s; record mode 1 without a
// prepared next file records on past the post-trigger end.
struct TriggerCase {
    const char* name;
    int mode;
    double lastSeconds;  // stream time of the last frame kept
};

void PrintTo(const TriggerCase& c, std::ostream* os) {
    *os << c.name;
}

class TriggeredRecording : public EndToEnd, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggeredRecording, KeepsThePreTriggerPeriodFromItsKeyFrame) {
    const TriggerCase& c = GetParam();
    const std::string sourcePath = MakeH264Source(30);
    auto source = AviFileSource::Open(sourcePath);
    ASSERT_NE(source, nullptr);
    Schedule schedule;
    schedule.At(20000, Action::TriggerStart(3000, 5000));
    schedule.At(20000, Action::TriggerEnd(5000));
    const auto recorded = Record(*source, c.mode, 10, false, schedule);
    ASSERT_EQ(recorded.saved, S_OK);
    const std::string output = Path("out.avi");
    EXPECT_EQ(Interop::Warnings(output), "");
    const auto packets = VideoPackets(output);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    // Measurement times are the stream times plus 1 s.
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(output.c_str(), false);
    ASSERT_NE(file, nullptr);
    int count = 0;
    ClipStore::AVIGetSampleCount(file, 0, &count);
    int64_t first = -1;
    int64_t last = -1;
    ClipStore::AVIGetMeasureValue(file, 0, 1, &first);
    ClipStore::AVIGetMeasureValue(file, 0, count, &last);
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    const double firstSeconds = static_cast<double>(first - kSecondNs) / kSecondNs;
    const double lastSeconds = static_cast<double>(last - kSecondNs) / kSecondNs;
    EXPECT_LE(firstSeconds, 17.0 + 1e-6);
    EXPECT_GT(firstSeconds, 16.0 - 1e-6);
    EXPECT_NEAR(lastSeconds, c.lastSeconds, 0.08);
    // Everything in between: one frame per 40 ms.
    EXPECT_EQ(count, static_cast<int>(std::lround((lastSeconds - firstSeconds) * 25)) + 1);
    EXPECT_NEAR(StreamRate(output), 25.0, 0.01);
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TriggeredRecording,
                         ::testing::Values(TriggerCase{"RecordModeTwoEndsWithThePostTriggerPeriod", 2, 25.0},
                                           TriggerCase{"RecordModeOneWithoutNextFileRecordsOn", 1, 29.96}),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.name; });

// 6. A recording without a sample: the output is the placeholder.
TEST_F(EndToEnd, RecordingWithoutSampleLeavesThePlaceholder) {
    SyntheticOptions options;
    options.frames = 50;
    SyntheticSource source(options);
    const auto recorded = Record(source, 2, 5, false, {});  // never triggered
    EXPECT_EQ(recorded.saved, S_OK);
    ASSERT_EQ(recorded.done.size(), 1u);
    EXPECT_TRUE(recorded.done[0].empty);
    EXPECT_EQ(recorded.done[0].framesPerSecond, 0.0);
    const std::string placeholder = PlaceholderAviPath();
    ASSERT_TRUE(std::filesystem::exists(placeholder));
    EXPECT_EQ(Interop::FrameMd5(Path("out.avi")), Interop::FrameMd5(placeholder));
    EXPECT_EQ(Interop::Warnings(Path("out.avi")), "");
    EXPECT_TRUE(TemporaryFiles().empty());
}

// 9. Dropped frames: empty frames fill the gaps, so the file holds the
// source's frame count and plays at the source's rate. Every seventh frame
// is dropped alone: each gap is one frame wide. FFmpeg reads an empty chunk
// as no packet but counts its place, so each delivered frame keeps its own
// timestamp.
TEST_F(EndToEnd, DroppedFramesAreFilledIn) {
    SyntheticOptions options;
    options.frames = 100;
    SyntheticSource source(options);
    const auto recorded = Record(source, 0, 0, false, {}, [](Rig& rig) { rig.TheHost().DropEvery(7, 6); });
    ASSERT_EQ(recorded.saved, S_OK);
    EXPECT_EQ(recorded.played.framesDropped, 14);
    const std::string output = Path("out.avi");
    const auto streams = Interop::Streams(HostPath("out.avi"));
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].at("nb_frames"), "100");
    std::vector<std::string> delivered;
    for (int frame = 0; frame < 100; ++frame) {
        if (frame % 7 != 6) {
            delivered.push_back(std::to_string(frame));
        }
    }
    std::vector<std::string> pts;
    for (const auto& p : Interop::Records(Interop::Run("ffprobe -v error -select_streams v:0 -show_entries "
                                                       "packet=pts -of compact=p=0 " +
                                                       Quote(HostPath("out.avi")))
                                              .out)) {
        pts.push_back(p.at("pts"));
    }
    EXPECT_EQ(pts, delivered);
    EXPECT_EQ(VideoSeconds(output).size(), 100u);
    EXPECT_NEAR(recorded.fps, 25.0, 1e-6);
    EXPECT_NEAR(StreamRate(output), 25.0, 0.01);
    EXPECT_EQ(DecodeProblems(output), "");
}

#ifdef ZFW_TOOL
// zfw record's JSON facts are what FFmpeg reads in the file it wrote.
TEST_F(EndToEnd, ZfwRecordJsonMatchesFfprobe) {
    const std::string out = Path("t.avi");
    const auto r = Interop::Run(
        std::string(Quote(BuildHost::HostPath(ZFW_TOOL))) +
        " record --synthetic 320x240@25+audio --seconds 12 --mode 2 --ring 5 --trigger 8:2:2 --out " +
        Quote(BuildHost::HostPath(out)) + " --json --fast");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Interop::Warnings(out), "");
    const auto streams = Interop::Streams(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NE(r.out.find("\"video_frames\": " + streams[0].at("nb_read_packets") + ","), std::string::npos)
        << r.out;
    // FFmpeg splits PCM chunks into packets of its own: compare the audio
    // bytes, 7,680 per chunk (40 ms of 48 kHz 16-bit stereo).
    const auto sizes =
        Interop::Run("ffprobe -v error -select_streams a:0 -show_entries packet=size -of csv=p=0 " +
                     Quote(BuildHost::HostPath(out)));
    std::stringstream lines(sizes.out);
    long long bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        bytes += line.empty() ? 0 : std::stoll(line);
    }
    EXPECT_NE(r.out.find("\"audio_chunks\": " + std::to_string(bytes / 7680) + ","), std::string::npos)
        << r.out << " audio bytes: " << bytes;
    const auto rate =
        Interop::Run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 " +
                     Quote(BuildHost::HostPath(out)));
    const std::string text = rate.out.substr(0, rate.out.find_first_of("\r\n"));
    const double fps = std::stod(text.substr(0, text.find('/'))) / std::stod(text.substr(text.find('/') + 1));
    char expected[64];
    std::snprintf(expected, sizeof expected, "\"measured_fps\": %.6f", fps);
    EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << " ffprobe: " << text;
    // 2 s before the trigger at 8 s up to 2 s after it (the frame at the
    // period's end begins the next part), measurement times 1 s ahead.
    EXPECT_NE(r.out.find("\"first_time_ns\": 7000000000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"last_time_ns\": 10960000000"), std::string::npos) << r.out;
}

// A temporary file in the folder whose label names an output with a drive,
// as anyone who may write the folder can plant: recover writes nothing
// outside the folder. On Windows the name is no file name of the folder and
// the file stays; elsewhere it is a plain name there.
TEST_F(EndToEnd, RecoverWritesOnlyIntoItsFolder) {
    namespace fs = std::filesystem;
    const std::string planted = Path("planted.tmp");
    ClipStore::CAVIFile* f = ClipStore::AVIFileCreate(planted.c_str(), "");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(ClipStore::AVIFileSetLabel(
        f, "ZFileWriter recording\noutput=C:zfw-planted-output.avi\nsegment=0\nset=0\nmode=0\n"));
    AviTest::AddVideoStream(f, 0, AviTest::VideoFormat());
    for (int i = 0; i < 10; ++i) {
        const auto payload = AviTest::Payload(0, i, 64 * 48 * 3);
        ASSERT_TRUE(ClipStore::AVIAddSample(f, 0, payload.data(), static_cast<int>(payload.size()),
                                            ClipStore::kChunkKeyFrame, kSecondNs + i * 40'000'000, nullptr));
    }
    std::string message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&f, false, message)) << message;

    const auto r = Interop::Run(std::string(Quote(BuildHost::HostPath(ZFW_TOOL))) + " recover " +
                                Quote(BuildHost::HostPath(folder_)) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
#ifdef _WIN32
    for (const char* outside : {"C:zfw-planted-output.avi", "C:\\zfw-planted-output.avi"}) {
        std::error_code ec;
        EXPECT_FALSE(fs::exists(outside, ec)) << outside << ": " << r.out;
        fs::remove(outside, ec);
    }
    EXPECT_TRUE(fs::exists(planted)) << r.out;
#else
    EXPECT_EQ(VideoSeconds(Path("C:zfw-planted-output.avi")).size(), 10u) << r.out;
#endif
}
#endif

}  // namespace
