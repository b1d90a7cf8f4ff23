// RecordSession: the timing correction after a pause, the first-sample rules
// of a new file, the split buffer's creation, hand-over and lifetime, segment
// changes, and the temporary files on disk from Open to destruction.
#include <memory>
#include <regex>
#include <set>

#include "engine/EngineFixture.h"
#include "platform/file_faults.h"
#include "recording/RecordSession.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"
#include "ringbuffer/TemporaryFiles.h"

namespace {

using namespace Engine;
using ClipStore::RBAVIGetSampleCount;

class Session : public EngineFixture {
protected:
    // Recordings go before the filter, their services.
    void TearDown() override {
        sessions_.clear();
        EngineFixture::TearDown();
    }
    RecordSession* Make(const std::string& name = "run1.avi") {
        sessions_.push_back(std::make_unique<RecordSession>(filter_, Path(name)));
        sessions_.back()->Open(SampleSettings(), *filter_->GetMediaInfo());
        return sessions_.back().get();
    }
    void Destroy(RecordSession* session) {
        std::erase_if(sessions_, [session](const auto& owned) { return owned.get() == session; });
    }
    // Stores one sample; the sample times the host hears of it join times_.
    bool Feed(RecordSession* session, uint16_t chunkType, int64_t time) {
        SampleDescriptor d = Descriptor(chunkType, time);
        std::vector<unsigned char> data = Payload(time);
        StoreResult result = session->ProcessSample(SampleSettings(), &d, data.data());
        const auto heard = filter_->HostSampleTimes(result.times);
        times_.insert(times_.end(), heard.begin(), heard.end());
        return result.stored;
    }
    // Video at 25 fps from start, a key frame every keyEvery frames (0: none).
    void FeedVideo(RecordSession* session, int64_t start, int count, int keyEvery = 10) {
        for (int i = 0; i < count; ++i) {
            const bool key = keyEvery > 0 && i % keyEvery == 0;
            ASSERT_TRUE(Feed(session, key ? kKey : kFrame, start + i * 40 * kMs));
        }
    }
    void UseSplitBuffer() { host_->SetSizeLimit(1, 0, -1); }

    std::vector<std::unique_ptr<RecordSession>> sessions_;
    std::vector<ZFileWriterFilter::HostSampleTime> times_;  // what the host hears, in order
};

struct CorrectionCase {
    const char* name;
    int videoBefore;  // video samples before the pause
    int audioBefore;
    int duringPause;  // video samples arriving while paused
    uint32_t pauseMs;
    bool emptyFirst;     // an empty video sample is the first after resuming
    int64_t correction;  // expected, ns
};

void PrintTo(const CorrectionCase& c, std::ostream* os) {
    *os << c.name;
}

class TimingCorrection : public Session, public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(TimingCorrection, PausedIntervalLeavesTheDuration) {
    const CorrectionCase& c = GetParam();
    AddAudioStream();
    RecordSession* session = Make();
    const int64_t first = kSecond;
    int64_t t = first;
    for (int i = 0; i < c.audioBefore; ++i, t += 20 * kMs) {
        ASSERT_TRUE(Feed(session, kAudio, t));
    }
    for (int i = 0; i < c.videoBefore; ++i, t += 40 * kMs) {
        ASSERT_TRUE(Feed(session, i == 0 ? kKey : kFrame, t));
    }
    session->Pause();
    for (int i = 0; i < c.duringPause; ++i, t += 40 * kMs) {
        ASSERT_TRUE(Feed(session, kFrame, t));
    }
    clock_.Advance(c.pauseMs);
    session->Resume();
    const int64_t resumeTime = t + c.pauseMs * kMs;
    if (c.emptyFirst) {
        ASSERT_TRUE(session->AddEmptyVideoSample(SampleSettings(), 0, 0));
    }
    ASSERT_TRUE(Feed(session, kKey, resumeTime));

