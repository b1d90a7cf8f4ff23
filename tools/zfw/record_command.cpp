// zfw record: plays a source through the multiplexer stand-in into the
// recorder, as a host application does, with triggers, pauses and prepared
// next files at stream times, then saves every finished recording and
// reports what was written.
//
// By default the recorder is the module file, loaded through its two
// exports, and the source is paced in real time: the module's trigger and
// pause periods run on the system's clock. --fast links the same code into
// the tool and replays on the host kit's virtual clock.
//
// Every option is checked before anything is created; the recording stops at
// the first failure the recorder reports, and that failure is the message.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AviFacts.h"
#include "Cli.h"
#include "HostKit.h"
#include "ToolText.h"
#include "commands.h"
#include "module/ZFileWriterApp.h"
#include "platform/win32.h"

namespace {

using namespace HostKit;

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// The host gives frame 0 this measurement time: stream time + 1 s.
constexpr int64_t kMeasureBaseNs = kNsPerSecond;
// Stream time played between two looks at the recorder's state.
constexpr int64_t kStepMs = 200;

// at is a point in stream time; pre and post are lengths measured from it. 10:2:3 asks for the
// stretch from 8 s to 13 s.
struct TriggerSpec {
    int64_t at = 0, pre = 0, post = 0;  // ns
};

// Both are points in stream time, not a start and a length. ParseArguments refuses a pair whose
// end is not after its start.
struct PauseSpec {
    int64_t from = 0, to = 0;  // ns
};

// Filled by ParseArguments and read-only afterwards. Numeric fields use values outside their valid
// range for "not given": -1 for seconds and sizeLimit, 0 for dropEvery, -2 for ring. Only the one
// in ring is replaced by a real default before parsing ends.
struct RecordOptions {
    std::string out;
    std::string source;
    std::string synthetic;
    int64_t seconds = -1;  // ns of stream time; -1: the whole source
    int mode = 0;
    int64_t ring = -2;  // ns; -1 keeps all, -2 not given
    bool direct = false;
    std::vector<TriggerSpec> triggers;
    std::vector<PauseSpec> pauses;
    std::vector<std::string> nexts;
    int64_t sizeLimit = -1;
    int64_t dropEvery = 0;
    bool fast = false;
    bool json = false;
    bool progress = false;
    bool overwrite = false;
    bool loop = false;
    std::string module;
};

// volatile sig_atomic_t is the type a signal handler may portably write. RunRecord clears it
// before installing the handler and looks at it after each played step.
volatile std::sig_atomic_t interrupted = 0;

// Sets the flag and nothing more, since little else is allowed inside a signal handler. Stopping
// and saving happen in RunRecord's normal flow.
void OnInterrupt(int) {
    interrupted = 1;
}

}  // namespace

// Called from the command table and from RunRecord, so it sits outside the unnamed namespace. The
// defaults named in the text (5 s of ring buffer, 10 s of a synthetic source) are set separately
// in ParseArguments and MakeSource; change them together.
void RecordHelp(FILE* to) {
    std::fprintf(
        to,
        "usage: zfw record --out OUT.avi (--source FILE.avi | --synthetic WxH@FPS[+audio]) [options]\n"
        "\n"
        "Records a source through the recorder as a host application does, then saves\n"
        "every finished recording and says what each file keeps. Ctrl-C (SIGINT) or\n"
        "SIGTERM ends the recording early and still saves it.\n"
        "\n"
        "  --out OUT.avi         the file to write; refused if it exists, unless -y\n"
        "  -y, --overwrite       overwrite existing output files\n"
        "  --source FILE.avi     play an AVI file (any writer's) as the camera\n"
        "  --loop                with --source and --seconds: play the file again from its\n"
        "                        start after its end, until --seconds\n"
        "  --synthetic WxH@FPS[+audio]\n"
        "                        a moving test picture (e.g. 320x240@25), with a 48 kHz\n"
        "                        stereo PCM tone after +audio\n"
        "  --seconds TIME        stream time to record (default: the whole source;\n"
        "                        10 s of a synthetic source)\n"
        "  --mode 0|1|2          record mode: 0 continuous (everything is kept), 1 triggered\n"
        "                        with a switch to the next --next file after each\n"
        "                        post-trigger period, 2 triggered into one file\n"
        "  --ring TIME|all       mode 1 and 2: the pre-trigger ring buffer, how much stream\n"
        "                        time is kept before a trigger (default 5 s; all: everything)\n"
        "  --direct              mode 2 only: direct recording, no ring buffer; nothing is\n"
        "                        kept until a trigger, and the recording pauses at the end\n"
        "                        of each post-trigger period\n"
        "  --trigger AT:PRE:POST a trigger at stream time AT keeping PRE before and POST\n"
        "                        after it (repeatable); with hh:mm:ss times write\n"
        "                        AT,PRE,POST\n"
        "  --pause FROM:TO       pause the recording between two stream times (repeatable;\n"
        "                        FROM,TO with hh:mm:ss times)\n"
        "  --next OUT2.avi       mode 1: the file the next post-trigger period switches to\n"
        "                        (repeatable, in order)\n"
        "  --size-limit KIB      report when the recording reaches KIB kibibytes\n"
        "  --drop-every N        the camera drops every Nth frame (N >= 2); the recorder\n"
        "                        fills each in with an empty frame\n"
        "  --fast                link the recorder in and replay on a virtual clock instead\n"
        "                        of loading the module and recording in real time\n"
        "  --module PATH         the module file (default: ZFileWriterFilter.ax beside zfw)\n"
        "  --json                print one JSON object (outputs, saves, notifications)\n"
        "  --progress            machine-readable progress lines on stderr instead of the\n"
        "                        live line a terminal shows\n"
        "  -h, --help            this text\n"
        "\n"
        "TIME is seconds (5.5), 1500ms, 250000ns or hh:mm:ss.ms. Measurement times are\n"
        "stream time + 1 s. Exit status: 0 saved, 1 failed, 2 command-line mistake,\n"
        "3 nothing was recorded (the file is the recorder's placeholder).\n");
}

