// Ring-buffer files: the period and its key-frame start, positioning and
// reading, empty samples, keep-all mode, bounded disk use, size figures,
// misuse and removal on close.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/win32.h"
#include "ring_test_util.h"

using namespace ClipStore;
using namespace RingTest;

namespace {

class RingFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/ring.tmp";
        file_ = RBAVIFileCreate(path_.c_str());
        ASSERT_NE(file_, nullptr);
    }
    void TearDown() override { RBAVIFileClose(&file_); }

    std::string path_;
    CRBAVIFile* file_ = nullptr;
};

uint64_t AllocatedSize(const std::string& path) {
    Platform::File f;
    EXPECT_EQ(f.Open(path, Platform::File::Mode::OpenRead), ERROR_SUCCESS);
    uint64_t size = 0;
    EXPECT_EQ(f.AllocatedSize(&size), ERROR_SUCCESS);
    return size;
}

}  // namespace

// The period reaches back to the last key frame at or before its start, so
// the oldest retained sample is a key frame; audio ahead of it goes as well,
// except in a file of no period: there the audio since the frame before the
// key frame stays, the sound of that one frame interval. Audio of the key
// frame's own time sent ahead of it plays over it and stays in any file.
struct PeriodCase {
    const char* name;
    int64_t duration;
    int gop;
    int audioSize;
    int frames;
    bool audioFirst = false;
};

class RingPeriod : public RingFile, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(RingPeriod, KeepsLatestPeriodBackToKeyFrame) {
    const PeriodCase& c = GetParam();
    ASSERT_TRUE(RBAVISetBufferDuration(file_, c.duration));
    Feed feed;
    feed.gop = c.gop;
    feed.audioSize = c.audioSize;
    feed.audioFirst = c.audioFirst;
    ASSERT_TRUE(feed.Add(file_, c.frames));

    const std::vector<Sample> all = Snapshot(file_);
    ASSERT_FALSE(all.empty());
    size_t lead = 0;  // the audio of the interval before the key frame
    while ((c.duration == 0 || c.audioFirst) && lead < all.size() && all[lead].chunkType == kWb) {
        ++lead;
    }
    EXPECT_EQ(lead, (c.duration == 0 || c.audioFirst) && c.audioSize > 0 ? 1u : 0u);
    if (c.audioFirst && lead == 1) {
        EXPECT_EQ(all[0].time, all[1].time);
    }
    const std::vector<Sample> kept(all.begin() + static_cast<std::ptrdiff_t>(lead), all.end());
    ASSERT_FALSE(kept.empty());
    const int64_t newest = kept.back().time;
    const int64_t periodStart = newest - c.duration;
    // The oldest sample is the key frame at or before the period's start ...
    EXPECT_EQ(kept.front().chunkType, kDb);
    EXPECT_LE(kept.front().time, periodStart);
    // ... and the last one: no later key frame lies at or before the start.
    for (size_t i = 1; i < kept.size(); ++i) {
        if (kept[i].chunkType == kDb) {
            EXPECT_GT(kept[i].time, periodStart) << "key frame " << kept[i].number << " should have gone";
        }
    }
    // Nothing is missing between the oldest and the newest.
    const int firstFrame = kept.front().number;
    int expectedVideo = firstFrame;
    for (const Sample& s : kept) {
        if (s.chunkType != kWb) {
            EXPECT_EQ(s.number, expectedVideo++);
        }
    }
    EXPECT_EQ(expectedVideo - 1, c.frames);
    EXPECT_EQ(RBAVIGetSampleCount(file_), static_cast<int>(all.size()));

