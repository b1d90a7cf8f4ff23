// zfw record: plays a source through the multiplexer stand-in into the
// recorder, as a host application does, with triggers, pauses and prepared
// next files at stream times, then saves every finished recording and
// reports what was written.
//
// By default the recorder is the module file, loaded through its two
// exports, and the source is paced in real time: the module's trigger and
// pause periods run on the system's clock. --fast links the same code into
// the tool and replays on the host kit's virtual clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define ZFW_ISATTY(fd) _isatty(fd)
#define ZFW_FILENO(f) _fileno(f)
#else
#include <unistd.h>
#define ZFW_ISATTY(fd) isatty(fd)
#define ZFW_FILENO(f) fileno(f)
#endif

#include "HostKit.h"
#include "ToolText.h"
#include "clipstore/ClipStore.h"
#include "commands.h"
#include "module/ZFileWriterApp.h"
#include "platform/win32.h"

namespace {

using namespace HostKit;

constexpr int64_t kNsPerSecond = 1'000'000'000;

struct TriggerSpec {
    double at = 0;
    double pre = 0;
    double post = 0;
};

struct PauseSpec {
    double from = 0;
    double to = 0;
};

struct RecordOptions {
    std::string out;
    std::string source;
    std::string synthetic;
    double seconds = -1;
    int mode = 0;
    double ring = 0;
    bool direct = false;
    std::vector<TriggerSpec> triggers;
    std::vector<PauseSpec> pauses;
    std::vector<std::string> nexts;
    int64_t sizeLimit = -1;
    int64_t dropEvery = 0;
    bool fast = false;
    bool json = false;
    std::string module;
};

void PrintUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: zfw record --out OUT.avi (--source FILE.avi | --synthetic WxH@FPS[+audio]) [options]\n"
        "  --seconds N           record N seconds of stream time (default: the whole source)\n"
        "  --mode 0|1|2          record mode (0 continuous, 1 triggered with next files, 2 triggered)\n"
        "  --ring SECONDS        pre-trigger ring buffer duration (negative: unlimited)\n"
        "  --direct              direct recording (record mode 2 with --ring 0)\n"
        "  --trigger AT:PRE:POST a trigger at AT s with PRE s before and POST s after (repeatable)\n"
        "  --pause FROM:TO       pause the recording from FROM s to TO s (repeatable)\n"
        "  --next OUT2.avi       a prepared next file (repeatable)\n"
        "  --size-limit KIB      notify when the recording reaches KIB kibibytes\n"
        "  --drop-every N        the camera drops every Nth frame\n"
        "  --fast                link the recorder in and replay on a virtual clock\n"
        "  --module PATH         the module file (default: ZFileWriterFilter.ax beside zfw)\n"
        "  --json                print one JSON object with the outputs and notifications\n");
}

bool ParseNumbers(const std::string& text, std::vector<double>& out, size_t count) {
    out.clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t colon = text.find(':', pos);
        const std::string part =
            text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        char* end = nullptr;
        const double value = std::strtod(part.c_str(), &end);
        // Bounds every figure, so that times in ms and frame counts derived
        // from it stay far inside int64.
        constexpr double kLargest = 1e12;
        if (part.empty() || end == nullptr || *end != '\0' || !std::isfinite(value) ||
            std::fabs(value) > kLargest) {
            return false;
        }
        out.push_back(value);
        if (colon == std::string::npos) {
            break;
        }
        pos = colon + 1;
    }
    return out.size() == count;
}

