// A save on its own thread: AbortSave while it runs, and the filter's
// destruction, which waits for it.
#include <thread>

#include "save/SaveFixture.h"

namespace {

using namespace SaveTest;

class SaveThread : public SaveFixture {};

// ---- Abort ---------------------------------------------------------------------------

class AbortDuringSave : public SaveThread, public ::testing::WithParamInterface<int> {};

// Three segments of 20 frames; the abort comes while the second is written.
// AbortSave returns once the thread has ended; nothing of the recording stays.
TEST_P(AbortDuringSave, SecondOfThreeSegments) {
    const int mode = GetParam();
    host_->SetRecordMode(mode, 0, 0);
    host_->SetRingBufferDuration(mode == 0 ? 0 : 2 * kSecond);
    auto session = Make();
    int64_t t = kSecond;
    for (int s = 0; s < 3; ++s) {
        if (s > 0) {
            session->StartNewSegment();
        }
        if (mode != 0) {
            session->MarkTrigger(false);
        }
        FeedVideo(session.get(), t, 20);
        t += 20 * 40 * kMs;
    }
    Finish(std::move(session));

    std::atomic<bool> reached{false};
    onProgress_ = [&](uint32_t done, uint32_t) {
        if (done >= 25 && !reached.load()) {
            reached.store(true);
            // Hold the save here until the abort is under way.
            while (!filter_->IsSaveAborted()) {
                std::this_thread::yield();
            }
        }
    };
    ASSERT_EQ(host_->Save(nullptr, 1), S_OK);
    while (!reached.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(host_->AbortSave(), S_OK);
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
    EXPECT_LT(maxDone_.load(), 41u);  // the third segment was not written
    EXPECT_FALSE(Exists(Path("out.avi")));
    EXPECT_TRUE(Files().empty());
    // The save's own notice goes out except in record mode 2; AbortSave's always.
    const auto done = Done();
    ASSERT_EQ(done.size(), mode == 2 ? 1u : 2u);
    for (const auto& notice : done) {
        EXPECT_TRUE(notice.aborted);
        EXPECT_EQ(notice.fps, 0.0);
    }
    onProgress_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Modes, AbortDuringSave, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "RecordMode" + std::to_string(info.param);
                         });

// The filter's destruction waits for a running save.
TEST_F(SaveThread, DestructionWaitsForTheSaveThread) {
    auto session = Make();
    FeedVideo(session.get(), kSecond, 50);
    Finish(std::move(session));
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    onProgress_ = [&](uint32_t, uint32_t) {
        started.store(true);
        while (!release.load()) {
            std::this_thread::yield();
        }
    };
    ASSERT_EQ(host_->Save(nullptr, 1), S_OK);
    while (!started.load()) {
        std::this_thread::yield();
    }
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        host_->Release();
        host_ = nullptr;
        app_->NonDelegatingRelease();
        app_ = nullptr;
        destroyed.store(true);
    });
    // The destroyer is blocked while the save holds; let it go and it ends.
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(destroyed.load());
    release.store(true);
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(ReadStream(Path("out.avi"), 0).size(), 50u);
}

}  // namespace