    // Decodable from its oldest sample: a read from -1 starts there, and its
    // first frame is that key frame.
    int index = -1;
    ASSERT_TRUE(RBAVISetFirstSample(file_, -1, false, &index));
    EXPECT_EQ(index, 0);
    const std::vector<Sample> read = ReadToEnd(file_, 4096);
    ASSERT_EQ(read.size(), all.size());
    EXPECT_EQ(read[lead].chunkType, kDb);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingPeriod,
                         ::testing::Values(PeriodCase{"gop10_1s", 1 * kSec, 10, 0, 200},
                                           PeriodCase{"gop10_1s_audio", 1 * kSec, 10, 300, 200},
                                           PeriodCase{"gop25_2s_audio", 2 * kSec, 25, 500, 1000},
                                           PeriodCase{"every_frame_key", 1 * kSec, 1, 200, 300},
                                           PeriodCase{"period_shorter_than_gop", 100 * kMs, 50, 0, 333},
                                           PeriodCase{"zero_period", 0, 5, 100, 52},
                                           PeriodCase{"gop10_1s_audio_first", 1 * kSec, 10, 300, 200, true},
                                           PeriodCase{"every_frame_key_audio_first", 1 * kSec, 1, 200, 300,
                                                      true},
                                           PeriodCase{"zero_period_audio_first", 0, 5, 100, 52, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingFile, WithoutKeyFramesOlderSamplesGoByTime) {
    // Audio only: nothing to decode from, the period is cut by time alone.
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 1 * kSec));
    std::vector<char> a = Payload(1, 0, 100);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(RBAVIAddSample(file_, 1, a.data(), 100, kWb, i + 1, i * 100 * kMs));
    }
    const std::vector<Sample> kept = Snapshot(file_);
    ASSERT_EQ(kept.size(), 11u);  // 8.9 s .. 9.9 s
    EXPECT_EQ(kept.front().time, 89 * 100 * kMs);
}

TEST_F(RingFile, KeepsEverythingWithoutPeriod) {
    // No duration, INT64_MAX and a negative one all keep everything.
    for (int64_t duration : {int64_t{-2}, INT64_MAX, int64_t{-1}}) {
        if (duration != -2) {
            ASSERT_TRUE(RBAVISetBufferDuration(file_, duration));
        }
        EXPECT_EQ(RBAVIGetBufferDuration(file_), INT64_MAX);
    }
    Feed feed;
    feed.gop = 7;
    feed.audioSize = 50;
    ASSERT_TRUE(feed.Add(file_, 500));
    EXPECT_EQ(RBAVIGetSampleCount(file_), 1000);
    ASSERT_TRUE(RBAVISetFirstSample(file_, -1, true, nullptr));
    EXPECT_EQ(ReadToEnd(file_, 2000).size(), 1000u);
}

TEST_F(RingFile, DurationSetLaterTrimsWhatIsHeld) {
    Feed feed;
    feed.gop = 10;
    ASSERT_TRUE(feed.Add(file_, 100));  // 0 .. 3.96 s
    ASSERT_EQ(RBAVIGetSampleCount(file_), 100);
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 1 * kSec));
    EXPECT_EQ(RBAVIGetBufferDuration(file_), 1 * kSec);
    const std::vector<Sample> kept = Snapshot(file_);
    // Period start 2.96 s: key frames at 2.8 s (frame 71) and 3.2 s; 71 stays.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front().number, 71);
    EXPECT_EQ(kept.size(), 30u);
}

// Positioning: first sample at or after the time, or the key frame at or
// before it; -1 is the oldest; reading runs on to the newest.
struct PositionCase {
    int64_t time;
    bool fromKeyFrame;
    bool found;
    int index;  // expected retained index
};

