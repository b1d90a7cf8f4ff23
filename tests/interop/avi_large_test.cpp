// A ClipStore file above 4 GiB (five RIFFs of 1 GiB) that FFmpeg reads to its last frame.
#include <gtest/gtest.h>

#include "interop_util.h"
#include "model/Version.h"

using namespace ClipStore;
using namespace Interop;

namespace {

// Writes 4700 uncompressed frames through ClipStore and checks with FFmpeg, then with ClipStore
// itself, that the count and the last frame survive past 4 GiB. FFmpeg supplies 25 pictures, which
// are held in memory so that the source can be closed before writing starts. Sample i, counted
// from 0, holds picture i % 25 and time i * 40,000,000; reading counts samples from 1, so the last
// is number 4700.
TEST(AviLargeInterop, FileAbove4GiBReadsToItsLastFrame) {
    REQUIRE_FFMPEG();
    const std::string dir = TmpDir("interop_large");
    if (!EnoughDisk(dir, 5'000'000'000ull)) {
        std::printf("SKIPPED: the file above 4 GiB needs about 5 GB of free disk in %s\n", dir.c_str());
        GTEST_SKIP() << "needs about 5 GB of free disk in " << dir;
    }
    // 25 distinct frames of 640x480 BGR from FFmpeg, cycled.
    const std::string src = dir + "/frames.avi";
    const Result r = Interop::Run(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=640x480:rate=25 -t 1 -c:v rawvideo "
        "-pix_fmt bgr24 " +
        Quote(src) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    CAVIFile* in = AVIFileOpen(src.c_str(), false);
    ASSERT_NE(in, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    for (int n = 1; n <= 25; ++n) {
        // 1 MiB holds a whole sample: 640 * 480 * 3 = 921,600 bytes plus the 8 ahead of the
        // payload, which are cut off before storing.
        std::vector<uint8_t> buf(1 << 20);
        int cap = static_cast<int>(buf.size());
        ASSERT_TRUE(AVIGetSample(in, 0, n, buf.data(), &cap, nullptr, nullptr));
        frames.emplace_back(buf.begin() + 8, buf.begin() + cap);
    }
    int size = 0;
    const BYTE* fmt = AVIGetStrlFormat(in, 0, &size);
    // Copied because the format is needed after the input file is closed.
    std::vector<uint8_t> format(fmt, fmt + size);
    std::string message;
    (void)AVIFileClose(&in, true, message);

    const std::string path = dir + "/large.avi";
    CAVIFile* out = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(out, nullptr);
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.dwScale = 400000;
    info.dwRate = 10000000;
    std::snprintf(info.szName, sizeof info.szName, "Kalvex Video@Version:" ZFW_VERSION_TEXT);
    ASSERT_TRUE(AVIFileCreateStream(out, 0, info));
    ASSERT_TRUE(AVIStreamSetFormat(out, 0, format.data(), size, nullptr, 0));
    // 4700 * 921,600 = 4,331,520,000 bytes, so the payload alone exceeds 4 GiB (4,294,967,296);
    // 4661 frames is the least that does.
    const int total = 4700;  // 4.33 GB of frames
    for (int i = 0; i < total; ++i) {
        const auto& f = frames[static_cast<size_t>(i % 25)];
        DWORD err = 0;
        // The LL suffix matters: in 32-bit int the product would overflow from i = 54.
        ASSERT_TRUE(AVIAddSample(out, 0, f.data(), static_cast<int>(f.size()), kChunkKeyFrame,
                                 i * 40'000'000LL, &err))
            << err;
    }
    ASSERT_TRUE(AVIFileClose(&out, true, message)) << message;
    ASSERT_GT(std::filesystem::file_size(path), 4ull << 30);

    EXPECT_EQ(Warnings(path), "");
    const auto s = Streams(path);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].at("nb_read_packets"), std::to_string(total));
    EXPECT_EQ(s[0].at("nb_frames"), std::to_string(total));
    // The last frame decodes to the picture it was written from.
    const std::string last =
        Interop::Run("ffmpeg -nostdin -v error -i " + Quote(path) + " -f framemd5 - | tail -n 1").out;
    // sed counts lines from 1: 4699 % 25 + 1 = 25, so the last frame must match the 25th picture.
    const std::string want =
        Interop::Run("ffmpeg -nostdin -v error -i " + Quote(src) + " -f framemd5 - | grep -v '^#' | sed -n " +
                     std::to_string((total - 1) % 25 + 1) + "p")
            .out;
    // 33 is the 32 hex digits of an MD5 plus the newline. Only this tail is compared, as the
    // timestamps earlier in the line differ between the two files.
    ASSERT_GT(last.size(), 33u);
    EXPECT_EQ(last.substr(last.size() - 33), want.substr(want.size() - 33));
    CAVIFile* back = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(back, nullptr);
    int count = 0;
    ASSERT_TRUE(AVIGetSampleCount(back, 0, &count));
    EXPECT_EQ(count, total);
    int64_t time = 0;
    ASSERT_TRUE(AVIGetMeasureValue(back, 0, total, &time));
    // 4699 * 40,000,000 = 187,960,000,000, a value that needs 64 bits.
    EXPECT_EQ(time, (total - 1) * 40'000'000LL);
    std::vector<uint8_t> buf(1 << 20);
    int cap = static_cast<int>(buf.size());
    ASSERT_TRUE(AVIGetSample(back, 0, total, buf.data(), &cap, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(buf.data() + 8, frames[(total - 1) % 25].data(), frames[0].size()));
    (void)AVIFileClose(&back, true, message);
    std::filesystem::remove(path);
}

}  // namespace
