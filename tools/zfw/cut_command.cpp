// zfw cut: cuts an AVI the recorder wrote between two measurement times,
// through the module's IZCutFileWriterFilter, as a host does. The range is
// checked against the source's measurement times before the cut runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "AviFacts.h"
#include "Cli.h"
#include "HostKit.h"
#include "ToolText.h"
#include "commands.h"
#include "cut/IZCutFileWriterFilter.h"
#include "host_interface/IZFileWriterFilter.h"
#include "platform/win32.h"

namespace {

using namespace HostKit;

// -1 marks a time that was not given, which keeps 0 usable as a real one. An empty module means
// the file beside the tool.
struct CutOptions {
    std::string source;
    std::string out;
    int64_t from = -1;
    int64_t to = -1;
    bool json = false;
    bool overwrite = false;
    std::string module;
};

// Has no repeats member, so CollapseNotifications counts each of these as one.
struct Collected {
    LONG kind;
    HRESULT code;
    std::string text;
};

// context must be the vector RunCut registered, and that vector must live until the callback is
// taken off again. The text is converted into a string of our own, and the BSTR is not freed here.
HRESULT Collect(int32_t kind, HRESULT code, BSTR text, void* context) {
    static_cast<std::vector<Collected>*>(context)->push_back({kind, code, FromBstr(text)});
    return S_OK;
}

// The message goes to stderr in either mode, so stdout holds nothing but the JSON object. No
// members follow the head here, so it is closed at once. Any status but kExitUsage is reported as
// "failed".
int Fail(const CutOptions& o, const std::string& error, int status) {
    std::fprintf(stderr, "zfw cut: %s\n", error.c_str());
    if (o.json) {
        std::printf("%s}\n", JsonHead("cut", error, status == Cli::kExitUsage ? "usage" : "failed").c_str());
    }
    return status;
}

// Returns the problem as text, or an empty string when the options are complete. On a problem o
// may be partly filled. A value option given twice keeps its last value.
std::string ParseArguments(int argc, char** argv, CutOptions& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string v;
        bool inlineValue = false;
        // Splits at the first '=', so --out=a=b.avi means the file a=b.avi.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            v = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            inlineValue = true;
        }
        if (arg == "--json" || arg == "-y" || arg == "--overwrite") {
            o.json |= arg == "--json";
            o.overwrite |= arg != "--json";
            continue;
        }
        // Tested before a value is fetched, so a mistyped option at the end is called unknown and
        // not short of a value. It also lets the last branch below take whatever is not --from as
        // --to.
        if (arg != "--source" && arg != "--out" && arg != "--module" && arg != "--from" && arg != "--to") {
            return "unknown option '" + arg + "'";
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                return arg + " needs a value";
            }
            // Moving i on keeps the loop from reading the value again as an option.
            v = argv[++i];
        }
        if (arg == "--source") {
            o.source = v;
        } else if (arg == "--out") {
            o.out = v;
        } else if (arg == "--module") {
            o.module = v;
        } else if (!Cli::ParseTime(v, arg == "--from" ? &o.from : &o.to)) {
            return arg + " takes a measurement time as " + std::string(Cli::kTimeForms) + ", not '" + v + "'";
        }
    }
    // A negative time here is one still at its default.
    if (o.source.empty() || o.out.empty() || o.from < 0 || o.to < 0) {
        return "--source, --out, --from and --to are needed (zfw cut --help explains them)";
    }
    // Equal times are refused as well: the range must have a length.
    if (o.to <= o.from) {
        return "--to (" + Cli::Seconds(o.to) + ") must come after --from (" + Cli::Seconds(o.from) + ")";
    }
    return {};
}

}  // namespace

