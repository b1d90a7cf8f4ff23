// Graph states: the per-run resets, paused intervals left out of the
// recording, the recording queued at Stop, the seeking interface.
#include "live/LiveFixture.h"

namespace {

using namespace Live;

// Takes the recorder through Run, Pause and Stop and checks what each transition keeps, resets or
// refuses. Every test starts with one RGB24 video input connected and no recording, so it calls
// StartRecording itself where it needs one. Time passes only through clock_.Advance, in
// milliseconds, which makes the paused intervals exact. Results are read from the filter, the
// current recording and the notes the host collected.
class GraphStates : public LiveFixture {
protected:
    void SetUp() override {
        LiveFixture::SetUp();
        // The base SetUp has to come first, and the input has to exist before Connect builds the
        // graph.
        mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
        Connect();
    }
};

TEST_F(GraphStates, BothPausedIntervalsAreLeftOut) {
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    clock_.Advance(300);
    ASSERT_EQ(Video(), S_OK);  // turned away while paused
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(Current()->Output().excludedTime, 300 * kMs);
    clock_.Advance(40);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    clock_.Advance(500);
    ASSERT_EQ(Pause(), S_OK);  // a second Pause keeps the first pause start
    clock_.Advance(200);
    // The second interval is 500 + 200 = 700 ms, and with the first 300 ms that makes 1,000. Had
    // the repeated Pause restarted the interval, the total would be 500. The 40 ms spent running
    // are not excluded.
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(Current()->Output().excludedTime, 1'000 * kMs);
    EXPECT_EQ(Records(Current()).size(), 2u);
    // Run while running subtracts nothing more.
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(Current()->Output().excludedTime, 1'000 * kMs);
}

TEST_F(GraphStates, APauseBeforeTheFirstSampleSubtractsNothing) {
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    clock_.Advance(700);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Video(), S_OK);
    // The 700 ms passed before any sample was recorded, so there is no gap inside the recording to
    // leave out.
    EXPECT_EQ(Current()->Output().excludedTime, 0);
}

TEST_F(GraphStates, RunStraightFromStoppedRecords) {
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(writer_->Run(0), S_OK);  // no Pause first
    mux_->Run(0);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Records(Current()).size(), 1u);
}

TEST_F(GraphStates, StopQueuesTheCurrentRecordingAndDropsThePreparedOnes) {
    EXPECT_EQ(PrepareNext("early.avi"), S_OK) << "before the first Run";
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(PrepareNext("next.avi"), S_OK);
    ASSERT_EQ(filter_->PreparedCount(), 2u);
    // Stop moves this same object to the finished list, so the pointer stays usable for the checks
    // below.
    RecordSession* current = Current();
    ASSERT_EQ(Stop(), S_OK);
    EXPECT_EQ(filter_->PreparedCount(), 0u);
    ASSERT_EQ(filter_->FinishedCount(), 1u);
    EXPECT_EQ(filter_->FinishedRecording(0), current);
    EXPECT_EQ(Current(), nullptr);
    EXPECT_FALSE(current->IsPending());
    EXPECT_EQ(current->Segment()->CurrentSet()->GetDirectFile(), nullptr) << "closed for the save";
    EXPECT_TRUE(std::filesystem::exists(current->Segment()->CurrentSet()->GetDirectPath()));
    // Refused from Stop until the next Run.
    EXPECT_EQ(PrepareNext("refused.avi"), E_FAIL);
    EXPECT_EQ(host_->SwitchToNextRecording(), E_FAIL);
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(PrepareNext("again.avi"), S_OK);
}

TEST_F(GraphStates, StopWithoutARecordingStillClearsAndDeliversPendingText) {
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Stop(), S_OK);
    ASSERT_EQ(Run(), S_OK);
    host.notes.clear();
    filter_->AddErrorText(true, "disk trouble");
    // This run had no StartRecording, so Stop adds nothing to the finished list, which keeps the
    // one entry from the first run. The pending text still reaches the host, with its prefix
    // added.
    ASSERT_EQ(Stop(), S_OK);
    ASSERT_EQ(host.Errors().size(), 1u);
    EXPECT_EQ(host.Errors()[0], "File Writer: disk trouble");
    EXPECT_EQ(filter_->UpstreamFilter(), nullptr);
    EXPECT_EQ(filter_->FinishedCount(), 1u);
    EXPECT_TRUE(FAILED(Video()));
}

class SeekingGraphStates : public GraphStates {
protected:
    // GoogleTest constructs the fixture before calling SetUp, so the flag is already set when the
    // graph is built.
    SeekingGraphStates() { withSeeking_ = true; }
};

TEST_F(SeekingGraphStates, RunTakesTheMultiplexerSeekingInMediaTimeAndStopLetsItGo) {
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    EXPECT_EQ(filter_->UpstreamSeeking(), nullptr);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_NE(filter_->UpstreamSeeking(), nullptr);
    EXPECT_TRUE(mux_->mediaTimeSet);
    ASSERT_EQ(Stop(), S_OK);
    EXPECT_EQ(filter_->UpstreamSeeking(), nullptr);
    EXPECT_EQ(filter_->UpstreamFilter(), nullptr);
    // Without a StartRecording the next run has no seeking: the multiplexer is forgotten.
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(filter_->UpstreamSeeking(), nullptr);
}

TEST_F(GraphStates, CountersResetAtTheFirstRunAfterStop) {
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    // 40 frames, 40 ms apart, cover 1.6 s of virtual time, while the host's dropped count rises by
    // 3 per frame up to 120.
    for (int i = 0; i < 40; ++i) {
        host.dropped = 3 * (i + 1);
        host.delivered = i;
        clock_.Advance(40);
        ASSERT_EQ(Video(10), S_OK);
    }
    float rate = 0;
    LONG inserted = 0;
    LONG level = 0;
    host_->GetFrameRate(&rate);
    host_->GetInsertedFrameCount(&inserted);
    host_->GetDropLevel(&level);
    EXPECT_GT(rate, 0.0f);
    EXPECT_GT(inserted, 0);
    EXPECT_EQ(level, 30);
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(Run(), S_OK);
    host_->GetDropLevel(&level);
    EXPECT_EQ(level, 30) << "Pause and Run keep the run's counters";
    ASSERT_EQ(Stop(), S_OK);
    host_->GetFrameRate(&rate);
    host_->GetInsertedFrameCount(&inserted);
    host_->GetDropLevel(&level);
    EXPECT_EQ(rate, 0.0f);
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(level, 30) << "kept until the next Run";
    // The host still reports 120 dropped frames at this point, yet the level of the new run must
    // start at 0.
    ASSERT_EQ(Run(), S_OK);
    host_->GetDropLevel(&level);
    EXPECT_EQ(level, 0);
}

}  // namespace
