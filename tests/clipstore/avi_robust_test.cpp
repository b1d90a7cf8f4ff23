// CAVIFile against bad files and failing disks: truncated files, lying sizes,
// indexes pointing past the end and garbage open as null or read as false;
// a write error comes back as its Win32 code and leaves a readable file.
#include <gtest/gtest.h>

#include <random>

#include "avi_test_util.h"
#include "clipstore/AviFileImpl.h"

using namespace ClipStore;
using namespace AviTest;

namespace {

// Touches everything a reader can ask of an opened file.
size_t ReadEverything(CAVIFile* f) {
    size_t good = 0;
    MainAVIHeader avih{};
    AVIGetMainHeader(f, &avih);
    std::vector<uint8_t> buf(256 * 1024);
    for (int s = 0; s < 3; ++s) {
        AVIStreamHeader h{};
        AVIGetStrlStreamHeader(f, s, &h);
        int size = 0;
        const BYTE* fmt = AVIGetStrlFormat(f, s, &size);
        if (fmt != nullptr && size >= 18) {
            volatile BYTE sink = fmt[size - 1];
            (void)sink;
        }
        int v[4];
        AVIGetVersionNumber(f, s, &v[0], &v[1], &v[2], &v[3]);
        int count = 0;
        if (!AVIGetSampleCount(f, s, &count)) {
            continue;
        }
        for (int n = 0; n <= count + 1; ++n) {
            int cap = static_cast<int>(buf.size());
            LONG flags = 0;
            int64_t time = 0;
            good += AVIGetSample(f, s, n, buf.data(), &cap, &flags, &time) ? 1 : 0;
            cap = 8;
            (void)AVIGetSample(f, s, n, buf.data(), &cap, &flags, &time);  // a short read: must not crash
            AVIGetMeasureValue(f, s, n, &time);
        }
    }
    return good;
}

class AviRobustTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A small OpenDML file with both streams: every structure appears.
        Testing::SetRiffSizeLimit(64 * 1024);
        source_ = dir_ + "/source.avi";
        CAVIFile* f = AVIFileCreate(source_.c_str(), "");
        ASSERT_NE(f, nullptr);
        AddVideoStream(f, 0, VideoFormat(16, 16));
        const uint8_t extra[2] = {1, 2};
        AddAudioStream(f, 1, AudioFormat(2), extra);
        for (int i = 1; i <= 60; ++i) {
            const std::vector<uint8_t> p = Payload(0, i, 3000 + static_cast<size_t>(i));
            ASSERT_TRUE(AVIAddSample(f, 0, p.data(), static_cast<int>(p.size()),
                                     i % 5 == 1 ? kChunkKeyFrame : kChunkFrame, i * 1000, nullptr));
            ASSERT_TRUE(AVIAddSample(f, 1, p.data(), 400, kChunkAudio, i * 1000 + 1, nullptr));
        }
        std::string message;
        ASSERT_TRUE(AVIFileClose(&f, true, message));
        Testing::SetRiffSizeLimit(1ull << 30);
        bytes_ = ReadFile(source_);
    }

    // Opens a variant of the file; it either fails or reads without harm.
    bool Probe(const std::vector<uint8_t>& variant, size_t* good = nullptr) {
        WriteFile(variant_, variant);
        CAVIFile* f = AVIFileOpen(variant_.c_str(), false);
        if (f == nullptr) {
            return false;
        }
        const size_t n = ReadEverything(f);
        if (good != nullptr) {
            *good = n;
        }
        std::string message;
        (void)AVIFileClose(&f, true, message);
        return true;
    }

    std::string dir_ = TmpDir("clipstore_robust");
    std::string source_;
    std::string variant_ = dir_ + "/variant.avi";
    std::vector<uint8_t> bytes_;
    SeamGuard seams_;
};

TEST_F(AviRobustTest, TruncatedFilesOpenAsNullOrReadWhatIsThere) {
    size_t good = 0;
    ASSERT_TRUE(Probe(bytes_, &good));
    EXPECT_EQ(good, 120u);
    // Every length inside the header, then steps through the data.
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 40000 && n < bytes_.size(); n += (n < 20000 ? 7 : 997)) {
        lengths.push_back(n);
    }
    for (size_t n = 40000; n < bytes_.size(); n += 4099) {
        lengths.push_back(n);
    }
    for (size_t n : lengths) {
        std::vector<uint8_t> cut(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
        size_t read = 0;
        if (Probe(cut, &read)) {
            EXPECT_LE(read, 120u) << n;
        }
    }
}

