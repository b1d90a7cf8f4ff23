// The recorder's disk paths, in-process through the host kit on its virtual
// clock (no pacing), in one folder beside the files it compares with.
//
// live-1MiB, live-4KiB: the live path's throughput, every buffer through the
// multiplexer stand-in and the pin's Receive into the direct temporary AVI of
// a continuous recording, with the host's callbacks, over the throughput of
// writing the same bytes (chunk header and payload per sample) with fwrite
// in 1 MiB blocks into a file of the same folder. Best of three each.
//
// rename-vs-cp: the synchronous save of a 1 GiB recording of one file set
// (its direct temporary AVI becomes the output by rename) over the time of
// `cp` of that output.
//
// copy-vs-cp: the throughput of a save that copies, a triggered recording
// whose first half is ring-buffer content and second half the direct part,
// over cp's throughput on the file it wrote. A save is timed to its done
// notice, when the output is complete and the host may use it; the removal
// of the temporary files after it (cp removes nothing) is printed beside.
//
// ring-hour (on demand): the peak memory of a triggered recording of 1 KiB
// frames that waits an hour in its ring phase (10 s ring buffer, virtual
// clock), over its peak after the first minute.
//
// save-4GiB (on demand): the peak memory of the copying save of a triggered
// recording of 4 GiB in 1 MiB frames, over that of a 256 MiB one; skipped with
// a plain message when the folder's disk lacks room for it.
//
// Files go to $ZFW_BENCH_DIR (default: the system's temporary folder) and are
// removed afterwards. Prints the figures; the last line is the summary.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "HostKit.h"
#include "module/ZFileWriterApp.h"
#include "platform/win32.h"

#ifdef _WIN32
#include <psapi.h>
#endif

namespace {

using namespace HostKit;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFrameMs = 40;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr uint32_t kMiB = 1024 * 1024;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string Folder() {
    const char* base = std::getenv("ZFW_BENCH_DIR");
    std::filesystem::path dir = base != nullptr ? base : std::filesystem::temp_directory_path().string();
    dir /= "zfw_save_bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string In(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "save_bench: %s\n", what.c_str());
    std::exit(1);
}

// One uncompressed video stream whose frames are exactly `payload` bytes
// (RGB32, 256 pixels wide); the one chunk sizes the multiplexer's buffers.
std::unique_ptr<ScriptedSource> FrameSource(uint32_t payload) {
    auto source = std::make_unique<ScriptedSource>();
    const LONG width = 256;
    const LONG height = static_cast<LONG>(payload / (width * 4));
    if (static_cast<uint32_t>(width * height * 4) != payload) {
        Fail("frame size must be a multiple of 1 KiB");
    }
    const int stream = source->AddStream(VideoMediaType(width, height, 32, BI_RGB, kFrameMs * 10000), 1, 25);
    source->AddChunk(stream, kKeyFrame, std::vector<BYTE>(payload, 0));
    return source;
}

// The chunk buffer the multiplexer delivers: "00db", size, payload.
std::vector<BYTE> ChunkBuffer(uint32_t payload) {
    std::vector<BYTE> buffer(8 + payload);
    std::memcpy(buffer.data(), "00db", 4);
    for (int i = 0; i < 4; ++i) {
        buffer[4 + i] = static_cast<BYTE>(payload >> (8 * i));
    }
    for (size_t i = 8; i < buffer.size(); ++i) {
        buffer[i] = static_cast<BYTE>(i * 2654435761u >> 24);  // not all zeros
    }
    return buffer;
}

// $ZFW_BENCH_PERF_CONTROL names perf's control fifo (`perf record --control
// fifo:FIFO -D -1 ...`): only the saves and the live deliveries are profiled.
void TellProfiler(const char* command) {
    const char* control = std::getenv("ZFW_BENCH_PERF_CONTROL");
    if (control == nullptr) {
        return;
    }
    if (std::FILE* fifo = std::fopen(control, "w"); fifo != nullptr) {
        std::fputs(command, fifo);
        std::fclose(fifo);
    }
}

// When the host heard that the latest save is done. The recorder hands every
// callback the same context, the host kit's, so the time is kept here.
Clock::time_point saveDoneAt;
HRESULT NoteSaveDone(bool, double, void*, bool, bool) {
    saveDoneAt = Clock::now();
    return S_OK;
}

// A recorder in a graph with the host kit, recording into `output`.
struct Recording {
    ComPtr<IUnknown> recorder;
    std::unique_ptr<ScriptedSource> source;
    std::unique_ptr<Rig> rig;
    std::vector<BYTE> buffer;
    int64_t frames = 0;

