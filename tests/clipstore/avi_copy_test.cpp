// Samples copied file to file (RBAVICopySample from a ring-buffer file,
// AVICopySample from an AVI) give the very bytes that reading each sample and
// adding it with AVIAddSample gives: payloads of every size class (in the
// writer's buffer, above its direct-write size, odd, across the ring's blocks,
// still in the ring's memory), RIFF boundaries, the default write buffers and
// the small ones of the test setting, a full disk midway. A read that fails
// is told with the system's code, never taken for the end.
#include <functional>
#include <tuple>

#include "clipstore/RingBufferFile.h"
#include "clipstore/avi_test_util.h"
#include "platform/clock.h"
#include "platform/file_faults.h"

namespace {

using namespace AviTest;

struct Item {
    int stream;
    WORD chunkType;
    int size;
};

// Video and audio interleaved, sizes from one byte to over two ring blocks;
// the small ones at the end stay in the ring file's memory.
const std::vector<Item>& Items() {
    static const std::vector<Item> items = {
        {0, ClipStore::kChunkKeyFrame, 4096},    {1, ClipStore::kChunkAudio, 1},
        {0, ClipStore::kChunkFrame, 300001},     {1, ClipStore::kChunkAudio, 70001},
        {0, ClipStore::kChunkFrame, 1048584},    {0, ClipStore::kChunkFrame, 0},
        {0, ClipStore::kChunkKeyFrame, 2097153}, {1, ClipStore::kChunkAudio, 262144},
        {0, ClipStore::kChunkFrame, 524287},     {1, ClipStore::kChunkAudio, 3},
        {0, ClipStore::kChunkFrame, 1000},
    };
    return items;
}

ClipStore::CAVIFile* NewAvi(const std::string& path) {
    ClipStore::CAVIFile* f = ClipStore::AVIFileCreate(path.c_str(), "");
    if (f != nullptr) {
        AddVideoStream(f, 0, VideoFormat());
        AddAudioStream(f, 1, AudioFormat());
    }
    return f;
}

// The RIFF size limit, and the write buffers' size (0: the defaults).
class AviCopy : public ::testing::TestWithParam<std::tuple<uint64_t, size_t>> {
protected:
    // No checkpoint falls between the two writers' samples: time stands still.
    void SetUp() override {
        Platform::SetClock(&clock_);
        const auto [riff, buffer] = GetParam();
        ClipStore::Testing::SetRiffSizeLimit(riff);
        ClipStore::Testing::SetWriteBufferSize(buffer);
        dir_ = TmpDir("clipstore_copy/" + std::to_string(riff) + "_" + std::to_string(buffer));
    }
    void TearDown() override { Platform::SetClock(nullptr); }
    std::string In(const char* name) const { return dir_ + "/" + name; }

