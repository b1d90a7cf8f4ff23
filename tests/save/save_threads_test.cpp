// A save on its own thread: AbortSave while it runs, and the filter's
// destruction, which waits for it.
#include <condition_variable>
#include <mutex>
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
            session->StartNewSegment(SampleSettings());
        }
        if (mode != 0) {
            session->MarkTrigger(SampleSettings(), false);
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

// ---- Abort ends the running save only ------------------------------------------------

// Three recordings, one request each, on a thread; the abort lands in the
// first save. The two behind it keep their files and their requests: the
// next Save writes both whole.
TEST_F(SaveThread, AbortSaveLeavesTheQueuedRecordingsAndTheirRequests) {
    for (int r = 0; r < 3; ++r) {
        auto session = Make("out" + std::to_string(r) + ".avi");
        session->StartNewSegment(SampleSettings());  // two segments: the save copies and reports progress
        FeedVideo(session.get(), kSecond, 20);
        session->StartNewSegment(SampleSettings());
        FeedVideo(session.get(), 2 * kSecond, 20);
        Finish(std::move(session));
    }
    std::atomic<bool> reached{false};
    onProgress_ = [&](uint32_t done, uint32_t) {
        if (done >= 5 && !reached.exchange(true)) {
            while (!filter_->IsSaveAborted()) {
                std::this_thread::yield();
            }
        }
    };
    for (int r = 0; r < 3; ++r) {
        ASSERT_EQ(host_->Save(nullptr, 1), S_OK);
    }
    while (!reached.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(host_->AbortSave(), S_OK);
    onProgress_ = nullptr;
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
    EXPECT_FALSE(Exists(Path("out0.avi")));
    EXPECT_EQ(filter_->FinishedRecordingCount(), 2u);

    // The two requests left and this one: two saves and an empty pass.
    double fps = 0.0;
    EXPECT_EQ(host_->Save(&fps, 0), E_FAIL);
    EXPECT_EQ(filter_->FinishedRecordingCount(), 0u);
    for (int r = 1; r < 3; ++r) {
        EXPECT_EQ(ReadStream(Path("out" + std::to_string(r) + ".avi"), 0).size(), 40u) << r;
    }
    EXPECT_TRUE(TemporaryFiles().empty());
}

// Record mode 2 sends no done notice for a cancelled save, but the next
// save's notice goes out: the cancel describes the latest save only.
TEST_F(SaveThread, ModeTwoNoticesTheSaveAfterAnAbortedOne) {
    host_->SetRecordMode(2, 0, 0);
    host_->SetRingBufferDuration(2 * kSecond);
    for (int r = 0; r < 2; ++r) {
        auto session = Make("out" + std::to_string(r) + ".avi");
        session->MarkTrigger(SampleSettings(), false);
        FeedVideo(session.get(), kSecond, 40);
        Finish(std::move(session));
    }
    std::atomic<bool> reached{false};
    onProgress_ = [&](uint32_t done, uint32_t) {
        if (done >= 5 && !reached.exchange(true)) {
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
    onProgress_ = nullptr;
    ASSERT_EQ(Done().size(), 1u);  // AbortSave's own
    ASSERT_EQ(host_->Save(nullptr, 1), S_OK);
    while (host_->IsSaving() == S_OK) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Done().size(), 2u);
    EXPECT_FALSE(Done()[1].aborted);
    EXPECT_EQ(ReadStream(Path("out1.avi"), 0).size(), 40u);
}

// ---- Concurrent requests ---------------------------------------------------------------

struct ConcurrentCase {
    const char* name;
    bool firstAsync;
    bool secondAsync;
};

void PrintTo(const ConcurrentCase& c, std::ostream* os) {
    *os << c.name;
}

class ConcurrentSaves : public SaveThread, public ::testing::WithParamInterface<ConcurrentCase> {};

// Lets the callers of one round go at once. Not std::barrier: the MinGW
// libstdc++ of the Windows build checks the phase before it takes the lock
// that its wake-up is sent without, so a caller can sleep through the wake-up
// for good (seen under Wine as both test threads blocked).
class StartGate {
public:
    explicit StartGate(int parties) : parties_(parties) {}
    void ArriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long round = round_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++round_;
            opened_.notify_all();
            return;
        }
        opened_.wait(lock, [&] { return round_ != round; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    const int parties_;
    int arrived_ = 0;
    long round_ = 0;
};

// Two host threads ask at once, again and again: one loop at a time, IsSaving
// holds until the last loop ends, and every recording is saved whole.
TEST_P(ConcurrentSaves, RunOneLoopAtATime) {
    const ConcurrentCase& c = GetParam();
    constexpr int kRounds = 4;
    for (int r = 0; r < 2 * kRounds; ++r) {
        auto session = Make("out" + std::to_string(r) + ".avi");
        session->StartNewSegment(SampleSettings());
        FeedVideo(session.get(), kSecond, 10);
        session->StartNewSegment(SampleSettings());
        FeedVideo(session.get(), 2 * kSecond, 10);
        Finish(std::move(session));
    }
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> notSaving{0};
    onProgress_ = [&](uint32_t, uint32_t) {
        if (inside.fetch_add(1) != 0) {
            ++overlaps;
        }
        if (host_->IsSaving() != S_OK) {
            ++notSaving;
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
    };
    StartGate start(2);
    auto caller = [&](bool async) {
        for (int round = 0; round < kRounds; ++round) {
            start.ArriveAndWait();
            double fps = 0.0;
            const HRESULT hr = host_->Save(async ? nullptr : &fps, async ? 1 : 0);
            EXPECT_TRUE(SUCCEEDED(hr) || hr == E_FAIL) << std::hex << hr;
        }
    };
    std::thread first(caller, c.firstAsync);
    std::thread second(caller, c.secondAsync);
    first.join();
    second.join();
    // The last asynchronous loop may still run: wait for it as a host does.
    while (host_->IsSaving() == S_OK) {
        std::this_thread::yield();
    }
    onProgress_ = nullptr;
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(notSaving.load(), 0);
    EXPECT_EQ(filter_->FinishedRecordingCount(), 0u);
    for (int r = 0; r < 2 * kRounds; ++r) {
        EXPECT_EQ(ReadStream(Path("out" + std::to_string(r) + ".avi"), 0).size(), 20u) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConcurrentSaves,
                         ::testing::Values(ConcurrentCase{"SyncSync", false, false},
                                           ConcurrentCase{"SyncAsync", false, true},
                                           ConcurrentCase{"AsyncAsync", true, true}),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                             return info.param.name;
                         });

// ---- Calls back into the filter from the save's callbacks --------------------------

struct CallbackCase {
    const char* name;
    bool async;
};

void PrintTo(const CallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class FromCallbacks : public SaveThread, public ::testing::WithParamInterface<CallbackCase> {};

// AbortSave from the progress callback returns at once and ends the save;
// the getters and IsSaving answer from it, while Run on another thread goes
// through.
TEST_P(FromCallbacks, AbortSaveAndGettersFromProgress) {
    auto session = Make();
    session->StartNewSegment(SampleSettings());
    FeedVideo(session.get(), kSecond, 20);
    session->StartNewSegment(SampleSettings());
    FeedVideo(session.get(), 2 * kSecond, 20);
    Finish(std::move(session));
    std::atomic<HRESULT> aborted{E_FAIL};
    std::atomic<int> calls{0};
    onProgress_ = [&](uint32_t done, uint32_t) {
        ++calls;
        float rate = 0;
        LONG level = 0;
        EXPECT_EQ(host_->GetFrameRate(&rate), S_OK);
        EXPECT_EQ(host_->GetDropLevel(&level), S_OK);
        EXPECT_EQ(host_->IsSaving(), S_OK);
        if (done >= 5 && aborted.load() == E_FAIL) {
            // Run takes saveLock: a callback must be made without it.
            std::thread run([&] { EXPECT_EQ(filter_->Run(0), S_OK); });
            run.join();
            aborted = host_->AbortSave();
        }
    };
    double fps = -1.0;
    const HRESULT result = host_->Save(&fps, GetParam().async ? 1 : 0);
    if (GetParam().async) {
        EXPECT_EQ(result, S_OK);
        while (host_->IsSaving() == S_OK) {
            std::this_thread::yield();
        }
    } else {
        EXPECT_EQ(result, S_FALSE);
    }
    onProgress_ = nullptr;
    EXPECT_EQ(aborted.load(), S_OK);
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
    EXPECT_FALSE(Exists(Path("out.avi")));
    EXPECT_FALSE(filter_->IsSaveAborted());
    // The save's notice (record mode 0) and the abort's.
    const auto done = Done();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].aborted && done[1].aborted);
    filter_->Stop();
}

// The host's last reference goes in SaveDoneCallback, on the save's own
// thread: the filter goes once the save has ended there, and nobody waits
// for their own thread.
TEST_P(FromCallbacks, LastReleaseFromSaveDone) {
    auto session = Make();
    FeedVideo(session.get(), kSecond, 20);
    Finish(std::move(session));
    static std::atomic<int> released{0};
    static IZFileWriterFilter* owner = nullptr;
    static ZFileWriterApp* app = nullptr;
    released = 0;
    owner = host_;
    app = app_;
    host_->SetSaveDoneCallback(
        [](bool, double, void*, bool, bool) -> HRESULT {
            owner->Release();
            app->NonDelegatingRelease();
            ++released;
            return S_OK;
        },
        nullptr);
    host_->SetProgressCallback(nullptr, nullptr);
    const LONG before = CBaseObject::ObjectsActive();
    // The fixture's references are the host's now.
    host_ = nullptr;
    app_ = nullptr;
    double fps = 0.0;
    ASSERT_EQ(owner->Save(&fps, GetParam().async ? 1 : 0), S_OK);
    while (released.load() == 0 || CBaseObject::ObjectsActive() >= before) {
        std::this_thread::yield();
    }
    EXPECT_EQ(ReadStream(Path("out.avi"), 0).size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Threads, FromCallbacks,
                         ::testing::Values(CallbackCase{"OnTheCallersThread", false},
                                           CallbackCase{"OnASaveThread", true}),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

}  // namespace