namespace {

// "A:B:C" or "A,B,C" into times; false unless there are exactly `count`.
bool ParseTimes(const std::string& text, size_t count, std::vector<int64_t>& out) {
    // A single comma anywhere makes the comma the separator, which leaves the colons to the times
    // themselves: "00:01:00,2,3" splits into 60 s, 2 s and 3 s. Without a comma the same start
    // time would fall apart into three fields.
    const char separator = text.find(',') != std::string::npos ? ',' : ':';
    out.clear();
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find(separator, pos);
        int64_t ns = 0;
        if (!Cli::ParseTime(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos),
                            &ns)) {
            return false;
        }
        out.push_back(ns);
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    // Counted only after the whole text is split, so too many fields are refused just like too
    // few. On a false return out may hold some of the times.
    return out.size() == count;
}

// Returns an error text, empty when the arguments are good; warnings collects
// what is allowed but probably not meant.
std::string ParseArguments(int argc, char** argv, RecordOptions& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string v;
        bool inlineValue = false;
        // Splits "--name=value" at the first '=', so further ones stay in the value:
        // "--out=a=b.avi" names the file a=b.avi. Arguments without the two dashes, such as -y,
        // are left whole.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            v = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            inlineValue = true;
        }
        const bool flag = arg == "--fast" || arg == "--json" || arg == "--direct" || arg == "--progress" ||
                          arg == "-y" || arg == "--overwrite" || arg == "--loop";
        if (flag) {
            if (inlineValue) {
                return arg + " takes no value";
            }
            // Each line ORs in its own comparison, so one flag sets its field and leaves those set
            // by earlier arguments alone.
            o.fast |= arg == "--fast";
            o.json |= arg == "--json";
            o.direct |= arg == "--direct";
            o.progress |= arg == "--progress";
            o.overwrite |= arg == "-y" || arg == "--overwrite";
            o.loop |= arg == "--loop";
            continue;
        }
        // Must agree with the chain of branches below. A name missing here is reported as unknown
        // before its branch is reached; a name here without a branch would be accepted and its
        // value dropped.
        static const char* const kValued[] = {"--out",        "--source",     "--synthetic", "--module",
                                              "--next",       "--seconds",    "--ring",      "--mode",
                                              "--size-limit", "--drop-every", "--trigger",   "--pause"};
        // Tested before a value is fetched, so a misspelt option at the end of the line is called
        // unknown rather than said to lack a value.
        if (std::find_if(std::begin(kValued), std::end(kValued), [&](const char* n) { return arg == n; }) ==
            std::end(kValued)) {
            return "unknown option '" + arg + "'";
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                return arg + " needs a value";
            }
            // Takes the next argument as it stands, even one that starts with dashes, and moves i
            // on so that the loop does not read it as an option.
            v = argv[++i];
        }
        int64_t n = 0;
        std::vector<int64_t> times;
        if (arg == "--out") {
            o.out = v;
        } else if (arg == "--source") {
            o.source = v;
        } else if (arg == "--synthetic") {
            o.synthetic = v;
        } else if (arg == "--module") {
            o.module = v;
        } else if (arg == "--next") {
            o.nexts.push_back(v);
        } else if (arg == "--seconds") {
            // Zero is refused here, so later code can read "seconds > 0" as "--seconds was given".
            if (!Cli::ParseTime(v, &o.seconds) || o.seconds == 0) {
                return "--seconds takes a stream time above 0 as " + std::string(Cli::kTimeForms) +
                       ", not '" + v + "'";
            }
        } else if (arg == "--ring") {
            if (v == "all") {
                o.ring = -1;
            } else if (!Cli::ParseTime(v, &o.ring)) {
                return "--ring takes 'all' or a time as " + std::string(Cli::kTimeForms) + ", not '" + v +
                       "'";
            }
        } else if (arg == "--mode") {
            if (!Cli::ParseCount(v, 0, 2, &n)) {
                return "--mode takes 0, 1 or 2, not '" + v + "'";
            }
            o.mode = static_cast<int>(n);
        } else if (arg == "--size-limit") {
            if (!Cli::ParseCount(v, 1, 0x7FFFFFFF, &o.sizeLimit)) {
                return "--size-limit takes kibibytes from 1 to 2147483647, not '" + v + "'";
            }
        } else if (arg == "--drop-every") {
            if (!Cli::ParseCount(v, 2, 1'000'000'000, &o.dropEvery)) {
                return "--drop-every takes a period of 2 frames or more, not '" + v + "'";
            }
        } else if (arg == "--trigger") {
            if (!ParseTimes(v, 3, times)) {
                return "--trigger takes AT:PRE:POST (or AT,PRE,POST), each a time as " +
                       std::string(Cli::kTimeForms) + ", not '" + v + "'";
            }
            o.triggers.push_back({times[0], times[1], times[2]});
        } else if (arg == "--pause") {
            // ParseTimes comes first in the condition: only when it succeeds is times known to
            // have two elements to compare.
            if (!ParseTimes(v, 2, times) || times[1] <= times[0]) {
                return "--pause takes FROM:TO (or FROM,TO) with TO after FROM, not '" + v + "'";
            }
            o.pauses.push_back({times[0], times[1]});
        }
    }
    // The checks that involve several options wait until the loop is done, so the order in which
    // options are typed does not matter.
    if (o.out.empty()) {
        return "--out is needed (zfw record --help explains the options)";
    }
    // The two emptiness tests are equal both when neither source is given and when both are, so
    // one comparison covers the two mistakes.
    if (o.source.empty() == o.synthetic.empty()) {
        return "give one of --source and --synthetic";
    }
    if (o.loop && (o.source.empty() || o.seconds < 0)) {
        return "--loop needs --source and --seconds: it plays the file until that stream time";
    }
    if (!o.nexts.empty() && o.mode != 1) {
        return "--next needs --mode 1: only there does a post-trigger period switch to the next file";
    }
    if (o.direct && o.mode != 2) {
        return "--direct needs --mode 2";
    }
    // -2 still means "not given" here, which is why the default is filled in further down. An
    // explicit --ring 0 agrees with direct recording and passes.
    if (o.direct && o.ring != -2 && o.ring != 0) {
        return "--direct records without a ring buffer: leave out --ring";
    }
    if (o.direct) {
        o.ring = 0;
    }
    // Comes after the --direct block, which has already put 0 into ring and so keeps direct
    // recording from getting the 5 s default.
    if (o.ring == -2) {
        o.ring = o.mode == 0 ? 0 : 5 * kNsPerSecond;
    }
    return {};
}

