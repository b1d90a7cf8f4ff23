// Files whose writer was killed: the file as the disk held it at a moment of
// the recording opens with every sample up to the writer's last checkpoint,
// at most a second back on the writer's clock, with its measurement times.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "avi_test_util.h"
#include "clipstore/AviFile.h"
#include "platform/clock.h"
#include "platform/file.h"

using namespace ClipStore;
using namespace AviTest;

namespace {

constexpr int64_t kMs = 1'000'000;

struct KillCase {
    const char* name;
    size_t frameBytes;
    int frames;     // written when the disk's content is taken
    uint64_t riff;  // RIFF size limit
    int minKept;    // at least this many samples come back
    bool timed;     // with their measurement times
    // Only checkpoints have written: the disk holds whole pages.
    bool wholePages = false;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledWriter : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override { Platform::SetClock(&clock_); }
    void TearDown() override {
        Platform::SetClock(nullptr);
        Testing::SetRiffSizeLimit(1ull << 30);
    }
    Platform::VirtualClock clock_;
};

TEST_P(KilledWriter, OpensUpToItsLastCheckpointWithTimes) {
    const KillCase& c = GetParam();
    Testing::SetRiffSizeLimit(c.riff);
    const std::string dir = TmpDir("killed_" + std::string(c.name));
    const std::string path = dir + "/run.tmp";
    const std::string copy = dir + "/at_kill.avi";
    std::filesystem::remove(path);  // a file left by an earlier run would be written beside
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(AVIFileSetLabel(f, "output=run.avi"));
    AddVideoStream(f, 0, VideoFormat());
    AddAudioStream(f, 1, AudioFormat());
    for (int i = 1; i <= c.frames; ++i) {
        const auto video = Payload(0, i, c.frameBytes);
        ASSERT_TRUE(AVIAddSample(f, 0, video.data(), static_cast<int>(video.size()), kChunkKeyFrame,
                                 i * 40 * kMs, nullptr));
        const auto audio = Payload(1, i, 64);
        ASSERT_TRUE(AVIAddSample(f, 1, audio.data(), 64, kChunkAudio, i * 40 * kMs + 1, nullptr));
        clock_.Advance(40);
    }
    EXPECT_FALSE(AVIFileSetLabel(f, "too late")) << "the header is on disk";
    // The disk's content now is what a killed process leaves.
    const auto onDisk = ReadFile(path);
    if (c.wholePages) {
        EXPECT_EQ(onDisk.size() % 4096, 0u) << "a checkpoint ends on a page boundary";
    }
    WriteFile(copy, onDisk);
    std::string message;
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;

    CAVIFile* r = AVIFileOpen(copy.c_str(), false);
    ASSERT_NE(r, nullptr);
    std::string label;
    EXPECT_TRUE(AVIGetLabel(r, &label));
    EXPECT_EQ(label, "output=run.avi");
    int videos = 0;
    int audios = 0;
    ASSERT_TRUE(AVIGetSampleCount(r, 0, &videos));
    ASSERT_TRUE(AVIGetSampleCount(r, 1, &audios));
    EXPECT_GE(videos, c.minKept);
    EXPECT_LE(videos, c.frames);
    EXPECT_GE(audios, videos - 1);
    EXPECT_LE(audios, videos);
    std::vector<uint8_t> buffer(c.frameBytes + 8);
    for (int i = 1; i <= videos; ++i) {
        int size = static_cast<int>(buffer.size());
        int64_t time = 0;
        ASSERT_TRUE(AVIGetSample(r, 0, i, buffer.data(), &size, nullptr, &time)) << i;
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 8, buffer.begin() + size),
                  Payload(0, i, c.frameBytes))
            << i;
        if (c.timed) {
            EXPECT_EQ(time, i * 40 * kMs) << i;
        }
    }
    (void)AVIFileClose(&r, false, message);
}

// A checkpoint writes zeros ahead of the data, and a labelled file sets disk
// room aside ahead of it; closed, the file ends with its last RIFF all the
// same and keeps no room past its end.
TEST_F(KilledWriter, ClosedFileEndsWithItsLastRiff) {
    const std::string dir = TmpDir("killed_writer_closed");
    for (int frames : {1, 25, 26, 50, 75, 100, 125}) {
        const std::string path = dir + "/closed.avi";
        std::filesystem::remove(path);
        CAVIFile* f = AVIFileCreate(path.c_str(), "");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(AVIFileSetLabel(f, "output=run.avi"));
        AddVideoStream(f, 0, VideoFormat());
        for (int i = 1; i <= frames; ++i) {
            const auto video = Payload(0, i, 1000);
            ASSERT_TRUE(AVIAddSample(f, 0, video.data(), 1000, kChunkKeyFrame, i * 40 * kMs, nullptr));
            clock_.Advance(40);
        }
        std::string message;
        ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;
        const auto closed = ReadFile(path);
        uint64_t riffEnd = 0;
        while (riffEnd + 8 <= closed.size() && std::memcmp(&closed[riffEnd], "RIFF", 4) == 0) {
            uint32_t size = 0;
            std::memcpy(&size, &closed[riffEnd + 4], 4);
            riffEnd += 8 + uint64_t{size} + (size & 1);
        }
        EXPECT_EQ(riffEnd, closed.size()) << frames << " frames";
        Platform::File file;
        uint64_t allocated = 0;
        ASSERT_EQ(file.Open(path, Platform::File::Mode::OpenRead), ERROR_SUCCESS);
        ASSERT_EQ(file.AllocatedSize(&allocated), ERROR_SUCCESS);
        EXPECT_LT(allocated, closed.size() + (1u << 20)) << frames << " frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledWriter,
                         ::testing::Values(
                             // Small samples stay in the write buffer between checkpoints.
                             KillCase{"SmallSamples", 4096, 260, 1ull << 30, 260 - 25, true, true},
                             // Several RIFFs: the finished ones are whole, the last up to its checkpoint.
                             KillCase{"AcrossRiffs", 20000, 130, 256 * 1024, 130 - 25, true},
                             // Large payloads reach the disk at once: the chunks after the last
                             // checkpoint are read too, up to the last complete one, without times.
                             KillCase{"LargeSamplesAfterTheCheckpoint", 300 * 1024, 10, 1ull << 30, 9,
                                      false}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

}  // namespace
