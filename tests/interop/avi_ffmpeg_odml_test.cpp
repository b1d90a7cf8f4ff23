// FFmpeg's own OpenDML file (above 1 GiB) reads through ClipStore chunk for chunk.
#include <gtest/gtest.h>

#include "interop_util.h"

using namespace ClipStore;
using namespace Interop;

namespace {

TEST(AviHeavyInterop, FfmpegOpenDmlFileReadsChunkForChunk) {
    REQUIRE_FFMPEG();
    const std::string dir = TmpDir("interop_heavy");
    if (!EnoughDisk(dir, 2'000'000'000ull)) {
        GTEST_SKIP() << "needs about 2 GB of free disk in " << dir;
    }
    // 1280x720 RGB at 25 fps: 2.7 MB a frame, 1.2 GB in 17 s: FFmpeg goes OpenDML past 1 GiB.
    const std::string path = dir + "/ffmpeg_odml.avi";
    const Result r = Interop::Run(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=1280x720:rate=25 -f lavfi -i "
        "sine=sample_rate=48000 -t 17 -c:v rawvideo -pix_fmt rgb24 -c:a pcm_s16le " +
        Quote(path) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(Interop::Run("grep -c AVIX " + Quote(path)).out, "0\n") << "FFmpeg did not write an AVIX RIFF";
    ExpectSameChunksAsFfprobe(path);
    std::filesystem::remove(path);
}

}  // namespace
