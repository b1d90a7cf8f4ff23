// The record info trace of a recording made through the host kit and saved:
// with AVI_RECORD_LOGFILE on, it lies beside the output with the counts of
// the recording; with the switch off there is none; a trace that cannot be
// written reaches the host as error text.
#include <cinttypes>
#include <cstdio>

#include "trace_e2e/TraceEndToEndFixture.h"

namespace {

using namespace TraceEndToEndTest;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The trace's lines for the given values, written out as a reader expects them.
std::string ExpectedTrace(const std::string& name, int64_t start, int64_t stop, int audio, int video,
                          int added, int hwDropped, int hwDelivered, double aviRate) {
    const int whole = video + added;
    const int wholeHw = hwDropped + hwDelivered;
    const double period = static_cast<double>(stop - start) / 1e9;
    const double calculated = period > 0 ? whole / period : 0.0;
    char text[4096];
    std::snprintf(text, sizeof text,
                  "--- TRACE_RECORD_INFO ---\r\n"
                  "Filename: %s.log\r\n\r\n"
                  "-------------- INFO ------------------\r\n"
                  "Kalvex Measurement Starttime:\t%" PRIu64
                  "\r\n"
                  "Kalvex Measurement StopTime:\t%" PRIu64
                  "\r\n"
                  "Audio Sample Count:\t\t%d\r\n"
                  "Video Sample Count:\t\t%d\r\n"
                  "Added Dropped Frames:\t\t%d\r\n"
                  "Hardware called Dropped Frames:\t%d\r\n"
                  "Hardware called Nondropped Frames:\t%d\r\n"
                  "\r\n------------- CHECKS -----------------\r\n"
                  "Whole Video Sample Count:\t\t%d\r\n"
                  "Whole Hardware Video Sample Count:\t%d\r\n"
                  "%s"
                  "\r\nCalculated AVI Framerate:\t\t%f\r\n"
                  "Calculated Framerate:\t\t%f\r\n"
                  "%s",
                  name.c_str(), static_cast<uint64_t>(start), static_cast<uint64_t>(stop), audio, video,
                  added, hwDropped, hwDelivered, whole, wholeHw,
                  whole == wholeHw ? ":-) Whole Samplecount from HW and FW are equal\r\n"
                                   : ":-( Whole Samplecount from HW and FW aren't equal\r\n",
                  aviRate, calculated,
                  aviRate - calculated > -5.0 && aviRate - calculated < 5.0
                      ? ":-) AVI Framerate is OK\r\n"
                      : ":-( AVI Framerate isn't OK\r\n");
    return text;
}

struct TraceCase {
    const char* name;
    int mode;
    double ringSeconds;
    bool synthetic;                // a synthetic source (else FFmpeg H.264 with PCM)
    std::set<int64_t> dropFrames;  // frames the camera drops
    bool trigger;                  // a trigger 2 s in, 1 s before and after it
};

void PrintTo(const TraceCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordTrace : public TraceEndToEnd, public ::testing::WithParamInterface<TraceCase> {};

// The trace counts what the recording stored, as the host's frame counter
// counts the frames of the whole recording: in a triggered recording also the
// ring-buffer content from before the saved period.
TEST_P(RecordTrace, LiesBesideTheOutputWithTheRecordingsCounts) {
    const TraceCase& c = GetParam();
    std::unique_ptr<Source> source;
    if (c.synthetic) {
        SyntheticOptions options;
        options.frames = 100;
        source = std::make_unique<SyntheticSource>(options);
    } else {
        source = AviFileSource::Open(MakeH264Source(4, 10));
    }
    ASSERT_NE(source, nullptr);
    Media()->recordTrace = true;
    Schedule schedule;
    if (c.trigger) {
        schedule.At(2000, Action::TriggerStart(1000, 1000));
        schedule.At(2000, Action::TriggerEnd(1000));
    }
    Rig* rig = nullptr;
    std::vector<MeasureTimeRecord> times;
    std::vector<FrameCounterRecord> counters;
    const auto recorded = Record(
        *source, c.mode, c.ringSeconds, false, schedule,
        [&](Rig& r) {
            rig = &r;
            if (!c.dropFrames.empty()) {
                r.TheHost().DropFrames(c.dropFrames);
            }
        },
        [&] {
            times = rig->TheHost().MeasureTimes();
            counters = rig->TheHost().FrameCounters();
        });
    ASSERT_EQ(recorded.saved, S_OK);
    for (const auto& n : recorded.notifications) {
        EXPECT_NE(n.kind, 1) << n.text;
    }
    const std::string output = Path("out.avi");
    const std::string trace = output + "__RECORD_INFO_TRACE.log";
    ASSERT_TRUE(std::filesystem::exists(trace));
    ASSERT_FALSE(times.empty());
    ASSERT_FALSE(counters.empty());

    // Every sample delivered was stored, from the first measurement time the
    // host gave to the last; the frame counter's counts are those since the
    // first frame (its count at that frame is the base).
    const int dropped = static_cast<int>(c.dropFrames.size());
    const int video = static_cast<int>(recorded.played.videoChunks);
    const int audio = static_cast<int>(recorded.played.audioChunks);
    EXPECT_EQ(video + dropped, 100);
    EXPECT_EQ(recorded.played.framesDropped, dropped);
    EXPECT_EQ(counters.back().dropped, dropped);
    // The counter's advance since the first frame, plus that first frame.
    const int delivered = counters.back().delivered - counters.front().delivered + 1;
    EXPECT_EQ(delivered, video);
    EXPECT_NEAR(recorded.fps, 25.0, 0.05);
    const std::string text = ReadFile(trace);
    EXPECT_EQ(text, ExpectedTrace(output, times.front().measureTime, times.back().measureTime, audio, video,
                                  dropped, dropped, delivered, recorded.fps));
    EXPECT_NE(text.find(":-) Whole Samplecount from HW and FW are equal"), std::string::npos)
        << "a recording that lost nothing agrees with the host's counter";
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordTrace,
    ::testing::Values(TraceCase{"ModeZeroH264WithAudio", 0, 0, false, {}, false},
                      TraceCase{"DroppedFramesFilledIn", 0, 0, true, {10, 11, 40}, false},
                      TraceCase{"TriggeredCountsTheRingBufferToo", 1, 10, false, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceEndToEnd, SwitchOffWritesNoTrace) {
    auto source = AviFileSource::Open(MakeH264Source(2));
    ASSERT_NE(source, nullptr);
    ASSERT_FALSE(Media()->recordTrace);
    const auto recorded = Record(*source, 0, 0, false, {});
    ASSERT_EQ(recorded.saved, S_OK);
    EXPECT_TRUE(std::filesystem::exists(Path("out.avi")));
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().filename().string().find("TRACE"), std::string::npos) << entry.path();
    }
}

// A folder standing where the trace file belongs: the file is saved, the
// host learns why its trace is missing.
TEST_F(TraceEndToEnd, UnwritableTraceReachesTheHost) {
    auto source = AviFileSource::Open(MakeH264Source(2));
    ASSERT_NE(source, nullptr);
    Media()->recordTrace = true;
    const std::string trace = Path("out.avi") + "__RECORD_INFO_TRACE.log";
    std::filesystem::create_directories(trace);
    const auto recorded = Record(*source, 0, 0, false, {});
    EXPECT_EQ(recorded.saved, S_OK);
    EXPECT_EQ(Interop::Warnings(BuildHost::HostPath(Path("out.avi"))), "");
    std::vector<std::string> texts;
    for (const auto& n : recorded.notifications) {
        if (n.kind == 1) {
            texts.push_back(n.text);
        }
    }
    ASSERT_EQ(texts.size(), 1u);
    const std::string prefix =
        "File Writer: The record info trace could not be written because of this error: ";
    EXPECT_EQ(texts[0].substr(0, prefix.size()), prefix) << texts[0];
    EXPECT_GT(texts[0].size(), prefix.size()) << "the system's description of the error";
    EXPECT_TRUE(std::filesystem::is_directory(trace));
}

}  // namespace
