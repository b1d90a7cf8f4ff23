// A cut of an H.264 recording checked by FFmpeg: it decodes from its first
// frame without an error, and its frames are the source's frames in that range.
#include <gtest/gtest.h>

#include "CutFixture.h"
#include "interop/interop_util.h"
#include "model/Version.h"

using namespace CutTest;

namespace {

// Cuts an eight-second H.264 recording through IZCutFileWriterFilter and lets FFmpeg judge the
// result. FFmpeg encodes a test picture, RewriteAsRecording stores the same frames again with
// measurement times, and the cut is made from that second file. Hashes gives one entry per frame,
// so the cut can be compared with a slice of its source. The slice starts at an index worked out
// from the first cut sample's time, which works only because the stamps are evenly spaced.
constexpr int64_t kBase = 1'000'000'000;  // measurement time of the first frame

// Keeps what follows the last comma of each line, the hash column. A line without a comma stays
// whole, since npos + 1 is 0.
std::vector<std::string> Hashes(const std::string& path) {
    std::vector<std::string> hashes;
    std::stringstream in(Interop::FrameMd5(path));
    std::string line;
    while (std::getline(in, line)) {
        hashes.push_back(line.substr(line.find_last_of(',') + 1));
    }
    return hashes;
}

// Rewrites the video of an FFmpeg AVI through our library as a recording
// stores it: the Kalvex stream name, key frames as 'db', frame n at
// kBase + (n - 1) * 40 ms.
void RewriteAsRecording(const std::string& from, const std::string& to) {
    using namespace ClipStore;
    CAVIFile* in = AVIFileOpen(from.c_str(), false);
    ASSERT_NE(in, nullptr) << from;
    int size = 0;
    const BYTE* format = AVIGetStrlFormat(in, 0, &size);
    ASSERT_NE(format, nullptr);
    BITMAPINFOHEADER bih{};
    std::memcpy(&bih, format, sizeof bih);
    // Only the fixed 40-byte header was copied, so the size must not count codec data that may
    // follow it in the source.
    bih.biSize = 40;
    CAVIFile* out = AVIFileCreate(to.c_str(), "");
    ASSERT_NE(out, nullptr) << to;
    AviTest::AddVideoStream(out, 0, bih);
    int count = 0;
    ASSERT_TRUE(AVIGetSampleCount(in, 0, &count));
    std::vector<uint8_t> buffer(4 << 20);
    for (int n = 1; n <= count; ++n) {
        // Goes in as the buffer's capacity and comes back as the chunk's size, so it is set again
        // for each sample.
        int got = static_cast<int>(buffer.size());
        LONG flags = 0;
        int64_t time = 0;
        ASSERT_TRUE(AVIGetSample(in, 0, n, buffer.data(), &got, &flags, &time));
        DWORD error = 0;
        // The chunk read back starts with an 8-byte header, so the frame itself is got - 8 bytes
        // from offset 8.
        ASSERT_TRUE(AVIAddSample(out, 0, buffer.data() + 8, got - 8,
                                 (flags & AVIIF_KEYFRAME) != 0 ? kChunkKeyFrame : kChunkFrame,
                                 kBase + (n - 1) * kFrameNs, &error));
    }
    std::string message;
    ASSERT_TRUE(AVIFileClose(&out, true, message)) << message;
    (void)AVIFileClose(&in, false, message);
}

class CutFfmpegTest : public CutFixture {};

TEST_F(CutFfmpegTest, H264CutDecodesFromItsFirstFrameWithTheSourcesFrames) {
    REQUIRE_FFMPEG();
    const std::string encoded = Path("ffmpeg_h264.avi");
    // Without B-frames (-bf 0) stored order is display order, so a stamp by sample number is
    // right; -g 10 puts key frames at most 10 frames apart.
    const Interop::Result made = Interop::Run(
        "ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 8 "
        "-c:v libx264 -g 10 -bf 0 -pix_fmt yuv420p " +
        Interop::Quote(BuildHost::HostPath(encoded)) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string source = Path("recording.avi");
    RewriteAsRecording(encoded, source);
    // An ASSERT inside RewriteAsRecording leaves only that function, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> all = Hashes(source);
    ASSERT_EQ(all.size(), 200u);

    IZCutFileWriterFilter* cut = nullptr;
    ASSERT_EQ(app_->NonDelegatingQueryInterface(IID_IZCutFileWriterFilter, reinterpret_cast<void**>(&cut)),
              S_OK);
    BSTR in = AnsiToBstr(source);
    BSTR out = AnsiToBstr(Path("cut.avi"));
    EXPECT_EQ(cut->SetCutSourceFile(in), S_OK);
    EXPECT_EQ(cut->SetCutDestinationFile(out), S_OK);
    // 2.3 s to 5.05 s after the first frame.
    const int64_t start = kBase + 2'300'000'000;
    // In 40 ms frames the range is 57.5 to 126.25. A cut from the key frame at index 50 (2.0 s) to
    // index 127 (5.08 s), the first past the stop, holds 78 frames.
    const int64_t stop = kBase + 5'050'000'000;
    EXPECT_EQ(cut->PrepareCut(&start, &stop, 0), S_OK);
    EXPECT_EQ(cut->ExecuteCut(), S_OK);
    SysFreeString(in);
    SysFreeString(out);
    cut->Release();
    EXPECT_TRUE(notes_.empty()) << notes_.front();

    const std::string destination = Path("cut.avi");
    EXPECT_EQ(Interop::Warnings(BuildHost::HostPath(destination)), "");
    const auto samples = ReadStream(destination, 0);
    ASSERT_FALSE(samples.empty());
    const int64_t first = (samples.front().time - kBase) / kFrameNs;  // 0-based source frame
    EXPECT_EQ(first % 10, 0) << "a cut begins on a key frame";
    EXPECT_LE(samples.front().time, start);
    EXPECT_GT(samples.back().time, stop);
    EXPECT_LE(samples[samples.size() - 2].time, stop);
    const std::vector<std::string> got = Hashes(destination);
    ASSERT_EQ(got.size(), samples.size());
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + first,
                                            all.begin() + first + static_cast<long>(got.size())));
    const auto streams = Interop::Streams(BuildHost::HostPath(destination));
    // The recording was stored with video alone, so no second stream may appear.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("tag:title"), "Kalvex Video@Version:" ZFW_VERSION_TEXT);
}

}  // namespace