    Platform::VirtualClock clock_;
    SeamGuard seams_;
    std::string dir_;
};

TEST_P(AviCopy, CopiedSamplesGiveTheBytesOfReadAndAdd) {
    ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileCreate(In("ring.tmp").c_str());
    ASSERT_NE(ring, nullptr);
    int number = 0;
    for (const Item& item : Items()) {
        ++number;
        const std::vector<uint8_t> data = Payload(item.stream, number, static_cast<size_t>(item.size));
        ASSERT_TRUE(ClipStore::RBAVIAddSample(ring, item.stream, data.data(), item.size, item.chunkType,
                                              number, number * 40'000'000LL));
    }

    // From the ring-buffer file: read and add, and copied.
    ClipStore::CAVIFile* read = NewAvi(In("read.avi"));
    ClipStore::CAVIFile* copied = NewAvi(In("copied.avi"));
    ASSERT_NE(read, nullptr);
    ASSERT_NE(copied, nullptr);
    std::vector<uint8_t> buffer(3 << 20);
    ASSERT_TRUE(ClipStore::RBAVISetFirstSample(ring, -1, false, nullptr));
    for (size_t i = 0; i < Items().size(); ++i) {
        int stream = 0;
        int size = static_cast<int>(buffer.size());
        WORD chunkType = 0;
        int64_t time = -1;
        int n = 0;
        ASSERT_TRUE(ClipStore::RBAVIGetSample(ring, &stream, buffer.data(), &size, &chunkType, &time, &n));
        DWORD error = 0;
        ASSERT_TRUE(ClipStore::AVIAddSample(read, stream, buffer.data(), size, chunkType, time, &error));
    }
    ASSERT_TRUE(ClipStore::RBAVISetFirstSample(ring, -1, false, nullptr));
    for (size_t i = 0; i < Items().size(); ++i) {
        int stream = -1;
        int size = -1;
        WORD chunkType = 0;
        int64_t time = -1;
        int n = 0;
        DWORD error = 0;
        ASSERT_TRUE(ClipStore::RBAVICopySample(ring, copied, &stream, &size, &chunkType, &time, &n, &error))
            << "sample " << i << " error " << error;
        EXPECT_EQ(stream, Items()[i].stream);
        EXPECT_EQ(size, Items()[i].size);
        EXPECT_EQ(chunkType, Items()[i].chunkType);
        EXPECT_EQ(n, static_cast<int>(i) + 1);
        EXPECT_EQ(time, (static_cast<int64_t>(i) + 1) * 40'000'000);
    }
    DWORD error = 0;
    EXPECT_FALSE(
        ClipStore::RBAVICopySample(ring, copied, nullptr, nullptr, nullptr, nullptr, nullptr, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));  // the end: nothing to read, nothing failed
    ClipStore::RBAVIFileClose(&ring);
    std::string message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&read, true, message)) << message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&copied, true, message)) << message;
    const std::vector<uint8_t> expected = ReadFile(In("read.avi"));
    ASSERT_EQ(ReadFile(In("copied.avi")), expected);

    // From that AVI on, sample by sample in file order: read and add, and copied.
    ClipStore::CAVIFile* source = ClipStore::AVIFileOpen(In("copied.avi").c_str(), false);
    ASSERT_NE(source, nullptr);
    ClipStore::CAVIFile* again = NewAvi(In("again_read.avi"));
    ClipStore::CAVIFile* copiedAgain = NewAvi(In("again_copied.avi"));
    int perStream[2] = {0, 0};
    for (const Item& item : Items()) {
        const int n = ++perStream[item.stream];
        int size = static_cast<int>(buffer.size());
        int64_t time = -1;
        ASSERT_TRUE(ClipStore::AVIGetSample(source, item.stream, n, buffer.data(), &size, nullptr, &time));
        ASSERT_TRUE(ClipStore::AVIAddSample(again, item.stream, buffer.data() + 8, size - 8, item.chunkType,
                                            time, &error));
        int copiedSize = -1;
        int64_t copiedTime = -1;
        ASSERT_TRUE(ClipStore::AVICopySample(copiedAgain, item.stream, item.chunkType, source, item.stream, n,
                                             &copiedSize, &copiedTime, &error))
            << "error " << error;
        EXPECT_EQ(copiedSize, item.size);
        EXPECT_EQ(copiedTime, time);
    }
    // Past the end: nothing read, nothing added, no failure.
    EXPECT_FALSE(ClipStore::AVICopySample(copiedAgain, 0, ClipStore::kChunkFrame, source, 0, perStream[0] + 1,
                                          nullptr, nullptr, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(ClipStore::AVIFileClose(&source, false, message));
    ASSERT_TRUE(ClipStore::AVIFileClose(&again, true, message)) << message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&copiedAgain, true, message)) << message;
    EXPECT_EQ(ReadFile(In("again_copied.avi")), ReadFile(In("again_read.avi")));
    EXPECT_EQ(ReadFile(In("again_copied.avi")), expected);
}

// A file written with small write buffers holds the very bytes of one written
// with the default ones, ring-buffer file and AVI alike; behind the items, a
// run of frames from 5 to 44 KiB fills a small buffer again and again.
TEST_P(AviCopy, SmallWriteBuffersWriteTheBytesOfTheDefaultOnes) {
    std::vector<Item> items = Items();
    for (int i = 0; i < 40; ++i) {
        items.push_back({0, ClipStore::kChunkFrame, 5000 + i * 997});
    }
    auto write = [&](const std::string& name) {
        ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileCreate(In((name + ".tmp").c_str()).c_str());
        ClipStore::CAVIFile* avi = NewAvi(In((name + ".avi").c_str()));
        ASSERT_NE(ring, nullptr);
        ASSERT_NE(avi, nullptr);
        int number = 0;
        for (const Item& item : items) {
            ++number;
            const std::vector<uint8_t> data = Payload(item.stream, number, static_cast<size_t>(item.size));
            ASSERT_TRUE(ClipStore::RBAVIAddSample(ring, item.stream, data.data(), item.size, item.chunkType,
                                                  number, number * 40'000'000LL));
            DWORD error = 0;
            ASSERT_TRUE(ClipStore::AVIAddSample(avi, item.stream, data.data(), item.size, item.chunkType,
                                                number * 40'000'000LL, &error));
        }
        ClipStore::RBAVIFileClose(&ring);
        std::string message;
        ASSERT_TRUE(ClipStore::AVIFileClose(&avi, true, message)) << message;
    };
    write("set");
    ClipStore::Testing::SetWriteBufferSize(0);
    write("default");
    EXPECT_EQ(ReadFile(In("set.tmp")), ReadFile(In("default.tmp")));
    EXPECT_EQ(ReadFile(In("set.avi")), ReadFile(In("default.avi")));
}