void CutHelp(FILE* to) {
    std::fprintf(to,
                 "usage: zfw cut --source IN.avi --out OUT.avi --from TIME --to TIME [options]\n"
                 "\n"
                 "Cuts an AVI the recorder wrote between two measurement times into a new file,\n"
                 "through the module's cut interface.\n"
                 "\n"
                 "  --source IN.avi       the recording to cut (a file the recorder wrote)\n"
                 "  --out OUT.avi         the file to write; refused if it exists, unless -y,\n"
                 "                        and never the source itself\n"
                 "  --from TIME           measurement time the cut starts at: it begins with the\n"
                 "                        key frame at or before it\n"
                 "  --to TIME             measurement time the cut ends at: it ends after the first\n"
                 "                        frame past it\n"
                 "  -y, --overwrite       overwrite an existing output file\n"
                 "  --json                print one JSON object (the asked and the real range)\n"
                 "  --module PATH         the module file (default: ZFileWriterFilter.ax beside zfw)\n"
                 "  -h, --help            this text\n"
                 "\n"
                 "TIME is seconds (5.5), 1500ms, 250000ns or hh:mm:ss.ms; zfw info shows a file's\n"
                 "measurement times. Exit status: 0 cut, 1 failed, 2 command-line mistake.\n");
}

// Checks that need only the command line and the files come first; the module is loaded once they
// have passed. The cut then runs inside a block of its own, and the written file is read back to
// report what it really holds.
int RunCut(int argc, char** argv) {
    CutOptions o;
    // A pass ahead of the parsing: help is given even among wrong options, and --json is known
    // before the first error, so that a mistake standing in front of it is still reported as JSON.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            CutHelp(stdout);
            return Cli::kExitOk;
        }
        o.json |= std::strcmp(argv[i], "--json") == 0;
    }
    if (std::string problem = ParseArguments(argc, argv, o); !problem.empty()) {
        return Fail(o, problem, Cli::kExitUsage);
    }
    if (std::string error = Cli::CheckSource(o.source); !error.empty()) {
        return Fail(o, error, Cli::kExitFailed);
    }
    // Comes before the overwrite check and does not look at overwrite, so -y cannot turn the
    // source into the output.
    if (Cli::SameFile(o.source, o.out)) {
        return Fail(o, o.out + ": is the source; a cut cannot write into its own source", Cli::kExitUsage);
    }
    if (std::string error = Cli::CheckNewOutput(o.out, o.overwrite); !error.empty()) {
        return Fail(o, error, Cli::kExitFailed);
    }
    // The source's index is enough for the range: its samples are not read.
    int64_t firstTime = -1;
    int64_t lastTime = -1;
    std::string error;
    if (!ReadTimeSpan(o.source, &firstTime, &lastTime, &error)) {
        return Fail(o, error, Cli::kExitFailed);
    }
    // Still negative after a successful read means that no time was found.
    if (firstTime < 0) {
        return Fail(o, o.source + ": carries no measurement times (not a file the recorder wrote)",
                    Cli::kExitFailed);
    }
    // Only a range wholly outside is refused. For a source of 10 to 20 s, asking for 5 to 12 s
    // goes on to the recorder, while 21 to 25 s stops here.
    if (o.to < firstTime || o.from > lastTime) {
        return Fail(o,
                    "the range " + Cli::Seconds(o.from) + " to " + Cli::Seconds(o.to) +
                        " lies outside the measurement times of " + o.source + " (" +
                        Cli::Seconds(firstTime) + " to " + Cli::Seconds(lastTime) + ")",
                    Cli::kExitFailed);
    }

    // Declared outside the block below, so the interface pointers are released while the module
    // object still exists.
    LoadedModule module(o.module.empty() ? ModuleBesideTool() : o.module);
    if (!module.Loaded()) {
        return Fail(o, module.Error(), Cli::kExitFailed);
    }
    HRESULT hr = S_OK;
    std::vector<Collected> messages;
    // Both start as failures, so a step that is never reached counts as failed in the checks and
    // the output below.
    HRESULT prepared = E_FAIL;
    HRESULT executed = E_FAIL;
    {
        ComPtr<IUnknown> recorder = module.CreateRecorder(&hr);
        // Two interfaces of the same recorder object: writer takes the callback, cut does the
        // cutting. Without a recorder both stay empty and the one test below covers all the cases.
        ComPtr<IZFileWriterFilter> writer =
            recorder ? recorder.As<IZFileWriterFilter>(IID_IZFileWriterFilter) : ComPtr<IZFileWriterFilter>();
        ComPtr<IZCutFileWriterFilter> cut =
            recorder ? recorder.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter)
                     : ComPtr<IZCutFileWriterFilter>();
        if (!writer || !cut) {
            return Fail(o, "the recorder could not be created (" + StatusName(hr) + ")", Cli::kExitFailed);
        }
        // Set before the cut interface is first used, so that messages from the preparation are
        // collected too.
        writer->SetNotifyCallback(&Collect, &messages);
        BSTR sourcePath = MakeBstr(o.source);
        BSTR outPath = MakeBstr(o.out);
        cut->SetCutSourceFile(sourcePath);
        cut->SetCutDestinationFile(outPath);
        // An input string stays the caller's under COM rules, so both are freed here once the
        // setters have returned.
        SysFreeString(sourcePath);
        SysFreeString(outPath);
        // PrepareCut takes pointers to LONGLONG. int64_t may be a different type of the same size,
        // whose address would not convert, hence the copies.
        const LONGLONG from = o.from;
        const LONGLONG to = o.to;
        prepared = cut->PrepareCut(&from, &to, 0);
        // Compared with S_OK because S_FALSE also passes SUCCEEDED but would mean not prepared.
        if (SUCCEEDED(prepared) && cut->IsCutPrepared() == S_OK) {
            executed = cut->ExecuteCut();
        }
        // The recorder held the address of messages; taking the callback off ends that before the
        // list is read.
        writer->SetNotifyCallback(nullptr, nullptr);
    }
    std::vector<std::string> texts;
    for (const Collected& m : messages) {
        if (m.kind == 1) {
            texts.push_back(m.text);
        }
    }
    // From here on a text in failure decides the outcome: an error reported by the recorder fails
    // the command even if both calls succeeded.
    std::string failure = OneLine(texts);
    FileFacts written;
    if (FAILED(prepared) || FAILED(executed)) {
        if (failure.empty()) {
            // Only used when the recorder gave no error text of its own; the two codes then show
            // which step failed.
            failure = o.out + ": nothing was cut (PrepareCut " + StatusName(prepared) + ", ExecuteCut " +
                      StatusName(executed) + ")";
        }
    } else if (!ReadFileFacts(o.out, &written, &error)) {
        // The output could not be read back. The recorder's own text still comes first, as it is
        // closer to the cause.
        failure = failure.empty() ? error : failure;
    }
    // The real range is taken from the video, or from the audio if there is none. It can be wider
    // than the one asked for, as the cut begins at a key frame and ends after the first frame past
    // --to.
    const StreamFact* cutTimed = written.Video() != nullptr ? written.Video() : written.Audio();
    const int64_t realFrom = cutTimed != nullptr ? cutTimed->firstTime : -1;
    const int64_t realTo = cutTimed != nullptr ? cutTimed->lastTime : -1;

    if (o.json) {
        std::string out = JsonHead("cut", failure, failure.empty() ? "ok" : "failed");
        // requested and range stand side by side, so a caller can compare them. outputs stays an
        // empty array after a failure, and -1 in range means that no stream was there to take it
        // from.
        out += ", \"source\": " + JsonString(o.source) +
               ", \"requested\": {\"from_ns\": " + std::to_string(o.from) +
               ", \"to_ns\": " + std::to_string(o.to) +
               "}, \"range\": {\"from_ns\": " + std::to_string(realFrom) +
               ", \"to_ns\": " + std::to_string(realTo) +
               "}, \"prepare\": " + JsonString(StatusName(prepared)) +
               ", \"execute\": " + JsonString(StatusName(executed)) + ", \"outputs\": [" +
               (failure.empty() ? FactsJson(written, false) : std::string()) +
               "], \"notifications\": " + NotificationsJson(CollapseNotifications(messages)) + "}";
        std::printf("%s\n", out.c_str());
    }
    // Holds for both modes: with --json the object is already on stdout and the message goes to
    // stderr as well.
    if (!failure.empty()) {
        std::fprintf(stderr, "zfw cut: %s\n", failure.c_str());
        return Cli::kExitFailed;
    }
    if (!o.json) {
        std::printf("%s: measurement time %s to %s (asked %s to %s)", o.out.c_str(),
                    Cli::Seconds(realFrom).c_str(), Cli::Seconds(realTo).c_str(),
                    Cli::Seconds(o.from).c_str(), Cli::Seconds(o.to).c_str());
        if (written.Video() != nullptr) {
            std::printf(", %d video frames", written.Video()->count);
        }
        if (written.Audio() != nullptr) {
            std::printf(", %d audio chunks", written.Audio()->count);
        }
        std::printf("\n");
    }
    return Cli::kExitOk;
}
