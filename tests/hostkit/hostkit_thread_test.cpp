// Delivery on the multiplexer's streaming thread: the host's calls run on the
// caller's thread while the stream waits at each of them.
#include <thread>

#include "hostkit/HostKitTestSupport.h"

using namespace HostKit;

namespace {

TEST(HostKitThreadTest, StreamingThreadDeliversWhileActionsRunOnTheCallersThread) {
    HostKitSupport::InProcessRecorder recorder = HostKitSupport::MakeRecorder();
    ASSERT_TRUE(recorder.unknown);
    SyntheticOptions synthetic;
    synthetic.width = 16;
    synthetic.height = 16;
    synthetic.frames = 100;
    synthetic.audioChannels = 2;
    SyntheticSource source(synthetic);
    RigOptions options;
    options.mux.streamingThread = true;
    Rig rig(recorder.unknown.Get(), source, options);
    ASSERT_EQ(rig.Build(), S_OK);
    rig.TheHost().DropFrames({10, 11});
    ASSERT_EQ(rig.Run(), S_OK);

    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    std::vector<LONG> delivered;
    Schedule schedule;
    for (int64_t ms : {0, 500, 2000, 3990}) {
        schedule.At(ms, Action::Call("probe", [&](Rig& r) {
                        threads.push_back(std::this_thread::get_id());
                        delivered.push_back(r.TheHost().DeliveredCount());
                        return S_OK;
                    }));
    }
    schedule.At(1000, Action::TriggerStart(0, 100)).At(1500, Action::TriggerEnd());
    const PlayResult played = rig.Play(schedule);

    EXPECT_EQ(played.failedReceives, 0) << std::hex << played.firstFailure;
    EXPECT_EQ(played.videoChunks, 98);
    EXPECT_EQ(played.framesDropped, 2);
    EXPECT_EQ(recorder.filter->HandledSampleCount(), played.buffers);
    EXPECT_EQ(rig.FilterGraph()->EventCount(EC_COMPLETE), 1);
    ASSERT_EQ(played.actions.size(), 6u);
    EXPECT_EQ(threads, std::vector<std::thread::id>(4, caller));
    // In step with the stream: each action saw exactly the frames before its time.
    // Frames 10 and 11 dropped: 11 delivered before 500 ms, 48 before 2000 ms.
    EXPECT_EQ(delivered, (std::vector<LONG>{0, 11, 48, 98}));
}

}  // namespace
