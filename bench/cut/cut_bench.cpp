// A 10 s cut from the middle of a 1 h, 25 fps H.264 recording.
//
// prepare-bytes: the bytes PrepareCut reads from the source, its index
// included, over the source's size. Counted by the operating system: the
// process's read counter (rchar of /proc/self/io; ReadTransferCount on
// Windows) before and after an in-process PrepareCut, during which nothing
// else of the process reads.
//
// vs-ffmpeg: the time of `zfw cut` of the stretch over the time of
// `ffmpeg -ss A -to B -i IN -c copy OUT`, both as whole processes, best of
// three runs each on a warm cache.
//
// Prints the figures; the last line is the summary.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "clipstore/ClipStore.h"
#include "cut/IZCutFileWriterFilter.h"
#include "model/StringConversion.h"
#include "model/Version.h"
#include "module/ZFileWriterApp.h"
#include "platform/win32.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClipFrames = 250;    // 10 s of encoded picture, repeated
constexpr int kFrames = 25 * 3600;  // 1 h at 25 fps
constexpr int64_t kFrameNs = 40'000'000;
constexpr int64_t kBase = 1'000'000'000;  // measurement time of the first frame
constexpr int64_t kCutFrom = 1800;        // seconds into the recording
constexpr int64_t kCutTo = 1810;

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

int Run(const std::string& command) {
    return std::system(command.c_str());
}

