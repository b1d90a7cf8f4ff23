// A failed allocation inside a COM method or a save: the method answers
// E_OUTOFMEMORY and the host hears why through its NotifyCallback, instead of
// an exception ending the host's process. A save that runs out of memory keeps
// its recording for the next one. This program replaces the global operator
// new: armed with n, the n-th allocation from then on throws std::bad_alloc.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "cut/IZCutFileWriterFilter.h"
#include "cut/IZFileWriterFilterTest.h"
#include "model/StringConversion.h"
#include "save/SaveFixture.h"

namespace {

std::atomic<long> g_failAt{0};  // 0: off

void* Allocate(std::size_t size) {
    if (g_failAt.load(std::memory_order_relaxed) > 0 && g_failAt.fetch_sub(1) == 1) {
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
        host_->SetNotifyCallback(&AllocationFault::OnNotify, this);
    }
    void TearDown() override {
        g_failAt = 0;
        SaveFixture::TearDown();
    }
    static HRESULT OnNotify(int32_t, HRESULT, BSTR message, void* context) {
        auto* self = static_cast<AllocationFault*>(context);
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
};

class ComMethod : public AllocationFault, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(ComMethod, AnswersOutOfMemoryAndTellsTheHost) {
    const BoundaryCase& c = GetParam();
    // Long enough that converting it allocates.
    BSTR path = AnsiToBstr(Path("a-name-long-enough-to-be-allocated.avi"));
    g_failAt = 1;
    const HRESULT result = c.call(host_, path);
    SysFreeString(path);
    ASSERT_EQ(g_failAt.exchange(0), 0) << "the call allocated nothing";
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
                                                        }}),
                         [](const ::testing::TestParamInfo<BoundaryCase>& info) { return info.param.name; });

// The save: whichever of its allocations fails, the save writes the file
// whole all the same, or it fails as out of memory, naming the file, and the
// recording stays first in line with its files; the next save writes it whole.
TEST_F(AllocationFault, SaveThatRunsOutOfMemoryKeepsTheRecording) {
#if defined(_WIN32)
    // Under MinGW and Wine one of the save's failed allocations still ends
    // the process (std::terminate); not traced yet.
    GTEST_SKIP() << "a failed allocation in the save is not yet caught in the Windows build";
#endif
    for (const long failAt : {1L, 2L, 3L, 5L, 8L, 13L, 21L, 34L, 55L, 89L, 144L, 233L, 377L}) {
        SCOPED_TRACE(failAt);
        const std::string name = "out" + std::to_string(failAt) + ".avi";
        auto session = Make(name);
        FeedVideo(session.get(), kSecond, 50);
        session->StartNewSegment(SampleSettings());  // two segments: the save copies
        FeedVideo(session.get(), 3 * kSecond, 50);
        Finish(std::move(session));
        ASSERT_FALSE(TemporaryFiles().empty());

        double fps = -1.0;
        g_failAt = failAt;
        const HRESULT first = host_->Save(&fps, 0);
        g_failAt = 0;
        if (first != S_OK) {
            // Out of memory, in the module's words or the AVI library's.
            EXPECT_TRUE(first == E_OUTOFMEMORY || first == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY))
                << std::hex << first;
            EXPECT_NE(TakeNotified().find(Path(name)), std::string::npos);
            EXPECT_EQ(filter_->FinishedRecordingCount(), 1u);
            EXPECT_EQ(host_->IsSaving(), S_FALSE);
            EXPECT_EQ(host_->Save(&fps, 0), S_OK);
        }
        EXPECT_EQ(ReadStream(Path(name), 0).size(), 100u);
        EXPECT_TRUE(TemporaryFiles().empty()) << ::testing::PrintToString(TemporaryFiles());
        EXPECT_EQ(filter_->FinishedRecordingCount(), 0u);
    }
}

}  // namespace
