// KeyFrameRingBuffer: the key-frame file at the end of a pause, the save
// start time and recorded duration, and the size recount at a trigger, with
// real temporary files and the filter as services.
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/EngineFixture.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"

namespace {

using namespace Engine;
using ClipStore::RBAVIGetSampleCount;

class Segment : public EngineFixture {
protected:
    // The segment goes before the filter, its services.
    void TearDown() override {
        segment_.reset();
        EngineFixture::TearDown();
    }
    void Make(const std::string& name = "run1.avi") {
        segment_ = std::make_unique<KeyFrameRingBuffer>(filter_, Path(name), filter_->GetMediaInfo());
        segment_->Init(SampleSettings());
    }
    bool Add(uint16_t chunkType, int64_t time) {
        SampleDescriptor d = Descriptor(chunkType, time);
        std::vector<unsigned char> data = Payload(time);
        return segment_->AddSample(SampleSettings(), &d, data.data()).stored;
    }
    // Video at 10 fps from start, a key frame every keyEvery frames.
    void AddVideo(int64_t start, int count, int keyEvery = 10) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(Add(i % keyEvery == 0 ? kKey : kFrame, start + i * 100 * kMs));
        }
    }

    // Three frames from 1 s, then a pause that keeps a dependent frame aside, then the resume.
    void ResumeAfterAPause() {
        AddVideo(kSecond, 3);
        segment_->Pause();
        ASSERT_TRUE(Add(kFrame, 1400 * kMs));
        segment_->Resume();
    }
    // The times of the audio the current set holds, ms.
    std::vector<int64_t> CurrentAudioMs() const {
        std::vector<int64_t> audio;
        for (const SampleDescriptor& record : segment_->CurrentSet()->GetRecords()) {
            if (record.chunkType == kAudio) {
                audio.push_back(record.measureTime / kMs);
            }
        }
        return audio;
    }

    std::unique_ptr<KeyFrameRingBuffer> segment_;
};

const std::regex kUuidKeyFrameName(
    "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.kfrb\\.tmp");

struct PauseCase {
    const char* name;
    int mode;
    bool triggered;          // a trigger reached the segment before the pause
    uint16_t firstAfter;     // the first video frame after the pause
    bool retiresSet;         // the current set is retired and a new one made
    bool handsOverKeyFrame;  // the pause's content goes to a file set
    bool joinsRing;          // the pause's content from its key frame joins the ring-buffer file
};

void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

class PauseEnd : public Segment, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseEnd, KeyFrameFileIsEmptiedOrHandedOver) {
    const PauseCase& c = GetParam();
    host_->SetRecordMode(c.mode, 0, 0);
    host_->SetRingBufferDuration(10 * kSecond);
    Make();
    const std::string firstKeyFramePath = Path("run1.kfrb.tmp");
    ASSERT_EQ(segment_->KeyFramePath(), firstKeyFramePath);
    ASSERT_TRUE(Exists(firstKeyFramePath));
    if (c.triggered) {
        segment_->MarkTrigger(SampleSettings(), false);
    }
    AddVideo(kSecond, 5);
    RingBufferFileSet* firstSet = segment_->CurrentSet();
    const size_t recordsBefore = firstSet->GetRecords().size();

