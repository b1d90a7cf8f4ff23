// A save whose final file cannot be written whole: the write limit of the AVI
// library cuts the final file at points before, inside and at the end of its
// samples, in every record mode; or a temporary file cannot be read back (a
// failed open or read of the file layer). The save reports the failure,
// removes the partial output and keeps every temporary file as it was; the
// next save, once the fault has passed, writes the recording byte for byte as
// a save that never failed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "platform/file_faults.h"
#include "save/SaveFixture.h"

namespace {

using namespace SaveTest;

struct FailureCase {
    const char* name;
    int mode;
    int payload;   // bytes per video frame
    double cutAt;  // the write limit, as a share of the whole file's size
    int segments;  // record mode 0 writes by copy only with more than one
    // Instead of the write limit: the file layer's operations (FileFaults)
    // of which the readAt-th counted one in the save fails with ERROR_READ_FAULT.
    unsigned readFaults = 0;
    uint64_t readAt = 0;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveFailure : public SaveFixture, public ::testing::WithParamInterface<FailureCase> {
protected:
    // The callbacks share one context: the host's text is collected here.
    void SetUp() override {
        SaveFixture::SetUp();
        host_->SetNotifyCallback(&SaveFailure::OnNotify, this);
    }
    static HRESULT OnNotify(int32_t, HRESULT, BSTR message, void* context) {
        auto* self = static_cast<SaveFailure*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (UINT i = 0; message != nullptr && i < SysStringLen(message); ++i) {
            self->notified_ += static_cast<char>(message[i]);
        }
        return S_OK;
    }
    std::string TakeNotified() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(notified_, std::string());
    }
    std::string notified_;

    void TearDown() override {
        Platform::FileFaults::Disarm();
        ClipStore::Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);
        SaveFixture::TearDown();
    }

    // 2 s of ring-buffer content before the trigger (modes 1 and 2), then
    // 2 s per segment after it; a key frame every 10 frames.
    void Record(const std::string& name, const FailureCase& c) {
        auto session = Make(name);
        int64_t t = kSecond;
        auto feed = [&](int frames) {
            for (int i = 0; i < frames; ++i, t += 40 * kMs) {
                ASSERT_TRUE(Feed(session.get(), i % 10 == 0 ? kKey : kFrame, t, c.payload));
            }
        };
        if (c.mode != 0) {
            feed(50);
            session->MarkTrigger(SampleSettings(), false);
        }
        for (int s = 0; s < c.segments; ++s) {
            if (s > 0) {
                session->StartNewSegment(SampleSettings());
            }
            feed(50);
        }
        Finish(std::move(session));
    }

    // The recording's own split buffer, a copy of frames its segments hold,
    // goes as the save starts and leaves room; every other file must stay.
    std::map<std::string, uintmax_t> TemporarySizes() const {
        std::map<std::string, uintmax_t> sizes;
        for (const std::string& name : TemporaryFiles()) {
            if (name.find("SplitBuffer") == std::string::npos) {
                sizes[name] = std::filesystem::file_size(Path(name));
            }
        }
        return sizes;
    }

