// Helpers for the ring-buffer file tests: a scratch folder, a recording feed
// with recognisable payloads, and a snapshot of a file's retained index.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clipstore/RingBufferFile.h"

namespace RingTest {

constexpr WORD kDb = ClipStore::kChunkKeyFrame;
constexpr WORD kDc = ClipStore::kChunkFrame;
constexpr WORD kWb = ClipStore::kChunkAudio;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

inline std::string ScratchFolder(const std::string& name) {
    const char* root = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path dir = root != nullptr ? root : std::filesystem::temp_directory_path().string();
    dir /= "clipstore_ring";
    dir /= name;
    std::filesystem::create_directories(dir);
    return dir.string();
}

// Payload bytes derived from stream and sample number, so that any byte read
// back from the wrong place shows.
inline std::vector<char> Payload(int stream, int number, int size) {
    std::vector<char> data(static_cast<size_t>(size));
    uint32_t x = static_cast<uint32_t>(number) * 2654435761u + static_cast<uint32_t>(stream) * 40503u + 1u;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

struct Sample {
    int stream = 0;
    WORD chunkType = 0;
    int number = 0;
    int64_t time = -1;
    int size = 0;
};

// A 25 fps recording: video on stream 0 with a key frame every gop frames,
// optionally one audio chunk on stream 1 after each frame.
struct Feed {
    int gop = 25;
    int frameSize = 1000;
    int audioSize = 0;  // 0 = no audio
    int64_t frameInterval = 40 * kMs;
    int videoNumber = 0;
    int audioNumber = 0;
    int64_t startTime = 0;
    bool audioFirst = false;  // each frame's audio, of the frame's own time, sent before it

    int64_t NextVideoTime() const { return startTime + videoNumber * frameInterval; }

    // Adds count frames (and their audio); returns false on the first failure.
    bool Add(ClipStore::CRBAVIFile* file, int count) {
        for (int i = 0; i < count; ++i) {
            const int64_t t = NextVideoTime();
            const WORD type = videoNumber % gop == 0 ? kDb : kDc;
            ++videoNumber;
            const auto audio = [&](int64_t time) {
                ++audioNumber;
                std::vector<char> a = Payload(1, audioNumber, audioSize);
                return ClipStore::RBAVIAddSample(file, 1, a.data(), audioSize, kWb, audioNumber, time);
            };
            if (audioSize > 0 && audioFirst && !audio(t)) {
                return false;
            }
            std::vector<char> v = Payload(0, videoNumber, frameSize);
            if (!ClipStore::RBAVIAddSample(file, 0, v.data(), frameSize, type, videoNumber, t)) {
                return false;
            }
            if (audioSize > 0 && !audioFirst && !audio(t + 20 * kMs)) {
                return false;
            }
        }
        return true;
    }
};

// The first video sample; a file bounded to its group of pictures may keep
// the audio of the frame interval before its key frame ahead of it.
inline Sample FirstFrame(const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
        if (s.chunkType != kWb) {
            return s;
        }
    }
    return {};
}

inline std::vector<Sample> Snapshot(ClipStore::CRBAVIFile* file) {
    std::vector<Sample> out;
    for (int i = 0;; ++i) {
        Sample s;
        LONG size = 0;
        LONG number = 0;
        if (!ClipStore::RBAVIGetSampleInfo(file, i, &s.chunkType, &s.time, &size, &number)) {
            break;
        }
        s.size = size;
        s.number = number;
        out.push_back(s);
    }
    return out;
}

// Reads from the current position to the end, checking every payload.
inline std::vector<Sample> ReadToEnd(ClipStore::CRBAVIFile* file, int capacity) {
    std::vector<Sample> out;
    std::vector<char> buffer(static_cast<size_t>(capacity));
    for (;;) {
        Sample s;
        s.size = capacity;
        if (!ClipStore::RBAVIGetSample(file, &s.stream, buffer.data(), &s.size, &s.chunkType, &s.time,
                                       &s.number)) {
            break;
        }
        if (s.time >= 0) {
            std::vector<char> expected = Payload(s.stream, s.number, s.size);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()))
                << "payload of stream " << s.stream << " sample " << s.number;
        }
        out.push_back(s);
    }
    return out;
}

inline uint64_t RetainedBytes(ClipStore::CRBAVIFile* file) {
    uint64_t bytes = 0;
    for (const Sample& s : Snapshot(file)) {
        bytes += static_cast<uint64_t>(s.size);
    }
    return bytes;
}

}  // namespace RingTest
