// The stream formats read from the multiplexer's input connections when a
// recording starts.
#include <array>

#include "live/LiveFixture.h"

namespace {

using namespace Live;

// Checks the stream numbers, format blocks and sizes the recorder reads from the multiplexer's
// input pins. A test adds its pins to mux_ first, because Discover connects the graph as it
// stands, starts a recording and hands back the filter's MediaInfo for comparison. Tests that loop
// over cases rebuild the fixture for each one. Two of them fill MediaInfo with 0xEE beforehand, so
// that bytes discovery wrote can be told from bytes it left alone.
class Discovery : public LiveFixture {
protected:
    // Discovery runs at StartRecording.
    MediaInfo* Discover() {
        Connect();
        EXPECT_EQ(StartRecording("discovered.avi"), S_OK);
        return filter_->GetMediaInfo();
    }
};

TEST_F(Discovery, StreamsAreNumberedInThePinOrderOfTheMultiplexer) {
    struct Case {
        const char* name;
        bool audioFirst;
        bool spare;
        int32_t video;
        int32_t audio;
    };
    for (const Case& c : {Case{"video, audio", false, false, 0, 1}, Case{"audio, video", true, false, 1, 0},
                          Case{"video, audio, spare input", false, true, 0, 1}}) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already run SetUp and will run TearDown after the body, so tearing down
        // first keeps the calls paired and gives each case a multiplexer without the previous
        // pins.
        TearDown();
        SetUp();
        if (c.audioFirst) {
            mux_->AddInput(WaveType(Pcm(2, 48000, 16)));
        }
        mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
        if (!c.audioFirst) {
            mux_->AddInput(WaveType(Pcm(2, 48000, 16)));
        }
        if (c.spare) {
            mux_->AddSpareInput();
        }
        MediaInfo* info = Discover();
        EXPECT_EQ(info->videoStream, c.video);
        EXPECT_EQ(info->audioStream, c.audio);
        EXPECT_EQ(filter_->UpstreamFilter(), static_cast<IBaseFilter*>(mux_.Get()));
        // No stream is the master stream: told once per video input.
        EXPECT_EQ(mux_->masterStreams, std::vector<LONG>{-1});
    }
}

// The VideoInfo2 pin comes first yet takes no number, so the audio pin behind it becomes stream 0
// instead of 1. With no video input accepted, the master stream is not set either.
TEST_F(Discovery, OtherFormatTypesAreSkippedWithoutANumber) {
    CMediaType video2(&MEDIATYPE_Video);
    video2.SetSubtype(&MEDIASUBTYPE_RGB24);
    video2.SetFormatType(&FORMAT_VideoInfo2);
    VIDEOINFOHEADER2 header{};
    header.bmiHeader.biSize = 40;
    header.bmiHeader.biWidth = 640;
    header.bmiHeader.biHeight = 480;
    header.bmiHeader.biBitCount = 24;
    video2.SetFormat(reinterpret_cast<BYTE*>(&header), sizeof header);
    mux_->AddInput(video2);
    mux_->AddInput(WaveType(Pcm(1, 8000, 8)));
    MediaInfo* info = Discover();
    EXPECT_EQ(info->videoStream, -1);
    EXPECT_EQ(info->audioStream, 0);
    EXPECT_TRUE(mux_->masterStreams.empty());
    // Four bytes are counted per sample even for 8-bit mono: 8,000 x 4 = 32,000.
    EXPECT_EQ(info->maxSampleSize, 8000 * 4);
}

TEST_F(Discovery, VideoFormatBlockIsCutOrPaddedWithZeros) {
    // 88 is a bare VIDEOINFOHEADER: 48 bytes plus the 40 of its BITMAPINFOHEADER.
    for (size_t bytes : {size_t{1200}, size_t{88}}) {
        SCOPED_TRACE(bytes);
        TearDown();
        SetUp();
        std::memset(filter_->GetMediaInfo()->videoFormat, 0xEE, MediaInfo::kVideoFormatSize);
        CMediaType type = VideoType(MEDIASUBTYPE_RGB24, 320, 240, 24, bytes);
        mux_->AddInput(type);
        MediaInfo* info = Discover();
        // The bytes both sides have room for must match, and the rest of the field must be zero. A
        // block that fills the field leaves the loop nothing to check.
        const size_t copied = std::min(bytes, MediaInfo::kVideoFormatSize);
        EXPECT_EQ(std::memcmp(info->videoFormat, type.Format(), copied), 0);
        for (size_t i = copied; i < MediaInfo::kVideoFormatSize; ++i) {
            ASSERT_EQ(info->videoFormat[i], 0) << "byte " << i;
        }
    }
}