    Recording(uint32_t payload, const std::string& output, int mode, int64_t ringNs) {
        HRESULT hr = S_OK;
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        void* unknown = nullptr;
        if (object == nullptr || FAILED(object->NonDelegatingQueryInterface(IID_IUnknown, &unknown))) {
            Fail("the recorder could not be made");
        }
        recorder = ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
        source = FrameSource(payload);
        RigOptions options;
        options.host.measureBaseNs = kSecondNs;
        options.host.framePeriodNs = static_cast<double>(kFrameMs) * 1e6;
        options.host.keepLogs = false;  // the recorder's memory, not the host's logs
        rig = std::make_unique<Rig>(recorder.Get(), *source, options);
        if (FAILED(rig->Build())) {
            Fail("the graph could not be built");
        }
        IZFileWriterFilter* filter = rig->Recorder();
        filter->SetRingBufferDuration(ringNs);
        filter->SetRecordMode(mode, 0, 0);
        if (FAILED(rig->StartRecording(output)) || FAILED(rig->Run())) {
            Fail("the recording could not start");
        }
        buffer = ChunkBuffer(payload);
    }

    // `count` frames, one frame period apart on the virtual clock.
    void Deliver(int64_t count) {
        for (int64_t i = 0; i < count; ++i, ++frames) {
            rig->Clock()->Advance(static_cast<uint64_t>(kFrameMs));
            rig->TheHost().OnFrame(frames, false);
            const REFERENCE_TIME start = frames * kFrameMs * 10000;
            rig->Mux()->SetPosition(start, start + kFrameMs * 10000);
            if (rig->Mux()->DeliverBuffer(buffer.data(), buffer.size(), true, start, start + kFrameMs * 10000,
                                          true) != S_OK) {
                Fail("Receive refused a sample");
            }
        }
    }

    // A synchronous save: *seconds until the host's done notice (the output
    // complete), *wholeSeconds until Save returns (its temporary files gone).
    HRESULT Save(double* seconds, double* wholeSeconds = nullptr) {
        rig->Stop();
        double fps = 0;
        IZFileWriterFilter* filter = rig->Recorder();
        filter->SetSaveDoneCallback(&NoteSaveDone, &rig->TheHost());
        saveDoneAt = Clock::time_point{};
        TellProfiler("enable\n");
        const auto start = Clock::now();
        const HRESULT hr = filter->Save(&fps, 0);
        const auto end = Clock::now();
        TellProfiler("disable\n");
        if (saveDoneAt == Clock::time_point{}) {
            Fail("the save gave no done notice");
        }
        *seconds = std::chrono::duration<double>(saveDoneAt - start).count();
        if (wholeSeconds != nullptr) {
            *wholeSeconds = std::chrono::duration<double>(end - start).count();
        }
        return hr;
    }

    ~Recording() {
        rig.reset();
        recorder.Reset();
    }
};

// The live path against fwrite of the same bytes: bytes per second of each,
// best of three.
double LiveFraction(const std::string& folder, uint32_t payload, int64_t frames, double* liveRate,
                    double* rawRate) {
    const double bytes = static_cast<double>(frames) * (8.0 + payload);
    double bestLive = 1e30;
    double bestRaw = 1e30;
    for (int round = 0; round < 3; ++round) {
        {
            Recording recording(payload, In(folder, "live.avi"), 0, 0);
            TellProfiler("enable\n");
            const auto start = Clock::now();
            recording.Deliver(frames);
            bestLive = std::min(bestLive, Seconds(start));
            TellProfiler("disable\n");
            // The samples are in the folder's files, but for what the writer buffers.
            uintmax_t onDisk = 0;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                onDisk += entry.file_size();
            }
            if (static_cast<double>(onDisk) + 1024 * 1024 < bytes) {
                Fail("the live path wrote " + std::to_string(onDisk) + " of " + std::to_string(bytes) +
                     " bytes");
            }
        }
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        {
            // The same byte stream, written as a plain writer does it best: in 1 MiB blocks.
            const std::vector<BYTE> sample = ChunkBuffer(payload);
            std::vector<BYTE> block(kMiB);
            for (size_t i = 0; i < block.size(); ++i) {
                block[i] = sample[i % sample.size()];
            }
            const auto total = static_cast<uint64_t>(bytes);
            const auto start = Clock::now();
            std::FILE* file = std::fopen(In(folder, "raw.bin").c_str(), "wb");
            if (file == nullptr) {
                Fail("the raw file could not be made");
            }
            for (uint64_t done = 0; done < total;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - done));
                if (std::fwrite(block.data(), 1, n, file) != n) {
                    Fail("raw write failed");
                }
                done += n;
            }
            std::fflush(file);
            bestRaw = std::min(bestRaw, Seconds(start));
            std::fclose(file);
        }
        std::filesystem::remove(In(folder, "raw.bin"));
    }
    *liveRate = bytes / bestLive;
    *rawRate = bytes / bestRaw;
    return bestRaw / bestLive;
}