    segment_->Pause();
    ASSERT_TRUE(Add(kFrame, 1500 * kMs));
    ASSERT_TRUE(Add(kKey, 1600 * kMs));  // the key frame the next frames depend on
    ASSERT_TRUE(Add(kFrame, 1700 * kMs));
    ASSERT_TRUE(segment_->AddEmptyVideoSample(SampleSettings(), 18, 0, 0).stored);
    // From the pause's last key frame on: the frame before it can serve nothing after the pause.
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 3);
    EXPECT_EQ(firstSet->GetRecords().size(), recordsBefore) << "paused samples reach no file set";

    segment_->Resume();
    EXPECT_TRUE(segment_->IsResumed());
    segment_->ApplyTimingCorrection(SampleSettings(), 300 * kMs);
    ASSERT_TRUE(Add(c.firstAfter, 2500 * kMs));
    EXPECT_FALSE(segment_->IsResumed());

    RingBufferFileSet* current = segment_->CurrentSet();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(segment_->FinishedSets().size(), c.retiresSet ? 1u : 0u);
    if (c.retiresSet) {
        EXPECT_NE(current, firstSet);
        EXPECT_EQ(segment_->FinishedSets()[0].get(), firstSet);
        EXPECT_EQ(firstSet->GetDirectFile(), nullptr) << "a retired set's direct file is closed";
    } else {
        EXPECT_EQ(current, firstSet);
    }

    if (c.handsOverKeyFrame) {
        // The set writes the pause's content in front of its own samples.
        EXPECT_EQ(current->GetKeyFramePath(), firstKeyFramePath);
        EXPECT_EQ(RBAVIGetSampleCount(current->GetKeyFrameFile()), 3);
        EXPECT_TRUE(Exists(firstKeyFramePath));
        // A fresh key-frame file for the next pause, named after a UUID, and
        // after the same UUID as a set made for the hand-over.
        const std::string name = std::filesystem::path(segment_->KeyFramePath()).filename().string();
        EXPECT_TRUE(std::regex_match(name, kUuidKeyFrameName)) << name;
        EXPECT_EQ(std::filesystem::path(segment_->KeyFramePath()).parent_path(), folder_);
        if (c.retiresSet) {
            EXPECT_EQ(segment_->KeyFramePath(), current->GetBasePath() + ".kfrb.tmp");
        } else {
            EXPECT_EQ(current->GetBasePath(), Path("run1.avi"));
        }
        // The pause interval stays in: its frames are written.
        EXPECT_EQ(current->GetPauseDuration(), 0);
    } else if (c.joinsRing) {
        // Still waiting for the trigger: from the pause's key frame on (the
        // key frame, a frame, an empty frame) its samples follow the ring
        // content in arrival order, then the frame after the pause.
        EXPECT_EQ(current->GetKeyFrameFile(), nullptr);
        EXPECT_EQ(segment_->KeyFramePath(), firstKeyFramePath);
        EXPECT_EQ(current->GetRecords().size(), recordsBefore + 4);
        EXPECT_EQ(RBAVIGetSampleCount(current->GetRingFile()), 9);
        EXPECT_EQ(current->GetRecords()[recordsBefore].measureTime, 1600 * kMs);
        EXPECT_EQ(current->GetRecords().back().measureTime, 2500 * kMs);
    } else {
        EXPECT_EQ(current->GetKeyFrameFile(), nullptr);
        EXPECT_EQ(segment_->KeyFramePath(), firstKeyFramePath);
        EXPECT_EQ(current->GetPauseDuration(), 300 * kMs) << "the pending correction reaches the set";
    }
    ASSERT_NE(segment_->KeyFrameFile(), nullptr);
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 0);
    EXPECT_TRUE(Exists(segment_->KeyFramePath()));

    // The next pause fills the new key-frame file.
    segment_->Pause();
    ASSERT_TRUE(Add(kFrame, 2600 * kMs));
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 1);

    segment_.reset();
    EXPECT_TRUE(Files().empty()) << "left behind: " << ::testing::PrintToString(Files());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PauseEnd,
    ::testing::Values(PauseCase{"DirectPhaseKeyFrame", 0, false, kKey, false, false, false},
                      PauseCase{"DirectPhaseDependentFrame", 0, false, kFrame, true, true, false},
                      PauseCase{"RingPhaseKeyFrame", 1, false, kKey, false, false, false},
                      PauseCase{"RingPhaseDependentFrame", 1, false, kFrame, false, false, true},
                      PauseCase{"TriggeredDependentFrame", 1, true, kFrame, true, true, false},
                      PauseCase{"TriggeredKeyFrame", 2, true, kKey, false, false, false}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

// What the key-frame file keeps of a pause: from its last key frame on; the
// sound before that key frame while no frame of the pause came before it (it
// then joins the content before the pause), else only the chunk that began
// after the last frame before it (it plays over the key frame's start).
TEST_F(Segment, KeyFrameFileKeepsSoundOnlyBesideItsFrames) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, int64_t>> paused;  // chunk type, ms
        std::vector<int64_t> kept;                         // ms, in order
    };
    const Case kCases[] = {
        {"key frame first",
         {{kAudio, 1410}, {kAudio, 1430}, {kKey, 1440}, {kAudio, 1450}, {kFrame, 1480}},
         {1410, 1430, 1440, 1450, 1480}},
        {"a frame before the key frame",
         {{kFrame, 1400}, {kAudio, 1405}, {kAudio, 1430}, {kKey, 1440}, {kAudio, 1450}, {kFrame, 1480}},
         {1430, 1440, 1450, 1480}},
        {"two key frames",
         {{kAudio, 1410},
          {kKey, 1440},
          {kAudio, 1470},
          {kFrame, 1480},
          {kAudio, 1490},
          {kAudio, 1510},
          {kKey, 1520},
          {kAudio, 1530}},
         {1510, 1520, 1530}},
        {"no key frame", {{kAudio, 1410}, {kFrame, 1440}, {kAudio, 1450}}, {1410, 1440, 1450}},
    };
    AddAudioStream();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Make();
        AddVideo(kSecond, 4);
        segment_->Pause();
        for (const auto& [chunkType, ms] : c.paused) {
            ASSERT_TRUE(Add(chunkType, ms * kMs));
        }
        std::vector<int64_t> kept;
        WORD chunkType = 0;
        int64_t time = -1;
        for (int i = 0;
             ClipStore::RBAVIGetSampleInfo(segment_->KeyFrameFile(), i, &chunkType, &time, nullptr, nullptr);
             ++i) {
            kept.push_back(time / kMs);
        }
        EXPECT_EQ(kept, c.kept);
        segment_.reset();
    }
}