TEST_F(AviRobustTest, GarbageAndLyingSizesNeverReadOutOfBounds) {
    std::mt19937 rng(20261222);
    // Random byte flips over the whole file, denser in the headers.
    for (int round = 0; round < 600; ++round) {
        std::vector<uint8_t> v = bytes_;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < flips; ++k) {
            const size_t at = round % 2 == 0 ? rng() % std::min<size_t>(v.size(), 40000) : rng() % v.size();
            v[at] = static_cast<uint8_t>(rng());
        }
        Probe(v);
    }
    // Every size field and offset field of the known structures set to
    // extreme values.
    const char* ids[] = {"RIFF", "LIST", "avih", "strh", "strf", "indx",
                         "strn", "dmlh", "ix00", "ix01", "idx1", "JUNK"};
    const uint32_t values[] = {0, 1, 7, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0};
    for (const char* id : ids) {
        for (size_t at : Find(bytes_, id)) {
            for (uint32_t value : values) {
                for (size_t field : {4, 12, 16, 20, 24, 28}) {  // size, then counts and offsets behind it
                    if (at + field + 4 > bytes_.size()) {
                        continue;
                    }
                    std::vector<uint8_t> v = bytes_;
                    std::memcpy(v.data() + at + field, &value, 4);
                    Probe(v);
                }
            }
        }
    }
    // Pure garbage and near-empty files.
    for (size_t size : {0, 4, 12, 100, 5000}) {
        std::vector<uint8_t> g(size);
        for (uint8_t& b : g) {
            b = static_cast<uint8_t>(rng());
        }
        EXPECT_FALSE(Probe(g));
        if (size >= 12) {
            std::memcpy(g.data(),
                        "RIFF\xff\xff\xff\xff"
                        "AVI ",
                        12);
            Probe(g);
        }
    }
}

TEST_F(AviRobustTest, IndexEntriesPastTheEndReadAsFalse) {
    // Point the last idx1 entry and every ix00 entry's offset far beyond the file.
    std::vector<uint8_t> v = bytes_;
    for (size_t ix : Find(v, "ix00")) {
        const uint32_t n = Get32(v, ix + 12);
        for (uint32_t e = 0; e < n; ++e) {
            const uint32_t far = 0x7FFFFF00;
            std::memcpy(v.data() + ix + 32 + 8 * e, &far, 4);
        }
    }
    size_t good = 0;
    ASSERT_TRUE(Probe(v, &good));
    EXPECT_EQ(good, 60u);  // the audio stays readable
}

TEST_F(AviRobustTest, FileWithoutAnyIndexIsReadByWalkingItsChunks) {
    // Rename every index chunk: the reader walks the movi lists instead.
    std::vector<uint8_t> v = bytes_;
    for (const char* id : {"indx", "idx1", "ix00", "ix01"}) {
        for (size_t at : Find(v, id)) {
            std::memcpy(v.data() + at, "JUNK", 4);
        }
    }
    size_t good = 0;
    ASSERT_TRUE(Probe(v, &good));
    EXPECT_EQ(good, 120u);
    CAVIFile* f = AVIFileOpen(variant_.c_str(), false);
    ASSERT_NE(f, nullptr);
    int64_t time = 0;
    ASSERT_TRUE(AVIGetMeasureValue(f, 0, 60, &time));
    EXPECT_EQ(time, 60000);  // the times still match their chunks
    std::string message;
    (void)AVIFileClose(&f, true, message);
}

class AviWriteFailureTest : public ::testing::TestWithParam<size_t> {
protected:
    std::string dir_ = TmpDir("clipstore_fail");
    SeamGuard seams_;
};

