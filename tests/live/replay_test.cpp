// An H.264 file that FFmpeg made (a key frame every 10 frames, PCM audio)
// replayed through the host kit's multiplexer into the real pin, in each
// record mode, on the virtual clock. Checked on the temporary files: which
// samples the ring-buffer file keeps and which the direct temporary AVI
// holds, with their measurement times, and the key frames FFmpeg sees there.
#include <algorithm>

#include "hostkit/HostKitTestSupport.h"
#include "recording/RecordSession.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"

namespace {

using namespace HostKit;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBase = 1'000 * kMs;  // measurement time of frame 0
constexpr int64_t kFrameNs = 40 * kMs;  // 25 fps
constexpr int kFrames = 100;

// Samples of one temporary file: video as frame numbers (from their
// measurement times), their key flags, and the audio measurement times.
struct Content {
    std::vector<int> frames;
    std::vector<bool> keys;
    std::vector<int64_t> audio;
};

int FrameOf(int64_t time) {
    return static_cast<int>((time - kBase) / kFrameNs);
}

Content ReadRing(ClipStore::CRBAVIFile* file) {
    Content content;
    WORD type = 0;
    int64_t time = 0;
    for (int i = 0; ClipStore::RBAVIGetSampleInfo(file, i, &type, &time, nullptr, nullptr); ++i) {
        if (type == kAudio) {
            content.audio.push_back(time);
        } else {
            content.frames.push_back(FrameOf(time));
            content.keys.push_back(type == kKeyFrame);
        }
    }
    return content;
}

// A closed direct temporary AVI: times through ClipStore, key flags as FFmpeg reads them.
Content ReadDirect(const std::string& path) {
    Content content;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) {
        return content;
    }
    for (int stream : {0, 1}) {
        int count = 0;
        ClipStore::AVIGetSampleCount(file, stream, &count);
        for (int i = 1; i <= count; ++i) {  // sample numbers from 1
            int64_t time = -1;
            ClipStore::AVIGetMeasureValue(file, stream, i, &time);
            if (stream == 0) {
                content.frames.push_back(FrameOf(time));
            } else {
                content.audio.push_back(time);
            }
        }
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, true, message);
    const auto packets = HostKitSupport::ProbePackets(path);
    if (!packets.empty()) {
        for (const std::string& packet : packets[0]) {
            content.keys.push_back(packet.find('K') != std::string::npos);
        }
    }
    return content;
}

std::vector<int> Range(int first, int last) {
    std::vector<int> frames;
    for (int n = first; n <= last; ++n) {
        frames.push_back(n);
    }
    return frames;
}

std::vector<bool> KeysOf(const std::vector<int>& frames) {
    std::vector<bool> keys;
    for (int n : frames) {
        keys.push_back(n % 10 == 0);
    }
    return keys;
}

// Every audio time lies in [from, to).
void ExpectAudioWithin(const std::vector<int64_t>& audio, int64_t from, int64_t to) {
    for (int64_t time : audio) {
        EXPECT_GE(time, from);
        EXPECT_LT(time, to);
    }
}

class Replay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string dir = HostKitSupport::ScratchDir("live_replay_source");
        source_ = dir + "/ffmpeg_h264.avi";
        made_ = BuildHost::Run(
                    "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                    "sine=frequency=440:sample_rate=48000 -t 4 -c:v libx264 -g 10 -keyint_min 10 "
                    "-sc_threshold 0 -bf 0 -pix_fmt yuv420p -c:a pcm_s16le " +
                    HostKitSupport::Quote(source_)) == 0;
    }

    void SetUp() override {
        ASSERT_TRUE(made_) << "FFmpeg with libx264 is needed to make the source";
        recorder_ = HostKitSupport::MakeRecorder();
        ASSERT_TRUE(recorder_.unknown);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = HostKitSupport::ScratchDir(std::string("live_replay_") + info->name());
        std::string error;
        file_ = AviFileSource::Open(source_, &error);
        ASSERT_TRUE(file_) << error;
        RigOptions options;
        options.host.measureBaseNs = kBase;
        rig_ = std::make_unique<Rig>(recorder_.unknown.Get(), *file_, options);
        ASSERT_EQ(rig_->Build(), S_OK);
    }
    void TearDown() override {
        rig_.reset();
        file_.reset();
    }

    // Records the whole file: a trigger at 2,000 ms with 500 ms before it,
    // released at 2,400 ms with 1,000 ms after: the period ends at frame 85.
    PlayResult Play(bool triggered) {
        EXPECT_EQ(rig_->StartRecording(dir_ + "/first.avi"), S_OK);
        EXPECT_EQ(rig_->Run(), S_OK);
        Schedule schedule;
        if (triggered) {
            schedule.At(2'000, Action::TriggerStart(500, 1'000));
            schedule.At(2'400, Action::TriggerEnd());
        }
        PlayResult played = rig_->Play(schedule);
        EXPECT_EQ(played.failedReceives, 0) << std::hex << played.firstFailure;
        EXPECT_EQ(played.videoChunks, kFrames);
        if (triggered) {
            EXPECT_EQ(played.actions.size(), 2u);
            EXPECT_EQ(played.actions[0].result, FW_S_FIRST_TRIGGER);
            EXPECT_EQ(played.actions[1].result, FW_S_POSTTRIGGER_STARTED);
        }
        return played;
    }
    ZFileWriterFilter* Filter() { return recorder_.filter; }

    static std::string source_;
    static bool made_;
    HostKitSupport::InProcessRecorder recorder_;
    std::string dir_;
    std::unique_ptr<AviFileSource> file_;
    std::unique_ptr<Rig> rig_;
};