// A camera that stalls through a pause while its sound goes on: no frame
// still to come can join the content before the pause, so the key-frame file
// keeps of that sound only the chunk that plays over the next frame's start,
// however long the stall.
TEST_F(Segment, AStallThroughAPauseKeepsOnlyTheSoundOverTheNextFrame) {
    AddAudioStream();
    Make();
    AddVideo(kSecond, 4);
    segment_->Pause();
    for (int i = 0; i < 3000; ++i) {  // a minute
        ASSERT_TRUE(Add(kAudio, 1320 * kMs + i * 20 * kMs));
    }
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 0);
    EXPECT_LT(std::filesystem::file_size(segment_->KeyFramePath()), 64u * 1024);
    // The camera comes back during the pause.
    ASSERT_TRUE(Add(kKey, 61310 * kMs));
    ASSERT_TRUE(Add(kAudio, 61320 * kMs));
    ASSERT_TRUE(Add(kFrame, 61350 * kMs));
    std::vector<int64_t> kept;
    WORD chunkType = 0;
    int64_t time = -1;
    for (int i = 0;
         ClipStore::RBAVIGetSampleInfo(segment_->KeyFrameFile(), i, &chunkType, &time, nullptr, nullptr);
         ++i) {
        kept.push_back(time / kMs);
    }
    EXPECT_EQ(kept, (std::vector<int64_t>{61300, 61310, 61320, 61350}));
}

