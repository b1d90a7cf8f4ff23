// Run takes saveLock, which a save holds for its work but lets go while it
// calls the host: a save held inside its progress callback does not hold up
// Run (a host whose callback waits for its own graph thread would deadlock).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "live/LiveFixture.h"

namespace {

using namespace Live;

// Holds the save thread in its first progress report until let go.
struct SaveGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    static HRESULT OnProgress(uint32_t*, uint32_t*, void* context) {
        auto* gate = static_cast<SaveGate*>(context);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        return S_OK;
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
};

class RunWaits : public LiveFixture {};

TEST_F(RunWaits, RunIsNotHeldByASaveInItsCallback) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(StartRecording("saved.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    // Two segments, so that the save copies and reports progress.
    ASSERT_EQ(host_->Trigger(0, 0, 1), FW_S_FIRST_TRIGGER);
    for (int i = 0; i < 3; ++i) {
        host.delivered = i;
        ASSERT_EQ(Video(), S_OK);
    }
    ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    for (int i = 3; i < 6; ++i) {
        host.delivered = i;
        ASSERT_EQ(Video(), S_OK);
    }
    ASSERT_EQ(Current()->FinishedSegments().size(), 1u);
    ASSERT_EQ(Stop(), S_OK);
    ASSERT_EQ(filter_->FinishedCount(), 1u);

    SaveGate gate;
    // The save thread calls contextA's callbacks: only the gate's is set.
    ASSERT_EQ(host_->SetNotifyCallback(nullptr, nullptr), S_OK);
    ASSERT_EQ(host_->SetDurationCallback(nullptr, nullptr), S_OK);
    ASSERT_EQ(host_->SetSampleTimeCallback(nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(host_->SetProgressCallback(&SaveGate::OnProgress, &gate), S_OK);
    double fps = 0;
    ASSERT_EQ(host_->Save(&fps, 1), S_OK);
    ASSERT_TRUE(gate.WaitEntered()) << "the save reported no progress";

    std::future<HRESULT> run = std::async(std::launch::async, [&] { return Run(); });
    const bool returned = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "Run waited for a save held in the host's callback";
    EXPECT_EQ(host_->IsSaving(), S_OK);
    gate.Open();
    EXPECT_EQ(run.get(), S_OK);
    // The save goes on and ends once its callback returns.
    while (host_->IsSaving() == S_OK) {
        std::this_thread::yield();
    }
    EXPECT_EQ(filter_->FinishedCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(PathOf("saved.avi")));
}

}  // namespace
