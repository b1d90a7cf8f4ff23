// CAVIFile: write, close, reopen and read back every field; OpenDML across
// RIFF boundaries; update in place; sizes; the structure log; bad arguments.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "avi_test_util.h"
#include "clipstore/Riff.h"
#include "model/Version.h"

using namespace ClipStore;
using namespace AviTest;

namespace {

// A chunk type holds the third character of the chunk id in its high byte and the fourth in its
// low byte, so kDc, from "00dc", is 0x6463.
constexpr WORD kDb = kChunkKeyFrame;
constexpr WORD kDc = kChunkFrame;
constexpr WORD kWb = kChunkAudio;

// What one AVIAddSample call was given. The payload is not kept, because Payload(stream, number,
// size) makes the same bytes again when the file is read back.
struct Written {
    WORD type;
    size_t size;
    int64_t time;
};

// A recording: video at stream 0 (key frame every 10th, sample 5 empty) and
// audio at stream 1, interleaved, every sample with its own time.
struct Recording {
    // Entry n - 1 belongs to sample n, since sample numbers start at 1. ExpectSamples relies on
    // this order.
    std::vector<Written> video;
    std::vector<Written> audio;
};

// Writes the file and returns what a reader must find in it. As the function returns a value it
// cannot use ASSERT macros, so a failed create is reported by EXPECT and then left through the
// explicit null check.
Recording WriteRecording(const std::string& path, int frames, size_t frameSize, const char* log = "") {
    Recording r;
    CAVIFile* f = AVIFileCreate(path.c_str(), log);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) {
        return r;
    }
    // These two bytes go behind the WAVEFORMATEX in the format chunk;
    // WrittenFileReadsBackEveryField looks for them at offsets 18 and 19.
    const uint8_t extra[2] = {0xAB, 0xCD};
    AddVideoStream(f, 0, VideoFormat());
    AddAudioStream(f, 1, AudioFormat(2), extra);
    EXPECT_TRUE(AVISetStreamStart(f, 1, 3));
    for (int i = 1; i <= frames; ++i) {
        const bool empty = i == 5;
        // Frames 1, 11, 21 and so on are key frames. Frame 5, the empty one, is therefore an
        // ordinary kDc frame.
        const WORD type = (i - 1) % 10 == 0 ? kDb : kDc;
        // With a frameSize of 1000, frames 1, 2 and 3 get 1001, 1002 and 1000 bytes. The odd ones
        // need a pad byte in the RIFF that must not show up in the size read back.
        const size_t size = empty ? 0 : frameSize + static_cast<size_t>(i % 3);  // odd sizes too
        // Times start at one second and step by 40 ms in nanoseconds, so frame 1 has 1040000000.
        // The empty frame carries -1, which must come back unchanged.
        const int64_t time = empty ? -1 : 1'000'000'000LL + i * 40'000'000LL;
        const std::vector<uint8_t> p = Payload(0, i, size);
        // Starts at a nonzero value, so that the check below proves a successful call sets the
        // error to 0.
        DWORD err = 1;
        EXPECT_TRUE(AVIAddSample(f, 0, empty ? nullptr : p.data(), static_cast<int>(size), type, time, &err));
        EXPECT_EQ(err, 0u);
        r.video.push_back({type, size, time});
        // Frame 5 is odd, so no audio time is ever built from the -1 of the empty frame.
        if (i % 2 == 0) {
            // The audio sample's own number, not the frame number, seeds its payload.
            // ExpectSamples rebuilds it with the same number: frame 4 brings audio sample 2.
            const int n = static_cast<int>(r.audio.size()) + 1;
            const std::vector<uint8_t> a = Payload(1, n, 7680);
            EXPECT_TRUE(AVIAddSample(f, 1, a.data(), 7680, kWb, time + 5, nullptr));
            r.audio.push_back({kWb, 7680, time + 5});
        }
    }
    std::string message;
    // Close takes the address of the handle and sets it to null, so the caller cannot go on using
    // a closed file.
    EXPECT_TRUE(AVIFileClose(&f, true, message)) << message;
    EXPECT_EQ(f, nullptr);
    return r;
}