class RingPosition : public RingFile, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(RingPosition, PositionsAndReadsOnToTheEnd) {
    // Frames every 40 ms from 1 s on, key frame every 10 frames (every 400 ms),
    // audio after each frame at +20 ms: index 2k is frame k+1, 2k+1 its audio.
    Feed feed;
    feed.gop = 10;
    feed.audioSize = 64;
    feed.startTime = 1 * kSec;
    ASSERT_TRUE(feed.Add(file_, 30));
    const PositionCase& c = GetParam();
    int index = -7;
    ASSERT_EQ(RBAVISetFirstSample(file_, c.time, c.fromKeyFrame, &index), c.found);
    if (!c.found) {
        EXPECT_TRUE(ReadToEnd(file_, 4096).empty());
        return;
    }
    EXPECT_EQ(index, c.index);
    const std::vector<Sample> all = Snapshot(file_);
    const std::vector<Sample> read = ReadToEnd(file_, 4096);
    ASSERT_EQ(read.size(), all.size() - static_cast<size_t>(c.index));
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].number, all[i + static_cast<size_t>(c.index)].number);
        EXPECT_EQ(read[i].time, all[i + static_cast<size_t>(c.index)].time);
    }
    if (c.fromKeyFrame && c.time >= 0) {
        EXPECT_EQ(read.front().chunkType, kDb);
    }
    // At the end the read stays false.
    std::vector<char> buffer(4096);
    int size = 4096;
    EXPECT_FALSE(RBAVIGetSample(file_, nullptr, buffer.data(), &size, nullptr, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingPosition,
    ::testing::Values(PositionCase{-1, false, true, 0}, PositionCase{-1, true, true, 0},
                      PositionCase{0, false, true, 0},             // before the oldest
                      PositionCase{1 * kSec, false, true, 0},      // exactly the oldest
                      PositionCase{1'500 * kMs, false, true, 25},  // audio of frame 13 at 1.5 s
                      PositionCase{1'500 * kMs, true, true, 20},   // key frame 11 at 1.4 s
                      PositionCase{1'400 * kMs, true, true, 20},   // exactly on the key frame
                      PositionCase{1'399 * kMs, true, true, 0},    // key frame 1 at 1.0 s
                      PositionCase{0, true, true, 0},              // no key frame before: oldest
                      PositionCase{9 * kSec, true, true, 40},      // after all: last key frame
                      PositionCase{9 * kSec, false, false, 0}));   // nothing at or after

TEST_F(RingFile, EmptySamplesKeepTheirPlace) {
    std::vector<char> v = Payload(0, 2, 100);
    ASSERT_TRUE(RBAVIAddSample(file_, 0, nullptr, 0, kDc, 1, -1));  // before any time: counts at 100 ms
    ASSERT_TRUE(RBAVIAddSample(file_, 0, v.data(), 100, kDb, 2, 100 * kMs));
    ASSERT_TRUE(RBAVIAddSample(file_, 0, nullptr, 0, kDc, 3, -1));  // counts at 100 ms
    ASSERT_TRUE(RBAVIAddSample(file_, 0, nullptr, 0, kDc, 4, -1));
    std::vector<char> w = Payload(0, 5, 100);
    ASSERT_TRUE(RBAVIAddSample(file_, 0, w.data(), 100, kDc, 5, 200 * kMs));

    const std::vector<Sample> kept = Snapshot(file_);
    ASSERT_EQ(kept.size(), 5u);
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(kept[i].chunkType, kDc);
        EXPECT_EQ(kept[i].time, -1);
        EXPECT_EQ(kept[i].size, 0);
        EXPECT_EQ(kept[i].number, i + 1);
    }
    int index = -1;
    ASSERT_TRUE(RBAVISetFirstSample(file_, 100 * kMs, false, &index));
    EXPECT_EQ(index, 0);  // the leading empty sample is at the first time
    ASSERT_TRUE(RBAVISetFirstSample(file_, 101 * kMs, false, &index));
    EXPECT_EQ(index, 4);  // the empty samples after 100 ms count at 100 ms
    ASSERT_TRUE(RBAVISetFirstSample(file_, -1, false, nullptr));
    const std::vector<Sample> read = ReadToEnd(file_, 1000);
    ASSERT_EQ(read.size(), 5u);
    EXPECT_EQ(read[2].size, 0);
    EXPECT_EQ(read[2].time, -1);
    EXPECT_EQ(read[2].chunkType, kDc);
    EXPECT_EQ(read[4].number, 5);
}

TEST_F(RingFile, EmptySamplesAtThePeriodStartGoWithTheirFrame) {
    // A frame followed by empty samples falls out of the period as one group.
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 1 * kSec));
    std::vector<char> v = Payload(0, 0, 10);
    int n = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(RBAVIAddSample(file_, 0, v.data(), 10, kDc, ++n, i * 500 * kMs));
        ASSERT_TRUE(RBAVIAddSample(file_, 0, nullptr, 0, kDc, ++n, -1));
    }
    // Newest 4.5 s, period from 3.5 s: the frames at 3.5, 4.0, 4.5 s and their empties.
    const std::vector<Sample> kept = Snapshot(file_);
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_EQ(kept.front().time, 3'500 * kMs);
    EXPECT_EQ(kept.back().time, -1);
}

TEST_F(RingFile, TooSmallBufferKeepsThePosition) {
    Feed feed;
    feed.frameSize = 5000;
    ASSERT_TRUE(feed.Add(file_, 3));
    ASSERT_TRUE(RBAVISetFirstSample(file_, -1, false, nullptr));
    std::vector<char> buffer(5000);
    int size = 4999;
    int number = 0;
    EXPECT_FALSE(RBAVIGetSample(file_, nullptr, buffer.data(), &size, nullptr, nullptr, &number));
    EXPECT_EQ(size, 5000);  // the size needed
    size = 5000;
    ASSERT_TRUE(RBAVIGetSample(file_, nullptr, buffer.data(), &size, nullptr, nullptr, &number));
    EXPECT_EQ(number, 1);  // the same sample, now read
    EXPECT_EQ(size, 5000);
}

TEST_F(RingFile, LargeAndSmallSamplesSurviveReuse) {
    // Samples larger than the write buffer and the block size, mixed with
    // small ones, in a short period so that blocks are reused many times;
    // reads between appends see data still in the write buffer.
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 200 * kMs));
    const int sizes[] = {3 << 20, 17, 1 << 20, (1 << 20) - 1, 0, 700'000, 1, 2'500'000};
    std::vector<char> buffer(4 << 20);
    for (int i = 0; i < 40; ++i) {
        const int size = sizes[i % 8];
        std::vector<char> data = Payload(0, i + 1, size);
        const WORD type = i % 3 == 0 ? kDb : kDc;
        ASSERT_TRUE(RBAVIAddSample(file_, 0, size ? data.data() : nullptr, size, type, i + 1, i * 40 * kMs));
        const int count = RBAVIGetSampleCount(file_);
        ASSERT_TRUE(RBAVISetFirstSample(file_, -1, false, nullptr));
        const std::vector<Sample> read = ReadToEnd(file_, static_cast<int>(buffer.size()));
        ASSERT_EQ(static_cast<int>(read.size()), count);
        EXPECT_EQ(read.back().number, i + 1);
    }
}

TEST_F(RingFile, DiskUseStaysNearTheRetainedBytes) {
    // A 2 s period fed for 60 s of 25 fps video with 64 KiB frames and audio.
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 2 * kSec));
    Feed feed;
    feed.gop = 25;
    feed.frameSize = 64 * 1024;
    feed.audioSize = 3840;
    ASSERT_TRUE(feed.Add(file_, 25 * 6));
    const uint64_t early = AllocatedSize(path_);
    uint64_t peak = 0;
    for (int second = 6; second < 60; ++second) {
        ASSERT_TRUE(feed.Add(file_, 25));
        peak = std::max(peak, AllocatedSize(path_));
    }
    const uint64_t retained = RetainedBytes(file_);
    const uint64_t slack = 3u << 20;  // write buffer and partly used blocks
    EXPECT_LE(peak, retained * 5 / 4 + slack) << "retained " << retained;
    EXPECT_LE(peak, early + slack);
    // Most of an hour's worth fed: the period alone, not the whole feed.
    EXPECT_LT(peak, uint64_t{60} * 25 * 64 * 1024 / 10);
}