std::string BinDir() {
    char path[1024] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string exe(path, n < sizeof path ? n : 0);
    const size_t slash = exe.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

uint64_t BytesReadByProcess() {
#ifdef _WIN32
    IO_COUNTERS counters{};
    GetProcessIoCounters(GetCurrentProcess(), &counters);
    return counters.ReadTransferCount;
#else
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
#endif
}

double TimeCommand(const std::string& command) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (Run(command) != 0) {
            std::fprintf(stderr, "cut_bench: failed: %s\n", command.c_str());
            return -1;
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The recording: the encoded clip's frames over and over (each 10-frame
// group starts with an IDR picture, so every repetition decodes), stored as
// the recorder stores them, frame n at kBase + (n - 1) * 40 ms.
bool WriteRecording(const std::string& clip, const std::string& path) {
    using namespace ClipStore;
    CAVIFile* in = AVIFileOpen(clip.c_str(), false);
    if (in == nullptr) {
        return false;
    }
    int size = 0;
    const BYTE* format = AVIGetStrlFormat(in, 0, &size);
    int count = 0;
    AVIGetSampleCount(in, 0, &count);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> keys;
    std::vector<uint8_t> buffer(8 << 20);
    for (int n = 1; n <= count; ++n) {
        int got = static_cast<int>(buffer.size());
        LONG flags = 0;
        if (!AVIGetSample(in, 0, n, buffer.data(), &got, &flags, nullptr)) {
            break;
        }
        frames.emplace_back(buffer.begin() + 8, buffer.begin() + got);
        keys.push_back((flags & AVIIF_KEYFRAME) != 0);
    }
    BITMAPINFOHEADER bih{};
    if (format != nullptr && size >= 40) {
        std::memcpy(&bih, format, sizeof bih);
    }
    bih.biSize = 40;
    std::string message;
    (void)AVIFileClose(&in, false, message);
    if (frames.size() != static_cast<size_t>(kClipFrames)) {
        return false;
    }
    CAVIFile* out = AVIFileCreate(path.c_str(), "");
    if (out == nullptr) {
        return false;
    }
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.fccHandler = bih.biCompression;
    info.dwScale = 400'000;
    info.dwRate = 10'000'000;
    info.rcFrame.right = bih.biWidth;
    info.rcFrame.bottom = bih.biHeight;
    std::snprintf(info.szName, sizeof info.szName, "Kalvex Video@Version:" ZFW_VERSION_TEXT);
    bool ok = AVIFileCreateStream(out, 0, info) && AVIStreamSetFormat(out, 0, &bih, 40, nullptr, 0);
    for (int n = 1; n <= kFrames && ok; ++n) {
        const size_t k = static_cast<size_t>((n - 1) % kClipFrames);
        DWORD error = 0;
        ok = AVIAddSample(out, 0, frames[k].data(), static_cast<int>(frames[k].size()),
                          keys[k] ? kChunkKeyFrame : kChunkFrame, kBase + (n - 1) * kFrameNs, &error);
    }
    return AVIFileClose(&out, true, message) && ok;
}

}  // namespace

int main() {
    const std::string bin = BinDir();
    const std::filesystem::path dir = std::filesystem::path(bin) / ".." / "bench-tmp" / "cut";
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "clip_h264.avi").string();
    const std::string source = (dir / "hour_h264.avi").string();
    const std::string ours = (dir / "cut_zfw.avi").string();
    const std::string theirs = (dir / "cut_ffmpeg.avi").string();

    if (!std::filesystem::exists(source)) {
        if (Run("ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 "
                "-preset ultrafast -g 10 -bf 0 -b:v 1M -pix_fmt yuv420p " +
                Quote(clip)) != 0 ||
            !WriteRecording(clip, source)) {
            std::fprintf(stderr, "cut_bench: the source could not be made (ffmpeg with libx264 is needed)\n");
            std::filesystem::remove(source);
            return 1;
        }
    }
    const double sourceBytes = static_cast<double>(std::filesystem::file_size(source));

    // PrepareCut in-process, its reads counted by the operating system.
    HRESULT hr = S_OK;
    CUnknown* object = CreateFileWriterApp(nullptr, &hr);
    if (object == nullptr) {
        return 1;
    }
    auto* app = static_cast<ZFileWriterApp*>(object);
    app->NonDelegatingAddRef();
    IZCutFileWriterFilter* cut = nullptr;
    app->NonDelegatingQueryInterface(IID_IZCutFileWriterFilter, reinterpret_cast<void**>(&cut));
    BSTR path = AnsiToBstr(source);
    cut->SetCutSourceFile(path);
    SysFreeString(path);
    const int64_t from = kBase + kCutFrom * 1'000'000'000;
    const int64_t to = kBase + kCutTo * 1'000'000'000;
    const uint64_t before = BytesReadByProcess();
    const auto prepareStart = Clock::now();
    const HRESULT prepared = cut->PrepareCut(&from, &to, 0);
    const double prepareSeconds = std::chrono::duration<double>(Clock::now() - prepareStart).count();
    const uint64_t read = BytesReadByProcess() - before;
    cut->Release();
    app->NonDelegatingRelease();
    if (prepared != S_OK) {
        std::fprintf(stderr, "cut_bench: PrepareCut failed (0x%08X)\n", static_cast<unsigned>(prepared));
        return 1;
    }

    const std::string zfw = Quote(bin + "/zfw") + " cut -y --source " + Quote(source) + " --out " +
                            Quote(ours) + " --from " + std::to_string(from) + "ns --to " +
                            std::to_string(to) + "ns >/dev/null";
    const std::string ffmpeg = "ffmpeg -nostdin -y -v error -ss " + std::to_string(kCutFrom) + " -to " +
                               std::to_string(kCutTo) + " -i " + Quote(source) + " -c copy " + Quote(theirs);
    const double zfwSeconds = TimeCommand(zfw);
    const double ffmpegSeconds = TimeCommand(ffmpeg);
    if (zfwSeconds < 0 || ffmpegSeconds <= 0) {
        return 1;
    }

    int cutFrames = 0;
    if (ClipStore::CAVIFile* f = ClipStore::AVIFileOpen(ours.c_str(), false)) {
        ClipStore::AVIGetSampleCount(f, 0, &cutFrames);
        std::string message;
        (void)ClipStore::AVIFileClose(&f, true, message);
    }
    const double r1 = static_cast<double>(read) / sourceBytes;
    const double r2 = zfwSeconds / ffmpegSeconds;
    std::printf("cut: source %.1f MiB, %d frames; cut %" PRId64 " s to %" PRId64 " s: %d frames\n",
                sourceBytes / 1048576.0, kFrames, kCutFrom, kCutTo, cutFrames);
    std::printf("cut: PrepareCut read %" PRIu64 " bytes in %.2f ms\n", read, prepareSeconds * 1e3);
    std::printf("cut: zfw cut %.3f s, ffmpeg -c copy %.3f s (best of 3, whole processes)\n", zfwSeconds,
                ffmpegSeconds);
    std::printf("cut: prepare-bytes %.4f vs-ffmpeg %.3f\n", r1, r2);
    return 0;
}
