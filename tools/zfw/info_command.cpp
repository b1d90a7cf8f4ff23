// zfw info: what an AVI holds, read through the AVI library: its streams with
// codec names, rates and durations, the writer's version, sample counts, key
// and empty frames, the first and last measurement times and the gaps between
// recorded parts; with --samples every sample, with --timeline a picture.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AviFacts.h"
#include "Cli.h"
#include "Timeline.h"
#include "ToolText.h"
#include "commands.h"

// The options are listed here and parsed by hand in RunInfo, so a new one has to be added in both
// places.
void InfoHelp(FILE* to) {
    std::fprintf(to,
                 "usage: zfw info FILE.avi [--json] [--samples] [--timeline OUT.png [-y]]\n"
                 "\n"
                 "Shows what an AVI holds: streams with codec, size, rate and duration, the\n"
                 "recorder's version, sample counts, key and empty frames, the first and last\n"
                 "measurement times and the gaps between recorded parts.\n"
                 "\n"
                 "  --samples             list every sample: number, chunk type, bytes, key flag and\n"
                 "                        measurement time\n"
                 "  --timeline OUT.png    draw measurement time against sample number for video and\n"
                 "                        audio, with key frames, empty frames and gaps marked\n"
                 "  -y, --overwrite       overwrite an existing OUT.png\n"
                 "  --json                print one JSON object instead of text\n"
                 "  -h, --help            this text\n"
                 "\n"
                 "Exit status: 0 read, 1 not a readable AVI, 2 command-line mistake.\n");
}

namespace {

// Negative stands for no measurement time; 0 is a real one.
std::string Time(int64_t ns) {
    return ns < 0 ? std::string("none") : Cli::Seconds(ns);
}

// Prints the streams in file order, each with its samples when asked. The gaps come once at the
// end, because facts.gaps is one list for the file, and each entry names its stream.
void PrintText(const FileFacts& facts, bool withSamples) {
    std::printf("%s: %d stream(s)\n", facts.path.c_str(), static_cast<int>(facts.streams.size()));
    for (const StreamFact& f : facts.streams) {
        if (f.kind == "video") {
            std::printf("stream %d: video, %s, %dx%d, %.3f fps, %d frames (%.3f s)\n", f.index,
                        f.codec.c_str(), f.width, f.height, f.fps, f.count, f.durationSeconds);
            std::printf("  key frames: %d, empty frames: %d\n", f.keyFrames, f.emptyFrames);
        } else if (f.kind == "audio") {
            std::printf("stream %d: audio, %s, %d Hz, %d channel(s), %d bits, %d chunks (%.3f s)\n", f.index,
                        f.codec.c_str(), f.sampleRate, f.channels, f.bits, f.count, f.durationSeconds);
        } else {
            std::printf("stream %d: %s, %d samples\n", f.index, f.kind.c_str(), f.count);
        }
        // Tested for each stream on its own, so one file can show both answers.
        if (f.hasVersion) {
            std::printf("  written by: ZFileWriter %d.%d.%d.%d\n", f.version[0], f.version[1], f.version[2],
                        f.version[3]);
        } else {
            std::printf("  written by: another program (no recorder version)\n");
        }
        std::printf("  measurement times: %s to %s\n", Time(f.firstTime).c_str(), Time(f.lastTime).c_str());
        if (withSamples) {
            // The column widths here are the same as in the row format below; change them together
            // or the table no longer lines up.
            std::printf("  %8s %4s %10s %3s %20s\n", "sample", "type", "bytes", "key", "measurement ns");
            for (const SampleFact& s : f.samples) {
                // The time is printed as the raw number, so a sample without one shows a negative
                // value here and not "none". PRId64 supplies the right length for int64_t on each
                // platform.
                std::printf("  %8d %4s %10u %3s %20" PRId64 "\n", s.number, s.type,
                            static_cast<unsigned>(s.size), s.key ? "yes" : "", s.time);
            }
        }
    }
    if (facts.gaps.empty()) {
        std::printf("gaps: none\n");
    } else {
        std::printf("gaps: %d\n", static_cast<int>(facts.gaps.size()));
        for (const GapFact& g : facts.gaps) {
            // The length is worked out from the two ends: a gap from 12 s to 15 s is 3 s long.
            std::printf("  %s after sample %d of stream %d (%s to %s)\n", Cli::Seconds(g.to - g.from).c_str(),
                        g.afterSample, g.stream, Cli::Seconds(g.from).c_str(), Cli::Seconds(g.to).c_str());
        }
    }
}

// Takes json as a flag, since this command keeps its options in local variables. The head is
// closed at once because no members follow, and the status is handed back so that callers can
// return it directly.
int Fail(bool json, const std::string& error, int status) {
    std::fprintf(stderr, "zfw info: %s\n", error.c_str());
    if (json) {
        std::printf("%s}\n", JsonHead("info", error, status == Cli::kExitUsage ? "usage" : "failed").c_str());
    }
    return status;
}

}  // namespace