// Follows one audio block into four places: audioFormat, waveFormat, audioExtra and
// audioLongExtra. In these cases 2 extra bytes go to audioExtra, 32 go to audioLongExtra, and the
// 22 of WAVEFORMATEXTENSIBLE go to neither. The block's real length limits the copy even when
// cbSize claims more.
TEST_F(Discovery, AudioFormatAndExtraBytes) {
    WAVEFORMATEX adpcm{};
    adpcm.wFormatTag = 0x11;  // IMA ADPCM
    adpcm.nChannels = 1;
    adpcm.nSamplesPerSec = 22050;
    adpcm.nAvgBytesPerSec = 11100;
    adpcm.nBlockAlign = 512;
    adpcm.wBitsPerSample = 4;
    adpcm.cbSize = 2;

    // 18 bytes of WAVEFORMATEX plus cbSize 22 make 40. The tail counts up from 0xB2 at byte 18 to
    // 0xC7 at byte 39.
    std::array<BYTE, 40> extensible{};
    WAVEFORMATEX head = Pcm(2, 48000, 24);
    head.wFormatTag = 0xFFFE;
    head.cbSize = 22;
    std::memcpy(extensible.data(), &head, sizeof head);
    for (size_t i = sizeof head; i < extensible.size(); ++i) {
        extensible[i] = static_cast<BYTE>(0xA0 + i);
    }

    struct Case {
        const char* name;
        std::vector<BYTE> block;
        std::vector<BYTE> extra;           // expected in audioExtra; empty: untouched
        std::vector<BYTE> longExtra = {};  // expected in audioLongExtra
    };
    std::vector<BYTE> pcm(sizeof(WAVEFORMATEX));
    WAVEFORMATEX plain = Pcm(2, 48000, 16);
    std::memcpy(pcm.data(), &plain, sizeof plain);
    std::vector<BYTE> ima(sizeof(WAVEFORMATEX) + 2);
    std::memcpy(ima.data(), &adpcm, sizeof adpcm);
    ima[18] = 0xF9;
    ima[19] = 0x01;
    // cbSize claims two bytes the block does not hold.
    std::vector<BYTE> truncated(ima.begin(), ima.begin() + 18);
    // Shorter than a WAVEFORMATEX: only what is there is read.
    std::vector<BYTE> stub(pcm.begin(), pcm.begin() + 10);
    // MS ADPCM: wSamplesPerBlock, wNumCoef 7 and the coefficient table.
    WAVEFORMATEX ms = adpcm;
    ms.wFormatTag = 0x02;
    // 2 bytes for wSamplesPerBlock, 2 for wNumCoef and 7 coefficient pairs of 4 bytes make 32. The
    // loop below fills them with a counting pattern, not real coefficients.
    ms.cbSize = 32;
    std::vector<BYTE> msBlock(sizeof(WAVEFORMATEX) + 32);
    std::memcpy(msBlock.data(), &ms, sizeof ms);
    for (size_t i = sizeof ms; i < msBlock.size(); ++i) {
        msBlock[i] = static_cast<BYTE>(0x40 + i);
    }
    const std::vector<BYTE> msExtra(msBlock.begin() + 18, msBlock.end());
    // cbSize 32 in a block that holds 10 of them.
    std::vector<BYTE> msShort(msBlock.begin(), msBlock.begin() + 28);
    const Case cases[] = {
        {"PCM, cbSize 0", pcm, {}},
        {"IMA ADPCM, cbSize 2", ima, {0xF9, 0x01}},
        {"WAVEFORMATEXTENSIBLE, cbSize 22", {extensible.begin(), extensible.end()}, {}},
        {"cbSize beyond the block", truncated, {}},
        {"10-byte block", stub, {}},
        {"MS ADPCM, cbSize 32", msBlock, {}, msExtra},
        {"cbSize 32 beyond the block", msShort, {}, {msExtra.begin(), msExtra.begin() + 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        MediaInfo* before = filter_->GetMediaInfo();
        std::memset(before->audioExtra, 0xEE, sizeof before->audioExtra);
        std::memset(before->audioFormat, 0xEE, sizeof before->audioFormat);
        // Longer than any expected result, so a vector that is neither replaced nor emptied fails
        // the last comparison.
        before->audioLongExtra.assign(40, 0xEE);
        CMediaType type(&MEDIATYPE_Audio);
        type.SetFormatType(&FORMAT_WaveFormatEx);
        type.SetFormat(const_cast<BYTE*>(c.block.data()), static_cast<ULONG>(c.block.size()));
        mux_->AddInput(type);
        MediaInfo* info = Discover();
        EXPECT_EQ(info->audioStream, 0);
        const size_t copied = std::min(c.block.size(), MediaInfo::kAudioFormatSize);
        EXPECT_EQ(std::memcmp(info->audioFormat, c.block.data(), copied), 0);
        for (size_t i = copied; i < MediaInfo::kAudioFormatSize; ++i) {
            ASSERT_EQ(info->audioFormat[i], 0) << "byte " << i;
        }
        // Starts from zeros because the 10-byte block ends halfway through nAvgBytesPerSec; the
        // fields after it, cbSize included, must read as 0.
        WAVEFORMATEX expected{};
        std::memcpy(&expected, c.block.data(), std::min(c.block.size(), sizeof expected));
        EXPECT_EQ(std::memcmp(&info->waveFormat, &expected, sizeof expected), 0);
        // Unlike audioFormat, audioExtra is not padded: bytes past the expected ones keep the 0xEE
        // fill. For the truncated block that is the whole array.
        for (size_t i = 0; i < sizeof info->audioExtra; ++i) {
            const BYTE want = i < c.extra.size() ? c.extra[i] : 0xEE;
            ASSERT_EQ(info->audioExtra[i], want) << "extra byte " << i;
        }
        EXPECT_EQ(info->audioLongExtra, c.longExtra);
    }
}

// FOURCC subtypes that differ only in letter case are different GUIDs, so both spellings are
// tried. AVC1 also names H.264 video but must leave the flag false.
TEST_F(Discovery, OnlyTheFourH264SubtypesSetTheFlag) {
    struct Case {
        const char* name;
        GUID subtype;
        bool h264;
    };
    const Case cases[] = {
        {"H264", MEDIASUBTYPE_H264, true},  {"h264", MEDIASUBTYPE_h264, true},
        {"X264", MEDIASUBTYPE_X264, true},  {"x264", MEDIASUBTYPE_x264, true},
        {"AVC1", MEDIASUBTYPE_AVC1, false}, {"RGB24", MEDIASUBTYPE_RGB24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        mux_->AddInput(VideoType(c.subtype));
        EXPECT_EQ(Discover()->isH264, c.h264);
    }
}

// The frame takes 640 x 480 x 3 = 921,600 bytes and the audio counts 48,000 x 4 = 192,000, so the
// frame decides.
TEST_F(Discovery, MaxSampleSizeIsTheLargerOfFrameAndFourBytesPerAudioSample) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24, 640, 480, 24));
    mux_->AddInput(WaveType(Pcm(2, 48000, 16)));
    EXPECT_EQ(Discover()->maxSampleSize, 921'600);
}

TEST_F(Discovery, WithoutAnUpstreamConnectionNothingIsKnownButTheRecordingIsMade) {
    // Stale values that StartRecording must overwrite in this same object, although Connect was
    // never called.
    MediaInfo* info = filter_->GetMediaInfo();
    info->videoStream = 3;
    info->audioStream = 4;
    info->maxSampleSize = 77;
    EXPECT_EQ(StartRecording("alone.avi"), S_OK);
    EXPECT_EQ(info->videoStream, -1);
    EXPECT_EQ(info->audioStream, -1);
    EXPECT_EQ(info->maxSampleSize, 0);
    EXPECT_EQ(filter_->UpstreamFilter(), nullptr);
    EXPECT_NE(Current(), nullptr);
}

TEST_F(Discovery, EachStartRecordingForgetsTheTriggerTimes) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Discover();
    ASSERT_EQ(Run(), S_OK);
    ASSERT_EQ(host_->SetRingBufferDuration(3'000 * kMs), S_OK);
    EXPECT_EQ(host_->Trigger(500, 200, 1), FW_S_FIRST_TRIGGER);
    EXPECT_EQ(filter_->GetPreTriggerTime(), 500 * kMs);
    EXPECT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    // The clock has not moved since the release, so the post-trigger period is still running here.
    // The pre-trigger time goes back from 500 ms to the ring-buffer duration of 3,000 ms.
    EXPECT_EQ(StartRecording("next.avi"), S_OK);
    EXPECT_EQ(filter_->GetPreTriggerTime(), 3'000 * kMs);
    // The new recording gets its own first trigger; no period runs.
    EXPECT_EQ(host_->Trigger(-1, -1, 1), FW_S_FIRST_TRIGGER);
}

}  // namespace