// Reads back every sample of a stream: header, payload, flags and time.
void ExpectSamples(CAVIFile* f, int stream, const std::vector<Written>& expected) {
    // The ASSERT macros here leave only this function; a calling test runs on after a failure. The
    // count starts at -1 so that a value never filled in cannot match an empty list.
    int count = -1;
    ASSERT_TRUE(AVIGetSampleCount(f, stream, &count));
    ASSERT_EQ(count, static_cast<int>(expected.size()));
    std::vector<uint8_t> buf(1 << 20);
    for (int n = 1; n <= count; ++n) {
        const Written& w = expected[static_cast<size_t>(n - 1)];
        // The size goes in as the buffer's capacity and comes out as the bytes delivered, so it
        // has to be set again for every sample.
        int size = static_cast<int>(buf.size());
        LONG flags = -1;
        int64_t time = 0;
        ASSERT_TRUE(AVIGetSample(f, stream, n, buf.data(), &size, &flags, &time)) << "sample " << n;
        // A delivered sample is its 8-byte chunk header followed by the payload, without the pad
        // byte of an odd size.
        ASSERT_EQ(size, static_cast<int>(8 + w.size)) << "sample " << n;
        EXPECT_EQ(buf[0], '0');
        EXPECT_EQ(buf[1], '0' + stream);
        EXPECT_EQ(buf[2] * 256 + buf[3], w.type) << "sample " << n;
        EXPECT_EQ(Get32(buf, 4), w.size);
        EXPECT_EQ(time, w.time) << "sample " << n;
        // Only kDc samples lack the key frame flag; audio chunks are expected to carry it just
        // like key frames.
        EXPECT_EQ(flags, w.type == kDc ? 0 : AVIIF_KEYFRAME) << "sample " << n;
        const std::vector<uint8_t> p = Payload(stream, n, w.size);
        // An empty vector's data() may be null, which must not be passed to memcmp even with a
        // length of 0.
        if (w.size > 0) {
            EXPECT_EQ(0, std::memcmp(buf.data() + 8, p.data(), w.size)) << "sample " << n;
        }
        // The time can also be asked for without reading the sample, and both ways have to agree.
        int64_t measured = 0;
        ASSERT_TRUE(AVIGetMeasureValue(f, stream, n, &measured));
        EXPECT_EQ(measured, w.time);
    }
}

class AviFileTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, but they all ask for the same folder name, so each
    // test uses file names of its own.
    std::string dir_ = TmpDir("clipstore_avi");
    SeamGuard seams_;
};

TEST_F(AviFileTest, WrittenFileReadsBackEveryField) {
    const std::string path = dir_ + "/fields.avi";
    const Recording r = WriteRecording(path, 40, 9216);
    CAVIFile* f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    ExpectSamples(f, 0, r.video);
    ExpectSamples(f, 1, r.audio);

    MainAVIHeader avih{};
    ASSERT_TRUE(AVIGetMainHeader(f, &avih));
    // The scale of 400000 over the rate of 10000000 is 0.04 seconds a frame, which makes 40000
    // microseconds.
    EXPECT_EQ(avih.dwMicroSecPerFrame, 40000u);
    EXPECT_EQ(avih.dwStreams, 2u);
    EXPECT_EQ(avih.dwTotalFrames, 40u);
    EXPECT_EQ(avih.dwWidth, 64u);
    EXPECT_EQ(avih.dwHeight, 48u);
    // The largest chunk in the file with its 8-byte header: 9216 + 2 + 8. The video stream's own
    // header, checked below, gives 9218 because it leaves the chunk header out.
    EXPECT_EQ(avih.dwSuggestedBufferSize, 9216u + 2 + 8);
    EXPECT_NE(avih.dwFlags & AVIF_HASINDEX, 0u);

    AVIStreamHeader v{};
    ASSERT_TRUE(AVIGetStrlStreamHeader(f, 0, &v));
    EXPECT_EQ(v.fccType, streamtypeVIDEO);
    EXPECT_EQ(v.dwScale, 400000u);
    EXPECT_EQ(v.dwRate, 10000000u);
    EXPECT_EQ(v.dwLength, 40u);  // the empty frame counts
    EXPECT_EQ(v.dwSuggestedBufferSize, 9218u);
    EXPECT_EQ(v.rcFrame.right, 64);
    EXPECT_EQ(v.rcFrame.bottom, 48);
    AVIStreamHeader a{};
    ASSERT_TRUE(AVIGetStrlStreamHeader(f, 1, &a));
    EXPECT_EQ(a.fccType, streamtypeAUDIO);
    EXPECT_EQ(a.dwScale, 4u);
    EXPECT_EQ(a.dwRate, 192000u);
    EXPECT_EQ(a.dwSampleSize, 4u);
    EXPECT_EQ(a.dwStart, 3u);
    // An audio length counts blocks, not chunks: 20 chunks of 7680 bytes at 4 bytes a block are
    // 38400.
    EXPECT_EQ(a.dwLength, 20u * 7680 / 4);

    int size = 0;
    const BYTE* vf = AVIGetStrlFormat(f, 0, &size);
    ASSERT_NE(vf, nullptr);
    ASSERT_EQ(size, 40);
    const BITMAPINFOHEADER bih = VideoFormat();
    EXPECT_EQ(0, std::memcmp(vf, &bih, 40));
    const BYTE* af = AVIGetStrlFormat(f, 1, &size);
    ASSERT_NE(af, nullptr);
    ASSERT_EQ(size, 18);  // the WAVEFORMATEX, its extra bytes behind it
    const WAVEFORMATEX wf = AudioFormat(2);
    EXPECT_EQ(0, std::memcmp(af, &wf, 18));
    EXPECT_EQ(af[18], 0xAB);
    EXPECT_EQ(af[19], 0xCD);

    // Filled with -1 so that a part the call leaves alone cannot pass for a version number.
    int ver[4] = {-1, -1, -1, -1};
    EXPECT_TRUE(AVIGetVersionNumber(f, 0, &ver[0], &ver[1], &ver[2], &ver[3]));
    EXPECT_EQ(std::vector<int>(ver, ver + 4),
              (std::vector<int>{ZFW_VERSION_MAJOR, ZFW_VERSION_MINOR, ZFW_VERSION_PATCH, ZFW_VERSION_BUILD}));
    EXPECT_FALSE(AVIGetSampleCount(f, 2, &size));
    std::string message;
    EXPECT_TRUE(AVIFileClose(&f, true, message)) << message;
}