TEST_F(RingFile, DiskShrinksWhenThePeriodShrinks) {
    Feed feed;
    feed.gop = 10;
    feed.frameSize = 256 * 1024;
    ASSERT_TRUE(feed.Add(file_, 100));  // 25 MiB kept
    const uint64_t full = AllocatedSize(path_);
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 400 * kMs));
    ASSERT_TRUE(feed.Add(file_, 40));
    const uint64_t after = AllocatedSize(path_);
    EXPECT_LT(after, full / 2);
    EXPECT_LE(after, RetainedBytes(file_) + (3u << 20));
}

// A file bounded to one group of pictures (a period of 0, as split buffers and
// key-frame files are) in blocks of a size fitted to it: on disk it stays
// within a few blocks of the group it keeps, however long it is fed, and what
// it keeps reads back whole. In 1 MiB blocks the same group takes two blocks.
struct BoundedCase {
    const char* name;
    uint32_t blockSize;
    int frameSize;
};

class RingBounded : public RingFile, public ::testing::WithParamInterface<BoundedCase> {};

TEST_P(RingBounded, StaysNearOneGroupOnDisk) {
    const BoundedCase& c = GetParam();
    ASSERT_TRUE(RBAVISetBlockSize(file_, c.blockSize));
    ASSERT_TRUE(RBAVISetBufferDuration(file_, 0));
    Feed feed;
    feed.gop = 25;
    feed.frameSize = c.frameSize;
    feed.audioSize = 3840;
    const uint64_t group = 25 * (uint64_t(c.frameSize) + 3840 + 2 * 32);  // payloads and record headers
    uint64_t peak = 0;
    for (int second = 0; second < 120; ++second) {
        ASSERT_TRUE(feed.Add(file_, 25));
        Platform::File f;
        ASSERT_EQ(f.Open(path_, Platform::File::Mode::OpenRead), ERROR_SUCCESS);
        uint64_t size = 0;
        ASSERT_EQ(f.Size(&size), ERROR_SUCCESS);
        peak = std::max(peak, size);
    }
    // A new key frame lands before the group it ends is let go.
    const uint64_t keyFrame = uint64_t(c.frameSize) + 3840 + 2 * 32;
    EXPECT_LE(peak, 4096 + group + keyFrame + 3 * uint64_t{c.blockSize}) << "one group " << group;
    const std::vector<Sample> kept = Snapshot(file_);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(FirstFrame(kept).chunkType, kDb);
    ASSERT_TRUE(RBAVISetFirstSample(file_, -1, false, nullptr));
    EXPECT_EQ(ReadToEnd(file_, std::max(c.frameSize, 3840)).size(), kept.size());
}