// Without video nothing after a pause depends on what it kept: a long pause
// of an audio-only recording keeps nothing aside, and the save writes the
// sound before and after it.
// The camera's counter tells a dropped frame with the next frame. Told by
// the first sample after a pause began, the frame was due before every sample
// the pause keeps: it ends the content before the pause, whose sound covers
// its stretch. So it does, told later, where the sound the content before
// the pause took covers most of its stretch. Told after a sample the pause
// kept beyond that sound, or with no frame before the pause, it is the
// pause's.
TEST_F(Segment, AFrameDroppedAtAPauseGoesWhereItWasDue) {
    struct Case {
        const char* name;
        int framesBefore;
        bool audioKeptAside;
        bool endsTheContentBefore;
        int64_t soundBefore = 0;  // ms, the length of the audio before the pause
    };
    const Case kCases[] = {
        {"told by the first frame after the pause", 3, false, true},
        {"told after audio the pause kept", 3, true, false},
        {"no frame before the pause", 0, false, false},
        {"told after audio the pause kept, within the sound before it", 3, true, true, 30},
        {"told after audio the pause kept, mostly beyond the sound before it", 3, true, false, 5},
    };
    AddAudioStream();
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        segment_.reset();
        Make("drop" + std::to_string(n++) + ".avi");
        AddVideo(kSecond, c.framesBefore);
        SampleDescriptor sound = Descriptor(kAudio, 1250 * kMs);
        sound.endTime = c.soundBefore * 10'000;  // 100 ns
        std::vector<unsigned char> bytes = Payload(1250 * kMs);
        ASSERT_TRUE(segment_->AddSample(SampleSettings(), &sound, bytes.data()).stored);
        const size_t recordsBefore = segment_->CurrentSet()->GetRecords().size();
        segment_->Pause();
        if (c.audioKeptAside) {
            ASSERT_TRUE(Add(kAudio, 1350 * kMs));
        }
        const int asideBefore = RBAVIGetSampleCount(segment_->KeyFrameFile());
        ASSERT_TRUE(segment_->AddEmptyVideoSample(SampleSettings(), c.framesBefore + 1, 0, 0).stored);
        EXPECT_EQ(segment_->CurrentSet()->GetRecords().size(),
                  recordsBefore + (c.endsTheContentBefore ? 1 : 0));
        EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()),
                  asideBefore + (c.endsTheContentBefore ? 0 : 1));
    }
}

TEST_F(Segment, AudioOnlyPauseKeepsNothingAside) {
    AddAudioStream();
    filter_->GetMediaInfo()->videoStream = -1;
    filter_->GetMediaInfo()->audioStream = 0;
    Make();
    auto add = [&](int64_t time) {
        SampleDescriptor d = Descriptor(kAudio, time);
        d.stream = 0;
        std::vector<unsigned char> data = Payload(time);
        return segment_->AddSample(SampleSettings(), &d, data.data()).stored;
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(add(kSecond + i * 20 * kMs));
    }
    segment_->Pause();
    for (int i = 0; i < 3000; ++i) {  // a minute
        ASSERT_TRUE(add(2 * kSecond + i * 20 * kMs));
    }
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 0);
    EXPECT_LT(std::filesystem::file_size(segment_->KeyFramePath()), 64u * 1024);
    segment_->Resume();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(add(70 * kSecond + i * 20 * kMs));
    }
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 0);
    EXPECT_EQ(segment_->CurrentSet()->GetRecords().size(), 20u);
}

TEST_F(Segment, AudioAfterPauseLeavesTheHandOverToTheFirstVideoFrame) {
    AddAudioStream();
    Make();
    AddVideo(kSecond, 3);
    segment_->Pause();
    ASSERT_TRUE(Add(kFrame, 1400 * kMs));
    ASSERT_TRUE(Add(kAudio, 1450 * kMs));
    segment_->Resume();
    ASSERT_TRUE(Add(kAudio, 2000 * kMs));
    EXPECT_TRUE(segment_->IsResumed());
    EXPECT_TRUE(segment_->FinishedSets().empty());
    const size_t records = segment_->CurrentSet()->GetRecords().size();

    // The audio since the resume goes where the first frame goes: behind the
    // pause's content, not into the set that ended at the pause.
    ASSERT_TRUE(Add(kFrame, 2040 * kMs));
    EXPECT_FALSE(segment_->IsResumed());
    ASSERT_EQ(segment_->FinishedSets().size(), 1u);
    EXPECT_EQ(segment_->FinishedSets()[0]->GetRecords().size(), records);
    EXPECT_EQ(RBAVIGetSampleCount(segment_->CurrentSet()->GetKeyFrameFile()), 3);
}

