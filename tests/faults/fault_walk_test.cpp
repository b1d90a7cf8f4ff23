// Fault walk: a recording and its save in each record mode, run once to count
// its file operations, then once per operation with that one failing (and,
// in a second walk, every one after it too, as a disk that stays full). At
// every step the recorder neither crashes nor hangs, the host hears of the
// failure through its callbacks, and once the filter is released no
// temporary file is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostKit.h"
#include "clipstore/avi_test_util.h"
#include "module/ZFileWriterApp.h"
#include "platform/file_faults.h"

namespace {

using namespace HostKit;
namespace fs = std::filesystem;
namespace Faults = Platform::FileFaults;

struct Scenario {
    const char* name;
    LONG mode;
    bool direct;
    LONGLONG ringNs;
    bool trigger;
    bool next;  // a prepared next file that the trigger's end switches to
};

const Scenario kScenarios[] = {
    {"continuous", 0, false, -1, false, false},
    {"next_file", 1, false, 1'000'000'000, true, true},
    {"triggered", 2, false, 1'000'000'000, true, false},
    {"direct", 2, true, 0, true, false},
};

const DWORD kErrors[] = {ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_WRITE_FAULT};

// Aborts the process when one step takes longer than a recording of this size can.
class Watchdog {
public:
    explicit Watchdog(std::string what) : what_(std::move(what)), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        signal_.notify_one();
        thread_.join();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!signal_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
            std::fprintf(stderr, "fault walk: %s hangs\n", what_.c_str());
            std::abort();
        }
    }
    std::string what_;
    std::mutex mutex_;
    std::condition_variable signal_;
    bool done_ = false;
    std::thread thread_;
};

struct Outcome {
    HRESULT saved = E_FAIL;
    std::vector<std::string> errors;  // kind-1 texts
    std::vector<SaveDoneRecord> done;
    std::vector<std::string> leftovers;  // temporary files after release
    bool output = false;
    int frames = -1;         // video samples of the output, -1 when it does not open
    unsigned failed = 0;     // the operation that failed first
    unsigned failedAll = 0;  // every operation that failed
};

int VideoFrames(const std::string& path) {
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        return -1;
    }
    int count = -1;
    ClipStore::AVIGetSampleCount(file, 0, &count);
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    return count;
}

// Where the faults fall: while recording (the disk recovers before the
// save), or in the save alone (the recording was kept whole).
enum class Phase { Recording, Save };

class FaultWalk : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        SyntheticOptions options;
        options.width = 32;
        options.height = 16;
        options.frames = 75;  // 3 s at 25 fps
        options.audioChannels = 1;
        options.audioRate = 8000;
        source_ = std::make_unique<SyntheticSource>(options);
        folder_ = AviTest::TmpDir(std::string("faults/") + GetParam().name);
    }
    void TearDown() override { Faults::Disarm(); }

public:
    // A run without faults; Counted() then tells the operations of the phase.
    Outcome RunClean(Phase phase) { return Run(phase, 0, ERROR_SUCCESS, false); }
    Outcome RunFailing(Phase phase, uint64_t n, DWORD error, bool sticky) {
        return Run(phase, n, error, sticky);
    }
    uint64_t Counted() const { return counted_; }