// Things allowed but probably not meant, said before the recording starts.
std::vector<std::string> Warnings(const RecordOptions& o, int64_t endNs) {
    std::vector<std::string> w;
    // The default in mode 0 is 0, so a positive length must have been typed. "--ring all" is
    // stored as -1 and gives no warning, as it asks for what mode 0 does anyway.
    if (o.mode == 0 && o.ring > 0) {
        w.push_back("--ring has no effect in --mode 0: everything is kept");
    }
    if (o.mode != 0 && o.triggers.empty()) {
        w.push_back("no --trigger: --mode " + std::to_string(o.mode) + " keeps nothing without one");
    }
    // The 1 added is the --out file, which takes the first trigger. Three triggers with one --next
    // give 2 < 3 and a warning; one trigger with no --next gives 1 < 1 and none.
    if (o.mode == 1 && o.nexts.size() + 1 < o.triggers.size()) {
        w.push_back("--mode 1 switches files after each trigger, but only " + std::to_string(o.nexts.size()) +
                    " --next file(s) are prepared for " + std::to_string(o.triggers.size()) + " triggers");
    }
    for (const TriggerSpec& t : o.triggers) {
        // Direct recording is tested first because its ring is 0, and the second branch would
        // otherwise blame a ring buffer that the user cannot set. That branch skips a ring of -1,
        // which keeps everything; with a 5 s ring, a trigger asking for 8 s before it is warned
        // about.
        if (o.direct && t.pre > 0) {
            w.push_back("direct recording keeps nothing before a trigger: the " + Cli::Seconds(t.pre) +
                        " before the trigger at " + Cli::Seconds(t.at) + " are not recorded");
        } else if (o.mode != 0 && o.ring >= 0 && t.pre > o.ring) {
            w.push_back("the trigger at " + Cli::Seconds(t.at) + " asks for " + Cli::Seconds(t.pre) +
                        " before it, but the ring buffer keeps " + Cli::Seconds(o.ring) + " (--ring)");
        }
        // The end itself counts as too late: a trigger at 10 s in a 10 s recording is warned
        // about.
        if (endNs >= 0 && t.at >= endNs) {
            w.push_back("the trigger at " + Cli::Seconds(t.at) + " comes after the end of the recording (" +
                        Cli::Seconds(endNs) + ")");
        }
    }
    for (const PauseSpec& p : o.pauses) {
        if (endNs >= 0 && p.from >= endNs) {
            w.push_back("the pause at " + Cli::Seconds(p.from) + " comes after the end of the recording (" +
                        Cli::Seconds(endNs) + ")");
        }
    }
    return w;
}

// Gives back the file source or the synthetic one, or null with the reason in *error. The
// synthetic text is checked here rather than in ParseArguments, so RunRecord has to turn a null
// into the right exit status.
std::unique_ptr<Source> MakeSource(const RecordOptions& o, std::string* error) {
    if (!o.source.empty()) {
        auto source = AviFileSource::Open(o.source, error);
        if (source == nullptr) {
            *error = error->empty() ? o.source + ": not a readable AVI" : *error;
        } else if (o.loop) {
            // Passes enough for --seconds; the play stops there.
            const int64_t passNs = source->PassDuration() * 100;
            // Dividing and adding one covers the part left over: 25 s of a 10 s file gives 2 + 1 =
            // 3 passes. An exact multiple gets one pass to spare. A file of zero length gets a
            // single pass, which also avoids dividing by zero.
            source->SetPasses(passNs > 0 ? o.seconds / passNs + 1 : 1);
        }
        return source;
    }
    int width = 0;
    int height = 0;
    double fps = 0;
    char rest[32] = {};
    // %31s leaves room for the terminator in rest. n tells the forms apart: "320x240@25" yields 3,
    // and "320x240@25+audio" yields 4 with "+audio" in rest. Any other text after the rate also
    // yields 4 and is refused below.
    const int n = std::sscanf(o.synthetic.c_str(), "%dx%d@%lf%31s", &width, &height, &fps, rest);
    const bool audio = n == 4 && std::strcmp(rest, "+audio") == 0;
    // Written as !(fps > 0) because a NaN, which %lf accepts, fails every comparison and would
    // slip past fps <= 0.
    if (n < 3 || (n == 4 && !audio) || width < 2 || height < 2 || width > 4096 || height > 4096 ||
        !(fps > 0) || fps > 1000) {
        *error = "--synthetic takes WxH@FPS or WxH@FPS+audio (2 to 4096 pixels, up to 1000 fps), not '" +
                 o.synthetic + "'";
        return nullptr;
    }
    SyntheticOptions s;
    s.width = width;
    s.height = height;
    // The rate is a fraction of whole numbers: 25 becomes 25/1 and 29.97 becomes 29970/1000.
    // Rounding, not truncation, keeps a product that lands just below 29970 from losing a unit.
    // Rates finer than a thousandth are rounded to it.
    if (std::floor(fps) == fps) {
        s.rateNumerator = static_cast<DWORD>(fps);
        s.rateDenominator = 1;
    } else {
        s.rateNumerator = static_cast<DWORD>(std::lround(fps * 1000));
        s.rateDenominator = 1000;
    }
    // Frames are made as they are delivered: any --seconds runs in the same memory.
    const int64_t ns = o.seconds > 0 ? o.seconds : 10 * kNsPerSecond;
    // Rounded up so that the frames cover the whole time asked for: 1.5 s at 25 fps is 37.5, so 38
    // frames.
    const double frames = std::ceil(static_cast<double>(ns) / kNsPerSecond * fps);
    s.frames = static_cast<int64_t>(frames);
    if (audio) {
        s.audioChannels = 2;
        s.audioRate = 48000;
        s.audioBits = 16;
    }
    return std::make_unique<SyntheticSource>(s);
}