    const int64_t start = c.videoBefore + c.audioBefore > 0 ? first : resumeTime;
    EXPECT_EQ(session->GetRecordedDuration(), resumeTime - start - c.correction);
    // The key frame after the pause hands the correction to the file set for the frame rate.
    EXPECT_EQ(session->Segment()->CurrentSet()->GetPauseDuration(), c.correction);
    // Applied once.
    ASSERT_TRUE(Feed(session, kFrame, resumeTime + 40 * kMs));
    EXPECT_EQ(session->GetRecordedDuration(), resumeTime + 40 * kMs - start - c.correction);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimingCorrection,
    ::testing::Values(
        // d = 150 - 100 = 50; 2,000 ms - 2,000 ms / 50
        CorrectionCase{"FortyNineDuringPause", 100, 0, 49, 2000, false, 1'960'000'000},
        CorrectionCase{"EmptyFrameFirstAfterPause", 100, 0, 49, 2000, true, 1'960'000'000},
        // d = 1: one sample interval is all the pause leaves
        CorrectionCase{"NextSampleFirstSincePause", 100, 0, 0, 2000, false, 0},
        // pauseSampleCount = audioCount = 40, then videoCount = 1: d < 0
        CorrectionCase{"AudioOnlyPause", 0, 40, 0, 2000, false, 0},
        CorrectionCase{"PauseBeforeAnySample", 0, 0, 0, 2000, false, 0}),
    [](const ::testing::TestParamInfo<CorrectionCase>& info) { return info.param.name; });

// The previous file: a key frame and three frames depending on it, handed to next.
class FirstSample : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        AddAudioStream();
        UseSplitBuffer();
        ReportTimesLive();
        RecordSession* previous = Make("a.avi");
        FeedVideo(previous, kSecond, 4);
        next_ = Make("b.avi");
        previous->HandOverSplitBuffer(next_);
        ASSERT_EQ(next_->Output().splitFileQueue.size(), 1u);
        reported_ = times_.size();
    }
    // Sample numbers reported since SetUp.
    std::vector<double> NewReports() const {
        std::vector<double> numbers;
        for (size_t i = reported_; i < times_.size(); ++i) {
            numbers.push_back(times_[i].number);
        }
        return numbers;
    }

