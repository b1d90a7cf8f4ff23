// Thread stress: the streaming thread delivers a recording over and over
// while host threads make every kind of call in random order (triggers,
// pauses, switches, settings, saves on their own thread and on the caller's
// from either host thread, aborts, new recordings, cuts and read-back on the
// recording filter) and change the filter's state.
// A watchdog fails the run when no call returns for a long time: a deadlock.
// Run under ThreadSanitizer it also finds data races. ZFW_STRESS_SEED repeats
// one order of calls, ZFW_STRESS_ROUNDS runs longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "HostKit.h"
#include "clipstore/avi_test_util.h"
#include "cut/IZCutFileWriterFilter.h"
#include "cut/IZFileWriterFilterTest.h"
#include "module/ZFileWriterApp.h"

namespace {

using namespace HostKit;
namespace fs = std::filesystem;

constexpr int kDefaultRounds = 10'000;

int Rounds() {
    const char* given = std::getenv("ZFW_STRESS_ROUNDS");
    const long rounds = given != nullptr ? std::strtol(given, nullptr, 10) : 0;
    return rounds > 0 ? static_cast<int>(rounds) : kDefaultRounds;
}

ComPtr<IUnknown> MakeRecorder() {
    HRESULT hr = S_OK;
    CUnknown* object = CreateFileWriterApp(nullptr, &hr);
    void* unknown = nullptr;
    object->NonDelegatingQueryInterface(IID_IUnknown, &unknown);
    return ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
}

// Aborts with the last call named when nothing makes progress for a minute.
class Watchdog {
public:
    Watchdog() : thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        signal_.notify_one();
        thread_.join();
    }
    void Progress(const char* call) {
        last_.store(call);
        ++progress_;
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = progress_.load();
        while (!done_) {
            if (signal_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
                return;
            }
            const uint64_t now = progress_.load();
            if (now == seen) {
                std::fprintf(stderr, "thread stress: no call returned for 60 s (last: %s): deadlock\n",
                             last_.load());
                std::abort();
            }
            seen = now;
        }
    }
    std::atomic<uint64_t> progress_{0};
    std::atomic<const char*> last_{"none"};
    std::mutex mutex_;
    std::condition_variable signal_;
    bool done_ = false;
    std::thread thread_;
};

