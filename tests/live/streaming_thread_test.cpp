// The sample path on the multiplexer's own streaming thread while the host's
// thread triggers: the trigger state and the recording meet under sampleLock.
#include "hostkit/HostKitTestSupport.h"
#include "recording/RecordSession.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"

namespace {

using namespace HostKit;

// A synthetic stream of 100 frames is pushed through a recorder whose multiplexer runs its own
// streaming thread, while a schedule issues one trigger start and one trigger end. After the stop,
// the finished recording is opened and its sample records are read back. The test passes when
// exactly the frames between the start and the end of the post-trigger period went to the direct
// file, each with the right chunk type.
TEST(StreamingThread, TriggersFromTheHostThreadSplitTheStreamAtTheirTimes) {
    HostKitSupport::InProcessRecorder recorder = HostKitSupport::MakeRecorder();
    ASSERT_TRUE(recorder.unknown);
    const std::string dir = HostKitSupport::ScratchDir("live_streaming_thread");
    SyntheticOptions synthetic;
    synthetic.width = 64;
    synthetic.height = 48;
    synthetic.frames = 100;
    synthetic.audioChannels = 1;
    synthetic.fakeH264 = true;
    SyntheticSource source(synthetic);
    RigOptions options;
    options.mux.streamingThread = true;
    // The same base is subtracted again below, where measure times are turned back into frame
    // numbers.
    options.host.measureBaseNs = 1'000'000'000;
    Rig rig(recorder.unknown.Get(), source, options);
    ASSERT_EQ(rig.Build(), S_OK);
    ASSERT_EQ(rig.Recorder()->SetRingBufferDuration(1'000'000'000), S_OK);
    ASSERT_EQ(rig.Recorder()->SetRecordMode(2, 0, 0), S_OK);
    ASSERT_EQ(rig.StartRecording(dir + "/threaded.avi"), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    Schedule schedule;
    schedule.At(2'000, Action::TriggerStart(500, 1'000));
    // The post-trigger period of 1,000 ms begins here and runs to 3,400 ms. That is the time of
    // frame 85 (85 x 40 ms), so frame 84 is the last one recorded directly.
    schedule.At(2'400, Action::TriggerEnd());
    const PlayResult played = rig.Play(schedule);
    EXPECT_EQ(played.failedReceives, 0);
    ASSERT_EQ(played.actions.size(), 2u);
    EXPECT_EQ(played.actions[0].result, FW_S_FIRST_TRIGGER);
    EXPECT_EQ(played.actions[1].result, FW_S_POSTTRIGGER_STARTED);
    EXPECT_EQ(rig.TheHost().CountStatus(FW_S_POSTTRIGGER_ELAPSED), 1);
    ASSERT_EQ(rig.Stop(), S_OK);

    RecordSession* recording = recorder.filter->FinishedRecording(0);
    ASSERT_NE(recording, nullptr);
    ASSERT_EQ(recording->FinishedSegments().size(), 1u);
    KeyFrameRingBuffer* first = recording->FinishedSegments()[0].get();
    RingBufferFileSet* set =
        first->CurrentSet() != nullptr ? first->CurrentSet() : first->FinishedSets().back().get();
    // Frames 50 (2,000 ms) to 84 (3,360 ms) went to the direct file, relabelled
    // by their NAL units: an IDR picture every 10 frames.
    std::vector<int> direct;
    for (const SampleDescriptor& record : set->GetRecords()) {
        if (!record.inRingBuffer && record.chunkType != kAudio) {
            direct.push_back(static_cast<int>((record.measureTime - 1'000'000'000) / 40'000'000));
            EXPECT_EQ(record.chunkType, direct.back() % 10 == 0 ? kKeyFrame : kFrame) << direct.back();
        }
    }
    // front() and back() are undefined on an empty vector, so the test has to stop here if no
    // frame matched.
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(direct.front(), 50);
    EXPECT_EQ(direct.back(), 84);
    // 84 - 50 + 1 = 35: with both ends fixed, the count shows a frame lost or written twice in
    // between.
    EXPECT_EQ(direct.size(), 35u);
}

}  // namespace