TEST_F(AviFileTest, GetSampleCapacityDecidesWhatIsDelivered) {
    const std::string path = dir_ + "/capacity.avi";
    const Recording r = WriteRecording(path, 12, 1000);
    CAVIFile* f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    struct Case {
        // Twelve frames bring six audio samples, so 6 is the last valid number of stream 1 and 7
        // is the first that fails.
        int stream, number, capacity;
        bool ok;
        // The size after the call. A failed call leaves the capacity as it was, while a capacity
        // between the header and the full sample succeeds with just the 8 header bytes.
        int delivered;
    } cases[] = {
        {0, 1, 8, true, 8},          // header read
        {0, 1, 1008, true, 8},       // one byte short of the chunk: header only
        {0, 1, 1009, true, 1009},    // sample 1 is 1000 + 1 bytes
        {0, 1, 7, false, 7},         // below a header
        {0, 5, 8, true, 8},          // the empty sample is its header
        {0, 0, 4096, false, 4096},   // numbers start at 1
        {0, 13, 4096, false, 4096},  // past the end
        {1, 6, 8192, true, 7688},   {1, 7, 8192, false, 8192}, {3, 1, 8192, false, 8192},  // no such stream
        {-1, 1, 8192, false, 8192},
    };
    std::vector<uint8_t> buf(8192);
    for (const Case& c : cases) {
        int size = c.capacity;
        int64_t time = 0;
        EXPECT_EQ(AVIGetSample(f, c.stream, c.number, buf.data(), &size, nullptr, &time), c.ok)
            << c.stream << "/" << c.number << "/" << c.capacity;
        EXPECT_EQ(size, c.delivered) << c.stream << "/" << c.number << "/" << c.capacity;
    }
    int size = 8;
    int64_t time = 0;
    // Eight bytes are enough for the whole of sample 5, whose header still tells its type and a
    // size of 0.
    ASSERT_TRUE(AVIGetSample(f, 0, 5, buf.data(), &size, nullptr, &time));
    EXPECT_EQ(time, -1);
    EXPECT_EQ(buf[2] * 256 + buf[3], kDc);
    EXPECT_EQ(Get32(buf, 4), 0u);
    EXPECT_FALSE(AVIGetMeasureValue(f, 0, 13, &time));
    std::string message;
    (void)AVIFileClose(&f, true, message);
    (void)r;
}