// One RIFF of 1 GiB, and RIFFs of 1 MiB that the larger samples cross; the
// default write buffers, and the smallest the test setting gives.
INSTANTIATE_TEST_SUITE_P(RiffSizes, AviCopy,
                         ::testing::Combine(::testing::Values(1ull << 30, 1ull << 20),
                                            ::testing::Values(size_t{0}, size_t{64} << 10)));

TEST(AviCopyDiskFull, ACopyCutShortFailsAndKeepsTheSamplesBefore) {
    SeamGuard seams;
    Platform::VirtualClock clock;
    Platform::SetClock(&clock);
    // A failed assertion returns early: the clock must not outlive its install.
    struct ClockGuard {
        ~ClockGuard() { Platform::SetClock(nullptr); }
    } clockGuard;
    const std::string dir = TmpDir("clipstore_copy/full");
    const std::string from = dir + "/from.avi";
    {
        ClipStore::CAVIFile* f = NewAvi(from);
        ASSERT_NE(f, nullptr);
        for (int n = 1; n <= 3; ++n) {
            const std::vector<uint8_t> data = Payload(0, n, 1 << 20);
            DWORD error = 0;
            ASSERT_TRUE(ClipStore::AVIAddSample(f, 0, data.data(), 1 << 20, ClipStore::kChunkKeyFrame, n * 40,
                                                &error));
        }
        std::string message;
        ASSERT_TRUE(ClipStore::AVIFileClose(&f, true, message)) << message;
    }
    // Room for the headers and one and a half samples: the second copy runs into the full disk.
    ClipStore::Testing::SetWriteLimit((3u << 20) / 2 + 64 * 1024, ERROR_DISK_FULL);
    ClipStore::CAVIFile* source = ClipStore::AVIFileOpen(from.c_str(), false);
    ClipStore::CAVIFile* to = NewAvi(dir + "/to.avi");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(to, nullptr);
    DWORD error = 0;
    EXPECT_TRUE(
        ClipStore::AVICopySample(to, 0, ClipStore::kChunkKeyFrame, source, 0, 1, nullptr, nullptr, &error));
    EXPECT_FALSE(
        ClipStore::AVICopySample(to, 0, ClipStore::kChunkKeyFrame, source, 0, 2, nullptr, nullptr, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));
    std::string message;
    EXPECT_FALSE(ClipStore::AVIFileClose(&to, true, message));
    (void)ClipStore::AVIFileClose(&source, false, message);
    Platform::SetClock(nullptr);

    ClipStore::Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);
    ClipStore::CAVIFile* kept = ClipStore::AVIFileOpen((dir + "/to.avi").c_str(), false);
    ASSERT_NE(kept, nullptr);
    int count = 0;
    ASSERT_TRUE(ClipStore::AVIGetSampleCount(kept, 0, &count));
    EXPECT_EQ(count, 1);
    std::vector<uint8_t> buffer((1 << 20) + 8);
    int size = static_cast<int>(buffer.size());
    int64_t time = -1;
    ASSERT_TRUE(ClipStore::AVIGetSample(kept, 0, 1, buffer.data(), &size, nullptr, &time));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 8, buffer.end()), Payload(0, 1, 1 << 20));
    EXPECT_EQ(time, 40);
    (void)ClipStore::AVIFileClose(&kept, false, message);
}

