// The sample path: chunk headers, H.264 relabelling, measurement times, the
// frame-rate window, dropped frames, the size limit and the post-trigger end.
#include "live/LiveFixture.h"

namespace {

using namespace Live;

class SamplePath : public LiveFixture {
protected:
    // Video (stream 00) and PCM audio (stream 01), record mode 0, running.
    void Record(const GUID& videoSubtype = MEDIASUBTYPE_RGB24, bool audio = true) {
        mux_->AddInput(VideoType(videoSubtype));
        if (audio) {
            mux_->AddInput(WaveType(Pcm(2, 48000, 16)));
        }
        Begin();
    }
    void Begin() {
        Connect();
        ASSERT_EQ(StartRecording("rec.avi"), S_OK);
        ASSERT_EQ(Run(), S_OK);
    }
    std::vector<SampleDescriptor> Recorded() { return Records(Current()); }
    LONG Inserted() {
        LONG count = -1;
        host_->GetInsertedFrameCount(&count);
        return count;
    }
    LONG DropLevel() {
        LONG level = -1;
        host_->GetDropLevel(&level);
        return level;
    }
    float FrameRate() {
        float rate = -1;
        host_->GetFrameRate(&rate);
        return rate;
    }
};

TEST_F(SamplePath, H264KeyPicturesAreRelabelledByTheirNalUnit) {
    struct Case {
        const char* name;
        std::vector<BYTE> payload;
        uint16_t h264;   // chunk type in an H.264 stream
        uint16_t other;  // and in any other stream
    };
    auto nal = [](std::vector<BYTE> head) {
        head.resize(992, 0x11);
        return head;
    };
    const Case cases[] = {
        {"IDR slice", nal({0, 0, 0, 1, 0x65}), kKey, kFrame},
        {"non-IDR slice", nal({0, 0, 0, 1, 0x41}), kFrame, kFrame},
        {"sequence parameter set", nal({0, 0, 0, 1, 0x67}), kKey, kFrame},
        {"picture parameter set", nal({0, 0, 0, 1, 0x68}), kKey, kFrame},
        {"three-byte start code", nal({0, 0, 1, 0x65}), kFrame, kFrame},
        {"four bytes only", {0, 0, 0, 1}, kFrame, kFrame},
    };
    GUID other = MEDIASUBTYPE_H264;
    other.Data1 = 0x33564D57;  // WMV3: a codec whose key frames only the multiplexer's label tells
    for (bool h264 : {true, false}) {
        SCOPED_TRACE(h264 ? "H.264" : "another codec");
        TearDown();
        SetUp();
        Record(h264 ? MEDIASUBTYPE_H264 : other, false);
        for (const Case& c : cases) {
            ASSERT_EQ(mux_->Deliver(Chunk("00dc", c.payload)), S_OK);
        }
        ASSERT_EQ(mux_->Deliver(Chunk("00db", nal({0, 0, 0, 1, 0x41}))), S_OK);
        std::vector<SampleDescriptor> records = Recorded();
        ASSERT_EQ(records.size(), std::size(cases) + 1);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(records[i].chunkType, h264 ? cases[i].h264 : cases[i].other);
            EXPECT_EQ(records[i].size, static_cast<int32_t>(cases[i].payload.size()));
        }
        // The multiplexer's own key-frame flag counts only outside H.264.
        EXPECT_EQ(records.back().chunkType, h264 ? kFrame : kKey);
    }
}

