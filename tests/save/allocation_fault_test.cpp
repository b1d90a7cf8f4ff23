// A failed allocation inside a COM method or a save: the method answers
// E_OUTOFMEMORY and the host hears why through its NotifyCallback, instead of
// an exception ending the host's process. A save that runs out of memory keeps
// its recording for the next one. This program replaces the global operator
// new: armed with n, the n-th allocation from then on throws std::bad_alloc,
// and, where memory stays short, every allocation after it too.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "cut/IZCutFileWriterFilter.h"
#include "cut/IZFileWriterFilterTest.h"
#include "model/StringConversion.h"
#include "platform/file.h"
#include "save/SaveFixture.h"

namespace {

std::atomic<long> g_failAt{0};          // 0: off
std::atomic<bool> g_failOnward{false};  // the failure lasts
std::atomic<bool> g_failing{false};     // a lasting failure has begun

void* Allocate(std::size_t size) {
    if (g_failing.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    if (g_failAt.load(std::memory_order_relaxed) > 0 && g_failAt.fetch_sub(1) == 1) {
        g_failing = g_failOnward.load();
        throw std::bad_alloc();
    }
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace SaveTest;

struct BoundaryCase {
    const char* name;
    // The call, made with the next allocation failing.
    std::function<HRESULT(IZFileWriterFilter* host, BSTR longPath)> call;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
    *os << c.name;
}

class AllocationFault : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        // Room enough that the host's callback needs no memory while it is short.
        notified_.reserve(1 << 16);
        host_->SetNotifyCallback(&AllocationFault::OnNotify, this);
    }
    void TearDown() override {
        Disarm();
        SaveFixture::TearDown();
    }
    static void Arm(long failAt, bool onward) {
        g_failOnward = onward;
        g_failAt = failAt;
    }
    // The allocations not yet made of those armed for.
    static long Disarm() {
        const long left = g_failAt.exchange(0);
        g_failing = false;
        g_failOnward = false;
        return left;
    }
    // A host's callback: it must not throw into the filter either.
    static HRESULT OnNotify(int32_t, HRESULT, BSTR message, void* context) {
        auto* self = static_cast<AllocationFault*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        for (UINT i = 0; message != nullptr && i < SysStringLen(message); ++i) {
            if (self->notified_.size() < self->notified_.capacity()) {
                self->notified_ += static_cast<char>(message[i]);
            }
        }
        return S_OK;
    }
    // Made while memory is plentiful; the room stays for the next notices.
    std::string TakeNotified() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string taken = notified_;
        notified_.clear();
        return taken;
    }

    std::string notified_;
};

class ComMethod : public AllocationFault, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(ComMethod, AnswersOutOfMemoryAndTellsTheHost) {
    const BoundaryCase& c = GetParam();
    // Long enough that converting it allocates.
    BSTR path = AnsiToBstr(Path("a-name-long-enough-to-be-allocated.avi"));
    Arm(1, false);
    const HRESULT result = c.call(host_, path);
    SysFreeString(path);
    ASSERT_EQ(Disarm(), 0) << "the call allocated nothing";
    EXPECT_EQ(result, E_OUTOFMEMORY);
    EXPECT_NE(TakeNotified().find("Not enough memory"), std::string::npos);
}

template <class Interface>
Interface* Query(IUnknown* identity, REFIID iid) {
    Interface* out = nullptr;
    EXPECT_EQ(identity->QueryInterface(iid, reinterpret_cast<void**>(&out)), S_OK);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ComMethod,
                         ::testing::Values(BoundaryCase{"StartRecording",
                                                        [](IZFileWriterFilter* host, BSTR path) {
                                                            const HRESULT hr = host->StartRecording(path);
                                                            return hr;
                                                        }},
                                           BoundaryCase{"SetCutSourceFile",
                                                        [](IZFileWriterFilter* host, BSTR path) {
                                                            auto* cut = Query<IZCutFileWriterFilter>(
                                                                host, IID_IZCutFileWriterFilter);
                                                            const HRESULT hr = cut->SetCutSourceFile(path);
                                                            cut->Release();
                                                            return hr;
                                                        }},
                                           BoundaryCase{"ReadSampleCount",
                                                        [](IZFileWriterFilter* host, BSTR path) {
                                                            auto* test = Query<IZFileWriterFilterTest>(
                                                                host, IID_IZFileWriterFilterTest);
                                                            LONG stream = 0;
                                                            LONG count = 0;
                                                            const HRESULT hr =
                                                                test->ReadSampleCount(path, &stream, &count);
                                                            test->Release();
                                                            return hr;
                                                        }},
                                           BoundaryCase{"ReadAllMeasureValues",
                                                        [](IZFileWriterFilter* host, BSTR path) {
                                                            auto* test = Query<IZFileWriterFilterTest>(
                                                                host, IID_IZFileWriterFilterTest);
                                                            std::list<int64_t> values;
                                                            const HRESULT hr =
                                                                test->ReadAllMeasureValues(path, &values);
                                                            test->Release();
                                                            return hr;
                                                        }}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) { return info.param.name; });

