// PlayedBalance: which chunk at the end of a part stays out, as a player
// plays the file (frames one interval apart, chunks one after another).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/PlayedBalance.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int32_t kChunk = 2048;  // 1024 samples of 16-bit mono at 48 kHz: 21.3 ms

struct EndCase {
    const char* name;
    int64_t audioFromMs;  // where the part's audio begins
    int64_t chunkMs;      // the chunk after the part's audio
    int64_t nextFrameMs;  // the next frame written
    int64_t leadMs;       // how far the next part's first chunk begins before that frame
    bool outlasts;
};

// Frames 1000..1160 ms: the part's video ends at 1200.
PlayedBalance PartOfFiveFrames() {
    PlayedBalance balance;
    balance.SetUnits(40 * kMs, 1, 48000, 2);
    for (int i = 0; i < 5; ++i) {
        balance.Video((1000 + 40 * i) * kMs);
    }
    return balance;
}

TEST(PlayedBalance, APartsLastChunkStaysOutOnlyWhereTheNextPartWouldPlayFurtherOffWithIt) {
    const EndCase kCases[] = {
        {"plays mostly past the last frame, the next part further off with it", 990, 1195, 2000, 10, true},
        {"plays within the last frame, the next part further off with it", 990, 1182, 2000, 10, true},
        {"ends the part's sound, the next part nearer its picture with it", 1000, 1180, 2000, 0, false},
        {"the part goes on", 990, 1195, 1200, 0, false},
        {"the sound of a stall after the last frame", 990, 1205, 2000, 10, false},
        {"begins before the last frame", 990, 1150, 2000, 10, false},
    };
    for (const EndCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PlayedBalance balance = PartOfFiveFrames();
        int64_t audio = c.audioFromMs * kMs;
        while (audio + balance.ChunkNs(kChunk) <= c.chunkMs * kMs) {
            balance.Audio(audio, kChunk);
            audio += balance.ChunkNs(kChunk);
        }
        const int64_t partEnd = balance.PartEndBefore(c.nextFrameMs * kMs, 0);
        EXPECT_EQ(
            balance.OutlastsPart(c.chunkMs * kMs, kChunk, partEnd, c.nextFrameMs * kMs, 0, c.leadMs * kMs),
            c.outlasts);
    }
}

// A part whose sound runs ahead by more than a chunk leaves out as many of
// its last chunks as the next part needs, from the end: a chunk after one
// left out goes on from the part's sound, though more than half a frame
// after the sound written, and no hole opens between them.
TEST(PlayedBalance, APartLeavesOutItsLastChunksFromTheEnd) {
    PlayedBalance balance = PartOfFiveFrames();
    const int64_t chunk = balance.ChunkNs(kChunk);
    const int64_t nextFrame = 2000 * kMs;
    const int64_t partEnd = balance.PartEndBefore(nextFrame, 0);
    std::vector<int> leftOut;
    for (int k = 0; k < 12; ++k) {
        const int64_t time = 960 * kMs + k * chunk;
        if (balance.OutlastsPart(time, kChunk, partEnd, nextFrame, 0, 10 * kMs)) {
            balance.LeftOut(time, kChunk);
            leftOut.push_back(k);
        } else {
            balance.Audio(time, kChunk);
        }
    }
    // Chunks 10 (1173.3 ms) and 11 (1194.7 ms); chunk 9 begins before the last frame.
    EXPECT_EQ(leftOut, (std::vector<int>{10, 11}));
}

}  // namespace