// `cp` of a file in the same folder, as the command (CopyFileA on Windows).
double CopySeconds(const std::string& from, const std::string& to) {
    std::filesystem::remove(to);
    const auto start = Clock::now();
#ifdef _WIN32
    const bool copied = CopyFileA(from.c_str(), to.c_str(), FALSE) != 0;
#else
    const bool copied = std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
#endif
    const double seconds = Seconds(start);
    if (!copied) {
        Fail("cp failed");
    }
    std::filesystem::remove(to);
    return seconds;
}

// The process's peak resident memory in MiB, and a fresh start for it where
// the system offers one (Linux: clear_refs 5).
double PeakMiB() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<double>(counters.PeakWorkingSetSize) / kMiB;
#else
    std::FILE* status = std::fopen("/proc/self/status", "r");
    double kib = 0;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kib = std::strtod(line + 6, nullptr);
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib / 1024;
#endif
}

bool ResetPeak() {
#ifdef _WIN32
    return false;
#else
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr) {
        return false;
    }
    const bool ok = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && ok;
#endif
}

// A triggered recording's ring phase: an hour of 1 KiB frames into a 10 s ring
// buffer; the peak after one minute and after the hour.
double RingHourRatio(const std::string& folder, double* minutePeak, double* hourPeak) {
    Recording recording(1024, In(folder, "ring.avi"), 2, 10 * kSecondNs);
    const int64_t perMinute = 60 * 1000 / kFrameMs;
    recording.Deliver(perMinute);
    *minutePeak = PeakMiB();
    recording.Deliver(59 * perMinute);
    *hourPeak = PeakMiB();
    return *hourPeak / *minutePeak;
}

// The copying save's own peak: a triggered recording of `frames` 1 MiB frames,
// half before the trigger, saved; the peak of the save alone where it can be
// reset (else of the whole run).
double SavePeakMiB(const std::string& folder, int64_t frames, double* seconds) {
    const std::string output = In(folder, "big.avi");
    double peak = 0;
    {
        Recording recording(kMiB, output, 2, 24 * 3600 * kSecondNs);
        recording.Deliver(frames / 2);
        IZFileWriterFilter* filter = recording.rig->Recorder();
        filter->Trigger(24 * 3600 * 1000, 24 * 3600 * 1000, 1);
        filter->Trigger(-1, 24 * 3600 * 1000, 0);
        recording.Deliver(frames - frames / 2);
        recording.rig->Stop();
        const double before = PeakMiB();
        const bool reset = ResetPeak();
        if (recording.Save(seconds) != S_OK) {
            Fail("the large save failed");
        }
        peak = reset ? PeakMiB() : std::max(before, PeakMiB());
    }
    std::filesystem::remove(output);
    return peak;
}

}  // namespace