    RecordSession* next_ = nullptr;
    size_t reported_ = 0;
};

TEST_F(FirstSample, KeyFrameDropsTheCarriedFiles) {
    ASSERT_TRUE(Feed(next_, kKey, 2 * kSecond));
    EXPECT_TRUE(next_->Output().splitFileQueue.empty());
    EXPECT_EQ(NewReports(), std::vector<double>({0})) << "only its own sample";
}

TEST_F(FirstSample, DependentFrameReportsTheCarriedSamplesFirst) {
    ASSERT_TRUE(Feed(next_, kFrame, 2 * kSecond));
    EXPECT_EQ(next_->Output().splitFileQueue.size(), 1u);
    EXPECT_EQ(NewReports(), std::vector<double>({0, 1, 2, 3, 4}));
    EXPECT_EQ(next_->OutVideoNumber(), 5);

    // This file's split buffer has no key frame: the one after it also
    // carries the file its frames depend on, and reads each from index 0.
    FeedVideo(next_, 2040 * kMs, 2, 0);
    RecordSession* third = Make("c.avi");
    next_->HandOverSplitBuffer(third);
    ASSERT_EQ(third->Output().splitFileQueue.size(), 2u);
    const size_t before = times_.size();
    ASSERT_TRUE(Feed(third, kFrame, 3 * kSecond));
    EXPECT_EQ(times_.size() - before, 4u + 3u + 1u);
    EXPECT_EQ(third->OutVideoNumber(), 8);
}

TEST_F(FirstSample, DependentFrameReportsNothingCarriedWithoutLiveTimes) {
    host_->SetSampleTimeCallback([](int64_t*, double*, void*, int32_t) -> HRESULT { return S_OK; }, nullptr,
                                 0);
    ASSERT_TRUE(Feed(next_, kFrame, 2 * kSecond));
    EXPECT_TRUE(NewReports().empty());
    EXPECT_EQ(next_->Output().splitFileQueue.size(), 1u) << "the save writes them in front";
}

// Record mode 0 with live times: a frame after a pause that depends on a
// key frame kept during it sends the kept samples out first, numbered on from
// the frames before the pause, then itself.
TEST_F(Session, LiveTimesOfAPausesKeptFramesComeBeforeTheFrameThatNeedsThem) {
    ReportTimesLive();
    RecordSession* session = Make();
    FeedVideo(session, kSecond, 5);
    session->Pause();
    ASSERT_TRUE(Feed(session, kFrame, 1500 * kMs));
    ASSERT_TRUE(Feed(session, kKey, 1600 * kMs));
    ASSERT_TRUE(Feed(session, kFrame, 1700 * kMs));
    session->Resume();
    ASSERT_TRUE(Feed(session, kFrame, 2500 * kMs));
    ASSERT_TRUE(Feed(session, kFrame, 2540 * kMs));
    const std::vector<ZFileWriterFilter::HostSampleTime> expected = {
        {1000 * kMs, 0}, {1040 * kMs, 1}, {1080 * kMs, 2}, {1120 * kMs, 3}, {1160 * kMs, 4},
        {1600 * kMs, 5}, {1700 * kMs, 6}, {2500 * kMs, 7}, {2540 * kMs, 8}};
    EXPECT_EQ(times_, expected);
    EXPECT_EQ(session->OutVideoNumber(), 9);
}

TEST_F(FirstSample, AudioLeavesTheCarriedFiles) {
    ASSERT_TRUE(Feed(next_, kAudio, 2 * kSecond));
    ASSERT_TRUE(Feed(next_, kFrame, 2 * kSecond + 10 * kMs));
    EXPECT_EQ(next_->Output().splitFileQueue.size(), 1u);
    EXPECT_EQ(NewReports(), std::vector<double>({0})) << "the frame is no longer the first sample";
}

struct SplitCase {
    const char* name;
    int mode;
    int splitFlag, limitFlag, limit;
    bool hasSplitBuffer;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitBufferCreation : public Session, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitBufferCreation, FollowsTheSettings) {
    const SplitCase& c = GetParam();
    host_->SetRecordMode(c.mode, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    host_->SetSizeLimit(c.splitFlag, c.limitFlag, c.limit);
    RecordSession* session = Make();
    EXPECT_EQ(session->SplitFile() != nullptr, c.hasSplitBuffer);
    EXPECT_EQ(Exists(Path("run1SplitBuffer.tmp")), c.hasSplitBuffer);
    FeedVideo(session, kSecond, 12);
    // Every video sample is copied into it, and it keeps them from the last
    // key frame on: frames 10 and 11 (a key frame every 10).
    EXPECT_EQ(RBAVIGetSampleCount(session->SplitFile().get()), c.hasSplitBuffer ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitBufferCreation,
                         ::testing::Values(SplitCase{"ContinuousWithoutSplitBuffer", 0, 0, 0, -1, false},
                                           SplitCase{"SplitBufferFlag", 0, 1, 0, -1, true},
                                           SplitCase{"SizeLimit", 0, 0, 1, 500, true},
                                           SplitCase{"SizeLimitSwitchedOnWithoutLimit", 0, 0, 1, -1, false},
                                           SplitCase{"RingMode", 1, 0, 0, -1, true},
                                           SplitCase{"KeyFrameRingMode", 2, 0, 0, -1, false}),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST_F(Session, SplitBufferAndKeyFrameFileStayNearOneGroupOnDisk) {
    // A minute waiting for a trigger, then a minute paused, of 8 KB frames
    // with a key frame a second: each file keeps one group of pictures and
    // lies on disk in blocks fitted to it.
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    RecordSession* session = Make();
    constexpr int kSize = 8000;
    constexpr uint64_t kGroup = 25 * (kSize + 32);  // payloads and their record headers
    const auto feedMinute = [&](int64_t start, const std::string& path) {
        uint64_t peak = 0;
        for (int i = 0; i < 25 * 60; ++i) {
            SampleDescriptor d = Descriptor(i % 25 == 0 ? kKey : kFrame, start + i * 40 * kMs, kSize);
            std::vector<unsigned char> data = Payload(d.measureTime, kSize);
            EXPECT_TRUE(session->ProcessSample(SampleSettings(), &d, data.data()).stored);
            peak = std::max<uint64_t>(peak, std::filesystem::file_size(path));
        }
        return peak;
    };
    const uint64_t bound = 4096 + kGroup + 3 * ZRecordingFile::kBoundedBlockSize;
    EXPECT_LE(feedMinute(kSecond, session->SplitPath()), bound);
    session->Pause();
    EXPECT_LE(feedMinute(61 * kSecond, session->Segment()->KeyFramePath()), bound);
}

TEST_F(Session, SplitBufferThatCannotBeCreatedIsSkipped) {
    UseSplitBuffer();
    // The split buffer is the last file a recording creates when it opens:
    // count the creates of one recording, then fail that one of the next.
    Platform::FileFaults::Arm(0, ERROR_DISK_FULL, Platform::FileFaults::Create);
    RecordSession* probe = Make("probe.avi");
    const uint64_t splitCreate = Platform::FileFaults::Calls();
    ASSERT_NE(probe->SplitFile(), nullptr);
    Destroy(probe);
    ASSERT_GT(splitCreate, 0u);
    Platform::FileFaults::Arm(splitCreate, ERROR_DISK_FULL, Platform::FileFaults::Create);
    RecordSession* session = Make();
    Platform::FileFaults::Disarm();
    EXPECT_EQ(session->SplitFile(), nullptr);
    EXPECT_NE(TakeErrorText().find("AVI ring buffer file could not be created."), std::string::npos);

    FeedVideo(session, kSecond, 5);
    EXPECT_TRUE(session->AddEmptyVideoSample(SampleSettings(), 6, 0));
    EXPECT_EQ(session->Segment()->CurrentSet()->GetRecords().size(), 6u)
        << "recording goes on in the segment";

    RecordSession* next = Make("run2.avi");
    session->HandOverSplitBuffer(next);
    EXPECT_TRUE(next->Output().splitFileQueue.empty()) << "no null handle is carried";
    ASSERT_TRUE(Feed(next, kFrame, 2 * kSecond));
}

TEST_F(Session, HandOverAppendsOrChainsAndOutlivesTheRecording) {
    UseSplitBuffer();
    RecordSession* a = Make("a.avi");
    FeedVideo(a, kSecond, 3);  // with a key frame
    RecordSession* b = Make("b.avi");
    a->HandOverSplitBuffer(b);
    EXPECT_EQ(a->SplitFile(), nullptr);
    ASSERT_EQ(b->Output().splitFileQueue.size(), 1u);
    const ClipStore::CRBAVIFile* aSplit = b->Output().splitFileQueue[0].get();

    FeedVideo(b, 2 * kSecond, 3, 0);  // no key frame of its own
    RecordSession* c = Make("c.avi");
    b->HandOverSplitBuffer(c);
    ASSERT_EQ(c->Output().splitFileQueue.size(), 2u);
    EXPECT_EQ(c->Output().splitFileQueue[0].get(), aSplit);

    // a's split file lives on in b's queue.
    Destroy(a);
    EXPECT_TRUE(Exists(Path("aSplitBuffer.tmp")));

    FeedVideo(c, 3 * kSecond, 3);  // starts with a key frame: c needs nothing earlier
    EXPECT_TRUE(c->Output().splitFileQueue.empty());
    RecordSession* d = Make("d.avi");
    c->HandOverSplitBuffer(d);
    ASSERT_EQ(d->Output().splitFileQueue.size(), 1u) << "c's split file holds a key frame";

    Destroy(b);
    EXPECT_FALSE(Exists(Path("aSplitBuffer.tmp")));
    EXPECT_FALSE(Exists(Path("bSplitBuffer.tmp")));
    Destroy(c);
    EXPECT_TRUE(Exists(Path("cSplitBuffer.tmp")));
    Destroy(d);
    EXPECT_FALSE(Exists(Path("cSplitBuffer.tmp")));
    EXPECT_TRUE(Files().empty()) << "left behind: " << ::testing::PrintToString(Files());
}

// Record mode 1 with a size limit; the previous file's split buffer is
// carried. At the trigger the segment counts the carried files when its own
// pre-trigger content has no key frame, and drops them when it has one.
TEST_F(Session, TriggerKeepsCarriedFilesOnlyWithoutAKeyFrameBeforeTheSaveStart) {
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(kSecond);
    host_->SetSizeLimit(0, 1, 100000);
    for (const bool ownKeyFrame : {false, true}) {
        SCOPED_TRACE(ownKeyFrame ? "own key frame" : "no own key frame");
        RecordSession* previous = Make(ownKeyFrame ? "a2.avi" : "a1.avi");
        FeedVideo(previous, kSecond, 10);
        RecordSession* next = Make(ownKeyFrame ? "b2.avi" : "b1.avi");
        previous->HandOverSplitBuffer(next);
        FeedVideo(next, 2 * kSecond, 20, ownKeyFrame ? 5 : 0);
        const int32_t sizeBefore = next->GetRecordedSize();
        next->MarkTrigger(SampleSettings(), false);
        ASSERT_TRUE(Feed(next, kFrame, 3 * kSecond));
        EXPECT_EQ(next->Output().splitFileQueue.size(), ownKeyFrame ? 0u : 1u);
        EXPECT_GT(next->GetRecordedSize(), sizeBefore);
        Destroy(previous);
        Destroy(next);
    }
}

TEST_F(Session, StartNewSegmentKeepsAnEmptySegment) {
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    RecordSession* session = Make();
    FeedVideo(session, kSecond, 10);  // ring phase only
    KeyFrameRingBuffer* segment = session->Segment();
    const auto files = Files();
    session->StartNewSegment(SampleSettings());
    EXPECT_EQ(session->Segment(), segment);
    EXPECT_TRUE(session->FinishedSegments().empty());
    EXPECT_EQ(Files(), files);
}

TEST_F(Session, NewSegmentIsNamedAfterAUuidAndContinuesTheDuration) {
    RecordSession* session = Make();
    FeedVideo(session, kSecond, 26);  // 1 s of content
    ASSERT_EQ(session->GetRecordedDuration(), kSecond);
    KeyFrameRingBuffer* first = session->Segment();
    session->StartNewSegment(SampleSettings());
    ASSERT_EQ(session->FinishedSegments().size(), 1u);
    EXPECT_EQ(session->FinishedSegments()[0].get(), first);
    ASSERT_NE(session->Segment(), nullptr);
    ASSERT_NE(session->Segment(), first);

    const std::string base = std::filesystem::path(session->Segment()->BasePath()).filename().string();
    EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}"))) << base;
    EXPECT_TRUE(Exists(Path(base + ".tmp")));
    EXPECT_TRUE(Exists(Path(base + ".kfrb.tmp")));
    EXPECT_TRUE(Exists(Path("run1.tmp"))) << "the retired segment's direct file waits for the save";

    FeedVideo(session, 5 * kSecond, 26);
    EXPECT_EQ(session->GetRecordedDuration(), 2 * kSecond);
}

TEST_F(Session, SizeCountsTheHeadersOnce) {
    host_->SetSizeLimit(0, 1, 100000);
    RecordSession* session = Make();
    FeedVideo(session, kSecond, 5);
    KeyFrameRingBuffer* segment = session->Segment();
    const int32_t expected = segment->GetHeaderSize() + segment->GetSize();
    EXPECT_GT(segment->GetHeaderSize(), 0);
    EXPECT_EQ(session->GetRecordedSize(), expected);
    EXPECT_EQ(session->GetRecordedSize(), expected);
}

TEST_F(Session, TemporaryFilesFromOpenToDestruction) {
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    RecordSession* session = Make();
    EXPECT_EQ(Files(), std::set<std::string>(
                           {"run1.tmp", "run1ringbuffer.tmp", "run1.kfrb.tmp", "run1SplitBuffer.tmp"}));
    FeedVideo(session, kSecond, 30);
    session->MarkTrigger(SampleSettings(), false);
    FeedVideo(session, 2200 * kMs, 10);
    session->StartNewSegment(SampleSettings());
    const std::string uuid = std::filesystem::path(session->Segment()->BasePath()).filename().string();
    const std::set<std::string> all = {
        "run1.tmp",    "run1ringbuffer.tmp",    "run1.kfrb.tmp",   "run1SplitBuffer.tmp",
        uuid + ".tmp", uuid + "ringbuffer.tmp", uuid + ".kfrb.tmp"};
    EXPECT_EQ(Files(), all);

    // A pause ended by a dependent frame, in the new segment's ring phase.
    FeedVideo(session, 4 * kSecond, 5);
    session->Pause();
    FeedVideo(session, 4200 * kMs, 3);
    session->Resume();
    ASSERT_TRUE(Feed(session, kFrame, 5 * kSecond));
    const std::string kfrb = std::filesystem::path(session->Segment()->KeyFramePath()).filename().string();
    std::set<std::string> withPause = all;
    withPause.insert(kfrb);
    EXPECT_EQ(Files(), withPause);

    // Stop: everything stays on disk for the save.
    session->CloseAllSegments();
    EXPECT_EQ(Files(), withPause);
    EXPECT_EQ(session->Segment()->CurrentSet()->GetDirectFile(), nullptr);

    Destroy(session);
    EXPECT_TRUE(Files().empty()) << "left behind: " << ::testing::PrintToString(Files());
}

// The scratch files a save combines content in belong to the save's output;
// the recording closes, and so removes, any left when it goes.
TEST_F(Session, DestructionClosesAScratchFileLeftByTheSave) {
    RecordSession* session = Make();
    bool error = false;
    std::string text;
    ClipStore::CRBAVIFile* scratch = nullptr;
    filter_->CreateRingBufferFile(Path("scratch.tmp"), &scratch, true, &error, &text);
    ASSERT_NE(scratch, nullptr) << text;
    session->Output().scratchFiles.emplace_back().Reset(scratch);
    Destroy(session);
    EXPECT_TRUE(Files().empty()) << "left behind: " << ::testing::PrintToString(Files());
}

TEST_F(Session, WithoutServicesEveryOperationIsHarmless) {
    RecordSession session(nullptr, Path("run1.avi"));
    session.Open(RecordSettings{}, MediaInfo{});
    SampleDescriptor d = Descriptor(kKey, kSecond);
    EXPECT_FALSE(session.ProcessSample(SampleSettings(), &d, nullptr).stored);
    EXPECT_FALSE(session.AddEmptyVideoSample(SampleSettings(), 1, 0));
    EXPECT_FALSE(session.ProcessSample(SampleSettings(), nullptr, nullptr).stored);
    session.Pause();
    session.Resume();
    session.StartNewSegment(RecordSettings{});
    session.MarkTrigger(RecordSettings{}, false);
    session.CloseAllSegments();
    EXPECT_EQ(session.GetRecordedDuration(), 0);
    EXPECT_EQ(session.GetRecordedSize(), 0);
    EXPECT_TRUE(Files().empty());
}

}  // namespace

namespace {

// Without a UUID from the system a new segment still gets names of its own,
// and the host hears why they are not UUIDs.
TEST_F(Session, SegmentsWithoutUuidsGetUnsharedNamesAndTheHostHearsIt) {
    RecordSession* session = Make();
    ASSERT_TRUE(Feed(session, kKey, kSecond));
    TemporaryFilesTesting::FailUuids(true);
    std::set<std::string> bases;
    for (int s = 0; s < 2; ++s) {
        session->StartNewSegment(SampleSettings());
        ASSERT_NE(session->Segment(), nullptr);
        bases.insert(session->Segment()->BasePath());
        EXPECT_EQ(session->Segment()->BasePath().rfind(Path("zfw-"), 0), 0u)
            << session->Segment()->BasePath();
        ASSERT_TRUE(Feed(session, kKey, (2 + s) * kSecond));
    }
    TemporaryFilesTesting::FailUuids(false);
    EXPECT_EQ(bases.size(), 2u);
    const std::string text = TakeErrorText();
    EXPECT_NE(text.find("no UUID"), std::string::npos) << text;
    EXPECT_EQ(session->FinishedSegments().size(), 2u);
}

}  // namespace

namespace {

// A recording without video keeps nothing in its split buffer, and a chain
// of its files carries nothing from one to the next.
TEST_F(Session, AudioOnlyFilesCarryNoSplitFiles) {
    filter_->GetMediaInfo()->videoStream = -1;
    filter_->GetMediaInfo()->audioStream = 0;
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    RecordSession* previous = Make("a0.avi");
    for (int f = 1; f <= 5; ++f) {
        for (int i = 0; i < 10; ++i) {
            SampleDescriptor d = Descriptor(kAudio, f * kSecond + i * 20 * kMs);
            d.stream = 0;
            std::vector<unsigned char> data = Payload(d.measureTime);
            ASSERT_TRUE(previous->ProcessSample(SampleSettings(), &d, data.data()).stored);
        }
        EXPECT_EQ(RBAVIGetSampleCount(previous->SplitFile().get()), 0);
        RecordSession* next = Make("a" + std::to_string(f) + ".avi");
        previous->HandOverSplitBuffer(next);
        EXPECT_TRUE(next->Output().splitFileQueue.empty()) << f;
        previous = next;
    }
}

}  // namespace
