// Temporary disk use of a long wait: a recording in record mode 1 waits an
// hour for its trigger (its split buffer receives every frame), and a
// recording in record mode 0 is paused for an hour (its key-frame file
// receives every sample). 25 fps with a key frame each second, on the virtual
// clock; each file's size is sampled every second of stream time. Prints the
// peaks against the bytes of one group of pictures (goal: at most two); the
// last line is the summary.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clipstore/RingBufferFile.h"
#include "clipstore/ring_disk.h"
#include "filter/ZFileWriterFilter.h"
#include "model/MediaInfo.h"
#include "model/SampleDescriptor.h"
#include "module/ZFileWriterApp.h"
#include "platform/clock.h"
#include "recording/RecordSession.h"
#include "ringbuffer/KeyFrameRingBuffer.h"

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int kFps = 25;
constexpr int kGop = 25;
constexpr int kKeySize = 40'000;
constexpr int kFrameSize = 8'000;
constexpr int kAudioSize = 7'680;  // 40 ms of 48 kHz stereo 16-bit
constexpr int64_t kHourFrames = int64_t{3600} * kFps;
constexpr uint64_t kGopBytes = kKeySize + (kGop - 1) * kFrameSize + kGop * kAudioSize;

struct Recorder {
    ZFileWriterApp* app = nullptr;
    ZFileWriterFilter* filter = nullptr;
    Platform::VirtualClock clock;

    Recorder() {
        Platform::SetClock(&clock);
        HRESULT hr = S_OK;
        app = static_cast<ZFileWriterApp*>(CreateFileWriterApp(nullptr, &hr));
        app->NonDelegatingAddRef();
        filter = app->Filter();
        MediaInfo* media = filter->GetMediaInfo();
        VIDEOINFOHEADER video = {};
        video.AvgTimePerFrame = 10'000'000 / kFps;
        video.bmiHeader.biSize = 40;
        video.bmiHeader.biWidth = 320;
        video.bmiHeader.biHeight = 240;
        video.bmiHeader.biCompression = mmioFOURCC('H', '2', '6', '4');
        std::memcpy(media->videoFormat, &video, sizeof video);
        media->videoStream = 0;
        media->waveFormat = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        std::memcpy(media->audioFormat, &media->waveFormat, sizeof media->waveFormat);
        media->audioStream = 1;
        media->maxSampleSize = kKeySize;
    }
    ~Recorder() {
        app->NonDelegatingRelease();
        Platform::SetClock(nullptr);
    }
};

struct Peak {
    uint64_t onDisk = 0;    // the blocks the file occupies
    uint64_t retained = 0;  // the payload it keeps
};

// An hour of pictures with sound into the session; the file is looked at
// each second. Returns the peaks.
Peak FeedHour(RecordSession& session, const RecordSettings& settings,
              const std::function<std::string()>& path, const std::function<ClipStore::CRBAVIFile*()>& file) {
    const std::vector<unsigned char> payload(kKeySize, 0x5A);
    Peak peak;
    for (int64_t n = 0; n < kHourFrames; ++n) {
        const int64_t t = 1'000 * kMs + n * (1'000 / kFps) * kMs;
        SampleDescriptor video{};
        video.chunkType = n % kGop == 0 ? 0x6462 : 0x6463;
        video.size = n % kGop == 0 ? kKeySize : kFrameSize;
        video.measureTime = t;
        video.stream = 0;
        static_cast<void>(session.ProcessSample(settings, &video, payload.data()));
        SampleDescriptor audio{};
        audio.chunkType = 0x7762;
        audio.size = kAudioSize;
        audio.measureTime = t + 5 * kMs;
        audio.stream = 1;
        static_cast<void>(session.ProcessSample(settings, &audio, payload.data()));
        if (n % kFps == kFps - 1) {
            peak.onDisk = std::max(peak.onDisk, ClipStoreBench::AllocatedBytes(path()));
            peak.retained = std::max(peak.retained, ClipStoreBench::RetainedBytes(file()));
        }
    }
    return peak;
}

}  // namespace

int main() {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "zfw_temp_files_bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);

    Peak splitPeak;
    {
        Recorder recorder;
        recorder.filter->SetRecordMode(1, 0, 0);
        recorder.filter->SetRingBufferDuration(10'000 * kMs);
        RecordSession session(recorder.filter, (folder / "waiting.avi").string());
        const RecordSettings settings = ReadRecordSettings(*recorder.filter);
        session.Open(settings, *recorder.filter->GetMediaInfo());
        splitPeak = FeedHour(
            session, settings, [&] { return session.SplitPath(); },
            [&] { return session.SplitFile().get(); });
    }
    Peak pausePeak;
    {
        Recorder recorder;
        recorder.filter->SetRecordMode(0, 0, 0);
        RecordSession session(recorder.filter, (folder / "paused.avi").string());
        const RecordSettings settings = ReadRecordSettings(*recorder.filter);
        session.Open(settings, *recorder.filter->GetMediaInfo());
        session.Pause();
        pausePeak = FeedHour(
            session, settings, [&] { return session.Segment()->KeyFramePath(); },
            [&] { return session.Segment()->KeyFrameFile(); });
    }
    std::filesystem::remove_all(folder);

    const double gop = static_cast<double>(kGopBytes);
    auto line = [&](const char* what, const char* during, const Peak& peak) {
        std::printf(
            "temp files: %s over 1 h %s: kept %.0f KiB (%.2f GOPs), on disk %.0f KiB (%.2f GOPs); "
            "one GOP %.0f KiB\n",
            what, during, static_cast<double>(peak.retained) / 1024.0,
            static_cast<double>(peak.retained) / gop, static_cast<double>(peak.onDisk) / 1024.0,
            static_cast<double>(peak.onDisk) / gop, gop / 1024.0);
    };
    line("split buffer", "waiting for a trigger", splitPeak);
    line("key-frame file", "paused", pausePeak);
    // On disk each file is what it keeps plus the partly used blocks at its
    // two ends (64 KiB blocks, fitted to one group). Groups of pictures kept,
    // and on disk:
    std::printf(
        "temp-files: split-buffer %.2f split-buffer-disk %.2f key-frame-file %.2f key-frame-file-disk %.2f\n",
        static_cast<double>(splitPeak.retained) / gop, static_cast<double>(splitPeak.onDisk) / gop,
        static_cast<double>(pausePeak.retained) / gop, static_cast<double>(pausePeak.onDisk) / gop);
    return 0;
}