// The save, over every one of its allocations: whichever fails, and whether
// memory comes back at once or stays short for the rest of the save, the
// process goes on (cleanup in destructors throws nothing). The save writes
// the file whole all the same; or it fails as out of memory and the recording
// stays first in line with its files, and the next save writes it whole; or
// the file is whole but its measured frame rate could not be written, or its
// report could not be made, which the save answers as a failure. No temporary file is left
// unless the host was told one may be.
class SaveSweep : public AllocationFault, public ::testing::WithParamInterface<bool> {
protected:
    void Record(const std::string& name) {
        auto session = Make(name);
        FeedVideo(session.get(), kSecond, 50);
        session->StartNewSegment(SampleSettings());  // two segments: the save copies
        FeedVideo(session.get(), 3 * kSecond, 50);
        Finish(std::move(session));
        ASSERT_FALSE(TemporaryFiles().empty());
    }
    // The allocations a whole save makes.
    long AllocationsOfOneSave() {
        Record("count.avi");
        constexpr long kMany = 1'000'000'000;
        double fps = -1.0;
        Arm(kMany, false);
        EXPECT_EQ(host_->Save(&fps, 0), S_OK);
        return kMany - Disarm();
    }
};

TEST_P(SaveSweep, RunsOutOfMemoryAnywhereAndKeepsTheRecording) {
    const bool onward = GetParam();
    const long total = AllocationsOfOneSave();
    ASSERT_GT(total, 50);
    for (long failAt = 1; failAt <= total + 10; ++failAt) {
        SCOPED_TRACE(failAt);
        char name[32];
        std::snprintf(name, sizeof name, "out%05ld.avi", failAt);
        Record(name);
        TakeNotified();

        double fps = -1.0;
        Arm(failAt, onward);
        const HRESULT first = host_->Save(&fps, 0);
        Disarm();
        filter_->DeliverErrorText(false, std::string());  // what waited for memory
        const std::string notice = TakeNotified();
        if (first != S_OK && filter_->FinishedRecordingCount() == 1) {
            // Out of memory, in the module's words or the AVI library's.
            EXPECT_TRUE(first == E_OUTOFMEMORY || first == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY))
                << std::hex << first;
            if (!onward) {
                EXPECT_NE(notice.find(Path(name)), std::string::npos) << notice;
            }
            EXPECT_EQ(host_->IsSaving(), S_FALSE);
            EXPECT_EQ(host_->Save(&fps, 0), S_OK);
        } else if (first != S_OK) {
            // Where memory stays short, the report after a finished save
            // runs out as well.
            EXPECT_TRUE(first == E_FAIL || (onward && first == E_OUTOFMEMORY)) << std::hex << first;
            if (!onward) {
                EXPECT_NE(notice.find("frame rate could not be written into \"" + Path(name)),
                          std::string::npos)
                    << notice;
            }
        }
        EXPECT_EQ(ReadStream(Path(name), 0).size(), 100u) << std::hex << first << " " << notice;
        EXPECT_EQ(filter_->FinishedRecordingCount(), 0u);
        if (!TemporaryFiles().empty() && notice.find("could not be deleted") != std::string::npos) {
            // Kept in the filter's list: the next save deletes it.
            EXPECT_EQ(host_->Save(&fps, 0), E_FAIL);  // nothing to save
        }
        if (!TemporaryFiles().empty()) {
            EXPECT_NE(notice.find("may be left"), std::string::npos)
                << notice << ::testing::PrintToString(TemporaryFiles());
            for (const std::string& left : TemporaryFiles()) {
                Platform::RemoveFile(Path(left));
            }
        }
        if (HasFailure()) {
            break;  // one case tells it; the rest would repeat it
        }
    }
}