INSTANTIATE_TEST_SUITE_P(Blocks, RingBounded,
                         ::testing::Values(BoundedCase{"Small", 4096, 3000},
                                           BoundedCase{"FramesLargerThanABlock", 64 * 1024, 150'000}),
                         [](const ::testing::TestParamInfo<BoundedCase>& info) { return info.param.name; });

TEST_F(RingFile, BlockSizeIsAPowerOfTwoSetBeforeTheFirstSample) {
    for (const uint32_t refused : {0u, 1000u, 2048u, 12u * 1024, (2u << 20)}) {
        EXPECT_FALSE(RBAVISetBlockSize(file_, refused)) << refused;
    }
    EXPECT_FALSE(RBAVISetBlockSize(nullptr, 4096));
    EXPECT_TRUE(RBAVISetBlockSize(file_, 1u << 20));
    EXPECT_TRUE(RBAVISetBlockSize(file_, 4096));
    ASSERT_TRUE(RBAVIAddSample(file_, 0, "x", 1, kDb, 1, 0));
    EXPECT_FALSE(RBAVISetBlockSize(file_, 64 * 1024)) << "the file holds data";
}

TEST_F(RingFile, CalculateFileSizeCountsWhatASaveWrites) {
    // Per sample: 8-byte chunk header, payload padded to even, 32 bytes of index
    // entries and measurement time.
    std::vector<char> d = Payload(0, 0, 3000);
    ASSERT_TRUE(RBAVIAddSample(file_, 0, d.data(), 1000, kDb, 1, 0));
    ASSERT_TRUE(RBAVIAddSample(file_, 0, d.data(), 1001, kDc, 2, 40 * kMs));
    ASSERT_TRUE(RBAVIAddSample(file_, 0, nullptr, 0, kDc, 3, -1));
    ASSERT_TRUE(RBAVIAddSample(file_, 1, d.data(), 3000, kWb, 1, 60 * kMs));
    const int64_t b1 = 8 + 1000 + 32, b2 = 8 + 1002 + 32, b3 = 8 + 32, b4 = 8 + 3000 + 32;
    auto kib = [](int64_t bytes) { return (bytes + 1023) / 1024; };
    EXPECT_EQ(RBAVICalculateFileSize(file_, -1, false), kib(b1 + b2 + b3 + b4));
    EXPECT_EQ(RBAVICalculateFileSize(file_, 40 * kMs, false), kib(b2 + b3 + b4));
    EXPECT_EQ(RBAVICalculateFileSize(file_, 40 * kMs, true), kib(b1 + b2 + b3 + b4));
    EXPECT_EQ(RBAVICalculateFileSize(file_, 41 * kMs, false), kib(b4));
    EXPECT_EQ(RBAVICalculateFileSize(file_, 61 * kMs, false), 0);
    RBAVIFileClose(&file_);
    EXPECT_EQ(RBAVICalculateFileSize(file_, -1, false), 0);
}

TEST_F(RingFile, KeyFrameQueries) {
    EXPECT_FALSE(RBAVIHasKeyFrame(file_));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(file_, -1));
    std::vector<char> d = Payload(0, 0, 10);
    ASSERT_TRUE(RBAVIAddSample(file_, 0, d.data(), 10, kDc, 1, 100 * kMs));
    ASSERT_TRUE(RBAVIAddSample(file_, 0, d.data(), 10, kDb, 2, 140 * kMs));
    EXPECT_TRUE(RBAVIHasKeyFrame(file_));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(file_, 139 * kMs));
    EXPECT_TRUE(RBAVIHasKeyFrameBeforeMeasureTime(file_, 140 * kMs));
    EXPECT_TRUE(RBAVIHasKeyFrameBeforeMeasureTime(file_, 10 * kSec));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(file_, -1));  // the oldest is no key frame
}

