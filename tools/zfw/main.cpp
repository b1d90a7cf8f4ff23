// zfw: the command-line host of the recorder. The first argument names the
// command; the rest is the command's.
#include <cstdio>
#include <cstring>
#include <string>

#include "Cli.h"
#include "ToolText.h"
#include "commands.h"
#include "model/Version.h"

namespace {

// One row of the command table. run gets the arguments with the command's own name as argv[0], and
// its return value becomes the exit status of the process.
struct Command {
    const char* name;
    const char* summary;
    int (*run)(int, char**);
    void (*help)(FILE*);  // null: the command's own --help
};

// Usage prints this table in order and Find searches it, so a new row is enough to list and
// dispatch a command.
constexpr Command kCommands[] = {
    {"record", "record a source through the recorder and save it", RunRecord, RecordHelp},
    {"cut", "cut a recorded AVI between two measurement times", RunCut, CutHelp},
    {"info", "show what an AVI holds (streams, times, gaps; --timeline draws it)", RunInfo, InfoHelp},
    {"recover", "rebuild the recordings a killed host left in a folder", RunRecover, nullptr},
};

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: zfw <command> [options]\n"
                 "       zfw help <command> | zfw <command> --help | zfw --version\n\ncommands:\n");
    for (const Command& c : kCommands) {
        std::fprintf(to, "  %-9s%s\n", c.name, c.summary);
    }
    std::fprintf(to,
                 "\nTimes are seconds (5.5), milliseconds (1500ms), nanoseconds (250000ns) or\n"
                 "hh:mm:ss.ms. Exit status: 0 done, 1 failed, 2 command-line mistake,\n"
                 "3 nothing was recorded.\n");
}

// Exact, case-sensitive match. The result points into the constant table, so it needs no freeing;
// null means no such command.
const Command* Find(const char* name) {
    for (const Command& c : kCommands) {
        if (std::strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

int Help(const Command& c) {
    if (c.help != nullptr) {
        c.help(stdout);
        return Cli::kExitOk;
    }
    // argv elements are char*, not const, so the option is a writable local array. The closing
    // null follows the convention for argv and is not counted in the 2.
    char help[] = "--help";
    char* argv[] = {const_cast<char*>(c.name), help, nullptr};
    return c.run(2, argv);
}

// Still returns success when the module is absent: the tool's own version is printed either way.
int Version() {
    const std::string module = ModuleBesideTool();
    const std::string version = ModuleVersion(module);
    std::printf("zfw %s\n", ZFW_VERSION_TEXT);
    if (version.empty()) {
        std::printf("module: %s: not found or carries no version\n", module.c_str());
    } else {
        std::printf("module: ZFileWriterFilter.ax %s (%s)\n", version.c_str(), module.c_str());
    }
    return Cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return Cli::kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        Usage(stdout);
        return Cli::kExitOk;
    }
    // These words are matched before the table is searched, so a table row of the same name could
    // not be reached.
    if (first == "--version" || first == "-V" || first == "version") {
        return Version();
    }
    if (first == "help") {
        if (argc < 3) {
            Usage(stdout);
            return Cli::kExitOk;
        }
        const Command* c = Find(argv[2]);
        if (c == nullptr) {
            std::fprintf(stderr, "zfw: unknown command '%s' (zfw --help lists them)\n", argv[2]);
            return Cli::kExitUsage;
        }
        return Help(*c);
    }
    const Command* c = Find(argv[1]);
    if (c == nullptr) {
        std::fprintf(stderr, "zfw: unknown command '%s' (zfw --help lists them)\n", argv[1]);
        return Cli::kExitUsage;
    }
    // Drops the program name: "zfw record --out a.avi" has argc 4, and RunRecord sees argc 3 with
    // argv[0] "record". Its loops start at 1 for that reason.
    return c->run(argc - 1, argv + 1);
}