// A multiplexer labels compressed video 'dc' whatever it holds; the codecs
// the filter can read get their key frames told, the others keep the label.
TEST_F(SamplePath, KeyFramesAreToldPerCodec) {
    auto FourccSubtype = [](const char(&code)[5]) {
        GUID subtype = MEDIASUBTYPE_H264;  // {fourcc-0000-0010-8000-00AA00389B71}
        subtype.Data1 = static_cast<DWORD>(static_cast<BYTE>(code[0])) |
                        (static_cast<DWORD>(static_cast<BYTE>(code[1])) << 8) |
                        (static_cast<DWORD>(static_cast<BYTE>(code[2])) << 16) |
                        (static_cast<DWORD>(static_cast<BYTE>(code[3])) << 24);
        return subtype;
    };
    auto payload = [](std::vector<BYTE> head) {
        head.resize(600, 0x11);
        return head;
    };
    const std::vector<BYTE> iVop = payload({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10});
    const std::vector<BYTE> pVop = payload({0, 0, 1, 0xB6, 0x51});
    const std::vector<BYTE> iPicture = payload({0, 0, 1, 0xB3, 0x0A, 0, 0, 1, 0x00, 0x00, 0x0F, 0xFF});
    const std::vector<BYTE> pPicture = payload({0, 0, 1, 0x00, 0x00, 0x57, 0xFF});
    struct Case {
        const char* name;
        GUID subtype;
        std::vector<std::pair<std::vector<BYTE>, uint16_t>> chunks;  // 'dc' payload, type recorded
    };
    const Case cases[] = {
        {"uncompressed", MEDIASUBTYPE_RGB24, {{payload({}), kKey}, {payload({0, 0, 1, 0xB6, 0x51}), kKey}}},
        {"MJPEG", FourccSubtype("MJPG"), {{payload({0xFF, 0xD8}), kKey}}},
        {"MPEG-4 Part 2", FourccSubtype("FMP4"), {{iVop, kKey}, {pVop, kFrame}}},
        {"XviD", FourccSubtype("XVID"), {{iVop, kKey}, {payload({0, 0, 1, 0xB6, 0x90}), kFrame}}},
        {"MPEG-2", FourccSubtype("MPG2"), {{iPicture, kKey}, {pPicture, kFrame}}},
        // H.264 as AVC1: NAL units behind their lengths (4 or 2 bytes), or Annex B.
        {"AVC1",
         FourccSubtype("AVC1"),
         {{payload({0, 0, 0, 10, 0x06, 5, 4, 3, 2, 1, 0, 9, 8, 7, 0, 0, 2, 0x1A, 0x65}), kFrame},
          {{0, 0, 0, 2, 0x09, 0x10, 0, 0, 0, 3, 0x65, 0x88, 0x84}, kKey},
          {{0, 0, 0, 3, 0x41, 0x9A, 0x02}, kFrame},
          {{0, 0, 0, 3, 0x67, 0x42, 0x00, 0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 2, 0x65, 0x88}, kKey},
          {{0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xCE, 0, 2, 0x65, 0x88},
           kFrame},  // 2-byte lengths, not declared
          {payload({0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88}), kKey},
          {payload({0, 0, 1, 0x41, 0x9A}), kFrame}}},
        // H.265: IRAP pictures (IDR, CRA, BLA) are key frames, behind their
        // parameter sets or alone; trailing pictures are not.
        {"HEVC Annex B",
         FourccSubtype("HEVC"),
         {{payload({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF}), kKey},
          {payload({0, 0, 0, 1, 0x02, 0x01, 0xD0}), kFrame},
          {payload({0, 0, 1, 0x2A, 0x01, 0xAD}), kKey},
          {payload({0, 0, 1, 0x20, 0x01, 0xAD}), kKey}}},
        {"HEVC length-prefixed",
         FourccSubtype("hvc1"),
         {{{0, 0, 0, 3, 0x4E, 0x01, 0x05, 0, 0, 0, 3, 0x28, 0x01, 0xAF}, kKey},
          {{0, 0, 0, 3, 0x02, 0x01, 0xD0}, kFrame},
          {{0, 0, 0, 9, 0x26, 0x01}, kFrame}}},  // lengths that do not fit: no key frame told
        // VP8: the frame tag's bit 0 clear and the start code 9D 01 2A.
        {"VP8",
         FourccSubtype("VP80"),
         {{payload({0x50, 0x42, 0x00, 0x9D, 0x01, 0x2A, 0xA0, 0x00, 0x78, 0x00}), kKey},
          {payload({0x51, 0x0B, 0x00, 0x1F, 0x2E, 0x00}), kFrame},
          {{0x50, 0x42, 0x00, 0x9D, 0x01}, kFrame}}},
        {"unknown codec", FourccSubtype("WMV3"), {{iVop, kFrame}, {iPicture, kFrame}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Record(c.subtype, false);
        for (const auto& chunk : c.chunks) {
            ASSERT_EQ(mux_->Deliver(Chunk("00dc", chunk.first)), S_OK);
        }
        const std::vector<SampleDescriptor> records = Recorded();
        ASSERT_EQ(records.size(), c.chunks.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].chunkType, c.chunks[i].second) << "chunk " << i;
        }
    }
}