// A full disk after various amounts: within the header, within the first
// RIFF, at and after a RIFF boundary (RIFF limit 256 KiB).
TEST_P(AviWriteFailureTest, FullDiskReportsTheCodeAndKeepsTheWrittenSamples) {
    Testing::SetRiffSizeLimit(256 * 1024);
    Testing::SetWriteLimit(GetParam(), ERROR_DISK_FULL);
    const std::string path = dir_ + "/full_" + std::to_string(GetParam()) + ".avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    AddAudioStream(f, 1, AudioFormat());
    // A failed checkpoint is told and the sample kept in memory; the error
    // sticks once a write of what must leave the buffer fails.
    int added = 0;
    DWORD err = 0;
    for (int i = 1; i <= 400; ++i) {
        const std::vector<uint8_t> p = Payload(0, i, 5001);
        if (!AVIAddSample(f, 0, p.data(), 5001, i % 10 == 1 ? kChunkKeyFrame : kChunkFrame, i * 40, &err)) {
            break;
        }
        ++added;
    }
    ASSERT_EQ(err, static_cast<DWORD>(ERROR_DISK_FULL));
    const std::vector<uint8_t> p = Payload(0, 1, 10);
    DWORD again = 0;
    EXPECT_FALSE(AVIAddSample(f, 0, p.data(), 10, kChunkFrame, 0, &again));
    EXPECT_EQ(again, static_cast<DWORD>(ERROR_DISK_FULL));  // the error sticks
    std::string message;
    EXPECT_FALSE(AVIFileClose(&f, true, message));
    EXPECT_NE(message.find("(error 112)"), std::string::npos) << message;
    Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);

    EXPECT_LE(std::filesystem::file_size(path), GetParam());
    CAVIFile* r = AVIFileOpen(path.c_str(), false);
    if (GetParam() < 20000) {
        // Not even the header fitted; nothing to read, but nothing wrong either.
        if (r != nullptr) {
            std::string m;
            (void)AVIFileClose(&r, true, m);
        }
        return;
    }
    ASSERT_NE(r, nullptr);
    int count = 0;
    ASSERT_TRUE(AVIGetSampleCount(r, 0, &count));
    EXPECT_LE(count, added);
    EXPECT_GT(count, static_cast<int>(GetParam() / 5100) - 40);  // the buffer and the indexes' room
    std::vector<uint8_t> buf(8192);
    for (int n = 1; n <= count; ++n) {
        int size = static_cast<int>(buf.size());
        int64_t time = 0;
        ASSERT_TRUE(AVIGetSample(r, 0, n, buf.data(), &size, nullptr, &time)) << n;
        ASSERT_EQ(size, 5009);
        const std::vector<uint8_t> expect = Payload(0, n, 5001);
        ASSERT_EQ(0, std::memcmp(buf.data() + 8, expect.data(), 5001)) << n;
        EXPECT_EQ(time, n * 40) << n;
    }
    AVIStreamHeader h{};
    ASSERT_TRUE(AVIGetStrlStreamHeader(r, 0, &h));
    EXPECT_EQ(h.dwLength, static_cast<DWORD>(count));
    std::string m;
    (void)AVIFileClose(&r, true, m);
}

INSTANTIATE_TEST_SUITE_P(Limits, AviWriteFailureTest,
                         ::testing::Values(1000, 100000, 250000, 262144, 300000, 900000, 1500000));

TEST(AviDeviceFull, DevFullReportsDiskFull) {
    // AVIFileCreate never opens an existing name, so the writer is given the
    // device directly.
    Platform::File device;
    if (device.Open("/dev/full", Platform::File::Mode::OpenReadWrite) != ERROR_SUCCESS) {
        GTEST_SKIP() << "/dev/full cannot be opened here";
    }
    CAVIFile* f = new CAVIFile;
    f->writer = std::make_unique<Detail::AviWriter>(std::move(device), "/dev/full", "");
    AddVideoStream(f, 0, VideoFormat());
    std::vector<uint8_t> p(1 << 20, 1);
    DWORD err = 0;
    EXPECT_FALSE(AVIAddSample(f, 0, p.data(), static_cast<int>(p.size()), kChunkKeyFrame, 0, &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_DISK_FULL));
    std::string message;
    EXPECT_FALSE(AVIFileClose(&f, true, message));
    EXPECT_FALSE(message.empty());
}

}  // namespace
