// PlayedBalance: which chunk at the end of a part stays out, as a player
// plays the file (frames one interval apart, chunks one after another).
#include <gtest/gtest.h>

#include <cstdint>

#include "model/PlayedBalance.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int32_t kChunk = 2048;  // 1024 samples of 16-bit mono at 48 kHz: 21.3 ms

struct EndCase {
    const char* name;
    int64_t chunkMs;      // the chunk after the part's audio
    int64_t nextFrameMs;  // the next frame written
    int64_t leadMs;       // how far the next part's first chunk begins before that frame
    bool outlasts;
};

TEST(PlayedBalance, APartsLastChunkStaysOutOnlyWherePastItsPictureAndAheadOfTheNext) {
    const EndCase kCases[] = {
        {"plays mostly past the last frame, the next part further off with it", 1195, 2000, 10, true},
        {"plays mostly within the last frame", 1182, 2000, 10, false},
        {"the part goes on", 1195, 1200, 0, false},
        {"the sound of a stall after the last frame", 1205, 2000, 10, false},
    };
    for (const EndCase& c : kCases) {
        SCOPED_TRACE(c.name);
        PlayedBalance balance;
        balance.SetUnits(40 * kMs, 1, 48000, 2);
        // Frames 1000..1160 ms (the part's video ends at 1200), audio from 990 ms.
        for (int i = 0; i < 5; ++i) {
            balance.Video((1000 + 40 * i) * kMs);
        }
        int64_t audio = 990 * kMs;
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

}  // namespace
