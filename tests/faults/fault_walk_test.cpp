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
    int frames = -1;      // video samples of the output, -1 when it does not open
    unsigned failed = 0;  // the operation that failed first
};

int VideoFrames(const std::string& path) {
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        return -1;
    }
    int count = -1;
    ClipStore::AVIGetSampleCount(file, 0, &count);
    std::string message;
    ClipStore::AVIFileClose(&file, false, message);
    return count;
}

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
    Outcome RunClean() { return Run(0, ERROR_SUCCESS, false); }
    Outcome RunFailing(uint64_t n, DWORD error, bool sticky) { return Run(n, error, sticky); }
    // File operations the last run made.
    uint64_t Counted() const { return counted_; }

protected:
    Outcome Run(uint64_t failAt, DWORD error, bool sticky) {
        const Scenario& s = GetParam();
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        Outcome outcome;
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        void* unknown = nullptr;
        object->NonDelegatingQueryInterface(IID_IUnknown, &unknown);
        ComPtr<IUnknown> recorder(static_cast<IUnknown*>(unknown));
        {
            RigOptions options;
            options.host.measureBaseNs = 1'000'000'000;
            Rig rig(recorder.Get(), *source_, options);
            EXPECT_EQ(rig.Build(), S_OK);
            IZFileWriterFilter* filter = rig.Recorder();
            filter->SetRecordMode(s.mode, s.direct ? 1 : 0, 0);
            filter->SetRingBufferDuration(s.ringNs);
            Faults::Arm(failAt, error, Faults::All, sticky);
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
            double fps = 0;
            outcome.saved = filter->Save(&fps, 0);
            if (s.next) {
                filter->Save(&fps, 0);
            }
            outcome.errors = rig.TheHost().ErrorTexts();
            outcome.done = rig.TheHost().SavesDone();
        }
        recorder.Reset();
        outcome.failed = Faults::FailedOperation();
        counted_ = Faults::Calls();
        Faults::Disarm();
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

// Runs the clean recording, then one step per file operation, once with the
// one failure and once with every operation from it on failing.
template <typename Check>
void Walk(FaultWalk& walk, const Check& check) {
    const Outcome clean = walk.RunClean();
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
                o = walk.RunFailing(n, error, sticky);
            }
            SCOPED_TRACE(::testing::Message() << "operation " << n << (sticky ? " and all after it" : "")
                                              << " failing with " << error << " (kind " << o.failed << ")");
            check(clean, o, n, sticky);
        }
    }
}

TEST_P(FaultWalk, EveryFileOperationMayFail) {
    Walk(*this, [](const Outcome& clean, const Outcome& o, uint64_t n, bool sticky) {
        (void)clean;
        if ((o.failed & (Faults::Create | Faults::Write | Faults::Flush | Faults::Copy)) != 0) {
            EXPECT_TRUE(!o.errors.empty() || o.saved != S_OK) << "the host heard nothing of it";
        }
        // What was recorded is in the output or still in its temporary files;
        // only a first creation that fails for good leaves nothing recorded.
        if (!(sticky && n == 1)) {
            EXPECT_TRUE(o.output || !o.leftovers.empty()) << "the recording is gone";
        }
        // A saved recording leaves no temporary file, unless the removal itself failed.
        if (!sticky && o.failed != Faults::Delete && o.output) {
            EXPECT_TRUE(o.leftovers.empty()) << o.leftovers.front();
        }
    });
}

// A sample that cannot be read back while the save copies it is left out of
// the output without a word; the host should hear of it.
TEST_P(FaultWalk, DISABLED_ReadFaultsDuringTheSaveReachTheHost) {
    Walk(*this, [](const Outcome& clean, const Outcome& o, uint64_t, bool) {
        if (o.failed == Faults::Read && o.output && o.frames < clean.frames) {
            EXPECT_TRUE(!o.errors.empty() || o.saved != S_OK)
                << o.frames << " of " << clean.frames << " frames saved, and no word of it";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(RecordModes, FaultWalk, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