// Memory runs out for good in a save while the host queues another
// recording behind it: the failed recording goes back to the front, before
// the newer one, without an allocation, and both are saved later in order.
TEST_F(SaveSweep, PutsTheRecordingBackAheadOfOneQueuedDuringTheSave) {
    Record("first.avi");
    auto second = Make("second.avi");
    FeedVideo(second.get(), kSecond, 50);
    second->CloseAllSegments();
    second->SetPending(false);
    bool armed = false;
    onProgress_ = [&](uint32_t, uint32_t) {
        if (!armed) {
            armed = true;
            filter_->QueueFinishedRecording(std::move(second));
            Arm(1, true);
        }
    };
    double fps = -1.0;
    EXPECT_EQ(host_->Save(&fps, 0), E_OUTOFMEMORY);
    Disarm();
    onProgress_ = nullptr;
    ASSERT_TRUE(armed);
    ASSERT_EQ(filter_->FinishedRecordingCount(), 2u);
    EXPECT_EQ(filter_->FinishedRecording(0)->Path(), Path("first.avi"));
    EXPECT_EQ(filter_->FinishedRecording(1)->Path(), Path("second.avi"));
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    EXPECT_EQ(host_->Save(&fps, 0), S_OK);
    EXPECT_EQ(ReadStream(Path("first.avi"), 0).size(), 100u);
    EXPECT_EQ(ReadStream(Path("second.avi"), 0).size(), 50u);
    EXPECT_TRUE(TemporaryFiles().empty()) << ::testing::PrintToString(TemporaryFiles());
}

// The cut and the read-back over every one of their allocations, which
// fail in turn: the call succeeds whole, or answers E_OUTOFMEMORY and tells
// why, or (a file the AVI library could not open for want of memory) fails as
// such a file does and tells it. No file stays open: the cut's destination is closed as far as it
// got, nobody holds it for writing and no handle leaks (the sanitizer's leak
// check). A PrepareCut cut short leaves no half-made cut to execute.
class ReadSweep : public SaveSweep {
protected:
    void SetUp() override {
        SaveSweep::SetUp();
        Record("source.avi");
        double fps = -1.0;
        ASSERT_EQ(host_->Save(&fps, 0), S_OK);
        cut_ = Query<IZCutFileWriterFilter>(host_, IID_IZCutFileWriterFilter);
        readBack_ = Query<IZFileWriterFilterTest>(host_, IID_IZFileWriterFilterTest);
        source_ = AnsiToBstr(Path("source.avi"));
        destination_ = AnsiToBstr(Path("cut.avi"));
        ASSERT_EQ(cut_->SetCutSourceFile(source_), S_OK);
        ASSERT_EQ(cut_->SetCutDestinationFile(destination_), S_OK);
    }
    void TearDown() override {
        SysFreeString(source_);
        SysFreeString(destination_);
        if (cut_ != nullptr) {
            cut_->Release();
        }
        if (readBack_ != nullptr) {
            readBack_->Release();
        }
        SaveSweep::TearDown();
    }
    static HRESULT Prepare(IZCutFileWriterFilter* cut) {
        const LONGLONG start = 3 * kSecond / 2;
        const LONGLONG stop = 7 * kSecond / 2;
        return cut->PrepareCut(&start, &stop, 0);
    }
    // Runs call with each of its allocations failing in turn; check looks at
    // each outcome. The number of allocations of one whole call comes first.
    void Sweep(const std::function<void()>& before, const std::function<HRESULT()>& call,
               const std::function<void(HRESULT, const std::string& notice)>& check) {
        constexpr long kMany = 1'000'000'000;
        before();
        Arm(kMany, false);
        const HRESULT whole = call();
        const long total = kMany - Disarm();
        ASSERT_EQ(whole, S_OK);
        ASSERT_GT(total, 0);
        check(whole, std::string());
        for (long failAt = 1; failAt <= total; ++failAt) {
            SCOPED_TRACE(failAt);
            before();
            TakeNotified();
            Arm(failAt, false);
            const HRESULT result = call();
            Disarm();
            const std::string notice = TakeNotified();
            if (result == E_OUTOFMEMORY) {
                EXPECT_NE(notice.find("Not enough memory"), std::string::npos) << notice;
            } else if (result != S_OK) {
                EXPECT_EQ(result, E_FAIL);
                EXPECT_NE(notice.find("could not be opened"), std::string::npos) << notice;
            }
            check(result, notice);
            if (HasFailure()) {
                break;  // one case tells it; the rest would repeat it
            }
        }
    }
    size_t CutFrames() { return ReadStream(Path("cut.avi"), 0).size(); }

