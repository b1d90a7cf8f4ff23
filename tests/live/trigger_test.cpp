// Triggers: counted starts and ends, their status codes, the post-trigger
// period and what its end does, direct recording held between triggers.
#include <functional>

#include "live/LiveFixture.h"

namespace {

using namespace Live;

// The tests drive the recorder through its host interface and compare the status codes of trigger,
// pause and switch calls with the state of the current recording. Time is stepped with
// clock_.Advance, which by itself ends nothing: a post-trigger period that has run out is noticed
// by the next sample or the next trigger start. Tests therefore pair Advance with Video() and then
// count the FW_S_POSTTRIGGER_ELAPSED notes the host received. Record() is the common opening, in
// the order input, connection, record mode, recording, run.
class Triggers : public LiveFixture {
protected:
    void Record(LONG mode = 0, LONG triggerWhileSaving = 0) {
        mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
        Connect();
        ASSERT_EQ(host_->SetRecordMode(mode, 0, triggerWhileSaving), S_OK);
        ASSERT_EQ(StartRecording("rec.avi"), S_OK);
        ASSERT_EQ(Run(), S_OK);
    }
};

TEST_F(Triggers, NotRunningAnswersFalseAndKeepsEverything) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    // The pre-trigger time read below follows this duration, so 2,000 ms stands for "unchanged"
    // and 700 ms would show that the refused call had been taken.
    ASSERT_EQ(host_->SetRingBufferDuration(2'000 * kMs), S_OK);
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    EXPECT_EQ(host_->Trigger(700, 100, 1), S_FALSE);
    EXPECT_EQ(host_->Trigger(700, -5, 0), S_FALSE);
    EXPECT_EQ(filter_->GetPreTriggerTime(), 2'000 * kMs) << "the pre-trigger time was not taken";
    ASSERT_EQ(Run(), S_OK);
    // Nothing started: the first start of this recording is still to come.
    EXPECT_EQ(host_->Trigger(700, 100, 1), FW_S_FIRST_TRIGGER);
}

// Each row: trigger calls in order (start or end) and the result of each.
TEST_F(Triggers, StatusCodesOfStartsAndEnds) {
    // The result depends on the calls before it, so a row is a sequence and not a set of
    // independent checks.
    struct Call {
        bool start;
        HRESULT expected;
    };
    struct Case {
        const char* name;
        LONG triggerWhileSaving;
        std::vector<Call> calls;
    };
    // A start answered with S_FALSE is not counted: in the first row one end is enough after two
    // starts. With triggerWhileSaving both starts count, so the first end goes from 2 to 1 and
    // only releases, and the second goes from 1 to 0 and begins the post-trigger period. A further
    // end finds nothing to end.
    const Case cases[] = {
        {"one at a time",
         0,
         {{true, FW_S_FIRST_TRIGGER}, {true, S_FALSE}, {false, FW_S_POSTTRIGGER_STARTED}, {false, S_FALSE}}},
        {"end without a start", 0, {{false, S_FALSE}}},
        {"second trigger of the recording",
         0,
         {{true, FW_S_FIRST_TRIGGER},
          {false, FW_S_POSTTRIGGER_STARTED},
          {true, S_OK},
          {false, FW_S_POSTTRIGGER_STARTED}}},
        {"counted with triggerWhileSaving",
         1,
         {{true, FW_S_FIRST_TRIGGER},
          {true, S_OK},
          {false, FW_S_TRIGGER_RELEASED},
          {false, FW_S_POSTTRIGGER_STARTED},
          {false, S_FALSE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // FW_S_FIRST_TRIGGER is given once per recording, so each row needs a fresh fixture and a
        // fresh recording.
        TearDown();
        SetUp();
        Record(0, c.triggerWhileSaving);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            // The loop never advances the clock, so a start that follows an end falls inside the
            // 5,000 ms post-trigger period.
            EXPECT_EQ(host_->Trigger(100, 5'000, c.calls[i].start ? 1 : 0), c.calls[i].expected)
                << "call " << i;
        }
    }
}

// The saving state is forced by a test hook, so no real save has to be timed. Triggers depend on
// the third record mode argument, while a new recording is refused for both of its values.
TEST_F(Triggers, WhileSavingOnlyTriggerWhileSavingLetsThemThrough) {
    for (LONG whileSaving : {0, 1}) {
        SCOPED_TRACE(whileSaving);
        TearDown();
        SetUp();
        Record(0, whileSaving);
        filter_->SetSavingForTest(true);
        EXPECT_EQ(host_->Trigger(100, 100, 1), whileSaving ? FW_S_FIRST_TRIGGER : FW_E_SAVE_RUNNING);
        // With 0 the end is refused as well, instead of getting the S_FALSE of an end without a
        // start.
        EXPECT_EQ(host_->Trigger(100, 100, 0), whileSaving ? FW_S_POSTTRIGGER_STARTED : FW_E_SAVE_RUNNING);
        EXPECT_EQ(StartRecording("refused.avi"), FW_E_SAVE_RUNNING);
        filter_->SetSavingForTest(false);
    }
}

TEST_F(Triggers, WithoutARecordingAStartIsAcceptedPlainly) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(Run(), S_OK);
    // The code for a first trigger belongs to a recording, so without one the start gets plain
    // S_OK.
    EXPECT_EQ(host_->Trigger(100, 100, 1), S_OK);
    EXPECT_EQ(host_->Trigger(100, 100, 0), FW_S_POSTTRIGGER_STARTED);
    // 200 ms is past the 100 ms period and no sample follows, so it is the next start that ends
    // the period and causes the single note.
    clock_.Advance(200);
    EXPECT_EQ(host_->Trigger(100, 100, 1), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
}

TEST_F(Triggers, PreAndPostTriggerTimesAreTakenFromTheCalls) {
    Record();
    ASSERT_EQ(host_->Trigger(1'500, 400, 1), FW_S_FIRST_TRIGGER);
    EXPECT_EQ(filter_->GetPreTriggerTime(), 1'500 * kMs);
    // A negative post-trigger time keeps the previous one (400 ms).
    ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    // The end call kept 400 ms, so the limit is tested from both sides: at 399 ms a sample does
    // not end the period, at exactly 400 ms it does.
    clock_.Advance(399);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 0);
    clock_.Advance(1);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
}

TEST_F(Triggers, NegativePostTriggerTimeEndsThePeriodAtOnce) {
    Record();
    ASSERT_EQ(host_->Trigger(0, -1, 1), FW_S_FIRST_TRIGGER);  // the period was never set: -1
    ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    // The clock has not moved, yet the first sample after the end call already closes the period.
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
}

// A period that ran out before a sample saw it ends at the next start, which
// then answers for itself; the host hears of the end after the call's work.
TEST_F(Triggers, StartAfterAnUnnoticedEndFinishesThePeriodFirst) {
    // A row combines the record mode with whether a next recording is waiting. The expected code
    // is that of the second start: FW_S_FIRST_TRIGGER when it lands in a new recording, S_OK when
    // the old one goes on.
    struct Case {
        const char* name;
        LONG mode;
        bool prepared;
        HRESULT expected;
    };
    const Case cases[] = {
        {"record mode 0: a new segment", 0, false, S_OK},
        {"record mode 1: the prepared recording takes over", 1, true, FW_S_FIRST_TRIGGER},
        {"record mode 1 without a prepared recording", 1, false, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(host_->SetRingBufferDuration(1'000 * kMs), S_OK);
        Record(c.mode);
        if (c.prepared) {
            ASSERT_EQ(PrepareNext("next.avi"), S_OK);
        }
        // Kept for comparison, since Current() may return another recording after the second
        // start.
        RecordSession* first = Current();
        ASSERT_EQ(host_->Trigger(0, 200, 1), FW_S_FIRST_TRIGGER);
        ASSERT_EQ(Video(), S_OK);
        ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
        // This sample arrives while the 200 ms period is still running. The clock then jumps 500
        // ms with no sample, which leaves the period over but unnoticed.
        ASSERT_EQ(Video(), S_OK);
        clock_.Advance(500);
        // Earlier notes are dropped so that the count of 1 below can only come from the next call.
        host.notes.clear();
        EXPECT_EQ(host_->Trigger(0, 200, 1), c.expected);
        EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
        if (c.mode == 0) {
            EXPECT_EQ(first->FinishedSegments().size(), 1u);
        }
        // In record mode 1 the old recording is marked as ended by the trigger even when nothing
        // was prepared. It then stays the current one, as the next check shows.
        EXPECT_EQ(first->EndedByTrigger(), c.mode == 1);
        EXPECT_EQ(Current() != first, c.prepared);
        // The new trigger holds: no sample ends it.
        clock_.Advance(1'000);
        // 1,000 ms is well past the 200 ms period, but without an end call no period is running,
        // so the count stays at 1.
        ASSERT_EQ(Video(), S_OK);
        EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
        EXPECT_TRUE(Current()->Output().triggered);
    }
}

TEST_F(Triggers, DirectRecordingIsHeldBetweenTriggers) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(host_->SetRingBufferDuration(0), S_OK);
    ASSERT_EQ(host_->SetRecordMode(2, 1, 0), S_OK);
    // The hold comes from the ring buffer duration of 0 and this record mode, before a recording
    // exists.
    EXPECT_TRUE(filter_->IsAutoPaused());
    ASSERT_EQ(StartRecording("direct.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    // Held from the start: the host's resume changes nothing.
    ASSERT_EQ(host_->PauseRecording(), S_OK);
    EXPECT_EQ(host_->ResumeRecording(), S_OK);
    EXPECT_TRUE(Current()->IsPaused());

    EXPECT_EQ(host_->Trigger(0, 100, 1), FW_S_FIRST_TRIGGER);
    EXPECT_FALSE(filter_->IsAutoPaused());
    EXPECT_FALSE(Current()->IsPaused());
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    // Exactly the 100 ms given with the start. The sample that follows ends the period and puts
    // the hold back.
    clock_.Advance(100);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
    EXPECT_TRUE(filter_->IsAutoPaused());
    EXPECT_TRUE(Current()->IsPaused());
    EXPECT_TRUE(Current()->FinishedSegments().empty()) << "direct recording pauses, it starts no segment";
    EXPECT_EQ(host_->ResumeRecording(), S_OK);
    EXPECT_TRUE(Current()->IsPaused());

    // S_OK and not FW_S_FIRST_TRIGGER: the pause did not begin a new recording, so this is its
    // second trigger.
    EXPECT_EQ(host_->Trigger(0, 100, 1), S_OK);
    EXPECT_FALSE(Current()->IsPaused());
}

TEST_F(Triggers, PauseAndResumeNeedARecordingAndARunningGraph) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    // Without a recording both calls fail. With one, but with the graph paused, they return S_OK
    // and change nothing, so S_OK alone does not prove that the state changed.
    EXPECT_EQ(host_->PauseRecording(), E_FAIL);
    EXPECT_EQ(host_->ResumeRecording(), E_FAIL);
    ASSERT_EQ(StartRecording("rec.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    EXPECT_EQ(host_->PauseRecording(), S_OK);
    EXPECT_FALSE(Current()->IsPaused()) << "the graph's pause leaves the recording alone";
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(host_->PauseRecording(), S_OK);
    EXPECT_TRUE(Current()->IsPaused());
    // The recording is paused at this point, so a resume during the graph's pause would be
    // visible. It takes effect only after the graph runs again.
    ASSERT_EQ(Pause(), S_OK);
    EXPECT_EQ(host_->ResumeRecording(), S_OK);
    EXPECT_TRUE(Current()->IsPaused());
    ASSERT_EQ(Run(), S_OK);
    EXPECT_EQ(host_->ResumeRecording(), S_OK);
    EXPECT_FALSE(Current()->IsPaused());
}

TEST_F(Triggers, SwitchNeedsAPreparedRecordingAndHandsOverTheSplitBuffer) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(host_->SetRingBufferDuration(1'000 * kMs), S_OK);
    ASSERT_EQ(host_->SetRecordMode(1, 0, 0), S_OK);
    EXPECT_EQ(host_->SwitchToNextRecording(), E_FAIL) << "no recording";
    ASSERT_EQ(StartRecording("one.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    RecordSession* first = Current();
    EXPECT_EQ(host_->SwitchToNextRecording(), E_FAIL) << "nothing prepared";
    EXPECT_EQ(Current(), first);
    ASSERT_EQ(PrepareNext("two.avi"), S_OK);
    // The trigger is started and not ended, so it is still active when the recordings are
    // switched.
    ASSERT_EQ(host_->Trigger(0, -1, 1), FW_S_FIRST_TRIGGER);
    // The sample gives the first recording a split file, which the next line requires before the
    // handover can be tested.
    ASSERT_EQ(Video(), S_OK);
    ASSERT_NE(first->SplitFile(), nullptr);
    EXPECT_EQ(host_->SwitchToNextRecording(), S_OK);
    EXPECT_NE(Current(), first);
    // The split file moves rather than being shared: the successor has one entry queued and the
    // old recording no longer holds it.
    ASSERT_EQ(Current()->Output().splitFileQueue.size(), 1u);
    EXPECT_EQ(first->SplitFile(), nullptr);
    // A trigger is active: the next recording continues it.
    EXPECT_TRUE(Current()->Output().triggered);
    EXPECT_EQ(filter_->FinishedRecording(0), first);
}

TEST_F(Triggers, StartRecordingKeepsTheRecordingItReplaces) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(StartRecording("one.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    RecordSession* first = Current();
    // One sample is recorded before the replacement, so the finished recording has exactly one
    // record to keep.
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(StartRecording("two.avi"), S_OK);
    ASSERT_EQ(filter_->FinishedCount(), 1u);
    EXPECT_EQ(filter_->FinishedRecording(0), first);
    EXPECT_EQ(Records(first).size(), 1u);
    // Its direct temporary file is complete and closed for the save.
    ASSERT_NE(first->Segment(), nullptr);
    EXPECT_EQ(first->Segment()->CurrentSet()->GetDirectFile(), nullptr);
    EXPECT_EQ(Current()->Path(), PathOf("two.avi"));
}

}  // namespace