// The label for the progress display, worked out from the options alone; the recorder is not
// asked. Pauses are tested first, so a pause inside a post-trigger period shows as paused. Periods
// include their start but not their end: a trigger at 10 s with 3 s after it shows "post-trigger"
// at 10 s and no longer at 13 s.
std::string TriggerState(const RecordOptions& o, int64_t ns) {
    for (const PauseSpec& p : o.pauses) {
        if (ns >= p.from && ns < p.to) {
            return "paused";
        }
    }
    if (o.mode == 0) {
        return "continuous";
    }
    for (const TriggerSpec& t : o.triggers) {
        if (ns >= t.at && ns < t.at + t.post) {
            return "post-trigger";
        }
    }
    return o.direct ? "held" : "waiting";
}

// The live line on a terminal, or machine-readable lines with --progress.
class ProgressView {
public:
    // The two forms are independent switches. When both are on, the machine-readable lines win and
    // no live line is drawn.
    ProgressView(bool terminal, bool lines) : terminal_(terminal), lines_(lines) {}
    bool Active() const { return terminal_ || lines_; }

    // Draws the state while the stream plays. A call that comes too soon after the last drawn one
    // is dropped, not queued, so the next one shows current numbers.
    void Recording(int64_t streamNs, int64_t frames, float fps, LONG dropped, LONG inserted,
                   const std::string& trigger, uint64_t tempBytes, bool last) {
        if (!Due(last)) {
            return;
        }
        if (lines_) {
            std::fprintf(stderr,
                         "progress stage=record stream_s=%.3f frames=%lld fps=%.3f dropped=%ld inserted=%ld "
                         "trigger=%s temp_bytes=%llu\n",
                         static_cast<double>(streamNs) / kNsPerSecond, static_cast<long long>(frames),
                         static_cast<double>(fps), static_cast<long>(dropped), static_cast<long>(inserted),
                         trigger.c_str(), static_cast<unsigned long long>(tempBytes));
        } else {
            // Split for the clock display: 3725450 ms gives 1 h, 62 % 60 = 2 min, 3725 % 60 = 5 s
            // and 4 tenths, shown as 01:02:05.4. Tenths are cut, not rounded.
            const int64_t ms = streamNs / kNsPerMs;
            // The carriage return with no newline redraws the same line. The trigger label is
            // padded to 12 characters, the length of "post-trigger", so a shorter label overwrites
            // all of a longer one.
            std::fprintf(stderr,
                         "\rrecording %02lld:%02lld:%02lld.%01lld  %lld frames  %.2f fps  %ld dropped  "
                         "%ld filled in  %-12s %.1f MiB temporary ",
                         static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                         static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms / 100 % 10),
                         static_cast<long long>(frames), static_cast<double>(fps), static_cast<long>(dropped),
                         static_cast<long>(inserted), trigger.c_str(),
                         static_cast<double>(tempBytes) / 1048576.0);
        }
        std::fflush(stderr);
    }

    // Called from RunRecord's watcher thread during a save and from the main thread once that
    // thread is joined. The two do not overlap, which is why shown_ needs no lock.
    void Saving(const std::string& path, uint32_t done, uint32_t total, bool last) {
        if (!Due(last)) {
            return;
        }
        // A total of 0 would divide by zero, so the bar stays empty until the last call and is
        // then full. The cap at 1 also keeps the count of blanks below from going negative.
        const double part =
            total == 0 ? (last ? 1.0 : 0.0) : std::min(1.0, static_cast<double>(done) / total);
        if (lines_) {
            std::fprintf(stderr, "progress stage=save path=%s done=%u total=%u\n", path.c_str(), done, total);
        } else {
            // The casts cut downwards: 45 of 60 is 0.75, which fills 22 of the 30 cells and prints
            // 75%.
            const int width = 30;
            const int filled = static_cast<int>(part * width);
            std::fprintf(stderr, "\r\033[Ksaving %s [%s%s] %3d%%", path.c_str(),
                         std::string(static_cast<size_t>(filled), '#').c_str(),
                         std::string(static_cast<size_t>(width - filled), ' ').c_str(),
                         static_cast<int>(part * 100));
        }
        std::fflush(stderr);
    }

    // Wipes the live line so that later output starts on a clean row. Machine-readable lines end
    // in newlines, so there is nothing to wipe for them.
    void End() {
        if (terminal_ && !lines_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }

private:
    // At most five updates a second, and always the last one.
    bool Due(bool last) {
        if (!Active()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - shown_ < std::chrono::milliseconds(200)) {
            return false;
        }
        // Moved on only when something is drawn; otherwise frequent calls would keep pushing the
        // next update away. Recording and Saving share this time, so the first save update can be
        // held back by the final recording one.
        shown_ = now;
        return true;
    }

    bool terminal_;
    bool lines_;
    std::chrono::steady_clock::time_point shown_{};
};