TEST_F(AviFileTest, VersionNumbersComeFromTheStreamName) {
    struct Case {
        const char* name;
        bool found;
        // Parts are read from the left up to the first one that is no number, and the rest stay 0:
        // "1.2.x.4" gives 1, 2, 0, 0, without the 4. A part too large for an int becomes
        // INT32_MAX, and the parts behind it are still read.
        std::vector<int> version;
    } cases[] = {
        {"Kalvex Video@Version:12.0.1.1025", true, {12, 0, 1, 1025}},
        {"Kalvex Audio@Version:7", true, {7, 0, 0, 0}},
        {"x@Version:1.2.x.4", true, {1, 2, 0, 0}},
        {"@Version:", true, {0, 0, 0, 0}},
        {"FFmpeg video", false, {0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
        {"a@Version:99999999999.1.2.3", true, {INT32_MAX, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ + "/version.avi";
        CAVIFile* f = AVIFileCreate(path.c_str(), "");
        ASSERT_NE(f, nullptr);
        AddVideoStream(f, 0, VideoFormat(), 400000, c.name);
        std::string message;
        ASSERT_TRUE(AVIFileClose(&f, true, message));
        f = AVIFileOpen(path.c_str(), false);
        ASSERT_NE(f, nullptr);
        int v[4] = {-1, -1, -1, -1};
        EXPECT_EQ(AVIGetVersionNumber(f, 0, &v[0], &v[1], &v[2], &v[3]), c.found) << c.name;
        EXPECT_EQ(std::vector<int>(v, v + 4), c.version) << c.name;
        // A stream that does not exist clears the outputs too: v[0] still held 12 from the first
        // case and has to be 0 afterwards.
        EXPECT_FALSE(AVIGetVersionNumber(f, 1, &v[0], &v[1], &v[2], &v[3]));
        EXPECT_EQ(v[0], 0);
        (void)AVIFileClose(&f, true, message);
    }
}

TEST_F(AviFileTest, OpenDmlContinuesInAvixRiffsWithAllIndexes) {
    // A limit of 4 MiB makes about 30 MiB of samples run over several RIFFs without a test file of
    // gigabytes.
    Testing::SetRiffSizeLimit(4u << 20);
    const std::string path = dir_ + "/odml.avi";
    const Recording r = WriteRecording(path, 300, 100 * 1024);  // ~30 MiB: 8 RIFFs
    const std::vector<uint8_t> bytes = ReadFile(path);
    const std::vector<size_t> riffs = Find(bytes, "RIFF");
    ASSERT_GE(riffs.size(), 7u);
    // The RIFFs follow each other exactly, each within the limit.
    size_t at = 0;
    for (size_t i = 0; i < riffs.size(); ++i) {
        ASSERT_EQ(Get32(bytes, at), Fcc("RIFF"));
        EXPECT_EQ(Get32(bytes, at + 8), Fcc(i == 0 ? "AVI " : "AVIX"));
        const size_t size = Get32(bytes, at + 4);
        EXPECT_LE(size + 8, 4u << 20);
        // The size field does not count the 8 bytes of id and size in front, nor the pad byte
        // after an odd size. If this walk ends at the file's last byte, there are no gaps and no
        // leftovers.
        at += 8 + size + (size & 1);
    }
    EXPECT_EQ(at, bytes.size());
    // The old idx1 index occurs once in the file, while every RIFF has a standard index of its own
    // for the video stream.
    EXPECT_EQ(Find(bytes, "idx1").size(), 1u);
    EXPECT_EQ(Find(bytes, "ix00").size(), riffs.size());
    // dmlh carries the total, avih the first RIFF's frames.
    const size_t dmlh = Find(bytes, "dmlh").at(0);
    // The value sits 8 bytes behind the "dmlh" id, after the id itself and the chunk size.
    EXPECT_EQ(Get32(bytes, dmlh + 8), 300u);

    CAVIFile* f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    ExpectSamples(f, 0, r.video);
    ExpectSamples(f, 1, r.audio);
    MainAVIHeader avih{};
    ASSERT_TRUE(AVIGetMainHeader(f, &avih));
    EXPECT_GT(avih.dwTotalFrames, 0u);
    EXPECT_LT(avih.dwTotalFrames, 300u);
    AVIStreamHeader v{};
    ASSERT_TRUE(AVIGetStrlStreamHeader(f, 0, &v));
    EXPECT_EQ(v.dwLength, 300u);
    std::string message;
    (void)AVIFileClose(&f, true, message);
}

TEST_F(AviFileTest, SampleLargerThanTheRiffLimitGetsARiffOfItsOwn) {
    // A frame of 100 KiB fits no RIFF under this limit. The writer has to go over the limit for it
    // instead of refusing the sample or starting new RIFFs without end.
    Testing::SetRiffSizeLimit(64 * 1024);
    const std::string path = dir_ + "/big_sample.avi";
    const Recording r = WriteRecording(path, 6, 100 * 1024);
    CAVIFile* f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    ExpectSamples(f, 0, r.video);
    ExpectSamples(f, 1, r.audio);
    std::string message;
    (void)AVIFileClose(&f, true, message);
}

TEST_F(AviFileTest, UpdateChangesTheScaleInPlace) {
    const std::string path = dir_ + "/update.avi";
    const Recording r = WriteRecording(path, 20, 2000);
    const std::vector<uint8_t> before = ReadFile(path);

    CAVIFile* ro = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(ro, nullptr);
    // A file opened without update rights refuses the change, so the bytes in `before` still
    // describe it when the update below begins.
    EXPECT_FALSE(AVISetScaleValue(ro, 0, 333333));
    std::string message;
    (void)AVIFileClose(&ro, true, message);

    CAVIFile* f = AVIFileOpen(path.c_str(), true);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(AVISetScaleValue(f, 0, 333333));
    EXPECT_FALSE(AVISetScaleValue(f, 2, 1));
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;

    const std::vector<uint8_t> after = ReadFile(path);
    // Equal sizes show that nothing was appended or moved, and keep the loop below within both
    // buffers.
    ASSERT_EQ(after.size(), before.size());
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        changed += after[i] != before[i];
    }
    // One is dwScale in the stream header, the other dwMicroSecPerFrame in the main header, which
    // has to follow the scale.
    EXPECT_LE(changed, 8u);  // two DWORDs
    f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    AVIStreamHeader v{};
    ASSERT_TRUE(AVIGetStrlStreamHeader(f, 0, &v));
    EXPECT_EQ(v.dwScale, 333333u);
    MainAVIHeader avih{};
    ASSERT_TRUE(AVIGetMainHeader(f, &avih));
    // 333333 / 10000000 seconds are 33333.3 microseconds; the fraction is dropped.
    EXPECT_EQ(avih.dwMicroSecPerFrame, 33333u);
    ExpectSamples(f, 0, r.video);
    (void)AVIFileClose(&f, true, message);
}

TEST_F(AviFileTest, ScaleAndStartSetWhileWritingApplyAtClose) {
    const std::string path = dir_ + "/scale_write.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    const std::vector<uint8_t> p = Payload(0, 1, 100);
    ASSERT_TRUE(AVIAddSample(f, 0, p.data(), 100, kDb, 0, nullptr));
    // The first sample fixes the set of streams and their formats, but scale and start can still
    // change until the file is closed.
    EXPECT_TRUE(AVISetScaleValue(f, 0, 200000));
    EXPECT_TRUE(AVISetStreamStart(f, 0, 2));
    std::string message;
    ASSERT_TRUE(AVIFileClose(&f, true, message));
    f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    AVIStreamHeader v{};
    ASSERT_TRUE(AVIGetStrlStreamHeader(f, 0, &v));
    EXPECT_EQ(v.dwScale, 200000u);
    EXPECT_EQ(v.dwStart, 2u);
    MainAVIHeader avih{};
    ASSERT_TRUE(AVIGetMainHeader(f, &avih));
    EXPECT_EQ(avih.dwMicroSecPerFrame, 20000u);
    (void)AVIFileClose(&f, true, message);
}

// 30000/1001 needs both numbers: in place on a saved file and while writing.
TEST_F(AviFileTest, StreamRateSetsScaleAndRateTogether) {
    const std::string path = dir_ + "/rate.avi";
    const Recording r = WriteRecording(path, 20, 2000);
    std::string message;
    CAVIFile* f = AVIFileOpen(path.c_str(), true);
    ASSERT_NE(f, nullptr);
    // A rate of 0 would leave the frame time as a division by zero. The refusal must not spoil the
    // handle, as the next call uses it.
    EXPECT_FALSE(AVISetStreamRate(f, 0, 1001, 0));
    EXPECT_TRUE(AVISetStreamRate(f, 0, 1001, 30000));
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;

    const std::string written = dir_ + "/rate_write.avi";
    CAVIFile* w = AVIFileCreate(written.c_str(), "");
    ASSERT_NE(w, nullptr);
    AddVideoStream(w, 0, VideoFormat());
    // No sample is ever added to this file, so the rate has to reach the headers through the close
    // alone.
    EXPECT_TRUE(AVISetStreamRate(w, 0, 1001, 30000));
    ASSERT_TRUE(AVIFileClose(&w, true, message)) << message;

    for (const std::string& file : {path, written}) {
        SCOPED_TRACE(file);
        f = AVIFileOpen(file.c_str(), false);
        ASSERT_NE(f, nullptr);
        AVIStreamHeader v{};
        ASSERT_TRUE(AVIGetStrlStreamHeader(f, 0, &v));
        EXPECT_EQ(v.dwScale, 1001u);
        EXPECT_EQ(v.dwRate, 30000u);
        MainAVIHeader avih{};
        ASSERT_TRUE(AVIGetMainHeader(f, &avih));
        // 1001 / 30000 seconds are 33366.67 microseconds, cut to 33366 and not rounded up.
        EXPECT_EQ(avih.dwMicroSecPerFrame, 33366u);
        (void)AVIFileClose(&f, true, message);
    }
    f = AVIFileOpen(path.c_str(), false);
    ExpectSamples(f, 0, r.video);
    (void)AVIFileClose(&f, true, message);
}

// The times chunk begins with bytes that no reader shows as text; files
// whose chunk carries the earlier tag "ZFWT" keep their times.
TEST_F(AviFileTest, TimesChunkTagIsNoTextAndTheEarlierTagStillReads) {
    const std::string path = dir_ + "/tag.avi";
    const Recording r = WriteRecording(path, 12, 500);
    std::vector<uint8_t> bytes = ReadFile(path);
    const uint8_t tag[] = {'J', 'U', 'N', 'K'};
    size_t found = 0;
    // The bound of 12 covers the chunk id, the size and the four tag bytes, so the reads at
    // offsets 8 to 11 stay inside the file.
    for (size_t at = 0; at + 12 <= bytes.size(); ++at) {
        // The id alone is not enough, since JUNK is also the usual id for plain padding; the first
        // four data bytes tell the times chunk apart.
        if (std::memcmp(&bytes[at], tag, 4) == 0 && bytes[at + 8] == 0x00 && bytes[at + 9] == 0xFF &&
            bytes[at + 10] == 'Z' && bytes[at + 11] == 'T') {
            ++found;
            // Both tags are four bytes long, so sizes and index offsets in the file stay right.
            std::memcpy(&bytes[at + 8], "ZFWT", 4);
        }
    }
    // Without this check a search that found nothing would leave the file unchanged, and the test
    // would pass without reading the earlier tag at all.
    ASSERT_EQ(found, 1u);
    const std::string before = dir_ + "/tag_before.avi";
    WriteFile(before, bytes);
    CAVIFile* f = AVIFileOpen(before.c_str(), false);
    ASSERT_NE(f, nullptr);
    ExpectSamples(f, 0, r.video);
    ExpectSamples(f, 1, r.audio);
    std::string message;
    (void)AVIFileClose(&f, true, message);
}

// A height of INT32_MIN (a top-down picture as a corrupt cut source gives
// it): the main header takes its size without overflow.
TEST_F(AviFileTest, SmallestHeightGivesItsSizeInTheMainHeader) {
    const std::string path = dir_ + "/height.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    BITMAPINFOHEADER bih = VideoFormat();
    // This value has no positive counterpart in a LONG, so plain negation would overflow. Its
    // size, 2147483648, fits only the unsigned header field, as 0x80000000.
    bih.biHeight = std::numeric_limits<LONG>::min();
    AddVideoStream(f, 0, bih);
    const std::vector<uint8_t> p = Payload(0, 1, 100);
    ASSERT_TRUE(AVIAddSample(f, 0, p.data(), 100, kDb, 0, nullptr));
    std::string message;
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;
    f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    MainAVIHeader avih{};
    ASSERT_TRUE(AVIGetMainHeader(f, &avih));
    EXPECT_EQ(avih.dwHeight, 0x80000000u);
    (void)AVIFileClose(&f, true, message);
}

TEST_F(AviFileTest, RecordSizesAreKibibytesOfWhatTheFileHolds) {
    // 200 samples of 30001 bytes are close to 6 MB, so the sizes must also account for the headers
    // and indexes of further RIFFs. The odd size adds a pad byte to each sample.
    Testing::SetRiffSizeLimit(1u << 20);
    const std::string path = dir_ + "/sizes.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    AddAudioStream(f, 1, AudioFormat());
    const int64_t header = AVIGetRecordSizeOfFileHeader(f);
    EXPECT_GT(header, 0);
    EXPECT_EQ(AVIGetRecordSizeOfSamples(f), 0);
    int64_t last = 0;
    for (int i = 1; i <= 200; ++i) {
        const std::vector<uint8_t> p = Payload(0, i, 30001);
        // Every fourth sample goes to the audio stream. The payload is made for stream 0 in either
        // case, as this test never reads the content.
        ASSERT_TRUE(AVIAddSample(f, i % 4 == 0 ? 1 : 0, p.data(), 30001, i % 4 == 0 ? kWb : kDc, i, nullptr));
        const int64_t now = AVIGetRecordSizeOfSamples(f);
        EXPECT_GE(now, last);
        last = now;
    }
    EXPECT_EQ(AVIGetRecordSizeOfFileHeader(f), header);
    std::string message;
    ASSERT_TRUE(AVIFileClose(&f, true, message));
    const uint64_t fileSize = std::filesystem::file_size(path);
    // Header and samples together are the file, rounded up to KiB each.
    EXPECT_GE(static_cast<uint64_t>(header + last) * 1024, fileSize);
    // Each of the two values is rounded up by less than 1024 bytes, so together they stay under
    // 2048 too many. `last` was taken before the close, so it must already include what closing
    // adds to the file.
    EXPECT_LT(static_cast<uint64_t>(header + last) * 1024, fileSize + 2048);
}

TEST_F(AviFileTest, StructureLogListsChunksAndIndexes) {
    // Some 580 KiB of frames under a 256 KiB limit make sure that an AVIX RIFF is there to be
    // logged.
    Testing::SetRiffSizeLimit(256 * 1024);
    const std::string path = dir_ + "/logged.avi";
    const std::string logBase = dir_ + "/logged_output.avi";
    // A log left by an earlier run could otherwise satisfy the checks below. The log is named
    // after logBase and not after the file written.
    std::filesystem::remove(logBase + kStructureLogSuffix);
    WriteRecording(path, 30, 20000, logBase.c_str());
    std::ifstream in(logBase + kStructureLogSuffix);
    ASSERT_TRUE(in.good()) << "no structure log";
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // The values follow from WriteRecording: frame 1 has 20000 + 1 bytes, is a key frame and has
    // the time 1040000000, and frame 5 is the 00dc of size 0. "super index of 00d" stops short so
    // that it matches either video type.
    for (const char* needle :
         {"RIFF 'AVI '", "RIFF 'AVIX'", "LIST 'hdrl'", "avih size 56", "strh size 56", "strf size 40", "indx",
          "strn", "dmlh size 248", "LIST 'movi'", "00db size 20001", "00dc size 0", "01wb size 7680",
          "idx1[0] 00db flags 0x00000010", "standard index of 00db", "super index of 00d",
          "measurement times of RIFF 0", "time[0] 1040000000"}) {
        EXPECT_NE(log.find(needle), std::string::npos) << needle;
    }
    // A file without a log name writes none.
    std::filesystem::remove(dir_ + "/plain.avi" + kStructureLogSuffix);
    WriteRecording(dir_ + "/plain.avi", 3, 100);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/plain.avi" + kStructureLogSuffix));
}

TEST_F(AviFileTest, FileWithoutSamplesIsAValidEmptyAvi) {
    const std::string path = dir_ + "/empty.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    std::string message;
    // No sample ever triggered the writing of the header here, yet the closed file must open and
    // know its stream.
    ASSERT_TRUE(AVIFileClose(&f, true, message)) << message;
    f = AVIFileOpen(path.c_str(), false);
    ASSERT_NE(f, nullptr);
    int count = -1;
    ASSERT_TRUE(AVIGetSampleCount(f, 0, &count));
    EXPECT_EQ(count, 0);
    (void)AVIFileClose(&f, true, message);
}

TEST_F(AviFileTest, StreamsAreFixedByTheFirstSample) {
    const std::string path = dir_ + "/fixed.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    AVISTREAMINFOA info{};
    EXPECT_FALSE(AVIFileCreateStream(f, 0, info));  // declared twice
    // A chunk id has two digits for the stream, so 99 is the highest number that can be written.
    EXPECT_FALSE(AVIFileCreateStream(f, 100, info));
    const std::vector<uint8_t> p = Payload(0, 1, 10);
    ASSERT_TRUE(AVIAddSample(f, 0, p.data(), 10, kDb, 0, nullptr));
    EXPECT_FALSE(AVIFileCreateStream(f, 1, info));
    const BITMAPINFOHEADER bih = VideoFormat();
    EXPECT_FALSE(AVIStreamSetFormat(f, 0, &bih, 40, nullptr, 0));
    std::string message;
    EXPECT_TRUE(AVIFileClose(&f, true, message));

    // Stream numbers with a gap cannot be written as strl lists.
    f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    // Declaring stream 2 without a stream 1 is accepted, as stream 1 could still follow. The gap
    // counts only when the first sample fixes the streams, and then the close fails as well and
    // says why.
    AddAudioStream(f, 2, AudioFormat());
    DWORD err = 0;
    EXPECT_FALSE(AVIAddSample(f, 0, p.data(), 10, kDb, 0, &err));
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(AVIFileClose(&f, true, message));
    EXPECT_FALSE(message.empty());
}

TEST_F(AviFileTest, BadArgumentsFailWithoutHarm) {
    std::string message;
    EXPECT_EQ(AVIFileCreate(nullptr, ""), nullptr);
    EXPECT_EQ(AVIFileCreate((dir_ + "/missing/folder/x.avi").c_str(), ""), nullptr);
    EXPECT_EQ(AVIFileOpen((dir_ + "/missing.avi").c_str(), false), nullptr);
    EXPECT_EQ(AVIFileOpen(nullptr, false), nullptr);
    CAVIFile* none = nullptr;
    // Two different cases: here the address is valid and the handle behind it null, in the next
    // line the address itself is null.
    EXPECT_FALSE(AVIFileClose(&none, true, message));
    EXPECT_FALSE(AVIFileClose(nullptr, true, message));
    int count = 0;
    int64_t time = 0;
    DWORD err = 0;
    EXPECT_FALSE(AVIAddSample(nullptr, 0, nullptr, 0, kDc, -1, &err));
    // A missing handle has its own error code; wrong arguments on a good handle give
    // ERROR_INVALID_PARAMETER further down.
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(AVIGetSampleCount(nullptr, 0, &count));
    EXPECT_FALSE(AVIGetMeasureValue(nullptr, 0, 1, &time));
    EXPECT_EQ(AVIGetStrlFormat(nullptr, 0, &count), nullptr);
    EXPECT_FALSE(AVISetScaleValue(nullptr, 0, 1));
    EXPECT_EQ(AVIGetRecordSizeOfSamples(nullptr), 0);

    const std::string path = dir_ + "/args.avi";
    CAVIFile* f = AVIFileCreate(path.c_str(), "");
    ASSERT_NE(f, nullptr);
    AddVideoStream(f, 0, VideoFormat());
    const uint8_t byte = 0;
    // One fault per entry: an undeclared stream, a negative stream, no data for a size of 5, a
    // negative size and a type of 0. Null data as such is allowed, as the empty frame in
    // WriteRecording passes it with size 0.
    struct Case {
        int stream;
        const void* data;
        int size;
        WORD type;
    } bad[] = {
        {1, &byte, 1, kDc}, {-1, &byte, 1, kDc}, {0, nullptr, 5, kDc}, {0, &byte, -1, kDc}, {0, &byte, 1, 0}};
    for (const Case& c : bad) {
        EXPECT_FALSE(AVIAddSample(f, c.stream, c.data, c.size, c.type, 0, &err));
        EXPECT_EQ(err, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_TRUE(AVIAddSample(f, 0, &byte, 1, kDb, 0, &err));  // bad calls leave the file usable
    // A file being written has nothing to read yet.
    EXPECT_FALSE(AVIGetSampleCount(f, 0, &count));
    EXPECT_TRUE(AVIFileClose(&f, true, message)) << message;
}

TEST(DataChunkHeader, GivesStreamTypeAndSizeOfTheBytesInFront) {
    struct Case {
        const char* id;
        uint32_t size;
        // The stream is -1 unless both leading characters are digits: "12wb" is stream 12, while
        // "0xdc" has none although its type still reads as kDc.
        int stream;
        // Taken from the last two characters whatever the id is, so "JUNK" gives 0x4e4b, its N and
        // K. A caller has to look at the stream before it trusts the type.
        WORD chunkType;
    };
    const Case cases[] = {
        {"00dc", 992, 0, kDc},   {"00db", 1, 0, kDb},      {"01wb", 4096, 1, kWb}, {"12wb", 0, 12, kWb},
        {"JUNK", 8, -1, 0x4e4b}, {"idx1", 16, -1, 0x7831}, {"0xdc", 3, -1, kDc},
    };
    for (const Case& c : cases) {
        uint8_t bytes[Riff::kChunkHeaderSize] = {};
        // Copies the four characters without the string's terminating zero, which would land in
        // the size field.
        std::memcpy(bytes, c.id, 4);
        Riff::Put32(bytes + 4, c.size);
        const Riff::DataChunkHeader header = Riff::ReadDataChunkHeader(bytes);
        EXPECT_EQ(header.stream, c.stream) << c.id;
        EXPECT_EQ(header.chunkType, c.chunkType) << c.id;
        EXPECT_EQ(header.size, c.size) << c.id;
    }
}

}  // namespace