std::string Replay::source_;
bool Replay::made_ = false;

TEST_F(Replay, ContinuousRecordingKeepsEverythingInTheDirectFile) {
    ASSERT_EQ(rig_->Recorder()->SetRecordMode(0, 0, 0), S_OK);
    const PlayResult played = Play(false);
    RecordSession* recording = Filter()->CurrentRecording();
    ASSERT_NE(recording, nullptr);
    RingBufferFileSet* set = recording->Segment()->CurrentSet();
    EXPECT_EQ(set->GetRingFile(), nullptr);
    const std::string direct = set->GetDirectPath();
    ASSERT_EQ(rig_->Stop(), S_OK);

    const Content content = ReadDirect(direct);
    EXPECT_EQ(content.frames, Range(0, kFrames - 1));
    EXPECT_EQ(content.keys, KeysOf(Range(0, kFrames - 1))) << "H.264 key pictures recorded as 'db'";
    EXPECT_EQ(static_cast<int64_t>(content.audio.size()), played.audioChunks);
    EXPECT_EQ(content.audio.front(), kBase);
    EXPECT_TRUE(std::is_sorted(content.audio.begin(), content.audio.end()));
}

TEST_F(Replay, RingBufferModeOneSwitchesToThePreparedFileAtThePeriodEnd) {
    ASSERT_EQ(rig_->Recorder()->SetRingBufferDuration(1'000 * kMs), S_OK);
    ASSERT_EQ(rig_->Recorder()->SetRecordMode(1, 0, 0), S_OK);
    ASSERT_EQ(rig_->PrepareNextRecording(dir_ + "/second.avi"), S_OK);
    Play(true);
    EXPECT_EQ(rig_->TheHost().CountStatus(FW_S_POSTTRIGGER_ELAPSED), 1);
    ASSERT_EQ(Filter()->FinishedCount(), 1u);
    RecordSession* first = Filter()->FinishedRecording(0);
    RecordSession* second = Filter()->CurrentRecording();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->EndedByTrigger());
    EXPECT_EQ(second->Path(), dir_ + "/second.avi");

    // Before the trigger: the ring-buffer file, up to the frame before it.
    RingBufferFileSet* firstSet = first->Segment()->CurrentSet();
    const Content ring = ReadRing(firstSet->GetRingFile());
    ASSERT_FALSE(ring.frames.empty());
    EXPECT_EQ(ring.frames.back(), 49);
    EXPECT_LE(ring.frames.front(), 49 - 25) << "at least the ring-buffer duration is kept";
    EXPECT_EQ(ring.frames, Range(ring.frames.front(), 49));
    EXPECT_EQ(ring.keys, KeysOf(ring.frames));
    ExpectAudioWithin(ring.audio, kBase, kBase + 2'000 * kMs);
    // The next file starts in its own ring buffer with the frame at the period's end.
    RingBufferFileSet* secondSet = second->Segment()->CurrentSet();
    const Content next = ReadRing(secondSet->GetRingFile());
    EXPECT_EQ(next.frames, Range(85, kFrames - 1));
    EXPECT_FALSE(secondSet->HasSwitchedToDirect());
    for (const SampleDescriptor& record : secondSet->GetRecords()) {
        EXPECT_TRUE(record.inRingBuffer);
    }

    const std::string firstDirect = firstSet->GetDirectPath();
    ASSERT_EQ(rig_->Stop(), S_OK);
    // A switched recording keeps its files open for the save; close them to read.
    first->CloseAllSegments();
    // From the trigger to the end of the period: the direct temporary AVI.
    const Content direct = ReadDirect(firstDirect);
    EXPECT_EQ(direct.frames, Range(50, 84));
    EXPECT_EQ(direct.keys, KeysOf(Range(50, 84)));
    ASSERT_FALSE(direct.audio.empty());
    ExpectAudioWithin(direct.audio, kBase + 2'000 * kMs, kBase + 3'400 * kMs);
}

TEST_F(Replay, RingBufferModeTwoStartsANewSegmentAtThePeriodEnd) {
    ASSERT_EQ(rig_->Recorder()->SetRingBufferDuration(1'000 * kMs), S_OK);
    ASSERT_EQ(rig_->Recorder()->SetRecordMode(2, 0, 0), S_OK);
    Play(true);
    EXPECT_EQ(rig_->TheHost().CountStatus(FW_S_POSTTRIGGER_ELAPSED), 1);
    RecordSession* recording = Filter()->CurrentRecording();
    ASSERT_EQ(recording->FinishedSegments().size(), 1u);
    KeyFrameRingBuffer* retired = recording->FinishedSegments()[0].get();
    RingBufferFileSet* firstSet =
        retired->CurrentSet() != nullptr ? retired->CurrentSet() : retired->FinishedSets().back().get();
    const Content ring = ReadRing(firstSet->GetRingFile());
    ASSERT_FALSE(ring.frames.empty());
    EXPECT_EQ(ring.frames.back(), 49);
    EXPECT_EQ(ring.frames, Range(ring.frames.front(), 49));
    // The new segment, named after a UUID, waits in its ring buffer again.
    RingBufferFileSet* nextSet = recording->Segment()->CurrentSet();
    EXPECT_NE(nextSet->GetBasePath(), firstSet->GetBasePath());
    EXPECT_EQ(ReadRing(nextSet->GetRingFile()).frames, Range(85, kFrames - 1));

    const std::string direct = firstSet->GetDirectPath();
    ASSERT_EQ(rig_->Stop(), S_OK);
    const Content content = ReadDirect(direct);
    EXPECT_EQ(content.frames, Range(50, 84));
    EXPECT_EQ(content.keys, KeysOf(Range(50, 84)));
}

TEST_F(Replay, DirectRecordingKeepsOnlyTheTriggeredStretch) {
    ASSERT_EQ(rig_->Recorder()->SetRingBufferDuration(0), S_OK);
    ASSERT_EQ(rig_->Recorder()->SetRecordMode(2, 1, 0), S_OK);
    Play(true);
    EXPECT_EQ(rig_->TheHost().CountStatus(FW_S_POSTTRIGGER_ELAPSED), 1);
    EXPECT_TRUE(Filter()->IsAutoPaused());
    RecordSession* recording = Filter()->CurrentRecording();
    EXPECT_TRUE(recording->IsPaused());
    EXPECT_TRUE(recording->FinishedSegments().empty());
    std::vector<std::string> directs;
    KeyFrameRingBuffer* segment = recording->Segment();
    for (const auto& set : segment->FinishedSets()) {
        EXPECT_EQ(set->GetRingFile(), nullptr);
        directs.push_back(set->GetDirectPath());
    }
    EXPECT_EQ(segment->CurrentSet()->GetRingFile(), nullptr) << "direct recording keeps no ring buffer";
    directs.push_back(segment->CurrentSet()->GetDirectPath());
    ASSERT_EQ(rig_->Stop(), S_OK);

    std::vector<int> frames;
    std::vector<int64_t> audio;
    for (const std::string& path : directs) {
        const Content content = ReadDirect(path);
        frames.insert(frames.end(), content.frames.begin(), content.frames.end());
        audio.insert(audio.end(), content.audio.begin(), content.audio.end());
    }
    EXPECT_EQ(frames, Range(50, 84));
    // The sound opens with the chunk that plays over frame 50's start.
    ASSERT_GE(audio.size(), 2u);
    EXPECT_LE(audio[0], kBase + 2'000 * kMs);
    ExpectAudioWithin({audio.begin() + 1, audio.end()}, kBase + 2'000 * kMs, kBase + 3'400 * kMs);
}

}  // namespace