// With an argument ("live", "live-1MiB", "live-4KiB", "rename" or "copy"), runs only that
// part, for a profiler.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto runs = [&](const char* part) { return only.empty() || only == part; };
    const std::string folder = Folder();
    double r1 = 0;
    double r2 = 0;
    double liveRate = 0;
    double rawRate = 0;
    if (runs("live") || only == "live-1MiB") {
        r1 = LiveFraction(folder, kMiB, 256, &liveRate, &rawRate);
        std::printf("save: live 1 MiB samples: %.0f MiB/s, fwrite %.0f MiB/s (256 MiB, best of 3)\n",
                    liveRate / kMiB, rawRate / kMiB);
    }
    if (runs("live") || only == "live-4KiB") {
        r2 = LiveFraction(folder, 4096, 65536, &liveRate, &rawRate);
        std::printf("save: live 4 KiB samples: %.0f MiB/s, fwrite %.0f MiB/s (256 MiB, best of 3)\n",
                    liveRate / kMiB, rawRate / kMiB);
    }

    // A 1 GiB recording of one file set, saved by rename.
    double r3 = 0;
    if (runs("rename")) {
        double bestSave = 1e30;
        double bestCp = 1e30;
        double size = 0;
        for (int round = 0; round < 3; ++round) {
            const std::string output = In(folder, "renamed.avi");
            double seconds = 0;
            {
                Recording recording(kMiB, output, 0, 0);
                recording.Deliver(1024);
                if (recording.Save(&seconds) != S_OK) {
                    Fail("the 1 GiB save failed");
                }
            }
            bestSave = std::min(bestSave, seconds);
            bestCp = std::min(bestCp, CopySeconds(output, In(folder, "copy.avi")));
            size = static_cast<double>(std::filesystem::file_size(output));
            std::filesystem::remove(output);
        }
        r3 = bestSave / bestCp;
        std::printf("save: 1 GiB by rename: %.2f ms, cp %.0f ms (%.0f MiB, best of 3)\n", bestSave * 1e3,
                    bestCp * 1e3, size / kMiB);
    }

    // Half ring-buffer content, half direct part: 512 MiB each, copied.
    double r4 = 0;
    if (runs("copy")) {
        double bestSave = 1e30;
        double bestWhole = 1e30;
        double bestCp = 1e30;
        double size = 0;
        for (int round = 0; round < 3; ++round) {
            const std::string output = In(folder, "copied.avi");
            double seconds = 0;
            double whole = 0;
            {
                Recording recording(kMiB, output, 2, 60 * kSecondNs);
                recording.Deliver(512);
                IZFileWriterFilter* filter = recording.rig->Recorder();
                // Keeps all 512 frames before the trigger; the post-trigger time outlasts the stream.
                filter->Trigger(60'000, 600'000, 1);
                filter->Trigger(-1, 600'000, 0);
                recording.Deliver(512);
                if (recording.Save(&seconds, &whole) != S_OK) {
                    Fail("the copying save failed");
                }
            }
            bestSave = std::min(bestSave, seconds);
            bestWhole = std::min(bestWhole, whole);
            bestCp = std::min(bestCp, CopySeconds(output, In(folder, "copy.avi")));
            size = static_cast<double>(std::filesystem::file_size(output));
            std::filesystem::remove(output);
        }
        r4 = bestCp / bestSave;
        std::printf(
            "save: copying save of %.0f MiB: %.0f ms to the done notice (%.0f MiB/s), %.0f ms with its "
            "temporary files removed, cp %.0f ms (%.0f MiB/s), best of 3\n",
            size / kMiB, bestSave * 1e3, size / bestSave / kMiB, bestWhole * 1e3, bestCp * 1e3,
            size / bestCp / kMiB);
    }
    if (only == "ring-hour") {
        double minute = 0;
        double hour = 0;
        const double ratio = RingHourRatio(folder, &minute, &hour);
        std::filesystem::remove_all(folder);
        std::printf("save: ring phase of an hour: peak %.1f MiB after 1 min, %.1f MiB after 60 min\n", minute,
                    hour);
        std::printf("save: ring-hour %.2f\n", ratio);
        return 0;
    }
    if (only == "save-4GiB") {
        // The temporary files and the output side by side, with room to spare.
        const std::filesystem::space_info space = std::filesystem::space(folder);
        const uintmax_t needed = uintmax_t{9} << 30;
        if (space.available < needed) {
            std::filesystem::remove_all(folder);
            std::printf("save: save-4GiB skipped: %.1f GiB free in %s, %.0f GiB needed\n",
                        static_cast<double>(space.available) / (1 << 30), folder.c_str(),
                        static_cast<double>(needed) / (1 << 30));
            return 0;
        }
        double smallSeconds = 0;
        double bigSeconds = 0;
        const double small = SavePeakMiB(folder, 256, &smallSeconds);
        const double big = SavePeakMiB(folder, 4096, &bigSeconds);
        std::filesystem::remove_all(folder);
        std::printf("save: copying save peak memory: 256 MiB %.1f MiB (%.2f s), 4 GiB %.1f MiB (%.2f s)\n",
                    small, smallSeconds, big, bigSeconds);
        std::printf("save: save-4GiB %.2f\n", big / small);
        return 0;
    }
    std::filesystem::remove_all(folder);
    std::printf("save: live-1MiB %.2f live-4KiB %.2f rename-vs-cp %.4f copy-vs-cp %.2f\n", r1, r2, r3, r4);
    return 0;
}