// The NAL length size comes from the decoder configuration behind the bitmap
// header; the key picture is read with it.
TEST(KeyPictures, LengthPrefixedUnitsUseTheDeclaredLengthSize) {
    const std::vector<BYTE> avcC = {1, 0x42, 0xC0, 0x1E, 0xFD, 0xE1, 0, 0};  // lengthSizeMinusOne 1
    std::vector<BYTE> hvcC(23, 0);
    hvcC[0] = 1;
    hvcC[21] = 0x0F;  // lengthSizeMinusOne 3
    EXPECT_EQ(ZFileWriterFilter::NalLengthSizeOf(KeyFrameRule::Avc, avcC), 2);
    EXPECT_EQ(ZFileWriterFilter::NalLengthSizeOf(KeyFrameRule::Hevc, hvcC), 4);
    EXPECT_EQ(ZFileWriterFilter::NalLengthSizeOf(KeyFrameRule::Avc, {}), -1);
    EXPECT_EQ(ZFileWriterFilter::NalLengthSizeOf(KeyFrameRule::Hevc, {0, 0, 0, 1, 0x40}), 0);
    EXPECT_EQ(ZFileWriterFilter::NalLengthSizeOf(KeyFrameRule::Hevc, {2, 1, 2}), -1);

    // A P slice of 389 bytes behind a 4-byte length begins like a start code
    // and a byte that reads as an IDR NAL header: as declared, it is no key frame.
    std::vector<BYTE> pSlice(393, 0x5A);
    pSlice[0] = 0;
    pSlice[1] = 0;
    pSlice[2] = 0x01;
    pSlice[3] = 0x85;
    pSlice[4] = 0x41;
    EXPECT_FALSE(ZFileWriterFilter::IsAvcKeyPicture(pSlice.data(), 393, 4));
    pSlice[4] = 0x65;
    EXPECT_TRUE(ZFileWriterFilter::IsAvcKeyPicture(pSlice.data(), 393, 4));

    const BYTE twoByteIdr[] = {0, 3, 0x67, 0x42, 0x00, 0, 2, 0x68, 0xCE, 0, 2, 0x65, 0x88};
    const BYTE twoByteP[] = {0, 3, 0x41, 0x9A, 0x02};
    const BYTE oneByteIdr[] = {2, 0x65, 0x88};
    const BYTE fourByteCra[] = {0, 0, 0, 3, 0x2A, 0x01, 0xAD};
    EXPECT_TRUE(ZFileWriterFilter::IsAvcKeyPicture(twoByteIdr, sizeof twoByteIdr, 2));
    EXPECT_FALSE(ZFileWriterFilter::IsAvcKeyPicture(twoByteP, sizeof twoByteP, 2));
    EXPECT_FALSE(ZFileWriterFilter::IsAvcKeyPicture(twoByteIdr, sizeof twoByteIdr, 4));
    EXPECT_FALSE(
        ZFileWriterFilter::IsAvcKeyPicture(oneByteIdr, sizeof oneByteIdr, 1));  // shorter than a start code
    EXPECT_TRUE(ZFileWriterFilter::IsHevcKeyPicture(fourByteCra, sizeof fourByteCra, 4));
    EXPECT_FALSE(ZFileWriterFilter::IsHevcKeyPicture(nullptr, 0, 4));
}

TEST_F(SamplePath, TheHeaderGivesStreamAndKind) {
    Record();
    ASSERT_EQ(Video(100, "00dc"), S_OK);
    ASSERT_EQ(Audio(400, "01wb"), S_OK);
    ASSERT_EQ(Audio(400, "01wb"), S_OK);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].stream, 0);
    EXPECT_EQ(records[0].chunkType, kKey);  // uncompressed: every frame decodes on its own
    EXPECT_EQ(records[1].stream, 1);
    EXPECT_EQ(records[1].chunkType, kAudio);
    EXPECT_EQ(records[1].frameNumber, 0);  // the running audio chunk number
    EXPECT_EQ(records[2].frameNumber, 1);
    EXPECT_EQ(records[2].size, 400);
}

TEST_F(SamplePath, AudioOnlyGraphSendsStreamZeroAudio) {
    mux_->AddInput(WaveType(Pcm(2, 48000, 16)));
    Begin();
    ASSERT_EQ(Audio(400, "00wb"), S_OK);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stream, 0);
    EXPECT_EQ(records[0].chunkType, kAudio);
}