// Each way of reading a sample back, with the file layer's next read (or
// open) failing: false with the failure's code where the end would give
// ERROR_SUCCESS, and, where a position is kept, the same sample once the
// fault has passed.
TEST(AviCopyReadFault, AFailedReadIsToldAndNothingIsPassed) {
    namespace Faults = Platform::FileFaults;
    SeamGuard seams;
    const std::string dir = TmpDir("clipstore_copy/readfault");
    const int size = 5000;
    const std::vector<uint8_t> first = Payload(0, 1, size);
    ClipStore::CRBAVIFile* ring = ClipStore::RBAVIFileCreate((dir + "/ring.tmp").c_str());
    ClipStore::CAVIFile* avi = NewAvi(dir + "/source.avi");
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(avi, nullptr);
    ASSERT_TRUE(ClipStore::RBAVISetLabel(ring, "read faults\n"));  // a labelled file checkpoints
    DWORD error = 0;
    for (int n = 1; n <= 2; ++n) {
        const std::vector<uint8_t> data = Payload(0, n, size);
        ASSERT_TRUE(
            ClipStore::RBAVIAddSample(ring, 0, data.data(), size, ClipStore::kChunkKeyFrame, n, n * 40));
        ASSERT_TRUE(
            ClipStore::AVIAddSample(avi, 0, data.data(), size, ClipStore::kChunkKeyFrame, n * 40, &error));
    }
    ASSERT_TRUE(ClipStore::RBAVIFlush(ring));  // on disk, where reads can fail
    std::string message;
    ASSERT_TRUE(ClipStore::AVIFileClose(&avi, true, message)) << message;
    ClipStore::CAVIFile* source = ClipStore::AVIFileOpen((dir + "/source.avi").c_str(), false);
    ClipStore::CAVIFile* target = NewAvi(dir + "/target.avi");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(target, nullptr);
    std::vector<uint8_t> buffer(size + 8);

    // Opening the source reads its headers and index: both an open and a read can fail.
    const auto openSource = [&] {
        ClipStore::CAVIFile* f = ClipStore::AVIFileOpen((dir + "/source.avi").c_str(), false);
        const DWORD code = f == nullptr ? GetLastError() : static_cast<DWORD>(ERROR_SUCCESS);
        std::string closing;
        if (f != nullptr) {
            EXPECT_TRUE(ClipStore::AVIFileClose(&f, false, closing)) << closing;
        }
        return code;
    };
    struct Case {
        const char* name;
        unsigned operation;
        std::function<DWORD()> read;  // the code a failed read tells; ERROR_SUCCESS when it succeeded
    };
    const Case cases[] = {
        {"RBAVIGetSample", Faults::Read,
         [&] {
             int got = static_cast<int>(buffer.size());
             return ClipStore::RBAVIGetSample(ring, nullptr, buffer.data(), &got, nullptr, nullptr, nullptr)
                        ? static_cast<DWORD>(ERROR_SUCCESS)
                        : GetLastError();
         }},
        {"RBAVICopySample", Faults::Read,
         [&] {
             DWORD code = 0;
             return ClipStore::RBAVICopySample(ring, target, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               &code)
                        ? static_cast<DWORD>(ERROR_SUCCESS)
                        : code;
         }},
        {"AVIGetSample", Faults::Read,
         [&] {
             int got = static_cast<int>(buffer.size());
             return ClipStore::AVIGetSample(source, 0, 1, buffer.data(), &got, nullptr, nullptr)
                        ? static_cast<DWORD>(ERROR_SUCCESS)
                        : GetLastError();
         }},
        {"AVICopySample", Faults::Read,
         [&] {
             DWORD code = 0;
             return ClipStore::AVICopySample(target, 0, ClipStore::kChunkKeyFrame, source, 0, 1, nullptr,
                                             nullptr, &code)
                        ? static_cast<DWORD>(ERROR_SUCCESS)
                        : code;
         }},
        {"AVIFileOpen", Faults::Open, openSource},
        {"AVIFileOpen reading its headers", Faults::Read, openSource},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ClipStore::RBAVISetFirstSample(ring, -1, false, nullptr));
        Faults::Arm(1, ERROR_ACCESS_DENIED, c.operation);
        EXPECT_EQ(c.read(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(Faults::FailedOperation(), c.operation) << "the fault fell on no read";
        Faults::Disarm();
        EXPECT_EQ(c.read(), static_cast<DWORD>(ERROR_SUCCESS)) << "the fault has passed";
    }
    // The positioned reads stayed where the failure was: the first sample comes again.
    ASSERT_TRUE(ClipStore::RBAVISetFirstSample(ring, -1, false, nullptr));
    Faults::Arm(1, ERROR_ACCESS_DENIED, Faults::Read);
    int got = static_cast<int>(buffer.size());
    EXPECT_FALSE(ClipStore::RBAVIGetSample(ring, nullptr, buffer.data(), &got, nullptr, nullptr, nullptr));
    Faults::Disarm();
    got = static_cast<int>(buffer.size());
    int number = 0;
    ASSERT_TRUE(ClipStore::RBAVIGetSample(ring, nullptr, buffer.data(), &got, nullptr, nullptr, &number));
    EXPECT_EQ(number, 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), first);

    // What is not there is no failure.
    got = static_cast<int>(buffer.size());
    EXPECT_FALSE(ClipStore::AVIGetSample(source, 0, 3, buffer.data(), &got, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(ClipStore::AVICopySample(target, 0, ClipStore::kChunkKeyFrame, source, 0, 3, nullptr,
                                          nullptr, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    {
        std::FILE* junk = std::fopen((dir + "/junk.avi").c_str(), "wb");
        ASSERT_NE(junk, nullptr);
        std::fputs("no RIFF here", junk);
        std::fclose(junk);
    }
    EXPECT_EQ(ClipStore::AVIFileOpen((dir + "/junk.avi").c_str(), false), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));

    EXPECT_TRUE(ClipStore::AVIFileClose(&source, false, message)) << message;
    EXPECT_TRUE(ClipStore::AVIFileClose(&target, true, message)) << message;
    ClipStore::RBAVIFileClose(&ring);
}

}  // namespace
