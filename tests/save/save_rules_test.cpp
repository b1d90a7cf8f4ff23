// The save's rules: the measured frame rate, save requests counted against a
// running loop, AbortSave, the rename of a lone direct temporary AVI, and
// where a saved file begins: always with a key frame, at or before the save
// start time.
#include <algorithm>
#include <filesystem>

#include "save/SaveFixture.h"

namespace {

using namespace SaveTest;

class SaveRules : public SaveFixture {};

// ---- Frame rate ---------------------------------------------------------------

struct RateCase {
    const char* name;
    int videoFrames;  // spread evenly from 1 s to 11 s
    int audioChunks;
    bool videoStream;
    double fps;
    DWORD scale;  // of the saved video stream; 0 = no video stream
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameRate : public SaveRules, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FrameRate, MeasuredOverTheSavedFrameTimes) {
    const RateCase& c = GetParam();
    if (!c.videoStream) {
        filter_->GetMediaInfo()->videoStream = -1;
    }
    AddAudioStream();
    if (!c.videoStream) {
        filter_->GetMediaInfo()->audioStream = 0;
    }
    auto session = Make();
    for (int i = 0; i < c.videoFrames; ++i) {
        const int64_t t = c.videoFrames > 1 ? kSecond + i * (10 * kSecond) / (c.videoFrames - 1) : kSecond;
        ASSERT_TRUE(Feed(session.get(), kKey, t));
    }
    for (int i = 0; i < c.audioChunks; ++i) {
        SampleDescriptor d = Descriptor(kAudio, kSecond + i * 20 * kMs);
        d.stream = c.videoStream ? 1 : 0;
        std::vector<unsigned char> data = Payload(d.measureTime);
        ASSERT_TRUE(session->ProcessSample(SampleSettings(), &d, data.data()).stored);
    }
    Finish(std::move(session));

    double fps = -1.0;
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    EXPECT_NEAR(fps, c.fps, 1e-9);
    if (c.scale != 0) {
        EXPECT_EQ(VideoScale(Path("out.avi")), c.scale);
    }
    ASSERT_EQ(Done().size(), 1u);
    EXPECT_NEAR(Done()[0].fps, c.fps, 1e-9);
    EXPECT_FALSE(Done()[0].empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRate,
                         ::testing::Values(
                             // 251 frames, 250 intervals over 10,000 ms: 25 fps, scale 1e7 / 25
                             RateCase{"TwoHundredFiftyIntervalsOverTenSeconds", 251, 0, true, 25.0, 400000},
                             RateCase{"FiveHundredIntervalsOverTenSeconds", 501, 0, true, 50.0, 200000},
                             // 250 frames are 249 intervals: 24.9 fps
                             RateCase{"TwoHundredFiftyFramesOverTenSeconds", 250, 0, true, 24.9, 401606},
                             // One frame spans nothing: the format's rate stays
                             RateCase{"OneFrame", 1, 0, true, 0.0, 400000},
                             // No video times: no fix, rate 0.0
                             RateCase{"AudioOnly", 0, 50, false, 0.0, 0}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

// ---- Save requests --------------------------------------------------------------

TEST_F(SaveRules, EmptyQueueFailsAndLeavesTheRateUntouched) {
    double fps = -7.0;
    EXPECT_EQ(host_->Save(&fps, 0), E_FAIL);
    EXPECT_EQ(fps, -7.0);
    EXPECT_TRUE(Done().empty());
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
}

struct RequestCase {
    const char* name;
    int recordings;
    int requestsDuringLoop;  // further Save calls while the loop runs
    HRESULT result;          // of the first, synchronous Save
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class Requests : public SaveRules, public ::testing::WithParamInterface<RequestCase> {};

// Requests made while a loop runs are served by that loop, one pass each;
// a pass without a waiting recording fails and sends no done notice.
TEST_P(Requests, CountedAgainstTheRunningLoop) {
    const RequestCase& c = GetParam();
    for (int r = 0; r < c.recordings; ++r) {
        auto session = Make("out" + std::to_string(r) + ".avi");
        FeedVideo(session.get(), kSecond, 10);
        Finish(std::move(session));
    }
    int made = 0;
    std::vector<HRESULT> inner;
    std::vector<HRESULT> savingSeen;
    onProgress_ = [&](uint32_t, uint32_t) {
        savingSeen.push_back(host_->IsSaving());
        while (made < c.requestsDuringLoop) {
            ++made;
            inner.push_back(host_->Save(nullptr, 0));
        }
    };
    double fps = 0.0;
    EXPECT_EQ(host_->Save(&fps, 0), c.result);
    onProgress_ = nullptr;

    EXPECT_EQ(inner, std::vector<HRESULT>(c.requestsDuringLoop, S_OK));
    ASSERT_FALSE(savingSeen.empty());
    EXPECT_EQ(savingSeen.front(), S_OK);
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
    EXPECT_EQ(filter_->FinishedRecordingCount(), 0u);
    EXPECT_EQ(Done().size(), static_cast<size_t>(c.recordings));
    for (int r = 0; r < c.recordings; ++r) {
        EXPECT_EQ(ReadStream(Path("out" + std::to_string(r) + ".avi"), 0).size(), 10u) << r;
    }
    // Every request was used up: the next one finds nothing.
    EXPECT_EQ(host_->Save(&fps, 0), E_FAIL);
}

INSTANTIATE_TEST_SUITE_P(Cases, Requests,
                         ::testing::Values(RequestCase{"TwoRequestsOneRecording", 1, 1, E_FAIL},
                                           RequestCase{"ThreeRequestsDuringTheLoopTwoRecordings", 2, 3,
                                                       E_FAIL},
                                           RequestCase{"OneRequestPerRecording", 2, 1, S_OK}),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST_F(SaveRules, AbortSaveWithNothingRunning) {
    EXPECT_EQ(host_->AbortSave(), S_FALSE);
    EXPECT_TRUE(Done().empty());
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
}

TEST_F(SaveRules, SaveEventSignalledAfterEachSave) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(host_->SetSaveEvent(&event), S_OK);
    auto session = Make();
    FeedVideo(session.get(), kSecond, 5);
    Finish(std::move(session));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(host_->Save(nullptr, 0), S_OK);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    host_->SetSaveEvent(nullptr);
    CloseHandle(event);
}

// ---- The placeholder ------------------------------------------------------------

TEST_F(SaveRules, RecordingWithoutSampleGetsThePlaceholder) {
    const std::string placeholder = PlaceholderAviPath();
    ASSERT_TRUE(std::filesystem::exists(placeholder)) << placeholder;
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    auto session = Make();
    FeedVideo(session.get(), kSecond, 20);  // ring phase only: never triggered
    Finish(std::move(session));

    double fps = -1.0;
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    EXPECT_EQ(fps, 0.0);
    ASSERT_EQ(Done().size(), 1u);
    EXPECT_TRUE(Done()[0].empty);
    EXPECT_EQ(std::filesystem::file_size(Path("out.avi")), std::filesystem::file_size(placeholder));
    EXPECT_TRUE(TemporaryFiles().empty());
}

// ---- Rename of a lone direct temporary AVI ------------------------------------------

class LoneDirectFile : public SaveRules, public ::testing::WithParamInterface<bool> {};

TEST_P(LoneDirectFile, BecomesTheOutputByRename) {
    const bool live = GetParam();
    AddAudioStream();
    static int reported = 0;
    reported = 0;
    host_->SetSampleTimeCallback(
        [](int64_t*, double*, void*, int32_t) -> HRESULT {
            ++reported;
            return S_OK;
        },
        this, live ? 1 : 0);
    auto session = Make();
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(Feed(session.get(), i % 10 == 0 ? kKey : kFrame, kSecond + i * 40 * kMs));
        ASSERT_TRUE(Feed(session.get(), kAudio, kSecond + i * 40 * kMs + kMs));
    }
    const std::string direct = session->Segment()->CurrentSet()->GetDirectPath();
    Finish(std::move(session));
    // Bytes behind the file's RIFF survive a rename and no copy.
    const std::string probe = "rename-probe";
    {
        std::ofstream out(direct, std::ios::binary | std::ios::app);
        out << probe;
    }
    const auto directSize = std::filesystem::file_size(direct);
    reported = 0;

    EXPECT_EQ(host_->Save(nullptr, 0), S_OK);
    const std::string output = Path("out.avi");
    ASSERT_EQ(std::filesystem::file_size(output), directSize);
    std::ifstream in(output, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.substr(content.size() - probe.size()), probe);
    EXPECT_TRUE(TemporaryFiles().empty());
    // Times not reported live are reported by the save: video only, as a video stream exists.
    EXPECT_EQ(reported, live ? 0 : 30);
    EXPECT_EQ(ReadStream(output, 0).size(), 30u);
    EXPECT_EQ(ReadStream(output, 1).size(), 30u);
    EXPECT_EQ(VideoScale(output), 400000u);  // the source's 25 fps
    host_->SetSampleTimeCallback(nullptr, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoneDirectFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TimesReportedLive" : "TimesReportedBySave";
                         });

// Two segments: the first set creates the output and copies its direct
// part; the second appends. No temporary file stays.
TEST_F(SaveRules, TwoSegmentsAppendToOneFile) {
    auto session = Make();
    FeedVideo(session.get(), kSecond, 20);
    session->StartNewSegment(SampleSettings());
    FeedVideo(session.get(), kSecond + 800 * kMs, 20);
    Finish(std::move(session));
    double fps = 0.0;
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    const auto frames = ReadStream(Path("out.avi"), 0);
    ASSERT_EQ(frames.size(), 40u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, kSecond + static_cast<int64_t>(i) * 40 * kMs) << i;
    }
    EXPECT_NEAR(fps, 25.0, 1e-9);
    EXPECT_TRUE(TemporaryFiles().empty());
}

// The done notice comes once the output is complete; the temporary files it
// was copied from go after the notice, before Save returns.
TEST_F(SaveRules, OutputCompleteAtTheDoneNoticeTemporariesGoneAtReturn) {
    auto session = Make();
    FeedVideo(session.get(), kSecond, 20);
    session->StartNewSegment(SampleSettings());
    FeedVideo(session.get(), kSecond + 800 * kMs, 20);
    Finish(std::move(session));
    std::vector<Frame> atNotice;
    std::vector<std::string> temporariesAtNotice;
    onDone_ = [&] {
        atNotice = ReadStream(Path("out.avi"), 0);
        temporariesAtNotice = TemporaryFiles();
    };
    double fps = 0.0;
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    ASSERT_EQ(atNotice.size(), 40u);
    EXPECT_EQ(atNotice.back().time, kSecond + 39 * 40 * kMs);
    EXPECT_FALSE(temporariesAtNotice.empty()) << "their removal waits for the notice";
    EXPECT_TRUE(TemporaryFiles().empty());
}

// Mode 0 with sound, 25 fps from 1 s and two audio chunks after each frame:
// frames 40 to resumeAt - 1 arrive paused. Resumed on a dependent frame, the
// frames from the key frame before it come from the key-frame file as a file
// set of their own, and the gap between the sets (less one frame interval)
// leaves the span, though audio closes the first set. Resumed on a key
// frame, the pause correction does it. Either way: 25 fps.
class PausedRate : public SaveRules, public ::testing::WithParamInterface<int> {};

TEST_P(PausedRate, LeavesThePauseOut) {
    const int resumeAt = GetParam();
    AddAudioStream();
    auto session = Make();
    auto feed = [&](int frame) {
        // The host's clock follows the frames: the pause lasts from the last
        // frame before it to the first after it.
        clock_.Set(1'000'000 + static_cast<uint64_t>(frame) * 40);
        const int64_t t = kSecond + frame * 40 * kMs;
        ASSERT_TRUE(Feed(session.get(), frame % 10 == 0 ? kKey : kFrame, t));
        for (int a = 0; a < 2; ++a) {
            SampleDescriptor d = Descriptor(kAudio, t + a * 20 * kMs);
            std::vector<unsigned char> data = Payload(d.measureTime);
            ASSERT_TRUE(session->ProcessSample(SampleSettings(), &d, data.data()).stored);
        }
    };
    for (int frame = 0; frame < 40; ++frame) {
        feed(frame);
    }
    session->Pause();
    for (int frame = 40; frame < resumeAt; ++frame) {
        feed(frame);
    }
    session->Resume();
    for (int frame = resumeAt; frame < 100; ++frame) {
        feed(frame);
    }
    Finish(std::move(session));
    double fps = 0.0;
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    const auto frames = ReadStream(Path("out.avi"), 0);
    const int firstAfter = resumeAt / 10 * 10;  // the key frame at or before the resume
    ASSERT_EQ(frames.size(), static_cast<size_t>(40 + 100 - firstAfter));
    EXPECT_EQ(frames[40].time, kSecond + firstAfter * 40 * kMs);
    EXPECT_TRUE(frames[40].key);
    EXPECT_NEAR(fps, 25.0, 1e-9);
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PausedRate, ::testing::Values(70, 73),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param % 10 == 0 ? "ResumedOnAKeyFrame" : "ResumedBetweenKeyFrames";
                         });

// ---- Where a saved file begins -------------------------------------------------------

struct StartCase {
    const char* name;
    int mode;
    int64_t ring;  // ns; 0 with direct = direct recording
    bool direct;
    int leadingFrames;  // non-key frames after the trigger before the first key frame
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class SavedFileStart : public SaveRules, public ::testing::WithParamInterface<StartCase> {};

// 20 s of 25 fps video with a key frame every 10 frames, then a trigger with
// 3 s of pre-trigger time and 5 s after it. The file begins with the key
// frame at or before the save start time, and holds everything from there.
TEST_P(SavedFileStart, BeginsWithTheKeyFrameAtOrBeforeTheStart) {
    const StartCase& c = GetParam();
    host_->SetRecordMode(c.mode, c.direct ? 1 : 0, 0);
    host_->SetRingBufferDuration(c.ring);
    auto session = Make();
    const int64_t step = 40 * kMs;
    int64_t t = kSecond;
    for (int i = 0; i < 500; ++i, t += step) {
        ASSERT_TRUE(Feed(session.get(), i % 10 == 0 ? kKey : kFrame, t));
    }
    // The trigger's first frames depend on a key frame before it.
    session->MarkTrigger(SampleSettings(), false);
    const int64_t triggerStart = t;
    for (int i = 0; i < c.leadingFrames; ++i, t += step) {
        ASSERT_TRUE(Feed(session.get(), kFrame, t));
    }
    for (int i = 0; i < 125; ++i, t += step) {
        ASSERT_TRUE(Feed(session.get(), (i + c.leadingFrames) % 10 == 0 ? kKey : kFrame, t));
    }
    const int64_t last = t - step;
    Finish(std::move(session));

    ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
    const auto frames = ReadStream(Path("out.avi"), 0);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key);
    if (c.ring > 0) {
        // Pre-trigger content from the key frame at or before the trigger minus 3 s.
        const int64_t start = triggerStart - 3 * kSecond;
        EXPECT_LE(frames.front().time, start);
        EXPECT_GT(frames.front().time, start - 10 * step);
    } else {
        // Direct recording keeps nothing before the trigger but the group of
        // pictures in progress, which the trigger's first frames need.
        EXPECT_EQ(frames.front().time, triggerStart - 10 * step);
    }
    EXPECT_EQ(frames.back().time, last);
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].time - frames[i - 1].time, step) << i;
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SavedFileStart,
                         ::testing::Values(StartCase{"RecordModeOne", 1, 3 * kSecond, false, 3},
                                           StartCase{"RecordModeTwo", 2, 3 * kSecond, false, 3},
                                           StartCase{"DirectRecordingStartsAtTheKeyFrameBeforeTheTrigger", 2,
                                                     0, true, 3}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Sound in chunks of one frame's length that begin with the frames, sent
// before or after the frame of their time, as a multiplexer interleaves them.
// A saved file opens with the chunk that plays over its first frame's start:
// the chunk of that frame's own time. The chunk before it ends where the
// frame begins; kept, it would play every later chunk a frame behind its
// picture. Sound that leads the camera's first frame stays out too.
struct SoundCase {
    const char* name;
    int recordMode;
    bool direct;      // direct recording: nothing stored before the trigger
    bool audioFirst;  // each chunk sent before the frame of its time
    int keyEvery;     // frames per group of pictures
    KeyFrameRule rule;
    int leadChunks;      // chunks sent before the camera's first frame
    int firstKeyAt = 0;  // the camera's first frames depend on a key frame it never sent
};

void PrintTo(const SoundCase& c, std::ostream* os) {
    *os << c.name;
}

class SavedFileSound : public SaveRules, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(SavedFileSound, OpensWithTheChunkOfItsFirstFrame) {
    const SoundCase& c = GetParam();
    AddAudioStream();
    filter_->GetMediaInfo()->keyFrames = c.rule;
    host_->SetRecordMode(c.recordMode, c.direct ? 1 : 0, 0);
    // A ring buffer that still holds the camera's first frames where they matter.
    host_->SetRingBufferDuration(c.recordMode == 0 || c.direct ? 0 : (c.firstKeyAt > 0 ? 60 : 3) * kSecond);
    auto session = Make();
    const int64_t step = 40 * kMs;
    int64_t t = kSecond;
    for (int i = 0; i < c.leadChunks; ++i, t += step) {
        ASSERT_TRUE(Feed(session.get(), kAudio, t));
    }
    auto feed = [&](int frames, int keyOffset) {
        for (int i = 0; i < frames; ++i, t += step) {
            const uint16_t video = (i + keyOffset) % c.keyEvery == 0 ? kKey : kFrame;
            if (c.audioFirst) {
                ASSERT_TRUE(Feed(session.get(), kAudio, t));
            }
            ASSERT_TRUE(Feed(session.get(), video, t));
            if (!c.audioFirst) {
                ASSERT_TRUE(Feed(session.get(), kAudio, t));
            }
        }
    };
    feed(503, (c.keyEvery - c.firstKeyAt) % c.keyEvery);
    if (c.recordMode != 0) {
        session->MarkTrigger(SampleSettings(), false);
    }
    feed(125, 3);
    Finish(std::move(session));

    ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
    const auto frames = ReadStream(Path("out.avi"), 0);
    const auto sound = ReadStream(Path("out.avi"), 1);
    ASSERT_FALSE(frames.empty());
    ASSERT_FALSE(sound.empty());
    EXPECT_TRUE(frames.front().key);
    EXPECT_EQ(sound.front().time, frames.front().time);
    EXPECT_EQ(sound.size(), frames.size());
}

constexpr auto kLabelled = KeyFrameRule::AsLabelled;
constexpr auto kKnown = KeyFrameRule::H264;
constexpr auto kIntra = KeyFrameRule::IntraOnly;

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedFileSound,
    ::testing::Values(
        // The demo's schedule: uncompressed video, every frame a key frame, video sent first.
        SoundCase{"RingPhaseEveryFrameKeyVideoFirst", 2, false, false, 1, kIntra, 0},
        SoundCase{"RingPhaseEveryFrameKeyAudioFirst", 2, false, true, 1, kIntra, 0},
        SoundCase{"RingPhaseKnownKeysVideoFirst", 2, false, false, 10, kKnown, 0},
        SoundCase{"RingPhaseKnownKeysAudioFirst", 2, false, true, 10, kKnown, 0},
        SoundCase{"RingPhaseLabelledVideoFirst", 2, false, false, 10, kLabelled, 0},
        SoundCase{"RingPhaseLabelledAudioFirst", 2, false, true, 10, kLabelled, 0},
        // The ring content begins with frames that need a key frame before it:
        // the file opens at the first key frame, with the chunk over its start.
        SoundCase{"RingPhaseFromDependentFramesVideoFirst", 2, false, false, 10, kKnown, 0, 3},
        SoundCase{"RingPhaseFromDependentFramesAudioFirst", 2, false, true, 10, kKnown, 0, 3},
        SoundCase{"DirectEveryFrameKeyVideoFirst", 2, true, false, 1, kIntra, 0},
        SoundCase{"DirectEveryFrameKeyAudioFirst", 2, true, true, 1, kIntra, 0},
        SoundCase{"DirectKnownKeysVideoFirst", 2, true, false, 10, kKnown, 0},
        SoundCase{"DirectKnownKeysAudioFirst", 2, true, true, 10, kKnown, 0},
        SoundCase{"DirectLabelledVideoFirst", 2, true, false, 10, kLabelled, 0},
        SoundCase{"DirectLabelledAudioFirst", 2, true, true, 10, kLabelled, 0},
        // Continuous recording: the sound that came before the camera's first frame.
        SoundCase{"ContinuousSoundAheadKnownKeys", 0, false, false, 10, kKnown, 3},
        SoundCase{"ContinuousSoundAheadLabelled", 0, false, false, 10, kLabelled, 3},
        SoundCase{"ContinuousSoundAheadEveryFrameKeyAudioFirst", 0, false, true, 1, kIntra, 3}),
    [](const ::testing::TestParamInfo<SoundCase>& info) { return info.param.name; });

// A pause that ends on a dependent frame keeps its last key frame and what
// comes after it: the part after the pause opens there, with the chunk that
// plays over that key frame's start. Sent before the key frame it shares its
// time; sent after the frame before, the chunk kept aside with the key frame
// ends where it begins and stays out.
class PartAfterPauseSound : public SaveRules, public ::testing::WithParamInterface<bool> {};

TEST_P(PartAfterPauseSound, OpensWithTheChunkOfItsKeyFrame) {
    const bool audioFirst = GetParam();
    AddAudioStream();
    filter_->GetMediaInfo()->keyFrames = KeyFrameRule::H264;
    auto session = Make();
    const int64_t step = 40 * kMs;
    for (int i = 0; i < 60; ++i) {
        const int64_t t = kSecond + i * step;
        if (i == 25) {
            session->Pause();  // frames 25 to 32 are the pause's; 30 is a key frame
        } else if (i == 33) {
            session->Resume();
        }
        const uint16_t video = i % 10 == 0 ? kKey : kFrame;
        if (audioFirst) {
            ASSERT_TRUE(Feed(session.get(), kAudio, t));
        }
        ASSERT_TRUE(Feed(session.get(), video, t));
        if (!audioFirst) {
            ASSERT_TRUE(Feed(session.get(), kAudio, t));
        }
    }
    Finish(std::move(session));

    ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
    const auto frames = ReadStream(Path("out.avi"), 0);
    const auto sound = ReadStream(Path("out.avi"), 1);
    const int64_t resumed = kSecond + 30 * step;
    const auto frame = std::find_if(frames.begin(), frames.end(),
                                    [&](const Frame& f) { return f.time > kSecond + 24 * step; });
    const auto chunk = std::find_if(sound.begin(), sound.end(),
                                    [&](const Frame& f) { return f.time > kSecond + 24 * step; });
    ASSERT_NE(frame, frames.end());
    ASSERT_NE(chunk, sound.end());
    EXPECT_EQ(frame->time, resumed);
    EXPECT_EQ(chunk->time, resumed);
    EXPECT_EQ(sound.size(), frames.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, PartAfterPauseSound, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AudioFirst" : "VideoFirst");
                         });

}  // namespace