TEST_F(Segment, AudioAfterPauseGoesOnWithAKeyFrame) {
    AddAudioStream();
    Make();
    ResumeAfterAPause();
    ASSERT_TRUE(Add(kAudio, 1980 * kMs));
    ASSERT_TRUE(Add(kAudio, 2000 * kMs));
    ASSERT_TRUE(Add(kKey, 2040 * kMs));
    // The chunk that began last by the key frame plays over its start once
    // the next one begins after it; the one before played unrecorded.
    ASSERT_TRUE(Add(kAudio, 2060 * kMs));
    EXPECT_TRUE(segment_->FinishedSets().empty());
    const auto& records = segment_->CurrentSet()->GetRecords();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[3].chunkType, kKey);
    EXPECT_EQ(records[4].measureTime, 2000 * kMs);
    EXPECT_EQ(records[5].measureTime, 2060 * kMs);
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 0);
}

// A part after a pause opens with the chunk that plays over its key frame's
// start, wherever it arrived: kept aside just before the key frame, or after
// the resume; none that ends where the key frame begins.
TEST_F(Segment, PartAfterPauseOpensWithTheChunkOverItsKeyFrame) {
    struct Case {
        bool asideBefore;  // a chunk at 1980 ms arrives while paused, else after the resume
        int64_t nextAudioMs;
        std::vector<int64_t> keptAudioMs;  // behind the key frame at 2040 ms
    };
    const Case kCases[] = {
        {true, 2060, {1980, 2060}},
        {true, 2040, {2040}},
        {false, 2060, {1980, 2060}},
        {false, 2040, {2040}},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.asideBefore) + " " + std::to_string(c.nextAudioMs));
        AddAudioStream();
        Make("run" + std::to_string(++n) + ".avi");
        AddVideo(kSecond, 3);
        segment_->Pause();
        ASSERT_TRUE(Add(kFrame, 1400 * kMs));
        if (c.asideBefore) {
            ASSERT_TRUE(Add(kAudio, 1980 * kMs));
            segment_->Resume();
        } else {
            segment_->Resume();
            ASSERT_TRUE(Add(kAudio, 1980 * kMs));
        }
        ASSERT_TRUE(Add(kKey, 2040 * kMs));
        ASSERT_TRUE(Add(kAudio, c.nextAudioMs * kMs));
        EXPECT_EQ(CurrentAudioMs(), c.keptAudioMs);
    }
}

// A frame dropped after the resume and told with the key frame begins the
// part one frame interval before it: the chunk over that frame's start opens
// the part, not the one over the key frame's.
TEST_F(Segment, PartAfterPauseOpensAtAFrameDroppedBeforeItsKeyFrame) {
    AddAudioStream();
    Make();
    ResumeAfterAPause();
    // The declared rate is 25 fps: the dropped frame was due at 2000 ms.
    ASSERT_TRUE(Add(kAudio, 1980 * kMs));
    ASSERT_TRUE(segment_->AddEmptyVideoSample(SampleSettings(), 4, 0, 0).stored);
    ASSERT_TRUE(Add(kAudio, 2010 * kMs));
    ASSERT_TRUE(Add(kKey, 2040 * kMs));
    ASSERT_TRUE(Add(kAudio, 2060 * kMs));
    EXPECT_EQ(CurrentAudioMs(), (std::vector<int64_t>{1980, 2010, 2060}));
}