TEST_F(RingFile, StreamInformation) {
    bool video = true, audio = true;
    EXPECT_TRUE(RBAVIGetStreamInformation(file_, &video, &audio));
    EXPECT_FALSE(video);
    EXPECT_FALSE(audio);
    ASSERT_TRUE(RBAVISetStreamInformation(file_, true, false));
    EXPECT_TRUE(RBAVIGetStreamInformation(file_, &video, &audio));
    EXPECT_TRUE(video);
    EXPECT_FALSE(audio);
}

TEST_F(RingFile, ClosingRemovesTheFile) {
    Feed feed;
    ASSERT_TRUE(feed.Add(file_, 10));
    EXPECT_TRUE(Platform::FileExists(path_));
    RBAVIFileClose(&file_);
    EXPECT_EQ(file_, nullptr);
    EXPECT_FALSE(Platform::FileExists(path_));
    RBAVIFileClose(&file_);  // a second close does nothing
}

TEST(RingFileCreate, FailsInMissingFolderAndOnEmptyPath) {
    const std::string missing = ScratchFolder("create") + "/no/such/folder/x.tmp";
    EXPECT_EQ(RBAVIFileCreate(missing.c_str()), nullptr);
    EXPECT_EQ(RBAVIFileCreate(""), nullptr);
    EXPECT_EQ(RBAVIFileCreate(nullptr), nullptr);
}

