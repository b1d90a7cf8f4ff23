// A save on a thread of its own aborted half-way, and the size limit's
// notification, through the host kit's rig and the real pin.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "e2e/EndToEndFixture.h"
#include "filter/ZFileWriterFilter.h"

namespace {

using namespace EndToEndTest;

// The host's progress callback for the abort test: once the save is half
// done it tells the test and holds the save until the abort flag is up, so
// that the abort always lands in the middle.
struct HalfWayHold {
    ZFileWriterFilter* filter = nullptr;
    std::mutex mutex;
    std::condition_variable reachedSignal;
    bool reached = false;
    std::atomic<uint32_t> maxDone{0};
    std::atomic<uint32_t> total{0};
    std::atomic<int> callsAfterAbort{0};
    std::atomic<bool> abortReturned{false};
};
HalfWayHold* g_hold = nullptr;

HRESULT HoldAtHalfWay(uint32_t* done, uint32_t* total, void* /*contextA*/) {
    HalfWayHold& hold = *g_hold;
    if (hold.abortReturned.load()) {
        ++hold.callsAfterAbort;
    }
    hold.maxDone = std::max(hold.maxDone.load(), *done);
    hold.total = *total;
    if (*total > 0 && *done * 2 >= *total) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(hold.mutex);
            first = !hold.reached;
            hold.reached = true;
        }
        if (first) {
            hold.reachedSignal.notify_all();
            while (!hold.filter->IsSaveAborted()) {
                std::this_thread::yield();
            }
        }
    }
    return S_OK;
}

struct AbortCase {
    const char* name;
    int mode;
    size_t notices;  // save-done notices: the save's own except in record mode 2, and AbortSave's
};

void PrintTo(const AbortCase& c, std::ostream* os) {
    *os << c.name;
}

class AbortedSave : public EndToEnd, public ::testing::WithParamInterface<AbortCase> {};

// 7. Four seconds of pictures with sound; in the triggered modes a trigger at
// 2 s keeps 1 s before it from the ring buffer and 1 s after it.
TEST_P(AbortedSave, LeavesNothingAndNoticesByRecordMode) {
    const AbortCase& c = GetParam();
    SyntheticOptions options;
    options.width = 160;
    options.height = 120;
    options.frames = 100;
    options.audioChannels = 2;
    SyntheticSource source(options);
    Rig rig(recorder_.Get(), source, {});
    ASSERT_EQ(rig.Build(), S_OK);
    IZFileWriterFilter* filter = rig.Recorder();
    HalfWayHold hold;
    hold.filter = static_cast<ZFileWriterFilter*>(filter);
    g_hold = &hold;
    // The host's own object stays the context of every callback.
    ASSERT_EQ(filter->SetProgressCallback(&HoldAtHalfWay, &rig.TheHost()), S_OK);
    filter->SetRecordMode(c.mode, 0, 0);
    filter->SetRingBufferDuration(c.mode == 0 ? 0 : 5 * kSecondNs);
    ASSERT_EQ(rig.StartRecording(Path("out.avi")), S_OK);
    Schedule schedule;
    schedule.At(0, Action::GraphRun());
    if (c.mode != 0) {
        schedule.At(2000, Action::TriggerStart(1000, 1000));
        schedule.At(2000, Action::TriggerEnd(1000));
    }
    rig.Play(schedule);
    rig.Stop();

    ASSERT_EQ(filter->Save(nullptr, 1), S_OK);
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        hold.reachedSignal.wait(lock, [&] { return hold.reached; });
    }
    EXPECT_EQ(filter->AbortSave(), S_OK);
    hold.abortReturned = true;
    // The thread has ended: its notice is in, the loop is over.
    const auto done = rig.TheHost().SavesDone();
    EXPECT_EQ(filter->IsSaving(), S_FALSE);
    EXPECT_LT(hold.maxDone.load(), hold.total.load());
    ASSERT_EQ(done.size(), c.notices);
    for (const auto& notice : done) {
        EXPECT_TRUE(notice.aborted);
        EXPECT_EQ(notice.framesPerSecond, 0.0);
        EXPECT_FALSE(notice.empty);
    }
    // Nothing of the recording remains: no output, no temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
    // A later request finds no recording: the aborted one is gone.
    double fps = -1;
    EXPECT_EQ(filter->Save(&fps, 0), E_FAIL);
    EXPECT_EQ(hold.callsAfterAbort.load(), 0);
    filter->SetProgressCallback(nullptr, nullptr);
    g_hold = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Modes, AbortedSave,
                         ::testing::Values(AbortCase{"RecordModeZero", 0, 2},
                                           AbortCase{"RecordModeOne", 1, 2},
                                           AbortCase{"RecordModeTwo", 2, 1}),
                         [](const ::testing::TestParamInfo<AbortCase>& info) { return info.param.name; });

// 8. A size limit of 1,000 KiB on pictures of 56.25 KiB, with and without
// 7.5 KiB of sound per picture: from the sample that reaches it on, every sample brings the
// notification; none comes before. Recording goes on: the host decides.
class SizeLimit : public EndToEnd, public ::testing::WithParamInterface<WORD> {};

TEST_P(SizeLimit, NotifiesOnEverySampleOnceReached) {
    SyntheticOptions options;
    options.width = 160;
    options.height = 120;
    options.frames = 50;
    options.audioChannels = GetParam();
    SyntheticSource source(options);
    constexpr LONG kLimitKiB = 1000;
    const auto recorded = Record(source, 0, 0, false, {}, [](Rig& rig) {
        ASSERT_EQ(rig.Recorder()->SetSizeLimit(0, 1, kLimitKiB), S_OK);
    });
    ASSERT_EQ(recorded.saved, S_OK);
    std::vector<int64_t> noticeMs;
    for (const auto& n : recorded.notifications) {
        if (n.kind == 0 && n.code == FW_S_SIZE_LIMIT_REACHED) {
            noticeMs.push_back(n.streamMs);
        }
    }
    ASSERT_FALSE(noticeMs.empty());
    // The payload up to the first notice holds the limit (less what the file's
    // headers and index add), the payload before it does not.
    int64_t bytesThrough = 0;
    int64_t bytesBefore = 0;
    for (const auto& chunk : source.Chunks()) {
        const int64_t ms = chunk.start / 10000;
        bytesThrough += ms <= noticeMs.front() ? chunk.size : 0;
        bytesBefore += ms < noticeMs.front() ? chunk.size : 0;
    }
    EXPECT_GE(bytesThrough + 64 * 1024, int64_t{kLimitKiB} * 1024) << "notified before the limit";
    EXPECT_LT(bytesBefore, int64_t{kLimitKiB} * 1024) << "notified late";
    // One notice per data chunk from that one on, in delivery order.
    std::vector<int64_t> expected;
    for (const auto& chunk : source.Chunks()) {
        if (!chunk.raw && chunk.start / 10000 >= noticeMs.front()) {
            expected.push_back(chunk.start / 10000);
        }
    }
    EXPECT_EQ(noticeMs, expected);
    // Everything was recorded.
    EXPECT_EQ(DecodeProblems(Path("out.avi")), "");
    EXPECT_EQ(VideoSeconds(Path("out.avi")).size(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Streams, SizeLimit, ::testing::Values(WORD{0}, WORD{2}),
                         [](const ::testing::TestParamInfo<WORD>& info) {
                             return info.param == 0 ? std::string("VideoOnly") : std::string("WithSound");
                         });

}  // namespace
