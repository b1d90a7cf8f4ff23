// Audio chunks a full disk refused, held in their order until the disk takes
// writes again: written then, they keep the sound after the gap at its place
// (a player places audio by what came before it, not by time). A chunk keeps
// its own bytes while the held bytes stay within a bound, then is written as
// silence of its length where the format has a silent byte; beyond that, or
// past a bound of chunks, it is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "model/SampleDescriptor.h"
#include "platform/wintypes.h"

class RefusedAudio {
public:
    // Holds a refused chunk with its payload of descriptor.size bytes;
    // silentByte is the format's (SilentAudioByte), -1 for none. False when
    // it is lost.
    bool Hold(const SampleDescriptor& descriptor, const BYTE* payload, int silentByte);
    bool Empty() const { return chunks_.empty(); }
    // The oldest held chunk and its payload (its bytes or silence), valid until the next call.
    const SampleDescriptor& Front() const { return chunks_.front().descriptor; }
    const BYTE* FrontPayload();
    void PopFront();
    // Drops what is held: its recording part ended.
    void Clear();

    // Payload bytes held as they came before chunks go as silence.
    static constexpr size_t kByteLimit = 16u << 20;
    // Chunks held at most: about five hours of 40 ms chunks.
    static constexpr size_t kChunkLimit = 500'000;

private:
    struct Chunk {
        SampleDescriptor descriptor;
        std::vector<BYTE> bytes;  // empty: silence
        int silentByte = 0;
    };
    std::deque<Chunk> chunks_;
    size_t bytes_ = 0;
    std::vector<BYTE> silence_;
};

namespace RefusedAudioTesting {
// Replaces kByteLimit (0: back to it).
void SetByteLimit(size_t bytes);
}  // namespace RefusedAudioTesting