TEST_F(SamplePath, FillerIndexHeaderAndShortBuffersChangeNothing) {
    Record();
    const std::vector<std::vector<BYTE>> ignored = {
        Chunk("JUNK", 100),   Chunk("idx1", 64),
        Chunk("RIFF", 32),    Chunk("LIST", 32),
        Chunk("00dc", 0),  // exactly the 8-byte header
        {'0', '0', 'd', 'c'}, {},
    };
    for (const auto& buffer : ignored) {
        ASSERT_EQ(mux_->Deliver(buffer), S_OK);
    }
    EXPECT_TRUE(Recorded().empty());
    EXPECT_TRUE(host.durations.empty());
    EXPECT_TRUE(host.measureCalls.empty());
    // Not counted: the first audio chunk is still number 0, the first video
    // chunk still rebases the frame counter.
    ASSERT_EQ(Audio(), S_OK);
    host.delivered = 7;
    ASSERT_EQ(Video(), S_OK);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].frameNumber, 0);
    EXPECT_EQ(records[1].frameNumber, 0);
    EXPECT_EQ(Inserted(), 0);
}

TEST_F(SamplePath, DroppedFramesBecomeEmptySamplesBeforeTheChunk) {
    Record();
    host.delivered = 500;  // a camera counter that does not start at 0
    for (int i = 0; i < 9; ++i) {
        host.delivered = 500 + i;
        ASSERT_EQ(Video(), S_OK);
    }
    // Frames 0 to 8 arrived; the counter now says 10 delivered and 3 dropped
    // before this chunk, which is frame 13: frames 9 to 12 are missing.
    host.delivered = 510;
    host.dropped = 3;
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Inserted(), 4);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 14u);
    for (int i = 9; i < 13; ++i) {
        EXPECT_EQ(records[static_cast<size_t>(i)].size, 0) << i;
        EXPECT_EQ(records[static_cast<size_t>(i)].chunkType, kFrame);
        EXPECT_EQ(records[static_cast<size_t>(i)].frameNumber, i + 1);
    }
    // The chunk sits at its own frame's place, so its time matches its position.
    EXPECT_EQ(records[13].frameNumber, 13);
    EXPECT_EQ(records[13].measureTime, host.baseNs + 13 * host.framePeriodNs);
    EXPECT_EQ(records[13].size, 100);
}

TEST_F(SamplePath, ACounterJumpBeyondAnyRealLossIsNotFilledIn) {
    Record();
    for (int i = 0; i < 3; ++i) {
        host.delivered = i;
        ASSERT_EQ(Video(), S_OK);
    }
    host.dropped = 2'000'000'000;  // a host fault, not a loss
    host.delivered = 3;
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Inserted(), 0);
    ASSERT_EQ(Recorded().size(), 4u) << "the frame goes on without two billion empty ones";
    const std::vector<std::string> errors = host.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "File Writer: The frame counter reported 2000000000 missing frames at once; they were not "
              "filled in.");

    host.dropped = 2'000'000'002;  // real losses after it are filled in again
    host.delivered = 4;
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Inserted(), 2);
    EXPECT_EQ(Recorded().size(), 7u);
}

TEST_F(SamplePath, VideoArrivingWithoutARecordingCountsAsSkippedNotMissing) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(Run(), S_OK);
    for (int i = 0; i < 5; ++i) {
        host.delivered = i;
        ASSERT_EQ(Video(), S_OK);
    }
    ASSERT_EQ(StartRecording("late.avi"), S_OK);
    host.delivered = 5;
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Inserted(), 0);
    ASSERT_EQ(Recorded().size(), 1u);
    // The counter is rebased at the first frame a recording admits.
    EXPECT_EQ(Recorded()[0].frameNumber, 0);
}

