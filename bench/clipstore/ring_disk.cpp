/*
 * Measures what a ring-buffer file costs next to plain storage, once in disk space and once in
 * append time. The space run feeds interleaved video and audio, polls the allocated size through a
 * separate read handle while the ring file is still open, and divides the highest figure by the
 * payload still held at the end. The speed run times the same 1 MiB appends into a plain file and
 * a ring file in turn. Both report failure as -1.0.
 */
#include "ring_disk.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "clipstore/RingBufferFile.h"
#include "platform/file.h"
#include "platform/win32.h"

namespace ClipStoreBench {

namespace {

// Times here are in nanoseconds, so one 40 ms frame period is 40 * kMs = 40,000,000.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// A failed poll gives 0, which leaves the running maximum in RingDiskRatio as it was.
uint64_t AllocatedBytes(const std::string& path) {
    Platform::File f;
    uint64_t size = 0;
    if (f.Open(path, Platform::File::Mode::OpenRead) != ERROR_SUCCESS ||
        f.AllocatedSize(&size) != ERROR_SUCCESS) {
        return 0;
    }
    return size;
}

uint64_t RetainedBytes(ClipStore::CRBAVIFile* file) {
    uint64_t bytes = 0;
    LONG size = 0;
    // Only a refused index ends the walk, so a file that refuses index 0 yields 0 bytes.
    for (int i = 0; ClipStore::RBAVIGetSampleInfo(file, i, nullptr, nullptr, &size, nullptr); ++i) {
        bytes += static_cast<uint64_t>(size);
    }
    return bytes;
}

double RingDiskRatio(const std::string& folder) {
    const std::string path = folder + "/ring_disk_bench.tmp";
    ClipStore::CRBAVIFile* file = ClipStore::RBAVIFileCreate(path.c_str());
    if (file == nullptr) {
        return -1.0;
    }
    (void)ClipStore::RBAVISetBufferDuration(file, 10 * kSec);
    (void)ClipStore::RBAVISetStreamInformation(file, true, true);
    const std::vector<char> frame(100 * 1024, 'v');
    const std::vector<char> audio(7680, 'a');  // 40 ms of 48 kHz 16-bit stereo
    bool ok = true;
    uint64_t peak = 0;
    for (int n = 0; n < 25 * 600 && ok; ++n) {
        // Frame 250 lands at 10 s and its audio at 10.02 s, so the two streams interleave in
        // rising time order.
        const int64_t t = n * 40 * kMs;
        const WORD type = n % 25 == 0 ? ClipStore::kChunkKeyFrame : ClipStore::kChunkFrame;
        ok = ClipStore::RBAVIAddSample(file, 0, frame.data(), static_cast<int>(frame.size()), type, n + 1,
                                       t) &&
             ClipStore::RBAVIAddSample(file, 1, audio.data(), static_cast<int>(audio.size()),
                                       ClipStore::kChunkAudio, n + 1, t + 20 * kMs);
        // 250 frames span 10 s, one buffer duration, so a full run polls 60 times and catches a
        // size that later shrinks.
        if (n % 250 == 0) {
            peak = std::max(peak, AllocatedBytes(path));
        }
    }
    // Both figures are taken before the close, since RetainedBytes needs the open file.
    const uint64_t onDisk = std::max(peak, AllocatedBytes(path));
    const uint64_t retained = RetainedBytes(file);
    ClipStore::RBAVIFileClose(&file);
    // Checked after the close, so a run that stopped early still releases the file; zero retained
    // bytes would divide by zero.
    if (!ok || retained == 0) {
        return -1.0;
    }
    return static_cast<double>(onDisk) / static_cast<double>(retained);
}

double RingWriteRatio(const std::string& folder) {
    constexpr int kFrames = 512;  // 512 MiB per run
    constexpr size_t kFrameSize = size_t{1} << 20;
    const std::vector<char> frame(kFrameSize, 'x');

    auto rawRun = [&]() -> double {
        const std::string path = folder + "/ring_write_bench_raw.tmp";
        Platform::File raw;
        if (raw.Open(path, Platform::File::Mode::CreateAlways) != ERROR_SUCCESS) {
            return -1.0;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kFrames; ++n) {
            if (raw.WriteAt(uint64_t{kFrameSize} * static_cast<uint64_t>(n), frame.data(), kFrameSize) !=
                ERROR_SUCCESS) {
                return -1.0;
            }
        }
        // The clock stops before closing, as in ringRun, so neither time includes opening or
        // closing.
        const double seconds = Seconds(start);
        raw.Close();
        Platform::RemoveFile(path);
        return seconds;
    };
    auto ringRun = [&]() -> double {
        const std::string path = folder + "/ring_write_bench.tmp";
        ClipStore::CRBAVIFile* file = ClipStore::RBAVIFileCreate(path.c_str());
        if (file == nullptr) {
            return -1.0;
        }
        // Everything kept, so that both files grow the same way.
        bool ok = true;
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < kFrames && ok; ++n) {
            ok = ClipStore::RBAVIAddSample(file, 0, frame.data(), static_cast<int>(kFrameSize),
                                           ClipStore::kChunkKeyFrame, n + 1, n * 40 * kMs);
        }
        const double seconds = Seconds(start);
        ClipStore::RBAVIFileClose(&file);
        return ok ? seconds : -1.0;
    };
    // A first run warms the disk cache up; alternating runs even out the rest.
    if (rawRun() < 0.0) {
        return -1.0;
    }
    double raw = 0.0;
    double ring = 0.0;
    for (int round = 0; round < 2; ++round) {
        const double r = rawRun();
        const double g = ringRun();
        if (r < 0.0 || g <= 0.0) {
            return -1.0;
        }
        raw += r;
        ring += g;
    }
    // Both sides wrote equal bytes, so the inverse time ratio is the throughput ratio: 1.0 s raw
    // against 1.25 s ring gives 0.8.
    return raw / ring;
}

}  // namespace ClipStoreBench