// What one save request gave. notice has real values only when done is true; until then it holds
// zeros, and result starts as a failure so that an unfilled entry cannot pass for success.
struct SaveFacts {
    std::string path;
    HRESULT result = E_FAIL;
    bool done = false;  // a save-done notice came
    SaveDoneRecord notice{};
};

// Joins the texts of kind 1, which this command treats as errors, starting at index from. Callers
// read an empty result as "no error". Passing an earlier size of the list limits the search to
// what arrived since.
std::string ErrorsOf(const std::vector<Notification>& all, size_t from) {
    std::vector<std::string> texts;
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].kind == 1) {
            texts.push_back(all[i].text);
        }
    }
    return OneLine(texts);
}

void PrintOutputText(const FileFacts& f, const SaveFacts& save) {
    const StreamFact* video = f.Video();
    const StreamFact* audio = f.Audio();
    // The placeholder is reported in one line and its streams are left undescribed, so its
    // contents are not mistaken for a recording.
    if (save.done && save.notice.empty) {
        std::printf("%s: nothing was recorded; the file is the recorder's placeholder\n", f.path.c_str());
        return;
    }
    std::printf("%s:", f.path.c_str());
    if (video != nullptr) {
        std::printf(" %d video frames (%.3f s at %.3f fps)", video->count, video->durationSeconds,
                    video->fps);
    }
    if (audio != nullptr) {
        std::printf("%s %d audio chunks (%.3f s)", video != nullptr ? "," : "", audio->count,
                    audio->durationSeconds);
    }
    std::printf("\n");
    // Video gives the times when there is any, audio otherwise. A negative firstTime means there
    // is no time to show, and the line is skipped.
    const StreamFact* timed = video != nullptr ? video : audio;
    if (timed != nullptr && timed->firstTime >= 0) {
        // The file holds measurement times, and taking off the host's base gives stream time back:
        // a first sample at 3.5 s was played at 2.5 s.
        std::printf("  kept stream time %s to %s (measurement time %s to %s)\n",
                    Cli::Seconds(timed->firstTime - kMeasureBaseNs).c_str(),
                    Cli::Seconds(timed->lastTime - kMeasureBaseNs).c_str(),
                    Cli::Seconds(timed->firstTime).c_str(), Cli::Seconds(timed->lastTime).c_str());
    }
    for (const GapFact& g : f.gaps) {
        std::printf("  gap of %s after sample %d: stream time %s to %s left out\n",
                    Cli::Seconds(g.to - g.from).c_str(), g.afterSample,
                    Cli::Seconds(g.from - kMeasureBaseNs).c_str(),
                    Cli::Seconds(g.to - kMeasureBaseNs).c_str());
    }
    if (video != nullptr && video->emptyFrames > 0) {
        std::printf("  %d empty frames stand for frames the camera dropped\n", video->emptyFrames);
    }
}

// One object per request, including those that wrote nothing. Where "done" is false, the fields
// taken from the notice are just its zero defaults, so a reader has to look at "done" first.
std::string SavesJson(const std::vector<SaveFacts>& saves) {
    std::string out = "[";
    for (size_t i = 0; i < saves.size(); ++i) {
        const SaveFacts& s = saves[i];
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.6f", s.notice.framesPerSecond);
        out += (i == 0 ? "" : ", ") + std::string("{\"path\": ") + JsonString(s.path) +
               ", \"result\": " + JsonString(StatusName(s.result)) +
               ", \"done\": " + (s.done ? "true" : "false") +
               ", \"aborted\": " + (s.notice.aborted ? "true" : "false") + ", \"frames_per_second\": " + fps +
               ", \"ended_by_trigger\": " + (s.notice.endedByTrigger ? "true" : "false") +
               ", \"empty\": " + (s.notice.empty ? "true" : "false") + "}";
    }
    return out + "]";
}

std::string StringsJson(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + JsonString(items[i]);
    }
    return out + "]";
}

// Ends the command before there is anything to report on. The message goes to stderr and the JSON
// to stdout, so a program reading stdout still gets one complete object. JsonHead leaves its
// object open, hence the brace added here. The status is handed back so that callers can write
// "return Fail(...)".
int Fail(const RecordOptions& o, const std::string& error, int status) {
    std::fprintf(stderr, "zfw record: %s\n", error.c_str());
    if (o.json) {
        std::printf("%s}\n",
                    JsonHead("record", error, status == Cli::kExitUsage ? "usage" : "failed").c_str());
    }
    return status;
}

}  // namespace