// The counter is rebased at the run's first frame a recording admits: a
// camera whose counter stands at 500 when the recording starts, and the drops
// of an earlier run, fill in nothing.
TEST_F(SamplePath, OnlyFramesTheRecordingLostAreFilledIn) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    Connect();
    ASSERT_EQ(Run(), S_OK);
    host.delivered = 500;
    ASSERT_EQ(Video(), S_OK);  // no recording yet
    ASSERT_EQ(StartRecording("late.avi"), S_OK);
    host.delivered = 501;
    ASSERT_EQ(Video(), S_OK);
    host.delivered = 502;
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Inserted(), 0);
    EXPECT_EQ(Recorded().size(), 2u);
    host.dropped = 2;  // lost by this recording: filled in
    host.delivered = 503;
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Inserted(), 2);
    EXPECT_EQ(Recorded().size(), 5u);

    // The next run keeps the camera's counts; its recording lost nothing.
    ASSERT_EQ(Stop(), S_OK);
    ASSERT_EQ(StartRecording("next.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    for (int i = 0; i < 3; ++i) {
        host.delivered = 504 + i;
        ASSERT_EQ(Video(), S_OK);
    }
    EXPECT_EQ(Inserted(), 0);
    EXPECT_EQ(Recorded().size(), 3u);
}

TEST_F(SamplePath, FrameRateIsMeasuredOnlyOverMoreThanASecond) {
    Record();
    for (int i = 0; i < 30; ++i) {
        clock_.Set(2'000'000 + static_cast<uint64_t>(i * 1000 / 29));  // 0 .. 1,000 ms
        ASSERT_EQ(Video(), S_OK);
    }
    EXPECT_EQ(FrameRate(), 0.0f) << "a window of exactly 1,000 ms";
    TearDown();
    SetUp();
    Record();
    for (int i = 0; i < 30; ++i) {
        clock_.Set(2'000'000 + static_cast<uint64_t>(i * 1001 / 29));  // 0 .. 1,001 ms
        ASSERT_EQ(Video(), S_OK);
    }
    EXPECT_NEAR(FrameRate(), 29.97f, 0.005f);
}

TEST_F(SamplePath, DropLevelRisesPerChunkOfExcessDropsAndFallsPerHundredCleanChunks) {
    Record(MEDIASUBTYPE_RGB24, false);
    ASSERT_EQ(Video(10), S_OK);  // the counter's base
    // Three more drops per chunk than the filled-in gaps explain.
    for (int i = 0; i < 35; ++i) {
        host.dropped = 3 * (i + 1);
        host.delivered = i + 1;
        ASSERT_EQ(Video(10), S_OK);
        ASSERT_EQ(DropLevel(), std::min(i + 1, 30)) << "chunk " << i;
    }
    for (int i = 0; i < 200; ++i) {
        host.delivered = 36 + i;
        ASSERT_EQ(Video(10), S_OK);
        ASSERT_EQ(DropLevel(), i < 99 ? 30 : (i < 199 ? 29 : 28)) << "clean chunk " << i;
    }
}

TEST_F(SamplePath, SizeLimitIsNotifiedOnEverySampleAtOrAboveIt) {
    Record();
    ASSERT_EQ(Video(8 * 1024), S_OK);
    const int32_t limit = Current()->GetRecordedSize() + 40;  // five more samples
    ASSERT_EQ(host_->SetSizeLimit(0, 1, limit), S_OK);
    int expected = 0;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(Video(8 * 1024), S_OK);
        expected += Current()->GetRecordedSize() >= limit ? 1 : 0;
        ASSERT_EQ(host.Count(FW_S_SIZE_LIMIT_REACHED), expected) << "sample " << i;
    }
    EXPECT_GE(expected, 6);
    EXPECT_LE(expected, 8);
}

TEST_F(SamplePath, NegativeSizeLimitChecksNothing) {
    Record();
    ASSERT_EQ(host_->SetSizeLimit(0, 1, -1), S_OK);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Video(8 * 1024), S_OK);
    }
    EXPECT_EQ(host.Count(FW_S_SIZE_LIMIT_REACHED), 0);
}

TEST_F(SamplePath, DurationIsReportedInWholeSecondsAfterEverySample) {
    Record();
    for (int i = 0; i < 60; ++i) {
        host.delivered = i;
        ASSERT_EQ(Video(), S_OK);
        ASSERT_EQ(Audio(7680), S_OK);  // 40 ms of audio per frame
    }
    ASSERT_EQ(host.durations.size(), 120u);
    const double last = static_cast<double>(Current()->GetRecordedDuration() / 1'000'000'000);
    EXPECT_EQ(host.durations.back(), last);
    EXPECT_GE(last, 1.0);  // 60 frames of 40 ms
    for (double seconds : host.durations) {
        EXPECT_EQ(seconds, static_cast<double>(static_cast<int64_t>(seconds)));
    }
}

TEST_F(SamplePath, NegativeMeasureTimeLeavesOneSampleUnrecorded) {
    Record();
    ASSERT_EQ(Video(), S_OK);
    host.useForced = true;
    host.forcedTime = -1;
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(Audio(), S_OK);
    host.useForced = false;
    host.delivered = 2;
    ASSERT_EQ(Video(), S_OK);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].frameNumber, 2);
    EXPECT_EQ(host.durations.size(), 4u);  // handled all the same
}