// Returns an error text, empty when the arguments are good.
std::string ParseArguments(int argc, char** argv, RecordOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        std::string v;
        std::vector<double> numbers;
        if (arg == "--help" || arg == "-h") {
            return "help";
        } else if (arg == "--fast") {
            o.fast = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--direct") {
            o.direct = true;
        } else if (!value(v)) {
            return arg.rfind("--", 0) == 0 ? "missing value for " + arg : "unknown argument " + arg;
        } else if (arg == "--out") {
            o.out = v;
        } else if (arg == "--source") {
            o.source = v;
        } else if (arg == "--synthetic") {
            o.synthetic = v;
        } else if (arg == "--module") {
            o.module = v;
        } else if (arg == "--next") {
            o.nexts.push_back(v);
        } else if (arg == "--seconds" || arg == "--ring" || arg == "--mode" || arg == "--size-limit" ||
                   arg == "--drop-every") {
            if (!ParseNumbers(v, numbers, 1)) {
                return "bad number for " + arg + ": " + v;
            }
            const double n = numbers[0];
            if (arg == "--seconds") {
                o.seconds = n;
            } else if (arg == "--ring") {
                o.ring = n;
            } else if (arg == "--mode") {
                if (n != 0 && n != 1 && n != 2) {
                    return "--mode takes 0, 1 or 2";
                }
                o.mode = static_cast<int>(n);
            } else if (arg == "--size-limit") {
                o.sizeLimit = static_cast<int64_t>(n);
            } else {
                o.dropEvery = static_cast<int64_t>(n);
            }
        } else if (arg == "--trigger") {
            if (!ParseNumbers(v, numbers, 3) || numbers[0] < 0 || numbers[1] < 0 || numbers[2] < 0) {
                return "--trigger takes AT:PRE:POST in seconds, got " + v;
            }
            o.triggers.push_back({numbers[0], numbers[1], numbers[2]});
        } else if (arg == "--pause") {
            if (!ParseNumbers(v, numbers, 2) || numbers[0] < 0 || numbers[1] < numbers[0]) {
                return "--pause takes FROM:TO in seconds, got " + v;
            }
            o.pauses.push_back({numbers[0], numbers[1]});
        } else {
            return "unknown option " + arg;
        }
    }
    if (o.out.empty()) {
        return "--out is needed";
    }
    if (o.source.empty() == o.synthetic.empty()) {
        return "give one of --source and --synthetic";
    }
    if (o.dropEvery < 0 || o.dropEvery == 1) {
        return "--drop-every takes 0 (none) or a period of 2 or more";
    }
    return {};
}

std::unique_ptr<Source> MakeSource(const RecordOptions& o, std::string* error) {
    if (!o.source.empty()) {
        auto source = AviFileSource::Open(o.source, error);
        if (source == nullptr && error->empty()) {
            *error = o.source + " is not a readable AVI";
        }
        return source;
    }
    int width = 0;
    int height = 0;
    double fps = 0;
    char rest[32] = {};
    const int n = std::sscanf(o.synthetic.c_str(), "%dx%d@%lf%31s", &width, &height, &fps, rest);
    const bool audio = n == 4 && std::strcmp(rest, "+audio") == 0;
    if (n < 3 || (n == 4 && !audio) || width < 2 || height < 2 || width > 4096 || height > 4096 ||
        !(fps > 0) || fps > 1000) {
        *error = "--synthetic takes WxH@FPS or WxH@FPS+audio, got " + o.synthetic;
        return nullptr;
    }
    SyntheticOptions s;
    s.width = width;
    s.height = height;
    if (std::floor(fps) == fps) {
        s.rateNumerator = static_cast<DWORD>(fps);
        s.rateDenominator = 1;
    } else {
        s.rateNumerator = static_cast<DWORD>(std::lround(fps * 1000));
        s.rateDenominator = 1000;
    }
    const double seconds = o.seconds >= 0 ? o.seconds : 10.0;
    s.frames = static_cast<int64_t>(std::llround(seconds * fps));
    if (audio) {
        s.audioChannels = 2;
        s.audioRate = 48000;
        s.audioBits = 16;
    }
    return std::make_unique<SyntheticSource>(s);
}

struct OutputFacts {
    std::string path;
    int videoFrames = 0;
    int audioChunks = 0;
    double measuredFps = 0;
    int64_t firstTime = -1;
    int64_t lastTime = -1;
};

// What the saved file holds, read through ClipStore.
bool ReadFacts(const std::string& path, OutputFacts& facts) {
    facts.path = path;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        return false;
    }
    int timeStream = -1;
    for (int stream = 0; stream < 100; ++stream) {
        AVIStreamHeader header{};
        if (!ClipStore::AVIGetStrlStreamHeader(file, stream, &header)) {
            break;
        }
        int count = 0;
        ClipStore::AVIGetSampleCount(file, stream, &count);
        if (header.fccType == streamtypeVIDEO) {
            facts.videoFrames += count;
            if (header.dwScale != 0) {
                facts.measuredFps = static_cast<double>(header.dwRate) / header.dwScale;
            }
            timeStream = stream;
        } else if (header.fccType == streamtypeAUDIO) {
            facts.audioChunks += count;
            if (timeStream < 0) {
                timeStream = stream;
            }
        }
    }
    if (timeStream >= 0) {
        int count = 0;
        ClipStore::AVIGetSampleCount(file, timeStream, &count);
        // Empty samples carry no time: the first and last that do.
        for (int n = 1; n <= count && facts.firstTime < 0; ++n) {
            ClipStore::AVIGetMeasureValue(file, timeStream, n, &facts.firstTime);
        }
        for (int n = count; n >= 1 && facts.lastTime < 0; --n) {
            ClipStore::AVIGetMeasureValue(file, timeStream, n, &facts.lastTime);
        }
    }
    std::string message;
    ClipStore::AVIFileClose(&file, false, message);
    return true;
}

