// Helpers of the AVI file tests: scratch folder, a recording-like file with a
// video and an audio stream, and the payload pattern to check read-back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "model/Version.h"
#include "platform/win32.h"

namespace AviTest {

// Builds small AVI inputs for the tests and takes the resulting bytes apart again. The format
// builders feed the stream helpers, which declare a stream on an open CAVIFile before setting its
// format, and samples come from a pattern that can be regenerated for comparison. Tests then load
// the finished file as bytes, locate chunks by FOURCC, patch them and write the variant back.
// Library-wide limits changed along the way are reset by a guard object.
inline std::string TmpDir(const std::string& sub) {
    const char* base = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path dir = base != nullptr ? base : std::filesystem::temp_directory_path().string();
    // Nothing empties the folder, so files of an earlier run with the same sub are still there.
    dir /= sub;
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline BITMAPINFOHEADER VideoFormat(int width = 64, int height = 48, DWORD compression = 0) {
    BITMAPINFOHEADER bih{};
    bih.biSize = 40;
    bih.biWidth = width;
    bih.biHeight = height;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = compression;
    // No row padding is counted, so this fits widths that are a multiple of 4: 64 * 48 * 3 = 9216.
    bih.biSizeImage = static_cast<DWORD>(width * height * 3);
    return bih;
}

inline WAVEFORMATEX AudioFormat(WORD extra = 0) {
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 2;
    wf.nSamplesPerSec = 48000;
    wf.wBitsPerSample = 16;
    wf.nBlockAlign = 4;
    wf.nAvgBytesPerSec = 192000;
    // AddAudioStream passes this count on as the length of extra, so a nonzero value needs that
    // many bytes there.
    wf.cbSize = extra;
    return wf;
}

// Streams as the filter's CreateAviFile declares them.
inline void AddVideoStream(ClipStore::CAVIFile* f, int stream, const BITMAPINFOHEADER& bih,
                           DWORD avgTimePerFrame = 400000,
                           const char* name = "Kalvex Video@Version:" ZFW_VERSION_TEXT) {
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.fccHandler = bih.biCompression;
    // Rate over scale is frames per second: 10000000 / 400000 = 25.
    info.dwScale = avgTimePerFrame;
    info.dwRate = 10000000;
    info.rcFrame.right = bih.biWidth;
    info.rcFrame.bottom = bih.biHeight;
    std::snprintf(info.szName, sizeof info.szName, "%s", name);
    // A failed assertion returns from this helper only; the calling test runs on.
    ASSERT_TRUE(ClipStore::AVIFileCreateStream(f, stream, info));
    ASSERT_TRUE(ClipStore::AVIStreamSetFormat(f, stream, &bih, 40, nullptr, 0));
}

inline void AddAudioStream(ClipStore::CAVIFile* f, int stream, const WAVEFORMATEX& wf,
                           const void* extra = nullptr,
                           const char* name = "Kalvex Audio@Version:" ZFW_VERSION_TEXT) {
    AVISTREAMINFOA info{};
    info.fccType = streamtypeAUDIO;
    info.dwScale = wf.nBlockAlign;
    // Rate over scale gives the sample rate back: 192000 / 4 = 48000.
    info.dwRate = wf.nSamplesPerSec * wf.nBlockAlign;
    info.dwSampleSize = wf.nBlockAlign;
    std::snprintf(info.szName, sizeof info.szName, "%s", name);
    ASSERT_TRUE(ClipStore::AVIFileCreateStream(f, stream, info));
    ASSERT_TRUE(ClipStore::AVIStreamSetFormat(f, stream, &wf, 18, extra, wf.cbSize));
}

// Payload bytes that tell stream, sample and position apart.
inline std::vector<uint8_t> Payload(int stream, int number, size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) {
        // Stream 1, number 2, position 3 gives 21 + 26 + 101 = 148. The pattern repeats every 256
        // bytes, and so do numbers 256 apart.
        p[i] = static_cast<uint8_t>(
            (i * 7 + static_cast<size_t>(number) * 13 + static_cast<size_t>(stream) * 101) & 0xFF);
    }
    return p;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Truncating keeps the tail of a longer earlier variant out of a shorter one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Fcc(const char* s) {
    // The uint8_t cast prevents sign extension; "RIFF" becomes 0x46464952.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

inline uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    // Copying allows unaligned offsets; the caller must ensure at + 4 <= b.size().
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Offsets of every occurrence of a FOURCC in the file's bytes.
inline std::vector<size_t> Find(const std::vector<uint8_t>& b, const char* id) {
    std::vector<size_t> at;
    const uint32_t v = Fcc(id);
    // Stepping by single bytes also reports matches inside payloads. Writing i + 4 avoids unsigned
    // wrap-around on buffers under 4 bytes.
    for (size_t i = 0; i + 4 <= b.size(); ++i) {
        if (Get32(b, i) == v) {
            at.push_back(i);
        }
    }
    return at;
}

// Restores the library's test seams after each test.
class SeamGuard {
public:
    // Runs even when a fatal assertion leaves the test early.
    ~SeamGuard() {
        ClipStore::Testing::SetRiffSizeLimit(1ull << 30);
        ClipStore::Testing::SetWriteLimit(UINT64_MAX, ERROR_DISK_FULL);
        ClipStore::Testing::SetWriteBufferSize(0);
    }
};

}  // namespace AviTest