// Checks everything that can be refused early, then reads the file, draws the picture and prints
// last. Each failure leaves through Fail before any result is printed, so stdout never holds a
// result and an error together.
int RunInfo(int argc, char** argv) {
    std::string path;
    // Empty means that no picture was asked for; the checks and the output below go by that.
    std::string timeline;
    bool json = false;
    bool withSamples = false;
    bool overwrite = false;
    // Runs over all arguments first, so that --json is already known when the second loop reports
    // a mistake in front of it, and help is given even among wrong options.
    for (int i = 1; i < argc; ++i) {
        json |= std::strcmp(argv[i], "--json") == 0;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            InfoHelp(stdout);
            return Cli::kExitOk;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Nothing left to do, as the first loop has taken it. Without this branch --json would end
        // up as an unknown option.
        if (arg == "--json") {
        } else if (arg == "--samples") {
            withSamples = true;
        } else if (arg == "-y" || arg == "--overwrite") {
            overwrite = true;
        } else if (arg == "--timeline") {
            if (i + 1 >= argc) {
                return Fail(json, "--timeline needs a file name (OUT.png)", Cli::kExitUsage);
            }
            // Moving i on keeps the picture's name from being taken for the AVI's path in the next
            // round.
            timeline = argv[++i];
        } else if (arg.rfind("--timeline=", 0) == 0) {
            timeline = arg.substr(std::strlen("--timeline="));
        } else if (path.empty() && arg.rfind("-", 0) != 0) {
            // Only the first argument without a leading dash is the file; a second one falls
            // through to the error below.
            path = arg;
        } else {
            return Fail(json, "unknown option '" + arg + "' (zfw info --help explains the options)",
                        Cli::kExitUsage);
        }
    }
    if (path.empty()) {
        return Fail(json, "name the AVI to read: zfw info FILE.avi", Cli::kExitUsage);
    }
    if (std::string error = Cli::CheckSource(path); !error.empty()) {
        return Fail(json, error, Cli::kExitFailed);
    }
    // The picture's conditions are checked before the AVI is read, so a refusal does not have to
    // wait for a long file.
    if (!timeline.empty()) {
        if (!TimelineAvailable()) {
            return Fail(json, "--timeline: this build of zfw draws no pictures (built without cairo)",
                        Cli::kExitFailed);
        }
        if (std::string error = Cli::CheckNewOutput(timeline, overwrite); !error.empty()) {
            return Fail(json, error, Cli::kExitFailed);
        }
        // -y allows an existing output, and the AVI exists; this keeps the picture from being
        // written over the recording it shows.
        if (Cli::SameFile(timeline, path)) {
            return Fail(json, timeline + ": is the file read", Cli::kExitUsage);
        }
    }
    FileFacts facts;
    std::string error;
    if (!ReadFileFacts(path, &facts, &error)) {
        return Fail(json, error, Cli::kExitFailed);
    }
    // Drawn before anything is printed, so that a failed picture gives one JSON object with the
    // error and not a second one after the result.
    if (!timeline.empty() && !DrawTimeline(facts, timeline, &error)) {
        return Fail(json, error, Cli::kExitFailed);
    }
    if (json) {
        // JsonHead leaves the object open, and the brace at the end of this format closes it.
        // timeline is null without a picture, so the member is there either way.
        std::printf("%s, \"outputs\": [%s], \"timeline\": %s}\n", JsonHead("info", "", "ok").c_str(),
                    FactsJson(facts, withSamples).c_str(),
                    timeline.empty() ? "null" : JsonString(timeline).c_str());
    } else {
        // The picture's name follows the facts as the last line, and only if one was drawn.
        PrintText(facts, withSamples);
        if (!timeline.empty()) {
            std::printf("timeline: %s\n", timeline.c_str());
        }
    }
    return Cli::kExitOk;
}