protected:
    Outcome Run(Phase phase, uint64_t failAt, DWORD error, bool sticky) {
        const Scenario& s = GetParam();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        Outcome outcome;
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        void* unknown = nullptr;
        object->NonDelegatingQueryInterface(IID_IUnknown, &unknown);
        ComPtr<IUnknown> recorder(static_cast<IUnknown*>(unknown));
        const int recordings = s.next ? 2 : 1;
        {
            RigOptions options;
            options.host.measureBaseNs = 1'000'000'000;
            Rig rig(recorder.Get(), *source_, options);
            EXPECT_EQ(rig.Build(), S_OK);
            IZFileWriterFilter* filter = rig.Recorder();
            filter->SetRecordMode(s.mode, s.direct ? 1 : 0, 0);
            filter->SetRingBufferDuration(s.ringNs);
            if (phase == Phase::Recording) {
                Faults::Arm(failAt, error, Faults::All, sticky);
            }
            rig.StartRecording(folder_ + "/out.avi");
            Schedule schedule;
            schedule.At(0, Action::GraphRun());
            if (s.next) {
                schedule.At(100, Action::Prepare(folder_ + "/next.avi"));
            }
            if (s.trigger) {
                schedule.At(1500, Action::TriggerStart(500, 500));
            }
            rig.Play(schedule);
            rig.Stop();
            if (phase == Phase::Save) {
                Faults::Arm(failAt, error, Faults::All, sticky);
            }
            double fps = 0;
            outcome.saved = filter->Save(&fps, 0);
            for (int i = 1; i < recordings; ++i) {
                filter->Save(&fps, 0);
            }
            outcome.failed = Faults::FailedOperation();
            outcome.failedAll = Faults::FailedOperations();
            counted_ = Faults::Calls();
            Faults::Disarm();
            outcome.errors = rig.TheHost().ErrorTexts();
            outcome.done = rig.TheHost().SavesDone();
            // The fault has passed: what a failed save kept, the next one writes.
            if (outcome.failed != 0) {
                for (int i = 0; i < recordings; ++i) {
                    filter->Save(&fps, 0);
                }
            }
        }
        recorder.Reset();
        outcome.output = fs::exists(folder_ + "/out.avi");
        outcome.frames = VideoFrames(folder_ + "/out.avi");
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                outcome.leftovers.push_back(name);
            }
        }
        return outcome;
    }

    std::unique_ptr<SyntheticSource> source_;
    std::string folder_;
    uint64_t counted_ = 0;
};

// Runs the clean recording, then one step per file operation of the phase,
// once with the one failure and once with every operation from it on failing.
template <typename Check>
void Walk(FaultWalk& walk, Phase phase, const Check& check) {
    const Outcome clean = walk.RunClean(phase);
    ASSERT_EQ(clean.saved, S_OK);
    ASSERT_TRUE(clean.errors.empty()) << clean.errors.front();
    ASSERT_GT(clean.frames, 0);
    const uint64_t calls = walk.Counted();
    ASSERT_GT(calls, 0u);
    for (bool sticky : {false, true}) {
        for (uint64_t n = 1; n <= calls; ++n) {
            const DWORD error = kErrors[n % std::size(kErrors)];
            Outcome o;
            {
                Watchdog watchdog(std::string(walk.GetParam().name) + " at operation " + std::to_string(n));
                o = walk.RunFailing(phase, n, error, sticky);
            }
            SCOPED_TRACE(::testing::Message() << (phase == Phase::Save ? "save" : "recording")
                                              << " operation " << n << (sticky ? " and all after it" : "")
                                              << " failing with " << error << " (kind " << o.failed << ")");
            check(clean, o, n, sticky);
        }
    }
}

// The host hears of every failure that costs something, and once the fault
// has passed a save writes the output; no temporary file outlives the
// filter unless its removal failed (also after a disk that stayed full while
// recording: a direct temporary file its writes never reached goes too).
void CheckCommon(const Outcome& o, uint64_t n, bool sticky) {
    if ((o.failed & (Faults::Create | Faults::Write | Faults::Flush | Faults::Copy)) != 0) {
        EXPECT_TRUE(!o.errors.empty() || o.saved != S_OK) << "the host heard nothing of it";
    }
    // Only a disk that refuses everything from the first creation on leaves
    // nothing recorded to save.
    if (!(sticky && n == 1)) {
        EXPECT_TRUE(o.output) << "no output";
    }
    if ((o.failedAll & Faults::Delete) == 0) {
        EXPECT_TRUE(o.leftovers.empty())
            << o.leftovers.front() << " left; save " << std::hex << o.saved << ", " << o.errors.size()
            << " errors, first: " << (o.errors.empty() ? "" : o.errors.front());
    }
}

TEST_P(FaultWalk, EveryFileOperationWhileRecordingMayFail) {
    Walk(*this, Phase::Recording,
         [](const Outcome&, const Outcome& o, uint64_t n, bool sticky) { CheckCommon(o, n, sticky); });
}

// A save that fails keeps the recording: the next save writes all of it.
// A temporary file that cannot be read back (a failed open or read) fails
// the save as a failed write does: nothing of it is left out.
TEST_P(FaultWalk, EveryFileOperationOfTheSaveMayFail) {
    Walk(*this, Phase::Save, [](const Outcome& clean, const Outcome& o, uint64_t n, bool sticky) {
        CheckCommon(o, n, sticky);
        EXPECT_EQ(o.frames, clean.frames) << "frames lost";
    });
}

INSTANTIATE_TEST_SUITE_P(RecordModes, FaultWalk, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
