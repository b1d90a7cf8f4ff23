// zfw cut: cuts an AVI the recorder wrote between two measurement times,
// through the module's IZCutFileWriterFilter, as a host does.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostKit.h"
#include "ToolText.h"
#include "clipstore/ClipStore.h"
#include "commands.h"
#include "cut/IZCutFileWriterFilter.h"
#include "host_interface/IZFileWriterFilter.h"
#include "platform/win32.h"

namespace {

using namespace HostKit;

struct CutOptions {
    std::string source;
    std::string out;
    int64_t from = 0;
    int64_t to = 0;
    bool haveFrom = false;
    bool haveTo = false;
    bool json = false;
    std::string module;
};

void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: zfw cut --source IN.avi --out OUT.avi --from NS --to NS [--json] [--module PATH]\n"
                 "  --from NS, --to NS    measurement times in ns; the cut starts at the key frame\n"
                 "                        at or before --from and ends after the first frame past --to\n"
                 "  --json                the result as one JSON object\n"
                 "  --module PATH         the module file (default: ZFileWriterFilter.ax beside zfw)\n");
}

bool ParseTime(const char* text, int64_t* value) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    *value = v;
    return true;
}

HRESULT Collect(int32_t /*kind*/, HRESULT /*code*/, BSTR text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(FromBstr(text));
    return S_OK;
}

// Samples per stream of the written file; empty when it does not open.
std::vector<int> SampleCounts(const std::string& path) {
    std::vector<int> counts;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file != nullptr) {
        int count = 0;
        for (int s = 0; ClipStore::AVIGetSampleCount(file, s, &count); ++s) {
            counts.push_back(count);
        }
        std::string message;
        ClipStore::AVIFileClose(&file, true, message);
    }
    return counts;
}

}  // namespace

int RunCut(int argc, char** argv) {
    CutOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--source" && hasValue) {
            o.source = argv[++i];
        } else if (arg == "--out" && hasValue) {
            o.out = argv[++i];
        } else if (arg == "--module" && hasValue) {
            o.module = argv[++i];
        } else if ((arg == "--from" || arg == "--to") && hasValue) {
            int64_t* value = arg == "--from" ? &o.from : &o.to;
            if (!ParseTime(argv[++i], value)) {
                std::fprintf(stderr, "zfw cut: %s takes a time in ns, not '%s'\n", arg.c_str(), argv[i]);
                return 2;
            }
            (arg == "--from" ? o.haveFrom : o.haveTo) = true;
        } else {
            std::fprintf(stderr, "zfw cut: unknown or incomplete option '%s'\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
    }
    if (o.source.empty() || o.out.empty() || !o.haveFrom || !o.haveTo) {
        PrintUsage(stderr);
        return 2;
    }

    LoadedModule module(o.module.empty() ? ModuleBesideTool() : o.module);
    if (!module.Loaded()) {
        std::fprintf(stderr, "zfw cut: %s\n", module.Error().c_str());
        return 1;
    }
    HRESULT hr = S_OK;
    std::vector<std::string> messages;
    HRESULT prepared = E_FAIL;
    HRESULT executed = E_FAIL;
    {
        ComPtr<IUnknown> recorder = module.CreateRecorder(&hr);
        ComPtr<IZFileWriterFilter> writer =
            recorder ? recorder.As<IZFileWriterFilter>(IID_IZFileWriterFilter) : ComPtr<IZFileWriterFilter>();
        ComPtr<IZCutFileWriterFilter> cut =
            recorder ? recorder.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter)
                     : ComPtr<IZCutFileWriterFilter>();
        if (!writer || !cut) {
            std::fprintf(stderr, "zfw cut: the recorder could not be created (0x%08X)\n",
                         static_cast<unsigned>(hr));
            return 1;
        }
        writer->SetNotifyCallback(&Collect, &messages);
        BSTR source = MakeBstr(o.source);
        BSTR out = MakeBstr(o.out);
        cut->SetCutSourceFile(source);
        cut->SetCutDestinationFile(out);
        SysFreeString(source);
        SysFreeString(out);
        prepared = cut->PrepareCut(&o.from, &o.to, 0);
        if (SUCCEEDED(prepared) && cut->IsCutPrepared() == S_OK) {
            executed = cut->ExecuteCut();
        }
    }
    const std::vector<int> counts = SUCCEEDED(executed) ? SampleCounts(o.out) : std::vector<int>();
    const bool ok = SUCCEEDED(prepared) && SUCCEEDED(executed) && !counts.empty();
    if (o.json) {
        std::printf("{\"source\": %s, \"out\": %s, \"from\": %" PRId64 ", \"to\": %" PRId64
                    ", \"prepare\": \"0x%08X\", \"execute\": \"0x%08X\", \"ok\": %s, \"samples\": [",
                    JsonString(o.source).c_str(), JsonString(o.out).c_str(), o.from, o.to,
                    static_cast<unsigned>(prepared), static_cast<unsigned>(executed), ok ? "true" : "false");
        for (size_t s = 0; s < counts.size(); ++s) {
            std::printf("%s%d", s == 0 ? "" : ", ", counts[s]);
        }
        std::printf("], \"messages\": [");
        for (size_t i = 0; i < messages.size(); ++i) {
            std::printf("%s%s", i == 0 ? "" : ", ", JsonString(messages[i]).c_str());
        }
        std::printf("]}\n");
    } else {
        for (const std::string& m : messages) {
            std::fprintf(stderr, "zfw cut: %s\n", m.c_str());
        }
        if (ok) {
            std::printf("%s:", o.out.c_str());
            for (size_t s = 0; s < counts.size(); ++s) {
                std::printf("%s stream %d: %d samples", s == 0 ? "" : ";", static_cast<int>(s), counts[s]);
            }
            std::printf("\n");
        } else {
            std::fprintf(stderr, "zfw cut: nothing was cut (PrepareCut 0x%08X, ExecuteCut 0x%08X)\n",
                         static_cast<unsigned>(prepared), static_cast<unsigned>(executed));
        }
    }
    return ok ? 0 : 1;
}