void ShowProgress(const Host& host, bool terminal) {
    if (!terminal) {
        return;
    }
    const auto progress = host.Progress();
    if (progress.empty() || progress.back().total == 0) {
        return;
    }
    const double part = std::min(1.0, static_cast<double>(progress.back().done) / progress.back().total);
    const int width = 40;
    const int filled = static_cast<int>(part * width);
    std::fprintf(stderr, "\rsaving [%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), ' ').c_str(), static_cast<int>(part * 100));
    std::fflush(stderr);
}

const char* KindName(LONG kind) {
    return kind == 1 ? "error" : "status";
}

}  // namespace

int RunRecord(int argc, char** argv) {
    RecordOptions o;
    const std::string problem = ParseArguments(argc, argv, o);
    if (problem == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "zfw record: %s\n", problem.c_str());
        PrintUsage(stderr);
        return 2;
    }
    std::string error;
    std::unique_ptr<Source> source = MakeSource(o, &error);
    if (source == nullptr) {
        std::fprintf(stderr, "zfw record: %s\n", error.c_str());
        return 2;
    }

    // The recorder: the module file through its exports, or the code linked in.
    std::unique_ptr<LoadedModule> module;
    ComPtr<IUnknown> recorder;
    HRESULT hr = S_OK;
    if (o.fast) {
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        if (object == nullptr || FAILED(hr)) {
            std::fprintf(stderr, "zfw record: the recorder could not be created (0x%08X)\n",
                         static_cast<unsigned>(hr));
            delete object;
            return 1;
        }
        void* unknown = nullptr;
        object->NonDelegatingQueryInterface(IID_IUnknown, &unknown);
        recorder = ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
    } else {
        module = std::make_unique<LoadedModule>(o.module.empty() ? ModuleBesideTool() : o.module);
        if (!module->Loaded()) {
            std::fprintf(stderr, "zfw record: %s\n", module->Error().c_str());
            return 1;
        }
        recorder = module->CreateRecorder(&hr);
        if (!recorder) {
            std::fprintf(stderr, "zfw record: the recorder could not be created (0x%08X)\n",
                         static_cast<unsigned>(hr));
            return 1;
        }
    }

    std::vector<OutputFacts> outputs;
    std::vector<Notification> notifications;
    std::string failure;
    {
        RigOptions options;
        options.clock = o.fast ? ClockMode::Virtual : ClockMode::RealTime;
        options.host.measureBaseNs = kNsPerSecond;
        Rig rig(recorder.Get(), *source, options);
        if (o.dropEvery > 0) {
            rig.TheHost().DropEvery(o.dropEvery, o.dropEvery - 1);
        }
        hr = rig.Build();
        IZFileWriterFilter* filter = rig.Recorder();
        if (FAILED(hr) || filter == nullptr) {
            std::fprintf(stderr, "zfw record: the graph could not be built (0x%08X)\n",
                         static_cast<unsigned>(hr));
            return 1;
        }
        filter->SetRecordMode(o.mode, o.direct ? 1 : 0, 0);
        filter->SetRingBufferDuration(
            o.ring < 0 ? -1 : static_cast<LONGLONG>(std::llround(o.ring * kNsPerSecond)));
        if (o.sizeLimit >= 0) {
            filter->SetSizeLimit(0, 1, static_cast<LONG>(std::min<int64_t>(o.sizeLimit, 0x7FFFFFFF)));
        }
        if (FAILED(hr = rig.StartRecording(o.out))) {
            std::fprintf(stderr, "zfw record: StartRecording failed (0x%08X)\n", static_cast<unsigned>(hr));
            return 1;
        }
        for (const std::string& next : o.nexts) {
            rig.PrepareNextRecording(next);
        }

        Schedule schedule;
        schedule.At(0, Action::GraphRun());
        for (const TriggerSpec& t : o.triggers) {
            const int64_t at = std::llround(t.at * 1000);
            schedule.At(at, Action::TriggerStart(std::llround(t.pre * 1000), std::llround(t.post * 1000)));
            schedule.At(at, Action::TriggerEnd(std::llround(t.post * 1000)));
        }
        for (const PauseSpec& p : o.pauses) {
            schedule.At(std::llround(p.from * 1000), Action::Pause());
            schedule.At(std::llround(p.to * 1000), Action::Resume());
        }
        const PlayResult played = o.seconds >= 0 && !o.source.empty()
                                      ? rig.PlayUntil(std::llround(o.seconds * 1000), schedule)
                                      : rig.Play(schedule);
        rig.Stop();
        if (played.readError) {
            failure = "the source could not be read";
        } else if (played.failedReceives > 0) {
            char text[96];
            std::snprintf(text, sizeof text, "the recorder refused %lld buffers (first: 0x%08X)",
                          static_cast<long long>(played.failedReceives),
                          static_cast<unsigned>(played.firstFailure));
            failure = text;
        }

        // One request per file that may have been finished; requests without
        // a recording end without a notice.
        const bool terminal = !o.json && ZFW_ISATTY(ZFW_FILENO(stderr)) != 0;
        for (size_t i = 0; i <= o.nexts.size(); ++i) {
            filter->Save(nullptr, 1);
        }
        // Short steps: a save by rename ends within milliseconds; the bar moves every 50 ms.
        for (int step = 0; filter->IsSaving() == S_OK; ++step) {
            if (step % 25 == 0) {
                ShowProgress(rig.TheHost(), terminal);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The thread has finished its loop; AbortSave with nothing to stop joins it.
        filter->AbortSave();
        if (terminal) {
            std::fprintf(stderr, "\r%60s\r", "");
        }
        notifications = rig.TheHost().Notifications();
    }

    std::vector<std::string> paths = {o.out};
    paths.insert(paths.end(), o.nexts.begin(), o.nexts.end());
    for (const std::string& path : paths) {
        OutputFacts facts;
        if (ReadFacts(path, facts)) {
            outputs.push_back(facts);
        }
    }
    std::string errors;
    for (const Notification& n : notifications) {
        if (n.kind == 1) {
            errors += (errors.empty() ? "" : "\n") + n.text;
        }
    }
    if (failure.empty() && !errors.empty()) {
        failure = errors;
    }
    if (failure.empty() && outputs.empty()) {
        failure = "no output file was written";
    }

    if (o.json) {
        std::printf("{\"outputs\": [");
        for (size_t i = 0; i < outputs.size(); ++i) {
            const OutputFacts& f = outputs[i];
            std::printf(
                "%s{\"path\": %s, \"video_frames\": %d, \"audio_chunks\": %d, \"measured_fps\": %.6f, "
                "\"first_time_ns\": %lld, \"last_time_ns\": %lld}",
                i == 0 ? "" : ", ", JsonString(f.path).c_str(), f.videoFrames, f.audioChunks, f.measuredFps,
                static_cast<long long>(f.firstTime), static_cast<long long>(f.lastTime));
        }
        std::printf("], \"notifications\": [");
        for (size_t i = 0; i < notifications.size(); ++i) {
            const Notification& n = notifications[i];
            std::printf("%s{\"kind\": %d, \"code\": \"0x%08X\", \"text\": %s}", i == 0 ? "" : ", ",
                        static_cast<int>(n.kind), static_cast<unsigned>(n.code), JsonString(n.text).c_str());
        }
        std::printf("]}\n");
    } else {
        for (const OutputFacts& f : outputs) {
            std::printf(
                "%s: kept measurement times %.3f s to %.3f s: %d video frames, %d audio chunks, "
                "measured %.3f fps\n",
                f.path.c_str(), static_cast<double>(f.firstTime) / kNsPerSecond,
                static_cast<double>(f.lastTime) / kNsPerSecond, f.videoFrames, f.audioChunks, f.measuredFps);
        }
        for (const Notification& n : notifications) {
            if (n.kind != 1) {
                std::printf("notification: %s 0x%08X\n", KindName(n.kind), static_cast<unsigned>(n.code));
            }
        }
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "zfw record: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