    // A filter of its own, which no earlier preparation has left anything in;
    // its notices go where the fixture's go.
    class OwnFilter {
    public:
        OwnFilter(ReadSweep* sweep, BSTR source, BSTR destination) {
            HRESULT hr = S_OK;
            app_ = static_cast<ZFileWriterApp*>(CreateFileWriterApp(nullptr, &hr));
            app_->NonDelegatingAddRef();
            EXPECT_EQ(
                app_->NonDelegatingQueryInterface(IID_IZFileWriterFilter, reinterpret_cast<void**>(&host_)),
                S_OK);
            host_->SetNotifyCallback(&AllocationFault::OnNotify, sweep);
            cut = Query<IZCutFileWriterFilter>(host_, IID_IZCutFileWriterFilter);
            EXPECT_EQ(cut->SetCutSourceFile(source), S_OK);
            EXPECT_EQ(cut->SetCutDestinationFile(destination), S_OK);
        }
        ~OwnFilter() {
            cut->Release();
            host_->Release();
            app_->NonDelegatingRelease();
        }
        OwnFilter(const OwnFilter&) = delete;
        OwnFilter& operator=(const OwnFilter&) = delete;

        IZCutFileWriterFilter* cut = nullptr;

    private:
        ZFileWriterApp* app_ = nullptr;
        IZFileWriterFilter* host_ = nullptr;
    };

    IZCutFileWriterFilter* cut_ = nullptr;
    IZFileWriterFilterTest* readBack_ = nullptr;
    BSTR source_ = nullptr;
    BSTR destination_ = nullptr;
};

TEST_F(ReadSweep, ReadAllMeasureValues) {
    Sweep([] {},
          [&] {
              std::list<int64_t> values;
              const HRESULT hr = readBack_->ReadAllMeasureValues(source_, &values);
              EXPECT_TRUE(hr != S_OK || values.size() == 100u) << values.size();
              return hr;
          },
          [](HRESULT, const std::string&) {});
}

TEST_F(ReadSweep, PrepareCut) {
    ASSERT_EQ(Prepare(cut_), S_OK);
    ASSERT_EQ(cut_->ExecuteCut(), S_OK);
    const size_t whole = CutFrames();
    ASSERT_GT(whole, 0u);
    std::unique_ptr<OwnFilter> own;
    Sweep([&] { own = std::make_unique<OwnFilter>(this, source_, destination_); },
          [&] { return Prepare(own->cut); },
          [&](HRESULT, const std::string&) {
              // What is prepared is all of it.
              if (own->cut->IsCutPrepared() == S_OK) {
                  Platform::RemoveFile(Path("cut.avi"));
                  ASSERT_EQ(own->cut->ExecuteCut(), S_OK);
                  EXPECT_EQ(CutFrames(), whole);
              }
          });
}

TEST_F(ReadSweep, ExecuteCut) {
    ASSERT_EQ(Prepare(cut_), S_OK);
    ASSERT_EQ(cut_->ExecuteCut(), S_OK);
    const size_t whole = CutFrames();
    Sweep([&] { Platform::RemoveFile(Path("cut.avi")); }, [&] { return cut_->ExecuteCut(); },
          [&](HRESULT result, const std::string& notice) {
              if (result == S_OK && notice.empty()) {
                  EXPECT_EQ(CutFrames(), whole);
              }
              if (Platform::PathTaken(Path("cut.avi"))) {
                  // Closed: nobody writes it any more.
                  Platform::File alone;
                  EXPECT_EQ(alone.Open(Path("cut.avi"), Platform::File::Mode::OpenReadAlone), ERROR_SUCCESS);
              }
          });
}

INSTANTIATE_TEST_SUITE_P(Memory, SaveSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "StaysShort" : "ComesBack";
                         });

}  // namespace