int RunRecord(int argc, char** argv) {
    RecordOptions o;
    // A first pass before real parsing. Help wins even when other arguments are wrong, and --json
    // is noticed wherever it stands, so a mistake typed before it is still reported as JSON.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            RecordHelp(stdout);
            return Cli::kExitOk;
        }
        o.json |= std::strcmp(argv[i], "--json") == 0;
    }
    const std::string problem = ParseArguments(argc, argv, o);
    if (!problem.empty()) {
        return Fail(o, problem, Cli::kExitUsage);
    }

    // Every file is checked before anything is created.
    std::vector<std::string> paths = {o.out};
    // --out first, then the --next files in the order given. The save loop relies on this order to
    // tell which file a request belongs to.
    paths.insert(paths.end(), o.nexts.begin(), o.nexts.end());
    if (!o.source.empty()) {
        if (std::string error = Cli::CheckSource(o.source); !error.empty()) {
            return Fail(o, error, Cli::kExitFailed);
        }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        if (std::string error = Cli::CheckNewOutput(paths[i], o.overwrite); !error.empty()) {
            return Fail(o, error, Cli::kExitFailed);
        }
        // Comes after the check on existing files because -y lets those through, and a recording
        // must not overwrite the file it is being played from.
        if (!o.source.empty() && Cli::SameFile(paths[i], o.source)) {
            return Fail(o, paths[i] + ": is the source; choose another output", Cli::kExitUsage);
        }
        // Compares each output with the ones before it, so every pair is checked once. SameFile is
        // used rather than comparing the texts, as one file can be spelt in different ways.
        for (size_t k = 0; k < i; ++k) {
            if (Cli::SameFile(paths[i], paths[k])) {
                return Fail(o, paths[i] + ": named twice as an output", Cli::kExitUsage);
            }
        }
    }
    std::string error;
    std::unique_ptr<Source> source = MakeSource(o, &error);
    if (source == nullptr) {
        // Without --source the only cause is a malformed --synthetic text, a command-line mistake;
        // a file that cannot be opened is a failure.
        return Fail(o, error, o.source.empty() ? Cli::kExitUsage : Cli::kExitFailed);
    }
    // Duration counts in units of 100 ns, so 10000000 of them become 1000000000 ns, one second.
    const int64_t sourceEnd = source->Duration() * 100;
    // --seconds can shorten a source but not lengthen it: 30 s asked of a 12 s file ends at 12 s.
    // With --loop the source already counts its repeated passes.
    const int64_t endNs = o.seconds > 0 ? std::min(o.seconds, sourceEnd) : sourceEnd;
    const std::vector<std::string> warnings = Warnings(o, endNs);
    for (const std::string& w : warnings) {
        std::fprintf(stderr, "zfw record: warning: %s\n", w.c_str());
    }

    // The recorder: the module file through its exports, or the code linked in.
    std::unique_ptr<LoadedModule> module;
    // Declared after module, so it is released before it on every return: without --fast the
    // recorder's code lives in the loaded file, and releasing it needs that code still present.
    ComPtr<IUnknown> recorder;
    HRESULT hr = S_OK;
    if (o.fast) {
        CUnknown* object = CreateFileWriterApp(nullptr, &hr);
        if (object == nullptr || FAILED(hr)) {
            delete object;
            return Fail(o, "the recorder could not be created (" + StatusName(hr) + ")", Cli::kExitFailed);
        }
        void* unknown = nullptr;
        // Asks the object itself for IUnknown. From here on both ways of creating the recorder
        // give the same kind of pointer, and the rest of the function does not care which was
        // used.
        object->NonDelegatingQueryInterface(IID_IUnknown, &unknown);
        recorder = ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
    } else {
        module = std::make_unique<LoadedModule>(o.module.empty() ? ModuleBesideTool() : o.module);
        if (!module->Loaded()) {
            return Fail(o, module->Error(), Cli::kExitFailed);
        }
        recorder = module->CreateRecorder(&hr);
        if (!recorder) {
            return Fail(o, "the recorder could not be created (" + StatusName(hr) + ")", Cli::kExitFailed);
        }
    }

    // The live line needs a terminal and is off with --json. --progress works in either case,
    // since its lines go to stderr and leave the JSON on stdout intact.
    ProgressView view(!o.json && Cli::StderrIsTerminal(), o.progress);
    // Declared outside the block below because the rig and its host end with that block, while the
    // report is put together after it.
    std::vector<Notification> notifications;
    std::vector<ActionRecord> actions;
    std::vector<SaveFacts> saves;
    std::string failure;
    bool stoppedEarly = false;
    LONG inserted = 0;
    LONG dropped = 0;
    {
        RigOptions options;
        options.clock = o.fast ? ClockMode::Virtual : ClockMode::RealTime;
        options.host.measureBaseNs = kMeasureBaseNs;
        // A host that records for hours keeps no per-sample logs.
        options.host.keepLogs = false;
        Rig rig(recorder.Get(), *source, options);
        Host& host = rig.TheHost();
        if (o.dropEvery > 0) {
            host.DropEvery(o.dropEvery, o.dropEvery - 1);
        }
        hr = rig.Build();
        IZFileWriterFilter* filter = rig.Recorder();
        // A null filter is refused along with a failed build, as all the settings that follow are
        // made through it.
        if (FAILED(hr) || filter == nullptr) {
            return Fail(o, "the graph could not be built (" + StatusName(hr) + ")", Cli::kExitFailed);
        }
        // The ring buffer first: direct recording starts held only when the
        // mode is set with the buffer already 0.
        filter->SetRingBufferDuration(o.ring);
        filter->SetRecordMode(o.mode, o.direct ? 1 : 0, 0);
        if (o.sizeLimit > 0) {
            // The cast cannot lose anything: ParseArguments allows at most 2147483647.
            filter->SetSizeLimit(0, 1, static_cast<LONG>(o.sizeLimit));
        }
        // A file that cannot be created fails now, not after the recording.
        const HRESULT started = rig.StartRecording(o.out);
        // A problem can show up as a failing status or as an error notice, so both are looked at.
        // The notice's own text is preferred, and the meaning of the status is used when there is
        // none.
        if (std::string errors = ErrorsOf(host.Notifications(), 0); FAILED(started) || !errors.empty()) {
            return Fail(o, o.out + ": " + (errors.empty() ? StatusMeaning(started) : errors),
                        Cli::kExitFailed);
        }
        for (const std::string& next : o.nexts) {
            // Remembers how many notices there are, so that only those raised by preparing this
            // file count against it.
            const size_t before = host.Notifications().size();
            const HRESULT prepared = rig.PrepareNextRecording(next);
            if (std::string errors = ErrorsOf(host.Notifications(), before);
                FAILED(prepared) || !errors.empty()) {
                return Fail(o, next + ": " + (errors.empty() ? StatusMeaning(prepared) : errors),
                            Cli::kExitFailed);
            }
        }

        // Everything that has to happen at a stream time is queued here before playing starts. The
        // same schedule is passed to every play call below.
        Schedule schedule;
        schedule.At(0, Action::GraphRun());
        for (const TriggerSpec& t : o.triggers) {
            const int64_t at = t.at / kNsPerMs;
            // Times are cut to whole milliseconds for the schedule. 10:2:3 queues a start at 10000
            // with 2000 before and 3000 after, and then an end at the same moment that carries the
            // 3000 again.
            schedule.At(at, Action::TriggerStart(t.pre / kNsPerMs, t.post / kNsPerMs));
            schedule.At(at, Action::TriggerEnd(t.post / kNsPerMs));
        }
        for (const PauseSpec& p : o.pauses) {
            schedule.At(p.from / kNsPerMs, Action::Pause());
            schedule.At(p.to / kNsPerMs, Action::Resume());
        }

        // One second back because StartRecording has already run: a file it made can bear a time a
        // little before now and should still count as belonging to this recording.
        const auto startedAt = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
        // Cleared before the handlers are installed; the other way round, a signal arriving in
        // between would be wiped out.
        interrupted = 0;
        // A user's Ctrl-C and a service manager's stop both ask for the
        // recording to end and be saved.
        auto previous = std::signal(SIGINT, OnInterrupt);
        auto previousTerm = std::signal(SIGTERM, OnInterrupt);
        int64_t frames = 0;
        auto show = [&](int64_t streamNs, bool last) {
            // Returns early so that the recorder is not queried and the temporary files are not
            // measured when nobody is shown the result.
            if (!view.Active()) {
                return;
            }
            float fps = 0;
            LONG filled = 0;
            filter->GetFrameRate(&fps);
            filter->GetInsertedFrameCount(&filled);
            view.Recording(streamNs, frames, fps, host.DroppedCount(), filled, TriggerState(o, streamNs),
                           Cli::TemporaryBytesBeside(o.out, startedAt), last);
        };
        // Books the result of one play call and says whether to go on. The recorder's error
        // notices are read last and replace a read error or refused buffer, because they carry its
        // own account of what went wrong. Notices are searched from the start of the list, so any
        // error so far ends the recording.
        auto take = [&](const PlayResult& played) {
            frames += played.videoChunks;
            actions.insert(actions.end(), played.actions.begin(), played.actions.end());
            if (played.readError) {
                failure = (o.source.empty() ? std::string("the source") : o.source) + ": could not be read";
            } else if (played.failedReceives > 0) {
                failure = "the recorder refused a buffer (" + StatusName(played.firstFailure) + ")";
            }
            if (std::string errors = ErrorsOf(host.Notifications(), 0); !errors.empty()) {
                failure = errors;
            }
            return failure.empty();
        };
        // Rounded up so that a last part of a millisecond is still played: 1500000001 ns becomes
        // 1501 ms.
        const int64_t endMs = (endNs + kNsPerMs - 1) / kNsPerMs;
        bool going = true;
        int64_t reachedNs = 0;  // stream time played so far
        // The bound lets through one more step, which is then cut to the end. With an end of 500
        // ms the steps reach 200, 400 and 500; with 400 ms they reach 200 and 400, without an
        // empty extra one.
        for (int64_t until = kStepMs; going && until < endMs + kStepMs; until += kStepMs) {
            going = take(rig.PlayUntil(std::min(until, endMs), schedule));
            reachedNs = std::min(until, endMs) * kNsPerMs;
            show(reachedNs, false);
            // Looked at once per step, so an interrupt takes effect when the current 200 ms of
            // stream time has been played. Nothing is cut off inside a step.
            if (interrupted != 0) {
                stoppedEarly = true;
                break;
            }
        }
        // The rest of the stream: its index and end, unless only a part of a
        // file was asked for or the recording stopped.
        if (going && !stoppedEarly && !(o.seconds > 0 && !o.source.empty())) {
            // Also reached by a synthetic source with --seconds: MakeSource gave it only the
            // frames for that time, so playing to its end does not overrun.
            going = take(rig.Play(schedule));
        }
        show(going ? endNs : reachedNs, true);
        view.End();
        // From here an interrupt has whatever effect it had before the recording; OnInterrupt no
        // longer catches it while the files are being saved.
        std::signal(SIGINT, previous);
        std::signal(SIGTERM, previousTerm);
        // Stop resets the recorder's counters.
        filter->GetInsertedFrameCount(&inserted);
        dropped = host.DroppedCount();
        rig.Stop();
        // Errors that come up while stopping are used only when nothing failed earlier, so the
        // first cause stays the message. Saving goes ahead even after a failure, to keep what was
        // recorded so far.
        if (failure.empty()) {
            failure = ErrorsOf(host.Notifications(), 0);
        }

        // One synchronous request per file that may have been finished; the
        // requests without a recording end at once without a notice.
        for (const std::string& path : paths) {
            SaveFacts save;
            save.path = path;
            // A save-done notice is recognised by the list growing during the request. Its return
            // value alone does not tell whether a file was finished.
            const size_t noticesBefore = host.SavesDone().size();
            std::atomic<bool> saving{true};
            // Save blocks this thread until it is done, so a second one polls the host every 50 ms
            // and draws the newest progress entry. saving is atomic because one thread writes it
            // while the other reads it.
            std::thread watcher([&] {
                while (saving) {
                    const auto progress = host.Progress();
                    if (!progress.empty()) {
                        view.Saving(path, progress.back().done, progress.back().total, false);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            double fps = 0;
            // No path is passed: the result is booked under the current entry of paths, which
            // holds only while the files are saved in the order they were named and prepared.
            save.result = filter->Save(&fps, 0);
            // Must be cleared before the join, or the watcher would go on polling and the join
            // would wait for ever.
            saving = false;
            watcher.join();
            const auto notices = host.SavesDone();
            if (notices.size() > noticesBefore) {
                save.done = true;
                save.notice = notices.back();
                // Marked as the last update so that it gets past the time limit and the bar ends
                // at 100%.
                view.Saving(path, 1, 1, true);
            }
            saves.push_back(save);
        }
        view.End();
        // Copied after the last save so that notices raised while saving are included, and before
        // the host goes away with the block.
        notifications = host.Notifications();
    }

    std::vector<FileFacts> outputs;
    for (const SaveFacts& save : saves) {
        FileFacts facts;
        std::string readError;
        // Reads each finished file back, so the report describes what is on disk. A path without a
        // notice is passed over without an error: a --next file whose turn did not come is normal.
        if (save.done && ReadFileFacts(save.path, &facts, &readError)) {
            outputs.push_back(facts);
        } else if (save.done && failure.empty()) {
            failure = readError;
        }
    }
    const std::string errors = ErrorsOf(notifications, 0);
    if (failure.empty() && !errors.empty()) {
        failure = errors;
    }
    // True when --out was finished and every finished file is a placeholder. Requests without a
    // notice do not count, so an unused --next file leaves it true, while one --next file with
    // content makes it false.
    bool allEmpty = !saves.empty() && saves[0].done;
    for (const SaveFacts& save : saves) {
        allEmpty = allEmpty && (!save.done || save.notice.empty);
    }
    if (failure.empty() && outputs.empty()) {
        failure = o.out + ": no file was saved";
    }
    // A failure outranks an empty recording, both here and in the exit status below.
    const std::string status = !failure.empty() ? "failed" : allEmpty ? "nothing_recorded" : "ok";
    const std::vector<NotificationGroup> groups = CollapseNotifications(notifications);

    if (o.json) {
        // The pieces are added to one string and printed at the end, so stdout receives a single
        // line. JsonHead starts the object, and the brace after the notifications closes it.
        std::string out =
            JsonHead("record", failure.empty() && allEmpty ? "nothing was recorded" : failure, status);
        out += ", \"outputs\": [";
        for (size_t i = 0; i < outputs.size(); ++i) {
            out += (i == 0 ? "" : ", ") + FactsJson(outputs[i], false);
        }
        out += "], \"saves\": " + SavesJson(saves);
        out += ", \"inserted_empty_frames\": " + std::to_string(inserted);
        out += ", \"dropped_frames\": " + std::to_string(dropped);
        out += ", \"stopped_early\": " + std::string(stoppedEarly ? "true" : "false");
        out += ", \"warnings\": " + StringsJson(warnings);
        out += ", \"actions\": [";
        for (size_t i = 0; i < actions.size(); ++i) {
            const ActionRecord& a = actions[i];
            out += (i == 0 ? "" : ", ") + std::string("{\"call\": ") + JsonString(a.label) +
                   ", \"stream_ms\": " + std::to_string(a.streamMs) +
                   ", \"result\": " + JsonString(StatusName(a.result)) +
                   ", \"meaning\": " + JsonString(StatusMeaning(a.result)) + "}";
        }
        out += "], \"notifications\": " + NotificationsJson(groups) + "}";
        std::printf("%s\n", out.c_str());
    } else {
        for (size_t i = 0; i < outputs.size(); ++i) {
            // Looked up by path, not by index: outputs leaves out the requests that gave no
            // readable file, so positions in the two lists can differ. It relies on the facts
            // carrying the same path that the save was booked under.
            const auto save = std::find_if(saves.begin(), saves.end(),
                                           [&](const SaveFacts& s) { return s.path == outputs[i].path; });
            PrintOutputText(outputs[i], *save);
        }
        if (stoppedEarly) {
            std::printf("recording ended early (interrupted); what was recorded is saved\n");
        }
        for (const NotificationGroup& g : groups) {
            // Kind 1 is left out, as ErrorsOf collects those texts for the failure message on
            // stderr.
            if (g.kind != 1) {
                std::printf("%s\n", NotificationLine(g).c_str());
            }
        }
    }
    // Comes after the report, so a run that failed part of the way still lists the files it did
    // save.
    if (!failure.empty()) {
        std::fprintf(stderr, "zfw record: %s\n", failure.c_str());
        return Cli::kExitFailed;
    }
    if (allEmpty) {
        std::fprintf(stderr, "zfw record: %s: nothing was recorded\n", o.out.c_str());
        return Cli::kExitNothingRecorded;
    }
    return Cli::kExitOk;
}