TEST(RingFileCreate, TruncatesALeftOverFile) {
    const std::string path = ScratchFolder("leftover") + "/ring.tmp";
    {
        Platform::File f;
        ASSERT_EQ(f.Open(path, Platform::File::Mode::CreateAlways), ERROR_SUCCESS);
        ASSERT_EQ(f.WriteAt(0, "stale", 5), ERROR_SUCCESS);
    }
    CRBAVIFile* file = RBAVIFileCreate(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(RBAVIGetSampleCount(file), 0);
    RBAVIFileClose(&file);
}

TEST_F(RingFile, MisuseGivesFalseNeverACrash) {
    CRBAVIFile* none = nullptr;
    std::vector<char> buffer(100);
    int size = 100;
    WORD type = 0;
    int64_t time = 0;
    LONG a = 0, b = 0;
    EXPECT_FALSE(RBAVIAddSample(none, 0, buffer.data(), 10, kDb, 1, 0));
    EXPECT_FALSE(RBAVISetBufferDuration(none, kSec));
    EXPECT_EQ(RBAVIGetBufferDuration(none), INT64_MAX);
    EXPECT_FALSE(RBAVISetStreamInformation(none, true, true));
    EXPECT_EQ(RBAVIGetSampleCount(none), 0);
    EXPECT_FALSE(RBAVISetFirstSample(none, -1, false, nullptr));
    EXPECT_FALSE(RBAVIGetSample(none, nullptr, buffer.data(), &size, &type, &time, nullptr));
    EXPECT_FALSE(RBAVIGetSampleInfo(none, 0, &type, &time, &a, &b));
    EXPECT_FALSE(RBAVIHasKeyFrame(none));
    EXPECT_FALSE(RBAVIHasKeyFrameBeforeMeasureTime(none, 0));
    RBAVIFileClose(nullptr);

    // Bad arguments on a real handle.
    EXPECT_FALSE(RBAVIAddSample(file_, 0, nullptr, 10, kDb, 1, 0));
    EXPECT_FALSE(RBAVIAddSample(file_, 0, buffer.data(), -1, kDb, 1, 0));
    EXPECT_EQ(RBAVIGetSampleCount(file_), 0);
    EXPECT_FALSE(RBAVISetFirstSample(file_, -1, false, nullptr));  // empty file
    ASSERT_TRUE(RBAVIAddSample(file_, 0, buffer.data(), 10, kDb, 1, 0));
    EXPECT_FALSE(RBAVIGetSampleInfo(file_, 1, &type, &time, &a, &b));
    EXPECT_FALSE(RBAVIGetSampleInfo(file_, -1, &type, &time, &a, &b));
    EXPECT_FALSE(RBAVIGetSampleInfo(file_, INT_MAX, &type, &time, &a, &b));
    EXPECT_TRUE(RBAVIGetSampleInfo(file_, 0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(RBAVISetFirstSample(file_, -1, false, nullptr));
    EXPECT_FALSE(RBAVIGetSample(file_, nullptr, buffer.data(), nullptr, nullptr, nullptr, nullptr));
    size = 100;
    EXPECT_FALSE(RBAVIGetSample(file_, nullptr, nullptr, &size, nullptr, nullptr, nullptr));
    size = 100;
    EXPECT_TRUE(RBAVIGetSample(file_, nullptr, buffer.data(), &size, nullptr, nullptr, nullptr));
}

#ifndef _WIN32
// Holds the process's file size limit at bytes (writes past it fail with
// EFBIG instead of raising SIGXFSZ) and restores it when it goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};
#endif

TEST(RingFileDiskFull, FailedWriteAddsNothingAndLosesNothing) {
    // The file may not grow past a few blocks' worth: a write beyond fails as
    // on a full disk. A ring-buffer file never writes through a planted link,
    // so the failure comes from the process's file size limit.
#ifdef _WIN32
    GTEST_SKIP() << "needs a file size limit";
#else
    const std::string path = ScratchFolder("diskfull") + "/full.tmp";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    CRBAVIFile* file = RBAVIFileCreate(path.c_str());
    ASSERT_NE(file, nullptr);
    FileSizeLimit limit(64 * 1024);
    // Small samples collect in the write buffer; the one that needs a write fails.
    Feed feed;
    feed.frameSize = 300 * 1024;
    ASSERT_TRUE(feed.Add(file, 3));
    Feed big = feed;
    EXPECT_FALSE(big.Add(file, 1));
    EXPECT_EQ(RBAVIGetSampleCount(file), 3);
    ASSERT_TRUE(RBAVISetFirstSample(file, -1, false, nullptr));
    EXPECT_EQ(ReadToEnd(file, 400 * 1024).size(), 3u);
    // A huge sample written straight through fails the same way.
    std::vector<char> huge(2 << 20);
    EXPECT_FALSE(RBAVIAddSample(file, 0, huge.data(), static_cast<int>(huge.size()), kDb, 9, 10 * kSec));
    EXPECT_EQ(RBAVIGetSampleCount(file), 3);
    RBAVIFileClose(&file);
    EXPECT_FALSE(std::filesystem::exists(path));
#endif
}

namespace {

// A ring-buffer file as the disk held it when its process was killed: read
// back, it retains the period its last checkpoint named, at most a second
// behind what was added, every payload and time as written, and its label.
struct KilledRingCase {
    const char* name;
    int64_t duration;  // INT64_MAX keeps everything
    int frames;
    int frameSize;
    uint32_t blockSize = 0;  // 0: the default
    int gop = 25;            // 1: every frame a key frame, as uncompressed video
};

class KilledRingFile : public ::testing::TestWithParam<KilledRingCase> {
protected:
    void SetUp() override { Platform::SetClock(&clock_); }
    void TearDown() override { Platform::SetClock(nullptr); }
    Platform::VirtualClock clock_;
};

TEST_P(KilledRingFile, ReadsBackUpToItsLastCheckpoint) {
    const KilledRingCase& c = GetParam();
    const std::string dir = ScratchFolder(std::string("killed_") + c.name);
    const std::string path = dir + "/run.tmp";
    const std::string copy = dir + "/at_kill.tmp";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    CRBAVIFile* file = RBAVIFileCreate(path.c_str());
    ASSERT_NE(file, nullptr);
    if (c.blockSize != 0) {
        ASSERT_TRUE(RBAVISetBlockSize(file, c.blockSize));
    }
    ASSERT_TRUE(RBAVISetBufferDuration(file, c.duration));
    ASSERT_TRUE(RBAVISetStreamInformation(file, true, true));
    ASSERT_TRUE(RBAVISetLabel(file, "output=run.avi"));
    Feed feed;
    feed.gop = c.gop;
    feed.frameSize = c.frameSize;
    feed.audioSize = 100;
    for (int i = 0; i < c.frames; ++i) {
        ASSERT_TRUE(feed.Add(file, 1));
        clock_.Advance(40);
    }
    {
        std::ifstream in(path, std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    const std::vector<Sample> retained = Snapshot(file);
    RBAVIFileClose(&file);

    CRBAVIFile* back = RBAVIFileOpen(copy.c_str());
    ASSERT_NE(back, nullptr);
    std::string label;
    EXPECT_TRUE(RBAVIGetLabel(back, &label));
    EXPECT_EQ(label, "output=run.avi");
    bool video = false;
    bool audio = false;
    EXPECT_TRUE(RBAVIGetStreamInformation(back, &video, &audio));
    EXPECT_TRUE(video && audio);
    EXPECT_FALSE(RBAVIAddSample(back, 0, "x", 1, kDb, 1, 0)) << "read only";
    ASSERT_TRUE(RBAVISetFirstSample(back, -1, false, nullptr));
    const std::vector<Sample> read = ReadToEnd(back, c.frameSize);
    ASSERT_FALSE(read.empty());
    // Its newest sample is at most a second older than the newest added; its
    // oldest is one the file retained at some point, a key frame when the
    // period was cut.
    EXPECT_GE(read.back().time, retained.back().time - 1000 * kMs);
    EXPECT_LE(read.front().time, retained.front().time);
    if (c.duration != INT64_MAX) {
        EXPECT_EQ(FirstFrame(read).chunkType, kDb);
        EXPECT_GE(FirstFrame(read).time, retained.front().time - 1000 * kMs - c.duration);
    } else {
        EXPECT_EQ(read.front().time, 0);
    }
    for (size_t i = 1; i < read.size(); ++i) {
        EXPECT_GE(read[i].time, read[i - 1].time) << i;
    }
    RBAVIFileClose(&back);
    EXPECT_TRUE(std::filesystem::exists(copy)) << "a file read back stays";
}

INSTANTIATE_TEST_SUITE_P(
    Periods, KilledRingFile,
    ::testing::Values(KilledRingCase{"KeepsAll", INT64_MAX, 300, 3000},
                      KilledRingCase{"FiveSecondsOfSmallFrames", 5 * kSec, 600, 3000},
                      KilledRingCase{"FiveSecondsAcrossBlocks", 5 * kSec, 400, 60000},
                      KilledRingCase{"OneGroupInSmallBlocks", 0, 400, 6000, 4096},
                      // Uncompressed frames, killed between checkpoints after blocks
                      // were let go and taken again: the last checkpoint names them.
                      KilledRingCase{"UncompressedKilledBetweenCheckpoints", 2 * kSec, 112, 230400, 0, 1},
                      KilledRingCase{"UncompressedKilledLaterInTheSecond", 2 * kSec, 120, 230400, 0, 1}),
    [](const ::testing::TestParamInfo<KilledRingCase>& info) { return info.param.name; });

}  // namespace