TEST_F(SamplePath, WithoutAMeasureTimeCallbackSamplesAreStampedWithTheirArrival) {
    ASSERT_EQ(host_->SetMeasureTimeCallback(nullptr, nullptr), S_OK);
    ASSERT_EQ(host_->SetFrameCounterCallback(nullptr, nullptr), S_OK);
    Record();
    clock_.Set(5'000'000);
    ASSERT_EQ(Video(), S_OK);
    clock_.Set(5'000'040);
    ASSERT_EQ(Audio(), S_OK);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].measureTime, 5'000'000 * kMs);
    EXPECT_EQ(records[1].measureTime, 5'000'040 * kMs);
    EXPECT_TRUE(host.measureCalls.empty());
}

// The audio time advances by the chunk's duration: PCM by its formula, ADPCM
// by its blocks of samples (whatever average byte rate it declares), other
// formats by their average byte rate, and by nothing without either.
TEST_F(SamplePath, AudioDurationStaysFiniteForEveryFormat) {
    struct Case {
        const char* name;
        WORD tag;
        WORD channels;
        DWORD rate;
        WORD bits;
        DWORD avgBytes;
        WORD blockAlign;
        int64_t expected;  // 100 ns units for a 4,800-byte payload
    };
    const Case cases[] = {
        {"PCM 48 kHz stereo 16 bit", 1, 2, 48000, 16, 192000, 4, 250'000},
        // 2041 samples a 1,024-byte block; FFmpeg declares 16,000 bytes a second.
        {"IMA ADPCM 44.1 kHz mono", 0x11, 1, 44100, 4, 16000, 1024, 2'169'430},
        {"ADPCM of no known block", 0x11, 1, 22050, 4, 11100, 0, 4'324'324},
        {"zero rate", 1, 2, 0, 16, 192000, 4, 250'000},
        {"zero channels", 1, 0, 48000, 16, 96000, 4, 500'000},
        {"no rate at all", 1, 2, 0, 16, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        WAVEFORMATEX format{};
        format.wFormatTag = c.tag;
        format.nChannels = c.channels;
        format.nSamplesPerSec = c.rate;
        format.wBitsPerSample = c.bits;
        format.nAvgBytesPerSec = c.avgBytes;
        format.nBlockAlign = c.blockAlign;
        mux_->AddInput(WaveType(format));
        Begin();
        ASSERT_EQ(Audio(4800, "00wb"), S_OK);
        ASSERT_EQ(Audio(4800, "00wb"), S_OK);
        std::vector<SampleDescriptor> records = Recorded();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].startTime, 0);
        EXPECT_EQ(records[0].endTime, c.expected);
        EXPECT_EQ(records[1].startTime, c.expected);
        EXPECT_EQ(records[1].position, c.expected);
        ASSERT_EQ(host.measureCalls.size(), 2u);
        EXPECT_EQ(host.measureCalls[1].first, c.expected);
        EXPECT_FALSE(host.measureCalls[1].second);
    }
}

TEST_F(SamplePath, VideoTimesComeFromTheSampleWithoutSeeking) {
    Record();
    ASSERT_EQ(mux_->Deliver(Chunk("00dc", 100), true, 400'000, 800'000), S_OK);
    ASSERT_EQ(Video(), S_OK);  // no time stamps
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].startTime, 400'000);
    EXPECT_EQ(records[0].endTime, 800'000);
    EXPECT_EQ(records[0].position, 0);
    EXPECT_EQ(records[1].startTime, 0);
    EXPECT_EQ(records[1].position, 0);
    EXPECT_EQ(filter_->UpstreamSeeking(), nullptr);
}

class SeekingSamplePath : public SamplePath {
protected:
    SeekingSamplePath() { withSeeking_ = true; }
};

TEST_F(SeekingSamplePath, VideoTimesComeFromTheMultiplexerPosition) {
    Record();
    EXPECT_TRUE(mux_->mediaTimeSet);
    mux_->current = 1'200'000;
    mux_->stopPosition = 1'600'000;
    ASSERT_EQ(mux_->Deliver(Chunk("00dc", 100), true, 400'000, 800'000), S_OK);
    std::vector<SampleDescriptor> records = Recorded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].startTime, 1'200'000);
    EXPECT_EQ(records[0].endTime, 1'600'000);
    EXPECT_EQ(records[0].position, 1'200'000);
}