// Direct recording stores nothing while it is held (before its trigger and
// while paused), but keeps the group of pictures in progress aside, so that
// a period that begins between key frames begins decodable.
TEST_F(Segment, DirectRecordingKeepsTheGroupOfPicturesInProgressAside) {
    AddAudioStream();
    host_->SetRecordMode(2, 1, 0);  // no ring buffer: direct recording
    host_->SetRingBufferDuration(0);
    ASSERT_TRUE(filter_->IsDirectRecording());
    Make();
    ASSERT_NE(segment_->KeyFrameFile(), nullptr);
    AddVideo(kSecond, 13);  // key frames at 1 s and 2 s
    ASSERT_TRUE(Add(kAudio, 2250 * kMs));
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 4) << "from the key frame at 2 s";
    EXPECT_TRUE(segment_->CurrentSet()->GetRecords().empty());

    segment_->MarkTrigger(SampleSettings(), false);
    EXPECT_TRUE(segment_->IsResumed());
    ASSERT_TRUE(Add(kAudio, 2290 * kMs));
    ASSERT_TRUE(Add(kFrame, 2300 * kMs));
    EXPECT_FALSE(segment_->IsResumed());
    RingBufferFileSet* set = segment_->CurrentSet();
    EXPECT_TRUE(segment_->FinishedSets().empty()) << "the set had no direct content yet";
    ASSERT_NE(set->GetKeyFrameFile(), nullptr);
    EXPECT_EQ(RBAVIGetSampleCount(set->GetKeyFrameFile()), 5) << "with the audio since the trigger";
    EXPECT_EQ(set->GetRecords().size(), 1u);

    // A pause keeps the same: resumed between key frames, a set of its own
    // writes what it kept in front of the frame.
    segment_->Pause();
    AddVideo(3 * kSecond, 4);  // a key frame at 3 s
    segment_->Resume();
    ASSERT_TRUE(Add(kFrame, 3400 * kMs));
    ASSERT_EQ(segment_->FinishedSets().size(), 1u);
    EXPECT_EQ(RBAVIGetSampleCount(segment_->CurrentSet()->GetKeyFrameFile()), 4);

    // Resumed on a key frame, nothing kept is needed.
    segment_->Pause();
    AddVideo(4 * kSecond, 2);
    segment_->Resume();
    ASSERT_TRUE(Add(kKey, 5 * kSecond));
    EXPECT_EQ(segment_->FinishedSets().size(), 1u);
    EXPECT_EQ(RBAVIGetSampleCount(segment_->KeyFrameFile()), 0);
}

TEST_F(Segment, DirectRecordingResumedBeforeItsTriggerLeavesOutNothing) {
    host_->SetRecordMode(2, 1, 0);
    host_->SetRingBufferDuration(0);
    Make();
    AddVideo(kSecond, 3);
    segment_->Pause();
    segment_->Resume();
    // Ring phase keeps nothing in direct recording; the wait ends here.
    ASSERT_TRUE(Add(kFrame, 1500 * kMs));
    segment_->MarkTrigger(SampleSettings(), false);
    ASSERT_TRUE(Add(kFrame, 1600 * kMs));
    ASSERT_TRUE(segment_->CurrentSet()->HasDirectVideo());
    EXPECT_EQ(segment_->CurrentSet()->GetPauseDuration(), 0);
}

