// The units of the stream headers the recorder writes: audio from its format
// (PCM per block, MPEG audio and AAC per frame, ADPCM per block of samples),
// video from its frame period with the NTSC rates exact.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording/StreamHeaders.h"

namespace {

struct AudioCase {
    const char* name;
    WAVEFORMATEX wave;
    std::vector<BYTE> extra;
    DWORD scale, rate, sampleSize;
};

// wSamplesPerBlock as the extra bytes of an ADPCM format.
std::vector<BYTE> SamplesPerBlock(WORD n) {
    return {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8)};
}

// The 22 extra bytes of a WAVEFORMATEXTENSIBLE whose SubFormat carries tag.
std::vector<BYTE> Extensible(WORD tag) {
    std::vector<BYTE> extra(22, 0);
    extra[6] = static_cast<BYTE>(tag);
    extra[7] = static_cast<BYTE>(tag >> 8);
    return extra;
}

TEST(StreamHeaders, AudioUnitsComeFromTheFormat) {
    const AudioCase cases[] = {
        // PCM keeps its header: a unit is a block of nBlockAlign bytes.
        {"PCM 48 kHz stereo", {1, 2, 48000, 192000, 4, 16, 0}, {}, 4, 192000, 4},
        {"PCM as WAVEFORMATEXTENSIBLE",
         {0xFFFE, 6, 48000, 864000, 18, 24, 22},
         Extensible(1),
         18,
         864000,
         18},
        {"A-law", {6, 1, 8000, 8000, 1, 8, 0}, {}, 1, 8000, 1},
        // A unit is a frame of samples, each chunk one frame: FFmpeg writes 32/1225/0.
        {"MP3 44.1 kHz", {0x55, 2, 44100, 16000, 1152, 0, 12}, std::vector<BYTE>(12, 0), 32, 1225, 0},
        {"MP3 22.05 kHz (MPEG-2)", {0x55, 1, 22050, 8000, 576, 0, 12}, std::vector<BYTE>(12, 0), 32, 1225, 0},
        {"MPEG layer II", {0x50, 2, 48000, 24000, 1, 0, 22}, SamplesPerBlock(2), 3, 125, 0},
        {"MPEG layer I", {0x50, 2, 48000, 24000, 1, 0, 22}, SamplesPerBlock(1), 1, 125, 0},
        {"AAC", {0xFF, 2, 48000, 16000, 1, 16, 2}, {0x11, 0x90}, 8, 375, 0},
        // A unit is a block of wSamplesPerBlock samples.
        {"IMA ADPCM as FFmpeg writes it",
         {0x11, 1, 44100, 22125, 1024, 4, 2},
         SamplesPerBlock(2041),
         2041,
         44100,
         1024},
        {"IMA ADPCM without extra bytes", {0x11, 2, 44100, 44359, 2048, 4, 0}, {}, 2041, 44100, 2048},
        {"MS ADPCM", {0x02, 1, 22050, 11155, 512, 4, 32}, SamplesPerBlock(1012), 506, 11025, 512},
        // Anything else: a block at nAvgBytesPerSec.
        {"unknown", {0x1234, 1, 8000, 1000, 20, 0, 0}, {}, 20, 1000, 20},
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamUnits units = AudioStreamUnits(c.wave, c.extra.data(), c.extra.size());
        EXPECT_EQ(units.scale, c.scale);
        EXPECT_EQ(units.rate, c.rate);
        EXPECT_EQ(units.sampleSize, c.sampleSize);
    }
}

TEST(StreamHeaders, VideoUnitsWriteNtscRatesExactly) {
    const struct {
        const char* name;
        int64_t period;  // 100 ns
        DWORD scale, rate;
    } cases[] = {
        {"25 fps", 400'000, 400'000, 10'000'000},
        {"29.97 as DirectShow rounds it", 333'667, 1001, 30'000},
        {"29.97 truncated", 333'666, 1001, 30'000},
        {"30 fps", 333'333, 333'333, 10'000'000},
        {"23.976", 417'083, 1001, 24'000},
        {"59.94", 166'833, 1001, 60'000},
        {"119.88", 83'417, 1001, 120'000},
        {"24.88 measured", 401'929, 401'929, 10'000'000},
        {"no rate", 0, 0, 10'000'000},
        {"negative", -400'000, 0, 10'000'000},
        {"a frame every 1,000 s", 10'000'000'000, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamUnits units = VideoStreamUnits(c.period);
        EXPECT_EQ(units.scale, c.scale);
        EXPECT_EQ(units.rate, c.rate);
    }
    const StreamUnits ntsc = VideoStreamUnitsForRate(30000.0 / 1001.0);
    EXPECT_EQ(ntsc.scale, 1001u);
    EXPECT_EQ(ntsc.rate, 30'000u);
    // Rounded, not truncated: 25 fps measured a hair above stays 400,000.
    EXPECT_EQ(VideoStreamUnitsForRate(25.000'000'1).scale, 400'000u);
    EXPECT_EQ(VideoStreamUnitsForRate(24.88).scale, 401'929u);
    EXPECT_EQ(VideoStreamUnitsForRate(0.0).scale, 0u);
    EXPECT_EQ(VideoStreamUnitsForRate(1e-9).scale, 0xFFFFFFFFu);
    EXPECT_EQ(VideoStreamUnitsForRate(1e12).scale, 1u);

    EXPECT_EQ(FramePeriodOf(1001, 30'000), 333'667);
    EXPECT_EQ(FramePeriodOf(400'000, 10'000'000), 400'000);
    EXPECT_EQ(FramePeriodOf(1, 25), 400'000);
    EXPECT_EQ(FramePeriodOf(4, 0), 0);
}

}  // namespace