    static std::string Bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_P(SaveFailure, KeepsEverythingAndTheNextSaveWritesItAlike) {
    const FailureCase& c = GetParam();
    host_->SetRecordMode(c.mode, 0, 0);
    host_->SetRingBufferDuration(c.mode == 0 ? 0 : 3 * kSecond);
    filter_->GetMediaInfo()->maxSampleSize = c.payload;

    // The same recording saved without a limit, for comparison.
    Record("reference.avi", c);
    ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
    const std::string reference = Bytes(Path("reference.avi"));
    ASSERT_GT(reference.size(), 0u);
    ASSERT_TRUE(TemporaryFiles().empty());
    done_.clear();

    Record("out.avi", c);
    const auto before = TemporarySizes();
    ASSERT_FALSE(before.empty());
    const DWORD failure = c.readFaults != 0 ? static_cast<DWORD>(ERROR_READ_FAULT) : ERROR_DISK_FULL;
    if (c.readFaults != 0) {
        Platform::FileFaults::Arm(c.readAt, failure, c.readFaults);
    } else {
        ClipStore::Testing::SetWriteLimit(
            static_cast<uint64_t>(c.cutAt * static_cast<double>(reference.size())), failure);
    }
    double fps = -1.0;
    EXPECT_EQ(host_->Save(&fps, 0), HRESULT_FROM_WIN32(failure));
    if (c.readFaults != 0) {
        EXPECT_EQ(Platform::FileFaults::FailedOperation(),
                  c.readFaults & (Platform::FileFaults::Open | Platform::FileFaults::Read))
            << "the fault fell on no read";
        Platform::FileFaults::Disarm();
    }
    EXPECT_EQ(fps, 0.0);
    EXPECT_FALSE(Exists(Path("out.avi")));
    EXPECT_EQ(TemporarySizes(), before);
    EXPECT_EQ(filter_->FinishedRecordingCount(), 1u);
    EXPECT_EQ(host_->IsSaving(), S_FALSE);
    ASSERT_EQ(Done().size(), 1u);
    EXPECT_TRUE(Done()[0].aborted);
    EXPECT_EQ(Done()[0].fps, 0.0);
    const std::string text = TakeNotified();
    EXPECT_NE(text.find(Path("out.avi")), std::string::npos) << text;
    EXPECT_NE(text.find("(error " + std::to_string(failure) + ")"), std::string::npos) << text;

    ClipStore::Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    EXPECT_GT(fps, 0.0);
    EXPECT_TRUE(Bytes(Path("out.avi")) == reference) << "the repeated save differs from the reference";
    EXPECT_TRUE(TemporaryFiles().empty()) << ::testing::PrintToString(TemporaryFiles());
    ASSERT_EQ(Done().size(), 2u);
    EXPECT_FALSE(Done()[1].aborted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailure,
    ::testing::Values(
        FailureCase{"Mode0AtTheHeader", 0, 400, 0.001, 2}, FailureCase{"Mode0AtTheIndex", 0, 400, 0.98, 2},
        // Samples beyond the library's write buffer fail while they are added.
        FailureCase{"Mode0AmongTheSamples", 0, 60000, 0.5, 2},
        FailureCase{"Mode1AtTheHeader", 1, 400, 0.001, 1},
        FailureCase{"Mode1AmongThePreTriggerSamples", 1, 60000, 0.2, 1},
        FailureCase{"Mode1AtTheIndex", 1, 400, 0.98, 1},
        FailureCase{"Mode2AmongTheDirectSamples", 2, 60000, 0.8, 1},
        FailureCase{"Mode2InTheSecondSegment", 2, 60000, 0.9, 2},
        FailureCase{"Mode2AtTheIndex", 2, 400, 0.98, 1},
        // A temporary file that cannot be read back, on the copy paths and the reading ones.
        FailureCase{"Mode0DirectFileThatDoesNotOpen", 0, 400, 0, 2, Platform::FileFaults::Open, 1},
        FailureCase{"Mode0ReadOfADirectSample", 0, 400, 0, 2, Platform::FileFaults::Read, 40},
        FailureCase{"Mode1ReadOfThePreTriggerContent", 1, 400, 0, 1, Platform::FileFaults::Read, 3},
        FailureCase{"Mode2ReadOfALargeSample", 2, 60000, 0, 1, Platform::FileFaults::Read, 60}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The final file cannot be created at all (a folder stands at its path): the
// same failure, reported with the system's reason; once the path is free the
// next save writes the recording.
TEST_F(SaveFailure, FinalFileThatCannotBeCreated) {
    host_->SetRecordMode(1, 0, 0);
    host_->SetRingBufferDuration(3 * kSecond);
    Record("out.avi", FailureCase{"", 1, 400, 1.0, 1});
    const auto before = TemporarySizes();
    std::filesystem::create_directory(Path("out.avi"));
    const HRESULT failed = host_->Save(nullptr, 0);
    EXPECT_TRUE(FAILED(failed) && HRESULT_FACILITY(failed) == FACILITY_WIN32) << std::hex << failed;
    EXPECT_EQ(TemporarySizes(), before);
    EXPECT_NE(TakeNotified().find(Path("out.avi")), std::string::npos);
    std::filesystem::remove(Path("out.avi"));
    EXPECT_EQ(host_->Save(nullptr, 0), S_OK);
    EXPECT_EQ(ReadStream(Path("out.avi"), 0).size(), 100u);  // the whole ring buffer and 2 s after
    EXPECT_TRUE(TemporaryFiles().empty());
}

// The measured frame rate cannot be written into the saved file: the file
// cannot be opened again for update, or its changed headers cannot be written
// back. Every frame stays in the file at the rate it was written with, and the
// save fails with E_FAIL and says why, naming the file.
TEST_F(SaveFailure, MeasuredRateThatCannotBeWritten) {
    struct RateFault {
        const char* name;
        unsigned operation;  // the last counted call of it in the save fails
        bool codeTold;       // the system's code reaches the text (a header patch keeps none)
    };
    const RateFault faults[] = {{"OpenForUpdate", Platform::FileFaults::Open, true},
                                {"HeaderWriteBack", Platform::FileFaults::Write, false}};
    host_->SetRecordMode(0, 0, 0);
    // The calls a whole save makes of each operation; the rate is its last.
    const FailureCase shape{"", 0, 400, 1.0, 1};
    Record("reference.avi", shape);
    ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
    const size_t frames = ReadStream(Path("reference.avi"), 0).size();
    ASSERT_EQ(frames, 50u);
    std::map<unsigned, uint64_t> calls;
    for (const RateFault& f : faults) {
        Record("count.avi", shape);
        Platform::FileFaults::Arm(0, ERROR_SUCCESS, f.operation);
        ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
        calls[f.operation] = Platform::FileFaults::Calls();
        Platform::FileFaults::Disarm();
        ASSERT_GT(calls[f.operation], 0u) << f.name;
    }
    TakeNotified();
    for (const RateFault& f : faults) {
        SCOPED_TRACE(f.name);
        const std::string out = std::string(f.name) + ".avi";
        Record(out, shape);
        Platform::FileFaults::Arm(calls[f.operation], ERROR_ACCESS_DENIED, f.operation);
        double fps = -1.0;
        EXPECT_EQ(host_->Save(&fps, 0), E_FAIL);
        EXPECT_EQ(Platform::FileFaults::FailedOperation(), f.operation) << "the fault fell on nothing";
        Platform::FileFaults::Disarm();
        EXPECT_EQ(ReadStream(Path(out), 0).size(), frames);
        EXPECT_TRUE(TemporaryFiles().empty()) << ::testing::PrintToString(TemporaryFiles());
        const std::string text = TakeNotified();
        EXPECT_NE(text.find("frame rate"), std::string::npos) << text;
        EXPECT_NE(text.find(Path(out)), std::string::npos) << text;
        if (f.codeTold) {
            EXPECT_NE(text.find("(error " + std::to_string(ERROR_ACCESS_DENIED) + ")"), std::string::npos)
                << text;
        }
    }
}

}  // namespace

namespace {

// Progress runs from 0 to its total, never backwards, and reaches the total
// only as the save ends, in each record mode, with a lone renamed file as
// with copies.
class SaveProgress : public SaveFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SaveProgress, RisesToTheTotalOnlyAtTheEnd) {
    const FailureCase& c = GetParam();
    host_->SetRecordMode(c.mode, 0, 0);
    host_->SetRingBufferDuration(c.mode == 0 ? 0 : 3 * kSecond);
    auto session = Make();
    int64_t t = kSecond;
    if (c.mode != 0) {
        FeedVideo(session.get(), t, 100);  // 4 s waiting: more than the ring buffer keeps
        t += 100 * 40 * kMs;
        session->MarkTrigger(SampleSettings(), false);
    }
    for (int s = 0; s < c.segments; ++s) {
        if (s > 0) {
            session->StartNewSegment(SampleSettings());
        }
        FeedVideo(session.get(), t, 50);
        t += 50 * 40 * kMs;
    }
    Finish(std::move(session));
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    onProgress_ = [&](uint32_t done, uint32_t total) { seen.emplace_back(done, total); };
    ASSERT_EQ(host_->Save(nullptr, 0), S_OK);
    onProgress_ = nullptr;
    ASSERT_GE(seen.size(), 2u);
    const uint32_t total = seen.back().second;
    EXPECT_GT(total, 0u);
    EXPECT_EQ(seen.back().first, total);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, total) << i;
        if (i + 1 < seen.size()) {
            EXPECT_LT(seen[i].first, total) << i;
        }
        if (i > 0) {
            EXPECT_GE(seen[i].first, seen[i - 1].first) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveProgress,
                         ::testing::Values(FailureCase{"Mode0Renamed", 0, 400, 1, 1},
                                           FailureCase{"Mode0Copied", 0, 400, 1, 2},
                                           FailureCase{"Mode1", 1, 400, 1, 1},
                                           FailureCase{"Mode2TwoSegments", 2, 400, 1, 2}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