// Record mode 1 at 10 fps from 1 s; the trigger is marked before the sample
// at triggerAt. The pre-trigger time comes from the ring-buffer duration,
// as when the host gives none with the trigger.
struct StartCase {
    const char* name;
    int64_t preTrigger;  // ns; negative = unlimited
    int64_t triggerAt;   // ns
    bool continuing;
    int64_t saveStart;  // expected
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveStart : public Segment, public ::testing::WithParamInterface<StartCase> {};

TEST_P(SaveStart, FixedByTheFirstSampleAfterTheTrigger) {
    const StartCase& c = GetParam();
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(c.preTrigger);
    Make();
    const int before = static_cast<int>((c.triggerAt - kSecond) / (100 * kMs));
    AddVideo(kSecond, before);
    EXPECT_EQ(segment_->SaveStartTime(), -1);
    EXPECT_EQ(segment_->GetDuration(), 0) << "ring phase reports no duration";

    segment_->MarkTrigger(SampleSettings(), c.continuing);
    ASSERT_TRUE(Add(kKey, c.triggerAt));
    EXPECT_EQ(segment_->SaveStartTime(), c.saveStart);
    EXPECT_EQ(segment_->GetDuration(), c.triggerAt - c.saveStart);
    ASSERT_TRUE(Add(kFrame, c.triggerAt + kSecond));
    EXPECT_EQ(segment_->GetDuration(), c.triggerAt - c.saveStart + kSecond);

    // A later trigger leaves the save start where it is.
    segment_->MarkTrigger(SampleSettings(), false);
    ASSERT_TRUE(Add(kFrame, c.triggerAt + 2 * kSecond));
    EXPECT_EQ(segment_->SaveStartTime(), c.saveStart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveStart,
    ::testing::Values(StartCase{"PreTriggerShorterThanContent", 3 * kSecond, 21 * kSecond, false,
                                18 * kSecond},
                      StartCase{"PreTriggerLongerThanContent", 5 * kSecond, 3 * kSecond, false, kSecond},
                      StartCase{"UnlimitedPreTrigger", -1, 4 * kSecond, false, kSecond},
                      StartCase{"ContinuingTrigger", 3 * kSecond, 6 * kSecond, true, 6 * kSecond}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST_F(Segment, ModeZeroDurationRunsFromTheFirstSample) {
    Make();
    AddVideo(5 * kSecond, 31);
    EXPECT_EQ(segment_->GetDuration(), 3 * kSecond);
    EXPECT_EQ(segment_->SaveStartTime(), -1);
}

struct RecountCase {
    const char* name;
    int mode;
    bool sizeLimit;
};

void PrintTo(const RecountCase& c, std::ostream* os) {
    *os << c.name;
}

class Recount : public Segment, public ::testing::WithParamInterface<RecountCase> {};

TEST_P(Recount, SizeJumpsByThePreTriggerContentAtTheTrigger) {
    const RecountCase& c = GetParam();
    host_->SetRecordMode(c.mode, 0, 0);
    host_->SetRingBufferDuration(3 * kSecond);
    host_->SetSizeLimit(0, c.sizeLimit ? 1 : 0, 100000);
    Make();
    AddVideo(kSecond, 80, 25);  // 8 s, key frames at 1 s, 3.5 s, 6 s, 8.5 s
    EXPECT_EQ(segment_->GetSize(), 0) << "ring phase writes nothing the save keeps";

    segment_->MarkTrigger(SampleSettings(), false);
    ASSERT_TRUE(Add(kFrame, 9050 * kMs));
    const int64_t saveStart = 6050 * kMs;  // between the key frame at 6 s and the next frame
    ASSERT_EQ(segment_->SaveStartTime(), saveStart);
    RingBufferFileSet* set = segment_->CurrentSet();
    int64_t expected = set->GetSamplesSize();
    if (c.sizeLimit) {
        // From the save start, or in record mode 2 from the key frame before it.
        const int64_t preTrigger =
            ClipStore::RBAVICalculateFileSize(set->GetRingFile(), saveStart, c.mode == 2);
        EXPECT_GE(preTrigger, 25 * kPayload / 1024) << "three seconds of samples";
        expected += preTrigger;
    }
    EXPECT_EQ(segment_->GetSize(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Recount,
                         ::testing::Values(RecountCase{"RingModeWithSizeLimit", 1, true},
                                           RecountCase{"RingModeWithoutSizeLimit", 1, false},
                                           RecountCase{"KeyFrameModeWithSizeLimit", 2, true}),
                         [](const ::testing::TestParamInfo<RecountCase>& info) { return info.param.name; });

TEST_F(Segment, UntriggeredRingSegmentHasNoContent) {
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    Make();
    AddVideo(kSecond, 30);
    EXPECT_FALSE(segment_->HasContent());
    EXPECT_EQ(segment_->GetSampleCount(), 0);
    EXPECT_EQ(std::set<std::string>({"run1.tmp", "run1ringbuffer.tmp", "run1.kfrb.tmp"}), Files());
    segment_->MarkTrigger(SampleSettings(), false);
    ASSERT_TRUE(Add(kFrame, 4 * kSecond));
    EXPECT_TRUE(segment_->HasContent());
}

TEST_F(Segment, WithoutServicesEverySampleFails) {
    KeyFrameRingBuffer segment(nullptr, Path("run1.avi"), nullptr);
    segment.Init(RecordSettings{});
    SampleDescriptor d = Descriptor(kKey, kSecond);
    std::vector<unsigned char> data = Payload(kSecond);
    EXPECT_FALSE(segment.AddSample(SampleSettings(), &d, data.data()).stored);
    EXPECT_FALSE(segment.AddEmptyVideoSample(SampleSettings(), 1, 0, 1).stored);
    EXPECT_FALSE(segment.HasContent());
    EXPECT_EQ(segment.GetSize(), 0);
    EXPECT_EQ(segment.GetSampleCount(), 0);
    EXPECT_TRUE(Files().empty());
}

}  // namespace