TEST_F(SamplePath, PostTriggerEndInRecordModeOneWithoutAPreparedRecordingContinues) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    ASSERT_EQ(host_->SetRingBufferDuration(2'000 * kMs), S_OK);
    ASSERT_EQ(host_->SetRecordMode(1, 0, 0), S_OK);
    Begin();
    RecordSession* first = Current();
    ASSERT_EQ(host_->Trigger(100, 300, 1), FW_S_FIRST_TRIGGER);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    clock_.Advance(299);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 0);
    EXPECT_FALSE(first->EndedByTrigger());
    clock_.Advance(1);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
    EXPECT_TRUE(first->EndedByTrigger());
    EXPECT_EQ(Current(), first);
    EXPECT_EQ(filter_->FinishedCount(), 0u);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1) << "the period ends once";
    EXPECT_EQ(Records(first).size(), 4u);
}

TEST_F(SamplePath, PostTriggerEndInRecordModeOneSwitchesToThePreparedRecording) {
    mux_->AddInput(VideoType(MEDIASUBTYPE_RGB24));
    ASSERT_EQ(host_->SetRingBufferDuration(2'000 * kMs), S_OK);
    ASSERT_EQ(host_->SetRecordMode(1, 0, 0), S_OK);
    Begin();
    ASSERT_EQ(PrepareNext("second.avi"), S_OK);
    RecordSession* first = Current();
    ASSERT_EQ(host_->Trigger(100, 0, 1), FW_S_FIRST_TRIGGER);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    // A zero period is over at once: the period ends before this sample,
    // which begins the next file.
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
    ASSERT_EQ(filter_->FinishedCount(), 1u);
    EXPECT_EQ(filter_->FinishedRecording(0), first);
    EXPECT_TRUE(first->EndedByTrigger());
    EXPECT_FALSE(first->IsPending());
    EXPECT_EQ(Current()->Path(), PathOf("second.avi"));
    EXPECT_EQ(Records(first).size(), 1u);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(Records(Current()).size(), 2u);
}

TEST_F(SamplePath, PostTriggerEndInRecordModeZeroStartsANewSegment) {
    Record();
    ASSERT_EQ(host_->Trigger(0, 100, 1), FW_S_FIRST_TRIGGER);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_EQ(host_->Trigger(-1, -1, 0), FW_S_POSTTRIGGER_STARTED);
    clock_.Advance(100);
    ASSERT_EQ(Video(), S_OK);
    EXPECT_EQ(host.Count(FW_S_POSTTRIGGER_ELAPSED), 1);
    EXPECT_EQ(Current()->FinishedSegments().size(), 1u);
    ASSERT_EQ(Video(), S_OK);
    ASSERT_NE(Current()->Segment(), nullptr);
    // The new segment's files are named after a UUID beside the output file.
    EXPECT_EQ(Current()->Segment()->Folder(), Current()->Folder());
    EXPECT_NE(Current()->Segment()->BasePath(), Current()->FinishedSegments()[0]->BasePath());
}

TEST_F(SamplePath, DeferredSampleTimesAreDeliveredAfterEachSample) {
    ASSERT_EQ(host_->SetSampleTimeCallback(
                  [](int64_t* time, double* number, void* context, int32_t batched) -> HRESULT {
                      EXPECT_EQ(batched, 1);
                      static_cast<Host*>(context)->sampleTimes.emplace_back(*time, *number);
                      return S_OK;
                  },
                  &host, 1),
              S_OK);
    Record();
    for (int i = 0; i < 3; ++i) {
        host.delivered = i;
        ASSERT_EQ(Video(), S_OK);
        ASSERT_EQ(host.sampleTimes.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(host.sampleTimes.back().first, host.baseNs + i * host.framePeriodNs);
        EXPECT_EQ(host.sampleTimes.back().second, i);
    }
    ASSERT_EQ(Audio(), S_OK);
    EXPECT_EQ(host.sampleTimes.size(), 3u) << "with video, audio times are not reported";
}

}  // namespace
