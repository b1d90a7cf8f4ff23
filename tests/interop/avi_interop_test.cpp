// FFmpeg checks what ClipStore writes, and ClipStore reads what FFmpeg writes.
#include <gtest/gtest.h>

#include "interop_util.h"
#include "model/Version.h"

using namespace ClipStore;
using namespace Interop;

namespace {

// Passes AVI files between FFmpeg and ClipStore in both directions and compares chunks, decoded
// pictures and stream fields. FFmpeg generates the sources on demand into dir_. They are either
// read through ClipStore against ffprobe's packet list, or copied into a new ClipStore file whose
// frame checksums must equal the source's. Two tests drive the writer directly, one with empty
// samples and one with a write limit that runs out. The RIFF size limit lives outside the fixture
// object, so a test sets it before creating its file and TearDown puts back 1 GiB.
class AviInteropTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_FFMPEG(); }
    void TearDown() override { Testing::SetRiffSizeLimit(1ull << 30); }

    // An FFmpeg-written AVI 1.0 file: 4 s of test picture at 25 fps and a tone.
    std::string Source(const std::string& name, const std::string& videoCodec) {
        const std::string path = dir_ + "/" + name;
        // A file already in dir_ is reused, so videoCodec has an effect only on the first call for
        // a name. That is why the two codecs in H264() need different names.
        if (!std::filesystem::exists(path)) {
            const Result r = Interop::Run(
                "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                "sine=frequency=440:sample_rate=48000 -t 4 " +
                videoCodec + " -c:a pcm_s16le -ac 2 " + Quote(path) + " 2>&1");
            // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
            // that returns a value.
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return path;
    }
    std::string Raw() { return Source("ffmpeg_raw.avi", "-c:v rawvideo -pix_fmt bgr24"); }
    std::string H264() {
        const bool x264 =
            Interop::Run("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264").status == 0;
        // -g 10 forces a key frame at least every ten pictures, so key and delta chunks both
        // occur; -bf 0 rules out B-frames, so stored order equals display order.
        return x264 ? Source("ffmpeg_h264.avi", "-c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p")
                    : Source("ffmpeg_mpeg4.avi", "-c:v mpeg4 -g 10 -bf 0");
    }

    // A failed ASSERT in here ends this helper but not the test that called it.
    void ExpectRewriteMatches(const std::string& src, const std::string& dst) {
        ASSERT_GT(CopyThroughClipStore(src, dst, 1'000'000'000), 0);
        EXPECT_EQ(Warnings(dst), "");
        const std::string want = FrameMd5(src);
        // Without this, two failed decodes that print nothing would compare as equal.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(FrameMd5(dst), want);
        const auto a = Streams(src);
        const auto b = Streams(dst);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            for (const char* key : {"codec_name", "codec_tag_string", "width", "height", "nb_read_packets",
                                    "sample_rate", "channels"}) {
                // Audio records carry no width and video records no sample_rate, so a key is
                // compared only where the source has it.
                if (a[i].count(key) != 0) {
                    EXPECT_EQ(b[i].at(key), a[i].at(key)) << key << " of stream " << i;
                }
            }
        }
        ASSERT_EQ(b.size(), 2u);
        EXPECT_EQ(b[0].at("tag:title"), "Kalvex Video@Version:" ZFW_VERSION_TEXT);
        EXPECT_EQ(b[1].at("tag:title"), "Kalvex Audio@Version:" ZFW_VERSION_TEXT);
        // 4 s at 25 fps. This is the count the file declares, while nb_read_packets above is
        // counted by reading.
        EXPECT_EQ(b[0].at("nb_frames"), "100");
        // Our own times come back.
        CAVIFile* f = AVIFileOpen(dst.c_str(), false);
        ASSERT_NE(f, nullptr);
        int64_t time = 0;
        ASSERT_TRUE(AVIGetMeasureValue(f, 0, 1, &time));
        // The copy stamps each sample with 1,000,000,000 plus its place in the interleaving. Video
        // sample 1 need not be the very first one copied, hence GE.
        EXPECT_GE(time, 1'000'000'000);
        std::string message;
        (void)AVIFileClose(&f, true, message);
    }

    std::string dir_ = TmpDir("interop");
};

TEST_F(AviInteropTest, FfmpegAvi10FilesReadChunkForChunk) {
    ExpectSameChunksAsFfprobe(Raw());
    ExpectSameChunksAsFfprobe(H264());
}

TEST_F(AviInteropTest, RewrittenUncompressedVideoDecodesAlike) {
    ExpectRewriteMatches(Raw(), dir_ + "/ours_raw.avi");
}

TEST_F(AviInteropTest, RewrittenH264VideoDecodesAlike) {
    ExpectRewriteMatches(H264(), dir_ + "/ours_h264.avi");
}

TEST_F(AviInteropTest, OurOpenDmlFileAcrossManyRiffsDecodesAlike) {
    Testing::SetRiffSizeLimit(4u << 20);  // 23 MiB of video: six RIFFs
    const std::string dst = dir_ + "/ours_odml.avi";
    ExpectRewriteMatches(Raw(), dst);
    const Result riffs = Interop::Run("grep -c AVIX " + Quote(dst));
    EXPECT_NE(riffs.out, "0\n");
    // Not foreign: this file carries the times written by the copy, so the check for -1 must be
    // off.
    ExpectSameChunksAsFfprobe(dst, false);
}

TEST_F(AviInteropTest, EmptySamplesAndStreamStartReadWithoutWarnings) {
    const std::string path = dir_ + "/ours_empty.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AVISTREAMINFOA v{};
    v.fccType = streamtypeVIDEO;
    // 10000000 / 400000 = 25 frames a second.
    v.dwScale = 400000;
    v.dwRate = 10000000;
    v.rcFrame.right = 32;
    v.rcFrame.bottom = 16;
    ASSERT_TRUE(AVIFileCreateStream(f, 0, v));
    // A row is 32 * 3 = 96 bytes, already a multiple of 4, so 32 * 16 * 3 = 1536 needs no row
    // padding.
    BITMAPINFOHEADER bih{40, 32, 16, 1, 24, 0, 32 * 16 * 3, 0, 0, 0, 0};
    ASSERT_TRUE(AVIStreamSetFormat(f, 0, &bih, 40, nullptr, 0));
    AVISTREAMINFOA a{};
    a.fccType = streamtypeAUDIO;
    a.dwScale = 4;
    a.dwRate = 192000;
    a.dwSampleSize = 4;
    ASSERT_TRUE(AVIFileCreateStream(f, 1, a));
    WAVEFORMATEX wf{1, 2, 48000, 192000, 4, 16, 0};
    ASSERT_TRUE(AVIStreamSetFormat(f, 1, &wf, 18, nullptr, 0));
    ASSERT_TRUE(AVISetStreamStart(f, 1, 1));
    // 7680 bytes at 192000 bytes a second last 40 ms, exactly one video frame, so the streams stay
    // level.
    std::vector<uint8_t> frame(32 * 16 * 3, 0x80), audio(7680, 0);
    for (int i = 0; i < 50; ++i) {
        // Hits i = 3, 10, 17, 24, 31, 38 and 45: seven empty samples, none of them first or last.
        const bool empty = i % 7 == 3;
        ASSERT_TRUE(
            AVIAddSample(f, 0, empty ? nullptr : frame.data(), empty ? 0 : static_cast<int>(frame.size()),
                         empty ? kChunkFrame : kChunkKeyFrame, empty ? -1 : i * 40'000'000LL, nullptr));
        ASSERT_TRUE(AVIAddSample(f, 1, audio.data(), 7680, kChunkAudio, i * 40'000'000LL, nullptr));
    }
    std::string message;
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;
    EXPECT_EQ(Warnings(path), "");
    const auto s = Streams(path);
    ASSERT_EQ(s.size(), 2u);
    // The seven empty samples count as frames too; leaving them out would give 43.
    EXPECT_EQ(s[0].at("nb_frames"), "50");
    EXPECT_EQ(s[0].at("width"), "32");
    EXPECT_EQ(s[1].at("sample_rate"), "48000");
}

TEST_F(AviInteropTest, FileCutShortByAFullDiskStaysReadable) {
    // The first limit falls within the first 4 MiB RIFF, the second beyond two of them
    // (8,388,608). The whole video needs 23,040,000 bytes, so both run out midway.
    for (uint64_t limit : {3'000'000ull, 9'000'000ull}) {
        Testing::SetRiffSizeLimit(4u << 20);
        Testing::SetWriteLimit(limit, ERROR_DISK_FULL);
        const std::string dst = dir_ + "/ours_full_" + std::to_string(limit) + ".avi";
        CAVIFile* in = AVIFileOpen(Raw().c_str(), false);
        ASSERT_NE(in, nullptr);
        CAVIFile* out = AVIFileCreate(dst.c_str(), "");
        ASSERT_NE(out, nullptr);
        AVISTREAMINFOA info{};
        info.fccType = streamtypeVIDEO;
        info.dwScale = 400000;
        info.dwRate = 10000000;
        ASSERT_TRUE(AVIFileCreateStream(out, 0, info));
        int size = 0;
        const BYTE* fmt = AVIGetStrlFormat(in, 0, &size);
        ASSERT_TRUE(AVIStreamSetFormat(out, 0, fmt, size, nullptr, 0));
        std::vector<uint8_t> buf(1 << 20);
        DWORD err = 0;
        for (int n = 1; n <= 100 && err == 0; ++n) {
            // Goes in as the buffer's capacity and comes back as the sample's size including the 8
            // bytes ahead of the payload: 230,408 for a 320x240 frame. Those 8 bytes are skipped
            // when the sample is added.
            int cap = static_cast<int>(buf.size());
            ASSERT_TRUE(AVIGetSample(in, 0, n, buf.data(), &cap, nullptr, nullptr));
            (void)AVIAddSample(out, 0, buf.data() + 8, cap - 8, kChunkKeyFrame, n, &err);  // err tells
        }
        EXPECT_EQ(err, static_cast<DWORD>(ERROR_DISK_FULL));
        std::string message;
        // Close has to report the failure, yet the file it leaves behind must still open below.
        EXPECT_FALSE(AVIFileClose(&out, true, message));
        (void)AVIFileClose(&in, true, message);
        Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);

        EXPECT_EQ(Warnings(dst), "") << limit;
        CAVIFile* back = AVIFileOpen(dst.c_str(), false);
        ASSERT_NE(back, nullptr);
        int count = 0;
        ASSERT_TRUE(AVIGetSampleCount(back, 0, &count));
        (void)AVIFileClose(&back, true, message);
        EXPECT_GT(count, 0);
        const auto s = Streams(dst);
        ASSERT_EQ(s.size(), 1u);
        // FFmpeg and ClipStore must agree on how many frames survived, whatever that number is.
        EXPECT_EQ(s[0].at("nb_read_packets"), std::to_string(count)) << limit;
    }
}

}  // namespace
