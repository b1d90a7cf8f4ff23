// Write throughput of CAVIFile against raw sequential writes of the same
// bytes into the same folder, for large and small samples, and the disk use
// of a ring-buffer file. Prints the figures; the last line is the summary.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clipstore/ClipStore.h"
#include "platform/file.h"
#include "platform/win32.h"
#include "ring_disk.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Seconds to write count samples of size bytes with one write call each.
double RawWrite(const std::string& path, const std::vector<uint8_t>& sample, int count) {
    const auto start = Clock::now();
    Platform::File f;
    if (f.Open(path, Platform::File::Mode::CreateAlways) != ERROR_SUCCESS) {
        return -1;
    }
    uint64_t at = 0;
    for (int i = 0; i < count; ++i) {
        if (f.WriteAt(at, sample.data(), sample.size()) != ERROR_SUCCESS) {
            return -1;
        }
        at += sample.size();
    }
    if (f.Close() != ERROR_SUCCESS) {
        return -1;
    }
    return Seconds(start);
}

// Seconds to write the same samples as video frames of a CAVIFile, close included.
double AviWrite(const std::string& path, const std::vector<uint8_t>& sample, int count) {
    const auto start = Clock::now();
    ClipStore::CAVIFile* f = ClipStore::AVIFileCreate(path.c_str(), "");
    if (f == nullptr) {
        return -1;
    }
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.dwScale = 400000;
    info.dwRate = 10000000;
    BITMAPINFOHEADER bih{40, 64, 64, 1, 8, 0, 4096, 0, 0, 0, 0};
    if (!ClipStore::AVIFileCreateStream(f, 0, info) ||
        !ClipStore::AVIStreamSetFormat(f, 0, &bih, 40, nullptr, 0)) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        DWORD err = 0;
        if (!ClipStore::AVIAddSample(f, 0, sample.data(), static_cast<int>(sample.size()),
                                     ClipStore::kChunkKeyFrame, int64_t{i} * 40'000'000, &err)) {
            std::fprintf(stderr, "AVIAddSample failed: error %u\n", static_cast<unsigned>(err));
            return -1;
        }
    }
    std::string message;
    if (!ClipStore::AVIFileClose(&f, true, message)) {
        std::fprintf(stderr, "AVIFileClose failed: %s\n", message.c_str());
        return -1;
    }
    return Seconds(start);
}

// Library throughput over raw throughput; the best of a few alternating rounds each.
double WriteRatio(const std::string& folder, size_t sampleSize, uint64_t totalBytes, const char* label) {
    std::vector<uint8_t> sample(sampleSize);
    for (size_t i = 0; i < sampleSize; ++i) {
        sample[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    const int count = static_cast<int>(totalBytes / sampleSize);
    const std::string raw = folder + "/raw.bin";
    const std::string avi = folder + "/bench.avi";
    double bestRaw = 1e30, bestAvi = 1e30;
    for (int round = 0; round < 4; ++round) {
        const double r = RawWrite(raw, sample, count);
        std::filesystem::remove(raw);
        const double a = AviWrite(avi, sample, count);
        std::filesystem::remove(avi);
        if (r <= 0 || a <= 0) {
            return 0;
        }
        bestRaw = std::min(bestRaw, r);
        bestAvi = std::min(bestAvi, a);
    }
    const double mib = static_cast<double>(count) * static_cast<double>(sampleSize) / (1 << 20);
    std::printf("%-10s %6.0f MiB  raw %8.1f MiB/s  CAVIFile %8.1f MiB/s\n", label, mib, mib / bestRaw,
                mib / bestAvi);
    return bestRaw / bestAvi;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = argc > 1 ? argv[1] : "";
    if (folder.empty()) {
        folder = (std::filesystem::absolute(argv[0]).parent_path() / "clipstore_bench_tmp").string();
    }
    std::filesystem::create_directories(folder);
    const double r1 = WriteRatio(folder, 1 << 20, 512ull << 20, "write-1MiB");
    const double r2 = WriteRatio(folder, 4096, 256ull << 20, "write-4KiB");
    const double r3 = ClipStoreBench::RingDiskRatio(folder);
    std::printf("clipstore: write-1MiB %.2f write-4KiB %.2f ring-disk %.2f\n", r1, r2, r3);
    return 0;
}