TEST(ThreadStress, StreamingHostCallsAndStateChangesInRandomInterleavings) {
    const std::string folder = AviTest::TmpDir("stress");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string cutSource = folder + "/cut-source.avi";
    {
        // A recording of this system's to cut and read back.
        SyntheticOptions small;
        small.width = 16;
        small.height = 8;
        small.frames = 10;
        SyntheticSource source(small);
        ComPtr<IUnknown> recorder = MakeRecorder();
        Rig rig(recorder.Get(), source);
        ASSERT_EQ(rig.Build(), S_OK);
        rig.Recorder()->SetRecordMode(0, 0, 0);
        ASSERT_EQ(rig.StartRecording(cutSource), S_OK);
        rig.Run();
        rig.Play();
        rig.Stop();
        double fps = 0;
        ASSERT_EQ(rig.Recorder()->Save(&fps, 0), S_OK);
    }

    SyntheticOptions options;
    options.width = 16;
    options.height = 8;
    options.frames = 25;
    options.audioChannels = 1;
    options.audioRate = 8000;
    SyntheticSource source(options);
    ComPtr<IUnknown> recorder = MakeRecorder();
    // The cut and read-back run on the filter that records.
    auto cut = recorder.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter);
    auto readBack = recorder.As<IZFileWriterFilterTest>(IID_IZFileWriterFilterTest);
    RigOptions rigOptions;
    rigOptions.clock = ClockMode::Unpaced;
    rigOptions.host.measureBaseNs = 1'000'000'000;
    auto rig = std::make_unique<Rig>(recorder.Get(), source, rigOptions);
    ASSERT_EQ(rig->Build(), S_OK);
    IZFileWriterFilter* filter = rig->Recorder();
    IBaseFilter* graphFilter = rig->RecorderFilter();
    filter->SetRecordMode(2, 0, 0);
    filter->SetRingBufferDuration(200'000'000);
    ASSERT_EQ(rig->StartRecording(folder + "/take0.avi"), S_OK);
    ASSERT_EQ(rig->Run(), S_OK);

    Watchdog watchdog;
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // How many of the heavier calls did their work, printed so a run that only
    // met refusals shows.
    std::atomic<int> saved{0}, cutDone{0}, readDone{0};
    std::thread streaming([&] {
        while (!done) {
            rig->Rewind();
            rig->Play();
            watchdog.Progress("Receive");
        }
    });

    // A new order of calls each run; ZFW_STRESS_SEED repeats one.
    const char* given = std::getenv("ZFW_STRESS_SEED");
    const unsigned base =
        given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    const int kRounds = Rounds();
    std::printf("thread stress: ZFW_STRESS_SEED=%u ZFW_STRESS_ROUNDS=%d\n", base, kRounds);
    auto hostThread = [&](unsigned seed) {
        std::mt19937 random(base + seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        while (rounds.fetch_add(1) < kRounds) {
            const std::string name = folder + "/take" + std::to_string(pick(4)) + ".avi";
            BSTR path = MakeBstr(name);
            double fps = 0;
            const char* call = "";
            switch (pick(16)) {
                case 0:
                case 1:
                    call = "Trigger";
                    filter->Trigger(pick(300), pick(300), pick(3) != 0);
                    break;
                case 2:
                    call = "PauseRecording";
                    filter->PauseRecording();
                    break;
                case 3:
                    call = "ResumeRecording";
                    filter->ResumeRecording();
                    break;
                case 4:
                    call = "PrepareNextRecording";
                    filter->PrepareNextRecording(path);
                    break;
                case 5:
                    call = "SwitchToNextRecording";
                    filter->SwitchToNextRecording();
                    break;
                case 6:
                    call = "StartRecording";
                    filter->StartRecording(path);
                    break;
                case 7: {
                    call = "settings";
                    filter->SetRecordMode(pick(3), pick(2), pick(2));
                    filter->SetRingBufferDuration(pick(3) * 100'000'000LL);
                    filter->SetSizeLimit(pick(2), pick(2), 50 + pick(200));
                    float rate = 0;
                    LONG count = 0;
                    filter->GetFrameRate(&rate);
                    filter->GetInsertedFrameCount(&count);
                    filter->GetDropLevel(&count);
                    break;
                }
                case 8:
                case 9:
                    // Either host thread saves on a thread of its own or on its own.
                    if (pick(2) == 0) {
                        call = "Save async";
                        saved += filter->Save(nullptr, 1) == S_OK ? 1 : 0;
                    } else {
                        call = "Save";
                        saved += filter->Save(&fps, 0) == S_OK ? 1 : 0;
                    }
                    break;
                case 10:
                    call = "AbortSave";
                    filter->AbortSave();
                    filter->IsSaving();
                    break;
                case 11:
                    call = "graph state";
                    switch (pick(3)) {
                        case 0:
                            graphFilter->Pause();
                            break;
                        case 1:
                            graphFilter->Run(0);
                            break;
                        default:
                            graphFilter->Stop();
                            break;
                    }
                    break;
                case 12: {
                    // One cut at a time: the cut's state belongs to the host thread that runs it.
                    if (seed != 1) {
                        break;
                    }
                    call = "cut";
                    // A file of this system's, or one a save of this filter may be writing.
                    BSTR from = MakeBstr(pick(2) == 0 ? cutSource : name);
                    BSTR to = MakeBstr(folder + "/cut" + std::to_string(seed) + ".avi");
                    cut->SetCutSourceFile(from);
                    cut->SetCutDestinationFile(to);
                    const LONGLONG start = 1'000'000'000, stop = 1'200'000'000;
                    if (cut->PrepareCut(&start, &stop, 0) == S_OK) {
                        double position = 0;
                        cut->GetCutPosition(&position, start, 0, 0);
                        cutDone += cut->ExecuteCut() == S_OK ? 1 : 0;
                    }
                    cut->IsCutPrepared();
                    SysFreeString(from);
                    SysFreeString(to);
                    break;
                }
                case 13: {
                    call = "read-back";
                    // A file of this system's, or one a save of this filter may be writing.
                    BSTR from = MakeBstr(pick(2) == 0 ? cutSource : name);
                    LONG stream = 0, count = 0;
                    readDone += readBack->ReadSampleCount(from, &stream, &count) == S_OK ? 1 : 0;
                    LONGLONG time = 0;
                    readBack->ReadMeasureValue(from, 0, 1, &time);
                    std::vector<char> sample(4096);
                    LONG size = static_cast<LONG>(sample.size());
                    readBack->ReadSample(from, sample.data(), &size, 0, pick(10), &time);
                    std::list<int64_t> values;
                    readBack->ReadAllMeasureValues(from, &values);
                    SysFreeString(from);
                    break;
                }
                default:
                    call = "yield";
                    std::this_thread::yield();
                    break;
            }
            SysFreeString(path);
            watchdog.Progress(call);
        }
    };
    std::thread hostA(hostThread, 1);
    std::thread hostB(hostThread, 2);
    hostA.join();
    hostB.join();
    done = true;
    graphFilter->Stop();  // the stream's next buffer is refused, so its replay ends soon
    streaming.join();
    // The host's callbacks must outlive every save thread.
    while (filter->IsSaving() == S_OK) {
        std::this_thread::yield();
    }
    filter->AbortSave();
    rig.reset();
    recorder.Reset();
    std::printf("thread stress: %d saves, %d cuts, %d read-backs succeeded\n", saved.load(), cutDone.load(),
                readDone.load());
    EXPECT_GE(rounds.load(), kRounds);
}

}  // namespace
