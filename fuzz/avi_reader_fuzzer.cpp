// The AVI reader on any file: opened read-only and for update, every header,
// format, version, sample and measurement time, then the header changes an
// update makes and a second reading of the changed file.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "clipstore/ClipStore.h"

namespace {

using namespace ClipStore;

// Enough to reach every stream kind a recording writes and a few beyond.
constexpr int kStreams = 4;
// Samples read per stream: the index may promise millions.
constexpr int kSamplesRead = 64;

void ReadEverything(CAVIFile* file) {
    MainAVIHeader main{};
    AVIGetMainHeader(file, &main);
    AVIGetRecordSizeOfFileHeader(file);
    AVIGetRecordSizeOfSamples(file);
    std::vector<BYTE> buffer(1 << 16);
    for (int stream : {0, 1, 2, kStreams - 1, 99, 100, -1}) {
        AVIStreamHeader header{};
        AVIGetStrlStreamHeader(file, stream, &header);
        int formatSize = 0;
        if (const BYTE* format = AVIGetStrlFormat(file, stream, &formatSize)) {
            // The whole block is the caller's to read.
            volatile BYTE sum = 0;
            for (int i = 0; i < formatSize; ++i) {
                sum = static_cast<BYTE>(sum + format[i]);
            }
        }
        int a = 0, b = 0, c = 0, d = 0;
        AVIGetVersionNumber(file, stream, &a, &b, &c, &d);
        int count = 0;
        if (!AVIGetSampleCount(file, stream, &count)) {
            continue;
        }
        const int last = std::min(count, kSamplesRead);
        for (int n = 0; n <= last + 1; ++n) {
            int size = static_cast<int>(buffer.size());
            LONG flags = 0;
            int64_t time = 0;
            (void)AVIGetSample(file, stream, n, buffer.data(), &size, &flags, &time);
            size = 8;  // the chunk header alone
            (void)AVIGetSample(file, stream, n, buffer.data(), &size, nullptr, nullptr);
            size = 4;
            (void)AVIGetSample(file, stream, n, buffer.data(), &size, nullptr, nullptr);
            AVIGetMeasureValue(file, stream, n, &time);
        }
        if (count > last) {
            int64_t time = 0;
            AVIGetMeasureValue(file, stream, count, &time);
            int size = static_cast<int>(buffer.size());
            (void)AVIGetSample(file, stream, count, buffer.data(), &size, nullptr, &time);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = Fuzz::ScratchPath("reader.avi");
    if (!Fuzz::WriteFile(path, data, size)) {
        return 0;
    }
    std::string message;
    if (CAVIFile* file = AVIFileOpen(path.c_str(), false)) {
        ReadEverything(file);
        // A read-only handle refuses header changes.
        (void)AVISetScaleValue(file, 0, 1);
        (void)AVIFileClose(&file, true, message);
    }
    if (CAVIFile* file = AVIFileOpen(path.c_str(), true)) {
        // What the save's frame-rate fix and the cut do to a file they opened.
        (void)AVISetScaleValue(file, 0, 400000);
        (void)AVISetScaleValue(file, 1, 0);
        (void)AVISetStreamStart(file, 1, 12345);
        // A file opened for update takes no samples.
        DWORD error = 0;
        const BYTE sample[4] = {1, 2, 3, 4};
        (void)AVIAddSample(file, 0, sample, sizeof sample, 0x6463, 0, &error);
        (void)AVIFileClose(&file, true, message);
        if (CAVIFile* again = AVIFileOpen(path.c_str(), false)) {
            ReadEverything(again);
            (void)AVIFileClose(&again, true, message);
        }
    }
    return 0;
}
